#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One fault of the table put into a copy of the sources: the copy is built
# with the targets the fault names, and each test it names must fail there.
# Passes when every one of them fails; fails when one passes, when none is
# found, or when the fault's text is no longer in the sources.
# run.sh SOURCE TABLE NAME NETNS [JOBS]
#   NETNS: ON to run the copy's tests each in a network namespace of its own
#   (else they bind this machine's loopback, one at a time).
set -euo pipefail
src=$1 table=$2 name=$3 netns=$4 jobs=${5:-2}
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
started=$(date +%s%N)

mkdir "${work}/src"
tar -C "${src}" --exclude=./build --exclude=./.git -cf - . | tar -C "${work}/src" -xf -
{ read -r tests; read -r targets; } < <(python3 "$(dirname "$0")/apply.py" "${table}" "${name}" "${work}/src")
[ -n "${tests}" ] || { echo "fault ${name} was not put in"; exit 1; }
echo "fault ${name}: must fail ${tests}"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "${work}/src" -B "${work}/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYRTCP_BUILD_BENCH=OFF -DVYRTCP_INSTALL=OFF -DVYRTCP_TEST_NETNS="${netns}" \
  -DVYRTCP_TEST_DIRS=protocol >"${work}/configure.log" 2>&1 || { cat "${work}/configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "${work}/build" -j "${jobs}" --target ${targets} >"${work}/build.log" 2>&1 ||
  { tail -n 40 "${work}/build.log"; exit 1; }
built_ms=$((($(date +%s%N) - started) / 1000000))

# Each named test alone, so that its own verdict is read.
status=0
for t in ${tests}; do
  if ctest --test-dir "${work}/build" -R "^${t}( |\$)" --timeout 60 >"${work}/test.log" 2>&1; then
    if grep -q "No tests were found" "${work}/test.log"; then
      echo "  ${t}: no such test in the copy"
    else
      echo "  ${t}: PASSED with the fault in"
    fi
    status=1
  elif grep -q "tests failed out of 1\$" "${work}/test.log"; then
    echo "  ${t}: failed, as it must"
  else
    echo "  ${t}: did not run:"; tail -n 5 "${work}/test.log"
    status=1
  fi
done
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
printf '  copied and built in %d.%03d s; in all %d.%03d s\n' $((built_ms / 1000)) $((built_ms % 1000)) \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000))
exit "${status}"
