# Cross toolchain of the project's Windows builds, for the target that the
# including file names (ZX_MINGW_TARGET, CMAKE_SYSTEM_PROCESSOR):
# cmake/i686-w64-mingw32-clang.cmake (presets win32, win32-release) and
# cmake/x86_64-w64-mingw32-clang.cmake (win64, win64-release). clang and lld
# against the mingw-w64 headers and GCC's run-time libraries (posix thread
# model, for GoogleTest's std::mutex).
# clang writes CodeView and DWARF; lld makes a PDB of each binary and names
# it in the binary's debug directory. (The toolchain files a host developer
# gets are the package's, cmake/package/toolchains/; the package tests build
# hosts with them.)
set(CMAKE_SYSTEM_NAME Windows)
# GCC's folder of this target: its C++ headers, libstdc++, libgcc, and the
# crtbegin.o that registers the unwind tables. mingw-w64's own crtbegin.o
# registers none, and every thrown exception then ends the program.
set(ZX_MINGW_GCC_DIR /usr/lib/gcc/${ZX_MINGW_TARGET}/12-posix CACHE PATH "GCC's library folder of the mingw-w64 target")

find_program(CMAKE_C_COMPILER NAMES clang-19 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-19 REQUIRED)
# Version 19 of both: clang 14 cannot leave its command line (which names the
# build folder) out of the CodeView records, and lld 14 writes an export table
# of ordinal base 0 (an empty slot before ordinal 1), where ld and later lld
# start at the lowest ordinal.
find_program(ZX_LLD NAMES ld.lld-19 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${ZX_MINGW_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZX_MINGW_TARGET})
set(CMAKE_RC_COMPILER  ${ZX_MINGW_TARGET}-windres)
set(ZENDARIX_DLLTOOL   ${ZX_MINGW_TARGET}-dlltool)
set(CMAKE_OBJCOPY      ${ZX_MINGW_TARGET}-objcopy CACHE FILEPATH "objcopy of the target")

# CodeView for the PDB (without the compiler's command line, which names the
# build folder), DWARF for gdb (split off into FILE.debug).
set(CMAKE_C_FLAGS_INIT "-gcodeview -gno-codeview-command-line -gdwarf")
# -U__DEPRECATED: libstdc++ 12 calls in its own headers what it marks
# deprecated for C++17 (std::get_temporary_buffer in std::stable_sort),
# which clang 19 reports in the caller's code.
set(CMAKE_CXX_FLAGS_INIT "-gcodeview -gno-codeview-command-line -gdwarf -U__DEPRECATED -nostdinc++ -isystem ${ZX_MINGW_GCC_DIR}/include/c++ -isystem ${ZX_MINGW_GCC_DIR}/include/c++/${ZX_MINGW_TARGET} -isystem ${ZX_MINGW_GCC_DIR}/include/c++/backward")
# -B: the start files and libraries from GCC's folder; -lpthread: what the
# posix thread model's libstdc++ needs (GCC's driver adds it itself; lld
# takes archives in any order, so it may stand first).
set(_zx_link "-fuse-ld=lld --ld-path=${ZX_LLD} -B${ZX_MINGW_GCC_DIR}/ -L${ZX_MINGW_GCC_DIR} -lpthread -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_zx_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_zx_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_zx_link}")
# lld knows no --push-state: CMake then links a whole archive with
# --whole-archive ... --no-whole-archive.
set(_CMAKE_LINKER_PUSHPOP_STATE_SUPPORTED FALSE CACHE INTERNAL "linker supports push/pop state")

set(CMAKE_FIND_ROOT_PATH /usr/${ZX_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The MSVC import library; any llvm-dlltool will do.
find_program(ZENDARIX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
