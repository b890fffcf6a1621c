#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One exhaustive check of the protocol model: generates the verifier with spin,
# compiles it, runs it and compares the outcome with the one expected. Prints
# the options, the states explored, the memory and the time; for a property
# that is violated, the trail replayed as a ladder of the PDUs exchanged.
#
# check.sh MODEL EXPECT SPIN_OPTIONS CC_OPTIONS PAN_OPTIONS [FAULTS NAME]
#   EXPECT: "holds", or the start of the error pan must report ("assertion
#   violated", "acceptance cycle", "non-progress cycle", "invalid end state",
#   "assertion violated (3!=3)" for a witness)
#   CC_OPTIONS come after -O2, so an -O0 there wins.
#   PAN_OPTIONS: one run of the verifier, or several separated by "|" (one
#   per claim): all must hold, or one must report EXPECT.
#   FAULTS NAME: the model checked is the one with fault NAME of the table
#   FAULTS put in (mutate.py).
set -euo pipefail
model=$1 expect=$2 spin_opts=$3 cc_opts=$4 pan_runs=$5
here=$(cd "$(dirname "$0")" && pwd)

command -v spin >/dev/null || { echo "spin is not installed (scripts/setup.sh installs it)"; exit 1; }
cc=$(command -v cc || command -v gcc) || { echo "no C compiler for the verifier"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
if [ $# -ge 7 ]; then
  python3 "${here}/mutate.py" "$6" "$7" "${model}" "${work}/vyrtcp.pml"
else
  cp "${model}" "${work}/vyrtcp.pml"
fi
cd "${work}"

# The verifier stops at 1 GB of memory; ctest's time-out bounds its time.
echo "spin ${spin_opts:-(no options)}; cc ${cc_opts:-(no options)}; pan ${pan_runs:-(no options)}"
started=$(date +%s%N)
# shellcheck disable=SC2086
spin -a ${spin_opts} vyrtcp.pml >spin.log 2>&1 || { cat spin.log; exit 1; }
# shellcheck disable=SC2086
"${cc}" -O2 -w -DMEMLIM=1024 ${cc_opts} -o pan pan.c

IFS='|' read -r -a runs <<<"${pan_runs}"
[ ${#runs[@]} -gt 0 ] || runs=("")
found=''
for pan_opts in "${runs[@]}"; do
  status=0
  # shellcheck disable=SC2086
  ./pan ${pan_opts} >pan.log 2>&1 || status=$?
  [ ${#runs[@]} -gt 1 ] && echo "  pan ${pan_opts}"
  grep -E '^pan:[0-9]+: |errors:|states, stored|transitions|total actual memory|^pan: elapsed time' pan.log | sed 's/^/  /'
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
  elif [ "${errors:-0}" -gt 0 ] && grep -E '^pan:[0-9]+: ' pan.log | grep -q -F -- "${expect}"; then
    found=yes
    break
  fi
done
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
printf '  spin, cc and pan together: %d.%03d s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000))

if [ "${expect}" = holds ]; then
  echo "holds"
  exit 0
fi
if [ -z "${found}" ]; then
  case "${expect}" in
    "assertion violated ("*) echo "WITNESS NOT REACHED: the check never comes to ${expect#assertion violated }, the place it is about" ;;
  esac
  echo "expected \"${expect}\", but pan found:"
  grep -E '^pan:[0-9]+: ' pan.log || echo "  no error"
  exit 1
fi
echo "violated, as expected (${expect}); the trail:"
# The trail names the claim it was found with.
# shellcheck disable=SC2086
spin -t -T ${spin_opts} vyrtcp.pml 2>&1 |
  grep -E '^(client|server|another program|    \(|<<<<<START OF CYCLE|spin: text of failed assertion)' | sed 's/^/  /'
