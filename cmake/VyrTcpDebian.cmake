# SPDX-License-Identifier: MIT
# The Debian packages made by `cpack -G DEB`, one per install component:
# `vyrtcp` (component programs), `libvyrtcp1` (component runtime, the shared
# library, made when BUILD_SHARED_LIBS is on) and `libvyrtcp-dev` (component
# dev).
# scripts/package.sh is the recipe: a stripped release build with Debian's
# hardening flags and the prefix /usr, so that the library, the package files
# and the dissector take Debian's multiarch paths.
set(VYRTCP_PACKAGE_MAINTAINER "VYR-TCP developers <vyrtcp@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
set(vyrtcp_runtime_package libvyrtcp${PROJECT_VERSION_MAJOR})
set(vyrtcp_packages vyrtcp libvyrtcp-dev)
if(BUILD_SHARED_LIBS)
  list(APPEND vyrtcp_packages ${vyrtcp_runtime_package})
endif()
set(vyrtcp_debian_dir ${PROJECT_BINARY_DIR}/debian)

# copyright, in Debian's machine-readable form, from LICENSE: its copyright
# line, then its text as the licence's paragraph.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE vyrtcp_license_lines)
set(vyrtcp_copyright "")
set(vyrtcp_license_text "")
foreach(line IN LISTS vyrtcp_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(vyrtcp_copyright ${CMAKE_MATCH_1})
  elseif(vyrtcp_copyright AND (vyrtcp_license_text OR line))
    if(line)
      string(APPEND vyrtcp_license_text " ${line}\n")
    else()
      string(APPEND vyrtcp_license_text " .\n")
    endif()
  endif()
endforeach()
if(NOT vyrtcp_copyright OR NOT vyrtcp_license_text)
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence's text")
endif()
file(WRITE ${vyrtcp_debian_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: VYR-TCP\n"
  "\n"
  "Files: *\n"
  "Copyright: ${vyrtcp_copyright}\n"
  "License: MIT\n"
  "\n"
  "License: MIT\n"
  "${vyrtcp_license_text}")

# changelog.gz, made from CHANGELOG.md; without one, a single entry for this
# version. The glob makes the build notice the file when it appears.
file(GLOB vyrtcp_changelog_md CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
add_custom_command(OUTPUT ${vyrtcp_debian_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${vyrtcp_changelog_md} -DOUTPUT=${vyrtcp_debian_dir}/changelog
          -DSOURCE=vyrtcp -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${VYRTCP_PACKAGE_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake
  COMMAND gzip -9nf ${vyrtcp_debian_dir}/changelog
  DEPENDS ${vyrtcp_changelog_md} ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake VERBATIM)
add_custom_target(vyrtcp_debian_changelog ALL DEPENDS ${vyrtcp_debian_dir}/changelog.gz)

set(vyrtcp_component_programs vyrtcp)
set(vyrtcp_component_dev libvyrtcp-dev)
set(vyrtcp_component_runtime ${vyrtcp_runtime_package})
foreach(component programs dev runtime)
  if(vyrtcp_component_${component} IN_LIST vyrtcp_packages)
    install(FILES ${vyrtcp_debian_dir}/copyright ${vyrtcp_debian_dir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vyrtcp_component_${component}} COMPONENT ${component})
  endif()
endforeach()
# The examples as docs/library.md builds them.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/send.c
  ${PROJECT_SOURCE_DIR}/examples/receive.cpp DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvyrtcp-dev/examples
  COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyrtcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VYRTCP_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE vyrtcp)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vyrtcp)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvyrtcp-dev)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION [[
connection-oriented transport over UDP on loopback: programs
VYR-TCP offers a socket-style interface with a three-way handshake,
stop-and-wait delivery and retransmission on time-out, over UDP on
127.0.0.1, and traces every step on standard output.
This package holds the programs vyrtcp-server and vyrtcp-client, the
vyrtcp-lab program that runs both with a chosen loss and draws every PDU,
the vyrtcp-ladder tool that draws a captured exchange, and a Wireshark
dissector.]])
set(CPACK_DEBIAN_DEV_DESCRIPTION [[
connection-oriented transport over UDP on loopback: development files
VYR-TCP offers a socket-style interface with a three-way handshake,
stop-and-wait delivery and retransmission on time-out, over UDP on
127.0.0.1, and traces every step on standard output.
This package holds the static library, the link to the shared one, the C
and C++ headers, the files that CMake's find_package() and pkg-config read,
and two small example programs.]])
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vyrtcp_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[
connection-oriented transport over UDP on loopback: shared library
VYR-TCP offers a socket-style interface with a three-way handshake,
stop-and-wait delivery and retransmission on time-out, over UDP on
127.0.0.1, and traces every step on standard output.
This package holds the shared library.]])
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  # What the library's users depend on: shlibs names the package, the symbols
  # file the version each symbol first came in.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_VYRTCP_RUNTIME_PACKAGE ${vyrtcp_runtime_package})
  set(CPACK_VYRTCP_SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/debian/${vyrtcp_runtime_package}.symbols)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/library-package.cmake)
  set(vyrtcp_dev_depends "${vyrtcp_runtime_package} (= ${PROJECT_VERSION}), ")
endif()
# Linking the archive, from C above all, takes the C++ runtime's development
# files (libstdc++.so) of the compiler that built it, and libm and libpthread.
if(CMAKE_CXX_COMPILER_ID STREQUAL GNU)
  string(REGEX MATCH "^[0-9]+" vyrtcp_gcc_major ${CMAKE_CXX_COMPILER_VERSION})
  string(APPEND vyrtcp_dev_depends "libstdc++-${vyrtcp_gcc_major}-dev | libstdc++-dev, ")
else()
  string(APPEND vyrtcp_dev_depends "libstdc++-dev, ")
endif()
string(APPEND vyrtcp_dev_depends "libc6-dev | libc-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${vyrtcp_dev_depends})
# The 1.0 package `vyrtcp` held everything; these files have moved here.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "vyrtcp (<< 1.1.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "vyrtcp (<< 1.1.0)")
# vyrtcp-lab draws its pictures with vyrtcp-ladder, a Python program; the
# libraries the binaries link are added to this.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS tshark)

# The architecture is the compiler's target, not the build machine's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE vyrtcp_target
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-architecture -t ${vyrtcp_target} -qDEB_HOST_ARCH OUTPUT_VARIABLE vyrtcp_deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE vyrtcp_deb_arch_status)
if(vyrtcp_deb_arch_status EQUAL 0 AND vyrtcp_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vyrtcp_deb_arch})
endif()

# Depends comes from what the binaries link (libc, libstdc++, libgcc).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND vyrtcp_deb_arch)
  # The target's libraries come from Debian's cross packages, whose names
  # (libc6-arm64-cross) and shlibs entries (libc6:arm64) are not what the
  # target machine installs: dpkg-shlibdeps runs for the target architecture
  # through a wrapper that gives back the target's own package names.
  # The multiarch name is Debian's (i386-linux-gnu), which is not always the
  # cross compiler's (i686-linux-gnu).
  execute_process(COMMAND dpkg-architecture -a ${vyrtcp_deb_arch} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE vyrtcp_deb_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(vyrtcp_shlibdeps ${vyrtcp_debian_dir}/dpkg-shlibdeps)
  set(vyrtcp_cross_libdir ${CMAKE_FIND_ROOT_PATH}/lib)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/cross-shlibdeps.in ${vyrtcp_shlibdeps} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(WRITE ${vyrtcp_debian_dir}/cpack-cross.cmake "set(SHLIBDEPS_EXECUTABLE ${vyrtcp_shlibdeps})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${vyrtcp_debian_dir}/cpack-cross.cmake)
endif()
include(CPack)
