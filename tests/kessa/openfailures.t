#!/usr/bin/perl
# Opens that find nothing, through the real program: the script's failure
# text, the program's log line and the packet log the script opened name the
# port, the store entry or the device that was looked for, after the status
# that scripts match. A failure without such a sentence, and the next failure,
# carry none.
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
# The program's own log is its standard output: the program the script starts
# writes it to a file of the test.
my $wrapper = "$dir/harpwise-logged";
open(my $wrapper_fh, '>', $wrapper) or die;
print $wrapper_fh "#!/bin/sh\nexec '$program' \"\$@\" >>'$dir/program.out' 2>&1\n";
close $wrapper_fh;
chmod 0755, $wrapper;
set_store('machine', 'Software\\Corvanta\\Harpwise', Path => $wrapper);
my $log = "$dir/packets.txt";
my ($results, undef, $stderr) = run_client(<<"EOS");
result(Kessa_OpenLogFile('$log'));
for my \$transport ('com99\@115200', 'usb7', 'sdio1') {
  my \$failure = Kessa_Open(\$transport);
  result([\$failure, Kessa_DoesErrorMatch(\$failure, 0xC0000002), Kessa_DoesErrorMatch(\$failure, 0xE0010050)]);
}
result(Kessa_Open('bogus9'));
result(Kessa_SetProtocol('HCI'));
result(Kessa_CloseLogFile());
EOS
is($results->[0], undef, 'the packet log opened') or diag $stderr;
my $not_found = 'Kessa::Open failed: The file could not be found (C0000002)';
# The store's key as a text holds single backslashes; the packet log writes
# each doubled.
my $key = 'Software\\Corvanta\\Harpwise';
my @sentences = (
  "COM99 has no entry in $key\\COMPORTS and no serial device has that name; map it: hwdev store set machine "
    . "'$key\\COMPORTS' COM99 <device path> sz",
  'usb7: no USB Bluetooth controller found.',
  "sdio1 has no driver device: $key\\DRIVERDEVICES has no value TevrinSDIO-1.",
);
my @names = ('an unmapped COM port', 'no USB controller', 'an unmapped SDIO device');
for my $index (0 .. 2) {
  is_deeply($results->[$index + 1], ["$not_found $sentences[$index]", 1, 0],
            "$names[$index]: the script's text has the sentence after the status, and still matches it")
    or diag explain $results->[$index + 1];
}
is($results->[4], 'Kessa::Open failed: Invalid transport (E0010050)', 'a failure without a sentence has none');
is($results->[5], 'Kessa::SetProtocol failed: Invalid transport (E0010050)', 'nor does the next failure');

ok(wait_until(sub { text_of($log) =~ /sdio1 has no driver device/ }), 'the packet log holds the lines') or diag text_of($log);
my $text = text_of($log);
ok(wait_until(sub { text_of("$dir/program.out") =~ /Command 'open' failed: .*sdio1 has no driver device/ }),
   "the program's log holds its lines") or diag text_of("$dir/program.out");
my $program_log = text_of("$dir/program.out");
for my $index (0 .. 2) {
  my $doubled = $sentences[$index] =~ s/\\/\\\\/gr;
  like($text, qr/Open transport failed: The file could not be found \(C0000002\) \Q$doubled\E/,
       "$names[$index]: the packet log's line");
  like($program_log, qr/Command 'open' failed: The file could not be found \(C0000002\) \Q$sentences[$index]\E\r?$/m,
       "$names[$index]: the program's log line");
}
like($program_log, qr/Command 'open' failed: Invalid transport \(E0010050\)\r?$/m,
     "the program's log line of a failure without a sentence ends with the status");

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  kill 'TERM', $proc =~ s{^/proc/}{}r;
}
done_testing();
