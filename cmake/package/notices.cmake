# cmake -DOUT=FILE -DVERSION=X.Y.Z [-DWIN64=ON] -P notices.cmake: THIRD-PARTY-NOTICES.txt
# from the list in third-party.cmake, each component's licence as its Debian
# package's copyright file gives it (and the GPL version 3 text the GCC
# run-time's refers to).
include(${CMAKE_CURRENT_LIST_DIR}/third-party.cmake)
set(_text "Third-party notices of ZENDARIX.DLL ${VERSION} and its tools\n\n")
string(APPEND _text "The binaries in bin/ contain code of the components below (linked statically,\n"
  "or compiled in from header-only libraries). Each one's copyright and licence\n"
  "follow, as its Debian package states them; the licence texts the GCC\n"
  "run-time refers to are at the end.\n\n")
set(_packages "")
set(_index 0)
foreach(_entry IN LISTS ZX_THIRD_PARTY)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _name)
  list(GET _entry 1 _package)
  list(GET _entry 2 _licence)
  list(GET _entry 4 _in)
  string(REPLACE " " ";" _package "${_package}")
  set(_from "")
  foreach(_one IN LISTS _package)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${_one}
                    OUTPUT_VARIABLE _version RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc)
      message(FATAL_ERROR "notices.cmake: the Debian package ${_one} is not installed")
    endif()
    if(_from)
      string(APPEND _from ", ")
    endif()
    string(APPEND _from "${_one} ${_version}")
    list(APPEND _packages ${_one})
  endforeach()
  list(LENGTH _package _count)
  if(_count GREATER 1)
    set(_from "packages ${_from}")
  else()
    set(_from "package ${_from}")
  endif()
  math(EXPR _index "${_index} + 1")
  string(APPEND _text "${_index}. ${_name}\n   from Debian ${_from}\n"
    "   licence: ${_licence}\n   in: ${_in}\n\n")
endforeach()
list(REMOVE_DUPLICATES _packages)
foreach(_package IN LISTS _packages)
  file(READ /usr/share/doc/${_package}/copyright _copyright)
  string(APPEND _text "\n==============================================================================\n"
    "Debian package ${_package}: copyright and licence\n"
    "==============================================================================\n\n${_copyright}")
endforeach()
file(READ /usr/share/common-licenses/GPL-3 _gpl)
string(APPEND _text "\n==============================================================================\n"
  "GNU General Public License, version 3 (with the GCC Runtime Library Exception\n"
  "above, for the GCC run-time libraries)\n"
  "==============================================================================\n\n${_gpl}")
file(WRITE ${OUT} "${_text}")
