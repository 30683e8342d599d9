#!/usr/bin/perl
# The built-in L2CAP layer end to end: a script enables it on a serial
# transport bridged to one emulator controller, the peer host sits on a second
# controller of the same emulator. The script connects "HID" to the peer by
# BD_ADDR (ACL, both channels configured), the peer sends data and a
# fragmented signalling packet that our side reassembles, sends malformed
# configuration and an over-long fragment, connects to us on 0x0011 and is
# refused while nothing is enabled; the script disconnects. The packet log's
# decoded signalling is checked against scapy's decode of the same bytes.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$ENV{KESSA_TEST_LIB}";
use IO::Socket::UNIX;
use POSIX ();
use Time::HiRes qw(sleep);
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs root for the emulator\'s private /tmp' if $> != 0;
for my $tool (qw(btvirt socat unshare)) {
  plan skip_all => "needs $tool" if system("command -v $tool >/dev/null 2>&1") != 0;
}

my $dir = setup_env();

my $server_socket = start_emulator(out => "$dir/btvirt.out");
bridge_pty("$dir/pty7", $server_socket, out => "$dir/socat.out", name => 'the serial bridge is there');

my ($control, $peer_addr) = start_peer_host('l2cappeer.py', $server_socket, name => 'the peer host is ready');

my $port = configure_program($program, COM7 => "$dir/pty7");

my $log = "$dir/l2cap-log.txt";
my $peer_prelude = peer_prelude($control);
my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
${peer_prelude}
sub event_names { my (\%e) = \@_; return "\$e{event}"; }
result(Kessa_OpenLogFile('$log'));
result(Kessa_Open('com7\@115200'));
result(Kessa_SetProtocol('HCI'));
my \%reset = (opcode => 'Reset');
my \%reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(\%reset, 5000, \%reset_event));
# 4: not enabled yet
result(Kessa_ConnectL2CAPbyBD_ADDR(0, '$peer_addr', 'HID'));
result(Kessa_DisableL2CAP());
# 6: enable (accepting), then an unknown service and a bad address
result(Kessa_EnableL2CAP(1, 0));
result(Kessa_ConnectL2CAPbyBD_ADDR(0, '$peer_addr', 'FTP'));
result(Kessa_ConnectL2CAPbyBD_ADDR(0, '12345', 'HID'));
result(Kessa_ConnectL2CAPbyConn_Handle(0, 4096, 'HID'));
# 10: connect HID by address; both channels come up
result(Kessa_ConnectL2CAPbyBD_ADDR(0, '$peer_addr', 'HID'));
my \%up;
result(Kessa_WaitForSpecificEvent('l2cap_channel_up', \%up, 10000));
result({map { \$_ => "\$up{\$_}" } grep { !/time/i } keys \%up});
my \$open_c = peer_waits_for('channel_open', sub { \$_[0]{psm} == 0x11 }, 5);
my \$open_i = peer_waits_for('channel_open', sub { \$_[0]{psm} == 0x13 }, 5);
result([\$open_c ? \$open_c->{remote_mtu} : -1, \$open_i ? \$open_i->{remote_mtu} : -1]);
# 14: the peer sends three 1000-byte SDUs on the interrupt channel (each in
# six ACL packets) and 200 echo requests in one signalling packet
for my \$seed (1 .. 3) { peer(op => 'send', psm => 0x13, size => 1000, seed => \$seed); }
my \$echo = join('', map { sprintf('08%02X0000', \$_) } 1 .. 200);
peer(op => 'send_signal', hex => \$echo);
my \$answers = 0;
for (1 .. 100) {
  \$answers = grep { \$_->{kind} eq 'signal' && \$_->{code} == 9 } \@{ peer(op => 'journal')->{entries} };
  last if \$answers >= 200;
  select(undef, undef, undef, 0.05);
}
result(\$answers);
# 15: malformed configuration (MTU option without its value) and an
# over-long first fragment; then an echo still gets its answer
peer(op => 'send_signal', hex => '04770600eeee00000100', local_cid_of_psm => 0x11);
peer(op => 'send_raw_acl', pb => 2, hex => '0400010008780000ffffffff');
peer(op => 'send_signal', hex => '08790000');
result(peer_waits_for('signal', sub { \$_[0]{code} == 1 && \$_[0]{identifier} == 0x77 }, 5) ? 1 : 0);
result(peer_waits_for('signal', sub { \$_[0]{code} == 9 && \$_[0]{identifier} == 0x79 }, 5) ? 1 : 0);
# 17: disconnect; the script hears the service go down
result(Kessa_DisconnectL2CAPbyBD_ADDR('$peer_addr', 'HID'));
my \%down;
# The SDUs sent on the HID interrupt channel above arrive as hid_transaction
# events too; their bytes are no HID transactions, and a failed event ends a
# wait: the wait goes on past them.
my \$down_failed;
for (1 .. 100) {
  \$down_failed = Kessa_WaitForSpecificEvent('l2cap_channel_down', \%down, 10000);
  last if !defined \$down_failed || \$down_failed =~ /Timeout/;
}
result(\$down_failed);
result(Kessa_DisconnectL2CAPbyBD_ADDR('$peer_addr', 'HID'));
# 20: the peer connects to us on 0x0011 while enabled: accepted
peer(op => 'open', psm => 0x11);
result(peer_waits_for('channel_open', sub { \$_[0]{psm} == 0x11 && \$_[0]{n} > \$open_i->{n} }, 5) ? 1 : 0);
# 21: disabled: the state goes, nothing answers for it (the ACL link stays)
result(Kessa_DisableL2CAP());
result(Kessa_DisableL2CAP());
result(Kessa_CloseLogFile());
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
my @r = @$results;
is_deeply([@r[0 .. 3]], [undef, undef, undef, undef], 'log, open, HCI and Reset') or diag explain $results;
is($r[4], 'Kessa::ConnectL2CAP failed: L2CAP is not enabled for the specified transport (E00100A4)',
   'connect before enable');
is($r[5], 'Kessa::DisableL2CAP failed: L2CAP is not enabled for the specified transport (E00100A4)',
   'a script that never enabled cannot disable');
is($r[6], undef, 'enable');
is($r[7], 'Kessa::ConnectL2CAP failed: Unrecognized L2CAP service name (E00100A5)', 'unknown service');
is($r[8], 'Kessa::ConnectL2CAP failed: Invalid parameter (E001007C)', 'bad BD_ADDR');
is($r[9], 'Kessa::ConnectL2CAP failed: Invalid connection handle (E0010084)', 'handle 4096 refused by the script side');
is($r[10], undef, 'connect HID by BD_ADDR');
is($r[11], undef, 'the channel comes up') or diag `cat $dir/peer.journal`;
is($r[12]{event}, 'l2cap_channel_up');
is($r[12]{Service}, 'HID');
is_deeply($r[13], [1020, 1020], 'both channels opened on the peer with our MTU of 1020');
is($r[14], 200, 'a signalling packet of 800 bytes over 192-byte ACL packets is reassembled and every echo answered');
is($r[15], 1, 'malformed configuration: Command Reject');
is($r[16], 1, 'the link goes on after an over-long fragment');
is($r[17], undef, 'disconnect');
is($r[18], undef, 'the script hears the service go down');
is($r[19], 'Kessa::DisconnectL2CAP failed: The specified L2CAP service is not open (E00100A9)', 'nothing left to disconnect');
is($r[20], 1, 'the peer connects to us on 0x0011 and the engine accepts');
is($r[21], undef, 'disable');
is($r[22], 'Kessa::DisableL2CAP failed: L2CAP is not enabled for the specified transport (E00100A4)',
   'a second disable from the same script fails');

# The packet log: received SDUs whole, signalling decoded; scapy's decode of
# the same bytes agrees on codes, identifiers, PSMs and CIDs.
my $text = do { local $/; open(my $fh, '<', $log) or die "log: $!"; <$fh> };
my @records = split(/^#-{76}\r?\n/m, $text);
my (@signals, @sdu_sizes, @problems);
for my $record (@records) {
  push @problems, $1 if $record =~ /(Partial L2CAP packet discarded[^\r\n"]*|runs past[^\r\n"]*|longer than the[^\r\n"]*)/;
  next unless $record =~ /^(Rx|Tx)-L2CAPData/m;
  my $direction = $1;
  my ($body) = $record =~ /\{(.*?)\}/s or next;
  my @bytes = map { hex } ($body =~ /\b([0-9A-F]{2})\b/g);
  next if @bytes < 8;
  my $cid = $bytes[6] | ($bytes[7] << 8);
  my @payload = @bytes[8 .. $#bytes];
  push @sdu_sizes, scalar @payload if $direction eq 'Rx' && $cid != 1;
  next unless $cid == 1;
  my %values;
  while ($record =~ /^# ([A-Za-z ]+?) = (0x[0-9A-Fa-f]+|\d+)/mg) {
    my ($name, $value) = ($1, $2);
    $values{$name} //= $value =~ /^0x/ ? hex($value) : 0 + $value;
  }
  push @signals, {hex => join('', map { sprintf('%02x', $_) } @payload), values => \%values};
}
is(scalar(grep { $_ == 1000 } @sdu_sizes), 3, 'three 1000-byte SDUs logged whole') or diag explain \@sdu_sizes;
ok(scalar(@signals) >= 10, 'signalling in the log') or diag $text;
ok((grep { /Partial L2CAP packet discarded|runs past|longer than the/ } @problems) >= 1,
   'the log says what happened to the over-long fragment') or diag explain \@problems;
like($text, qr/HID Control/, 'PSM names in the log');

open(my $check, '|-', "/usr/bin/python3 $FindBin::Bin/scapycheck.py > $dir/scapy.out 2>&1") or die;
print $check json()->encode(\@signals);
close $check;
my $verdict = do { local $/; open(my $fh, '<', "$dir/scapy.out"); <$fh> } // '';
like($verdict, qr/^agree ([1-9]\d*)$/m, 'scapy agrees on every signalling command') or diag $verdict;

done_testing();
