#!/usr/bin/env bash
# hwdev image and hcd as processes: records printed, re-blocking, flat
# binaries, written files and the readers' exact failure texts.
set -u
HWDEV="$1"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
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

printf ':020000040001F9\r\n:0400100001020304E2\r\n:0400140005060708CE\r\n:00000001FF\r\n' > "$DIR/a.hex"
check load 0 "0x00010010   8 01 02 03 04 05 06 07 08" -- "$HWDEV" image load "$DIR/a.hex"
check reblock 0 "0x00010010   3 01 02 03
0x00010013   3 04 05 06
0x00010016   2 07 08" -- "$HWDEV" image load "$DIR/a.hex" --max 3
check flatten 0 "" -- "$HWDEV" image flatten "$DIR/a.hex" "$DIR/a.bin" --base 0x1000E --fill 0xFF
check flatten-bytes 0 "ffff0102030405060708" -- bash -c "od -An -tx1 -v '$DIR/a.bin' | tr -d ' \n'"
check write-jhx 0 "" -- "$HWDEV" image write "$DIR/a.hex" "$DIR/a.jhx" --out-jhx
check jhx-text 0 ":08801002010203040506070842:00000001FF" -- tr -d '\r\n' < "$DIR/a.jhx"
check read-jhx 0 "0x00010010   8 01 02 03 04 05 06 07 08" -- "$HWDEV" image load "$DIR/a.jhx" --jhx
check write-hex 0 "" -- "$HWDEV" image write "$DIR/a.jhx" "$DIR/b.hex" --jhx
check hex-text 0 ":020000040001F9:080010000102030405060708C4:00000001FF" -- tr -d '\r\n' < "$DIR/b.hex"

printf ':0400100001020304E2\r\n:0400100001020304E3\r\n' > "$DIR/bad.hex"
check checksum 1 "Invalid hex file: invalid checksum on line 2
Invalid hex file (E00100C1)" -- "$HWDEV" image load "$DIR/bad.hex"
printf ':0400100001020304E2\n' > "$DIR/cut.hex"
check no-end-record 1 "Invalid hex file: colon expected on line 2
Invalid hex file (E00100C1)" -- "$HWDEV" image load "$DIR/cut.hex"
printf ':0400100001020304E2\r\n:0200120003FFEA\r\n:00000001FF\r\n' > "$DIR/overlap.hex"
check overlap 1 "The hex record at 0x0012 with length 0x2 overlaps one at 0x0010 with length 0x4.  Although this is expected, the overlapping data must and usually does match, but a mismatching overlap was detected.
Hex data is overlapping and mismatched (E00100C3)" -- "$HWDEV" image load "$DIR/overlap.hex"
printf ':0200000400807A\r\n:0100000001FE\r\n:00000001FF\r\n' > "$DIR/high.hex"
check jhx-no-bank 1 "Address out of range (E00100C2)" -- "$HWDEV" image write "$DIR/high.hex" "$DIR/high.jhx" --out-jhx
check jhx-no-bank-nothing-left 0 "0" -- bash -c "ls '$DIR' | grep -c '^high.jhx'; true"

printf 'HCD meta info version=1\r\n{\r\nobject="config data";\r\nentry_point=0x2000;\r\n}\r\n\x4c\xfc\x06\x00\x20\x00\x00\x11\x22\x4c\xfc\x06\x02\x20\x00\x00\x33\x44' > "$DIR/a.hcd"
check hcd-show 0 'meta object = "config data"
meta entry_point = 0x2000
commands 2
command 0: opcode 0xFC4C length 6: 00 20 00 00 11 22
command 1: opcode 0xFC4C length 6: 02 20 00 00 33 44' -- "$HWDEV" hcd show "$DIR/a.hcd"
check hcd-ram 0 "0x44332211" -- "$HWDEV" hcd ram "$DIR/a.hcd" 0x2000
check hcd-ram-missing 1 "no value at 0x00002001" -- "$HWDEV" hcd ram "$DIR/a.hcd" 0x2001
check hcd-patch 0 "command 0: opcode 0xFC4C length 6: 00 20 00 00 DD CC
command 1: opcode 0xFC4C length 6: 02 20 00 00 BB AA" -- "$HWDEV" hcd patch "$DIR/a.hcd" 0x2000 0xAABBCCDD
printf 'HCD meta info version=2\r\n{\r\n}\r\n\x01\x02\x00' > "$DIR/v2.hcd"
check hcd-version 1 "Unrecognized HCD (HCI download) file meta info content (E00100C6)" -- "$HWDEV" hcd show "$DIR/v2.hcd"
: > "$DIR/empty.hcd"
check hcd-empty 1 "Invalid HCD (HCI download) file (E00100C4)" -- "$HWDEV" hcd show "$DIR/empty.hcd"
# A file larger than any controller's RAM is refused before it is read (a
# sparse file of 1 GiB: read, it would be 358 million commands).
truncate -s 1G "$DIR/huge.hcd"
check hcd-too-large 1 "File too large (E0000026) An HCD file is read up to 64 MiB (67108864 bytes); this one holds 1073741824 bytes." -- "$HWDEV" hcd show "$DIR/huge.hcd"

[ "$failures" = 0 ]
