# clang-cl with lld-link, as clang-cl users link: CMake sets MSVC here.
# Cache variables given on the command line: ZX_CLANG_CL, ZX_LLD_LINK,
# ZX_MSVC_TARGET, ZX_MINGW_INCLUDE (MinGW-w64's Windows headers: there are
# no MSVC ones).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ZX_CLANG_CL})
set(CMAKE_LINKER ${ZX_LLD_LINK})
# CMake's link step for MSVC-style compilers embeds a manifest.
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-19 llvm-mt-14 REQUIRED)
set(CMAKE_C_FLAGS_INIT "--target=${ZX_MSVC_TARGET} /Zl /GS- -fno-builtin -fgnuc-version=4.2.1 ${ZX_MINGW_DEFINES} -imsvc ${ZX_MINGW_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /entry:HostMain /subsystem:console")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
