#!/usr/bin/env bash
# hwdev encode and decode as processes: packet bytes, field listings, the
# reports and status texts of refused input, and the exit codes.
set -u
HWDEV="$1"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
export TMPDIR="$DIR"
mkdir -p "$HARPWISE_PROGRAM_DIR"
failures=0

check() {  # check NAME EXPECTED_RC EXPECTED_STDOUT -- command...
  local name="$1" want_rc="$2" want_out="$3"
  shift 4
  local out rc
  out=$("$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    echo "FAIL $name: rc=$rc (want $want_rc) out=[$out] (want [$want_out])"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

DEFS="$DIR/defs.txt"
cat > "$DEFS" <<'DEFS_END'
SECTION "Controller" 0x03
{
  COMMAND "Reset" 0x0003
  {
  }
  COMMAND "Names" 0x0015
  {
    PARAM "X" uint8;
    PARAM "Mask" uint8 bitmap { {0x01, "A"}, {0x02, "B"}, {0x04, "C"} };
    PARAM "BD_ADDR" bdaddr;
  }
}
EVENT "Mask Event" 0x08
{
  PARAM "Mask" uint8 bitmap { {0x01, "A"}, {0x02, "B"}, {0x04, "C"} };
  PARAM "I" int8;
}
DEFS_END

check encode-number 0 "03 0C 00" -- "$HWDEV" encode "$DEFS" opcode=0x0C03
check encode-name 0 "03 0C 00" -- "$HWDEV" encode "$DEFS" opcode=Reset
check encode-params 0 "15 0C 08 01 05 55 44 33 22 11 00" -- \
  "$HWDEV" encode "$DEFS" opcode=Names X=1 "Mask=A | C" BD_ADDR=001122334455
check encode-bounds 1 $'Numeric parameter out of bounds "X" value 256, min 0, max 255\nParameter value out of bounds (E0010078)' -- \
  "$HWDEV" encode "$DEFS" opcode=Names X=256 Mask=A BD_ADDR=001122334455
check encode-extra 1 $'Extra parameter "Foo"\nExtra parameter (E0010072)' -- \
  "$HWDEV" encode "$DEFS" opcode=Reset Foo=1
check decode-event 0 $'event = 8 (Mask Event)\nMask = 5 (A | C)\nI = -1' -- "$HWDEV" decode "$DEFS" event "08 02 05 FF"
check decode-command 0 $'opcode = 3093 (Names)\nX = 1\nMask = 5 (A | C)\nBD_ADDR = "001122334455"' -- \
  "$HWDEV" decode "$DEFS" command "15 0C 08 01 05 55 44 33 22 11 00"
check decode-unknown 1 "Unknown event code (E0010082)" -- "$HWDEV" decode "$DEFS" event "09 00"
check decode-short 1 "Data length mismatch (E0010086)" -- "$HWDEV" decode "$DEFS" event "08 05 05 FF"
check decode-usage 2 "" -- "$HWDEV" decode "$DEFS" packet "08 00"

if [ "$failures" != 0 ]; then
  echo "$failures failed"
  exit 1
fi
