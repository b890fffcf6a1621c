#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where one message's time goes: records the system calls and the context
# switches of every thread for a fraction of a second in the steady state of
# a long run, then prints them per thread and per message (bench/timeline.py).
# Two runs per message size, each in a network namespace of its own:
#   programs   the server and the client, input from a regular file and both
#              outputs on regular files, as a new user runs them
#   ping-pong  the benchmark's polled UDP ping-pong (vyrtcp_bench child-pingpong)
#
#   bash bench/timeline.sh [--sizes 16,1000] [--record-ms 300] [--settle-ms 700] [--lines 1000000] [--keep]
#
# --settle-ms is how long each pair runs before the record starts; --lines, how
# many lines the client's input holds (the client must still be sending when
# the record ends). The optimised tree in build-bench (or $BUILD) is built
# first, as bench/run.sh builds it. The recording slows every system call:
# compare the tables with each other, never with untraced figures.
# Needs perf with the raw_syscalls and sched tracepoints (root); without them
# it says so and exits with status 2. The scratch folder goes at the end
# unless --keep.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
events=raw_syscalls:sys_enter,raw_syscalls:sys_exit,sched:sched_switch
. "$here/common.sh"

# --- inside the namespace: run and record each pair ---------------------------
if [ "${1:-}" = --in-namespace ]; then
  shift
  scratch=$1 build=$2 sizes=$3 record_ms=$4 settle_ms=$5
  trap end_started EXIT
  trap 'exit 130' INT TERM
  seconds() { awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }'; }
  # record NAME PID...: the tracepoints of every thread of the processes, then their table.
  record() {
    local name=$1 pids
    shift
    pids=$(IFS=,; echo "$*")
    # Larger buffers than perf's own, so that a busy pair loses fewer events.
    if ! perf record -m 1024 -o "$scratch/$name.data" -e "$events" -p "$pids" -- sleep "$(seconds "$record_ms")" \
      2>"$scratch/$name.perf.txt"; then
      echo "timeline.sh: perf record failed:" >&2
      cat "$scratch/$name.perf.txt" >&2
      exit 1
    fi
    perf script --ns -F pid,tid,time,event,trace -i "$scratch/$name.data" >"$scratch/$name.txt" 2>>"$scratch/$name.perf.txt"
    # Events lost leave cycles out of the tables: say so beside them.
    grep -i 'lost' "$scratch/$name.perf.txt" | sort -u | sed 's/^/perf: /' || true
    python3 "$here/timeline.py" "$scratch/$name.txt"
  }
  for size in ${sizes//,/ }; do
    echo "== programs, $size B, input from a regular file, output on regular files"
    start_server "$scratch/server-$size.out" "$scratch/server-$size.err" "$build/server"
    "$build/client" <"$scratch/in-$size.txt" >"$scratch/client-$size.out" 2>"$scratch/client-$size.err" &
    client=$!
    started+=("$client")
    sleep "$(seconds "$settle_ms")"
    record "programs-$size" "$server" "$client"
    if ! kill -0 "$client" 2>/dev/null; then
      echo "timeline.sh: the client's input ran out before the record ended: give a larger --lines" >&2
      exit 1
    fi
    kill "$client" "$server"
    wait "$client" "$server" || true
    started=()
    echo
    echo "== polled UDP ping-pong, $size B"
    "$build/bench/vyrtcp_bench" child-pingpong "$size" $((settle_ms + record_ms + 1000)) >"$scratch/pingpong-$size.out" &
    pingpong=$!
    started+=("$pingpong")
    echo_pid=
    for _ in $(seq 500); do
      echo_pid=$(cat "/proc/$pingpong/task/$pingpong/children" 2>/dev/null || true)
      [ -n "$echo_pid" ] && break
      sleep 0.01
    done
    [ -n "$echo_pid" ] || { echo "timeline.sh: the ping-pong's echo did not start" >&2; exit 1; }
    read -r -a echo_pids <<<"$echo_pid"
    started+=("${echo_pids[@]}")
    sleep "$(seconds "$settle_ms")"
    record "pingpong-$size" "$pingpong" "${echo_pids[@]}"
    wait "$pingpong"
    started=()
    echo
    echo "its own figures over its whole run, the record included: $(cat "$scratch/pingpong-$size.out")"
    echo
  done
  exit 0
fi

# --- outside: options, checks, build, inputs -----------------------------------
sizes=16,1000 record_ms=300 settle_ms=700 lines=1000000 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=${2:?}; shift 2 ;;
    --record-ms) record_ms=${2:?}; shift 2 ;;
    --settle-ms) settle_ms=${2:?}; shift 2 ;;
    --lines) lines=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[[ $sizes =~ ^[0-9]+(,[0-9]+)*$ && $record_ms =~ ^[1-9][0-9]*$ && $settle_ms =~ ^[0-9]+$ && $lines =~ ^[1-9][0-9]*$ ]] || usage
check_sizes "$sizes"
if ! command -v perf >/dev/null; then
  echo "timeline.sh: perf is not installed (Debian: linux-perf)" >&2
  exit 2
fi
make_scratch "$keep"
if ! perf record -q -o "$scratch/probe.data" -e "$events" -- true >/dev/null 2>"$scratch/probe.txt"; then
  echo "timeline.sh: perf cannot record the tracepoints $events here (they need root, or a lower" \
    "kernel.perf_event_paranoid, and tracefs):" >&2
  cat "$scratch/probe.txt" >&2
  exit 2
fi

build=${BUILD:-$root/build-bench}
configure "$build" ON vyrtcp_bench vyrtcp_server vyrtcp_client

write_inputs "$scratch" "$lines" "$sizes"
echo "machine: $(nproc) cores, kernel $(uname -r); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "record of $record_ms ms after $settle_ms ms of each run; times in µs"
echo
"$root/tests/netns-run" bash "$0" --in-namespace "$scratch" "$build" "$sizes" "$record_ms" "$settle_ms"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
