#!/usr/bin/env bash
# Runs every fuzz target in FOLDER for SECONDS each, starting from its seed
# corpus (tests/fuzz/<name>/); new inputs go to a scratch folder, never into the tree.
set -euo pipefail
folder="$1"
seconds="$2"
top="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
for target in "$folder"/*_fuzz; do
  name=$(basename "$target" _fuzz)
  mkdir -p "$scratch/$name"
  seeds=()
  [ -d "$top/tests/fuzz/$name" ] && seeds=("$top/tests/fuzz/$name")
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -artifact_prefix="$scratch/" \
      "$scratch/$name" "${seeds[@]}" > "$scratch/$name.log" 2>&1; then
    tail -60 "$scratch/$name.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  tail -2 "$scratch/$name.log"
done
