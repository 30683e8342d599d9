#!/usr/bin/perl
# A script drives the diagnostics channel through the real program: against
# the simulated vendor controller on COM8 it switches counter reports on,
# receives "diag" events with the fields DiagDef.txt names, polls the running
# counts at its own interval past a 16-bit wrap, and resets them.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/../kessa/lib";
use IO::Socket::INET;
use POSIX ();
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs python3' if system('command -v python3 >/dev/null 2>&1') != 0;
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();

my $journal = "$dir/simvc.journal";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--journal', $journal);
sub journal_text { open(my $fh, '<', $journal) or return ''; local $/; return <$fh> // ''; }
ok(wait_until(sub { journal_text() =~ / ready / }, 10), 'the simulator takes a host') or BAIL_OUT('no simulator');

my $port = configure_program($program, COM8 => "$dir/sim8");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
result(Kessa_Open('com8@115200'));
result(Kessa_SetProtocol('HCI'));
result(Kessa_SetDiagPollInterval(19));
result(Kessa_SetDiagPollInterval(50));
result(Kessa_EnableDiagEvent('Enable_Counter_Reports', 1));
my %report;
result(Kessa_WaitForSpecificEvent('diag', %report, 5000));
result({map { $_ => $report{$_} } grep { /^(diag_event|Slot_Counter|Packet_Counter|Clock_Counter)$/ } keys %report});
result(Kessa_EnableDiagEvent('Enable_Counter_Reports', 0));
result(Kessa_EnableDiagEvent('Read_Running_Counts', 1));
my $total = 0;
for my $i (1 .. 12) {
  my %counts;
  last if Kessa_WaitForSpecificEvent('diag_running_count', %counts, 5000);
  $total = $counts{ACL_Packets_Sent} + $counts{ACL_Packets_Sent_HIGH} * 4294967296;
  last if $total > 0xFFFF;
}
result($total);
my %reset = (diag_command => 'Reset_Running_Counts');
result(Kessa_SendDiagCommand(%reset));
my $after = -1;
for my $i (1 .. 5) {
  my %counts;
  last if Kessa_WaitForSpecificEvent('diag_running_count', %counts, 5000);
  $after = $counts{ACL_Packets_Sent} + $counts{ACL_Packets_Sent_HIGH} * 4294967296;
  last if $after < $total;
}
result($after);
result(Kessa_EnableDiagEvent('Read_Running_Counts', 0));
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0, 1, 3, 4, 5]], [undef, undef, undef, undef, undef],
          'open, HCI, a 50 ms poll interval, the enable and the first report succeed')
  or diag explain $results, journal_text();
ok(defined $results->[2], 'a 19 ms poll interval is refused');
my $report = $results->[6];
ok(defined $report->{Slot_Counter} && defined $report->{Packet_Counter} && defined $report->{Clock_Counter},
   'the report carries the counters by their names') or diag explain $report;
ok($results->[9] > 0xFFFF, 'the running count passes its 16-bit wrap') or diag explain $results;
is($results->[9] % 9000, 0, 'in steps of the simulated counter');
is($results->[10], undef, 'the reset is sent');
ok($results->[11] >= 0 && $results->[11] < $results->[9], 'the totals restart after the reset')
  or diag explain $results;
like(journal_text(), qr/diag-switch 0x13 on/, 'the controller switched the reports on');
like(journal_text(), qr/diag-switch 0x13 off/, 'and off again');
like(journal_text(), qr/diag-reset running counts/, 'and reset its counts');

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
