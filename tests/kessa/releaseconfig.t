#!/usr/bin/perl
# Kessa_ReleaseConfigData against the real program: a script releases an 8051
# source with gaps and notes and an ARM source with direct-load records; the
# program writes the same .cgr files as the developer tool (the release made
# without a server), relative paths are made absolute on the script side, and
# a ".cgr" source is refused with its message.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use File::Copy qw(copy);
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
# The developer tool of the same build tree.
my $hwdev = $program =~ s{/src/harpwise/harpwise$}{/tools/hwdev/hwdev}r;
my $defs = $ENV{HARPWISE_DEFS_DIR} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'the developer tool is not built' unless $hwdev ne '' && -x $hwdev;

my $dir = setup_env();
copy("$defs/ConfigDefs/demo8051_aa.hdf", "$dir/demo8051_aa.hdf") or die;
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

write_file('rel8051.cgs', <<'EOS');
DEFINITION "demo8051_aa.hdf"
XDATA_GAP_MAP
{
  0200H 0100H *** GAP ***
  0x1000 0x0800 *** GAP ***
}
ENTRY "UART Config" = "uart0" { "Baud" = 115200 "Flow" = "RTS/CTS" "Features" = "Sniff" | "Hold" }
ENTRY "Code Patch" = "p1" { "Patch in address" = RELOCATABLE(0x1000)
  CODE { :0410000012100022A8 INTERNAL_ADDR_REF(0x1001 = 0x1000) } }
ENTRY "Serial Number" { }
EOS
write_file('relarm.cgs', <<'EOS');
DEFINITION "demoarm_aa.hdf"
ENTRY "Local Name" { "Name" = "released by a script" }
DIRECT_LOAD { "Address" = 0x00201000 "Data" = COMMENTED_BYTES { <hex> 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 </hex> } END_COMMENTED_BYTES }
EOS

# The same releases made by the developer tool.
is(system($hwdev, 'cfg', 'release', "$dir/rel8051.cgs", "$dir/tool8051.cgr", '--arch', '8051', 'Serial=4660'), 0,
   'the tool releases the 8051 source');
is(system($hwdev, 'cfg', 'release', "$dir/relarm.cgs", "$dir/toolarm.cgr", '--arch', 'ARM'), 0,
   'the tool releases the ARM source');

my $port = configure_program($program);

my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
chdir('$dir') or die;
my %a = (Source_Image => 'rel8051.cgs', Architecture => '8051', Release_Image => 'script8051.cgr', Serial => 4660);
result(Kessa_ReleaseConfigData(%a));
my %b = (Source_Image => "$dir/relarm.cgs", Architecture => 'ARM', Release_Image => "$dir/scriptarm.cgr");
result(Kessa_ReleaseConfigData(%b));
my %c = (Source_Image => "$dir/tool8051.cgr", Architecture => '8051', Release_Image => "$dir/never.cgr");
result(Kessa_ReleaseConfigData(%c));
my %d = (Source_Image => "$dir/rel8051.cgs", Architecture => '8051', Release_Image => "$dir/never.cgr");
result(Kessa_ReleaseConfigData(%d));
EOS
is($status, 0, 'the script ran') or diag $stderr;
is($results->[0], undef, 'the 8051 release succeeds') or diag explain $results;
is($results->[1], undef, 'the ARM release succeeds');
like($results->[2] // '', qr/^Kessa::ReleaseConfigData failed: Invalid configuration data file \(E00100C0\)/,
     'a .cgr source is refused');
like($results->[3] // '', qr/^Kessa::ReleaseConfigData failed: Missing parameter \(E0010070\)/,
     'a missing release parameter fails');
my $tool8051 = read_file("$dir/tool8051.cgr");
ok(defined $tool8051 && length $tool8051 > 0, 'the tool wrote its file');
is(read_file("$dir/script8051.cgr"), $tool8051, 'the script gives the same 8051 file');
is(read_file("$dir/scriptarm.cgr"), read_file("$dir/toolarm.cgr"), 'the script gives the same ARM file');
like(read_file("$dir/scriptarm.cgr") // '', qr/\r\nDIRECT_LOAD\r\n00201000-10-000102030405060708090A0B0C0D0E0F\r\n00201010-02-1011\r\n\.\r\n/,
     'the direct-load section');
ok(!-e "$dir/never.cgr", 'nothing is written for a refused release');

# The program started for the port ends after its idle time.
for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
