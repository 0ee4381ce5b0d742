# cmake -DTREE= -DBINARY= -DTOOLCHAIN= -P build-unzipped-example.cmake
# Builds TREE/examples/host, the example as the package ships it, with
# nothing but the package: zendarix_DIR names its CMake package, under a
# toolchain that finds packages inside its root only.
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${TREE}/examples/host" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dzendarix_DIR=${TREE}/lib/cmake/zendarix"
          "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
foreach(_file IN ITEMS example_host.exe ZENDARIX.DLL)
  if(NOT EXISTS "${BINARY}/${_file}")
    message(FATAL_ERROR "the example's build made no ${_file}")
  endif()
endforeach()
