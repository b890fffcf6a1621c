#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What Debian's hardening flags cost: the programs and the library built as
# the packages are (release, -DVYRTCP_HARDENING=ON) beside the same release
# build without them, in the same repetitions, the two builds taking turns at
# going first. Outputs:
#   hardening.txt          processes placed by the scheduler
#   hardening-one-cpu.txt  every process on one CPU
#   hardening-instr.txt    user-space instructions per message (callgrind), each build, which the
#                          machine's load does not sway
# They go to build-bench-hardened/results (or $BUILD_HARDENED/results); with
# --commit-results, to bench/results/ instead. The trees build-bench-hardened
# and build-bench-plain (or $BUILD_HARDENED and $BUILD_PLAIN) are built first.
# Further arguments go to both comparisons, e.g. --reps 9. Every run binds the
# fixed UDP ports, so each goes into a network namespace of its own (needs root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"
hardened=${BUILD_HARDENED:-$root/build-bench-hardened}
plain=${BUILD_PLAIN:-$root/build-bench-plain}
out=$hardened/results
if [ "${1:-}" = --commit-results ]; then
  out=$here/results
  shift
fi
began=$(date +%s)
configure_hardening() {  # folder, hardening ON or OFF
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_HARDENING="$2" >/dev/null
  cmake --build "$1" --target vyrtcp_bench vyrtcp_server vyrtcp_client -j 8 >/dev/null
}
configure_hardening "$hardened" ON
configure_hardening "$plain" OFF
progs=(--server "$hardened/server" --client "$hardened/client" --off-server "$plain/server"
       --off-client "$plain/client" --off-bench "$plain/bench/vyrtcp_bench" --builds hardened,plain --rss-msgs 0)
netns=$root/tests/netns-run
mkdir -p "$out"

echo "load before: $(uptime)" | tee "$out/hardening.txt"
"$netns" "$hardened/bench/vyrtcp_bench" compare "${progs[@]}" "$@" | tee -a "$out/hardening.txt"
echo
"$netns" taskset -c $(( $(nproc) - 1 )) "$hardened/bench/vyrtcp_bench" compare "${progs[@]}" "$@" |
  tee "$out/hardening-one-cpu.txt"
if have_callgrind; then
  echo
  make_scratch 0
  for tree in "$hardened" "$plain"; do
    name=$(basename "$tree")
    echo "${name#build-bench-}:"
    instructions "$tree/bench/vyrtcp_bench" "$tree/server" "$tree/client" "$scratch/$name"
  done | tee "$out/hardening-instr.txt"
fi
echo "load after: $(uptime); hardening.sh took $(( $(date +%s) - began )) s" | tee -a "$out/hardening-one-cpu.txt"
