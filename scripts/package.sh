#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages vyrtcp, libvyrtcp1 and libvyrtcp-dev: a release build,
# stripped, with Debian's hardening flags, installed under /usr.
#
#   scripts/package.sh [--arch ARCH] [--build DIR] [CMAKE_OPTION...]
#
# ARCH is this machine's Debian architecture (the default) or arm64, made by
# the aarch64 cross build. DIR is the build tree (build/package-ARCH); the
# packages are left in it and their paths printed, one a line. Further
# options go to cmake, e.g. -DVYRTCP_PACKAGE_MAINTAINER="Name <address>".
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=$native
build=
while [ $# -gt 0 ]; do
  case "$1" in
  --arch) arch=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  *) break ;;
  esac
done
build=${build:-$root/build/package-$arch}

cross=()
if [ "$arch" != "$native" ]; then
  case "$arch" in
  arm64) cross=(--toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake") ;;
  *) echo "package.sh: no cross build for $arch (known: $native, arm64)" >&2; exit 2 ;;
  esac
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
