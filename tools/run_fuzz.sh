#!/usr/bin/env bash
# Runs every fuzz target of a build folder (the names in its fuzz_targets.txt)
# for SECONDS each, as many at once as there are cores (JOBS sets another
# number). A target starts from its seeds in tools/fuzz/corpus/<name> when
# there are any and keeps what it finds in <build>/corpus/<name>. A finding
# stops that target (the others still run), is kept in the build folder as
# <name>-crash-* etc., and fails the run.
#   run_fuzz.sh BUILD_DIR SECONDS
set -u
build=$1 seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$build/fuzz_targets.txt" ]; then
  echo "$build/fuzz_targets.txt is missing: configure $build with -DQLB_FUZZ=ON or -DQLB_BUILD_FUZZ_TARGETS=ON" >&2
  exit 2
fi
run_one() {
  local name=$1
  local corpus=$build/corpus/$name
  mkdir -p "$corpus"
  local seeds=()
  [ -d "$root/tools/fuzz/corpus/$name" ] && seeds=("$root/tools/fuzz/corpus/$name")
  local log=$build/fuzz_$name.log
  if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -max_len=20000 -artifact_prefix="$build/$name-" \
       "$corpus" "${seeds[@]}" > "$log" 2>&1; then
    echo "fuzz_$name: $seconds s, $(grep -o 'Done [0-9]* runs' "$log" | tail -1 | cut -d' ' -f2) runs"
  else
    # One block, so that the lines of targets running beside it do not mix in.
    { echo "fuzz_$name: FAILED (log: $log)"; tail -n 60 "$log"; } | cat
    return 1
  fi
}
export -f run_one
export build seconds root
grep -v '^$' "$build/fuzz_targets.txt" | xargs -P "${JOBS:-$(nproc)}" -I{} bash -c 'run_one "$1"' _ {}
