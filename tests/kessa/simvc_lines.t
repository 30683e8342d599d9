#!/usr/bin/perl
# The serial line functions through the real program against the simulated
# vendor controller on a pseudo-terminal (built-in answers, no emulator):
# the CTS flow-control state, an RTS toggle with a pause, RTS deassert and
# reassert, the DTR functions (a pseudo-terminal has no modem lines, so they
# report the system's refusal), and a Three-Wire line whose protocol request
# completes once the link is up.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use POSIX ();
use Time::HiRes ();
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs python3' if system('command -v python3 >/dev/null 2>&1') != 0;
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();

my $journal = "$dir/simvc.journal";
my $journal3 = "$dir/simvc3.journal";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--journal', $journal);
start_group('python3', '-B', $simvc, '--pty', "$dir/sim9", '--journal', $journal3, '--three-wire');
ok(wait_until(sub { text_of($journal) =~ / ready / && text_of($journal3) =~ / ready / }, 10),
   'the simulators take a host') or BAIL_OUT('no simulator');

my $port = configure_program($program, COM8 => "$dir/sim8", COM9 => "$dir/sim9");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
use Time::HiRes ();
result(Kessa_Open('com8@115200'));
result(Kessa_SetProtocol('HCI'));
result(Kessa_ReadCTS('com8@115200'));
my $start = Time::HiRes::time();
result(Kessa_ToggleRTS('com8@115200', 100));
result(Time::HiRes::time() - $start >= 0.09 ? 'waited' : 'early');
result(Kessa_DeassertRTS('com8@115200', 1));
result(Kessa_DeassertRTS('com8@115200', 0));
result(Kessa_SetDTRHigh(1));
result(Kessa_DisableDTRasBT_WAKE());
result(Kessa_ToggleRTS('com8@115200', 20000));
result(Kessa_Close());
result(Kessa_Open('com9@115200slip'));
result(Kessa_SetProtocol('HCI'));
my %reset = (opcode => 'Reset');
my %reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(%reset, 5000, %reset_event));
result("$reset_event{event}");
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0, 1]], [undef, undef], 'open and HCI') or diag explain $results;
is($results->[2], 1, 'CTS flow control is on for an identifier without a suffix');
is($results->[3], undef, 'the RTS toggle succeeds');
is($results->[4], 'waited', 'and completes after its pause');
is_deeply([@$results[5, 6]], [undef, undef], 'RTS deasserted and reasserted');
ok(defined $results->[7], 'DTR on a line without modem lines reports the refusal') or diag explain $results;
is($results->[8], undef, 'disabling DTR as BT_WAKE needs no line change');
like($results->[9] // '', qr/out of bounds/i, 'a pause above 10 seconds is refused');
is($results->[10], undef, 'close');
is_deeply([@$results[11, 12, 13]], [undef, undef, undef], 'Three-Wire: open, HCI once the link is up, Reset')
  or diag explain $results, text_of($journal3);
is($results->[14], 'Command Complete');
like(text_of($journal3), qr/three-wire active window 7/, 'the simulator saw the link come up');

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
