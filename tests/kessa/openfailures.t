#!/usr/bin/perl
# Opens that find nothing, through the real program: the script still sees
# the status text it matches, and the program's log line (here in the packet
# log the script opened) names the port, the store entry or the device that
# was looked for.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built' unless $program ne '' && -x $program;

my $dir = setup_env();
my $port = configure_program($program);
my $log = "$dir/packets.txt";
my ($results, undef, $stderr) = run_client(<<"EOS");
result(Kessa_OpenLogFile('$log'));
result(Kessa_Open('com99\@115200'));
result(Kessa_Open('usb7'));
result(Kessa_Open('sdio1'));
result(Kessa_CloseLogFile());
EOS
is($results->[0], undef, 'the packet log opened') or diag $stderr;
my $not_found = 'Kessa::Open failed: The file could not be found (C0000002)';
is_deeply([@$results[1 .. 3]], [$not_found, $not_found, $not_found], 'the scripts\' texts are kept');
ok(wait_until(sub { text_of($log) =~ /sdio1 has no driver device/ }), 'the log holds the lines') or diag text_of($log);
my $text = text_of($log);
# The packet log writes a backslash in a text doubled.
my @cases = (
  ['an unmapped COM port',
   qr/Open transport failed: The file could not be found \(C0000002\) COM99 has no entry in Software\\\\Corvanta\\\\Harpwise\\\\COMPORTS and no serial device has that name; map it: hwdev store set machine 'Software\\\\Corvanta\\\\Harpwise\\\\COMPORTS' COM99 <device path> sz/],
  ['no USB controller', qr/Open transport failed: The file could not be found \(C0000002\) usb7: no USB Bluetooth controller found\./],
  ['an unmapped SDIO device',
   qr/Open transport failed: The file could not be found \(C0000002\) sdio1 has no driver device: Software\\\\Corvanta\\\\Harpwise\\\\DRIVERDEVICES has no value TevrinSDIO-1\./],
);
for my $case (@cases) {
  like($text, $case->[1], $case->[0]);
}

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  kill 'TERM', $proc =~ s{^/proc/}{}r;
}
done_testing();
