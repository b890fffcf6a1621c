#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages, whatever this machine lacks to build and
# test VYR-TCP. Does nothing when everything is there already.
set -euo pipefail

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
command -v ip >/dev/null || need+=(iproute2)
command -v unshare >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
command -v tshark >/dev/null || need+=(tshark)
command -v valgrind >/dev/null || need+=(valgrind)
command -v pkg-config >/dev/null || need+=(pkgconf)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v man >/dev/null || need+=(man-db)
command -v lintian >/dev/null || need+=(lintian)
command -v diffoscope >/dev/null || need+=(diffoscope-minimal)
command -v spin >/dev/null || need+=(spin)
# For the model's trails replayed against the server, thread by thread.
command -v gdb >/dev/null || need+=(gdb)
# The cross builds: their compilers, the emulator that runs what they build
# (the i386 programs run on this machine's own kernel), and GoogleTest's
# sources (Debian's archives are for this machine).
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
cross=()
command -v aarch64-linux-gnu-g++ >/dev/null || cross+=(g++-aarch64-linux-gnu)
command -v arm-linux-gnueabihf-g++ >/dev/null || cross+=(g++-arm-linux-gnueabihf)
command -v i686-linux-gnu-g++ >/dev/null || cross+=(g++-i686-linux-gnu)
command -v s390x-linux-gnu-g++ >/dev/null || cross+=(g++-s390x-linux-gnu)
command -v powerpc64le-linux-gnu-g++ >/dev/null || cross+=(g++-powerpc64le-linux-gnu)
command -v riscv64-linux-gnu-g++ >/dev/null || cross+=(g++-riscv64-linux-gnu)
command -v qemu-aarch64 >/dev/null || cross+=(qemu-user)
# For scripts/lab_pictures.sh, which remakes the pictures of the documents.
command -v tmux >/dev/null || need+=(tmux)
command -v rsvg-convert >/dev/null || need+=(librsvg2-bin)
# The lab's page, tested in a real browser: chromium headless, driven by
# Debian's own Python through chromium-driver.
command -v chromium >/dev/null || need+=(chromium)
command -v chromedriver >/dev/null || need+=(chromium-driver)
/usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
# The ladder tool's reader, tested with records generated from its schema.
/usr/bin/python3 -c 'import hypothesis' 2>/dev/null || need+=(python3-hypothesis)

if [ ${#need[@]} -eq 0 ] && [ ${#cross[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${need[*]} ${cross[*]}" >&2
  [ ${#need[@]} -eq 0 ] || echo "  run: sudo apt-get install -y ${need[*]}" >&2
  [ ${#cross[@]} -eq 0 ] || echo "  run: sudo apt-get install -y --no-install-recommends ${cross[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
apt-get update -q
[ ${#need[@]} -eq 0 ] || apt-get install -y -q "${need[@]}"
# Without what they recommend: qemu-user-binfmt would register the emulator
# with the kernel, for every program of the machine, and hide a test that
# starts a program of the cross build without it.
[ ${#cross[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${cross[@]}"
