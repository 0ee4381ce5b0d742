# cmake -DBUILD=DIR -DWORK=DIR -DMAKE_ZIPS=cmake/make-zips -P unzip-package.cmake
# The release zips of the release build BUILD, made as ./run package makes
# them (in WORK/zips), and the package's zip unzipped into WORK: what a host
# developer gets.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${MAKE_ZIPS}" "${BUILD}" "${WORK}/zips" OUTPUT_VARIABLE _zips COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "^[^\n]*\\.zip" _zip "${_zips}")   # the package's, before its symbols
if(NOT _zip)
  message(FATAL_ERROR "make-zips made no package zip: ${_zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${_zip}" WORKING_DIRECTORY "${WORK}" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${_zip} unzipped into ${WORK}")
