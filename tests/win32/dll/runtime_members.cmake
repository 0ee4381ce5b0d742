# Fails when ZENDARIX.DLL took any part of the C++ run-time's exception
# machinery: its emergency pool and lock are set up when the DLL loads and
# never given back when it unloads, so each load and unload of the library
# would leak them. Reads the DLL's link map (MAP).
#   cmake -DMAP=build/win32/link-maps/ZENDARIX.DLL.map -P tests/win32/dll/runtime_members.cmake
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "no link map at ${MAP}: build the zendarix target first")
endif()
file(READ "${MAP}" included)
# link.exe's form of map, as lld writes it: only what the image holds, each
# symbol with its library and member ("libstdc++:eh_alloc.o").
string(FIND "${included}" "Publics by Value" publics)
if(publics LESS 0)
  message(FATAL_ERROR "${MAP} is not a link map of the expected form")
endif()

set(forbidden
  "__cxa_throw" "__cxa_allocate_exception" "__gxx_personality" "bad_alloc"
  "emergency_pool" "eh_alloc\\.o"
  "_Znwj" "_Znaj")  # operator new and new[], the nothrow forms included
set(found "")
foreach(pattern IN LISTS forbidden)
  string(REGEX MATCH "[^\n]*${pattern}[^\n]*" line "${included}")
  if(line)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${pattern}: ${line}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "ZENDARIX.DLL links the C++ run-time's exception machinery:${found}")
endif()
message(STATUS "no exception machinery in ${MAP}")
