// zx_service_tokens.exe: the reference service but for where it reads its
// clients' tokens. Under Wine every process runs as one user at one
// integrity level and none in an AppContainer, so a test names the tokens
// of the clients it needs in the file that ZX_TEST_CLIENT_TOKENS (in the
// service's environment) names, one line per client:
//
//   KEY USER INTEGRITY APPCONTAINER
//
// KEY is a process id or an image's file name (zxhost.exe), USER a SID,
// INTEGRITY the label's RID (8192 medium, 4096 low, 0 for a token that
// cannot be read: the user then too), APPCONTAINER 0 or 1. The file is read
// at every client; a client it does not name gets its real token. Linked
// into the tests' build only, in place of system_tokens.cpp.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/token_reader.h"
#include "win32/guards.h"

namespace zxservice {
namespace {

// The file name of the image of process `pid`, lower case; empty when unknown.
std::string ImageName(uint32_t pid) {
  char image[MAX_PATH] = "";
  DWORD length = sizeof(image);
  const ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid() || !QueryFullProcessImageNameA(process.get(), 0, image, &length))
    return std::string();
  std::string name = image;
  name = name.substr(name.find_last_of("\\/") + 1);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

zxpipe::ClientToken Injected(HANDLE pipe, uint32_t pid) {
  const char* path = getenv("ZX_TEST_CLIENT_TOKENS");
  FILE* file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file != nullptr) {
    const std::string image = ImageName(pid);
    char key[MAX_PATH], user[200];
    unsigned long integrity = 0;
    int appContainer = 0;
    while (fscanf(file, "%259s %199s %lu %d", key, user, &integrity, &appContainer) == 4) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (k != std::to_string(pid) && k != image) continue;
      fclose(file);
      zxpipe::ClientToken token;
      if (integrity != 0) token.user = user;
      token.integrity = static_cast<uint32_t>(integrity);
      token.appContainer = appContainer != 0;
      return token;
    }
    fclose(file);
  }
  return zxpipe::ReadClientToken(pipe, pid);
}

}  // namespace

zxpipe::TokenReader ServiceTokenReader() { return Injected; }

}  // namespace zxservice
