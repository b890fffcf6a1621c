# SPDX-License-Identifier: MIT
# Cross build for 32-bit Arm with hardware floating point Linux with Debian's cross compilers
# (g++-arm-linux-gnueabihf); the programs and tests run under qemu-user.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(vyrtcp_triple arm-linux-gnueabihf)
set(vyrtcp_processor armv7)
set(vyrtcp_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
