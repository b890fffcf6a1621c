#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole benchmark, with the programs and library built twice: as
# configured by default, and with polling built off (-DVYRTCP_POLL=OFF), both
# measured side by side in every comparison. Outputs:
#   compare.txt           VYR-TCP beside UDP (blocking and polled) and TCP ping-pong, processes placed by
#                         the scheduler, and the programs' peak memory
#   compare-one-cpu.txt   the same with every process on one CPU
#   compare-two-cpus.txt  the same with every process on CPUs 0 and 1
#   idle.txt              CPU used by a waiting server and by a connected pair with no messages
#   loss.csv, loss.svg    goodput under loss beside the stop-and-wait model (one CPU)
#   instr.txt             user-space instructions per message (callgrind), and the trace's share
#   run.txt               the machine, its load before and after, and how long the run took
# They go to the build folder's results/ (build-bench/results, or $BUILD/results); with
# --commit-results, to bench/results/ instead, the figures the README quotes. Optimised trees
# in build-bench and build-bench-nopoll (or $BUILD and $BUILD_OFF) are built first. Further
# arguments go to the three comparisons, e.g. --reps 9. Every run binds the fixed UDP ports,
# so each goes into a network namespace of its own (needs root).
#
# run.sh --quick builds the default tree alone and runs one short comparison on the scheduler's
# placement (quick.txt, under a minute): a first look, not figures to quote.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"
build=${BUILD:-$root/build-bench}
build_off=${BUILD_OFF:-$root/build-bench-nopoll}
out=$build/results
quick=0
if [ "${1:-}" = --commit-results ]; then
  out=$here/results
  shift
elif [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
began=$(date +%s)
configure "$build" ON vyrtcp_bench vyrtcp_server vyrtcp_client
bench=$build/bench/vyrtcp_bench
netns=$root/tests/netns-run
mkdir -p "$out"
if [ "$quick" = 1 ]; then
  "$netns" "$bench" compare --server "$build/server" --client "$build/client" --reps 3 --msgs 4000 --short 500 \
    --lib-msgs 4000 --rss-msgs 0 "$@" | tee "$out/quick.txt"
  echo "run.sh --quick took $(( $(date +%s) - began )) s; figures in $out/quick.txt"
  exit 0
fi
configure "$build_off" OFF vyrtcp_bench vyrtcp_server vyrtcp_client
progs=(--server "$build/server" --client "$build/client"
       --off-server "$build_off/server" --off-client "$build_off/client" --off-bench "$build_off/bench/vyrtcp_bench")
cpu=$(( $(nproc) - 1 ))

{
  echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), kernel $(uname -r)"
  echo "load before: $(uptime)"
} | tee "$out/run.txt"
"$netns" "$bench" compare "${progs[@]}" "$@" | tee "$out/compare.txt"
echo
"$netns" taskset -c "$cpu" "$bench" compare "${progs[@]}" --rss-msgs 0 "$@" | tee "$out/compare-one-cpu.txt"
echo
"$netns" taskset -c 0,1 "$bench" compare "${progs[@]}" --rss-msgs 0 "$@" | tee "$out/compare-two-cpus.txt"
echo
"$netns" "$bench" idle "${progs[@]}" | tee "$out/idle.txt"
echo
# On one CPU the round trip holds still, so that the low loss rates, where
# it weighs most, are not at the mercy of the scheduler's wake-ups.
"$netns" taskset -c "$cpu" "$bench" loss --csv "$out/loss.csv" | tee "$out/loss.txt"
python3 "$here/report.py" svg "$out/loss.csv" "$out/loss.svg"
echo "plot: $out/loss.svg"
if have_callgrind; then
  echo
  make_scratch 0
  instructions "$bench" "$build/server" "$build/client" "$scratch" | tee "$out/instr.txt"
fi
{
  echo "load after: $(uptime)"
  echo "run.sh took $(( $(date +%s) - began )) s"
} | tee -a "$out/run.txt"
