// The DLL's export table, as a host sees it.
#include <gtest/gtest.h>

#include "rig/host_fixture.h"
#include "zendarix.h"

namespace {

struct ExportCase {
  const char* name;
  int ordinal;
};

// Every export the DLL has today, with its fixed ordinal.
const ExportCase kExports[] = {
    {"Tx_OleURLConnect", 1},
    {"Tx_OleURLFinal", 2},
    {"Tx_OleURLCanselDownload", 3},
    {"Tx_OleURLCanselDownloadAll", 4},
    {"Tx_OleURLGetDownloadFileName", 5},
    {"Tx_OleURLStartDownload", 6},
    {"Tx_URLSetURLPath", 7},
    {"Tx_URLGetEtcFile", 8},
    {"Tx_URLGetDataFile", 9},
    {"Tx_URLDeleteFileImage", 10},
};

TEST(ExportTable, NamesAndOrdinalsResolveToTheSameFunctions) {
  rig::HostEnvironment env;
  const HMODULE dll = env.Load();
  ASSERT_NE(dll, nullptr) << GetLastError();
  for (const ExportCase& e : kExports) {
    const FARPROC byName = GetProcAddress(dll, e.name);
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    EXPECT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(byName, byOrdinal) << e.name;
  }
}

TEST(ExportTable, NoDecoratedNames) {
  rig::HostEnvironment env;
  const HMODULE dll = env.Load();
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(GetProcAddress(dll, "Tx_OleURLCanselDownload@4"), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "_Tx_OleURLCanselDownload@4"), nullptr);
}

}  // namespace
