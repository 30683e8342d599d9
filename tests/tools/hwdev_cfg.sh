#!/usr/bin/env bash
# hwdev cfg as a process: a source's records, gaps and notes, its .MAP listing,
# a release with a named release parameter, and the refusals with their texts.
set -u
HWDEV="$1"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
DEFS="$(cd "$(dirname "$0")/../../defs/ConfigDefs" && pwd)"
mkdir -p "$HARPWISE_PROGRAM_DIR"
cp -r "$DEFS" "$HARPWISE_PROGRAM_DIR/ConfigDefs"
failures=0

expect() {  # expect NAME CONDITION-TEXT: prints and counts
  if [ "$2" = yes ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
has() { grep -qxF -- "$2" "$1" && echo yes || echo no; }

cat > "$DIR/src.cgs" <<'EOS'
DEFINITION <demo8051_current.txt>
XDATA_GAP_MAP
{
  0200H 0100H *** GAP ***
}
ENTRY "Patch Call" = "call" { "Target" = 0x1234 }
ENTRY "Code Patch" = "p1" { "Patch in address" = RELOCATABLE(0x1000)
  CODE { :0410000012100022A8 INTERNAL_ADDR_REF(0x1001 = 0x1000) } }
ENTRY "Serial Number" { }
EOS

# A parse that is no release gives release parameters the value 0.
"$HWDEV" cfg parse "$DIR/src.cgs" --map "$DIR/src.MAP" | tr -d '\r' > "$DIR/parse.out"
expect "parse succeeds" "$([ ${PIPESTATUS[0]} = 0 ] && echo yes || echo no)"
expect "release parameter" "$(has "$DIR/parse.out" "RECORD 00010031 07 28 00 07 00 00 00 00")"
expect "first record" "$(has "$DIR/parse.out" "RECORD 0001001E 05 24 00 05 34 12")"
expect "relocated patch" "$(has "$DIR/parse.out" "RECORD 00010023 0E 21 00 0E 00 02 00 02 00 00 04 12 02 00 22")"
expect "end record" "$(has "$DIR/parse.out" "RECORD 00010038 03 7F 00 03")"
expect "gap left" "$(has "$DIR/parse.out" "GAP 0204-02FF")"
expect "note" "$(has "$DIR/parse.out" '#     "Patch in address" -> 0x0200')"
line=$(printf '%-70.70s   0x%08X                  %-30.30s    %6d (0x%04X)    %s' "Target" $((0x10021)) "0x1234" 2 2 "34 12 ")
expect "map line" "$(has "$DIR/src.MAP" "$line")"

# A quoted definition beside a source named relative to the current folder.
mkdir -p "$DIR/rel"
cp "$DEFS/demo8051_aa.hdf" "$DIR/rel/my8051.hdf"
printf 'DEFINITION "my8051.hdf"\nENTRY "Patch Call" { INCLUDE "value.inc" }\n' > "$DIR/rel/rel.cgs"
printf '"Target" = 0x1234\n' > "$DIR/rel/value.inc"
(cd "$DIR/rel" && "$HWDEV" cfg parse rel.cgs) | tr -d '\r' > "$DIR/rel.out"
expect "relative source with a quoted definition" "$([ ${PIPESTATUS[0]} = 0 ] && echo yes || echo no)"
expect "its include is read" "$(has "$DIR/rel.out" "RECORD 0001001E 05 24 00 05 34 12")"

out=$("$HWDEV" cfg release "$DIR/src.cgs" "$DIR/src.cgr" --arch 8051 | tail -n 2)
expect "a release needs its release parameter" "$([ "$out" = $'Missing parameter "Serial"\nMissing parameter (E0010070)' ] && echo yes || echo no)"
"$HWDEV" cfg release "$DIR/src.cgs" "$DIR/src.cgr" --arch 8051 Serial=0x123456 > /dev/null
expect "release" "$([ $? = 0 ] && [ -s "$DIR/src.cgr" ] && echo yes || echo no)"
expect "released parameter" "$(head -n 3 "$DIR/src.cgr" | tr -d '\r' | grep -c '^:0780310228000756341200' | sed 's/^1$/yes/')"
expect "release ends" "$(tail -c 200 "$DIR/src.cgr" | tr -d '\r' | grep -c '^#    0204H-02FFH, length=00FCH$' | sed 's/^1$/yes/')"

out=$("$HWDEV" cfg release "$DIR/src.cgr" "$DIR/x.cgr" --arch 8051)
expect "a .cgr source is refused" "$([ "$out" = $'Only Config Data Source (.cgs) files can be used for release.\nInvalid configuration data file (E00100C0)' ] && echo yes || echo no)"
out=$("$HWDEV" cfg release "$DIR/src.cgs" "$DIR/x.cgr" --arch arm)
expect "architecture arm is refused" "$([ "$out" = $'Invalid parameter "Architecture"\nInvalid parameter (E001007C)' ] && echo yes || echo no)"

exit $((failures > 0))
