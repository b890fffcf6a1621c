# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu), whose libraries and headers live under
# /usr/aarch64-linux-gnu. What the build makes runs on this machine through
# qemu-user (qemu-aarch64), pointed at the same root for its loader and
# libraries; without it, nothing built can run here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(VYRTCP_AARCH64_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${VYRTCP_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VYRTCP_QEMU_AARCH64 qemu-aarch64)
  if(VYRTCP_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VYRTCP_QEMU_AARCH64} -L ${VYRTCP_AARCH64_ROOT})
  endif()
endif()
