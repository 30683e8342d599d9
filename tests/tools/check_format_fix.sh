#!/usr/bin/env bash
# The format check in a repository of its own: an unstaged badly formatted
# edit is reported, and the fix command the check prints mends it.
set -u
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
command -v clang-format >/dev/null && git clang-format -h >/dev/null 2>&1 || { echo "skipped: no git clang-format"; exit 0; }
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

cd "$DIR"
git init -q . && git config user.email t@example.invalid && git config user.name t
mkdir tools
cp "$TOP/tools/check-format.sh" tools/ && cp "$TOP/.clang-format" .
printf 'int Sum(int a, int b) { return a + b; }\n' > sum.cpp
git add -A && git commit -qm base
git rev-parse HEAD > tools/format-base
git add -A && git commit -qm "the base"
printf 'int Sum(int a, int b) { return a + b; }\nint   Twice( int a ){return 2*a;}\n' > sum.cpp

out=$(sh tools/check-format.sh 2>&1) && fail "the unstaged edit is reported: [$out]"
fix=$(sed -n 's/^To fix: //p' <<<"$out")
[ -n "$fix" ] || fail "a fix is suggested: [$out]"
(eval "$fix") >/dev/null 2>&1 || fail "the suggested fix runs on the unstaged edit: $fix"
out=$(sh tools/check-format.sh 2>&1) || fail "after the fix the check passes: [$out]"
grep -q '^int Twice(int a) { return 2 \* a; }$' sum.cpp || fail "the edit is formatted: [$(cat sum.cpp)]"

[ "$failures" = 0 ] && echo "all passed"
exit "$failures"
