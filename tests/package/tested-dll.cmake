# cmake -DTESTED=FILE -DSHIPPED=FILE -P tested-dll.cmake: the DLL that ships
# (the release build's, before its symbols are split off) is byte for byte
# the one the DLL tests ran against (the test build's, preset win32).
if(NOT EXISTS "${TESTED}")
  message(FATAL_ERROR "no ${TESTED}: build the preset win32 first (./run test builds both)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${TESTED}" "${SHIPPED}" RESULT_VARIABLE _differs)
if(_differs)
  message(FATAL_ERROR "${SHIPPED} differs from ${TESTED}, which the DLL tests ran against: "
    "build both presets from the same commit (the PE time stamp is the last commit's)")
endif()
message(STATUS "${SHIPPED}: the same bytes as ${TESTED}")
