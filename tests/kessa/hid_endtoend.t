#!/usr/bin/perl
# HID transactions end to end: a script enables L2CAP on a serial transport
# bridged to one emulator controller, the peer host's HID device role sits on
# a second controller. The script connects "HID" by BD_ADDR, asks for an
# input report (GET_REPORT) and hears the device's DATA as a "hid_transaction"
# event whose fields the boot descriptor names, sets an output report that the
# device journals, hears an input report the device sends on its own, and
# meets the refusals of bad requests. The packet log names the report fields
# and carries the descriptor block with each HID report.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::UNIX;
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

# The device declares report IDs (the boot descriptor's keyboard is report 1):
# Left Shift and 'a' pressed.
my ($control, $peer_addr) =
  start_peer_host('hiddevice.py', $server_socket, name => 'the HID device is ready',
                  arguments => ['--report-ids', '--report', '1:1:0200040000000000']);

my $port = configure_program($program, COM7 => "$dir/pty7");

my $log = "$dir/hid-log.txt";
my $peer_prelude = peer_prelude($control);
my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
${peer_prelude}
# The next "hid_transaction" whose fields satisfy the test, as plain texts.
sub hid_event {
  my (\$test) = \@_;
  for (1 .. 20) {
    my \%event;
    my \$failed = Kessa_WaitForSpecificEvent('hid_transaction', \%event, 5000);
    return { failed => "\$failed" } if defined \$failed;
    my \%plain;
    for my \$key (grep { !/^timestamp\$/i } keys \%event) {
      # Array fields ("Key[0]" ...) come as lists.
      if (ref(\$event{\$key}) eq 'ARRAY') {
        \$plain{\$key . "[\$_]"} = "" . \$event{\$key}[\$_] for 0 .. \$#{ \$event{\$key} };
      } else {
        \$plain{\$key} = "\$event{\$key}";
      }
    }
    return \\\%plain if \$test->(\\\%plain);
  }
  return { failed => 'no such event' };
}
result(Kessa_OpenLogFile('$log'));
result(Kessa_Open('com7\@115200'));
result(Kessa_SetProtocol('HCI'));
my \%reset = (opcode => 'Reset');
my \%reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(\%reset, 5000, \%reset_event));
result(Kessa_EnableL2CAP(1, 0));
# 5: no link to the device yet
my \%c1 = ('Transaction Type' => 'GET_PROTOCOL');
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%c1));
# 6: connect HID by address
result(Kessa_ConnectL2CAPbyBD_ADDR(0, '$peer_addr', 'HID'));
my \%up;
result(Kessa_WaitForSpecificEvent('l2cap_channel_up', \%up, 10000));
# 8: GET_REPORT input 1; the answer is DATA named by the boot descriptor
my \%get = ('Transaction Type' => 'GET_REPORT', 'Size' => 0, 'Report Type' => 'Input', 'Report ID' => 1);
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%get));
result(hid_event(sub { (\$_[0]{'Report ID'} // '') eq '1' && exists \$_[0]{'Left Shift'} }));
# 10: SET_REPORT output 1 with the Caps Lock LED; the device journals it
my \%set = ('Transaction Type' => 'SET_REPORT', 'Report Type' => 'Output', 'Report ID' => 1, 'Data' => '02');
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%set));
result(peer_waits_for('hid_set_report', sub { \$_[0]{hex} eq '0102' }, 5) ? 1 : 0);
# 12: the device sends an input report by itself: 'b'
peer(op => 'hid_input', hex => '010000050000000000');
result(hid_event(sub { (\$_[0]{'Key[0]'} // '') =~ /b and B/ }));
# 13: refusals
my \%c2 = ('Transaction Type' => 'GET_REPORTS');
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%c2));
my \%c3 = ('Transaction Type' => 'GET_PROTOCOL', 'Colour' => 'blue');
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%c3));
my \%c4 = ('Transaction Type' => 'GET_PROTOCOL');
result(Kessa_SendHIDCommandbyConn_Handle(4096, \%c4));
result(Kessa_SetActiveHIDReportDescriptorbyBD_ADDR('$peer_addr', 'No such descriptor'));
result(Kessa_SetActiveHIDReportDescriptorbyBD_ADDR('$peer_addr', 'Boot mode HID report descriptors'));
# 18: by handle: SET_PROTOCOL is answered with HANDSHAKE SUCCESSFUL
my \%protocol = ('Transaction Type' => 'SET_PROTOCOL', 'Protocol or Idle Rate' => 'Report Protocol');
result(Kessa_SendHIDCommandbyConn_Handle(\$up{Connection_Handle} + 0, \%protocol));
result(hid_event(sub { (\$_[0]{'Result Code'} // '') ne '' }));
# 20: disconnected: the service is not open
result(Kessa_DisconnectL2CAPbyBD_ADDR('$peer_addr', 'HID'));
my \%down;
result(Kessa_WaitForSpecificEvent('l2cap_channel_down', \%down, 10000));
my \%c5 = ('Transaction Type' => 'GET_PROTOCOL');
result(Kessa_SendHIDCommandbyBD_ADDR('$peer_addr', \%c5));
result(Kessa_DisableL2CAP());
result(Kessa_CloseLogFile());
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag $stderr;
my @r = @$results;
is_deeply([@r[0 .. 4]], [undef, undef, undef, undef, undef], 'log, open, HCI, Reset, L2CAP enabled')
  or diag explain $results;
like($r[5] // '', qr/No ACL connection handle for that BD_ADDR \(E00100AA\)/, 'no link to the device yet');
is($r[6], undef, 'connect HID');
is($r[7], undef, 'HID up') or diag `cat $dir/peer.journal`;
is($r[8], undef, 'GET_REPORT sent');
my $data = $r[9] // {};
is($data->{failed}, undef, 'the DATA answer arrives as a hid_transaction event') or diag explain $data;
like($data->{'Transaction Type'} // '', qr/DATA|^10$/, 'it is a DATA transaction');
is($data->{'Report ID'}, '1', 'of report 1');
is($data->{'Left Shift'}, '1', 'Left Shift is pressed');
like($data->{'Key[0]'} // '', qr/^(4|a and A)$/, "the first key is 'a'") or diag explain $data;
is($data->{BD_ADDR} // $peer_addr, $peer_addr, 'the device named by its address when known');
is($r[10], undef, 'SET_REPORT sent');
is($r[11], 1, 'the device received the output report whole');
is(($r[12] // {})->{failed}, undef, "the device's own input report is heard ('b')") or diag explain $r[12];
like($r[13] // '', qr/Invalid command code \(E00100B0\)/, 'an unknown transaction name');
like($r[14] // '', qr/Extra parameter \(E0010072\)/, 'a surplus parameter');
like($r[15] // '', qr/Invalid parameter \(E001007C\)/, 'handle 4096 is sent; the server refuses it');
like($r[16] // '', qr/Missing report descriptor \(E00100BD\)/, 'an unknown descriptor name');
is($r[17], undef, 'the boot descriptor made active');
is($r[18], undef, 'SET_PROTOCOL by handle');
is(($r[19] // {})->{failed}, undef, 'the HANDSHAKE answer arrives') or diag explain $r[19];
is($r[20], undef, 'disconnect');
is($r[21], undef, 'HID down');
like($r[22] // '', qr/The specified L2CAP service is not open \(E00100A9\)/, 'nothing to send on after the disconnect');

# The packet log: the received DATA record names the report's fields and
# carries the descriptor block.
my $text = do { local $/; open(my $fh, '<', $log) or die "log: $!"; <$fh> };
like($text, qr/HIDReportDescriptor "Boot mode HID report descriptors"/, 'HID reports carry their descriptor');
like($text, qr/Left Shift/, 'the report fields are decoded in the log');
like($text, qr/b and B/, "the device's own report too");
my $journal = do { local $/; open(my $fh, '<', "$dir/peer.journal"); <$fh> } // '';
like($journal, qr/"kind": "hid_get_report"/, 'the device journalled the GET_REPORT');

done_testing();
