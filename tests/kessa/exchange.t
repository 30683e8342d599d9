#!/usr/bin/perl
# Requests and replies against the fake server: the frames the extension
# sends (decoded by the fake server with unpack alone), the replies it reads,
# and the conversions between script values and named parameters.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

setup_env();

# Runs a client script against a fresh fake server; returns the requests the
# server saw, the script's results, its other output and its exit status.
sub exchange {
  my ($scenario, $code) = @_;
  my $server = start_fake_server(lock => 1, scenario => $scenario);
  configure_multiserver($server->{port}, 1);
  my ($results, $stdout, $stderr, $status) = run_client($code);
  my $requests = requests_of($server);
  stop_fake_server($server);
  is($status, 0, 'client script ran') or diag $stderr;
  return ($requests, $results, $stdout);
}

sub item {
  my ($request, $name) = @_;
  my ($found) = grep { $_->{name} eq $name } @{$request->{items}};
  return $found;
}

sub param {
  my ($request, $name) = @_;
  my ($found) = grep { $_->{name} eq $name } @{$request->{params}};
  return $found;
}

sub codes { return [map { $_->{code} } @{$_[0]}]; }

my $reset_complete = {params => [['event', 'Command Complete'], ['Command_Opcode', 'Reset', 0x0C03],
                                 ['Status', 'Success', 0], ['BD_ADDR', '0012A4FF0B31']]};

subtest 'open: the frame, its items in order, consecutive tokens' => sub {
  my ($requests, $results) = exchange({}, <<'EOS');
result(Kessa_Open('com7@115200'));
result(Kessa_SetProtocol('HCI'));
my %command = (opcode => 'Reset');
result(Kessa_SendHCICommand(%command));
EOS
  is_deeply($results, [undef, undef, undef], 'all succeed');
  is_deeply(codes($requests), ['open', 'setP', 'hcmd']);
  my $open = $requests->[0];
  is_deeply([map { "$_->{name}:$_->{type}:$_->{count}" } @{$open->{items}}],
            ['cmd_:UI32:1', 'tokn:UI32:1', 'tran:_STR:1'], "'open' holds exactly cmd_, tokn, tran in this order");
  is(item($open, 'tran')->{values}[0], 'com7@115200');
  ok(item($open, 'tran')->{nul_terminated}, 'the transport text carries its NUL');
  is($open->{length}, 3 * 20 + 4 + 4 + 4 + length("com7\@115200") + 1, 'frame length counts every item');
  ok($open->{token} >= 0 && $open->{token} <= 32767, 'first token from the seeded generator');
  is($requests->[1]{token}, $open->{token} + 1, 'next token');
  is($requests->[2]{token}, $open->{token} + 2, 'and the next');
  my $set = $requests->[1];
  is_deeply([map { $_->{name} } @{$set->{items}}], ['prot', 'cmd_', 'tokn', 'tran'],
            'request items come before the header');
  is(item($set, 'prot')->{values}[0], 'HCI');
  is($set->{tran}, 'com7@115200', 'the current transport is named');
  is_deeply(param($requests->[2], 'opcode'), {name => 'opcode', flags => 1, text => 'Reset'});
};

subtest 'a close with nothing open sends nothing' => sub {
  my ($requests, $results) = exchange({}, <<'EOS');
result(Kessa_Close());
result(Kessa::Kessa_Close_MT('com9'));
result(Kessa_SetProtocol('HCI'));
EOS
  is($results->[0], 'Kessa::Close failed: Invalid transport (E0010050)');
  is($results->[1], 'Kessa::Close_MT failed: Invalid transport (E0010050)' =~ s/Close_MT/Close/r,
     'an _MT variant reports under the same name');
  is($results->[2], undef, 'the failure line of the named close made it current again');
  # The failure lines reach the server's log; the requests themselves never left.
  ok(!grep({ $_->{code} eq 'clos' } @$requests), 'no close frame');
  my ($set) = grep { $_->{code} eq 'setP' } @$requests;
  is($set->{tran}, 'com9', 'the set-protocol request names it');
  my @logs = grep { $_->{code} eq 'logs' } @$requests;
  ok(scalar(@logs) >= 1, 'failure lines are logged');
  is($logs[0]{tran}, 'none', 'with no transport open the log line names "none"');
  is(item($logs[0], 'text')->{values}[0], 'Kessa::Close failed: Invalid transport (E0010050)');
};

subtest 'a failed open leaves no current transport and names the transport in its log line' => sub {
  my ($requests, $results) = exchange({open_status => {'usb9' => 0xE0010051}}, <<'EOS');
result(Kessa_Open('usb9'));
result(Kessa_Open('com1'));
result(Kessa_Open('com2'));
result(Kessa_Log('two open'));
result(Kessa::Kessa_Log_MT('com1', 'on com1'));
result(Kessa_Close());
result(Kessa::Kessa_Log('one open now'));
EOS
  like($results->[0], qr/^Kessa::Open failed: Device not present \(E0010051\)$/);
  is_deeply([@$results[1 .. 6]], [undef, undef, undef, undef, undef, undef]);
  my @logs = map { [$_->{tran}, item($_, 'text')->{values}[0]] } grep { $_->{code} eq 'logs' } @$requests;
  is_deeply(\@logs, [['none', 'two open'], ['com1', 'on com1'], ['none', 'one open now']],
            'log lines: the failed open line was not sent, "none" with two open, the named one, none current');
  my ($close) = grep { $_->{code} eq 'clos' } @$requests;
  is($close->{tran}, 'com1', 'a log request makes its transport current');
};

subtest 'a transport opened twice takes two closes, and stays usable after the first' => sub {
  my ($requests, $results) = exchange({}, <<'EOS');
result(Kessa_Open('com3'));
result(Kessa_Open('com3'));
result(Kessa::Kessa_Close_MT('com3'));
result(Kessa::Kessa_SetProtocol_MT('com3', 'HCI'));
result(Kessa_SetProtocol('HCI'));
result(Kessa_Log('still open'));
result(Kessa_Close());
result(Kessa_SetProtocol('HCI'));
result(Kessa::Kessa_Close_MT('com3'));
EOS
  is_deeply([@$results[0 .. 6]], [(undef) x 7], 'both opens, the first close and the uses after it succeed')
    or diag explain $results;
  is($results->[7], 'Kessa::SetProtocol failed: Invalid transport (E0010050)', 'the second close ends the current one');
  is($results->[8], 'Kessa::Close failed: Invalid transport (E0010050)', 'a third close is refused');
  my @sent = map { "$_->{code} $_->{tran}" } grep { $_->{code} ne 'logs' || item($_, 'text')->{values}[0] eq 'still open' }
             @$requests;
  is_deeply(\@sent, ['open com3', 'open com3', 'clos com3', 'setP com3', 'setP com3', 'logs com3', 'clos com3'],
            'one close request per open, and the log line names the one transport');
};

subtest 'waiting for events' => sub {
  my $other = {params => [['event', 'Command Complete'], ['Command_Opcode', 'Read_BD_ADDR', 0x1009],
                          ['Status', 'Success', 0]]};
  my $failed = {params => [['event', 'Command Complete'], ['Command_Opcode', 'Reset', 0x0C03],
                           ['Status', 'Hardware Failure', 3]]};
  my ($requests, $results) = exchange({events => [$other, $reset_complete, $failed]}, <<'EOS');
Kessa_Open('com7');
my %command = (opcode => 'Reset');
my %event;
result(Kessa_SendHCICmdW4SuccessEvent(%command, 2000, %event));
result({map { $_ => "$event{$_}" } keys %event});
result($event{Status} + 0);
my %again;
result(Kessa_SendHCICmdW4SuccessEvent(%command, 2000, %again));
result(scalar keys %again);
my %none;
result(Kessa_WaitForEvent(%none, 0, 0));
result(\%none);
my %full = (x => 1);
result(Kessa_WaitForEvent(%full, 0, 0));
my %late;
result(Kessa_WaitForEvent(%late, 100, 0));
my %quiet;
result(Kessa_WaitForEvent(%quiet, 100, 1));
result(\%quiet);
EOS
  is($results->[0], undef, 'the matching Command Complete ends the wait');
  is_deeply($results->[1], {event => 'Command Complete', Command_Opcode => 'Reset', Status => 'Success',
                            BD_ADDR => '0012A4FF0B31'}, 'the other opcode was dropped');
  is($results->[2], 0, 'Status is "Success" as a string and 0 as a number');
  is($results->[3], 'Kessa::SendHCICmdW4SuccessEvent failed: Command complete event indicated a Status other than Success (E0010042)');
  is($results->[4], 0, 'the event hash stays empty after a failure');
  is($results->[5], undef, 'timeout 0 with nothing queued succeeds');
  is_deeply($results->[6], {event => 'timeout'});
  is($results->[7], 'Kessa::WaitForEvent failed: Invalid parameter (E001007C)', 'a non-empty event hash is refused');
  is($results->[8], 'Kessa::WaitForEvent failed: Timeout period elapsed (E0010041)');
  is($results->[9], undef, 'no_timeout_exception turns the timeout into success');
  is_deeply($results->[10], {event => 'timeout'});
  my @waits = grep { $_->{code} eq 'wevt' } @$requests;
  is($waits[0]{tran}, 'com7', 'the command\'s waits address its transport');
  is($waits[-1]{tran}, 'any', 'a wait without _MT addresses "any"');
  is(item($waits[0], 'tout')->{type}, '_I32');
  is(item($waits[0], 'tout')->{values}[0], 2000, 'the first wait takes the whole timeout');
  ok(item($waits[1], 'tout')->{values}[0] <= 2000, 'later waits the rest');
  is(scalar @waits, 6, 'the refused event hash sent no wait');
};

subtest 'script hashes become named parameters' => sub {
  my ($requests, $results, $stdout) = exchange({}, <<'EOS');
Kessa_Open('com7');
my @cases = (
  {opcode => 'Reset', Count => 5.0},
  {A => 4.9995},
  {A => -5.0},
  {A => -7},
  {A => 4294967295},
  {A => 'text', B => ''},
  {Data => [1, 'x', -2]},
  {A => 5.5},
  {A => 4294967296.0},
  {A => undef},
  {A => {}},
  {Data => [1, 2.5]},
  {Data => [1, undef]},
  {('K' x 87) => [1]},
);
for my $hash (@cases) {
  result(Kessa::Kessa_SendHCICommand(%$hash));
}
my %empty;
result(Kessa::Kessa_SendHCICommand(%empty));
result(&Kessa::Kessa_SendHCICommand('not a hash'));
EOS
  my @hcmd = grep { $_->{code} eq 'hcmd' } @$requests;
  my %by_first;
  my @sent = map { [sort { $a->{name} cmp $b->{name} } @{$_->{params}}] } @hcmd;
  is_deeply($sent[0], [{name => 'Count', flags => 2, int => 5}, {name => 'opcode', flags => 1, text => 'Reset'}],
            '5.0 is the unsigned integer 5');
  is_deeply($sent[1], [{name => 'A', flags => 2, int => 5}], '4.9995 is 5');
  is_deeply($sent[2], [{name => 'A', flags => 6, int => -5}], '-5.0 is the signed -5');
  is_deeply($sent[3], [{name => 'A', flags => 6, int => -7}], '-7 is signed');
  is_deeply($sent[4], [{name => 'A', flags => 2, int => 4294967295}], '4294967295 is unsigned');
  is_deeply($sent[5], [{name => 'A', flags => 1, text => 'text'}, {name => 'B', flags => 1, text => ''}]);
  is_deeply([map { $_->{name} } @{$hcmd[6]{params}}], ['Data[0]', 'Data[1]', 'Data[2]'], 'array elements in order');
  is_deeply($hcmd[6]{params}[2], {name => 'Data[2]', flags => 6, int => -2});
  is_deeply($sent[7], [], 'an empty hash sends no parameters');
  is(scalar @hcmd, 8, 'refused hashes send nothing');
  is_deeply([@$results[0 .. 6]], [undef, undef, undef, undef, undef, undef, undef]);
  for my $index (7 .. 12) {
    is($results->[$index], 'Kessa::SendHCICommand failed: Invalid parameter (E001007C)', "case $index refused");
  }
  is($results->[13], 'Kessa::SendHCICommand failed: Maximum parameter length exceeded (E001007A)');
  is($results->[15], 'Kessa::SendHCICommand failed: Invalid parameter (E001007C)');
  like($stdout, qr/Value is non-integral floating point: 5\.500000e\+00\./);
  like($stdout, qr/0x80000000 to positive 0xFFFFFFFF range: 4\.294967e\+09\./);
  like($stdout, qr/Illegal hash member type \(key "Data\[1\]"\)/, 'a number element is named');
  like($stdout, qr/key "A" => ILLEGAL/);
  like($stdout, qr/Kessa INTERNAL ERROR: insufficient array parameter name buffer/);
  like($stdout, qr/Kessa USAGE ERROR: SendHCICommand should be called with a reference to a command hash/);
};

subtest 'events become script hashes' => sub {
  my $event = {params => [['event', 'Test Event'], ['Handles[2]', undef, 7], ['Handles[0]', undef, 9],
                          ['Code', '0x1F', 31], ['Status', 'Busy', 0x0C], ['Big', undef, 4000000000],
                          ['Neg', undef, -3, 1], ['Empty[]', 'e']],
               data => ''};
  my $bad_name = {params => [['event', 'Bad'], ['Broken[x]', 'v']]};
  my $with_data = {params => [['event', 'acl']], data => '0102ff'};
  my ($requests, $results) = exchange({events => [$event, $bad_name, $with_data]}, <<'EOS');
Kessa_Open('com7');
my %event;
result(Kessa_WaitForEvent(%event, 0, 0));
result({map { $_ => ref $event{$_} ? $event{$_} : "$event{$_}" } keys %event});
result([$event{Status} + 0, "$event{Status}", $event{Big} + 0]);
my %bad;
result(Kessa_WaitForEvent(%bad, 0, 0));
my %acl;
result(Kessa_WaitForEvent(%acl, 0, 0));
result($acl{data});
EOS
  is($results->[0], undef);
  is_deeply($results->[1], {event => 'Test Event', Handles => [7, 9], Code => '0x1F', Status => 'Busy',
                            Big => '4000000000', Neg => '-3', Empty => ['e'], data => ''},
            'arrays in parameter order, plain strings, an empty data string');
  is_deeply($results->[2], [12, 'Busy', 4000000000], 'a dual value keeps its name and its code');
  is($results->[3], 'Kessa::WaitForEvent failed: Invalid parameter (E001007C)', 'a malformed element name');
  is($results->[5], '01 02 FF', 'event data as a data string');
};

subtest 'ACL data, switches, integers as text' => sub {
  my ($requests, $results) = exchange({replies => {eacl => {status => 0xE0010056}}}, <<'EOS');
Kessa_Open('com7');
result(Kessa_SendACLData(4095, '01 02 TEXT: ab', 0x20, 0x40));
result(Kessa_SendACLData(4096, '01', 0, 0));
result(Kessa_SendACLData(1, '01  02', 0, 0));
result(Kessa_SendACLData(2, '', 0x10, 0));
result(Kessa_EnableACLReceipt(0));
result(Kessa_SetUPRXLow(5));
result(Kessa_SetDTRHigh(0));
result(Kessa_ToggleRTS('com7', '0x20'));
result(Kessa_EnableDTRasBT_WAKE(7, 250));
result(Kessa_OverrideACLBufferSize('com7', 65536 + 27));
result(Kessa_ReadCTS('com7'));
result(Kessa_ReadCTS('com8'));
EOS
  my @acl = grep { $_->{code} eq 'sacl' } @$requests;
  is(scalar @acl, 2, 'the refused handle and data string sent nothing');
  is_deeply([map { "$_->{name}:$_->{type}" } @{$acl[0]{items}}],
            ['conh:UI16', 'bpfl:_UI8', 'bcst:_UI8', 'data:BY[]', 'cmd_:UI32', 'tokn:UI32', 'tran:_STR']);
  is(item($acl[0], 'conh')->{values}[0], 4095);
  is(item($acl[0], 'bpfl')->{values}[0], 0x20);
  is(item($acl[0], 'bcst')->{values}[0], 0x40);
  is(item($acl[0], 'data')->{values}[0], '01026162', 'bytes and literal text');
  is(item($acl[1], 'data')->{values}[0], '', 'an empty data string sends no bytes');
  is($results->[1], 'Kessa::SendACLData failed: Invalid connection handle (E0010084)');
  is($results->[2], 'Kessa::SendACLData failed: Invalid parameter (E001007C)');
  is($results->[4], 'Kessa::DisableACLReceipt failed: Wrong protocol selected (E0010056)', 'disabling names itself');
  my %by_code = map { $_->{code} => $_ } @$requests;
  is(item($by_code{urxL}, 'enab')->{values}[0], 1, 'a nonzero flag is true');
  is(item($by_code{urxL}, 'enab')->{type}, 'BOOL');
  is(item($by_code{dtrH}, 'enab')->{values}[0], 0);
  is(item($by_code{trts}, 'text')->{values}[0], '32', 'hex text as an integer, sent as decimal text');
  is_deeply([map { [$_->{name}, $_->{int}] } @{$by_code{dtrW}{params}}], [['idle_threshold', 250], ['active_high', 1]]);
  is(item($by_code{dtrW}, 'enab')->{values}[0], 1);
  is(item($by_code{oabs}, 'text')->{values}[0], '27', 'the low 16 bits of the buffer size');
  is($results->[10], 1, 'the CTS line state');
  is($results->[11], -1, 'a failed read gives -1');
};

subtest 'arguments beyond 32 bits and texts with a NUL are refused before anything is sent' => sub {
  my ($requests, $results) = exchange({}, <<'EOS');
no warnings 'portable';
my @cases = (
  sub { Kessa_Open("com2\0junk") },
  sub { Kessa_OpenLogFile("/tmp/log\0.txt") },
  sub { Kessa::Kessa_SetProtocol_MT("com7\0x", 'HCI') },
  sub { Kessa_EnableACLReceipt(4294967296) },
  sub { Kessa_EnableACLReceipt(-2147483649) },
  sub { Kessa_EnableACLReceipt(18446744073709551615) },
  sub { Kessa_ManualDownloadRead(0x100000000, 0x10000ABCD, 0x100000010) },
  sub { Kessa_ManualDownloadRead(0, 0x10000ABCD, 0x100000010) },
  sub { Kessa_SendACLData(0x100000005, '01', 0, 0) },
  sub { Kessa_SendACLData(5, '01', "0\0junk", 0) },
  sub { Kessa_ManualDownloadWrite(1, 0x100, "TEXT: a\0b") },
);
Kessa_Open('com7');
for my $case (@cases) {
  my $ok = eval { $case->(); 1 };
  result($ok ? 'returned' : $@ =~ s/ at .*//sr);
}
# The widest values still go out whole, and hash members keep their low 32 bits.
result(Kessa_EnableACLReceipt(0xFFFFFFFF));
result(Kessa_ManualDownloadRead(0xFFFFFFFF, 0, 16));
result(Kessa_ManualDownloadRead(1, 0xABCD, 16));
my %command = (opcode => 'Reset', Connection_Handle => 0x100000005);
result(Kessa_SendHCICommand(%command));
EOS
  is_deeply([@$results[0 .. 10]],
            ['transport contains a NUL character', 'path contains a NUL character',
             'transport contains a NUL character', ('enabled is not an integer') x 3,
             'bank is not an integer', 'addr is not an integer', 'connection_handle is not an integer',
             'packet_boundary_flag is not an integer', 'write_data contains a NUL character'],
            'each is the usage error naming its argument')
    or diag explain $results;
  is_deeply([@$results[11 .. 14]],
            [undef, 'Kessa::ManualDownloadRead failed: Parameter value out of bounds (E0010078)', undef, undef],
            'the 32-bit values arrive whole: sent, or refused by their own range')
    or diag explain $results;
  my @sent = grep { $_->{code} ne 'logs' } @$requests;
  is_deeply([map { $_->{code} } @sent], ['open', 'eacl', 'mdrd', 'hcmd'], 'the refused calls sent nothing');
  is_deeply([map { $_->{tran} } @sent], ['com7', 'com7', 'com7', 'com7'], 'the cut text was never opened');
  my %by_code = map { $_->{code} => $_ } @$requests;
  is(item($by_code{eacl}, 'enab')->{values}[0], 1, '0xFFFFFFFF enables');
  is_deeply([map { [$_->{name}, $_->{int}] } @{$by_code{mdrd}{params}}],
            [['Bank', 1], ['Address', 0xABCD], ['Length', 16]], 'the read names the values given')
    or diag explain $by_code{mdrd};
  is_deeply(param($by_code{hcmd}, 'Connection_Handle'), {name => 'Connection_Handle', flags => 2, int => 5},
            'a hash member keeps its low 32 bits');
};

subtest 'server-wide requests and the version' => sub {
  my ($requests, $results) = exchange({replies => {vers => {text => '1.2.3.45'}}}, <<'EOS');
my $version = 'untouched';
result(&Kessa::Kessa_HarpwiseVersion($version));
result($version);
result(Kessa_HarpwiseVersion($version));
result($version);
result(Kessa_OpenLogFile('logs/run1.txt'));
result(Kessa_OpenLogFile('/abs/run.txt'));
result(Kessa_OpenLogFile('C:\\work\\x.txt'));
result(Kessa_CloseLogFile());
result(Kessa_UseUSBExclusiveAccess(3));
result(Kessa_SetScoSpeechBandwidth('0x1F40'));
use Cwd;
result(getcwd());
EOS
  is($results->[0], 'Kessa::HarpwiseVersion failed: Unknown error (E0000000)', 'a plain scalar is refused');
  is($results->[1], 'untouched');
  is($results->[2], 'Kessa::HarpwiseVersion failed: Unknown error (E0000000)', 'a version of 8 characters is refused');
  is($results->[3], 'untouched', 'and not cut');
  is($results->[4], undef);
  like($results->[6], qr/^Kessa::OpenLogFile failed: The path is not valid \(C00000A1\)$/, 'a drive letter is refused');
  my @server_wide = grep { $_->{code} =~ /^(vers|oplf|cllf|usbx|spbw)$/ } @$requests;
  is_deeply([map { $_->{code} } @server_wide], ['vers', 'oplf', 'oplf', 'cllf', 'usbx', 'spbw'],
            'the refused version request sent nothing');
  ok(!grep({ defined $_->{tran} } @server_wide), 'server-wide requests carry no transport');
  is(item($server_wide[1], 'text')->{values}[0], "$results->[10]/logs/run1.txt", 'a relative path joins the working folder with "/"');
  is(item($server_wide[2], 'text')->{values}[0], '/abs/run.txt');
  is(item($server_wide[5], 'text')->{values}[0], '8000');

  ($requests, $results) = exchange({replies => {vers => {text => '1.2.3.4'}}}, <<'EOS');
my $version;
result(Kessa_HarpwiseVersion($version));
result($version);
EOS
  is_deeply($results, [undef, '1.2.3.4'], 'the version text lands in the referenced scalar');
};

subtest 'a broken exchange breaks the connection' => sub {
  my ($requests, $results) = exchange({replies => {setP => {wrong_token => 1}}}, <<'EOS');
Kessa_Open('com7');
result(Kessa_SetProtocol('HCI'));
result(Kessa_SetProtocol('HCI'));
EOS
  is($results->[0], 'Kessa::SetProtocol failed: Response mismatch (E0010040)');
  like($results->[1], qr/^Kessa::SetProtocol failed: .* \(C[0-9A-F]{7}\)$/, 'the next request fails on the socket');
  is(scalar(grep { $_->{code} eq 'setP' } @$requests), 1, 'nothing more was read as a reply');

  ($requests, $results) = exchange({replies => {setP => {huge => 1}}}, <<'EOS');
Kessa_Open('com7');
result(Kessa_SetProtocol('HCI'));
result(Kessa_SetProtocol('HCI'));
EOS
  is($results->[0], 'Kessa::SetProtocol failed: The message is larger than the socket allows (C0002738)',
     'a reply above 16 MiB is refused without allocating it');
  like($results->[1], qr/ \(C[0-9A-F]{7}\)$/);

  ($requests, $results) = exchange({replies => {setP => {close => 1}}}, <<'EOS');
Kessa_Open('com7');
result(Kessa_SetProtocol('HCI'));
EOS
  is($results->[0], 'Kessa::SetProtocol failed: The connection was aborted by this computer (C0002745)');
};

subtest 'traces mask secrets' => sub {
  my ($requests, $results, $stdout) = exchange({}, <<'EOS');
Kessa_Open('com7');
Kessa_EnableScriptDebug(1);
my %command = (opcode => 'PIN_Code_Request_Reply', PIN_Code => '1234', Link_Key => [1, 2], BD_ADDR => '0012A4FF0B31');
Kessa_SendHCICommand(%command);
Kessa_Log('plain text');
Kessa::Kessa_Log_MT('com7', 'x' x 1000);
Kessa_EnableScriptDebug(0);
EOS
  like($stdout, qr/Send HCI command to "last used":/);
  like($stdout, qr/"PIN_Code" => "\*+"/);
  like($stdout, qr/"BD_ADDR" => "0012A4FF0B31"/);
  unlike($stdout, qr/1234/, 'the PIN code is not printed');
  like($stdout, qr/\Q[]:\E {14} plain text\r?\n/, 'no transport: empty brackets and 14 blanks');
  like($stdout, qr/\Q[com7]:\E {10} x{899}\r?\n/, 'a long text is cut to 899 characters');
  my ($pin) = grep { $_->{code} eq 'hcmd' } @$requests;
  is(param($pin, 'PIN_Code')->{text}, '1234', 'the server still gets the PIN code');
  my @logs = grep { $_->{code} eq 'logs' } @$requests;
  is(length(item($logs[1], 'text')->{values}[0]), 899);
};

subtest 'trace lines of the tests and of the active HID descriptor' => sub {
  my ($requests, $results, $stdout) = exchange({}, <<'EOS');
Kessa_Open('com7');
Kessa_EnableScriptDebug(1);
my %test = (Connection_Handle => 5);
Kessa_ExecuteSCOTxTest(%test);
Kessa::Kessa_ExecuteSCORxTest_MT('com7', %test);
Kessa_ExecuteThroughputTxTest(%test, '01', 0);
Kessa::Kessa_ExecuteThroughputRxTest_MT('com7', %test, '01', 0);
Kessa_SetActiveHIDReportDescriptorbyBD_ADDR('0011223344AA', 'Mouse');
Kessa::Kessa_SetActiveHIDReportDescriptorbyConn_Handle_MT('com7', 7, 'Mouse');
Kessa_EnableScriptDebug(0);
EOS
  # Each header line comes first; the hash's members and a blank line follow.
  my @member = ('   "Connection_Handle" => 5', '');
  my $expected = join('', map { "$_\n" } 'Send execute SCO transmit test to "last used":', @member,
                      'Send execute SCO receive test to "com7":', @member,
                      'Send execute throughput transmit test to "last used"', @member,
                      'Send execute throughput receive test to "com7":', @member,
                      'Set active HID report descriptor on "last used" for 0011223344AA to "Mouse"',
                      'Set active HID report descriptor on "com7", Connection_Handle 7 to "Mouse"');
  is($stdout =~ s/\r//gr, $expected, 'the lines, in order');
  is_deeply(codes($requests), ['open', 'estt', 'esrt', 'ettt', 'etrt', 'shrd', 'shrd'], 'each was sent once')
    or diag $stdout;
};

subtest 'completing an authentication' => sub {
  my $peer = '0012A4FF0B31';
  my @events = (
    {params => [['event', 'PIN Code Request'], ['BD_ADDR', '00000000AAAA']]},
    {params => [['event', 'Link Key Request'], ['BD_ADDR', lc $peer]]},
    {params => [['event', 'PIN Code Request'], ['BD_ADDR', $peer]]},
    {params => [['event', 'Connection Complete'], ['Connection_Handle', undef, 11], ['Status', 'Success', 0]]},
    {params => [['event', 'Link Key Notification'], ['BD_ADDR', $peer], ['Link_Key', '00112233445566778899AABBCCDDEEFF']]},
    {params => [['event', 'Authentication Complete'], ['Status', 'Authentication Failure', 5]]},
    {params => [['event', 'Done']]},
    # A second run: two different failures collide.
    {params => [['event', 'Authentication Complete'], ['Status', 'Authentication Failure', 5]]},
    {params => [['event', 'Authentication Complete'], ['Status', 'PIN or Key Missing', 6]]},
  );
  my ($requests, $results) = exchange({events => \@events}, <<'EOS');
Kessa_Open('com7');
my %result;
result(Kessa_CompleteAuthentication('0012A4FF0B31', 'NULL', 'NULL', 'Done', %result, 5000));
result({map { $_ => "$result{$_}" } keys %result});
result($result{Status} + 0);
my %second;
result(Kessa_CompleteAuthentication('0012A4FF0B31', 'NULL', '1234', 'Done', %second, 5000));
result(scalar keys %second);
EOS
  is($results->[0], undef);
  is_deeply($results->[1], {Connection_Handle => 11, Link_Key => '00112233445566778899AABBCCDDEEFF',
                            Status => 'Authentication Failure'}, 'a failure after a success is kept');
  is($results->[2], 5);
  is($results->[3], 'Kessa::CompleteAuthentication failed: An unexpected event or parameter collision occurred while awaiting completion of autentication (E0010043)');
  is($results->[4], 0);
  my @answers = map { [map { $_->{text} } @{$_->{params}}] } grep { $_->{code} eq 'hcmd' } @$requests;
  is_deeply(\@answers, [['Link_Key_Request_Negative_Reply', $peer], ['PIN_Code_Request_Negative_Reply', $peer]],
            'only the peer\'s requests are answered, negatively without key or PIN');
};

subtest 'specific events, and a local failure before any connection' => sub {
  my @events = (
    {params => [['event', 'download_status'], ['State', 'busy']]},
    {params => [['event', 'download_status'], ['State', 'done']]},
  );
  my ($requests, $results) = exchange({events => \@events}, <<'EOS');
my @bytes;
result(Kessa_DataStringToByteArray('0a1b', @bytes));
Kessa_Open('com7');
my %event;
result(Kessa_WaitForSpecificEvent_SE('download_status', 'State', 'done', %event, 2000));
result(\%event);
my %none;
result(Kessa_WaitForSpecificEvent('download_status', %none, 0));
EOS
  is($results->[0], 'Kessa::DataStringToByteArray failed: Invalid parameter (E001007C)');
  is($requests->[0]{code}, 'logs', 'the failure connected to deliver its log line');
  is(item($requests->[0], 'text')->{values}[0], $results->[0]);
  is($results->[1], undef);
  is_deeply($results->[2], {event => 'download_status', State => 'done'}, 'the other event was dropped');
  is($results->[3], 'Kessa::WaitForSpecificEvent failed: Timeout period elapsed (E0010041)');
};

subtest 'opening a USB transport with attempts' => sub {
  my ($requests, $results) = exchange({open_status => {'usb0' => 0xE0010051}}, <<'EOS');
result(Kessa_OpenUSBWaitForEnumeration('usb0', 2));
result(Kessa_Close());
EOS
  is($results->[0], 'Kessa::OpenUSBWaitForEnumeration failed: Device not present (E0010051)');
  is(scalar(grep { $_->{code} eq 'open' } @$requests), 2, 'one open per attempt');
};

subtest 'interpreter threads take turns on the one connection' => sub {
  require Config;
  plan skip_all => 'perl without interpreter threads' unless $Config::Config{useithreads};
  my ($requests, $results) = exchange({}, <<'EOS');
use threads;
my @workers = map {
  threads->create(sub {
    my $bad = 0;
    for (1 .. 200) {
      my $version = '';
      my $failure = &Kessa::Kessa_HarpwiseVersion(\$version);
      $bad++ if defined $failure || $version ne '1.0.0.1';
    }
    return $bad;
  });
} 1 .. 4;
result([map { $_->join } @workers]);
EOS
  is_deeply($results->[0], [0, 0, 0, 0], 'every exchange got its own reply');
  my @versions = grep { $_->{code} eq 'vers' } @$requests;
  is(scalar @versions, 800);
  my %tokens = map { $_->{token} => 1 } @versions;
  is(scalar keys %tokens, 800, 'each request its own token');
};

subtest 'HID and over-the-air functions by handle send its low 16 bits unchecked' => sub {
  my ($requests, $results) = exchange({}, <<'EOS');
Kessa_Open('com7');
for my $handle (65537, 4096, 0x12345) {
  my %command = ('Transaction Type' => 'GET_PROTOCOL');
  result(Kessa_SendHIDCommandbyConn_Handle($handle, %command));
  result(Kessa_SetActiveHIDReportDescriptorbyConn_Handle($handle, 'Boot mode HID report descriptors'));
  my %params = (Ack_All_Records => 1);
  result(Kessa_InitiateOTAFWUbyConn_Handle($handle, %params));
}
EOS
  is_deeply($results, [(undef) x 9], 'every call is sent and answered');
  for my $code ('shid', 'shrd', 'otaf') {
    my @sent = grep { $_->{code} eq $code } @$requests;
    is_deeply([map { item($_, 'conh')->{values}[0] } @sent], [1, 4096, 0x2345], "'$code' carries the low 16 bits");
  }
};

done_testing();
