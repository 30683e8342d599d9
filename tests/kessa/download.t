#!/usr/bin/perl
# A firmware download from a script through the real program against the
# simulated boot code on a pseudo-terminal: the download runs, its progress
# and end reach the script as "download_status" events, the boot code's
# memory equals the image; then manual operations on the device in standby
# (write, read back, a refused bank, a refused data text, reset).
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use POSIX ();
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs python3' if system('command -v python3 >/dev/null 2>&1') != 0;
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();


# A .jhx image: Intel HEX lines whose type byte is the 32 KB bank.
my %image;
my $jhx = '';
for my $line (0 .. 19) {
  my $addr = 0x0200 + 16 * $line;
  my @data = map { ($addr + $_) * 7 & 0xFF } 0 .. 15;
  $image{$addr + $_} = $data[$_] for 0 .. 15;
  my @body = (16, $addr >> 8, $addr & 0xFF, 0, @data);
  my $sum = 0;
  $sum += $_ for @body;
  $jhx .= ':' . join('', map { sprintf('%02X', $_) } @body, (-$sum) & 0xFF) . "\n";
}
$jhx .= ":00000001FF\n";
open(my $fh, '>', "$dir/firmware.jhx") or die;
print $fh $jhx;
close $fh;

my $journal = "$dir/simvc.journal";
my $dump = "$dir/memory.json";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--journal', $journal, '--boot-code', '8051',
            '--boot-dump', $dump);
ok(wait_until(sub { text_of($journal) =~ / ready / }, 10), 'the simulator takes a host') or BAIL_OUT('no simulator');

my $port = configure_program($program, COM8 => "$dir/sim8");

my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
result(Kessa_Open('com8\@115200'));
result(Kessa_SetProtocol('Download'));
my %params = (Read_Write_Mode => '8051 ASCII', Firmware_Image => '$dir/firmware.jhx', Manual_Standby => 1,
              Autobaud => 1, Wait_For_Launch_Announcement => 1);
result(Kessa_InitiateDownload(%params));
my \@states;
my \$percent_seen = 0;
for (1 .. 200) {
  my %event;
  last if Kessa_WaitForEvent(%event, 10000, 1);
  next unless (\$event{event} // '') eq 'download_status';
  push \@states, \$event{State} // 'none';
  \$percent_seen = 1 if defined \$event{Percent_Complete};
  last if (\$event{State} // '') eq 'Manual standby';
}
result(join(',', \@states));
result(\$percent_seen);
result(Kessa_ManualDownloadWrite(1, 0x8000, '01 A2 FF'));
result(Kessa_ManualDownloadRead(1, 0x8000, 3));
my %read;
result(Kessa_WaitForSpecificEvent('download_read', %read, 5000));
result("\$read{Data}");
result(Kessa_ManualDownloadRead(255, 0, 1));
result(Kessa_ManualDownloadRead(0, 65536, 1));
result(Kessa_ManualDownloadWrite(1, 0x8000, '01 A2 FF '));
result(Kessa_ManualDownloadReset());
my %reset;
result(Kessa_WaitForSpecificEvent('download_reset', %reset, 5000));
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0, 1, 2]], [undef, undef, undef], 'open, download protocol, download started')
  or diag explain $results, text_of($journal);
like($results->[3] // '', qr/^Wait for launch announce,Launch announce received,Firmware media select,Firmware,.*Firmware media select,Firmware verify,.*Manual standby$/,
     'the states reach the script in order') or diag explain $results;
is($results->[4], 1, 'with the percent of the writing phases');
is_deeply([@$results[5, 6, 7]], [undef, undef, undef], 'manual write and read');
is($results->[8], '01 A2 FF', 'the read gives the bytes written');
like($results->[9] // '', qr/E0010078/, 'bank 255 is refused by the server');
like($results->[10] // '', qr/out of bounds/i, 'an address of 65536 is refused before sending');
like($results->[11] // '', qr/E001007C/, 'data with a trailing space is refused');
is_deeply([@$results[12, 13]], [undef, undef], 'the reset is acknowledged') or diag explain $results;

# The boot code's memory: the image at its addresses, and the manual bytes at
# the device's bank 2.
my $memory = text_of($dump);
my ($flash) = $memory =~ /"flash": \[(.*?)\]\]/;
my %seen;
while (($flash // '') =~ /\[(\d+), "([0-9A-F]+)"/g) {
  my ($addr, $hex) = ($1, $2);
  $seen{$addr + $_} = hex(substr($hex, 2 * $_, 2)) for 0 .. length($hex) / 2 - 1;
}
my %want = (%image, 0x10000 => 0x01, 0x10001 => 0xA2, 0x10002 => 0xFF);
is_deeply(\%seen, \%want, 'the memory equals the image and the manual write') or diag $memory;

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
