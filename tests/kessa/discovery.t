#!/usr/bin/perl
# Finding and launching the server: the multi-server port file, the launch of
# the program named by "Path", the checks made before it is started and
# before a connection is trusted.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use File::Copy qw(copy);
use IO::Socket::INET;
use KessaTest;

my $dir = setup_env();
my $program_key = 'Software\\Corvanta\\Harpwise';

sub free_port {
  my $socket = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1) or die;
  my $port = $socket->sockport;
  close $socket;
  return $port;
}

sub dead_pid {
  my $pid = fork();
  exit(0) if $pid == 0;
  waitpid($pid, 0);
  return $pid;
}

sub write_port_file {
  my ($path, @lines) = @_;
  open(my $fh, '>', $path) or die;
  printf $fh "%8d  %8d\n", @$_ for @lines;
  close $fh;
}

sub read_file {
  my ($path) = @_;
  open(my $fh, '<', $path) or return undef;
  local $/;
  my $text = <$fh>;
  close $fh;
  return $text;
}

# A copy of the fake server to stand in for the program, with the mode given.
sub program_copy {
  my ($name, $mode) = @_;
  my $path = "$dir/$name";
  copy("$FindBin::Bin/fakeserver.pl", $path) or die "copy: $!";
  chmod $mode, $path;
  return $path;
}

subtest 'the port file: a dead process frees its port, the line is written and removed' => sub {
  my $server = start_fake_server(lock => 1);
  my $ports = "$dir/ports-a.txt";
  my $dead = dead_pid();
  write_port_file($ports, [$server->{port}, $dead], [$server->{port} + 1, $$]);
  configure_multiserver($server->{port}, 3, $ports);
  my ($results, undef, $stderr) = run_client(<<"EOS");
result(Kessa_Open('com1'));
open(my \$fh, '<', '$ports') or die;
local \$/;
result(scalar <\$fh>);
result(\$\$);
EOS
  is($results->[0], undef, 'connected to the server of the freed port') or diag $stderr;
  my $client = $results->[2];
  is($results->[1], sprintf("%8d  %8d\n%8d  %8d\n", $server->{port}, $client, $server->{port} + 1, $$),
     'the client holds the first port; the dead line is gone, the live one kept');
  is(read_file($ports), sprintf("%8d  %8d\n", $server->{port} + 1, $$), 'its line is removed when it ends');
  is(scalar(grep { $_->{code} eq 'open' } @{requests_of($server)}), 1);
  stop_fake_server($server);
};

subtest 'without a usable multi-server setting the default-port server is looked for' => sub {
  my $server = start_fake_server(lock => 1);
  my $port = $server->{port};
  my $ports = "$dir/ports-b.txt";
  my @cases = (
    ['every port taken by a live process', $port, 2, $ports, [[$port, $$], [$port + 1, getppid()]]],
    ['MAXPORTS 0', $port, 0, $ports, []],
    ['a range past 65535', 65535, 2, $ports, []],
    ['a port file path of 128 characters', $port, 1, "$dir/" . ('p' x (127 - length($dir))), []],
  );
  for my $case (@cases) {
    my ($name, $base, $count, $file, $lines) = @$case;
    write_port_file($ports, @$lines);
    configure_multiserver($base, $count, $file);
    my ($results) = run_client("result(Kessa_Open('com1'));");
    # No server lock and no "Path": the default path ends at the store.
    like($results->[0], qr/^Kessa::Open failed: .* \(C0000002\) No program to start: /, $name);
  }
  is(scalar @{requests_of($server)}, 0, 'the server of the range was never asked');
  stop_fake_server($server);
};

subtest 'the program named by "Path" is launched detached with its port' => sub {
  my $port = free_port();
  my $record = "$dir/started.json";
  my $log = "$dir/launched.log";
  configure_multiserver($port, 1, "$dir/ports-c.txt");
  set_store('machine', $program_key, Path => program_copy('program', 0755));
  local $ENV{FAKESERVER_OPTIONS} = join("\t", '--log', $log, '--record-start', $record, '--hold-instance-lock');
  local $ENV{HARPWISE_SHOW} = 'normal';
  my ($results, undef, $stderr) = run_client(<<'EOS');
$^F = 100;  # a descriptor without close-on-exec must still not reach the program
open(my $keep, '<', $0) or die;
result(fileno($keep));
result(Kessa_Open('com3'));
result(Kessa_Close());
EOS
  is($results->[1], undef, 'opened through the launched program') or diag $stderr;
  ok(wait_until(sub { -s $record }), 'the program recorded its start');
  my $start = json()->decode(read_file($record));
  is_deeply($start->{argv}, ["USEPORT_$port"], 'its only argument names the port');
  is($start->{show}, 'minimized', 'started minimised');
  is($start->{stdin}, '/dev/null', 'standard streams on /dev/null');
  ok(!grep({ $_ == $results->[0] } @{$start->{open_fds}}), 'no inherited descriptor')
    or diag explain $start->{open_fds};
  my $own_session = (split(/\s+/, (read_file("/proc/$$/stat") =~ s/^.*\)\s+//r)))[3];
  isnt($start->{session}, $own_session, 'in a session of its own');
  ok(kill(0, $start->{pid}), 'still running after the script ended');
  kill 'TERM', $start->{pid};
  wait_until(sub { !kill(0, $start->{pid}) });
  ok(!kill(0, $start->{pid}), 'not left as a child of the script');
};

subtest 'with no "Path" the program of the build is started, else the missing setting is named' => sub {
  set_store('machine', $program_key);
  set_store('user', $program_key);
  my ($results) = run_client("result(Kessa_Open('com1'));");
  is($results->[0],
     'Kessa::Open failed: The file could not be found (C0000002) No program to start: "Path" of '
       . 'Software\\Corvanta\\Harpwise is set neither machine-wide nor per-user. Start harpwise once, or set it: '
       . "hwdev store set user 'Software\\Corvanta\\Harpwise' Path <folder of harpwise>/harpwise",
     'the status is kept and the detail names the setting and how to set it');

  my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
  SKIP: {
    skip 'the program harpwise is not built', 3 unless $program ne '' && -x $program;
    my $port = free_port();
    configure_multiserver($port, 1, "$dir/ports-build.txt");
    set_store('machine', 'Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC', '' => '2');
    local $ENV{HARPWISE_KESSA_PROGRAM};
    delete $ENV{HARPWISE_KESSA_PROGRAM};
    my ($results, undef, $stderr) = run_client(<<'EOS');
my $version;
result(Kessa_HarpwiseVersion($version));
result($version);
EOS
    is($results->[0], undef, 'the script reached a server') or diag $stderr;
    my @programs;
    for my $proc (glob('/proc/[0-9]*')) {
      my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
      push @programs, $proc if $cmdline =~ /\0USEPORT_$port\0?$/;
    }
    is(scalar @programs, 1, 'one program was started for the port');
    is(readlink("$programs[0]/exe"), $program, 'the program of this build') if @programs;
    for my $proc (@programs) {
      my $pid = $proc =~ s{^/proc/}{}r;
      wait_until(sub { !kill(0, $pid) }, 60);
      kill 'TERM', $pid if kill(0, $pid);
    }
    set_store('machine', 'Software\\Corvanta\\Harpwise\\MULTISERVER');
    set_store('machine', 'Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC');
  }
};

subtest 'the program is started only when it is safe to' => sub {
  delete $ENV{FAKESERVER_OPTIONS};
  set_store('machine', 'Software\\Corvanta\\Harpwise\\MULTISERVER');
  mkdir "$dir/folder";
  my @cases = (
    ['writable by others', program_copy('open-program', 0757),
     qr/^Kessa::Open failed: Permission to access the object was refused \(C0000005\) The program .* is not a regular executable file writable only by its owner\.$/],
    ['writable by its group', program_copy('group-program', 0775), qr/\(C0000005\)/],
    ['not executable', program_copy('plain-file', 0644), qr/\(C0000005\)/],
    ['a folder', "$dir/folder", qr/\(C0000005\)/],
    ['a relative path', 'program', qr/^Kessa::Open failed: The path is not valid \(C00000A1\)/],
    ['missing', "$dir/nothing-here", qr/\(C0000002\) Program: /],
  );
  for my $case (@cases) {
    my ($name, $path, $pattern) = @$case;
    set_store('machine', $program_key, Path => $path);
    my ($results) = run_client(<<'EOS');
result(Kessa_Open('com1'));
system($ENV{KESSA_LOCKHOLDER}, '--exists', 'MutexLaunchingHarpwise');
result($? >> 8);
EOS
    like($results->[0], $pattern, $name);
    is($results->[1], 1, "$name: the launch lock is released");
  }
  set_store('machine', $program_key);
  set_store('user', $program_key, Path => "$dir/user-nothing");
  my ($results) = run_client("result(Kessa_Open('com1'));");
  like($results->[0], qr/\(C0000002\) Program: \Q$dir\E\/user-nothing$/, 'the per-user "Path" is the fallback');
  set_store('user', $program_key);
};

subtest 'a server that never finishes starting' => sub {
  my $server = start_fake_server();
  configure_multiserver($server->{port}, 1, "$dir/ports-d.txt");
  my $holder_pid = open(my $holder, '|-', $ENV{KESSA_LOCKHOLDER}, instance_lock_name($server->{port}), 60000) or die;
  ok(wait_until(sub { lock_exists(instance_lock_name($server->{port})) }), 'its lock is held');
  my ($results) = run_client("result(Kessa_Open('com1'));");
  is($results->[0], 'Kessa::Open failed: Failed to launch the Harpwise server (E0010026)');
  is(scalar @{requests_of($server)}, 0);
  stop_fake_server($server);
  kill 'TERM', $holder_pid;
  close $holder;
};

subtest 'a server of another user is refused' => sub {
  plan skip_all => 'needs root to run the server as nobody' if $> != 0;
  plan skip_all => 'needs setpriv' if system('setpriv --version >/dev/null 2>&1') != 0;
  my $nobody = getpwnam('nobody');
  plan skip_all => 'no user nobody' unless defined $nobody;
  my $server = start_fake_server(run_as => 'nobody');
  configure_multiserver($server->{port}, 1, "$dir/ports-e.txt");
  my ($out, $in);
  require IPC::Open2;
  my $holder = IPC::Open2::open2($out, $in, $ENV{KESSA_LOCKHOLDER}, instance_lock_name($server->{port}));
  is(scalar(<$out>), "ready\n");
  my ($results) = run_client(<<'EOS');
result(Kessa_Open('com1'));
result(Kessa_Open('com2'));
EOS
  like($results->[0], qr/^Kessa::Open failed: Permission to access the object was refused \(C0000005\) The server on port $server->{port} runs as user $nobody, not as this script's user 0\.$/);
  like($results->[1], qr/^Kessa::Open failed: .* \(C[0-9A-F]{7}\)$/, 'and stays refused: no second connection');
  is(scalar @{requests_of($server)}, 0, 'nothing was sent to it');
  close $in;
  waitpid($holder, 0);
  stop_fake_server($server);
};

subtest 'the client debug log' => sub {
  my $logs = "$dir/clientlogs";
  mkdir $logs;
  set_store('machine', $program_key);
  set_store('machine', 'Software\\Corvanta\\Harpwise\\MULTISERVER');
  set_store('machine', 'Software\\Corvanta\\Harpwise\\DEBUGLOGGING', SCRIPTLOGDIR => $logs);
  my ($results) = run_client("result(\$\$); result(Kessa_Open('com1'));");
  my $file = sprintf('%s/LOGBUG_CLIENT%08X.TXT', $logs, $results->[0]);
  ok(-f $file, 'one file per process, named by its id');
  my $text = read_file($file) // '';
  like($text, qr/^\d\d:\d\d:\d\d\.\d{3} BTClient_t::ConnectToServer\(\) 1 \n/, 'the first line');
  like($text, qr/BTClient_t::ConnectToServer\(\) 2 registry read failed\n/);
  set_store('machine', 'Software\\Corvanta\\Harpwise\\DEBUGLOGGING');
  ($results) = run_client("result(\$\$); result(Kessa_Open('com1'));");
  ok(!-e sprintf('%s/LOGBUG_CLIENT%08X.TXT', $logs, $results->[0]), 'without SCRIPTLOGDIR nothing is written');
};

done_testing();
