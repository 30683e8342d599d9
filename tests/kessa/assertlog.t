#!/usr/bin/perl
# Where a script's assertion log goes. The interpreter runs from a folder of
# the test that it can write (as /usr/bin is for root): the log never goes
# there, but into the folder of the script's trace ("SCRIPTLOGDIR"), else the
# user's state folder, also when the trace's folder cannot be written. An
# unregistered program status asked for by a script is what asserts here.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use Cwd qw(abs_path);
use File::Copy qw(copy);
use File::Path qw(make_path);
use KessaTest;

my $dir = setup_env();
my $bin = "$dir/bin";
make_path($bin);
copy(abs_path($^X), "$bin/perl") or die "copy perl: $!";
chmod 0755, "$bin/perl";

my $debug_key = 'Software\\Corvanta\\Harpwise\\DEBUGLOGGING';
my @cases = (
  ['the trace folder', "$dir/trace", "$dir/trace"],
  ['the trace folder given with its final slash', "$dir/trace2/", "$dir/trace2"],
  ['no trace folder: the state folder', undef, undef],
  ['a trace folder that does not exist: the state folder', "$dir/missing", undef],
);
my $count = 0;
for my $case (@cases) {
  my ($name, $trace, $expected) = @$case;
  $count++;
  # The user's state folder, one of its own for each case.
  local $ENV{XDG_STATE_HOME} = "$dir/state$count";
  $expected //= "$dir/state$count/harpwise";
  make_path($trace) if defined $trace && $trace !~ /missing/;
  set_store('machine', $debug_key, defined $trace ? (SCRIPTLOGDIR => $trace) : ());
  my $output = `'$bin/perl' -e 'use Kessa; print Kessa::Kessa_DoesErrorMatch("Kessa::Open failed: x", 0xE00FFFFF)' 2>&1`;
  like($output, qr/Application error string not installed/, "$name: the assertion fired") or diag $output;
  like($output, qr/0$/, "$name: and the call still answered");
  ok(-s "$expected/AssertLog.txt", "$name: the log is in $expected");
  like(text_of("$expected/AssertLog.txt"), qr/Application error string not installed/, "$name: with the record");
  is((stat "$expected/AssertLog.txt")[2] & 07777, 0600, "$name: for its owner only");
  ok(!-e "$bin/AssertLog.txt", "$name: nothing in the interpreter's folder");
  unlink "$expected/AssertLog.txt";
}
ok(!-e "$dir/missing", 'a missing trace folder is not created');

done_testing();
