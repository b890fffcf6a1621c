#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages vyrtcp, libvyrtcp1 and libvyrtcp-dev for one
# architecture, by the presets package-ARCH of CMakePresets.json (a release
# build, stripped, with Debian's hardening flags, installed under /usr in the
# architecture's multiarch library folder).
#
#   scripts/package.sh [--arch ARCH] [--build DIR] [CMAKE_OPTION...]
#   scripts/package.sh --list      # the architectures it makes, one a line
#
# ARCH is this machine's Debian architecture (the default) or another that a
# package preset names (arm64, armhf, i386, ppc64el, riscv64, s390x from
# amd64). DIR is the build tree (build/package-ARCH, the preset's own); the
# packages are left in it and their paths printed, one a line. Further
# options go to cmake, e.g. -DVYRTCP_PACKAGE_MAINTAINER="Name <address>".
# JOBS sets the build's parallelism (default: every core).
#
# The same commit packaged twice gives the same bytes, wherever its tree is
# and whenever it is built: every time in the archives is SOURCE_DATE_EPOCH
# (the last commit's time when it is not set), the build is made with umask
# 022 so that modes do not follow the caller's, and no file holds the
# build's own paths.
#
# The steps are those of `cmake --workflow --preset package-ARCH` (configure,
# build, package), which makes the same packages in build/package-ARCH; the
# script runs them one by one so that the build tree and the options can be
# given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=$native
build=
# The architectures the workflow presets make.
archs() {
  (cd "$root" && cmake --workflow --list-presets) | sed -n 's/^ *"package-\([^"]*\)".*/\1/p'
}
while [ $# -gt 0 ]; do
  case "$1" in
  --list) archs; exit 0 ;;
  --arch) arch=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  *) break ;;
  esac
done
if ! archs | grep -q -x -F "$arch"; then
  echo "package.sh: no package preset for $arch (known: $(archs | paste -sd ' '))" >&2
  exit 2
fi
preset=package-$arch
build=$(realpath -m "${build:-$root/build/$preset}")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) && [ -n "$SOURCE_DATE_EPOCH" ]; then
    export SOURCE_DATE_EPOCH
  else
    unset SOURCE_DATE_EPOCH
    echo "package.sh: not a git checkout and no SOURCE_DATE_EPOCH: the packages hold this build's times" >&2
  fi
fi
umask 022

export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
cmake -S "$root" --preset "$preset" -B "$build" "$@" >&2
cmake --build "$build" >&2
rm -f "$build"/*.deb
(cd "$root" && cpack --preset "$preset" --config "$build/CPackConfig.cmake" -B "$build" >&2)
made=$(find "$build" -maxdepth 1 -name '*.deb' | sort)
[ -n "$made" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "$made"
