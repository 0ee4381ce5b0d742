# clang's GNU-style driver in MSVC mode: CMake sets no MSVC here (only the
# compiler's simulated ID says MSVC), and clang links through lld-link.
# Cache variables given on the command line: ZX_CLANG, ZX_MSVC_TARGET,
# ZX_MINGW_INCLUDE (MinGW-w64's Windows headers: there are no MSVC ones).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ZX_CLANG})
set(CMAKE_C_COMPILER_TARGET ${ZX_MSVC_TARGET})
set(CMAKE_C_FLAGS_INIT "-fno-builtin -fgnuc-version=4.2.1 ${ZX_MINGW_DEFINES} -isystem ${ZX_MINGW_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,/nodefaultlib,/entry:HostMain,/subsystem:console")
# No C run-time: nothing to link a test program with, and no default
# libraries (kernel32.lib and the others are not here).
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
