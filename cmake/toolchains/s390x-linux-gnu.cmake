# SPDX-License-Identifier: MIT
# Cross build for IBM Z (big-endian) Linux with Debian's cross compilers
# (g++-s390x-linux-gnu); the programs and tests run under qemu-user.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(vyrtcp_triple s390x-linux-gnu)
set(vyrtcp_processor s390x)
set(vyrtcp_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
