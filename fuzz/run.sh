#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (clang, the `fuzz` preset) and runs each on a
# scratch copy of its seed corpus. Any crash, leak, sanitizer report, broken
# property or hang fails the run.
#
#   fuzz/run.sh            the bounded run: the decoder 20 s, the dispatcher 40 s
#   fuzz/run.sh SECONDS    a long run: each target for SECONDS
#
# A long run gives every target the same time rather than a share of a total:
# the decoder is about four times faster per input but is asked for ten times
# as many, so no fixed split suits both.
#
# libFuzzer's whole output goes to standard output, and after each target one
# line sums it up:
#   fuzz_<name>: <N> inputs in <S> s
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=
case $# in
  0) ;;
  1)
    if [[ ! $1 =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: fuzz/run.sh [SECONDS]  (SECONDS: a whole number, at least 1)" >&2
      exit 2
    fi
    seconds=$1
    ;;
  *)
    echo "usage: fuzz/run.sh [SECONDS]" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
if ((jobs > 8)); then jobs=8; fi  # leaves cores to whatever else the machine runs
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
work=$(mktemp -d /tmp/vyrtcp-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# The dispatcher's target binds the server's UDP port: it gets a network
# namespace of its own where that is allowed.
isolate=()
if tests/netns-run true 2>/dev/null; then isolate=(tests/netns-run); fi

# run <target> <seconds> <largest input> [wrapper...]: new inputs go to the
# scratch folder; the committed seeds are only read.
run() {
  local name=$1 limit=$2 largest=$3
  shift 3
  local log=$work/$name.log start=$(date +%s.%N) status=0
  mkdir -p "$work/$name"
  echo "== fuzz_${name}: ${limit} s"
  "$@" "$bin/fuzz_${name}" -max_total_time="$limit" -max_len="$largest" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/${name}-" "$work/$name" "fuzz/corpus/$name" 2>&1 | tee "$log" || status=$?
  local inputs
  inputs=$(awk '$1 == "stat::number_of_executed_units:" { n = $2 } END { print n }' "$log")
  awk -v name="$name" -v n="${inputs:-no final count of}" -v t0="$start" -v t1="$(date +%s.%N)" \
    'BEGIN { printf "fuzz_%s: %s inputs in %.1f s\n", name, n, t1 - t0 }'
  if ((status != 0)); then
    echo "fuzz_${name}: failed with status $status; the input that did it is under $artifacts/${name}-*"
    exit "$status"
  fi
}

# Any UDP datagram for the readers; for the dispatcher, what the reception
# thread hands on (a header and at most 1485 payload bytes).
run decoder "${seconds:-20}" 65507
run dispatcher "${seconds:-40}" 1500 "${isolate[@]}"
echo "fuzzing found nothing"
