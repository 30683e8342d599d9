#!/usr/bin/perl
# An independent script client in Perl: builds and reads the server's frames
# with pack and unpack only.
#
# Usage: scriptclient.pl PORT [TRANSPORT]
# Asks for the version; with TRANSPORT also opens it, sets HCI, sends Reset
# by name, collects the Command Complete event and closes it. Prints one line
# per check and exits 0 when every check passed.
use strict;
use warnings;
use IO::Socket::INET;

my %fixed = ('UI32' => ['V', 4], '_I32' => ['l<', 4], '_UI8' => ['C', 1], 'BOOL' => ['C', 1]);

sub code { return unpack('N', $_[0]); }
sub code_text { return pack('N', $_[0]); }

# An item: name, type, list of values.
sub item {
    my ($name, $type, @values) = @_;
    my $data = '';
    my $element_size = 0;
    if (exists $fixed{$type}) {
        my ($format, $size) = @{$fixed{$type}};
        $data = join('', map { pack($format, $_) } @values);
        $element_size = $size;
    } else {
        for my $v (@values) {
            my $raw = $type eq '_STR' ? "$v\0" : $v;
            $data .= pack('V', length($raw)) . $raw;
        }
    }
    return pack('VVVVV', code($name), code($type), scalar(@values), length($data), $element_size) . $data;
}

sub decode {
    my ($data) = @_;
    my %items;
    my $at = 0;
    while ($at + 20 <= length($data)) {
        my ($name, $type, $count, $size, $element_size) = unpack('VVVVV', substr($data, $at, 20));
        my $body = substr($data, $at + 20, $size);
        $at += 20 + $size;
        my $type_text = code_text($type);
        my @values;
        if ($element_size) {
            my ($format) = @{$fixed{$type_text} || ['V']};
            for my $i (0 .. $count - 1) { push @values, unpack($format, substr($body, $i * $element_size, $element_size)); }
        } else {
            my $p = 0;
            for my $i (1 .. $count) {
                my $n = unpack('V', substr($body, $p, 4));
                my $raw = substr($body, $p + 4, $n);
                $p += 4 + $n;
                $raw =~ s/\0\z// if $type_text eq '_STR';
                push @values, $raw;
            }
        }
        $items{code_text($name) . '/' . $type_text} = \@values;
    }
    return \%items;
}

sub param_value {
    my ($items, $wanted) = @_;
    my @names = @{$items->{'pnam/_STR'} || []};
    my @flags = @{$items->{'pvty/_UI8'} || []};
    my @texts = @{$items->{'pvst/_STR'} || []};
    my @ints = @{$items->{'pvin/UI32'} || []};
    my ($t, $i) = (0, 0);
    for my $k (0 .. $#names) {
        my ($text, $int);
        $text = $texts[$t++] if $flags[$k] & 1;
        $int = $ints[$i++] if $flags[$k] & 2;
        return ($text, $int) if $names[$k] eq $wanted;
    }
    return (undef, undef);
}

my $port = shift or die "usage: $0 PORT [TRANSPORT]\n";
my $transport = shift;
my $socket = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp', Timeout => 20)
    or die "connect: $!\n";
binmode $socket;

sub read_exactly {
    my ($n) = @_;
    my $data = '';
    while (length($data) < $n) {
        my $got = sysread($socket, my $chunk, $n - length($data));
        die "connection closed\n" unless $got;
        $data .= $chunk;
    }
    return $data;
}

sub call {
    my (@items) = @_;
    my $body = join('', @items);
    print $socket pack('V', length($body)) . $body;
    $socket->flush;
    my $size = unpack('V', read_exactly(4));
    return decode(read_exactly($size));
}

my $failures = 0;
sub check {
    my ($label, $ok) = @_;
    print(($ok ? "ok   " : "FAIL ") . "$label\n");
    $failures++ unless $ok;
}
sub status { my $s = $_[0]->{'stat/_I32'}; return $s ? ($s->[0] & 0xFFFFFFFF) : 0; }

my $r = call(item('cmd_', 'UI32', code('vers')), item('tokn', 'UI32', 7));
check('vers answered', status($r) == 0 && $r->{'tokn/UI32'}[0] == 7 && $r->{'text/_STR'}[0] =~ /^\d+\.\d+/);

if (defined $transport) {
    $r = call(item('cmd_', 'UI32', code('open')), item('tokn', 'UI32', 8), item('tran', '_STR', $transport));
    check("open $transport", status($r) == 0);
    $r = call(item('cmd_', 'UI32', code('setP')), item('tokn', 'UI32', 9), item('tran', '_STR', $transport),
              item('prot', '_STR', 'HCI'));
    check('setP HCI', status($r) == 0);
    $r = call(item('cmd_', 'UI32', code('hcmd')), item('tokn', 'UI32', 10), item('tran', '_STR', $transport),
              item('pnam', '_STR', 'opcode'), item('pvty', '_UI8', 1), item('pvst', '_STR', 'Reset'));
    check('hcmd Reset', status($r) == 0);
    $r = call(item('cmd_', 'UI32', code('wevt')), item('tokn', 'UI32', 11), item('tran', '_STR', $transport),
              item('tout', '_I32', 5000));
    my ($event) = param_value($r, 'event');
    my (undef, $opcode) = param_value($r, 'Command_Opcode');
    my ($tran) = param_value($r, 'transport');
    check('Command Complete of Reset', defined $event && $event eq 'Command Complete' && defined $opcode
          && $opcode == 0x0C03 && defined $tran && $tran eq $transport);
    $r = call(item('cmd_', 'UI32', code('clos')), item('tokn', 'UI32', 12), item('tran', '_STR', $transport));
    check('clos', status($r) == 0);
}
exit($failures ? 1 : 0);
