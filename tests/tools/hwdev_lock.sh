#!/usr/bin/env bash
# Named locks across processes through hwdev: a holder excludes others, and a
# holder killed with SIGKILL leaves no lock behind.
set -u
HWDEV="$1"
DIR=$(mktemp -d)
holder=""
cleanup() { [ -n "$holder" ] && kill -9 "$holder" 2>/dev/null; rm -rf "$DIR"; }
trap cleanup EXIT
export XDG_RUNTIME_DIR="$DIR"
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

NAME="Harpwise Server Single Running Instance"
"$HWDEV" lock exists "$NAME" >/dev/null && fail "exists before anyone holds it"

"$HWDEV" lock hold "$NAME" 60 > "$DIR/holder.out" &
holder=$!
for _ in $(seq 1 200); do grep -q held "$DIR/holder.out" 2>/dev/null && break; sleep 0.05; done
grep -q held "$DIR/holder.out" || fail "holder never reported held"

"$HWDEV" lock exists "$NAME" >/dev/null || fail "exists while held"
[ "$("$HWDEV" lock create "$NAME")" = "already exists" ] || fail "create reports already exists"
out=$("$HWDEV" lock wait "$NAME" 100); rc=$?
[ "$out" = "timeout" ] && [ "$rc" = 1 ] || fail "wait while held: $out rc=$rc"

kill -9 "$holder"; wait "$holder" 2>/dev/null; holder=""
"$HWDEV" lock exists "$NAME" >/dev/null && fail "lock left behind by a killed holder"
[ "$("$HWDEV" lock wait "$NAME" 100)" = "acquired" ] || fail "wait after the holder died"
[ "$("$HWDEV" lock create "$NAME")" = "created" ] || fail "create when nobody holds it"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all passed"
