#!/usr/bin/perl
# The README's section on scripts against the module and the program: its
# list of functions is the one the module registers, and its first script is
# the shipped example, which runs as written against the emulated controller.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

my $top = "$FindBin::Bin/../..";
my $dir = setup_env();

sub read_text {
  my ($path) = @_;
  open(my $fh, '<', $path) or die "$path: $!";
  local $/;
  return <$fh>;
}
my $readme = read_text("$top/README.md");

subtest 'the list of functions is the module\'s' => sub {
  my $list = `$^X $top/tools/kessa/functions.pl`;
  is($?, 0, 'the tool ran');
  like($list, qr/^- `Kessa_Open\(transport\)`$/m, 'a function with its arguments');
  like($list, qr/^- `Kessa_Close\(\)` \[_MT\]$/m, 'a function with an _MT variant');
  my $lines = () = $list =~ /^- /mg;
  is($lines, 84, 'every function once, the _MT variants marked');
  ok(index($readme, $list) >= 0, 'the README holds the list as the tool writes it')
    or diag "rewrite it: PERL5LIB=build/perl tools/kessa/functions.pl README.md";
};

my $script = read_text("$top/examples/first-script.pl");
my $indented = join("\n", map { $_ eq '' ? '' : "    $_" } split(/\n/, $script)) . "\n";
ok(index($readme, $indented) >= 0, 'the README shows examples/first-script.pl as it is');

SKIP: {
  my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
  skip 'the program harpwise is not built', 2 unless $program ne '' && -x $program;
  skip 'needs root for the emulator\'s private /tmp', 2 if $> != 0;
  for my $tool (qw(btvirt socat unshare)) {
    skip "needs $tool", 2 if system("command -v $tool >/dev/null 2>&1") != 0;
  }
  my $server_socket = start_emulator();
  bridge_pty("$dir/pty7", $server_socket);
  my $port = configure_program($program, COM7 => "$dir/pty7");
  my $output = `$^X $top/examples/first-script.pl com7\@115200 2>&1`;
  is($?, 0, 'the first script runs') or diag $output;
  is($output, "Command Complete for Reset: status Success\n", 'and prints the Reset\'s event');
  for my $proc (glob('/proc/[0-9]*')) {
    my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
    next unless $cmdline =~ /\0USEPORT_$port\0?$/;
    my $pid = $proc =~ s{^/proc/}{}r;
    kill 'TERM', $pid;
  }
}

done_testing();
