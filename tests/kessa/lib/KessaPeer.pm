package KessaPeer;
# The peer host's control socket as a client script sees it: one JSON request
# per connection, one JSON answer; the journal is polled for what the peer saw.
use strict;
use warnings;
use Exporter 'import';
use IO::Socket::UNIX;
use JSON::PP;

our @EXPORT = qw(peer peer_waits_for);

my $control;
my $json = JSON::PP->new->canonical;

sub use_control { ($control) = @_; }

sub peer {
  my (%request) = @_;
  my $socket = IO::Socket::UNIX->new(Peer => $control, Type => SOCK_STREAM) or die "peer: $!";
  print $socket $json->encode(\%request), "\n";
  my $line = <$socket>;
  return $json->decode($line);
}

# The first journal entry of that kind that passes the test, or undef after
# the given seconds.
sub peer_waits_for {
  my ($kind, $test, $seconds) = @_;
  for (1 .. $seconds * 20) {
    for my $entry (@{ peer(op => 'journal')->{entries} }) {
      return $entry if $entry->{kind} eq $kind && $test->($entry);
    }
    select(undef, undef, undef, 0.05);
  }
  return undef;
}

1;
