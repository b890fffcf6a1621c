# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, the package that find_package()
# and pkg-config read there, and the Debian package made by cpack.
include(CMakePackageConfigHelpers)

set(VYRTCP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VyrTcp)
set(VYRTCP_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ${vyrtcp_public} EXPORT VyrTcpTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Under their own folder: `api/` alone would be a name of every project's.
install(FILES ${PROJECT_SOURCE_DIR}/include/vyrtcp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrtcp)
install(FILES ${PROJECT_SOURCE_DIR}/include/api/vyrtcp_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrtcp/api)

# The programs keep their build names; installed, they carry the project's.
if(TARGET vyrtcp_server)
  install(PROGRAMS $<TARGET_FILE:vyrtcp_server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vyrtcp-server)
  install(PROGRAMS $<TARGET_FILE:vyrtcp_client> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vyrtcp-client)
  install(TARGETS vyrtcp_lab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/vyrtcp_ladder.py DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vyrtcp-ladder)
# Wireshark reads Lua plugins from <libdir>/wireshark/plugins: with the prefix
# /usr that is Debian's global folder (lib/<multiarch>/...), with ~/.local the
# personal one.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vyrtcp.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)

install(EXPORT VyrTcpTargets NAMESPACE VyrTcp:: DESTINATION ${VYRTCP_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VyrTcpConfig.cmake.in ${PROJECT_BINARY_DIR}/VyrTcpConfig.cmake
  INSTALL_DESTINATION ${VYRTCP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VyrTcpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VyrTcpConfig.cmake ${PROJECT_BINARY_DIR}/VyrTcpConfigVersion.cmake
  DESTINATION ${VYRTCP_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that the tree can be
# installed under another prefix than the configured one, or unpacked anywhere.
file(RELATIVE_PATH VYRTCP_PC_TO_PREFIX /${VYRTCP_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VYRTCP_PC_TO_PREFIX "${VYRTCP_PC_TO_PREFIX}")
# An archive leaves its own needs to the final link: a C program links with
# the C compiler, which knows nothing of the C++ runtime.
set(VYRTCP_PC_RUNTIME "-lstdc++ -lm -pthread")
if(BUILD_SHARED_LIBS)
  set(VYRTCP_PC_LIBS "-lvyrtcp")
  set(VYRTCP_PC_LIBS_PRIVATE "${VYRTCP_PC_RUNTIME}")
else()
  set(VYRTCP_PC_LIBS "-lvyrtcp ${VYRTCP_PC_RUNTIME}")
  set(VYRTCP_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyrtcp.pc.in ${PROJECT_BINARY_DIR}/vyrtcp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyrtcp.pc DESTINATION ${VYRTCP_PKGCONFIG_DIR})

# The Debian package belongs to the project that is built, not to one that
# merely includes this one.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# cpack -G DEB. Configure with -DCMAKE_INSTALL_PREFIX=/usr, so that the
# library, the package files and the dissector take Debian's multiarch paths.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyrtcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connection-oriented transport over UDP on the loopback interface")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "VYR-TCP offers a socket-style interface with a three-way handshake, stop-and-wait delivery and "
  "retransmission on time-out, over UDP on 127.0.0.1. This package holds the library with its C and C++ "
  "headers, CMake and pkg-config files, the programs vyrtcp-server and vyrtcp-client, the vyrtcp-ladder "
  "capture tool and a Wireshark dissector.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VYR-TCP developers <vyrtcp@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from what the binaries link (libc, libstdc++, libgcc).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS tshark)
include(CPack)
