#!/bin/sh
# Keeps the folders of src/ in layers: every folder stands above the folders it
# includes. The order below is the architecture, bottom first; a folder may
# include only folders listed before it (and its own files).
#
# The check fails, naming the file, the line and the include, when
# - a file includes a header of a folder listed after its own;
# - two folders include each other (each direction is named once);
# - a folder of src/ that holds sources is not in the order, or the order
#   names a folder that is not there.
# Includes are read from the C and C++ sources, the grammars and the Perl
# extension's glue ("folder/file.h" or <folder/file.h>, where folder is a
# folder of src/); a bare name is the file's own folder or the system's.
#
# Usage: tools/check-layers.sh [repository root]; tools/check-layers.sh --order
# prints the order, bottom first.
set -eu

order='
platform
win32support
win32support/ui
btprotocol
hcidefdb
hcidefdb/codec
hcidefdb/ui
diagnostics
btclientserver
btlogwindow
kessa
prefs
prefs/ui
download
throughputtests
sco
otafwuprofile
hidprofile
l2cap
btlogwindow/ui
btapp
l2cap/ui
diagnostics/ui
download/ui
hcicontrolwindow
throughputtests/ui
sco/ui
otafwuprofile/ui
hidprofile/ui
harpwise
'

if [ "${1:-}" = "--order" ]; then
  printf '%s\n' $order
  exit 0
fi

root=${1:-$(dirname "$0")/..}
cd "$root"

ORDER=$order perl -e '
  use strict;
  use warnings;
  use File::Find;

  my @order = split " ", $ENV{ORDER};
  my %rank;
  for my $i (0 .. $#order) { $rank{$order[$i]} = $i; }
  my $source = qr/\.(?:c|cc|cpp|h|hpp|y|l|xs|def)$/;

  my (%folders, @files);
  find({ no_chdir => 1, wanted => sub {
    return unless -f $_ && $_ =~ $source;
    (my $folder = $File::Find::dir) =~ s{^src/?}{};
    return if $folder eq "";
    $folders{$folder} = 1;
    push @files, [$_, $folder];
  } }, "src");

  my @faults;
  for my $folder (sort keys %folders) {
    push @faults, "src/$folder/ holds sources but is not in the order" unless exists $rank{$folder};
  }
  for my $folder (@order) {
    push @faults, "the order names src/$folder/, which holds no sources" unless $folders{$folder};
  }

  my %edge;  # "from\tto" -> first file:line: include that makes it
  for my $entry (sort { $a->[0] cmp $b->[0] } @files) {
    my ($file, $own) = @$entry;
    open(my $in, "<", $file) or die "$file: $!\n";
    while (my $line = <$in>) {
      next unless $line =~ /^\s*#\s*include\s*["<]([^">]+)[">]/;
      my $path = $1;
      next unless $path =~ m{^(.+)/[^/]+$};
      my $target = $1;
      next unless $folders{$target} && $target ne $own;
      my $where = "$file:$.: #include \"$path\"";
      $edge{"$own\t$target"} //= $where;
      next unless exists $rank{$own} && exists $rank{$target};
      if ($rank{$target} > $rank{$own}) {
        push @faults, "$where: src/$target/ stands above src/$own/";
      }
    }
    close($in);
  }
  for my $key (sort keys %edge) {
    my ($from, $to) = split /\t/, $key;
    next unless exists $edge{"$to\t$from"};
    # Each circle once, its lower folder first.
    my $lower = (exists $rank{$from} && exists $rank{$to}) ? $rank{$from} < $rank{$to} : $from lt $to;
    next unless $lower;
    push @faults, "src/$from/ and src/$to/ include each other: $edge{$key} and " . $edge{"$to\t$from"};
  }

  if (@faults) {
    print STDERR "Includes against the layers (order: tools/check-layers.sh --order):\n";
    print STDERR "$_\n" for @faults;
    exit 1;
  }
  printf "layers: %d folders, every include goes down\n", scalar @order;
'
