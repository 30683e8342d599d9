#!/usr/bin/perl
# A script moves the line to another rate: through the real program it sends
# Update_UART_Baud_Rate with Baud_Rate 921600 to the simulated vendor
# controller on COM8 (the emulator behind it). The simulator answers at
# 115200, then sees the program's port at 921600, and the next Reset is
# answered at the new rate; its journal shows both.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use IO::Socket::UNIX;
use POSIX ();
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs root for the emulator\'s private /tmp' if $> != 0;
for my $tool (qw(btvirt unshare python3)) {
  plan skip_all => "needs $tool" if system("command -v $tool >/dev/null 2>&1") != 0;
}
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();

my $server_socket = start_emulator();
my $journal = "$dir/simvc.journal";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--btvirt', $server_socket, '--journal', $journal);
sub journal_text { open(my $fh, '<', $journal) or return ''; local $/; return <$fh> // ''; }
ok(wait_until(sub { journal_text() =~ / ready / }, 10), 'the simulator takes a host') or BAIL_OUT('no simulator');

my $port = configure_program($program, COM8 => "$dir/sim8");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
result(Kessa_Open('com8@115200'));
result(Kessa_SetProtocol('HCI'));
my %shift = (opcode => 'Update_UART_Baud_Rate', Baud_Rate => 921600, Use_Encoded_Form => 1);
my %shift_event;
result(Kessa_SendHCICmdW4SuccessEvent(%shift, 5000, %shift_event));
my %reset = (opcode => 'Reset');
my %reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(%reset, 5000, %reset_event));
result("$reset_event{event}");
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0 .. 3]], [undef, undef, undef, undef], 'open, HCI, the shift and Reset succeed')
  or diag explain $results, journal_text();
is($results->[4], 'Command Complete');
my $text = journal_text();
like($text, qr/^\S+ rx 115200 cmd 01 18 fc 02 55 ff$/m, 'the shift arrives at 115200') or diag $text;
like($text, qr/^\S+ tx 115200 event 04 0e 04 01 18 fc 00$/m, 'and is answered at 115200');
like($text, qr/^\S+ note 921600 host-rate 921600$/m, 'then the program\'s port is at 921600');
like($text, qr/^\S+ rx 921600 cmd 01 03 0c 00$/m, 'Reset arrives at the new rate');
like($text, qr/^\S+ tx 921600 event 04 0e 04 01 03 0c 00$/m, 'and is answered at it');
unlike($text, qr/ garbled /, 'no byte crossed at mismatched rates');

# The program started for the private port quits by itself after its idle
# time, before the simulator it has open goes away.
for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
