#!/usr/bin/perl
# The over-the-air firmware update end to end from a script: the program runs
# a serial transport bridged to one emulator controller, the peer host with
# its update target role sits on a second controller. The script enables
# L2CAP, connects "OTAFWU" and sends a firmware and a configuration image;
# the peer's memory must equal the images, the progress and the final status
# arrive as "otafwu_status" events. Then the faults: the peer aborts, asks for
# a retry (the link is dropped, the update service reconnected and the
# update completes), sends a malformed answer, and drops the link; and the
# request checks. The packet log decodes the update packets by their names.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::UNIX;
use Time::HiRes qw(sleep);
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs root for the emulator\'s private /tmp' if $> != 0;
for my $tool (qw(btvirt socat unshare)) {
  plan skip_all => "needs $tool" if system("command -v $tool >/dev/null 2>&1") != 0;
}

my $dir = setup_env();

# ---- the images (the maker's banked hex lines: the type byte is the bank) ----
sub hex_line {
  my ($type, $address, @data) = @_;
  my @raw = (scalar(@data), ($address >> 8) & 0xFF, $address & 0xFF, $type, @data);
  my $sum = 0;
  $sum += $_ for @raw;
  push @raw, (0x100 - ($sum & 0xFF)) & 0xFF;
  return ':' . join('', map { sprintf('%02X', $_) } @raw) . "\r\n";
}
# Writes the blocks (bank, address, length, seed) 32 bytes a line; returns the
# expected memory ("type:offset" => byte) with the wire type of each bank.
sub write_image {
  my ($path, $firmware, @blocks) = @_;
  my %memory;
  open(my $fh, '>', $path) or die "$path: $!";
  for my $block (@blocks) {
    my ($bank, $address, $length, $seed) = @$block;
    my $type = $firmware && $bank == 2 ? 0x82 : $bank;
    my @bytes = map { ($_ * 13 + $seed) & 0xFF } 0 .. $length - 1;
    for (my $at = 0; $at < $length; $at += 32) {
      my $end = $at + 31 < $length - 1 ? $at + 31 : $length - 1;
      print $fh hex_line($bank, $address + $at, @bytes[$at .. $end]);
    }
    $memory{"$type:" . ($address + $_)} = $bytes[$_] for 0 .. $length - 1;
  }
  print $fh ":00000001FF\r\n";
  close $fh;
  return \%memory;
}
my $firmware = write_image("$dir/fw.hex", 1, [0, 0x0000, 300, 1], [0, 0x8000, 40, 2], [2, 0x8000, 48, 3],
                           [3, 0x8010, 20, 4]);
my $config = write_image("$dir/cfg.cgr", 0, [2, 0x801E, 100, 5]);
my %both = (%$firmware, %$config);

# ---- the rig ---------------------------------------------------------------------
my $server_socket = start_emulator(out => "$dir/btvirt.out");
bridge_pty("$dir/pty7", $server_socket, out => "$dir/socat.out", name => 'the serial bridge is there');
my ($control, $peer_addr) = start_peer_host('otafwutarget.py', $server_socket);

my $port = configure_program($program, COM7 => "$dir/pty7");

my $log = "$dir/otafwu-log.txt";
chdir $dir or die;
my $peer_prelude = peer_prelude($control);
my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
${peer_prelude}
# Every "otafwu_status" event until the one that says completed: the
# percentages, the final failure text (undef for success) and the final event.
sub follow_update {
  my \@percents;
  for (1 .. 400) {
    my \%event;
    my \$failure = Kessa_WaitForSpecificEvent('otafwu_status', \%event, 20000);
    return {failure => \$failure, percents => \\\@percents, timeout => 1} unless \%event;
    push \@percents, \$event{Percent_Complete};
    return {failure => \$failure, percents => \\\@percents, last => {map { \$_ => "\$event{\$_}" } grep { !/time/i } keys \%event}}
      if \$event{Completed};
  }
  return {failure => 'no final report', percents => \\\@percents};
}
sub target { return peer(op => 'otafwu_state'); }
sub start_by_addr { my (\$address, \$p) = \@_; my \%p = \%\$p; return Kessa_InitiateOTAFWUbyBD_ADDR(\$address, \%p); }
sub start_by_handle { my (\$h, \$p) = \@_; my \%p = \%\$p; return Kessa_InitiateOTAFWUbyConn_Handle(\$h, \%p); }
sub journal { return peer(op => 'journal')->{entries}; }
my \$handle = -1;
sub wait_channel_up {
  my \%up;
  my \$failure = Kessa_WaitForSpecificEvent('l2cap_channel_up', \%up, 15000);
  \$handle = \$up{Connection_Handle} if defined \$up{Connection_Handle};
  return \$failure // "\$up{Service}";
}
result(Kessa_OpenLogFile('$log'));
result(Kessa_Open('com7\@115200'));
result(Kessa_SetProtocol('HCI'));
my \%reset = (opcode => 'Reset');
my \%reset_event;
result(Kessa_SendHCICmdW4SuccessEvent(\%reset, 5000, \%reset_event));
# 4: not enabled yet
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex'}));
result(Kessa_EnableL2CAP(1, 0));
# 6: the update channel is not open
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex'}));
result(Kessa_ConnectL2CAPbyBD_ADDR(1, '$peer_addr', 'OTAFWU'));
result(wait_channel_up());
# 9: the request checks
result(start_by_addr('$peer_addr', {}));
result(start_by_addr('$peer_addr', {Config_Image => 'cfg.cgr', FS_Offset => 29}));
result(start_by_addr('$peer_addr', {Config_Image => 'cfg.cgr'}));
result(start_by_addr('$peer_addr', {Firmware_Image => 'missing.hex'}));
result(start_by_addr('FFFFFFFFFFFF', {Firmware_Image => 'fw.hex'}));
# 14: both images from relative paths; a second start while it runs is refused
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex', Config_Image => 'cfg.cgr',
                                                    FS_Offset => 30}));
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex'}));
result(follow_update());
result(target());
# 18: every record acknowledged, by connection handle, firmware only
peer(op => 'otafwu', reset => 1);
result(start_by_handle(\$handle, {Firmware_Image => 'fw.hex', Ack_All_Records => 1}));
result(follow_update());
result(target());
# 21: the device aborts after two records
peer(op => 'otafwu', reset => 1, abort_after => 2);
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex'}));
result(follow_update());
# 23: a malformed answer (a record acknowledgement with a length byte of 1)
peer(op => 'otafwu', reset => 1, malformed_after => 1, malformed_hex => 'd90100');
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex', Ack_All_Records => 1}));
result(follow_update());
# The abort goes out after the final report: wait until the device has it.
sub aborts_heard {
  for (1 .. 600) {
    my \$heard = target()->{aborts_received} // 0;
    return \$heard if \$heard > 0;
    select(undef, undef, undef, 0.05);
  }
  return 0;
}
result(aborts_heard());
# 26: the device asks for a retry instead of acknowledging the firmware
# update: the link goes, the service comes back, the update completes
peer(op => 'otafwu', reset => 1, retry_at_update => 1);
my \$before = scalar \@{ journal() };
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex', Config_Image => 'cfg.cgr',
                                                    FS_Offset => 30}));
result(follow_update());
result(target());
my \@after = \@{ journal() }[\$before .. \$#{ journal() }];
result([map { \$_->{kind} } grep { \$_->{kind} =~ /^(disconnection_complete|connection_complete|otafwu_channel)\$/ } \@after]);
# 30: the device drops the link while records go out
peer(op => 'otafwu', reset => 1, drop_after => 2);
result(start_by_addr('$peer_addr', {Firmware_Image => 'fw.hex'}));
result(follow_update());
result(Kessa_CloseLogFile());
result(Kessa_Close());
EOS
is($status, 0, 'the script ran') or diag "$stdout\n$stderr";
my @r = @$results;
is_deeply([@r[0 .. 3]], [undef, undef, undef, undef], 'log, open, HCI and Reset') or diag explain $results;
is($r[4], 'Kessa::InitiateOTAFWU failed: L2CAP is not enabled for the specified transport (E00100A4)',
   'no update before L2CAP is enabled');
is($r[5], undef, 'enable');
is($r[6], 'Kessa::InitiateOTAFWU failed: No ACL connection handle for that BD_ADDR (E00100AA)',
   'no update before there is a link to the device');
is($r[7], undef, 'connect the update service');
is($r[8], 'OTAFWU', 'the update channel comes up') or diag text_of("$dir/peer.journal");
is($r[9], 'Kessa::InitiateOTAFWU failed: Invalid command (E0010074)', 'neither image');
like($r[10], qr/Parameter value out of bounds \(E0010078\)/, 'a file system offset of 29');
like($r[11], qr/Missing parameter \(E0010070\)/, 'a configuration image needs its offset');
like($r[12] // '', qr/^Kessa::InitiateOTAFWU failed: /, 'a firmware file that is not there');
like($r[13], qr/No ACL connection handle for that BD_ADDR \(E00100AA\)/, 'a device without a link');

# Both images from the script.
is($r[14], undef, 'the update starts');
is($r[15], 'Kessa::InitiateOTAFWU failed: An over-the-air firmware update is already running (E00100D1)',
   'a second update on the same channel is refused');
my $update = $r[16];
is($update->{failure}, undef, 'the update succeeds') or diag explain $update;
is($update->{last}{Completed}, 1);
is($update->{last}{Percent_Complete}, 100, 'the final report says 100 percent');
is($update->{last}{BD_ADDR}, $peer_addr, 'reports name the device') if defined $update->{last}{BD_ADDR};
my @percents = @{ $update->{percents} };
is_deeply([sort { $a <=> $b } @percents], \@percents, 'the percentage only grows') or diag explain \@percents;
ok(@percents >= 3, 'progress comes while the records go out') or diag explain \@percents;
ok(!grep({ $_ == 100 } @percents[0 .. $#percents - 1]), 'no 100 before the end') or diag explain \@percents;
my $target = $r[17];
is($target->{completed}, 1, 'the device saw the update complete');
ok($target->{checksum_ok}, 'the checksum matches what the device received');
is($target->{firmware_config}, 3, 'firmware and configuration announced');
ok(!$target->{ack_all}, 'records paced by credits');
is_deeply($target->{memory}, \%both, 'the device memory equals both images');

# Every record acknowledged, by handle.
is($r[18], undef, 'the update by connection handle starts');
is($r[19]{failure}, undef, 'and succeeds') or diag explain $r[19];
ok($r[20]{ack_all}, 'the device was asked to acknowledge every record');
is_deeply($r[20]{memory}, $firmware, 'the device memory equals the firmware image');
is($r[20]{firmware_config}, 1, 'firmware only');

# Faults.
like($r[22]{failure} // '', qr/Remote device sent FWU_Abort \(E00100D3\)/, 'the device aborts')
  or diag explain $r[22];
like($r[24]{failure} // '', qr/An OTAFWU protocol violation occurred \(E00100D2\)/, 'a malformed answer')
  or diag explain $r[24];
is($r[25], 1, 'the device hears FWU_Abort after the malformed answer');
is($r[26], undef, 'the update with a retry starts');
is($r[27]{failure}, undef, 'and completes after the retry') or diag explain $r[27];
is($r[28]{sessions}, 2, 'the protocol started over on the new link');
is_deeply($r[28]{memory}, \%both, 'the device memory equals both images after the retry');
is_deeply($r[29], ['disconnection_complete', 'connection_complete', 'otafwu_channel'],
          'the link was dropped, made again and the update channel opened again') or diag explain $r[29];
is($r[30], undef, 'the update before the dropped link starts');
like($r[31]{failure} // '', qr/L2CAP channel closed \(E00100A1\)/, 'a dropped link ends the update')
  or diag explain $r[31];

# The packet log names the update packets.
my $text = text_of($log);
for my $name (qw(FWU_Initiate_Driver_Download FWU_Initiate_Driver_Download_Ack FWU_Driver_Download_Complete
                 FWU_Initiate_Firmware_Update FWU_Record FWU_Record_Ack FWU_Firmware_Update_Complete
                 FWU_Firmware_Update_Complete_Ack FWU_Abort FWU_Initiate_Retry_Ready)) {
  like($text, qr/\b\Q$name\E\b/, "the log names $name");
}
like($text, qr/Over-the-Air Firmware Update/, 'the PSM is named in the log');
like($text, qr/Checksum/, 'the checksum field is decoded');

done_testing();
