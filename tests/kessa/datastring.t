#!/usr/bin/perl
# Data strings take their bytes from the characters of the string, not from
# the interpreter's internal form of it: a value and its utf8::upgrade'd copy
# (equal under eq) give the same bytes to the byte array conversion and send
# the same bytes as ACL data and as throughput test data; a character above
# 0xFF, which no byte holds, is refused as no data string and nothing is sent.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use KessaTest;

setup_env();

my $server = start_fake_server(lock => 1);
configure_multiserver($server->{port}, 1);
my ($results, $stdout, $stderr, $status) = run_client(<<'EOS');
# Each case: the data string, once as written and once upgraded.
my @cases = ("TEXT: \x{e9}A", "01 TEXT: \x{ff}\x{80}\x{0}z", "0a 1B ff", "", "TEXT: \x{100}");
Kessa_Open('com7');
for my $written (@cases) {
  my $upgraded = $written;
  utf8::upgrade($upgraded);
  die 'not equal' unless $upgraded eq $written;
  for my $value ($written, $upgraded) {
    my @bytes;
    my $failure = Kessa_DataStringToByteArray($value, @bytes);
    my $acl = Kessa_SendACLData(5, $value, 2, 0);
    my %test = (Connection_Handle => 5, Data_Mode => 'Pattern');
    my $throughput = Kessa_ExecuteThroughputTxTest(%test, $value, 0);
    result([$failure, [@bytes], $acl, $throughput]);
  }
}
EOS
my $requests = requests_of($server);
stop_fake_server($server);
is($status, 0, 'the client script ran') or diag $stderr;

my @expected = ([233, 65], [1, 255, 128, 0, 122], [10, 27, 255], [], undef);
my @sent = map { my ($data) = grep { $_->{name} eq 'data' } @{$_->{items}}; $data ? $data->{values}[0] : '' }
  grep { $_->{code} eq 'sacl' || $_->{code} eq 'ettt' } @$requests;
for my $index (0 .. $#expected) {
  my ($written, $upgraded) = @$results[2 * $index, 2 * $index + 1];
  is_deeply($upgraded, $written, "case $index: the upgraded string acts as the one written");
  if (defined $expected[$index]) {
    is_deeply($written, [undef, $expected[$index], undef, undef], "case $index: its bytes, sent") or diag explain $written;
  } else {
    like($written->[$_] // '', qr/Invalid parameter \(E001007C\)/, "case $index: refused ($_)") for (0, 2, 3);
    is_deeply($written->[1], [], "case $index: the array is left as it was");
  }
}
# ACL and throughput data of the four valid cases, written and upgraded alike.
my @hex = map { my $hex = join('', map { sprintf('%02x', $_) } @$_); ($hex) x 4 } @expected[0 .. 3];
is_deeply(\@sent, \@hex, 'the bytes on the wire are the characters of the string, and nothing of the refused one')
  or diag explain \@sent;
done_testing();
