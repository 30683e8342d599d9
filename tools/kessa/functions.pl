#!/usr/bin/perl
# The README's list of Kessa functions, from the module itself: every function
# the module registers, with the argument names of its usage line (a call with
# a wrong argument count dies with "Usage: Kessa::<name>(<arguments>)" before
# doing anything). A function with an _MT variant (the same arguments after
# the transport) is marked [_MT].
#   PERL5LIB=build/perl tools/kessa/functions.pl            prints the list
#   PERL5LIB=build/perl tools/kessa/functions.pl README.md  rewrites the list there
use strict;
use warnings;
use Kessa ();

my $begin = '<!-- Kessa functions: written by tools/kessa/functions.pl from the module; do not edit -->';
my $end = '<!-- end of the Kessa functions -->';

sub usage_of {
  my ($name) = @_;
  no strict 'refs';
  # Nine arguments: more than any function takes.
  eval { &{"Kessa::$name"}((0) x 9); 1 } and die "Kessa::$name accepted nine arguments\n";
  $@ =~ /^Usage: Kessa::\Q$name\E\((.*?)\) at / or die "Kessa::$name: no usage line in: $@";
  return $1;
}

sub function_list {
  my %registered;
  {
    no strict 'refs';
    %registered = map { $_ => 1 } grep { /^Kessa_/ && defined &{"Kessa::$_"} } keys %Kessa::;
  }
  my @lines;
  for my $name (sort grep { !/_MT$/ } keys %registered) {
    my $arguments = usage_of($name);
    my $line = "- `$name($arguments)`";
    if ($registered{"${name}_MT"}) {
      # The variant's usage is the plain one's with the transport first.
      my $expected = $arguments eq '' ? 'transport' : "transport, $arguments";
      my $variant = usage_of("${name}_MT");
      die "${name}_MT($variant) does not take the transport first\n" if $variant ne $expected;
      $line .= " [_MT]";
    }
    push @lines, $line;
  }
  for my $name (sort grep { /_MT$/ && !$registered{s/_MT$//r} } keys %registered) {
    push @lines, "- `$name(" . usage_of($name) . ")`";
  }
  return join('', map { "$_\n" } @lines);
}

my $list = "$begin\n" . function_list() . "$end\n";
if (!@ARGV) {
  print $list;
  exit 0;
}
my $path = $ARGV[0];
open(my $in, '<', $path) or die "$path: $!\n";
my $text = do { local $/; <$in> };
close $in;
$text =~ s/^\Q$begin\E\n.*?^\Q$end\E\n/$list/ms or die "$path has no list between \"$begin\" and \"$end\"\n";
open(my $out, '>', $path) or die "$path: $!\n";
print $out $text;
close $out;
