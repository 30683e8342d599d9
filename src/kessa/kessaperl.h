#pragma once
// The Perl interpreter's extension interface. Included last: the interpreter's
// headers define short macros (list, ref, Copy, ...) that would clash with
// later C++ headers. Every function takes the interpreter context (pTHX_).
#define PERL_NO_GET_CONTEXT
// The exception macros (XCPT_TRY_START, ...) of the extension interface.
#define NO_XSLOCKS
extern "C" {
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"
}
#undef list
#undef ref
