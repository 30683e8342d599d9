#!/usr/bin/perl
# Opens a transport, sends Reset, waits for its Command Complete event and
# closes. Usage: perl examples/first-script.pl [transport]  (default com7@115200)
use strict;
use warnings;
use Kessa;

my $transport = shift // 'com7@115200';
my $failure = Kessa_Open($transport);
die "$failure\n" if defined $failure;
$failure = Kessa_SetProtocol('HCI');
die "$failure\n" if defined $failure;
my %reset = (opcode => 'Reset');
$failure = Kessa_SendHCICommand(%reset);
die "$failure\n" if defined $failure;
my %event;
$failure = Kessa_WaitForSpecificEvent('Command Complete', %event, 5000);
die "$failure\n" if defined $failure;
print "$event{event} for $event{Command_Opcode}: status $event{Status}\n";
$failure = Kessa_Close();
die "$failure\n" if defined $failure;
