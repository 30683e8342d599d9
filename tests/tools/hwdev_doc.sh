#!/usr/bin/env bash
# hwdev doc: the HTML page of a definition file for a chip, the refused chip
# names and the failure of an unwritable page, as a process.
set -u
HWDEV="$1"
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
mkdir -p "$HARPWISE_PROGRAM_DIR" "$DIR/defs"
cp "$HERE/../hcidefdb/data/hcidef_sample.txt" "$DIR/defs/HCIDef.txt"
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

expect() {  # expect NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

PAGE="$DIR/page.html"
check doc-written 0 "" -- "$HWDEV" doc "$DIR/defs/HCIDef.txt" --chip JQN2091 "$PAGE"
expect doc-one-title [ "$(grep -o '<title>JQN2091 Commands and Events</title>' "$PAGE" | wc -l)" = 1 ]
expect doc-ends [ "$(tail -n 2 "$PAGE" | tr '\n' '|')" = "</body>|</html>|" ]

check doc-lower-case 1 "An invalid chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0." -- \
  "$HWDEV" doc "$DIR/defs/HCIDef.txt" --chip jqn2091 "$DIR/refused.html"
expect doc-refused-writes-nothing [ ! -e "$DIR/refused.html" ]
check doc-empty-chip 1 "No chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0." -- \
  "$HWDEV" doc "$DIR/defs/HCIDef.txt" --chip "" "$DIR/refused.html"
check doc-no-chip 2 "" -- "$HWDEV" doc "$DIR/defs/HCIDef.txt" "$DIR/refused.html"

out=$("$HWDEV" doc "$DIR/defs/HCIDef.txt" --chip JQN4512B0 "$DIR/missing/page.html" 2>/dev/null)
rc=$?
prefixed=no
[[ "$out" == "Creating the documentation file failed: "* ]] && prefixed=yes
expect doc-unwritable [ "$rc/$prefixed" = "1/yes" ]

# The page in a real browser, when one is installed (not by default).
if [ -x /usr/bin/chromium ]; then
  dom=$(/usr/bin/chromium --headless --no-sandbox --disable-gpu --user-data-dir="$DIR/chromium" \
    --dump-dom "file://$PAGE" 2>/dev/null)
  read_back=no
  [[ "$dom" == *"3. Supported Events"* ]] && read_back=yes
  expect doc-browser-reads-page [ "$read_back" = yes ]
else
  echo "skip doc-browser: /usr/bin/chromium is not installed"
fi

[ "$failures" = 0 ]
