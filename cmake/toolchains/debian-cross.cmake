# SPDX-License-Identifier: MIT
# What every cross build with Debian's cross compilers (g++-TRIPLE) shares.
# The including toolchain file sets vyrtcp_triple and vyrtcp_processor, and
# vyrtcp_qemu for a target that runs under qemu-user: then the programs and
# tests run under qemu-${vyrtcp_qemu}, with the target's libraries from
# Debian's cross packages (/usr/TRIPLE).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${vyrtcp_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${vyrtcp_triple})

set(CMAKE_C_COMPILER ${vyrtcp_triple}-gcc)
set(CMAKE_CXX_COMPILER ${vyrtcp_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${vyrtcp_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(vyrtcp_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${vyrtcp_qemu} -L /usr/${vyrtcp_triple})
endif()
