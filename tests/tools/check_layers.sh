#!/usr/bin/env bash
# The layer check over a small tree of its own: one header in every folder of
# the order passes; an include that goes up, two folders that include each
# other and a folder the order lacks each fail, naming the file and include.
set -u
CHECK="$(cd "$(dirname "$0")/../.." && pwd)/tools/check-layers.sh"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

mapfile -t order < <("$CHECK" --order)
[ "${#order[@]}" -gt 10 ] || fail "the order lists ${#order[@]} folders"
bottom=${order[0]}
top=${order[${#order[@]} - 1]}

fresh_tree() {
  rm -rf "$DIR/tree"
  for folder in "${order[@]}"; do
    mkdir -p "$DIR/tree/src/$folder"
    echo '#pragma once' > "$DIR/tree/src/$folder/part.h"
  done
}

fresh_tree
# Downward includes, a file of the own folder and a system header are fine.
printf '#include "%s/part.h"\n#include "part.h"\n#include <vector>\n' "$bottom" >> "$DIR/tree/src/$top/part.h"
out=$("$CHECK" "$DIR/tree" 2>&1) || fail "a tree in order is refused: $out"

fresh_tree
printf '#include "%s/part.h"\n' "$top" > "$DIR/tree/src/$bottom/low.cpp"
out=$("$CHECK" "$DIR/tree" 2>&1) && fail "an upward include passes"
grep -q "src/$bottom/low.cpp:1: #include \"$top/part.h\"" <<< "$out" || fail "upward include not named: $out"

fresh_tree
printf '#include "%s/part.h"\n' "$top" > "$DIR/tree/src/$bottom/low.cpp"
printf '#include "%s/part.h"\n' "$bottom" > "$DIR/tree/src/$top/high.cpp"
out=$("$CHECK" "$DIR/tree" 2>&1) && fail "two folders including each other pass"
grep -q "src/$bottom/ and src/$top/ include each other" <<< "$out" || fail "the circle is not named: $out"
grep -q "src/$top/high.cpp:1" <<< "$out" || fail "the circle's downward include is not named: $out"

fresh_tree
mkdir -p "$DIR/tree/src/unlisted"
echo '#pragma once' > "$DIR/tree/src/unlisted/extra.h"
out=$("$CHECK" "$DIR/tree" 2>&1) && fail "a folder outside the order passes"
grep -q "src/unlisted/ holds sources but is not in the order" <<< "$out" || fail "unlisted folder not named: $out"

fresh_tree
rm -rf "$DIR/tree/src/$top"
out=$("$CHECK" "$DIR/tree" 2>&1) && fail "a missing folder of the order passes"
grep -q "names src/$top/" <<< "$out" || fail "missing folder not named: $out"

[ "$failures" = 0 ] && echo "check-layers: all cases pass"
exit "$failures"
