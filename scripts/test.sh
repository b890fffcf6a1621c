#!/usr/bin/env bash
# Builds VYR-TCP and runs every test: the suite in an optimised build, again
# under the address/undefined-behaviour and the thread sanitizers, then the
# fuzz targets for a bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Each port-binding test gets a network namespace of its own where that is
# allowed, and then the tests run side by side; otherwise one at a time.
netns=OFF
if unshare --net true 2>/dev/null; then netns=ON; fi

for preset in default asan tsan; do
  echo "== ${preset}: build"
  cmake --preset "${preset}" -DVYRTCP_TEST_NETNS=${netns} >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  # A group of tests that is missing fails the run as surely as one that fails.
  groups="core protocol e2e reliability tools"
  [ "${preset}" = default ] && groups="${groups} bench package"
  for group in ${groups}; do
    count=$(ctest --test-dir "build/${preset}" -N -L "^${group}\$" | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -eq 0 ]; then
      echo "no tests in group '${group}' for ${preset}" >&2
      exit 1
    fi
  done
  echo "== ${preset}: test"
  parallel=()
  [ "${netns}" = ON ] && parallel=(-j "${jobs}")
  if [ "${preset}" = tsan ]; then
    # A race report fails the process that makes it, even one that is later
    # ended by a signal. Address randomisation is off for this run only: on
    # kernels with high mmap entropy the thread sanitizer cannot map its
    # shadow memory otherwise.
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" setarch "$(uname -m)" -R ctest --preset "${preset}" "${parallel[@]}"
  else
    ctest --preset "${preset}" "${parallel[@]}"
  fi
done

if [ -f fuzz/run.sh ]; then
  echo "== fuzz"
  bash fuzz/run.sh
fi
echo "all tests passed"
