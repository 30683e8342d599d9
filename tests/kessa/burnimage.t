#!/usr/bin/perl
# Kessa_GenerateBurnImage against the real program: a script's burn image
# equals the one the developer tool makes from the same parameters, its .hcd
# equals hex2hcd's reading of its .hex, a relative image name is made absolute,
# refused images give the server's status, the defaults for older scripts
# print their notice, and two scripts burning at once are served one after the
# other and both succeed.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use File::Copy qw(copy);
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
my $hwdev = $program =~ s{/src/harpwise/harpwise$}{/tools/hwdev/hwdev}r;
my $defs = $ENV{HARPWISE_DEFS_DIR} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'the developer tool is not built' unless $hwdev ne '' && -x $hwdev;

my $dir = setup_env();
copy("$defs/ConfigDefs/demoarm_aa.hdf", "$dir/demoarm_aa.hdf") or die;

sub write_file {
  my ($name, $text) = @_;
  open(my $fh, '>', "$dir/$name") or die;
  print $fh $text;
  close $fh;
}
sub read_file {
  my ($path) = @_;
  open(my $fh, '<:raw', $path) or return undef;
  local $/;
  return <$fh>;
}

write_file('rt.cgs', <<'EOS');
DEFINITION "demoarm_aa.hdf"
# A RAM-runtime configuration for the burn image tests.
ENTRY "Local Name" { "Name" = "burnt by a script" }
ENTRY "Local Name" = "second" { "Name" = "and a second name to make more than one record" }
EOS
write_file('fw.hex', ":020000040000FA\r\n:10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n");

my @common = ('Architecture=ARM', "Config_Image=$dir/rt.cgs", 'Config_Location=RAM runtime',
              'Include_Fixed_Header=1', 'Crystal_Frequency=19.2 MHz', 'BD_ADDR=112233445566',
              'SS_Location=0');
is(system($hwdev, 'burn', "Burn_Image=$dir/tool.hcd", @common), 0, 'the tool writes an .hcd burn image');

my $port = configure_program($program);

my $hash = join(', ', map { my ($k, $v) = split(/=/, $_, 2); "'$k' => '$v'" } @common);
my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
chdir('$dir') or die;
sub burn { my %h = \@_; return Kessa_GenerateBurnImage(%h); }
result(burn($hash, 'Burn_Image' => 'script.hcd'));
result(burn($hash, 'Burn_Image' => 'script.hex', 'Max_Record_Size' => 251));
result(burn('Architecture' => 'ARM', 'Firmware_Image' => 'fw.hex', 'Burn_Image' => 'fw.jhx'));
result(burn('Architecture' => 'ARM', 'Firmware_Image' => 'fw.hex', 'Burn_Image' => 'fw.HEX'));
result(burn('Architecture' => 'ARM', 'Max_Write_Size' => 16, 'Burn_Image' => 'never.hex'));
result(burn('Config_Image' => 'rt.cgs', 'Include_Fixed_Header' => 1, 'Remote_Device_Count' => 2,
            'Burn_Image' => 'old.hex'));
EOS
is($status, 0, 'the script ran') or diag $stderr;
is($results->[0], undef, 'the .hcd burn image succeeds') or diag explain $results;
is($results->[1], undef, 'the .hex burn image succeeds');
like($results->[2] // '', qr/^Kessa::GenerateBurnImage failed: Invalid parameter \(E001007C\)/,
     'firmware alone is no .jhx burn image for ARM');
is($results->[3], undef, 'firmware alone as .HEX');
like($results->[4] // '', qr/^Kessa::GenerateBurnImage failed: Extra parameter \(E0010072\)/,
     'the download-only parameter is refused');
like($stdout, qr/For backward compatibility, assuming '8051' and\n'VS_Length' = 68\n/,
     'the defaults for older scripts print their notice');
my $tool = read_file("$dir/tool.hcd");
ok(defined $tool && length $tool > 7, 'the tool wrote its image');
is(read_file("$dir/script.hcd"), $tool, 'the script gives the same .hcd as the tool');
ok(-e "$dir/script.hcd.MAP", 'with its listing script.hcd.MAP');
ok(-e "$dir/fw.MAP", 'fw.HEX is listed in fw.MAP');
ok(!-e "$dir/fw.jhx" && !-e "$dir/never.hex", 'nothing is written for refused images');
SKIP: {
  skip 'hex2hcd is not installed', 1 unless system('sh', '-c', 'command -v hex2hcd >/dev/null') == 0;
  system("hex2hcd $dir/script.hex -o $dir/theirs.hcd >/dev/null");
  is(read_file("$dir/theirs.hcd"), read_file("$dir/script.hcd"), 'hex2hcd reads the .hex as the same .hcd');
}

# Two scripts at once: both images are written, one after the other.
my @children;
for my $n (1, 2) {
  my $path = "$dir/burner$n.pl";
  open(my $fh, '>', $path) or die;
  print $fh "use strict; use Kessa; my %h = ($hash, 'Burn_Image' => '$dir/both$n.hcd'); my \$r = Kessa_GenerateBurnImage(%h);\n";
  print $fh "print defined \$r ? \"FAILED \$r\\n\" : \"OK\\n\";\n";
  close $fh;
  open(my $out, '-|', $^X, $path) or die;
  push @children, $out;
}
for my $n (1, 2) {
  my $fh = $children[$n - 1];
  local $/;
  my $text = <$fh> // '';
  close $fh;
  is($text, "OK\n", "the script $n generating at the same time succeeds");
}
is(read_file("$dir/both1.hcd"), $tool, 'the first concurrent image is whole');
is(read_file("$dir/both2.hcd"), $tool, 'the second concurrent image is whole');

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
