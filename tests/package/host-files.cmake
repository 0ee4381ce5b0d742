# cmake -DTREE=DIR -DTARGET=TRIPLE -P host-files.cmake: the install tree holds what a host
# developer needs beside the binaries, and its README says what each call's
# values mean.
foreach(_file IN ITEMS README.md THIRD-PARTY-NOTICES.txt LICENSE lib/zendarix.def
    doc/host-guide.md doc/zxhost.md doc/zxlog.md doc/zx_service.md
    toolchains/${TARGET}-gcc.cmake toolchains/${TARGET}-clang.cmake
    examples/host/CMakeLists.txt examples/host/example_host.c examples/host/README.md
    examples/msvc-host/msvc_host.c examples/msvc-host/kernel32.def)
  if(NOT EXISTS "${TREE}/${_file}")
    message(FATAL_ERROR "the package holds no ${_file}")
  endif()
endforeach()
file(READ "${TREE}/README.md" _readme)
foreach(_heading IN ITEMS "## The `kind` of Tx_URLSetURLPath" "## The completion message"
    "## Starting the service" "## The install directory: SetupPath" "## The host block"
    "## Which route keeps the logs" "## Building the example host"
    "## Building a host in MSVC mode on Linux")
  string(FIND "${_readme}" "${_heading}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "the package README has no section \"${_heading}\"")
  endif()
endforeach()
file(READ "${TREE}/lib/zendarix.def" _def)
foreach(_export IN ITEMS Tx_OleURLConnect Tx_URLSetURLPath wta_get_request)
  if(NOT _def MATCHES "${_export}")
    message(FATAL_ERROR "lib/zendarix.def lists no ${_export}")
  endif()
endforeach()
