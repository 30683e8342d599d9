#!/usr/bin/perl
# A transport that a script opens twice, through the real program against the
# simulated vendor controller on COM8 in local loopback: every open counts,
# on the script's side as on the server's. After the first close the
# transport still answers under its name and as the current one, and what
# the script switched on it (Number Of Completed Packets off) still holds;
# the second close closes it, and a third is refused.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs python3' if system('command -v python3 >/dev/null 2>&1') != 0;
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();
my $journal = "$dir/simvc.journal";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--journal', $journal);
ok(wait_until(sub { text_of($journal) =~ / ready / }, 10), 'the simulator takes a host') or BAIL_OUT('no simulator');
my $port = configure_program($program, COM8 => "$dir/sim8");
my $log = "$dir/packets.txt";

my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
result(Kessa_OpenLogFile('$log'));
result(Kessa_Open('com8\@115200'));
result(Kessa_Open('com8\@115200'));
result(Kessa_SetProtocol('HCI'));
my %event;
my %loopback = (opcode => 'Write_Loopback_Mode', Loopback_Mode => 1);
result(Kessa_SendHCICmdW4SuccessEvent(%loopback, 5000, %event));
result(Kessa_EnableNumCompletedPackets(0));
result(Kessa::Kessa_Close_MT('com8\@115200'));
result(Kessa_Log('after the first close'));
# Still open, still current, and still without the Number Of Completed
# Packets event that the simulator sends before the looped-back data.
my %back = (opcode => 'Write_Loopback_Mode', Loopback_Mode => 1);
my %back_event;
result(Kessa_SendHCICmdW4SuccessEvent(%back, 5000, %back_event));
result(Kessa_SendACLData(0x001, '01 02 03', 0x20, 0));
my (\@before, %acl);
for (1 .. 20) {
  %acl = ();
  my \$failure = Kessa_WaitForEvent(%acl, 5000, 0);
  last if defined \$failure || \$acl{event} eq 'acl';
  push \@before, \$acl{event};
}
result([\@before]);
result(\$acl{data});
result(Kessa_Close());
result(Kessa_Log('after the second close'));
result(Kessa_SetProtocol('HCI'));
result(Kessa::Kessa_Close_MT('com8\@115200'));
result(Kessa_CloseLogFile());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0 .. 6]], [(undef) x 7], 'log, two opens, HCI, loopback, the switch, the first close')
  or diag explain $results;
is_deeply([@$results[7 .. 9]], [(undef) x 3], 'after the first close the transport answers and sends')
  or diag explain $results;
is_deeply([grep { /Completed Packets/ } @{$results->[10]}], [],
          'no Number Of Completed Packets event came: switched off before, it stays off')
  or diag explain $results->[10];
is($results->[11], '01 02 03', 'the data came back');
is_deeply([@$results[12, 13]], [undef, undef], 'the second close succeeds');
is($results->[14], 'Kessa::SetProtocol failed: Invalid transport (E0010050)', 'then the transport is gone');
is($results->[15], 'Kessa::Close failed: Invalid transport (E0010050)', 'and a third close is refused');
is($results->[16], undef, 'the packet log closes');

ok(wait_until(sub { text_of($log) =~ /after the second close/ }), 'the packet log holds the lines') or diag text_of($log);
my $text = text_of($log);
my $first = index($text, 'after the first close');
my $second = index($text, 'after the second close');
my @closed;
push @closed, $-[0] while $text =~ /Transport closed/g;
is(scalar @closed, 1, 'the transport closed once') or diag $text;
ok(@closed && $closed[0] > $first && $closed[0] < $second, 'at the second close') or diag $text;

for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  next unless $cmdline =~ /\0USEPORT_$port\0?$/;
  my $pid = $proc =~ s{^/proc/}{}r;
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself');
  kill 'TERM', $pid if kill(0, $pid);
}
done_testing();
