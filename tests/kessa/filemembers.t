#!/usr/bin/perl
# What the download, release and burn-image requests send of a script's hash:
# each request's file members given relative are made absolute against the
# script's working folder (members of the other requests stay as given), a
# minidriver in the minidriver folder goes as given, and a path too long to
# send ends the request with nothing sent. Older scripts' downloads and burn
# images get the boot-code mode and "VS_Length" they mean, with the notice that
# says so. Release and burn image hold "CriticalFunctionMUTEX" for the request,
# as the client debug log shows, and give it back after a refused one.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

my $dir = setup_env();
my $work = "$dir/work";
mkdir $work or die;
my $logs = "$dir/logs";
mkdir $logs or die;
set_store('machine', 'Software\\Corvanta\\Harpwise\\DEBUGLOGGING', SCRIPTLOGDIR => $logs);

my $server = start_fake_server(lock => 1);
configure_multiserver($server->{port}, 1);
my $long = 'x' x 300;
my ($results, $stdout, $stderr, $status) = run_client(<<"EOS");
chdir('$work') or die;
sub download { my %h = \@_; return Kessa_InitiateDownload(%h); }
sub burn { my %h = \@_; return Kessa_GenerateBurnImage(%h); }
sub release { my %h = \@_; return Kessa_ReleaseConfigData(%h); }
result(\$\$);
Kessa_Open('com7');
result(download(Minidriver => '[MINIDRIVERS]\\\\chip\\\\usb.hex', Firmware_Image => 'fw.hex',
                              Config_Image => '/abs/cfg.hex', Include_Fixed_Header => 1, Remote_Device_Count => 2));
result(download(Minidriver => 'md.hex', Burn_Image => 'sub/b.hcd', Config_Image => 'cfg.hex',
                              Include_Fixed_Header => 1, Read_Write_Mode => 'ARM'));
result(burn(Firmware_Image => 'fw.hex', Config_Image => 'cfg.hex', Burn_Image => 'out.hcd',
                               Source_Image => 'src.hex', Include_Fixed_Header => 1, Remote_Device_Count => 3));
result(release(Source_Image => 'src.hex', Release_Image => '/abs/rel.hex',
                               Firmware_Image => 'fw.hex'));
result(release(Source_Image => 'src.hex', Release_Image => '$long'));
result(burn(Firmware_Image => 'fw.hex', Burn_Image => '$long'));
result(burn(Config_Image => 'cfg.hex', Include_Fixed_Header => 1, Architecture => 'ARM'));
EOS
my $requests = [grep { $_->{code} =~ /^(dnld|burn|rcfg)$/ } @{requests_of($server)}];
stop_fake_server($server);
is($status, 0, 'the client script ran') or diag $stderr;
my ($pid, @statuses) = @$results;

# Each request as sent: its text members, and its integer members as numbers.
sub sent {
  my ($request) = @_;
  my %members;
  for my $p (@{$request->{params}}) {
    $members{$p->{name}} = exists $p->{text} ? $p->{text} : $p->{int};
  }
  return {code => $request->{code}, %members};
}

my @expected = (
  {code => 'dnld', Minidriver => '[MINIDRIVERS]\\chip\\usb.hex', Firmware_Image => "$work/fw.hex",
   Config_Image => '/abs/cfg.hex', Include_Fixed_Header => 1, Remote_Device_Count => 2,
   Read_Write_Mode => '8051 raw bytes', VS_Length => 68},
  {code => 'dnld', Minidriver => "$work/md.hex", Burn_Image => "$work/sub/b.hcd", Config_Image => "$work/cfg.hex",
   Include_Fixed_Header => 1, Read_Write_Mode => 'ARM'},
  {code => 'burn', Firmware_Image => "$work/fw.hex", Config_Image => "$work/cfg.hex", Burn_Image => "$work/out.hcd",
   Source_Image => 'src.hex', Include_Fixed_Header => 1, Remote_Device_Count => 3, Architecture => '8051',
   VS_Length => 94},
  {code => 'rcfg', Source_Image => "$work/src.hex", Release_Image => '/abs/rel.hex', Firmware_Image => 'fw.hex'},
  {code => 'burn', Config_Image => "$work/cfg.hex", Include_Fixed_Header => 1, Architecture => 'ARM'},
);
is_deeply([map { sent($_) } @$requests], \@expected, 'what each request sends, and nothing of the refused ones')
  or diag explain [map { sent($_) } @$requests];
is_deeply([@statuses[0 .. 3]], [undef, undef, undef, undef], 'the requests sent succeed');
like($statuses[4] // '', qr/ReleaseConfigData failed: The path is not valid \(C00000A1\)/, 'a release path too long');
like($statuses[5] // '', qr/GenerateBurnImage failed: The path is not valid \(C00000A1\)/, 'a burn image path too long');
is($statuses[6], undef, 'a burn image after the refused ones succeeds');

my $download_notice =
  "Explicit inclusion of the 'Read_Write_Mode' parameter and use of the\n'VS_Length' parameter for 8051 downloads is now\n"
  . "encouraged.  For backward compatibility, assuming '8051 raw bytes' and\n'VS_Length' = 68\n\n";
my $burn_notice =
  "Explicit inclusion of the 'Architecture' parameter and use of the\n'VS_Length' parameter for 8051 burn image generation "
  . "is now\nencouraged.  For backward compatibility, assuming '8051' and\n'VS_Length' = 94\n\n";
is($stdout, $download_notice . $burn_notice, 'one notice for each request given its defaults');

open(my $fh, '<', sprintf('%s/LOGBUG_CLIENT%08X.TXT', $logs, $pid)) or die "no client debug log: $!";
my @log = <$fh>;
close $fh;
my $taken = grep { /MutexHolder constructor CriticalFunctionMUTEX$/ } @log;
my $given_back = grep { /~MutexHolder releasing mutex  ?CriticalFunctionMUTEX$/ } @log;
is($taken, 5, 'each release and burn image takes the lock, the refused ones too');
is($given_back, 5, 'and gives it back');
done_testing();
