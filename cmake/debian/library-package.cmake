# SPDX-License-Identifier: MIT
# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS): the
# shared library's package gets what cpack cannot give it. Debian's loader
# cache is refreshed by a trigger, not by the ldconfig calls cpack writes
# into postinst and postrm; and the symbols file is the one kept with the
# sources (the version each symbol came in) brought up to date by
# dpkg-gensymbols, which gives a symbol that is new the version being made
# and fails when one that was there has gone.
foreach(var CPACK_VYRTCP_RUNTIME_PACKAGE CPACK_VYRTCP_SYMBOLS CPACK_PACKAGE_VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "library-package.cmake: ${var} is not set")
  endif()
endforeach()
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
if(NOT arch)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(made "")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_VYRTCP_RUNTIME_PACKAGE}_.*\\.deb$")
    continue()
  endif()
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/library-package)
  set(root ${work}/root)
  file(REMOVE_RECURSE ${work})
  # dpkg-gensymbols reads the source's control file, which cpack has none of.
  file(MAKE_DIRECTORY ${work}/debian)
  file(TOUCH ${work}/debian/control)
  execute_process(COMMAND dpkg-deb -R ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${root}/DEBIAN/postinst ${root}/DEBIAN/postrm)
  file(WRITE ${root}/DEBIAN/triggers "activate-noawait ldconfig\n")
  # The architecture from the environment, as a cross build needs it: with
  # -a alone the library of another one is not found.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch} dpkg-gensymbols -p${CPACK_VYRTCP_RUNTIME_PACKAGE}
      -P${root} -v${CPACK_PACKAGE_VERSION} -I${CPACK_VYRTCP_SYMBOLS} -O${root}/DEBIAN/symbols -c1
    WORKING_DIRECTORY ${work} OUTPUT_VARIABLE changes ERROR_VARIABLE changes RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-gensymbols: symbols have gone from ${name}, which needs another SONAME:\n${changes}")
  endif()
  file(STRINGS ${root}/DEBIAN/symbols symbols REGEX "@Base ")
  if(NOT symbols)
    message(FATAL_ERROR "dpkg-gensymbols found no symbol in ${name}:\n${changes}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${root} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND made ${name})
endforeach()
if(NOT made)
  message(FATAL_ERROR "library-package.cmake: no ${CPACK_VYRTCP_RUNTIME_PACKAGE} package among ${CPACK_PACKAGE_FILES}")
endif()
