#!/usr/bin/env bash
# The HTML page of the shipped HCIDef.txt in a real browser: headless
# Chromium reads it back (--dump-dom), logs no console error, and draws it; the
# screenshot is kept in the test's folder (the working folder of the test run).
# The browser is installed when it is missing; only when that is impossible is
# the check skipped.
set -u
HWDEV="$1"
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export HARPWISE_REGISTRY_DIR="$DIR/registry"
export HARPWISE_PROGRAM_DIR="$DIR/program"
mkdir -p "$HARPWISE_PROGRAM_DIR" "$DIR/home"
failures=0

expect() {  # expect NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

CHROMIUM=$(command -v chromium || true)
if [ -z "$CHROMIUM" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >"$DIR/install.log" 2>&1 ||
    { apt-get update -qq >>"$DIR/install.log" 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >>"$DIR/install.log" 2>&1; }
  CHROMIUM=$(command -v chromium || true)
fi
if [ -z "$CHROMIUM" ]; then
  echo "skip doc-chromium: the chromium package is not installed and cannot be installed here"
  exit 0
fi

PAGE="$DIR/HCIDef.html"
"$HWDEV" doc "$HERE/../../defs/HCIDef.txt" --chip JQN2091 "$PAGE" >"$DIR/doc.out" 2>&1
expect doc-written [ -s "$PAGE" ]

# The page is our own generated file, read from disk; as root the browser
# needs its sandbox off.
browser() {
  HOME="$DIR/home" "$CHROMIUM" --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions \
    --user-data-dir="$DIR/profile" --enable-logging=stderr --v=0 "$@"
}

browser --dump-dom "file://$PAGE" >"$DIR/dom.html" 2>"$DIR/dom.log"
expect dom-has-title grep -q '<title>JQN2091 Commands and Events</title>' "$DIR/dom.html"
expect dom-has-events grep -q '3. Supported Events' "$DIR/dom.html"
expect dom-has-definitions grep -q 'id="CMDDEF ' "$DIR/dom.html"
if grep -E 'Uncaught|CONSOLE' "$DIR/dom.log" >"$DIR/console.txt"; then
  echo "console messages:"
  cat "$DIR/console.txt"
  failures=$((failures + 1))
else
  echo "ok   no-console-errors"
fi

SHOT="$PWD/hwdev_doc_chromium.png"
rm -f "$SHOT"
browser --screenshot="$SHOT" --window-size=1280,2000 "file://$PAGE" >"$DIR/shot.out" 2>"$DIR/shot.log"
expect screenshot-written [ -s "$SHOT" ]
# A PNG file begins with its eight-byte signature.
expect screenshot-is-png [ "$(head -c 8 "$SHOT" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
if grep -E 'Uncaught|CONSOLE' "$DIR/shot.log"; then failures=$((failures + 1)); fi
echo "screenshot: $SHOT"

[ "$failures" = 0 ]
