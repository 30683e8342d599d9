package Kessa;

# Scripts drive the workbench's server through the functions of this package;
# the library finds or starts the server on the first call that needs it.

use strict;
use warnings;

require Exporter;
require XSLoader;

our $VERSION = '1.34';
our @ISA = ('Exporter');

XSLoader::load('Kessa', $VERSION);

# Every registered function, for scripts that call them without the package.
our @EXPORT;
{
  no strict "refs";
  @EXPORT = sort grep { /^Kessa_/ && defined &{"Kessa::$_"} } keys %Kessa::;
}
our @EXPORT_OK = ('constant');

1;
