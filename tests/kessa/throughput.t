#!/usr/bin/perl
# A throughput test pair started from a script through the real program: two
# controllers of the emulator, each on a serial transport bridged to a
# pseudo-terminal, connected to each other; a receive test on one and a
# transmit test on the other run for a fixed byte count, plainly and paced.
# Both end with status 0, their totals agree, and nothing was lost or wrong.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use IO::Socket::UNIX;
use POSIX ();
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs root for the emulator\'s private /tmp' if $> != 0;
for my $tool (qw(btvirt socat unshare)) {
  plan skip_all => "needs $tool" if system("command -v $tool >/dev/null 2>&1") != 0;
}

my $dir = setup_env();

my $server_socket = start_emulator();
for my $n (5, 6) {
  bridge_pty("$dir/pty$n", $server_socket, name => "bridge $n is there");
}

my $port = configure_program($program, COM5 => "$dir/pty5", COM6 => "$dir/pty6");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
my ($a, $b) = ('com5@115200', 'com6@115200');
for my $t ($a, $b) {
  die "open $t" if defined Kessa_Open($t);
  die "HCI $t" if defined Kessa_SetProtocol_MT($t, 'HCI');
}
my (%scanned, %read_a, %event);
my %scan = (opcode => 'Write_Scan_Enable', Scan_Enable => 3);
my %read = (opcode => 'Read_BD_ADDR');
die 'scan' if defined Kessa_SendHCICmdW4SuccessEvent_MT($b, %scan, 5000, %scanned);
die 'address a' if defined Kessa_SendHCICmdW4SuccessEvent_MT($a, %read, 5000, %read_a);
die 'address b' if defined Kessa_SendHCICmdW4SuccessEvent_MT($b, %read, 5000, %event);
my $address_b = $event{BD_ADDR};
my %connect = (opcode => 'Create_Connection', BD_ADDR => $address_b, Packet_Type => 0xCC18,
               Page_Scan_Repetition_Mode => 1, Page_Scan_Mode => 0, Clock_Offset_Valid => 0,
               Clock_Offset => 0, Allow_Role_Switch => 0);
die 'connect' if defined Kessa_SendHCICommand_MT($a, %connect);
my %request;
die 'request' if defined Kessa_WaitForSpecificEvent_MT($b, 'Connection Request', %request, 10000);
my %accept = (opcode => 'Accept_Connection_Request', BD_ADDR => $request{BD_ADDR}, Role => 1);
die 'accept' if defined Kessa_SendHCICommand_MT($b, %accept);
my %complete_a, my %complete_b;
die 'complete a' if defined Kessa_WaitForSpecificEvent_MT($a, 'Connection Complete', %complete_a, 10000);
die 'complete b' if defined Kessa_WaitForSpecificEvent_MT($b, 'Connection Complete', %complete_b, 10000);
my ($handle_a, $handle_b) = ($complete_a{Connection_Handle}, $complete_b{Connection_Handle});

sub final_report {
  my ($t, $name) = @_;
  for (1 .. 200) {
    my %report;
    my $failure = Kessa_WaitForSpecificEvent_MT($t, $name, %report, 10000);
    return {failure => $failure} if defined $failure && !exists $report{Test_In_Progress};
    return {%report, failure => $failure} if $report{Test_In_Progress} != 1;
  }
  return {failure => 'no final report'};
}

my $data = '00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 10 20 30 40';
for my $paced (0, 1) {
  my %rx = (Connection_Handle => $handle_b, Report_Interval => 200, Data_Mode => 'Pattern', Count => 250);
  my %tx = (Connection_Handle => $handle_a, Report_Interval => 200, Data_Mode => 'Pattern', Count => 250);
  if ($paced) {
    %rx = (%rx, Isochronous_Interval_ms => 10, Block_Size => 500, Isochronous_Delay_Tolerance_ms => 1000);
    %tx = (%tx, Isochronous_Interval_ms => 10, Write_Size => 500);
  }
  result(Kessa_ExecuteThroughputRxTest_MT($b, %rx, $data, 0));
  result(Kessa_ExecuteThroughputTxTest_MT($a, %tx, $data, 0));
  my $tx = final_report($a, 'throughput_tx_report');
  my $rx = final_report($b, 'throughput_rx_report');
  result([$tx->{failure}, $tx->{Test_In_Progress}, $tx->{Bytes_Sent_Low}, $tx->{Bytes_Enqueued_Low}]);
  result([$rx->{failure}, $rx->{Test_In_Progress}, $rx->{Bytes_Received_Low}, $rx->{Bit_Errors_Low},
          $rx->{Dropped_Bytes_Low}]);
}
# A handle of 4096 is refused before anything is sent.
result(Kessa_AbortThroughputTxTest_MT($a, 4096));
result(Kessa_AbortThroughputTxTest_MT($a, $handle_a));
# Not a data string: four hex digits without a blank.
my %bad = (Connection_Handle => $handle_a, Report_Interval => 200, Data_Mode => 'Pattern');
result(Kessa_ExecuteThroughputTxTest_MT($a, %bad, '0102', 0));
Kessa_Close_MT($a);
Kessa_Close_MT($b);
EOS
is($status, 0, 'the script ran') or diag "$stdout\n$stderr";
for my $run (0, 1) {
  my $base = $run * 4;
  my $name = $run ? 'paced' : 'plain';
  is($results->[$base], undef, "$name: the receive test starts");
  is($results->[$base + 1], undef, "$name: the transmit test starts");
  is_deeply($results->[$base + 2], [undef, 0, 5000, 5000], "$name: the transmitter sent everything")
    or diag explain $results->[$base + 2];
  is_deeply($results->[$base + 3], [undef, 0, 5000, 0, 0], "$name: the receiver got it all, unchanged")
    or diag explain $results->[$base + 3];
}
like($results->[8] // '', qr/Invalid connection handle/, 'a handle of 4096 is refused');
like($results->[9] // '', qr/No throughput test is running/, 'an abort without a test says so');
like($results->[10] // '', qr/Invalid parameter/, 'a data text that is no data string is refused');
done_testing();
