#!/usr/bin/perl
# The script-facing surface without a server: registrations and prototypes,
# argument checks, error constants, version check, the local functions.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use POSIX ();
use KessaTest;

BEGIN { setup_env(); }
use Kessa;

subtest 'every function is registered, 115 of them with a prototype' => sub {
  my @names = grep { (/^Kessa_/ || $_ eq 'constant') && defined &{"Kessa::$_"} } do { no strict 'refs'; keys %Kessa:: };
  is(scalar @names, 135, '135 registered functions');
  my @with = grep { defined prototype("Kessa::$_") } @names;
  is(scalar @with, 115, '115 prototypes');
  is(scalar(grep { /_MT$/ } @names), 50, '50 _MT variants');
  my %expected = (
    Kessa_Open => '$', Kessa_Close => '', Kessa_Close_MT => '$', Kessa_SetProtocol_MT => '$;$',
    Kessa_SendHCICommand => '\%', Kessa_SendHCICommand_MT => '$;\%',
    Kessa_SendHCICmdW4SuccessEvent => '\%;$;\%', Kessa_WaitForEvent => '\%;$;$',
    Kessa_WaitForSpecificEvent_SE_MT => '$;$;$;$;\%;$', Kessa_CompleteAuthentication => '$;$;$;$;\%;$',
    Kessa_DisableDTRasBT_WAKE_MT => '$', Kessa_HarpwiseVersion => '\$',
    Kessa_DataStringToByteArray => '$;\@', Kessa_ByteArrayToDataString => '\@;\$',
    Kessa_SendRawBytes => '$;$', Kessa_ManualDownloadRead_MT => '$;$;$;$', Kessa_DisableL2CAP_MT => '$',
    Kessa_GenerateBurnImage => '\%',
  );
  for my $name (sort keys %expected) {
    is(prototype("Kessa::$name"), $expected{$name}, "prototype of $name");
  }
  for my $name (qw(Kessa_DoesErrorMatch Kessa_SystemTime_ms Kessa_DisableDTRasBT_WAKE Kessa_CloseLogFile
                   Kessa_AbortDownload Kessa_Timeout constant)) {
    ok(!defined prototype("Kessa::$name"), "$name has no prototype");
  }
  ok(!defined &Kessa::Kessa_WaitForSpecificEvent_SE_MT_MT, 'no doubled suffix');
};

subtest 'argument count and integer arguments' => sub {
  my @cases = (
    ['&Kessa::Kessa_Close(1)', qr/^Usage: Kessa::Kessa_Close\(\) at /],
    ['&Kessa::Kessa_Close_MT()', qr/^Usage: Kessa::Kessa_Close_MT\(transport\) at /],
    ['my %e; Kessa::Kessa_WaitForEvent(%e, "abc", 0)', qr/^timeout is not an integer at /],
    ['Kessa::Kessa_EnableDTRasBT_WAKE("x", "y")', qr/^active_high is not an integer at /],
    ['Kessa::Kessa_EnableDTRasBT_WAKE_MT("com1", 1, "12abc")', qr/^idle_threshold is not an integer at /],
    ['Kessa::constant("TESTVAL", "x")', qr/^arg is not an integer at /],
    ['&Kessa::Kessa_SendHCICmdW4SuccessEvent_MT(1, 2, 3)',
     qr/^Usage: Kessa::Kessa_SendHCICmdW4SuccessEvent_MT\(transport, command_hash_ref, timeout, event_hash_out_ref\) at /],
    ['&Kessa::Kessa_ManualDownloadRead(1, 2)', qr/^Usage: Kessa::Kessa_ManualDownloadRead\(bank, addr, length\) at /],
  );
  for my $case (@cases) {
    my ($code, $pattern) = @$case;
    eval "$code; 1" and fail("$code did not die");
    like($@, $pattern, $code);
  }
  # Integers by the script rule are accepted: hex text, whole numbers, negatives.
  for my $value ('0x10', 16, 16.0, 4.9995, '-5', '-2147483648', '0xFFFFFFFF', -1.0, 4294967295, -2147483648) {
    ok(eval { Kessa::Kessa_EnableScriptDebug($value); 1 }, "accepts '$value' as an integer") or diag $@;
  }
  # Integers outside the 32 bits are refused as numbers too, never cut to their low bits.
  for my $value ('12abc', '', 5.5e12, 'x1', '-2147483649', '0x100000000', 4294967296, 4294967301,
                 -2147483649, 18446744073709551615, "5\0junk", "0x10\0") {
    ok(!eval { Kessa::Kessa_EnableScriptDebug($value); 1 }, "refuses '$value'");
    like($@, qr/^enabled is not an integer at /, 'with the usage error');
  }
  Kessa::Kessa_EnableScriptDebug(0);
};

subtest 'error constants and constant' => sub {
  is(Kessa_InvalidFunctionArgs(), 'Invalid function arguments (E0010038)');
  is(Kessa_UndefinedTransport(), 'Undefined/uninitialized transport identifier (E0010037)');
  is(Kessa_UndefinedOpcode(), '"opcode" is undefined (E0010031)');
  is(Kessa_UndefinedPath(), 'Path is undefined (E0010030)');
  is(Kessa_Timeout(), 'Timeout period elapsed (E0010041)');
  is(Kessa_DieRequested(), 'E0010039');
  $! = 0;
  is(Kessa::constant('TESTVAL', 0), 0);
  is($! + 0, POSIX::ENOENT(), 'TESTVAL sets ENOENT');
  is(Kessa::constant('OTHER', 1), 0);
  is($! + 0, POSIX::EINVAL(), 'any other name sets EINVAL');
};

subtest 'data strings' => sub {
  my @good = (
    ['0a 1B ff', [10, 27, 255]],
    ['0a 1B ff ', [10, 27, 255]],
    ['TEXT: AB', [65, 66]],
    ['01 02 TEXT: ab', [1, 2, 0x61, 0x62]],
    ['TEXT: ', []],
    ['', []],
  );
  for my $case (@good) {
    my @array = (7);
    my $result = Kessa_DataStringToByteArray($case->[0], @array);
    ok(!defined $result, "'$case->[0]' is a data string");
    is_deeply(\@array, [7, @{$case->[1]}], "'$case->[0]' appends its bytes");
  }
  for my $text ('0a1b', '0', '01  02', ' 01', '01,02', '0g', '01TEXT: a', '01 02  ') {
    my @array = (7);
    my $result = Kessa_DataStringToByteArray($text, @array);
    like($result // '', qr/^Kessa::DataStringToByteArray failed: Invalid parameter \(E001007C\)$/, "'$text' refused");
    is_deeply(\@array, [7], "'$text' leaves the array alone");
  }
  ok(defined &Kessa::Kessa_DataStringToByteArray('01', \'not an array'), 'output must be an array');

  my $text = 'old';
  ok(!defined Kessa_ByteArrayToDataString(@{[10, 27, 255]}, $text));
  is($text, '0A 1B FF');
  my @bytes = map { $_ } (0, 128, 255);
  Kessa_ByteArrayToDataString(@bytes, $text);
  is($text, '00 80 FF');
  for my $bad ([], [256], ['12'], [1.5], [-1], [1, undef]) {
    my @array = @$bad;
    $text = 'kept';
    ok(defined Kessa_ByteArrayToDataString(@array, $text), 'refused: [' . join(',', map { $_ // 'undef' } @$bad) . ']');
    is($text, 'kept', 'output unchanged');
  }
};

subtest 'DoesErrorMatch' => sub {
  my $failure = 'Kessa::Open failed: Invalid transport (E0010050)';
  my @cases = (
    [$failure, 0xE0010050, 1],
    [$failure, '0xE0010050', 1],
    [$failure, 0xE0010037, 0],
    ["$failure and a detail", 0xE0010050, 1],
    ['Invalid transport (E0010050)', 0xE0010050, 0],
    ['', 0xE0010050, 0],
  );
  for my $case (@cases) {
    is(Kessa::Kessa_DoesErrorMatch($case->[0], $case->[1]), $case->[2], "'$case->[0]' vs $case->[1]");
  }
};

subtest 'clocks and the debugger break' => sub {
  is(Kessa_SystemTime_ms(), 0, 'the first reading is the base');
  Kessa_Wait_ms(30);
  my $later = Kessa_SystemTime_ms();
  ok($later >= 30, "readings count from the base ($later)");
  Kessa_Wait_ms(-5);
  my $plain = Kessa_ElapsedTimeMilliseconds();
  Kessa_SetElapsedTimerBase();
  my $since = Kessa_ElapsedTimeMilliseconds();
  ok($since < $plain || $plain < 1000, 'the base moves the elapsed reading');
  Kessa_EnterDebugger();
  pass('no trap without a debugger');
};

subtest 'the version check at load' => sub {
  my @cases = (
    ['our $VERSION = "1.33";', qr/^Kessa object version 1\.34 does not match \$Kessa::VERSION 1\.33 at /],
    ['our $XS_VERSION = "2.0"; our $VERSION = "1.34";',
     qr/^Kessa object version 1\.34 does not match \$Kessa::XS_VERSION 2\.0 at /],
    ['XSLoader::load("Kessa", "1.2"); 1; __END__',
     qr/^Kessa object version 1\.34 does not match bootstrap parameter 1\.2 at /],
    ['our $VERSION = "1.34";', undef],
  );
  for my $case (@cases) {
    my ($setup, $pattern) = @$case;
    my $path = test_dir() . '/version.pl';
    open(my $fh, '>', $path) or die;
    print $fh "package Kessa; require XSLoader; $setup XSLoader::load('Kessa'); print qq(loaded\\n);\n";
    close $fh;
    my $output = `$^X $path 2>&1`;
    if ($pattern) {
      like($output, $pattern, $setup);
    } else {
      is($output, "loaded\n", 'matching version loads');
    }
  }
};

done_testing();
