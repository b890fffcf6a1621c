#!/usr/bin/env bash
# Builds the fuzz targets (clang, the `fuzz` preset) and runs each for a
# bounded time, about a minute in all, on a scratch copy of its seed corpus.
# Any crash, leak, sanitizer report, broken property or hang fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
work=$(mktemp -d /tmp/vyrtcp-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# The dispatcher's target binds the server's UDP port: it gets a network
# namespace of its own where that is allowed.
isolate=()
if unshare --net true 2>/dev/null; then isolate=(tests/netns-run); fi

# run <target> <seconds> <largest input> [wrapper...]: new inputs go to the
# scratch folder; the committed seeds are only read.
run() {
  local name=$1 seconds=$2 largest=$3
  shift 3
  mkdir -p "$work/$name"
  echo "== fuzz_${name}: ${seconds} s"
  "$@" "$bin/fuzz_${name}" -max_total_time="$seconds" -max_len="$largest" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/${name}-" "$work/$name" "fuzz/corpus/$name"
}

# Any UDP datagram for the readers; for the dispatcher, what the reception
# thread hands on (a header and at most 1485 payload bytes).
run decoder 20 65507
run dispatcher 40 1500 "${isolate[@]}"
echo "fuzzing found nothing"
