# cmake -DSOURCE= -DBINARY= -DTREE= -DEXAMPLE= -DTOOLCHAIN= -P build-consumer.cmake
# Configures and builds the consumer project against the install tree TREE,
# as a host developer's own CMake project does.
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DCMAKE_PREFIX_PATH=${TREE}" "-DZX_EXAMPLE_DIR=${EXAMPLE}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
