# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, the package that find_package()
# and pkg-config read there, and the Debian package made by cpack.
include(CMakePackageConfigHelpers)

set(VYRTCP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VyrTcp)
set(VYRTCP_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Components, as Debian splits them: `programs` (the programs, the ladder
# tool, the dissector and their manual pages), `runtime` (the shared library,
# when it is built) and `dev` (what a program built against the library
# needs: the headers, the archive, the link to the shared library).
install(TARGETS ${vyrtcp_libraries} EXPORT VyrTcpTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# Under their own folder: `api/` alone would be a name of every project's.
install(FILES ${PROJECT_SOURCE_DIR}/include/vyrtcp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrtcp COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/api/vyrtcp_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrtcp/api
  COMPONENT dev)

# `cmake --install --strip` (and cpack) strip as Debian does: an archive
# keeps its symbol table, which linking needs, and loses its debug
# information; CMake strips neither a renamed program nor an archive.
function(vyrtcp_install_strip component file)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note ${ARGN}
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
endfunction()
vyrtcp_install_strip(dev ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vyrtcp> --strip-debug --enable-deterministic-archives)
if(BUILD_SHARED_LIBS)
  vyrtcp_install_strip(runtime ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vyrtcp_shared> --strip-unneeded)
endif()

# The programs keep their build names; installed, they carry the project's.
if(TARGET vyrtcp_server)
  install(PROGRAMS $<TARGET_FILE:vyrtcp_server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vyrtcp-server
    COMPONENT programs)
  install(PROGRAMS $<TARGET_FILE:vyrtcp_client> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vyrtcp-client
    COMPONENT programs)
  install(PROGRAMS $<TARGET_FILE:vyrtcp_lab> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  foreach(program vyrtcp-server vyrtcp-client vyrtcp-lab)
    vyrtcp_install_strip(programs ${CMAKE_INSTALL_BINDIR}/${program} --strip-unneeded)
  endforeach()
endif()
# The ladder tool is one file, its page inside it.
install(PROGRAMS ${vyrtcp_ladder} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# Wireshark reads Lua plugins from <libdir>/wireshark/plugins: with the prefix
# /usr that is Debian's global folder (lib/<multiarch>/...), with ~/.local the
# personal one.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vyrtcp.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
  COMPONENT programs)

# Manual pages, compressed as Debian installs them: the library's (section 3)
# with the headers, every other with the programs.
file(GLOB vyrtcp_manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
set(vyrtcp_compressed_pages "")
foreach(page ${vyrtcp_manual_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  list(APPEND vyrtcp_compressed_pages ${compressed})
  if(section STREQUAL 3)
    set(component dev)
  else()
    set(component programs)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
if(vyrtcp_compressed_pages)
  add_custom_target(vyrtcp_manual_pages ALL DEPENDS ${vyrtcp_compressed_pages})
endif()

install(EXPORT VyrTcpTargets NAMESPACE VyrTcp:: DESTINATION ${VYRTCP_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VyrTcpConfig.cmake.in ${PROJECT_BINARY_DIR}/VyrTcpConfig.cmake
  INSTALL_DESTINATION ${VYRTCP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VyrTcpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VyrTcpConfig.cmake ${PROJECT_BINARY_DIR}/VyrTcpConfigVersion.cmake
  DESTINATION ${VYRTCP_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so that the tree can be
# installed under another prefix than the configured one, or unpacked anywhere.
file(RELATIVE_PATH VYRTCP_PC_TO_PREFIX /${VYRTCP_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VYRTCP_PC_TO_PREFIX "${VYRTCP_PC_TO_PREFIX}")
# An archive leaves its own needs to the final link: a C program links with
# the C compiler, which knows nothing of the C++ runtime. vyrtcp.pc links the
# library that is installed, the shared one when there is one (with
# `--static`, what the archive needs comes too); vyrtcp-static.pc always
# names the archive, which `-lvyrtcp` cannot choose over a shared library of
# the same folder.
set(VYRTCP_PC_RUNTIME "-lstdc++ -lm -pthread")
if(BUILD_SHARED_LIBS)
  set(VYRTCP_PC_LIBS "-lvyrtcp")
  set(VYRTCP_PC_LIBS_PRIVATE "${VYRTCP_PC_RUNTIME}")
else()
  set(VYRTCP_PC_LIBS "-lvyrtcp ${VYRTCP_PC_RUNTIME}")
  set(VYRTCP_PC_LIBS_PRIVATE "")
endif()
set(VYRTCP_PC_NAME vyrtcp)
set(VYRTCP_PC_DESCRIPTION "")
set(VYRTCP_PC_CFLAGS "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyrtcp.pc.in ${PROJECT_BINARY_DIR}/vyrtcp.pc @ONLY)
# vyrtcp-prefixed.pc: vyrtcp.pc with the headers' prefixed names alone, for a
# program that has a name of its own among their short ones.
set(VYRTCP_PC_NAME vyrtcp-prefixed)
set(VYRTCP_PC_DESCRIPTION ", its headers' prefixed names alone")
set(VYRTCP_PC_CFLAGS " -DVYRTCP_NO_SHORT_NAMES")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyrtcp.pc.in ${PROJECT_BINARY_DIR}/vyrtcp-prefixed.pc @ONLY)
set(VYRTCP_PC_CFLAGS "")
set(VYRTCP_PC_NAME vyrtcp-static)
set(VYRTCP_PC_DESCRIPTION ", linked from its static archive")
set(VYRTCP_PC_LIBS "\${libdir}/${CMAKE_STATIC_LIBRARY_PREFIX}vyrtcp${CMAKE_STATIC_LIBRARY_SUFFIX} ${VYRTCP_PC_RUNTIME}")
set(VYRTCP_PC_LIBS_PRIVATE "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyrtcp.pc.in ${PROJECT_BINARY_DIR}/vyrtcp-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyrtcp.pc ${PROJECT_BINARY_DIR}/vyrtcp-static.pc ${PROJECT_BINARY_DIR}/vyrtcp-prefixed.pc
  DESTINATION ${VYRTCP_PKGCONFIG_DIR}
  COMPONENT dev)

# The Debian packages belong to the project that is built, not to one that
# merely includes this one.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/VyrTcpDebian.cmake)
endif()
