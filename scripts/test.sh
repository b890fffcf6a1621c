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
  echo "== ${preset}: test"
  if [ "${netns}" = ON ]; then
    ctest --preset "${preset}" -j "${jobs}"
  else
    ctest --preset "${preset}"
  fi
done

if [ -f fuzz/run.sh ]; then
  echo "== fuzz"
  bash fuzz/run.sh
fi
echo "all tests passed"
