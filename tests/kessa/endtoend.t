#!/usr/bin/perl
# End to end with no server running: a script launches the real program
# minimised on a private port, opens a serial transport bridged to the
# controller emulator, sends Reset, reads the controller's address and
# closes; the program then quits by itself after its idle time.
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
for my $tool (qw(btvirt socat unshare)) {
  plan skip_all => "needs $tool" if system("command -v $tool >/dev/null 2>&1") != 0;
}

my $dir = setup_env();

my $server_socket = start_emulator();
bridge_pty("$dir/pty7", $server_socket, name => 'the serial bridge is there');

my $port = configure_program($program, COM7 => "$dir/pty7");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
result(Kessa_Open('com7@115200'));
result(Kessa_SetProtocol('HCI'));
my %reset = (opcode => 'Reset');
my %reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(%reset, 5000, %reset_event));
result("$reset_event{event}");
my %read = (opcode => 'Read_BD_ADDR');
my %read_event;
result(Kessa_SendHCICmdW4SuccessEvent(%read, 5000, %read_event));
result("$read_event{BD_ADDR}");
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
is_deeply([@$results[0 .. 2]], [undef, undef, undef], 'open, HCI and Reset succeed') or diag explain $results;
is($results->[3], 'Command Complete');
is($results->[4], undef, 'Read_BD_ADDR succeeds');
like($results->[5] // '', qr/^[0-9A-F]{12}$/, 'the Command Complete hash holds the BD_ADDR');
is($results->[6], undef, 'close succeeds');

# The program that was started for the port.
my @programs;
for my $proc (glob('/proc/[0-9]*')) {
  my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
  push @programs, $proc =~ s{^/proc/}{}r if $cmdline =~ /\0USEPORT_$port\0?$/;
}
is(scalar @programs, 1, 'one program was started for the private port');
if (@programs) {
  my $pid = $programs[0];
  my $environment = '';
  if (open(my $fh, '<', "/proc/$pid/environ")) {
    local $/;
    $environment = <$fh> // '';
  }
  like($environment, qr/(^|\0)HARPWISE_SHOW=minimized(\0|$)/, 'started minimised');
  ok(wait_until(sub { !kill(0, $pid) }, 60), 'the program quits by itself after its idle time');
  kill 'TERM', $pid if kill(0, $pid);
}

done_testing();
