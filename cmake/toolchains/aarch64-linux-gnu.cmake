# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu); the programs and tests run under qemu-user.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(vyrtcp_triple aarch64-linux-gnu)
set(vyrtcp_processor aarch64)
set(vyrtcp_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
