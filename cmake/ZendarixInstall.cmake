# The install tree hosts build against (./run package zips it):
#   bin/      ZENDARIX.DLL and the tools
#   include/  zendarix.h
#   lib/      libzendarix.dll.a (MinGW), zendarix.lib (MSVC), zendarix.def,
#             cmake/zendarix/ (find_package) and pkgconfig/zendarix.pc
#   toolchains/ CMake toolchain files for MinGW-w64's GCC and for clang
#   examples/host/ the example host, with a CMake file that builds it
#             against this tree only; examples/msvc-host/ a host for MSVC
#             mode without a C run-time
#   doc/      host-guide.md, zxhost.md, zxlog.md, zx_service.md: the pages a
#             host developer needs, written for the package (cmake/package/doc/)
#   LICENSE, CHANGELOG.md, README.md, THIRD-PARTY-NOTICES.txt
# Everything these documents name is in the tree (tests/package checks every
# command and link of the unzipped package's documents).
# With ZENDARIX_SPLIT_DEBUG the symbols (FILE.debug for gdb, NAME.pdb for the
# debuggers of Windows) are the separate component "symbols":
#   cmake --install BUILD --component symbols --prefix DIR
include(CMakePackageConfigHelpers)

# The package's Windows, for its files' texts: the 32-bit or the x64 one.
if(ZX_MINGW_TARGET STREQUAL "i686-w64-mingw32")
  set(ZX_PACKAGE_WINDOWS "32-bit Windows")
  set(ZX_PACKAGE_PROCESSOR i686)
  set(ZX_PACKAGE_GCC_PACKAGE g++-mingw-w64-i686)
  set(ZX_PACKAGE_MINGW_DEV mingw-w64-i686-dev)
  set(ZX_PACKAGE_MSVC_TARGET i686-pc-windows-msvc)
  set(ZX_PACKAGE_MSVC_DEFINE _X86_)
  set(ZX_PACKAGE_OTHER "the x64 zip (zendarix-${PROJECT_VERSION}-x64.zip) is for 64-bit ones")
elseif(ZX_MINGW_TARGET STREQUAL "x86_64-w64-mingw32")
  set(ZX_PACKAGE_WINDOWS "64-bit Windows (x64)")
  set(ZX_PACKAGE_PROCESSOR x86_64)
  set(ZX_PACKAGE_GCC_PACKAGE g++-mingw-w64-x86-64)
  set(ZX_PACKAGE_MINGW_DEV mingw-w64-x86-64-dev)
  set(ZX_PACKAGE_MSVC_TARGET x86_64-pc-windows-msvc)
  set(ZX_PACKAGE_MSVC_DEFINE _AMD64_)
  set(ZX_PACKAGE_OTHER "the 32-bit zip (zendarix-${PROJECT_VERSION}-win32.zip) is for 32-bit ones")
else()
  message(FATAL_ERROR "ZendarixInstall.cmake: no package for the target ${ZX_MINGW_TARGET}")
endif()

# What ships: the DLL and every tool with a version resource.
set(ZX_INSTALLED_TARGETS)
get_property(_zx_versioned GLOBAL PROPERTY ZX_VERSIONED_TARGETS)
foreach(_entry IN LISTS _zx_versioned)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _target)
  list(APPEND ZX_INSTALLED_TARGETS ${_target})
endforeach()

# The x64 package's service is the 32-bit one of the release build
# ZX_SERVICE_BUILD (preset win32-release), stripped, with its symbols.
if(ZX_WIN64)
  set(ZX_SHIPPED_SERVICE ${ZX_SERVICE_BUILD}/stripped/zx_service.exe)
  install(PROGRAMS ${ZX_SHIPPED_SERVICE} DESTINATION bin)
  if(ZENDARIX_SPLIT_DEBUG)
    install(FILES ${ZX_SHIPPED_SERVICE}.debug ${ZX_SERVICE_BUILD}/stripped/zx_service.pdb DESTINATION bin
      COMPONENT symbols EXCLUDE_FROM_ALL)
  endif()
endif()

foreach(_target IN LISTS ZX_INSTALLED_TARGETS)
  zx_split_debug(${_target} _shipped)
  # The file itself only: ld's own import library of the DLL names the
  # exports wrongly for stdcall callers (see src/CMakeLists.txt).
  install(PROGRAMS ${_shipped} DESTINATION bin)
  if(ZENDARIX_SPLIT_DEBUG)
    get_filename_component(_pdb ${_shipped} NAME_WLE)
    get_filename_component(_dir ${_shipped} DIRECTORY)
    install(FILES ${_shipped}.debug ${_dir}/${_pdb}.pdb DESTINATION bin COMPONENT symbols EXCLUDE_FROM_ALL)
  endif()
endforeach()

install(FILES include/zendarix.h DESTINATION include)
# Made by src/CMakeLists.txt from the export list.
install(FILES ${PROJECT_BINARY_DIR}/libzendarix.dll.a ${PROJECT_BINARY_DIR}/zendarix.lib DESTINATION lib)

set(_zx_package_dir ${PROJECT_BINARY_DIR}/package-files)
configure_file(cmake/package/zendarixConfig.cmake.in ${_zx_package_dir}/zendarixConfig.cmake @ONLY)
# The package is for consumers of its own bitness: the version file refuses
# others (CMAKE_SIZEOF_VOID_P).
write_basic_package_version_file(${_zx_package_dir}/zendarixConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${_zx_package_dir}/zendarixConfig.cmake ${_zx_package_dir}/zendarixConfigVersion.cmake
  DESTINATION lib/cmake/zendarix)
configure_file(cmake/package/zendarix.pc.in ${_zx_package_dir}/zendarix.pc @ONLY)
install(FILES ${_zx_package_dir}/zendarix.pc DESTINATION lib/pkgconfig)

# THIRD-PARTY-NOTICES.txt, from cmake/package/third-party.cmake.
set(_zx_notices ${_zx_package_dir}/THIRD-PARTY-NOTICES.txt)
add_custom_command(OUTPUT ${_zx_notices}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_zx_notices} -DVERSION=${PROJECT_VERSION} -DWIN64=${ZX_WIN64}
          -P ${PROJECT_SOURCE_DIR}/cmake/package/notices.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/package/notices.cmake ${PROJECT_SOURCE_DIR}/cmake/package/third-party.cmake
  COMMENT "Third-party notices")
add_custom_target(zx_notices ALL DEPENDS ${_zx_notices})
install(FILES LICENSE CHANGELOG.md ${_zx_notices} DESTINATION .)
configure_file(cmake/package/README.md.in ${_zx_package_dir}/README.md @ONLY)
install(FILES ${_zx_package_dir}/README.md DESTINATION .)
install(FILES ${ZX_EXPORT_LIST} DESTINATION lib)
install(FILES examples/host/CMakeLists.txt examples/host/example_host.c examples/host/README.md
  DESTINATION examples/host)
# The KERNEL32 list with the plain names for x64.
set(_zx_kernel32 ${PROJECT_SOURCE_DIR}/examples/msvc-host/kernel32.def)
if(ZX_WIN64)
  set(_zx_kernel32 ${_zx_package_dir}/kernel32.def)
  zx_plain_export_list(${PROJECT_SOURCE_DIR}/examples/msvc-host/kernel32.def ${_zx_kernel32}
    "The KERNEL32 functions msvc_host.c calls, for its import library (llvm-dlltool).")
endif()
install(FILES examples/msvc-host/msvc_host.c ${_zx_kernel32} DESTINATION examples/msvc-host)
install(FILES cmake/package/doc/host-guide.md cmake/package/doc/zxhost.md cmake/package/doc/zxlog.md
  cmake/package/doc/zx_service.md DESTINATION doc)

# The toolchain files for this build's target (ZX_MINGW_TARGET): MinGW-w64's
# GCC, and clang with MinGW-w64's headers and GCC's run-time libraries.
foreach(_compiler IN ITEMS gcc clang)
  configure_file(cmake/package/toolchains/mingw-${_compiler}.cmake.in
    ${_zx_package_dir}/toolchains/${ZX_MINGW_TARGET}-${_compiler}.cmake @ONLY)
  install(FILES ${_zx_package_dir}/toolchains/${ZX_MINGW_TARGET}-${_compiler}.cmake DESTINATION toolchains)
endforeach()
