# The third-party code in what ships, one entry per component:
#   "NAME|DEBIAN PACKAGE|LICENCE|LINKED|IN"
# LINKED: what it gives the build, as the link maps name it: static libraries
# (the archive's name without .a), start files (NAME.o), or "headers:TARGET:
# FOLDER/HEADER" for a header-only library (the interface target the build
# makes of that folder). IN: the shipped binaries that contain it (no ";").
# The build takes the header-only libraries from here
# (ZendarixHostHeaders.cmake) and makes THIRD-PARTY-NOTICES.txt of it (each
# component's licence from its Debian package's copyright file); a package
# test checks every library in the shipped binaries' link maps against it.
# GoogleTest is in no shipped binary, so it is not here.
# DEBIAN PACKAGE may name more than one (separated by spaces): the x64
# package (ZX_WIN64, or WIN64 for notices.cmake) has its own binaries from
# the x86-64 packages and the 32-bit service from the i686 ones.
if(ZX_WIN64 OR WIN64)
  set(_zx_mingw_dev "mingw-w64-x86-64-dev mingw-w64-i686-dev")
  set(_zx_gcc_runtime "g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix")
  set(_zx_by_arch " (zx_service.exe from the i686 package, the others from the x86-64 one)")
else()
  set(_zx_mingw_dev mingw-w64-i686-dev)
  set(_zx_gcc_runtime g++-mingw-w64-i686-posix)
  set(_zx_by_arch "")
endif()
set(ZX_THIRD_PARTY
  "CLI11|libcli11-dev|BSD-3-Clause|headers:zx_cli11:CLI/CLI.hpp|zx_service.exe, zxhost.exe, zxlog.exe"
  "JSON for Modern C++ (nlohmann/json)|nlohmann-json3-dev|MIT|headers:zx_json:nlohmann/json.hpp|zxhost.exe, zxlog.exe"
  "mingw-w64 run-time and import libraries|${_zx_mingw_dev}|Zope Public License 2.1, MIT and public domain (see its notice)|crt2.o dllcrt2.o libmingw32 libmingwex libmoldname libmsvcrt libkernel32 libuser32 libadvapi32 libws2_32 libcrypt32 libsecur32 libnormaliz libbcrypt libversion|every binary${_zx_by_arch}"
  "winpthreads (mingw-w64)|${_zx_mingw_dev}|MIT and BSD-3-Clause (see the mingw-w64 notice)|libpthread|zx_service.exe, zxhost.exe, zxlog.exe${_zx_by_arch}"
  "GCC run-time libraries: libgcc, libstdc++|${_zx_gcc_runtime}|GPL-3.0 with the GCC Runtime Library Exception 3.1|crtbegin.o crtend.o libgcc libgcc_eh libstdc++|libgcc in every binary, libstdc++ in zx_service.exe, zxhost.exe and zxlog.exe${_zx_by_arch}"
)
# Libraries of this project's own build, in the link maps too.
set(ZX_OWN_LIBRARIES libzx_pure libzx_platform libzx_internal libzx_service_pure libzx_service_program libzxlog_core)
