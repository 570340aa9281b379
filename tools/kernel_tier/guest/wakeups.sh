#!/usr/bin/env bash
# Counts how often programs that run side by side wake up: every thread's
# context switches, voluntary and involuntary (/proc/PID/task/*/status), per
# second over a steady stretch after they have settled. A thread that sleeps
# and is woken counts one; so does one the scheduler takes the CPU from.
#
#   wakeups.sh <settle seconds> <seconds> NAME=COMMAND...
#
# COMMAND is split into words (no quoting). For each program it prints one
# line per thread and one for all of them, in switches a second, with the
# voluntary and involuntary ones apart:
#   NAME main|<thread name>[#N] <rate> <voluntary> <involuntary>
#   NAME total <rate> <voluntary> <involuntary>
# and "ended NAME" for a program that did not last the stretch.
set -u
settle=$1 seconds=$2
shift 2

names=() pids=()
for entry in "$@"; do
  names+=("${entry%%=*}")
  # shellcheck disable=SC2086 # the command's words
  ${entry#*=} >/dev/null &   # what a program prints is not counted here
  pids+=($!)
done

# One line per thread: <tid> <name> <voluntary> <involuntary>; the thread
# named after the process's own number is "main", others of one name are
# told apart by #N.
threads() {
  local pid=$1 t tid name count
  declare -A seen=()
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    name=$(tr ' ' _ <"$t/comm" 2>/dev/null) || continue
    count=$(awk '/^voluntary_ctxt_switches:/ { v = $2 } /^nonvoluntary_ctxt_switches:/ { i = $2 }
                 END { print v + 0, i + 0 }' "$t/status" 2>/dev/null) || continue
    if [ "$tid" = "$pid" ]; then
      name=main
    else
      seen[$name]=$((${seen[$name]:-0} + 1))
      [ "${seen[$name]}" -gt 1 ] && name="$name#${seen[$name]}"
    fi
    echo "$tid $name $count"
  done
}

sleep "$settle"
declare -A before=()
for i in "${!pids[@]}"; do before[$i]=$(threads "${pids[$i]}"); done
begun=$(date +%s.%N)
sleep "$seconds"
ended=$(date +%s.%N)
for i in "${!pids[@]}"; do
  name=${names[$i]} pid=${pids[$i]}
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "ended $name"
    continue
  fi
  # Threads that came or went meanwhile count from zero or not at all.
  join -a 2 <(sort <<<"${before[$i]}") <(threads "$pid" | sort) |
    awk -v name="$name" -v wall="$(awk -v a="$begun" -v b="$ended" 'BEGIN { print b - a }')" '
      { if (NF == 7) { thread = $5; v = $6 - $3; i = $7 - $4 } else { thread = $2; v = $3; i = $4 }
        v /= wall; i /= wall; tv += v; ti += i
        printf "%s %s %.2f %.2f %.2f\n", name, thread, v + i, v, i }
      END { printf "%s total %.2f %.2f %.2f\n", name, tv + ti, tv, ti }'
done
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
wait
