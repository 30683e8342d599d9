#!/usr/bin/perl
# Through the program: a script drives two emulated controllers behind two
# serial bridges; the near one connects to the far one. The script's
# "Connection Complete" carries the peer's "BD_ADDR"; its "acl" events carry
# the connection handle and no "BD_ADDR".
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

my $port;
END {
  local $?;
  # The program started for the private port goes first; the tools are
  # stopped after it by the test library.
  if (defined $port) {
    for my $proc (glob('/proc/[0-9]*')) {
      my $cmdline = do { local $/; open(my $fh, '<', "$proc/cmdline") or next; <$fh> } // '';
      kill 'TERM', ($proc =~ s{^/proc/}{}r) if $cmdline =~ /\0USEPORT_$port\0?$/;
    }
  }
}

my $server_socket = start_emulator();
for my $n (7, 8) {
  bridge_pty("$dir/pty$n", $server_socket, name => "the serial bridge of COM$n is there");
}

$port = configure_program($program, COM7 => "$dir/pty7", COM8 => "$dir/pty8");

my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
my ($near, $far) = ('com7@115200', 'com8@115200');
# Every call fills an empty hash of its own.
for my $t ($near, $far) {
  result(Kessa_Open($t));
  result(Kessa_SetProtocol_MT($t, 'HCI'));
  my %reset = (opcode => 'Reset');
  my %reset_event;
  result(Kessa_SendHCICmdW4SuccessEvent_MT($t, %reset, 5000, %reset_event));
}
my %read = (opcode => 'Read_BD_ADDR');
my %read_event;
result(Kessa_SendHCICmdW4SuccessEvent_MT($far, %read, 5000, %read_event));
my $far_address = $read_event{BD_ADDR};
result($far_address);
my %scan = (opcode => 'Write_Scan_Enable', Scan_Enable => 3);
my %scan_event;
result(Kessa_SendHCICmdW4SuccessEvent_MT($far, %scan, 5000, %scan_event));
my %create = (opcode => 'Create_Connection', BD_ADDR => $far_address, Packet_Type => 0xCC18,
              Page_Scan_Repetition_Mode => 1, Page_Scan_Mode => 0, Clock_Offset_Valid => 0, Clock_Offset => 0,
              Allow_Role_Switch => 1);
result(Kessa_SendHCICommand_MT($near, %create));
my %request;
result(Kessa_WaitForSpecificEvent_MT($far, 'Connection Request', %request, 5000));
my %accept = (opcode => 'Accept_Connection_Request', BD_ADDR => $request{BD_ADDR}, Role => 1);
result(Kessa_SendHCICommand_MT($far, %accept));
my %complete;
result(Kessa_WaitForSpecificEvent_MT($near, 'Connection Complete', %complete, 5000));
result($complete{BD_ADDR});
my %far_complete;
result(Kessa_WaitForSpecificEvent_MT($far, 'Connection Complete', %far_complete, 5000));
result(Kessa_EnableACLReceipt_MT($far, 1));
# The boundary flag in its place in the header: 0x20, first packet.
result(Kessa_SendACLData_MT($near, $complete{Connection_Handle}, '01 00 40 00 AA', 0x20, 0));
my %acl;
result(Kessa_WaitForSpecificEvent_MT($far, 'acl', %acl, 5000));
result([$acl{Connection_Handle}, $far_complete{Connection_Handle}, exists $acl{BD_ADDR} ? 1 : 0]);
result(Kessa_Close_MT($near));
result(Kessa_Close_MT($far));
EOS
is($status, 0, 'the script ran') or diag $stderr;
my @r = @$results;
is_deeply([@r[0 .. 5]], [(undef) x 6], 'both transports open, take HCI and reset') or diag explain \@r;
is($r[6], undef, 'Read_BD_ADDR succeeds');
like($r[7] // '', qr/^[0-9A-F]{12}$/, 'the far controller has an address');
is_deeply([@r[8 .. 11]], [(undef) x 4], 'scan on, connection asked for, requested and accepted') or diag explain \@r;
is($r[12], undef, 'the near side completes the connection') or diag $stderr;
is($r[13], $r[7], '"Connection Complete" carries the peer\'s BD_ADDR');
is_deeply([@r[14 .. 16]], [(undef) x 3], 'the far side completes, takes ACL data, data sent') or diag explain \@r;
is($r[17], undef, 'the far side gets "acl"') or diag $stderr;
my ($acl_handle, $far_handle, $acl_has_address) = @{$r[18] // []};
is($acl_handle, $far_handle, '"acl" names the far side\'s connection handle');
is($acl_has_address, 0, '"acl" carries no BD_ADDR');
is_deeply([@r[19 .. 20]], [undef, undef], 'both close');

done_testing();
