# cmake -DTREE=DIR -DBUILD=DIR -P install-tree.cmake: a fresh install tree.
file(REMOVE_RECURSE "${TREE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${TREE}" COMMAND_ERROR_IS_FATAL ANY)
