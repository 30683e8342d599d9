#!/usr/bin/perl
# Request rates of the script extension against the real program, started by
# the extension itself on a private port:
#   kessa_vers_per_s        Kessa_HarpwiseVersion round trips ('vers')
#   raw_vers_per_s          the same request from a plain socket client (pack/unpack)
#   kessa_hci_per_s         Kessa_SendHCICommand + Kessa_WaitForEvent pairs against
#                           the controller emulator through the serial transport
# perl kessa_bench.pl PROGRAM SECONDS   (the test fixture module must be on @INC)
use strict;
use warnings;
use IO::Socket::INET;
use IO::Socket::UNIX;
use POSIX ();
use Time::HiRes qw(time);
use KessaTest;

my ($program, $seconds) = @ARGV;
die "usage: kessa_bench.pl PROGRAM SECONDS\n" unless $program && -x $program;
$seconds ||= 2;
my $dir = setup_env();
my @started;

sub start_group {
  my (@command) = @_;
  my $pid = fork();
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    POSIX::setpgid(0, 0);
    open(STDIN, '<', '/dev/null');
    open(STDOUT, '>', '/dev/null');
    open(STDERR, '>', '/dev/null');
    exec(@command) or POSIX::_exit(127);
  }
  push @started, $pid;
  return $pid;
}

END {
  local $?;  # the exit status stays the tests' own
  for my $pid (@started) {
    kill 'TERM', -$pid;
    waitpid($pid, 0);
  }
}

my $probe = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1) or die;
my $port = $probe->sockport;
close $probe;
configure_multiserver($port, 1, "$dir/ports.txt");
set_store('machine', 'Software\\Corvanta\\Harpwise', Path => $program);
set_store('machine', 'Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC', '' => '2');

my $serial = $> == 0 && !system('command -v btvirt >/dev/null && command -v socat >/dev/null && command -v unshare >/dev/null');
if ($serial) {
  my $bt = "$dir/bt";
  mkdir $bt;
  start_group('unshare', '--mount', '--propagation', 'private', 'sh', '-c',
              "mount --bind $bt /tmp && exec btvirt -s -l0");
  $serial = wait_until(sub { IO::Socket::UNIX->new(Peer => "$bt/bt-server-bredr", Type => SOCK_STREAM) }, 10);
  if ($serial) {
    start_group('socat', "PTY,link=$dir/pty7,raw,echo=0", "UNIX-CONNECT:$bt/bt-server-bredr");
    $serial = wait_until(sub { -l "$dir/pty7" }, 10);
    set_store('machine', 'Software\\Corvanta\\Harpwise\\COMPORTS', COM7 => "$dir/pty7");
  }
}

require Kessa;
Kessa->import();

sub rate {
  my ($body) = @_;
  my $count = 0;
  my $start = time;
  my $end = $start + $seconds;
  while (time < $end) {
    $body->() for 1 .. 50;
    $count += 50;
  }
  return $count / (time - $start);
}

my $version;
my $failure = &Kessa::Kessa_HarpwiseVersion(\$version);
die "no server: $failure\n" if defined $failure;
printf "kessa_vers_per_s %.0f\n", rate(sub { &Kessa::Kessa_HarpwiseVersion(\$version) });

# The plain client: one frame out, one frame in, nothing else.
my $raw = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp') or die;
$raw->setsockopt(Socket::IPPROTO_TCP(), Socket::TCP_NODELAY(), 1);
my $token = 1;
sub item { my ($name, $type, $data) = @_; return pack('a4a4V3', scalar reverse($name), scalar reverse($type), 1, 4, 4) . $data; }
printf "raw_vers_per_s %.0f\n", rate(sub {
  my $body = item('cmd_', 'UI32', scalar reverse('vers')) . item('tokn', 'UI32', pack('V', $token++));
  syswrite($raw, pack('V', length $body) . $body);
  my $header = '';
  sysread($raw, $header, 4 - length $header, length $header) while length $header < 4;
  my $length = unpack('V', $header);
  my $reply = '';
  sysread($raw, $reply, $length - length $reply, length $reply) while length $reply < $length;
});
close $raw;

if ($serial && !defined Kessa::Kessa_Open('com7@115200') && !defined Kessa::Kessa_SetProtocol('HCI')) {
  my %command = (opcode => 'Read_BD_ADDR');
  printf "kessa_hci_per_s %.0f\n", rate(sub {
    # Loaded at run time, so the prototypes do not apply: references by hand.
    my $failure = &Kessa::Kessa_SendHCICommand(\%command);
    die $failure if defined $failure;
    my %event;
    $failure = &Kessa::Kessa_WaitForEvent(\%event, 1000, 0);
    die $failure if defined $failure;
  });
  Kessa::Kessa_Close();
} else {
  print "kessa_hci_per_s skipped (needs root, btvirt and socat)\n";
}
