#!/usr/bin/perl
# An SCO audio test pair started from a script through the real program: the
# simulated vendor controller on COM8 in local loopback sends the SCO data of
# a handle straight back, so a transmit test and a receive test on the same
# handle play a WAV file and compare it with itself. The transmit test's file
# is named relative to the script's folder and sent absolute; the receive
# test saves what arrived. Both end as they should, and the aborts answer.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use IO::Socket::INET;
use KessaTest;

my $program = $ENV{HARPWISE_TEST_PROGRAM} // '';
plan skip_all => 'the program harpwise is not built yet' unless $program ne '' && -x $program;
plan skip_all => 'needs python3' if system('command -v python3 >/dev/null 2>&1') != 0;
my $simvc = "$FindBin::Bin/../../tools/simvc/simvc.py";

my $dir = setup_env();

# 1.5 s of 8 kHz 16-bit mono: noise over a tone whose pitch keeps moving.
sub write_wav {
  my ($path, $samples) = @_;
  my ($phase, $noise, $data) = (0.0, 12345, '');
  for my $i (0 .. $samples - 1) {
    my $t = $i / 8000;
    $phase += 2 * 3.14159265358979 * (1500 + 750 * (1 + sin(2 * 3.14159265358979 * 0.7 * $t))) / 8000;
    $noise = ($noise * 1103515245 + 12345) % 4294967296;
    my $level = 6000 + 5000 * sin(2 * 3.14159265358979 * 1.3 * $t);
    $data .= pack('s<', int($level * sin($phase)) + (($noise >> 16) % 3000) - 1500);
  }
  open(my $fh, '>:raw', $path) or die;
  print $fh 'RIFF', pack('V', 36 + length $data), 'WAVEfmt ', pack('VvvVVvv', 16, 1, 1, 8000, 16000, 2, 16),
    'data', pack('V', length $data), $data;
  close $fh;
}
write_wav("$dir/tone.wav", 12000);

my $journal = "$dir/simvc.journal";
start_group('python3', '-B', $simvc, '--pty', "$dir/sim8", '--journal', $journal);
sub journal_text { open(my $fh, '<', $journal) or return ''; local $/; return <$fh> // ''; }
ok(wait_until(sub { journal_text() =~ / ready / }, 10), 'the simulator takes a host') or BAIL_OUT('no simulator');

my $port = configure_program($program, COM8 => "$dir/sim8");

$ENV{SCO_TEST_DIR} = $dir;
my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
my $dir = $ENV{SCO_TEST_DIR};
chdir $dir or die;
die 'open' if defined Kessa_Open('com8@115200');
die 'HCI' if defined Kessa_SetProtocol('HCI');
my %event;
my %loopback = (opcode => 'Write_Loopback_Mode', Loopback_Mode => 1);
die 'loopback' if defined Kessa_SendHCICmdW4SuccessEvent(%loopback, 5000, %event);
my %voice = (opcode => 'Write_Voice_Setting', Voice_Setting => 0x0060);
my %voice_event;
my $voice_failure = Kessa_SendHCICmdW4SuccessEvent(%voice, 5000, %voice_event);
die "voice: $voice_failure" if defined $voice_failure;

sub final_report {
  my ($name) = @_;
  for (1 .. 400) {
    my %report;
    my $failure = Kessa_WaitForSpecificEvent($name, %report, 10000);
    return {failure => $failure} if defined $failure && !exists $report{Test_In_Progress};
    return {%report, failure => $failure} if $report{Test_In_Progress} != 1;
  }
  return {failure => 'no final report'};
}

my $handle = 0x123;
my %rx = (Connection_Handle => $handle, Report_Interval => 200, Compare_Audio_File => "$dir/tone.wav",
          Transmitter_Input_Coding => 'Linear 16-bit', Transmitter_Input_Format => "2's complement",
          Save_Audio_File => 'saved.wav');
my %tx = (Connection_Handle => $handle, Report_Interval => 200, Audio_File => 'tone.wav', Send_File_Count => 2,
          Write_Size_Samples => 60, Initiation_Write_Count => 2);
result(Kessa_ExecuteSCORxTest(%rx));
result(Kessa_ExecuteSCOTxTest(%tx));
my $rx = final_report('sco_rx_report');
my $tx = final_report('sco_tx_report');
result([$rx->{failure}, $rx->{Test_In_Progress}, $rx->{Sample_Errors_Low}, $rx->{Dropped_Samples_Low},
        $rx->{Inserted_Samples_Low}, $rx->{Samples_Received_Low} > 11000 ? 'enough' : $rx->{Samples_Received_Low}]);
result([$tx->{failure}, $tx->{Test_In_Progress}, $tx->{Samples_Sent_Low}]);
# A handle of 4096 is refused before anything is sent; no test runs any more.
result(Kessa_AbortSCOTxTest(4096));
result(Kessa_AbortSCORxTest($handle));
# A receive test that only saves runs until it is aborted.
my %save_only = (Connection_Handle => $handle, Report_Interval => 200);
result(Kessa_ExecuteSCORxTest(%save_only));
result(Kessa_AbortSCORxTest($handle));
Kessa_Close();
EOS
is($status, 0, 'the script ran') or diag "$stdout\n$stderr";
is($results->[0], undef, 'the receive test starts') or diag explain $results;
is($results->[1], undef, 'the transmit test starts');
# The comparison ends when one pass of the reference has been matched; its
# final report is no failure.
is_deeply($results->[2], [undef, 0, 0, 0, 0, 'enough'], 'the receiver found the file, unchanged')
  or diag explain $results->[2];
is_deeply($results->[3], [undef, 0, 24000], 'the transmitter sent the file twice') or diag explain $results->[3];
like($results->[4] // '', qr/Invalid connection handle/, 'a handle of 4096 is refused');
like($results->[5] // '', qr/No SCO test is running/, 'an abort without a test says so');
is($results->[6], undef, 'a receive test without files starts');
is($results->[7], undef, 'and its abort succeeds');
ok(-s "$dir/saved.wav" > 44 + 2 * 11000, 'the received audio was saved next to the script');
open(my $fh, '<:raw', "$dir/saved.wav") or die;
read($fh, my $header, 44);
close $fh;
my ($riff, $size, $format, $channels, $rate, $bits, $data_size) =
  (substr($header, 0, 4), unpack('V', substr($header, 4, 4)), unpack('v', substr($header, 20, 2)),
   unpack('v', substr($header, 22, 2)), unpack('V', substr($header, 24, 4)), unpack('v', substr($header, 34, 2)),
   unpack('V', substr($header, 40, 4)));
is_deeply([$riff, $format, $channels, $rate, $bits], ['RIFF', 1, 1, 8000, 16], 'a 16-bit 8 kHz mono PCM file');
is($size, (-s "$dir/saved.wav") - 8, 'its RIFF size was patched at the end');
is($data_size, (-s "$dir/saved.wav") - 44, 'and so was its data size');
done_testing();
