# cmake -DDEF=FILE.def -DOUT_DIR=DIR -DDLLTOOL=... -DLLVM_DLLTOOL=... [-DMACHINE=i386] -P import-libs.cmake
# Makes both import libraries of ZENDARIX.DLL from its export list:
# libzendarix.dll.a for the MinGW linker and zendarix.lib for the MSVC linker,
# for MACHINE (llvm-dlltool's: i386, the default, or i386:x86-64; DLLTOOL is
# the target's own). The 32-bit stdcall names are decorated in the list
# (Name@8) and undecorated in the DLL (-k), as --kill-at exported them; the
# x64 list names them plainly. Run in OUT_DIR with relative names:
# dlltool builds member and symbol names from the output path, and an
# absolute one would make the library differ from one build folder to the next.
if(NOT MACHINE)
  set(MACHINE i386)
endif()
foreach(_var DEF OUT_DIR DLLTOOL LLVM_DLLTOOL)
  if(NOT ${_var})
    message(FATAL_ERROR "import-libs.cmake: ${_var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}")
execute_process(
  COMMAND "${DLLTOOL}" -k -d "${DEF}" -D ZENDARIX.DLL -t libzendarix -l libzendarix.dll.a
  WORKING_DIRECTORY "${OUT_DIR}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${LLVM_DLLTOOL}" -m ${MACHINE} -k -d "${DEF}" -D ZENDARIX.DLL -l zendarix.lib
  WORKING_DIRECTORY "${OUT_DIR}" COMMAND_ERROR_IS_FATAL ANY)
