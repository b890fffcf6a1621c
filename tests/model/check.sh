#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One exhaustive check of the protocol model: generates the verifier with spin,
# compiles it, runs it and compares the outcome with the one expected. Prints
# the options, the states explored, the memory and the time; for a property
# that is violated, the trail replayed as a ladder of the PDUs exchanged.
#
# check.sh MODEL EXPECT SPIN_OPTIONS CC_OPTIONS PAN_OPTIONS
#   EXPECT: "holds", or the violation pan must report ("assertion violated",
#   "acceptance cycle", "invalid end state")
set -euo pipefail
model=$1 expect=$2 spin_opts=$3 cc_opts=$4 pan_opts=$5

command -v spin >/dev/null || { echo "spin is not installed (scripts/setup.sh installs it)"; exit 1; }
cc=$(command -v cc || command -v gcc) || { echo "no C compiler for the verifier"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
cp "${model}" "${work}/vyrtcp.pml"
cd "${work}"

# The verifier stops at 1 GB of memory; ctest's time-out bounds its time.
echo "spin ${spin_opts:-(no options)}; cc ${cc_opts:-(no options)}; pan ${pan_opts:-(no options)}"
started=$(date +%s%N)
# shellcheck disable=SC2086
spin -a ${spin_opts} vyrtcp.pml >spin.log 2>&1 || { cat spin.log; exit 1; }
# shellcheck disable=SC2086
"${cc}" -O2 -w -DMEMLIM=1024 ${cc_opts} -o pan pan.c
status=0
# shellcheck disable=SC2086
./pan ${pan_opts} >pan.log 2>&1 || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

grep -E '^pan:[0-9]+: |errors:|states, stored|transitions|total actual memory|^pan: elapsed time' pan.log | sed 's/^/  /'
printf '  spin, cc and pan together: %d.%03d s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000))

errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log)
if [ "${expect}" = holds ]; then
  if [ "${status}" -ne 0 ] || [ "${errors:-1}" -ne 0 ]; then
    echo "expected to hold, but:"
    grep -E '^pan:[0-9]+: ' pan.log || tail -n 20 pan.log
    exit 1
  fi
  if grep -q -E 'max search depth too small|out of memory|Search not completed' pan.log; then
    echo "the search did not cover every state"
    exit 1
  fi
  echo "holds"
  exit 0
fi

if [ "${errors:-0}" -eq 0 ] || ! grep -q -E "^pan:[0-9]+: ${expect}" pan.log; then
  echo "expected \"${expect}\", but pan found:"
  grep -E '^pan:[0-9]+: ' pan.log || echo "  no error"
  exit 1
fi
echo "violated, as expected (${expect}); the trail:"
# shellcheck disable=SC2086
spin -t -T ${spin_opts} vyrtcp.pml 2>&1 |
  grep -E '^(client|server|another program|    \(|<<<<<START OF CYCLE|spin: text of failed assertion)' | sed 's/^/  /'
