# cmake -DSOURCE= -DBINARY= -DTREE= -DCLANG= -DLLD_LINK= -DLLVM_DLLTOOL= -DMINGW_INCLUDE= -P build-msvc-host.cmake
# Compiles msvc_host.c in MSVC mode (i686-pc-windows-msvc) and links it with
# lld-link against TREE/lib/zendarix.lib, its own entry point and no C
# run-time. There are no MSVC headers or libraries on this machine: the
# Windows headers are mingw-w64's (which need _X86_ and the GNU dialect
# switched on in this mode), and KERNEL32's import library is made from the
# few functions the host calls.
file(REMOVE_RECURSE "${BINARY}")
file(MAKE_DIRECTORY "${BINARY}")
execute_process(COMMAND "${LLVM_DLLTOOL}" -m i386 -k -d "${SOURCE}/kernel32.def" -l kernel32.lib
                WORKING_DIRECTORY "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${CLANG}" --target=i686-pc-windows-msvc -std=c11 -O2 -fno-builtin
          -D_X86_ -fgnuc-version=4.2.1 -isystem "${MINGW_INCLUDE}" "-I${TREE}/include"
          -Wall -Wextra -pedantic -Werror -c "${SOURCE}/msvc_host.c" -o msvc_host.obj
  WORKING_DIRECTORY "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${LLD_LINK}" /nologo /entry:HostMain /subsystem:console /nodefaultlib
          msvc_host.obj "${TREE}/lib/zendarix.lib" kernel32.lib /out:msvc_host.exe
  WORKING_DIRECTORY "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
file(COPY "${TREE}/bin/ZENDARIX.DLL" DESTINATION "${BINARY}")
