# SPDX-License-Identifier: MIT
# Cross build for little-endian 64-bit POWER Linux with Debian's cross compilers
# (g++-powerpc64le-linux-gnu); the programs and tests run under qemu-user.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/powerpc64le-linux-gnu.cmake
set(vyrtcp_triple powerpc64le-linux-gnu)
set(vyrtcp_processor ppc64le)
set(vyrtcp_qemu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
