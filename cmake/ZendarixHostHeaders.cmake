# The header-only libraries of the console tools (service, zxhost, zxlog),
# from Debian's packages, one interface target each: zx_cli11 (CLI/) and
# zx_json (nlohmann/). The mingw build searches only its own root for
# headers and cannot take the whole host include folder, so each library's
# folder is linked into build/*/host-headers/<target>/ and only that is put
# on the include path. The native build uses the host folder as it is.
set(ZX_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where CLI/ and nlohmann/ are installed")

function(zx_host_headers target folder header)
  if(NOT EXISTS ${ZX_HOST_INCLUDE_DIR}/${folder}/${header})
    message(FATAL_ERROR "${ZX_HOST_INCLUDE_DIR}/${folder}/${header} not found: install the Debian package (./run setup) or set ZX_HOST_INCLUDE_DIR")
  endif()
  if(ZX_WIN32)
    set(_dir ${PROJECT_BINARY_DIR}/host-headers/${target})
    file(MAKE_DIRECTORY ${_dir})
    if(NOT EXISTS ${_dir}/${folder})
      file(CREATE_LINK ${ZX_HOST_INCLUDE_DIR}/${folder} ${_dir}/${folder} SYMBOLIC)
    endif()
  else()
    set(_dir ${ZX_HOST_INCLUDE_DIR})
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${_dir})
endfunction()

# The header-only libraries of the list of third-party code.
include(${CMAKE_CURRENT_LIST_DIR}/package/third-party.cmake)
foreach(_entry IN LISTS ZX_THIRD_PARTY)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 3 _linked)
  if(_linked MATCHES "^headers:([^:]+):([^/]+)/(.+)$")
    zx_host_headers(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  endif()
endforeach()
