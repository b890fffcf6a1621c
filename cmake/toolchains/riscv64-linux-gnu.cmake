# SPDX-License-Identifier: MIT
# Cross build for 64-bit RISC-V Linux with Debian's cross compilers
# (g++-riscv64-linux-gnu); the programs and tests run under qemu-user.
#   cmake -S . -B build/DIR --toolchain cmake/toolchains/riscv64-linux-gnu.cmake
set(vyrtcp_triple riscv64-linux-gnu)
set(vyrtcp_processor riscv64)
set(vyrtcp_qemu riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
