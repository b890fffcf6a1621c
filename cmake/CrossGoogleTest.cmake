# SPDX-License-Identifier: MIT
# GoogleTest for a cross build, built from the sources Debian ships
# (googletest package, /usr/src/googletest) with the same toolchain and
# installed under the build tree. Built at the first configuration only: the
# installed package is then found as it is.
set(gtest_source /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
set(gtest_prefix ${CMAKE_BINARY_DIR}/googletest)
set(gtest_config ${gtest_prefix}/lib/cmake/GTest)
if(NOT EXISTS ${gtest_config}/GTestConfig.cmake)
  if(NOT EXISTS ${gtest_source}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${gtest_source} (Debian package googletest)")
  endif()
  message(STATUS "Building GoogleTest for ${CMAKE_SYSTEM_PROCESSOR} from ${gtest_source}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${gtest_source} -B ${gtest_prefix}-build
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_INSTALL_PREFIX=${gtest_prefix} -DCMAKE_INSTALL_LIBDIR=lib
    OUTPUT_FILE ${gtest_prefix}-build.log ERROR_FILE ${gtest_prefix}-build.log
    RESULT_VARIABLE gtest_status)
  if(gtest_status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${gtest_prefix}-build --target install --parallel 4
      OUTPUT_FILE ${gtest_prefix}-build.log ERROR_FILE ${gtest_prefix}-build.log
      RESULT_VARIABLE gtest_status)
  endif()
  if(NOT gtest_status EQUAL 0)
    message(FATAL_ERROR "Building GoogleTest failed: see ${gtest_prefix}-build.log")
  endif()
endif()
set(GTest_DIR ${gtest_config} CACHE PATH "GoogleTest's package configuration" FORCE)
