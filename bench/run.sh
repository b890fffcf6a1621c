#!/usr/bin/env bash
# Runs the whole benchmark and writes its outputs to bench/results/:
#   compare.txt          VYR-TCP beside UDP and TCP ping-pong, processes placed by the scheduler
#   compare-one-cpu.txt  the same with every process on one CPU
#   loss.csv, loss.svg   goodput under loss beside the stop-and-wait model (one CPU)
#   instr.txt            user-space instructions per message (callgrind), and the trace's share
# Builds an optimised tree in build-bench (or $BUILD) first. Extra arguments go
# to both comparisons, e.g. --reps 9. Every run binds the fixed UDP ports, so
# each goes into a network namespace of its own (needs root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYRTCP_TEST_DIRS=none >/dev/null
fi
cmake --build "$build" --target vyrtcp_bench vyrtcp_server vyrtcp_client -j "$(nproc)" >/dev/null
bench=$build/bench/vyrtcp_bench
progs=(--server "$build/server" --client "$build/client")
netns=$root/tests/netns-run
out=$here/results
mkdir -p "$out"
cpu=$(( $(nproc) - 1 ))

echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), kernel $(uname -r)"
"$netns" "$bench" compare "${progs[@]}" "$@" | tee "$out/compare.txt"
echo
"$netns" taskset -c "$cpu" "$bench" compare "${progs[@]}" --rss-msgs 0 "$@" | tee "$out/compare-one-cpu.txt"
echo
# On one CPU the round trip holds still, so that the low loss rates, where
# it weighs most, are not at the mercy of the scheduler's wake-ups.
"$netns" taskset -c "$cpu" "$bench" loss --csv "$out/loss.csv" | tee "$out/loss.txt"
python3 "$here/report.py" svg "$out/loss.csv" "$out/loss.svg"
echo "plot: $out/loss.svg"
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  echo
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  "$netns" "$bench" instr "${progs[@]}" --dir "$scratch" >"$scratch/list.txt"
  python3 "$here/report.py" instr "$scratch/list.txt" | tee "$out/instr.txt"
fi
