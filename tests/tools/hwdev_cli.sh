#!/usr/bin/env bash
# hwdev as a process: exact texts, exit codes, the store, scrambled files, the
# assertion log and crash reports.
set -u
HWDEV="$1"
BUILD_KIND="${2:-plain}"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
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

check status-prefix 0 "Open transport failed: Device not present (E0010051)" -- \
  "$HWDEV" status E0010051 --prefix "Open transport failed: "
check status-errno-block 0 "Permission denied (E0000011)" -- "$HWDEV" status E0000011
check status-unknown 0 "Unknown error (E0000000)" -- "$HWDEV" status E0000000
check status-0x 0 "Device not present (E0010051)" -- "$HWDEV" status 0xE0010051

check bytes-hex 0 "00 7A FF" -- "$HWDEV" bytes $'<hex>\n00 7A FF\n</hex>'
check bytes-dec 0 "0A 14 1E" -- "$HWDEV" bytes "<dec>10 20 30</dec>"
check bytes-forms 0 "00 FF 7E" -- "$HWDEV" bytes "0x0, 0xFF, 0x7e"
check bytes-ambiguous 1 "Data could be intended as hex, so <dec> </dec> or <hex> </hex> is required to verify the intended numerical system. (line 0)" -- \
  "$HWDEV" bytes "10 20 30"

check u32-max 0 "4294967295" -- "$HWDEV" u32 4294967295
check u32-over 1 "invalid (stopped at 429496729)" -- "$HWDEV" u32 4294967296
check i32-pattern 0 "-1" -- "$HWDEV" i32 0xFFFFFFFF

KEY='Software\Corvanta\Harpwise\MAXIDLETIMEOUTSEC'
check store-absent 1 "absent" -- "$HWDEV" store has machine "$KEY"
check store-set 0 "stored" -- "$HWDEV" store set machine "$KEY" "" 30 dword
check store-has 0 "present" -- "$HWDEV" store has machine "$KEY"
check store-case 0 "dword 30 (0x0000001E)" -- "$HWDEV" store get machine 'software\corvanta\harpwise\maxidletimeoutsec' ""
check store-sz 0 "stored" -- "$HWDEV" store set user 'Software\Corvanta\Harpwise' Path "/opt/a b=c"
check store-sz-get 0 "sz /opt/a b=c" -- "$HWDEV" store get user 'Software\Corvanta\Harpwise' Path
check store-binary 0 "stored" -- "$HWDEV" store set user 'Software\Corvanta\Harpwise' Prefs "00 01 FF" binary
check store-binary-get 0 "binary 00 01 FF" -- "$HWDEV" store get user 'Software\Corvanta\Harpwise' Prefs
check store-user-scope-apart 1 "absent" -- "$HWDEV" store has user "$KEY"
check store-delete-value 0 "deleted" -- "$HWDEV" store delete user 'Software\Corvanta\Harpwise' Path
"$HWDEV" store get user 'Software\Corvanta\Harpwise' Path >/dev/null 2>&1 && { echo "FAIL value still there"; failures=$((failures+1)); }
check store-delete-key 0 "deleted" -- "$HWDEV" store delete machine "$KEY"
check store-gone 1 "absent" -- "$HWDEV" store has machine "$KEY"
"$HWDEV" store create user 'Software\..\..\escape' >/dev/null 2>&1 && { echo "FAIL dot-dot key accepted"; failures=$((failures+1)); }
[ -e "$DIR/escape" ] && { echo "FAIL store escaped its root"; failures=$((failures+1)); }

# Scrambled files read back through the buffered file with the key.
head -c 10000 /dev/urandom > "$DIR/plain.bin"
"$HWDEV" scramble "$DIR/plain.bin" "$DIR/scrambled.bin" || { echo "FAIL scramble"; failures=$((failures+1)); }
"$HWDEV" readfile "$DIR/scrambled.bin" --scrambled > "$DIR/back.bin"
if cmp -s "$DIR/plain.bin" "$DIR/back.bin" && ! cmp -s "$DIR/plain.bin" "$DIR/scrambled.bin"; then
  echo "ok   scramble-roundtrip"
else
  echo "FAIL scramble-roundtrip"; failures=$((failures+1))
fi

# An assertion under ASSERTQUIT ends the process with 254, logged with CR LF line ends.
"$HWDEV" assert 'x > 0 && 100%' --quit --reason "the reason" >/dev/null 2>&1
rc=$?
LOG="$HARPWISE_PROGRAM_DIR/AssertLog.txt"
if [ "$rc" = 254 ] && grep -q $'^Expression: x > 0 && 100%\r$' "$LOG" \
   && grep -q $'^---- ASSERT LOG OPENED ----\r$' "$LOG" && grep -q $'^the reason\r$' "$LOG"; then
  echo "ok   assert-quit"
else
  echo "FAIL assert-quit rc=$rc"; cat -A "$LOG" 2>/dev/null | head -20; failures=$((failures+1))
fi

# Crashes are reported in the log before the process ends. Under the
# sanitizers, their own handlers take the fault and the oversized allocation.
if [ "$BUILD_KIND" = asan ]; then
  echo "skip crash-segv and crash-badalloc: the sanitizers handle them in this build"
else
"$HWDEV" crash segv >/dev/null 2>&1
rc=$?
if [ "$rc" -ge 128 ] && grep -q $'^Expression: Access violation' "$LOG"; then
  echo "ok   crash-segv"
else
  echo "FAIL crash-segv rc=$rc"; failures=$((failures+1))
fi
fi
"$HWDEV" crash throw >/dev/null 2>&1
rc=$?
if [ "$rc" = 254 ] && grep -q 'hwdev crash throw' "$LOG"; then
  echo "ok   crash-throw"
else
  echo "FAIL crash-throw rc=$rc"; failures=$((failures+1))
fi
if [ "$BUILD_KIND" != asan ]; then
"$HWDEV" crash badalloc >/dev/null 2>&1
rc=$?
if [ "$rc" = 254 ] && grep -q 'Insufficient free memory to satisfy allocation request' "$LOG"; then
  echo "ok   crash-badalloc"
else
  echo "FAIL crash-badalloc rc=$rc"; failures=$((failures+1))
fi
fi
"$HWDEV" crash stack >/dev/null 2>&1
rc=$?
if [ "$rc" = 254 ] && grep -q 'Stack overflow' "$LOG"; then
  echo "ok   crash-stack"
else
  echo "FAIL crash-stack rc=$rc"; failures=$((failures+1))
fi

# Help and the messages for what does not fit: the exit code and the first
# lines of the standard error.
check_err() {  # check_err NAME EXPECTED_RC EXPECTED_STDERR_START -- command...
  local name="$1" want_rc="$2" want_err="$3"
  shift 4
  local err rc
  err=$("$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "${err:0:${#want_err}}" != "$want_err" ]; then
    echo "FAIL $name: rc=$rc (want $want_rc) stderr=[$err] (want it to start [$want_err])"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
check_err unknown-command 2 "hwdev: unknown command stauts
the nearest command, status:
  status <hex> [--prefix TEXT]        the text of a status code
(hwdev --help lists them all)" -- "$HWDEV" stauts E0010051
check_err unknown-command-near-lock 2 "hwdev: unknown command lok
the nearest command, lock:
  lock hold <name> <seconds>" -- "$HWDEV" lok hold x 1
check_err arguments-named 2 "hwdev i32: these arguments do not fit: '1' '2'
usage:
  u32 <text> | i32 <text>" -- "$HWDEV" i32 1 2
check_err no-arguments 2 "hwdev status: these arguments do not fit: none" -- "$HWDEV" status
check_err bad-number-named 2 "hwdev lock: <seconds> 'soon' is not a number" -- "$HWDEV" lock hold x soon
check_err u32-out-of-range 1 "hwdev u32: 0x1FFFFFFFF is out of range (0 to 4294967295, 0xFFFFFFFF)" -- \
  "$HWDEV" u32 0x1FFFFFFFF
check_err i32-out-of-range 1 "hwdev i32: 2147483648 is out of range" -- "$HWDEV" i32 2147483648
check_err store-get-names-the-value 1 "hwdev store: no value Nope of Software\\Corvanta\\Harpwise (machine scope)" -- \
  "$HWDEV" store get machine 'Software\Corvanta\Harpwise' Nope
check_err image-names-the-path 1 "hwdev image: cannot open $DIR/missing.hex" -- "$HWDEV" image load "$DIR/missing.hex"
check_err image-max-named 2 "hwdev image: --max '999' is not a number from 1 to 255" -- "$HWDEV" image load x --max 999
check_err cfg-pair-named 2 "hwdev cfg: 'Serial5' is not name=number" -- "$HWDEV" cfg release a.cgs b.cgr Serial5
check_err hcd-address-named 2 "hwdev hcd: <address> 'zz' is not a number" -- "$HWDEV" hcd ram a.hcd zz
check_err burn-pair-named 2 "hwdev burn: 'Source_Image' is not name=value" -- "$HWDEV" burn Source_Image
for help in --help -h help; do
  out=$("$HWDEV" "$help" 2>/dev/null)
  rc=$?
  if [ "$rc" = 0 ] && grep -q '^usage: hwdev <command>' <<<"$out" && grep -q '^  cfg parse|map|release' <<<"$out"; then
    echo "ok   help $help"
  else
    echo "FAIL help $help: rc=$rc out=[$out]"; failures=$((failures + 1))
  fi
done
out=$("$HWDEV" u32 12x 2>&1 >/dev/null)
[ -z "$out" ] && echo "ok   u32-not-a-number-says-no-range" || { echo "FAIL u32 12x: [$out]"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
