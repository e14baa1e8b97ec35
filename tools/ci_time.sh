#!/usr/bin/env bash
# Wall and CPU time of the steps of `make test`, so that a slow step shows in every CI log.
#   ci_time.sh start FILE            begins a new table in FILE
#   ci_time.sh step FILE NAME CMD…   runs CMD, notes its wall time and CPU time (user + system
#                                    of everything it ran); exits with CMD's status
#   ci_time.sh beside FILE KEY NAME CMD…
#                                    runs `step FILE NAME CMD…` in the background at the idle
#                                    scheduling policy, its output kept aside
#   ci_time.sh join FILE KEY         lifts that step to the normal policy, waits for it, shows its
#                                    output; exits with its status
#   ci_time.sh stop FILE             ends the background steps still running
#   ci_time.sh report FILE           prints the table, the wall time since start and the CPU total
set -u
what=$1 file=$2
shift 2
now() { date +%s.%N; }
# A process and all its descendants, parents first.
tree_of() {
  echo "$1"
  for child in $(pgrep -P "$1"); do tree_of "$child"; done
}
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
  printf 'step\t%s\t%.1f\t%s\t%d\t%s\n' "$name" "$(echo "$end - $begin" | awk '{ print $1 - $3 }')" "$cpu" "$status" \
    "${CI_TIME_BESIDE:-}" >> "$file"
  exit $status
  ;;
beside)
  key=$1
  shift
  rm -f "$file.$key.status" "$file.$key.pid"
  # Not a session of its own: the scheduler shares the cores fairly between
  # sessions, whatever the policy of the tasks inside them.
  chrt --idle 0 "$0" run-beside "$file" "$key" "$@" > "$file.$key.log" 2>&1 < /dev/null &
  echo $! > "$file.$key.pid"
  ;;
run-beside)
  key=$1
  shift
  CI_TIME_BESIDE=1 "$0" step "$file" "$@"
  echo $? > "$file.$key.status"
  ;;
join)
  key=$1
  # Nothing runs beside it any more. Lifting it needs the right to raise a
  # policy; without that it keeps the cores anyway, now that they are free.
  pid=$(cat "$file.$key.pid")
  for task in $(tree_of "$pid"); do
    chrt --other -a -p 0 "$task" > /dev/null 2>&1
  done
  # A step killed from outside writes no status: it failed.
  until [ -f "$file.$key.status" ] || ! kill -0 "$pid" 2> /dev/null; do sleep 1; done
  cat "$file.$key.log"
  status=$(cat "$file.$key.status" 2> /dev/null || echo 1)
  rm -f "$file.$key.status" "$file.$key.pid" "$file.$key.log"
  exit "$status"
  ;;
stop)
  for pid_file in "$file".*.pid; do
    [ -f "$pid_file" ] || continue
    # The build tool starts each compiler in a process group of its own.
    kill -KILL $(tree_of "$(cat "$pid_file")") 2> /dev/null
    rm -f "$pid_file" "${pid_file%.pid}.log" "${pid_file%.pid}.status"
  done
  ;;
report)
  [ -f "$file" ] || exit 0
  awk -F '\t' -v end="$(now)" '
    $1 == "start" { start = $2 }
    $1 == "step" {
      split($4, c, " ")
      printf "%-44s %8.0f s wall %8.0f s CPU (user %.0f + sys %.0f)%s\n", $2 ($6 == "1" ? " *" : ""), $3, c[1] + c[2], c[1], c[2], ($5 == 0 ? "" : "  FAILED")
      total += c[1] + c[2]
      beside += ($6 == "1")
    }
    END {
      if (beside) print "* ran beside other steps, on the cores they left idle"
      print "--------------------------------------------------------------------------------"
      printf "%-44s %8.0f s wall %8.0f s CPU\n", "make test", end - start, total
    }' "$file"
  ;;
*)
  echo "usage: $0 start|step|report FILE [NAME CMD...]" >&2
  exit 2
  ;;
esac
