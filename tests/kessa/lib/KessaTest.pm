package KessaTest;
# The shared fixture of the extension's tests: a private folder with its own
# store root and lock folder, store values written in the store's own file
# form, fake servers started on a free port, and client scripts run as their
# own processes (each process has exactly one client and one connection).
use strict;
use warnings;
use Exporter 'import';
use File::Temp qw(tempdir);
use File::Path qw(make_path);
use File::Basename qw(dirname);
use File::Spec;
use IPC::Open2;
use IO::Socket::INET;
use IO::Socket::UNIX;
use JSON::PP;
use POSIX ();
use Test::More ();
use Time::HiRes qw(sleep);

our @EXPORT = qw(setup_env test_dir set_store start_fake_server stop_fake_server requests_of run_client
                 configure_multiserver instance_lock_name lock_exists wait_until json
                 start_group start_group_to text_of start_emulator bridge_pty start_peer_host peer_prelude
                 configure_program);

my $DIR;
my $JSON = JSON::PP->new->canonical->allow_nonref;
my $here = dirname(__FILE__) . '/..';

sub json { return $JSON; }
sub test_dir { return $DIR; }

sub setup_env {
  $DIR = tempdir('kessa-XXXXXX', TMPDIR => 1, CLEANUP => 1);
  chmod 0700, $DIR;
  $ENV{HARPWISE_REGISTRY_DIR} = "$DIR/registry";
  $ENV{XDG_RUNTIME_DIR} = $DIR;
  delete $ENV{HARPWISE_SHOW};
  # Without "Path" the module would start the program of its build on the
  # default port; a test that wants that deletes this.
  $ENV{HARPWISE_KESSA_PROGRAM} = '';
  return $DIR;
}

# Waits for a condition that the code under test makes true by itself; the
# bound only keeps a broken run from hanging.
sub wait_until {
  my ($condition, $limit_seconds) = @_;
  $limit_seconds //= 30;
  my $rounds = $limit_seconds * 50;
  for (1 .. $rounds) {
    return 1 if $condition->();
    sleep(0.02);
  }
  return 0;
}

# Writes all values of one key in the store's file form ("HWREG 1", then
# name TAB type TAB data per line).
sub set_store {
  my ($scope, $key, %values) = @_;
  my $folder = "$DIR/registry/$scope/" . join('/', split(/\\/, $key));
  make_path($folder);
  open(my $fh, '>', "$folder/.hwreg.values") or die "store: $!";
  print $fh "HWREG 1\n";
  for my $name (sort keys %values) {
    print $fh "$name\tsz\t$values{$name}\n";
  }
  close $fh;
}

sub instance_lock_name {
  my ($port) = @_;
  return sprintf('Harpwise Multi-instance on Port 0x%04X (%d)', $port, $port);
}

sub configure_multiserver {
  my ($base, $count, $port_file) = @_;
  set_store('machine', 'Software\\Corvanta\\Harpwise\\MULTISERVER',
            BASEPORTDECIMAL => $base, MAXPORTS => $count, PORTFILENAME => $port_file // "$DIR/ports.txt");
}

sub lock_exists {
  my ($name) = @_;
  system($ENV{KESSA_LOCKHOLDER}, '--exists', $name);
  return $? == 0;
}

my @started;
my $starter = $$;

# Starts a command in a process group of its own, so that it and everything it
# forks are stopped together when the test ends; its output goes to $out.
sub start_group_to {
  my ($out, @command) = @_;
  my $pid = fork();
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    POSIX::setpgid(0, 0);
    open(STDIN, '<', '/dev/null');
    open(STDOUT, '>', $out);
    open(STDERR, '>&', \*STDOUT);
    exec(@command) or POSIX::_exit(127);
  }
  push @started, $pid;
  return $pid;
}

my $tool_count = 0;

# The same, with the output in a numbered file of the test folder.
sub start_group {
  my (@command) = @_;
  $tool_count++;
  return start_group_to("$DIR/tool$tool_count.out", @command);
}

# A test script's own END blocks run before this one, so what a script stops
# itself (a program it started by other means) goes before the tools.
END {
  local $?;  # the exit status stays the tests' own
  # A forked child that ends leaves the tools to the test that started them.
  return if $$ != $starter;
  for my $pid (reverse @started) {
    kill 'TERM', -$pid;
    waitpid($pid, 0);
  }
}

sub text_of {
  my ($path) = @_;
  open(my $fh, '<', $path) or return '';
  local $/;
  return <$fh> // '';
}

# The controller emulator with its sockets in a folder of the test's own: it
# always serves below /tmp, which a private mount namespace points there.
# Returns the path of its server socket; without one the test cannot go on.
sub start_emulator {
  my (%args) = @_;
  my $bt = "$DIR/bt";
  mkdir $bt or die "$bt: $!";
  my @command = ('unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                 "mount --bind $bt /tmp && exec btvirt -s -l0");
  $args{out} ? start_group_to($args{out}, @command) : start_group(@command);
  my $server_socket = "$bt/bt-server-bredr";
  Test::More::ok(wait_until(sub { IO::Socket::UNIX->new(Peer => $server_socket, Type => SOCK_STREAM) }, 10),
                 'the emulator takes connections') or Test::More::BAIL_OUT('no emulator');
  return $server_socket;
}

# A pseudo-terminal at $link joined to a controller of the emulator.
sub bridge_pty {
  my ($link, $server_socket, %args) = @_;
  my @command = ('socat', "PTY,link=$link,raw,echo=0", "UNIX-CONNECT:$server_socket");
  $args{out} ? start_group_to($args{out}, @command) : start_group(@command);
  Test::More::ok(wait_until(sub { -l $link }, 10), $args{name} // "the serial bridge at $link is there")
    or Test::More::BAIL_OUT('no bridge');
}

# A peer host (a script of the peers folder) on the emulator, with its control
# socket and journal in the test folder; extra arguments follow. Returns the
# control socket's path and the peer's BD_ADDR once it says it is ready.
sub start_peer_host {
  my ($script, $server_socket, %args) = @_;
  my $control = "$DIR/peer.sock";
  my $out = "$DIR/peer.out";
  my $peers = $ENV{HARPWISE_PEERS_DIR} // "$here/../peers";
  start_group_to($out, '/usr/bin/python3', "$peers/$script", '--btvirt', $server_socket,
                 '--control', $control, '--journal', "$DIR/peer.journal", @{ $args{arguments} // [] });
  my $peer_addr;
  Test::More::ok(wait_until(sub {
                   $peer_addr = $1 if text_of($out) =~ /^ready ([0-9A-F]{12})$/m;
                   return defined $peer_addr && -S $control;
                 }, 15), $args{name} // 'the peer host is ready')
    or Test::More::BAIL_OUT('no peer: ' . text_of($out));
  return ($control, $peer_addr);
}

# The lines a client script starts with to reach the peer host: peer() and
# peer_waits_for().
sub peer_prelude {
  my ($control) = @_;
  my $lib = File::Spec->rel2abs("$here/lib");
  return "use lib '$lib';\nuse KessaPeer;\nKessaPeer::use_control('$control');\n";
}

# The store of a program that a client starts for the test: a private port of
# its own, the program's path, the COM ports it may open, a short idle time.
# Returns the port.
sub configure_program {
  my ($program, %com_ports) = @_;
  my $probe = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1) or die "probe: $!";
  my $port = $probe->sockport;
  close $probe;
  configure_multiserver($port, 1, "$DIR/ports.txt");
  set_store('machine', 'Software\\Corvanta\\Harpwise', Path => $program);
  set_store('machine', 'Software\\Corvanta\\Harpwise\\COMPORTS', %com_ports) if %com_ports;
  set_store('machine', 'Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC', '' => '2');
  return $port;
}

my $server_count = 0;

# Starts fakeserver.pl on a free port. Options: scenario (hash), lock (1: hold
# the instance lock of its port as a started server does), run_as (a user).
sub start_fake_server {
  my (%args) = @_;
  $server_count++;
  my $base = "$DIR/server$server_count";
  my $server = {log => "$base.log", port_file => "$base.port"};
  open(my $fh, '>', "$base.scenario") or die;
  print $fh $JSON->encode($args{scenario} // {});
  close $fh;
  my @command = ($^X, "$here/fakeserver.pl", '--log', $server->{log}, '--port-file', $server->{port_file},
                 '--scenario', "$base.scenario");
  if ($args{run_as}) {
    # Another user must be able to write its files.
    my $folder = "$DIR/shared$server_count";
    make_path($folder);
    chmod 0777, $folder;
    chmod 0711, $DIR;
    chmod 0644, "$base.scenario";
    $server->{log} = "$folder/server.log";
    $server->{port_file} = "$folder/server.port";
    my ($uid, $gid) = (getpwnam($args{run_as}))[2, 3];
    @command = ('setpriv', "--reuid=$uid", "--regid=$gid", '--clear-groups', $^X,
                "$here/fakeserver.pl", '--log', $server->{log}, '--port-file', $server->{port_file},
                '--scenario', "$base.scenario");
  }
  my $pid = fork();
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    exec(@command) or exit(127);
  }
  $server->{pid} = $pid;
  wait_until(sub { -s $server->{port_file} }) or die "fake server did not start";
  open(my $port_fh, '<', $server->{port_file}) or die;
  chomp($server->{port} = <$port_fh>);
  close $port_fh;
  if ($args{lock}) {
    my ($out, $in);
    $server->{holder_pid} = open2($out, $in, $ENV{KESSA_LOCKHOLDER}, instance_lock_name($server->{port}));
    my $line = <$out>;
    die "lock holder: " . ($line // 'nothing') unless defined $line && $line eq "ready\n";
    $server->{holder_in} = $in;
    $server->{holder_out} = $out;
  }
  return $server;
}

sub stop_fake_server {
  my ($server) = @_;
  if ($server->{holder_pid}) {
    close $server->{holder_in};
    waitpid($server->{holder_pid}, 0);
  }
  kill 'TERM', $server->{pid};
  waitpid($server->{pid}, 0);
}

# The requests the server recorded, in order.
sub requests_of {
  my ($server) = @_;
  my @records;
  open(my $fh, '<', $server->{log}) or return [];
  while (my $line = <$fh>) {
    my $record = $JSON->decode($line);
    push @records, $record if exists $record->{code};
  }
  close $fh;
  return \@records;
}

my $script_count = 0;

# Runs a client script in a process of its own. The script sees result($value)
# to hand values back; returns (list of results, stdout without them, stderr,
# exit status).
sub run_client {
  my ($code) = @_;
  $script_count++;
  my $path = "$DIR/client$script_count.pl";
  open(my $fh, '>', $path) or die;
  print $fh <<"PREAMBLE";
use strict;
use warnings;
use JSON::PP;
use Kessa;
\$| = 1;
my \$result_json = JSON::PP->new->canonical->allow_nonref->allow_unknown;
sub result { print "RESULT ", \$result_json->encode(\$_[0]), "\\n"; }
PREAMBLE
  print $fh "#line 1 \"client$script_count\"\n$code\n";
  close $fh;
  my $stdout = `$^X $path 2>$path.stderr`;
  my $status = $?;
  open(my $err, '<', "$path.stderr");
  local $/;
  my $stderr = <$err> // '';
  close $err;
  my @results;
  my $other = '';
  for my $line (split(/^/, $stdout)) {
    if ($line =~ /^RESULT (.*)$/) {
      push @results, $JSON->decode($1);
    } else {
      $other .= $line;
    }
  }
  return (\@results, $other, $stderr, $status);
}

1;
