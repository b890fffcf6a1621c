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

# The output ctest gives a test that did not pass: from its result line to the
# next result, start or summary line.
failed_tests_output() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / +Passed +[0-9.]+ sec$/ && $0 !~ /Skipped/) }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { show = 0 }
    show { print "   | " $0 }
  ' "$1"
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
  # A group of tests that is missing fails the run as surely as one that
  # fails, and so does a test outside every group (it would never run).
  groups="core protocol e2e reliability tools"
  [ "${preset}" = default ] && groups="${groups} bench package model mutants"
  echo "== ${preset}: test"
  tests_started=${SECONDS}
  in_groups=0
  for group in ${groups}; do
    count=$(ctest --test-dir "build/${preset}" -N -L "^${group}\$" | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -eq 0 ]; then
      echo "   ${group}: no tests in this group"
      failed=1
      continue
    fi
    in_groups=$((in_groups + count))
    log=${logs}/${preset}-test-${group}.log
    status=0
    "${run[@]}" -L "^${group}\$" >"${log}" 2>&1 || status=$?
    total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests* failed out of \([0-9]*\)$/\1/p' "${log}")
    bad=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of [0-9]*$/\1/p' "${log}")
    took=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/\1/p' "${log}")
    passed_all=$((passed_all + ${total:-0} - ${bad:-0}))
    failed_all=$((failed_all + ${bad:-0}))
    printf '   %-12s %3s tests, %3s passed, %s failed, %s s\n' "${group}" "${total:-?}" \
      "$((${total:-0} - ${bad:-0}))" "${bad:-?}" "${took:-?}"
    if [ "${status}" -ne 0 ]; then
      failed=1
      failed_tests_output "${log}"
      echo "   full log: ${log}"
    fi
  done
  echo "   ($((SECONDS - tests_started)) s)"
  all=$(ctest --test-dir "build/${preset}" -N | sed -n 's/^Total Tests: //p')
  if [ "${all:-0}" -ne "${in_groups}" ]; then
    echo "   $((all - in_groups)) tests belong to none of the groups: ${groups}"
    failed=1
  fi
  [ "${failed}" -eq 0 ] || { echo "tests failed"; echo "total: ${passed_all} passed, ${failed_all} failed"; exit 1; }
done

if [ "${presets}" = "${all_presets}" ] && [ -f fuzz/run.sh ]; then
  phase "fuzz" "${logs}/fuzz.log" bash fuzz/run.sh
  grep -a -E '^fuzz_[A-Za-z0-9_]+: ' "${logs}/fuzz.log" | sed 's/^/   /' || true
fi
echo "all tests passed ($((SECONDS - started)) s); logs in ${logs}/"
echo "total: ${passed_all} passed, ${failed_all} failed"
