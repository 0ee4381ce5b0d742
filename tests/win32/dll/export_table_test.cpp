// The DLL's export table, as a host sees it.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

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
    {"wti_connect_io", 11},
    {"wta_get_request", 12},
};

// Looks each function up by name and by ordinal and compares the addresses. Checking only the name
// for null is enough, since a null ordinal lookup then fails the comparison.
TEST(ExportTable, NamesAndOrdinalsResolveToTheSameFunctions) {
  rig::HostEnvironment env;
  const HMODULE dll = env.Load();
  ASSERT_NE(dll, nullptr) << GetLastError();
  for (const ExportCase& e : kExports) {
    const FARPROC byName = GetProcAddress(dll, e.name);
    // MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose upper bits are zero,
    // which is how GetProcAddress tells an ordinal from a name.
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

// The export directory as the loader reads it: all twelve names at ordinals
// 1 to 12 and nothing else, not even an unnamed ordinal.
TEST(ExportTable, HoldsExactlyTheTwelveExports) {
  rig::HostEnvironment env;
  const HMODULE dll = env.Load();
  ASSERT_NE(dll, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(dll);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(entry.VirtualAddress, 0u);
  const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);

  EXPECT_STREQ(reinterpret_cast<const char*>(base + dir->Name), "ZENDARIX.DLL");
  EXPECT_EQ(dir->Base, 1u);
  EXPECT_EQ(dir->NumberOfFunctions, 12u);
  ASSERT_EQ(dir->NumberOfNames, 12u);

  const auto* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
  const auto* nameOrdinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
  std::map<std::string, DWORD> table;
  for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
    table[reinterpret_cast<const char*>(base + names[i])] = dir->Base + nameOrdinals[i];
  }
  for (DWORD i = 0; i < dir->NumberOfFunctions; ++i) EXPECT_NE(functions[i], 0u) << "ordinal " << dir->Base + i;

  std::map<std::string, DWORD> expected;
  for (const ExportCase& e : kExports) expected[e.name] = static_cast<DWORD>(e.ordinal);
  EXPECT_EQ(std::size(kExports), 12u);
  EXPECT_EQ(table, expected);
}

}  // namespace
