#!/usr/bin/env bash
# Every hwdev command of the README's developer tool section, run as written
# from a folder that sees the tree's examples/ and tests/ (so that the files
# the commands write stay in it), with the exit code each should give. A
# command of the README that is missing here fails the test: add it.
set -u
HWDEV="$1"
BUILD_KIND="${2:-plain}"
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
export XDG_RUNTIME_DIR="$DIR/run"
mkdir -p "$HARPWISE_PROGRAM_DIR" "$XDG_RUNTIME_DIR" "$DIR/bin" "$DIR/work"
chmod 700 "$XDG_RUNTIME_DIR"
ln -s "$HWDEV" "$DIR/bin/hwdev"
ln -s "$TOP/examples" "$DIR/work/examples"
ln -s "$TOP/tests" "$DIR/work/tests"
failures=0

# The README's command (its start) and the exit code it gives.
declare -A want=(
  ["hwdev status"]=0 ["hwdev bytes"]=0 ["hwdev u32"]=0 ["hwdev store set"]=0
  ["hwdev assert"]=254 ["hwdev crash segv"]=crash ["hwdev lock hold"]=0 ["hwdev lex"]=0 ["hwdev parse"]=0
  ["hwdev cfg parse"]=0 ["hwdev cfg release"]=0 ["hwdev image load"]=0 ["hwdev image write"]=0
  ["hwdev hcd show"]=0
)

commands=$(sed -n '/^## Developer tool$/,/^## /{/^    hwdev /s/^    //p}' "$TOP/README.md")
[ "$(grep -c . <<<"$commands")" -ge 10 ] || { echo "FAIL the README's hwdev commands were not found"; exit 1; }
while IFS= read -r command; do
  key=""
  for start in "${!want[@]}"; do
    case "$command" in "$start"*) [ ${#start} -gt ${#key} ] && key=$start ;; esac
  done
  if [ -z "$key" ]; then
    echo "FAIL no exit code known for the README's command: $command"
    failures=$((failures + 1))
    continue
  fi
  out=$(cd "$DIR/work" && PWD="$DIR/work" PATH="$DIR/bin:$PATH" bash -c "$command" 2>&1)
  rc=$?
  if [ "${want[$key]}" = crash ]; then
    # The sanitizers stop a crash first and end the process themselves.
    if [ "$BUILD_KIND" = asan ]; then
      ok=$([ "$rc" -ne 0 ] && echo yes)
    else
      ok=$([ "$rc" -ge 128 ] && echo yes)
    fi
  else
    ok=$([ "$rc" = "${want[$key]}" ] && echo yes)
  fi
  if [ "$ok" = yes ]; then
    echo "ok   $command"
  else
    echo "FAIL $command: rc=$rc (want ${want[$key]}): $out"
    failures=$((failures + 1))
  fi
done <<<"$commands"

# What the commands wrote.
for file in board.MAP board.cgr firmware.jhx; do
  [ -s "$DIR/work/$file" ] || { echo "FAIL $file was not written"; failures=$((failures + 1)); }
done
exit $((failures > 0))
