#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the waits of the programs cost per message: the failed reads of the
# polls (recvfrom with nothing to read) and the yields to other threads, of
# each program, and both programs' CPU time, counted by perf on the kernel's
# tracepoints. One build or several, run in turn with the same input, in a
# network namespace of their own; input from a regular file, outputs on
# regular files, as a new user runs them.
#
#   bash bench/polls.sh [--sizes 16,1000] [--lines 100000] [--reps 3] BUILD...
#
# BUILD is a build folder holding server and client. Counting costs a little
# on every system call; compare the builds with each other. Needs perf and
# its syscalls tracepoints (root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"

# perf stat's CSV: the count of each event, in the order given.
events=(-e syscalls:sys_exit_recvfrom --filter 'ret < 0' -e syscalls:sys_enter_sched_yield)
count_of_event() {  # FILE EVENT
  awk -F, -v e="$2" '$3 == e { print $1 }' "$1"
}

# --- inside the namespace: one run of one build at one size ------------------
if [ "${1:-}" = --in-namespace ]; then
  scratch=$2 build=$3 size=$4 lines=$5
  trap end_started EXIT
  start_server "$scratch/server.out" "$scratch/server.err" "$build/server"
  sleep 0.05  # bound, then accepting
  perf stat -x, "${events[@]}" -o "$scratch/server.perf" -p "$server" &
  sperf=$!
  started+=("$sperf")
  sleep 0.2  # perf attached
  began=$(date +%s%N)
  perf stat -x, "${events[@]}" -o "$scratch/client.perf" -- "$build/client" <"$scratch/in-$size.txt" \
    >"$scratch/client.out" 2>"$scratch/client.err"
  ended=$(date +%s%N)
  kill -INT "$sperf"
  wait "$sperf" || true
  # CPU time of the server so far, in clock ticks (utime + stime)
  ticks=$(awk '{ print $14 + $15 }' "/proc/$server/stat")
  kill "$server"
  wait "$server" || true
  started=()
  echo "$(count_of_event "$scratch/client.perf" syscalls:sys_exit_recvfrom)" \
    "$(count_of_event "$scratch/server.perf" syscalls:sys_exit_recvfrom)" \
    "$(count_of_event "$scratch/client.perf" syscalls:sys_enter_sched_yield)" \
    "$(count_of_event "$scratch/server.perf" syscalls:sys_enter_sched_yield)" \
    "$(( (ended - began) / 1000 ))" "$ticks"
  exit 0
fi

# --- outside: options, inputs, the runs -----------------------------------------
sizes=16,1000 lines=100000 reps=3 builds=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=${2:?}; shift 2 ;;
    --lines) lines=${2:?}; shift 2 ;;
    --reps) reps=${2:?}; shift 2 ;;
    -*) usage ;;
    *) builds+=("$1"); shift ;;
  esac
done
[[ $sizes =~ ^[0-9]+(,[0-9]+)*$ && $lines =~ ^[1-9][0-9]*$ && $reps =~ ^[1-9][0-9]*$ && ${#builds[@]} -gt 0 ]] || usage
check_sizes "$sizes"
command -v perf >/dev/null || { echo "polls.sh: needs perf" >&2; exit 2; }
make_scratch 0
write_inputs "$scratch" "$lines" "$sizes"
hz=$(getconf CLK_TCK)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $lines lines per run, $reps runs per build and size, in turn"
echo "per message: failed recvfrom of the client and of the server, sched_yield of each, the messages per second"
echo "(client start to end) and the server's CPU time in us (clock ticks of 1/$hz s)"
printf '  %-40s %5s %9s %9s %9s %9s %9s %9s\n' build size "fail cli" "fail srv" "yield cli" "yield srv" "msgs/s" "srv CPU"
for size in ${sizes//,/ }; do
  for rep in $(seq "$reps"); do
    for b in "${builds[@]}"; do
      read -r fc fs yc ys us ticks < <("$root/tests/netns-run" bash "$0" --in-namespace "$scratch" "$b" "$size" "$lines")
      awk -v b="$b" -v s="$size" -v n="$lines" -v fc="$fc" -v fs="$fs" -v yc="$yc" -v ys="$ys" -v us="$us" \
        -v t="$ticks" -v hz="$hz" 'BEGIN {
          printf "  %-40s %5d %9.2f %9.2f %9.2f %9.2f %9.0f %9.1f\n", b, s, fc / n, fs / n, yc / n, ys / n,
            n / (us / 1e6), t / hz * 1e6 / n }'
    done
  done
done
