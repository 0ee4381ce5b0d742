# cmake -DTREE=DIR -DSYMBOLS=DIR -DBUILD=DIR -P install-tree.cmake: a fresh
# install tree, and the symbols component in a tree of its own.
file(REMOVE_RECURSE "${TREE}" "${SYMBOLS}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${TREE}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --component symbols --prefix "${SYMBOLS}"
                COMMAND_ERROR_IS_FATAL ANY)
