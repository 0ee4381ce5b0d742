# cmake -DTREE=DIR -DTARGET=TRIPLE -DWORK=DIR -P other-bitness.cmake
# A project built with MinGW's GCC for TARGET (the other bitness than the
# package's) asks for the package at TREE: find_package must refuse it, as
# the package's version file says, so that the host takes the other zip.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/source")
file(WRITE "${WORK}/source/CMakeLists.txt" "cmake_minimum_required(VERSION 3.16)
project(other_bitness LANGUAGES C)
find_package(zendarix 1.0 CONFIG REQUIRED)
")
file(WRITE "${WORK}/toolchain.cmake" "set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TARGET}-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${WORK}/source" -B "${WORK}/build" -G Ninja
          "-DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake" "-Dzendarix_DIR=${TREE}/lib/cmake/zendarix"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "a ${TARGET} project found the package at ${TREE}: its version file should refuse it")
endif()
if(NOT _err MATCHES "version: [0-9.]+ \\((32|64)bit\\)")
  message(FATAL_ERROR "the ${TARGET} project failed, but not for the package's bitness:\n${_err}")
endif()
message(STATUS "a ${TARGET} project is refused: ${CMAKE_MATCH_0}")
