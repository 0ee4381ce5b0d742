# A host developer's cross toolchain that finds packages inside its root only
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY): CMAKE_PREFIX_PATH does not reach
# a package unzipped elsewhere, zendarix_DIR does.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/i686-w64-mingw32.cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
