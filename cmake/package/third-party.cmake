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
set(ZX_THIRD_PARTY
  "CLI11|libcli11-dev|BSD-3-Clause|headers:zx_cli11:CLI/CLI.hpp|zx_service.exe, zxhost.exe, zxlog.exe"
  "JSON for Modern C++ (nlohmann/json)|nlohmann-json3-dev|MIT|headers:zx_json:nlohmann/json.hpp|zxhost.exe, zxlog.exe"
  "mingw-w64 run-time and import libraries|mingw-w64-i686-dev|Zope Public License 2.1, MIT and public domain (see its notice)|crt2.o dllcrt2.o libmingw32 libmingwex libmoldname libmsvcrt libkernel32 libuser32 libadvapi32 libws2_32 libcrypt32 libsecur32 libnormaliz libversion|every binary"
  "winpthreads (mingw-w64)|mingw-w64-i686-dev|MIT and BSD-3-Clause (see the mingw-w64 notice)|libpthread|zx_service.exe, zxhost.exe, zxlog.exe"
  "GCC run-time libraries: libgcc, libstdc++|g++-mingw-w64-i686-posix|GPL-3.0 with the GCC Runtime Library Exception 3.1|crtbegin.o crtend.o libgcc libgcc_eh libstdc++|libgcc in every binary, libstdc++ in zx_service.exe, zxhost.exe and zxlog.exe"
)
# Libraries of this project's own build, in the link maps too.
set(ZX_OWN_LIBRARIES libzx_pure libzx_internal libzx_service_pure libzxlog_core)
