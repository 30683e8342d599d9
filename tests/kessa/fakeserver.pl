#!/usr/bin/perl
# A stand-in for the server, written only from the frame layout of the client
# protocol: each frame is a u32 little-endian length and that many container
# bytes; a container is items of a 20-byte header (name, type, element count,
# data size, element size; u32 little-endian each) and their data. It records
# every request it receives as one JSON line and answers from a scenario.
#
# fakeserver.pl --log FILE [--port-file FILE] [--port N] [--scenario FILE]
#               [--lock NAME | --hold-instance-lock] [--record-start FILE] [args...]
# Started by the extension as the program (USEPORT_<port> as its argument) it
# reads its options from FAKESERVER_OPTIONS instead.
use strict;
use warnings;
use IO::Socket::INET;
use JSON::PP;
use Getopt::Long qw(GetOptionsFromArray);

my @argv = @ARGV;
if (defined $ENV{FAKESERVER_OPTIONS}) {
  @argv = (split(/\t/, $ENV{FAKESERVER_OPTIONS}), @ARGV);
}
my %opt = (port => 0);
GetOptionsFromArray(\@argv, \%opt, 'log=s', 'port-file=s', 'port=i', 'scenario=s', 'lock=s',
                    'record-start=s', 'hold-instance-lock') or die "bad options";
for my $word (@argv) {
  $opt{port} = $1 if $word =~ /^USEPORT_(\d+)$/;
}
my $json = JSON::PP->new->canonical;

sub session_of {
  my ($pid) = @_;
  open(my $fh, '<', "/proc/$pid/stat") or return -1;
  my $line = <$fh>;
  $line =~ s/^.*\)\s+//;
  return (split(/\s+/, $line))[3];
}

if ($opt{'record-start'}) {
  # What the program was started with: arguments, show state, descriptors.
  opendir(my $dir, "/proc/$$/fd") or die;
  my $listing_fd = fileno($dir);
  my @fds = sort { $a <=> $b } grep { /^\d+$/ && $_ != $listing_fd } readdir($dir);
  closedir($dir);
  my $stdin_target = readlink("/proc/$$/fd/0") // '';
  open(my $fh, '>', $opt{'record-start'}) or die;
  print $fh $json->encode({argv => [@ARGV], show => $ENV{HARPWISE_SHOW}, pid => $$,
                           stdin => $stdin_target, open_fds => \@fds,
                           session => session_of($$)}), "\n";
  close $fh;
}

my $scenario = {};
if ($opt{scenario}) {
  open(my $fh, '<', $opt{scenario}) or die "scenario: $!";
  local $/;
  $scenario = $json->decode(<$fh>);
}
my @events = @{$scenario->{events} // []};

my $listener = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $opt{port}, Listen => 5,
                                     ReuseAddr => 1, Proto => 'tcp') or die "listen: $!";
if ($opt{'port-file'}) {
  open(my $fh, '>', "$opt{'port-file'}.tmp") or die;
  print $fh $listener->sockport, "\n";
  close $fh;
  rename("$opt{'port-file'}.tmp", $opt{'port-file'}) or die;
}
my $lock_pipe;
if ($opt{'hold-instance-lock'}) {
  my $port = $listener->sockport;
  $opt{lock} = sprintf('Harpwise Multi-instance on Port 0x%04X (%d)', $port, $port);
}
if ($opt{lock}) {
  open($lock_pipe, '|-', $ENV{KESSA_LOCKHOLDER}, $opt{lock}) or die "lockholder: $!";
}
open(my $log, '>>', $opt{log}) or die "log: $!";
$log->autoflush(1);

sub fourcc { return pack('N', $_[0]); }
sub code_value { return unpack('N', $_[0]); }

# ---- Decoding ----------------------------------------------------------------

my %fixed = ('UI32' => ['V', 4], '_I32' => ['l<', 4], 'UI16' => ['v', 2], '_UI8' => ['C', 1], 'BOOL' => ['C', 1]);

sub decode_container {
  my ($bytes) = @_;
  my @items;
  my $offset = 0;
  while ($offset < length $bytes) {
    die "short header" if length($bytes) - $offset < 20;
    my ($name, $type, $count, $size, $element) = unpack('V5', substr($bytes, $offset, 20));
    $offset += 20;
    die "short data" if length($bytes) - $offset < $size;
    my $data = substr($bytes, $offset, $size);
    $offset += $size;
    my $item = {name => fourcc($name), type => fourcc($type), count => $count, size => $size,
                element_size => $element, values => []};
    if ($element == 0) {
      my $at = 0;
      for (1 .. $count) {
        my $length = unpack('V', substr($data, $at, 4));
        my $value = substr($data, $at + 4, $length);
        $at += 4 + $length;
        if ($item->{type} eq '_STR') {
          $item->{nul_terminated} = ($value =~ s/\0\z//) ? JSON::PP::true : JSON::PP::false;
          push @{$item->{values}}, $value;
        } else {
          push @{$item->{values}}, unpack('H*', $value);
        }
      }
    } else {
      my ($format) = @{$fixed{$item->{type}} // ['a' . $element]};
      for my $index (0 .. $count - 1) {
        push @{$item->{values}}, unpack($format, substr($data, $index * $element, $element));
      }
    }
    push @items, $item;
  }
  return \@items;
}

sub item_values {
  my ($items, $name, $type) = @_;
  for my $item (@$items) {
    return $item->{values} if $item->{name} eq $name && $item->{type} eq $type;
  }
  return [];
}

sub named_parameters {
  my ($items) = @_;
  my $names = item_values($items, 'pnam', '_STR');
  my $flags = item_values($items, 'pvty', '_UI8');
  my $texts = item_values($items, 'pvst', '_STR');
  my $ints = item_values($items, 'pvin', 'UI32');
  my ($s, $i) = (0, 0);
  my @params;
  for my $index (0 .. $#$names) {
    my $f = $flags->[$index] // 0;
    my $p = {name => $names->[$index], flags => $f};
    $p->{text} = $texts->[$s++] if $f & 1;
    if ($f & 2) {
      my $v = $ints->[$i++];
      $v -= 2**32 if ($f & 4) && $v >= 2**31;
      $p->{int} = $v;
    }
    push @params, $p;
  }
  return \@params;
}

# ---- Encoding ----------------------------------------------------------------

sub item_bytes {
  my ($name, $type, @values) = @_;
  my $data = '';
  my $element;
  if ($type eq '_STR' || $type eq 'BY[]') {
    $element = 0;
    for my $value (@values) {
      my $bytes = $type eq '_STR' ? "$value\0" : pack('H*', $value);
      $data .= pack('V', length $bytes) . $bytes;
    }
  } else {
    my ($format, $size) = @{$fixed{$type}};
    $element = $size;
    $data .= pack($format, $_) for @values;
  }
  return pack('V5', code_value($name), code_value($type), scalar(@values), length($data), $element) . $data;
}

# Parameters given as [name, text or undef, integer or undef, signed].
sub params_bytes {
  my (@params) = @_;
  return '' unless @params;
  my (@names, @flags, @texts, @ints);
  for my $p (@params) {
    my ($name, $text, $int, $signed) = @$p;
    my $f = 0;
    if (defined $text) { $f |= 1; push @texts, $text; }
    if (defined $int) { $f |= 2; $f |= 4 if $signed; push @ints, $int < 0 ? $int + 2**32 : $int; }
    push @names, $name;
    push @flags, $f;
  }
  my $bytes = item_bytes('pnam', '_STR', @names) . item_bytes('pvty', '_UI8', @flags);
  $bytes .= item_bytes('pvst', '_STR', @texts) if @texts;
  $bytes .= item_bytes('pvin', 'UI32', @ints) if @ints;
  return $bytes;
}

sub reply_bytes {
  my ($code, $token, $status, $extra) = @_;
  $status -= 2**32 if $status >= 2**31;
  return ($extra // '') . item_bytes('cmdR', 'UI32', code_value($code)) . item_bytes('tokn', 'UI32', $token)
         . item_bytes('stat', '_I32', $status);
}

sub event_bytes {
  my ($event) = @_;
  my $bytes = params_bytes(@{$event->{params}});
  $bytes .= item_bytes('data', 'BY[]', $event->{data}) if defined $event->{data};
  return $bytes;
}

sub send_frame {
  my ($socket, $bytes) = @_;
  print $socket pack('V', length $bytes) . $bytes;
}

sub read_exactly {
  my ($socket, $count) = @_;
  my $buffer = '';
  while (length($buffer) < $count) {
    my $got = sysread($socket, $buffer, $count - length($buffer), length($buffer));
    return undef unless $got;
  }
  return $buffer;
}

# ---- Serving -----------------------------------------------------------------

my $replies = $scenario->{replies} // {};
my $open_status = $scenario->{open_status} // {};

sub serve {
  my ($socket) = @_;
  $socket->autoflush(1);
  while (1) {
    my $header = read_exactly($socket, 4);
    return unless defined $header;
    my $length = unpack('V', $header);
    my $body = read_exactly($socket, $length);
    return unless defined $body;
    my $items = eval { decode_container($body) };
    my $record = {length => $length, items => $items // [], params => named_parameters($items // [])};
    my $code = item_values($items, 'cmd_', 'UI32')->[0];
    my $token = item_values($items, 'tokn', 'UI32')->[0] // 0;
    my $name = defined $code ? fourcc($code) : '';
    $record->{code} = $name;
    $record->{token} = $token;
    $record->{tran} = item_values($items, 'tran', '_STR')->[0];
    print $log $json->encode($record), "\n";

    my $rule = $replies->{$name} // {};
    return if $rule->{close};
    if ($rule->{huge}) {
      print $socket pack('V', 0x01000001);
      return;
    }
    my $reply_token = $rule->{wrong_token} ? $token + 1 : $token;
    my $status = $rule->{status} // 0;
    my $extra = '';
    if ($name eq 'vers') {
      $extra = item_bytes('text', '_STR', $rule->{text} // '1.0.0.1');
    } elsif ($name eq 'rcts') {
      $extra = item_bytes('text', '_STR', $rule->{text} // '1');
    } elsif ($name eq 'open') {
      $status = $open_status->{$record->{tran} // ''} // $status;
    } elsif ($name eq 'wevt') {
      my $event = shift @events;
      if ($event) {
        $extra = event_bytes($event);
        $status = $event->{status} // 0;
      } else {
        $extra = params_bytes(['event', 'timeout']);
        $status = 0xE0010041;
      }
    }
    send_frame($socket, reply_bytes($name, $reply_token, $status, $extra));
  }
}

while (my $client = $listener->accept) {
  print $log $json->encode({connection => 1}), "\n";
  serve($client);
  close $client;
  last if $scenario->{single_connection};
}
