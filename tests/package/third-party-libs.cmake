cmake_minimum_required(VERSION 3.25)
# cmake -DMAPS="MAP;..." -P third-party-libs.cmake: every static library and
# start file in the link maps of the shipped binaries is this project's own
# or on the list of third-party code (cmake/package/third-party.cmake) that
# THIRD-PARTY-NOTICES.txt is made of. The maps are link.exe's form, as lld
# writes them: each symbol's "library:member", or an object file's name.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package/third-party.cmake)
set(_listed ${ZX_OWN_LIBRARIES})
foreach(_entry IN LISTS ZX_THIRD_PARTY)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 3 _linked)
  string(REPLACE " " ";" _linked "${_linked}")
  list(APPEND _listed ${_linked})
endforeach()
set(_unlisted "")
foreach(_map IN LISTS MAPS)
  if(NOT EXISTS "${_map}")
    message(FATAL_ERROR "no link map at ${_map}")
  endif()
  file(STRINGS "${_map}" _lines REGEX "^ [0-9a-f]+:[0-9a-f]+ ")
  set(_inputs "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES " ([^ ]+)$")
      set(_input ${CMAKE_MATCH_1})
      if(_input MATCHES "^([^:]+):")        # library:member
        list(APPEND _inputs ${CMAKE_MATCH_1})
      elseif(_input MATCHES "\\.o$")        # a start file of the tool chain
        list(APPEND _inputs ${_input})
      endif()                               # .obj and .res: compiled here
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _inputs)
  get_filename_component(_binary "${_map}" NAME_WLE)
  message(STATUS "${_binary}: ${_inputs}")
  foreach(_input IN LISTS _inputs)
    if(NOT _input IN_LIST _listed)
      string(APPEND _unlisted "\n  ${_binary}: ${_input}")
    endif()
  endforeach()
endforeach()
if(_unlisted)
  message(FATAL_ERROR "linked into a shipped binary, not on the list of third-party code in cmake/package/third-party.cmake (add it there, with its package and licence):${_unlisted}")
endif()
