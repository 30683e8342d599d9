#!/usr/bin/perl
# Where a script's assertion log goes. The interpreter runs from a folder of
# the test that it can write (as /usr/bin is for root): the log never goes
# there, but into the folder of the script's trace ("SCRIPTLOGDIR"), else the
# user's state folder, also when the trace's folder cannot be written. The
# module's test hook raises the assertion as it loads: nothing a script passes
# raises one (an unregistered status code matches no failure text, silently).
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
  local $ENV{HARPWISE_KESSA_TEST_ASSERT} = 'A test assertion in the module';
  my $output = `'$bin/perl' -e 'use Kessa; print Kessa::Kessa_DoesErrorMatch("Kessa::Open failed: " . Kessa::Kessa_Timeout(), 0xE0010041)' 2>&1`;
  like($output, qr/A test assertion in the module/, "$name: the assertion fired") or diag $output;
  like($output, qr/1$/, "$name: and the module still answers");
  ok(-s "$expected/AssertLog.txt", "$name: the log is in $expected");
  like(text_of("$expected/AssertLog.txt"), qr/A test assertion in the module/, "$name: with the record");
  is((stat "$expected/AssertLog.txt")[2] & 07777, 0600, "$name: for its owner only");
  ok(!-e "$bin/AssertLog.txt", "$name: nothing in the interpreter's folder");
  unlink "$expected/AssertLog.txt";
}
ok(!-e "$dir/missing", 'a missing trace folder is not created');

# A status code that no row of the program's table has is a script's
# argument, not a fault of the program: it matches nothing, and nothing is
# logged as an assertion, in either folder.
{
  local $ENV{XDG_STATE_HOME} = "$dir/state-unregistered";
  make_path("$dir/trace-unregistered");
  set_store('machine', $debug_key, SCRIPTLOGDIR => "$dir/trace-unregistered");
  my $script = 'use Kessa; my $t = "Kessa::Open failed: " . Kessa::Kessa_Timeout();'
      . ' print join(",", map { Kessa::Kessa_DoesErrorMatch($t, $_) } 0xE00FFFFF, 0xE0010041, 0xEFFFFFFF)';
  my $output = `'$bin/perl' -e '$script' 2>&1`;
  is($output, '0,1,0', 'an unregistered program status matches nothing, and a registered one still matches');
  ok(!-e "$dir/trace-unregistered/AssertLog.txt", 'no assertion log in the trace folder');
  ok(!-e "$dir/state-unregistered/harpwise/AssertLog.txt", 'nor in the state folder');
  set_store('machine', $debug_key);
}

done_testing();
