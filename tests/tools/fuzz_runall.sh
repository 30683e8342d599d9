#!/usr/bin/env bash
# The fuzz driver with stand-in targets: targets run side by side, a failing
# target's input is kept and its path printed, and the run fails.
set -u
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# Each of the two targets waits until the other has started: the run ends
# only when they ran at the same time (the bound keeps a serial run from
# hanging; it fails then).
mkdir -p "$DIR/targets"
for name in first second; do
  other=$([ "$name" = first ] && echo second || echo first)
  cat > "$DIR/targets/${name}_fuzz" <<EOS
#!/bin/sh
touch "$DIR/started-$name"
for i in \$(seq 1 3000); do [ -e "$DIR/started-$other" ] && exit 0; sleep 0.01; done
exit 1
EOS
done
cat > "$DIR/targets/broken_fuzz" <<'EOS'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in -artifact_prefix=*) prefix=${argument#-artifact_prefix=} ;; esac
done
printf 'the bytes that broke it' > "${prefix}crash-0123abcd"
echo "==1== ERROR: a stand-in failure"
exit 1
EOS
chmod +x "$DIR/targets"/*_fuzz

out=$(bash "$TOP/tools/fuzz/run-all.sh" "$DIR/targets" 1 3 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "a failing target fails the run (rc=$rc)"
grep -q "fuzzing first for 1s" <<<"$out" && grep -q "fuzzing second for 1s" <<<"$out" ||
  fail "the two targets that wait for each other both passed: [$out]"
kept=$(sed -n 's/^the input that failed it is kept: //p' <<<"$out")
case "$kept" in
  "$DIR/targets/failures/"*/broken-crash-0123abcd) ;;
  *) fail "the kept input's path is printed: [$out]" ;;
esac
[ "$(cat "$kept" 2>/dev/null)" = "the bytes that broke it" ] || fail "the input is kept at $kept"
grep -q "a stand-in failure" <<<"$out" || fail "the end of the failing target's log is shown"
grep -q "fuzz targets that failed: broken" <<<"$out" || fail "the failed target is named: [$out]"

rm "$DIR/targets/broken_fuzz" "$DIR/started-"*
out=$(bash "$TOP/tools/fuzz/run-all.sh" "$DIR/targets" 1 2 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "passing targets pass the run (rc=$rc): [$out]"

[ "$failures" = 0 ] && echo "all passed"
exit "$failures"
