#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where one message's time goes, at nearly the programs' own speed: a build
# whose library marks each point of a message's path in memory (VYRTCP_MARKS)
# runs the server and the client, then the benchmark's polled UDP ping-pong,
# and bench/segments.py follows every message through both records. Each run
# in a network namespace of its own; input from a regular file, both
# programs' outputs on regular files, as a new user runs them.
#
#   bash bench/segments.sh [--sizes 16,1000] [--lines 200000] [--pingpong-ms 2000] [--keep]
#
# The marks cost a clock read and a store each, about eight per message; the
# tables compare the two records with each other. The marks build lives in
# build-marks (or $BUILD). The scratch folder goes at the end unless --keep.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/common.sh"

# --- inside the namespace: run each pair, its marks into a folder of its own --
if [ "${1:-}" = --in-namespace ]; then
  shift
  scratch=$1 build=$2 sizes=$3 pingpong_ms=$4
  marks=$build/marks
  trap end_started EXIT
  trap 'exit 130' INT TERM
  # keep NAME: the marks written since the last call, into scratch/NAME.
  keep_marks() {
    mkdir -p "$scratch/$1"
    mv "$marks"/marks-*.bin "$scratch/$1/"
  }
  rm -f "$marks"/marks-*.bin
  for size in ${sizes//,/ }; do
    start_server "$scratch/server-$size.out" "$scratch/server-$size.err" "$build/server"
    if ! "$build/client" <"$scratch/in-$size.txt" >"$scratch/client-$size.out" 2>"$scratch/client-$size.err"; then
      echo "segments.sh: the client failed:" >&2
      cat "$scratch/client-$size.err" >&2
      exit 1
    fi
    # The server writes its marks as it ends, once it has printed the last message.
    sleep 0.2
    kill "$server"
    wait "$server" || true
    started=()
    keep_marks "programs-$size"
    "$build/bench/vyrtcp_bench" child-pingpong "$size" "$pingpong_ms" >"$scratch/pingpong-$size.out"
    keep_marks "pingpong-$size"
    echo "== $size B"
    echo "the ping-pong's own figures: $(cat "$scratch/pingpong-$size.out")"
    python3 "$here/segments.py" "$scratch/programs-$size" "$scratch/pingpong-$size"
    echo
  done
  exit 0
fi

# --- outside: options, build, inputs -------------------------------------------
sizes=16,1000 lines=200000 pingpong_ms=2000 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=${2:?}; shift 2 ;;
    --lines) lines=${2:?}; shift 2 ;;
    --pingpong-ms) pingpong_ms=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[[ $sizes =~ ^[0-9]+(,[0-9]+)*$ && $lines =~ ^[1-9][0-9]*$ && $pingpong_ms =~ ^[1-9][0-9]*$ ]] || usage
check_sizes "$sizes"
make_scratch "$keep"

build=${BUILD:-$root/build-marks}
configure_flags=(-DVYRTCP_MARKS=ON)
configure "$build" ON vyrtcp_bench vyrtcp_server vyrtcp_client

write_inputs "$scratch" "$lines" "$sizes"
echo "machine: $(nproc) cores, kernel $(uname -r); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "marks build: $build; $lines lines per programs run, $pingpong_ms ms of ping-pong; times in µs"
echo
"$root/tests/netns-run" bash "$0" --in-namespace "$scratch" "$build" "$sizes" "$pingpong_ms"
