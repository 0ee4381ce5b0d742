# Cross toolchain of the project's 32-bit Windows builds (presets win32 and
# win32-release): clang and lld for i686-w64-mingw32 (cmake/mingw-w64-clang.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZX_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-clang.cmake)
