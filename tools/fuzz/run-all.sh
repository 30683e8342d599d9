#!/usr/bin/env bash
# Runs every fuzz target in FOLDER for SECONDS each, starting from its seed
# corpus (tests/fuzz/<name>/), up to JOBS targets at a time (default: the
# number of cores). New corpus inputs go to a scratch folder, never into the
# tree; an input that makes a target fail is kept, with the target's log, in
# FOLDER/failures/<date and time of the run>/ and its path printed.
set -euo pipefail
folder="$1"
seconds="$2"
jobs="${3:-$(nproc)}"
top="$(cd "$(dirname "$0")/../.." && pwd)"
crashes="$(cd "$folder" && pwd)/failures/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$crashes"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob

run_target() {
  local target="$1" name
  name=$(basename "$target" _fuzz)
  mkdir -p "$scratch/$name"
  local seeds=()
  [ -d "$top/tests/fuzz/$name" ] && seeds=("$top/tests/fuzz/$name")
  if "$target" -max_total_time="$seconds" -artifact_prefix="$crashes/$name-" \
      "$scratch/$name" "${seeds[@]}" > "$scratch/$name.log" 2>&1; then
    echo "fuzzing $name for ${seconds}s: $(tail -1 "$scratch/$name.log")"
    return 0
  fi
  cp "$scratch/$name.log" "$crashes/$name.log"
  {
    tail -60 "$scratch/$name.log"
    echo "fuzz target $name failed; its log: $crashes/$name.log"
    for input in "$crashes/$name"-*; do echo "the input that failed it is kept: $input"; done
  } >&2
  return 1
}

declare -A names
failed=()
running=0
for target in "$folder"/*_fuzz; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n -p done_pid && status=0 || status=$?
    [ "$status" -eq 0 ] || failed+=("${names[$done_pid]}")
    running=$((running - 1))
  fi
  run_target "$target" &
  names[$!]=$(basename "$target" _fuzz)
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n -p done_pid && status=0 || status=$?
  [ "$status" -eq 0 ] || failed+=("${names[$done_pid]}")
  running=$((running - 1))
done
rmdir "$crashes" "$(dirname "$crashes")" 2>/dev/null || true
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs and logs in $crashes)" >&2
  exit 1
fi
