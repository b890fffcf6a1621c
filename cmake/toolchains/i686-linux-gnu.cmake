# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Linux with Debian's cross compilers
# (g++-i686-linux-gnu). An x86-64 kernel runs these programs itself, with
# no emulator: the i386 preset links them to the cross packages' loader and
# libraries, so that they run on a machine without i386 libraries of its own.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/i686-linux-gnu.cmake
set(vyrtcp_triple i686-linux-gnu)
set(vyrtcp_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
