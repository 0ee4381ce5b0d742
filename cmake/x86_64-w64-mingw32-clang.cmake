# Cross toolchain of the project's 64-bit (x64) Windows builds (presets win64
# and win64-release): clang and lld for x86_64-w64-mingw32
# (cmake/mingw-w64-clang.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZX_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-clang.cmake)
