# cmake -DTREE=DIR -DDEF=... -DMACHINE=... -DDLLTOOL=... -DLLVM_DLLTOOL=... -DWORK=DIR -P reproducible-import-libs.cmake
# Makes the import libraries again in two folders of different depth and
# compares them byte for byte with TREE/lib's: a build path that leaks into
# a member or symbol name would make them differ.
foreach(_dir IN ITEMS "${WORK}/a" "${WORK}/other/folder/b")
  file(REMOVE_RECURSE "${_dir}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDEF=${DEF} -DOUT_DIR=${_dir} -DDLLTOOL=${DLLTOOL} -DMACHINE=${MACHINE}
                          -DLLVM_DLLTOOL=${LLVM_DLLTOOL} -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/import-libs.cmake
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(_lib IN ITEMS libzendarix.dll.a zendarix.lib)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${TREE}/lib/${_lib}" "${_dir}/${_lib}"
                    RESULT_VARIABLE _differs)
    if(_differs)
      message(FATAL_ERROR "${_lib} made in ${_dir} differs from the installed one")
    endif()
    message(STATUS "${_lib} made in ${_dir}: the same bytes")
  endforeach()
endforeach()
