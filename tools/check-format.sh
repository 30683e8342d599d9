#!/bin/sh
# Checks that the C and C++ lines changed since the recorded base commit
# (tools/format-base: the commit at which the tree's style file, .clang-format,
# was adopted) are formatted as clang-format formats them. Only changed lines
# count: the tree is not reformatted as a whole. Committed and uncommitted
# changes count alike, so this works the same on a clean clone in CI and in a
# working tree.
#
# To fix what it reports (unstaged edits too; a moved file only where it was
# edited):
#   git diff -M -U0 $(cat tools/format-base) | clang-format-diff -p1 -i
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"

base=$(cat tools/format-base)
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check-format: base commit $base is not in this clone (a shallow clone needs more depth)" >&2
  exit 1
fi
# Renames are followed (-M): a file moved to another folder brings no changed
# lines of its own, only those edited in it.
out=$(git diff -M -U0 --no-color "$base" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | clang-format-diff -p1 2>&1 || true)
# Files not added to git yet are new: every line of them counts.
for f in $(git ls-files --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'); do
  if ! clang-format "$f" | cmp -s - "$f"; then
    out="$out
$f (not added to git yet) is not formatted: clang-format -i $f"
  fi
done
if [ -z "$out" ]; then
  echo "format: the lines changed since ${base%"${base#???????????}"} are formatted"
  exit 0
fi
echo "Lines changed since $base are not formatted as .clang-format says:" >&2
printf '%s\n' "$out" >&2
echo "To fix: git diff -M -U0 --no-color \$(cat tools/format-base) -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | clang-format-diff -p1 -i" >&2
exit 1
