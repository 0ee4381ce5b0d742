// The download engine's files as any process that can write the download
// folder might leave them: a sidecar or a numbers file of any bytes. A
// sidecar that reads is one the engine writes the same way again (so the
// text its check covers is the one read), its check is 64 hex digits, its
// URL is one line; a numbers file that reads gives a number the engine
// writes back to the same text; a name the engine takes for its own has
// the form of the names it makes.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/engine/download_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zxservice::Sidecar sidecar;
  if (zxservice::ParseSidecar(text, &sidecar)) {
    ZX_FUZZ_FAIL_IF(sidecar.check.size() != 64);
    ZX_FUZZ_FAIL_IF(sidecar.url.empty() || sidecar.url.find('\n') != std::string::npos);
    ZX_FUZZ_FAIL_IF(sidecar.validator.find('\n') != std::string::npos);
    // Read back as written: a length with leading zeros, say, is refused by
    // its check (the text signed is the one the engine writes).
    zxservice::Sidecar again;
    ZX_FUZZ_FAIL_IF(!zxservice::ParseSidecar(zxservice::SidecarText(sidecar), &again));
    ZX_FUZZ_FAIL_IF(again.url != sidecar.url || again.validator != sidecar.validator ||
                    again.length != sidecar.length || again.check != sidecar.check);
    ZX_FUZZ_FAIL_IF(zxservice::SidecarSignedText(again) != zxservice::SidecarSignedText(sidecar));
    ZX_FUZZ_FAIL_IF(!zxservice::SameCheck(sidecar.check, again.check));
  }
  uint32_t first = 0;
  if (zxservice::ParseNumbers(text, &first)) {
    ZX_FUZZ_FAIL_IF(first == 0);
    uint32_t back = 0;
    ZX_FUZZ_FAIL_IF(!zxservice::ParseNumbers(zxservice::NumbersText(first), &back) || back != first);
  }
  std::string base;
  const zxservice::EngineFile kind = zxservice::ClassifyEngineFile(text, &base);
  if (kind != zxservice::EngineFile::None) {
    ZX_FUZZ_FAIL_IF(base.compare(0, 4, ".zx-") != 0 || base.size() < 22 || base.size() > 24);
    ZX_FUZZ_FAIL_IF(text != base + (kind == zxservice::EngineFile::Partial ? zxservice::kPartialSuffix
                                                                          : zxservice::kSidecarSuffix));
  }
  return 0;
}
