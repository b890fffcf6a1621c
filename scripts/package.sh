#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages vyrtcp, libvyrtcp1 and libvyrtcp-dev: a release build,
# stripped, with Debian's hardening flags, installed under /usr.
#
#   scripts/package.sh [--arch ARCH] [--build DIR] [CMAKE_OPTION...]
#   scripts/package.sh --list      # the architectures it makes, one a line
#
# ARCH is this machine's Debian architecture (the default) or another that
# a toolchain file of cmake/toolchains/ builds for, named by its GNU type
# (arm64, armhf, i386, ppc64el, riscv64, s390x from amd64). DIR is the build
# tree (build/package-ARCH); the
# packages are left in it and their paths printed, one a line. Further
# options go to cmake, e.g. -DVYRTCP_PACKAGE_MAINTAINER="Name <address>".
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=$native
build=
# The Debian architectures of the toolchain files, named by their GNU type.
cross_archs() {
  local file
  for file in "$root"/cmake/toolchains/*-*.cmake; do
    file=${file##*/}
    dpkg-architecture -t "${file%.cmake}" -qDEB_HOST_ARCH 2>/dev/null || true
  done | grep -v -x "$native" | sort
}
while [ $# -gt 0 ]; do
  case "$1" in
  --list) echo "$native"; cross_archs; exit 0 ;;
  --arch) arch=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  *) break ;;
  esac
done
build=${build:-$root/build/package-$arch}

# Every architecture's packages come from the same recipe; a cross build's
# toolchain file is named by the architecture's GNU type.
cross=()
if [ "$arch" != "$native" ]; then
  triple=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null) || triple=
  toolchain=$root/cmake/toolchains/$triple.cmake
  if [ -z "$triple" ] || [ ! -f "$toolchain" ]; then
    echo "package.sh: no cross build for $arch (known: $native $(cross_archs | paste -sd ' '))" >&2
    exit 2
  fi
  cross=(--toolchain "$toolchain")
fi

# GNUInstallDirs gives Debian's multiarch library folder to native builds
# only; a cross build's packages need it as much.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cmake -S "$root" -B "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DBUILD_SHARED_LIBS=ON -DVYRTCP_HARDENING=ON -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_BUILD_BENCH=OFF "$@" >&2
cmake --build "$build" -j "${JOBS:-$(nproc)}" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >&2)
made=$(find "$build" -maxdepth 1 -name '*.deb' | sort)
[ -n "$made" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "$made"
