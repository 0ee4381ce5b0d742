# cmake -DSOURCE= -DBINARY= -DTOOLCHAIN= [-DARGS=...] -P build-project.cmake
# Configures (afresh) and builds the CMake project SOURCE in BINARY with Ninja
# under TOOLCHAIN, as a host developer's own project is built; ARGS are more
# cache settings (-DNAME=VALUE), separated by "|".
string(REPLACE "|" ";" ARGS "${ARGS}")
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" ${ARGS}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
