#!/usr/bin/env bash
# Runs every fuzz target of a build folder (the names in its fuzz_targets.txt)
# for SECONDS each. A target starts from its seeds in tools/fuzz/corpus/<name>
# when there are any and keeps what it finds in <build>/corpus/<name>. A
# finding stops that target (the others still run), is kept in the build
# folder as <name>-crash-* etc., and fails the run.
#   run_fuzz.sh BUILD_DIR SECONDS
set -u
build=$1 seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$build/fuzz_targets.txt" ]; then
  echo "$build/fuzz_targets.txt is missing: configure $build with -DQLB_FUZZ=ON or -DQLB_BUILD_FUZZ_TARGETS=ON" >&2
  exit 2
fi
status=0
while read -r name; do
  [ -n "$name" ] || continue
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/tools/fuzz/corpus/$name" ] && seeds=("$root/tools/fuzz/corpus/$name")
  log=$build/fuzz_$name.log
  if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -max_len=20000 -artifact_prefix="$build/$name-" \
       "$corpus" "${seeds[@]}" > "$log" 2>&1; then
    echo "fuzz_$name: $seconds s, $(grep -o 'Done [0-9]* runs' "$log" | tail -1 | cut -d' ' -f2) runs"
  else
    echo "fuzz_$name: FAILED (log: $log)"
    tail -n 60 "$log"
    status=1
  fi
done < "$build/fuzz_targets.txt"
exit $status
