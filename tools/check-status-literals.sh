#!/bin/sh
# Refuses a status code of the system written as a number (0xE00xxxxx) in the
# C and C++ sources: every code has its name and message in one list,
# src/platform/statuscodes.def, and code and tests use the names.
#
# Inside string literals a number is text (the packet log writes a status as
# 0x%08X, and tests expect that text), so strings are not looked at.
#
# A test that probes a code the list deliberately lacks (to see the "unknown"
# answer) marks its line with the comment "not a listed code".
#
# Scripts and peers in other languages (Perl, Python, shell) are independent
# clients of the wire format and keep their numbers; they are not checked.
#
# Usage: tools/check-status-literals.sh [repository root]; exit 1 naming each
# literal found.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"

list=src/platform/statuscodes.def
found=$(grep -rnIE '0[xX][eE]00[0-9A-Fa-f]{5}' src tests tools bench \
          --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
          --include='*.y' --include='*.l' --include='*.xs' \
        | grep -v "^$list:" | grep -v 'not a listed code' \
        | perl -ne 'my ($where, $code) = /^([^:]*:[^:]*:)(.*)$/s; $code =~ s/"(?:[^"\\\n]|\\.)*"//g;
                    print if $code =~ /0[xX][eE]00[0-9A-Fa-f]{5}/' || true)

if [ -n "$found" ]; then
  echo "Status codes written as numbers; name them in $list and use the names:" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
echo "status literals: none outside $list"
