#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds VYR-TCP and runs every test: the suite in an optimised build, again
# under the address/undefined-behaviour and the thread sanitizers, built by
# clang, and cross-built for every Debian release architecture (aarch64,
# armhf, s390x, ppc64el and riscv64 run under qemu-user, i386 on this
# machine's own kernel); then the fuzz targets for a bounded time. Exits
# non-zero on any failure.
#
#   bash scripts/test.sh                 # everything
#   bash scripts/test.sh s390x clang     # the set-up and these builds alone
#
# The console shows one line per phase, a summary per test group and the fuzz
# counts; every log stays whole in build/logs/. On a failure it shows the
# failing tests' own output (or the end of the failing phase's log) and the
# path of the full log.
set -euo pipefail
cd "$(dirname "$0")/.."

cross_presets="aarch64 armhf i386 s390x ppc64el riscv64"
all_presets="default asan tsan clang ${cross_presets}"
presets=${*:-${all_presets}}
for preset in ${presets}; do
  case " ${all_presets} " in
    *" ${preset} "*) ;;
    *) echo "usage: bash scripts/test.sh [PRESET...], presets: ${all_presets}" >&2; exit 2 ;;
  esac
done

logs=build/logs
rm -rf "${logs}"
mkdir -p "${logs}"
jobs=$(nproc)
started=${SECONDS}

# phase <title> <log> <command...>: the command's whole output goes to the log.
phase() {
  local title=$1 log=$2 t0=${SECONDS}
  shift 2
  printf '== %s ... ' "${title}"
  if "$@" >"${log}" 2>&1; then
    echo "ok ($((SECONDS - t0)) s)"
    return 0
  fi
  echo "FAILED ($((SECONDS - t0)) s)"
  tail -n 40 "${log}" | sed 's/^/   | /'
  echo "full log: ${log}"
  exit 1
}

# Each port-binding test gets a network namespace of its own where that is
# allowed, and then the tests run side by side; otherwise one at a time.
netns=OFF
if tests/netns-run true 2>/dev/null; then netns=ON; fi
parallel=()
[ "${netns}" = ON ] && parallel=(-j "${jobs}")

build() {
  cmake --preset "$1" -DVYRTCP_TEST_NETNS="${netns}" && cmake --build --preset "$1" -j "${jobs}"
}

# A cross build's programs must run through the emulator the tests start
# them with, and nothing else: a handler the kernel holds for the target's
# programs would run one that a test started without it, and hide that
# fault. The i386 programs are the kernel's own and run without an emulator:
# a handler would take them away from it. Nothing here registers one or
# changes the kernel's settings.
no_kernel_emulator() {
  local preset=$1 f server=build/$1/server machine emulator
  # The ELF header's machine field, in the target's own byte order.
  machine=$(od -An -tx1 -j18 -N2 "${server}" | tr -d ' \n')
  emulator=$(sed -n 's/^set(ENV{VYRTCP_TEST_EMULATOR} "\([^ "]*\).*/\1/p' "build/${preset}/tests/emulator.cmake" 2>/dev/null)
  [ -n "${emulator}" ] || emulator=qemu-${preset}
  if grep -q -x enabled /proc/sys/fs/binfmt_misc/status 2>/dev/null; then
    for f in /proc/sys/fs/binfmt_misc/*; do
      case ${f##*/} in register | status) continue ;; esac
      [ -f "${f}" ] && grep -q -x enabled "${f}" || continue
      # qemu-user-binfmt's interpreters are named by the emulator's cpu (s390x-binfmt-P).
      if grep -q -E "^magic 7f454c46.{28}${machine}|^interpreter .*${emulator#qemu-}" "${f}"; then
        echo "a binfmt handler for ${preset} programs (ELF machine ${machine}) is active: ${f}" >&2
        cat "${f}" >&2
        return 1
      fi
    done
  fi
  if [ ! -f "build/${preset}/tests/emulator.cmake" ]; then
    "${server}" --version || { echo "${server} does not run on this machine's kernel" >&2; return 1; }
    echo "no handler for ${preset} programs (ELF machine ${machine}): the kernel runs them itself"
    return 0
  fi
  # One may be there unseen (binfmt_misc not mounted here): a program of the
  # cross build must not start by itself.
  if "${server}" --version; then
    echo "${server} ran without the emulator: the kernel has a handler for ${preset} programs" >&2
    return 1
  fi
  echo "no handler for ${preset} programs (ELF machine ${machine}): each runs through ${emulator} alone"
}

phase "setup" "${logs}/setup.log" bash scripts/setup.sh

failed=0
# Counts over every preset, for the closing line.
passed_all=0
failed_all=0
for preset in ${presets}; do
  phase "${preset}: build" "${logs}/${preset}-build.log" build "${preset}"
  case " ${cross_presets} " in
    *" ${preset} "*) phase "${preset}: no kernel emulator" "${logs}/${preset}-binfmt.log" no_kernel_emulator "${preset}" ;;
  esac
  run=(ctest --preset "${preset}" "${parallel[@]}")
  if [ "${preset}" = tsan ]; then
    # A race report fails the process that makes it, even one that is later
    # ended by a signal. Address randomisation is off for this run only: on
    # kernels with high mmap entropy the thread sanitizer cannot map its
    # shadow memory otherwise.
    run=(env TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" setarch "$(uname -m)" -R "${run[@]}")
  fi
  # One ctest for the whole build, so that its groups run side by side; the
  # counts per group come from CTest's own JUnit file and its list of each
  # test's labels. A group that is missing fails the run as surely as a test
  # that fails, and so does a test outside every group (it would never be
  # counted).
  groups="core protocol e2e reliability tools"
  [ "${preset}" = default ] && groups="${groups} bench package model mutants"
  echo "== ${preset}: test"
  tests_started=${SECONDS}
  log=${logs}/${preset}-test.log
  junit=${PWD}/${logs}/${preset}-junit.xml
  listing=${logs}/${preset}-tests.json
  ctest --test-dir "build/${preset}" --show-only=json-v1 >"${listing}"
  status=0
  "${run[@]}" --output-junit "${junit}" >"${log}" 2>&1 || status=$?
  summary_status=0
  if [ -f "${junit}" ]; then
    python3 scripts/test_groups.py "${listing}" "${junit}" ${groups} >"${logs}/${preset}-groups.txt" || summary_status=$?
    grep -v '^   counts: ' "${logs}/${preset}-groups.txt"
    counts=$(sed -n 's/^   counts: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "${logs}/${preset}-groups.txt")
    passed_all=$((passed_all + ${counts%% *}))
    failed_all=$((failed_all + ${counts##* }))
  else
    echo "   ctest wrote no results (status ${status}):"
    tail -n 40 "${log}" | sed 's/^/   | /'
    summary_status=1
  fi
  if [ "${status}" -ne 0 ] || [ "${summary_status}" -ne 0 ]; then
    failed=1
    echo "   full log: ${log}"
  fi
  echo "   ($((SECONDS - tests_started)) s)"
  [ "${failed}" -eq 0 ] || { echo "tests failed"; echo "total: ${passed_all} passed, ${failed_all} failed"; exit 1; }
done

if [ "${presets}" = "${all_presets}" ] && [ -f fuzz/run.sh ]; then
  phase "fuzz" "${logs}/fuzz.log" bash fuzz/run.sh
  grep -a -E '^fuzz_[A-Za-z0-9_]+: ' "${logs}/fuzz.log" | sed 's/^/   /' || true
fi
echo "all tests passed ($((SECONDS - started)) s); logs in ${logs}/"
echo "total: ${passed_all} passed, ${failed_all} failed"
