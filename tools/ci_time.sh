#!/usr/bin/env bash
# Wall and CPU time of the steps of `make test`, so that a slow step shows in every CI log.
#   ci_time.sh start FILE            begins a new table in FILE
#   ci_time.sh step FILE NAME CMD…   runs CMD, notes its wall time and CPU time (user + system
#                                    of everything it ran); exits with CMD's status
#   ci_time.sh report FILE           prints the table, the wall time since start and the CPU total
set -u
what=$1 file=$2
shift 2
now() { date +%s.%N; }
case $what in
start)
  mkdir -p "$(dirname "$file")"
  printf 'start\t%s\n' "$(now)" > "$file"
  ;;
step)
  name=$1
  shift
  begin=$(now)
  "$@"
  status=$?
  end=$(now)
  # The second line of `times` is what the finished children of this shell used.
  times > "$file.times"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f %.1f", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$file.times")
  rm -f "$file.times"
  [ -f "$file" ] || printf 'start\t%s\n' "$begin" > "$file"
  printf 'step\t%s\t%.1f\t%s\t%d\n' "$name" "$(echo "$end - $begin" | awk '{ print $1 - $3 }')" "$cpu" "$status" >> "$file"
  exit $status
  ;;
report)
  [ -f "$file" ] || exit 0
  awk -F '\t' -v end="$(now)" '
    $1 == "start" { start = $2 }
    $1 == "step" {
      split($4, c, " ")
      printf "%-44s %8.0f s wall %8.0f s CPU (user %.0f + sys %.0f)%s\n", $2, $3, c[1] + c[2], c[1], c[2], ($5 == 0 ? "" : "  FAILED")
      total += c[1] + c[2]
    }
    END {
      print "--------------------------------------------------------------------------------"
      printf "%-44s %8.0f s wall %8.0f s CPU\n", "make test", end - start, total
    }' "$file"
  ;;
*)
  echo "usage: $0 start|step|report FILE [NAME CMD...]" >&2
  exit 2
  ;;
esac
