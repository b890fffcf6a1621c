# SPDX-License-Identifier: MIT
# The Debian packages made by `cpack -G DEB`, one per install component:
# `vyrtcp` (component programs) and `libvyrtcp-dev` (component dev).
# scripts/package.sh is the recipe: a stripped release build with Debian's
# hardening flags and the prefix /usr, so that the library, the package files
# and the dissector take Debian's multiarch paths.
set(VYRTCP_PACKAGE_MAINTAINER "VYR-TCP developers <vyrtcp@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
set(vyrtcp_packages vyrtcp libvyrtcp-dev)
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

install(FILES ${vyrtcp_debian_dir}/copyright ${vyrtcp_debian_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vyrtcp COMPONENT programs)
install(FILES ${vyrtcp_debian_dir}/copyright ${vyrtcp_debian_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvyrtcp-dev COMPONENT dev)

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
This package holds the static library, its C and C++ headers, and the
files that CMake's find_package() and pkg-config read.]])
# The 1.0 package `vyrtcp` held everything; these files have moved here.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "vyrtcp (<< 1.1.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "vyrtcp (<< 1.1.0)")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS python3)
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
  set(vyrtcp_shlibdeps ${vyrtcp_debian_dir}/dpkg-shlibdeps)
  set(vyrtcp_cross_libdir ${CMAKE_FIND_ROOT_PATH}/lib)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/cross-shlibdeps.in ${vyrtcp_shlibdeps} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(WRITE ${vyrtcp_debian_dir}/cpack-cross.cmake "set(SHLIBDEPS_EXECUTABLE ${vyrtcp_shlibdeps})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${vyrtcp_debian_dir}/cpack-cross.cmake)
endif()
include(CPack)
