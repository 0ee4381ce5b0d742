// A download's names, natively: the file name a URL gives (made safe, never
// a device), the names tried when it is taken, the URL a name stands for.
#include <gtest/gtest.h>

#include <string>

#include "service/engine/download_naming.h"

namespace {

using namespace zxservice;

// One URL and the file name expected from it. An empty leaf means the URL yields no usable name,
// either because its path has no last component or because that component is refused.
struct LeafCase {
  const char* url;
  const char* leaf;
};
class ServiceDownloadName : public ::testing::TestWithParam<LeafCase> {};
TEST_P(ServiceDownloadName, IsTheLastComponentMadeSafe) {
  EXPECT_EQ(DownloadLeafName(GetParam().url), GetParam().leaf) << GetParam().url;
}
// The order of the steps matters. Query and fragment go first, then the last component is split
// off, and only then are percent escapes decoded, so a%2F..%5Cb stays one component and becomes
// a_.._b, while a raw backslash does separate. Leading dots are dropped before the device check:
// ..con becomes con and is refused. The device check looks at what stands before the first dot,
// ignoring case and trailing spaces.
INSTANTIATE_TEST_SUITE_P(Service, ServiceDownloadName,
                         ::testing::Values(LeafCase{"http://h/a/b/file.zip", "file.zip"},
                                           LeafCase{"http://h/f.txt?x=1#y", "f.txt"},
                                           LeafCase{"http://h/dir/", ""}, LeafCase{"http://h", ""},
                                           LeafCase{"http://h:80", ""}, LeafCase{"http://h/..", ""},
                                           LeafCase{"http://h/...x", "x"},
                                           // Decoded: its separators are no separators.
                                           LeafCase{"http://h/a%2F..%5Cb", "a_.._b"},
                                           LeafCase{"http://h/a b:c*d", "a_b_c_d"},
                                           LeafCase{"http://h/x\\..\\evil.exe", "evil.exe"},
                                           LeafCase{"plain.txt", "plain.txt"},
                                           // Devices in every form: refused.
                                           LeafCase{"http://h/CON", ""},
                                           LeafCase{"http://h/con.txt", ""},
                                           LeafCase{"http://h/NUL", ""}, LeafCase{"http://h/nul.", ""},
                                           LeafCase{"http://h/Aux.tar.gz", ""},
                                           LeafCase{"http://h/prn?x=1", ""},
                                           LeafCase{"http://h/COM1", ""},
                                           LeafCase{"http://h/com9.log", ""},
                                           LeafCase{"http://h/LPT5...", ""},
                                           LeafCase{"http://h/CON%20.txt", ""},
                                           LeafCase{"http://h/COM1 .log", ""},
                                           LeafCase{"http://h/CONIN$", ""},
                                           LeafCase{"http://h/conout$.txt", ""},
                                           LeafCase{"http://h/..con", ""},
                                           // Near misses stay names.
                                           LeafCase{"http://h/COM0", "COM0"},
                                           LeafCase{"http://h/LPT10", "LPT10"},
                                           LeafCase{"http://h/CONSOLE", "CONSOLE"},
                                           LeafCase{"http://h/nullify.txt", "nullify.txt"}));

TEST(ServiceDownloadName, IsWrittenInTheFoldersCharactersAndStillNoDevice) {
  // Stands in for the folder's character conversion: it takes UTF-8 and returns single-byte text,
  // so the test does not depend on the machine's code page.
  const LocalName latin1 = [](const std::string& utf8) {
    // As a code page without the Greek letters would write it.
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(utf8[i]);
      // Lead byte C3 covers U+00C0 to U+00FF, whose Latin-1 value is the second byte plus 0x40: C3
      // A9 gives E9. The bounds check keeps a C3 at the very end from reading past the string.
      if (b == 0xC3 && i + 1 < utf8.size()) {
        out += static_cast<char>(static_cast<unsigned char>(utf8[++i]) + 0x40);
      } else if (b >= 0xC0) {
        // One underscore per character, not per byte: the loop below skips the continuation bytes,
        // so CE B1 gives a single underscore.
        out += '_';
        while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
      } else {
        out += utf8[i];
      }
    }
    return out;
  };
  EXPECT_EQ(DownloadFileName("http://h/%C3%A9t%C3%A9.txt", latin1), "\xe9t\xe9.txt");
  EXPECT_EQ(DownloadFileName("http://h/%CE%B1.txt", latin1), "_.txt");
  // With an empty LocalName there is no conversion and the name stays in UTF-8.
  EXPECT_EQ(DownloadFileName("http://h/%C3%A9t%C3%A9.txt", LocalName()), "\xc3\xa9t\xc3\xa9.txt");
  EXPECT_EQ(DownloadFileName("http://h/con.txt", latin1), "");
  // What the folder's characters make of a name is checked again.
  EXPECT_EQ(DownloadFileName("http://h/x", [](const std::string&) { return std::string("NUL"); }), "");
  // A leading dot brought in by the conversion refuses the name, whereas leading dots in the URL
  // are merely stripped. Otherwise a converted name could pass for one of the engine's own .zx-
  // files.
  EXPECT_EQ(DownloadFileName("http://h/x", [](const std::string&) { return std::string(".zx-a"); }), "");
}

TEST(ServiceDownloadName, IsCutTo100Bytes) {
  EXPECT_EQ(DownloadLeafName("http://h/" + std::string(300, 'n')), std::string(100, 'n'));
}

TEST(ServiceDownloadName, CollisionsGetANumberBeforeTheExtension) {
  // Attempt 0 is the plain name, so a caller can count up from 0. Only the last extension counts
  // as one, which puts the number after a.tar.
  EXPECT_EQ(CollisionName("a.tar.gz", 0), "a.tar.gz");
  EXPECT_EQ(CollisionName("a.tar.gz", 2), "a.tar-2.gz");
  EXPECT_EQ(CollisionName("noext", 1), "noext-1");
}

TEST(ServiceDownloadUrl, RelativeNamesResolveAgainstTheUrlPath) {
  EXPECT_EQ(ResolveDownloadUrl("http://h/p/", "f.bin"), "http://h/p/f.bin");
  EXPECT_EQ(ResolveDownloadUrl("http://h/p/", "http://o/f.bin"), "http://o/f.bin");
  // A relative name with no URL path to resolve against gives an empty string, not the bare name.
  EXPECT_EQ(ResolveDownloadUrl("", "f.bin"), "");
  EXPECT_TRUE(HasUrlScheme("https://h/"));
  // A scheme needs at least one character before the colon and no slash among them, so a path that
  // merely contains :// stays relative.
  EXPECT_FALSE(HasUrlScheme("a/b://c"));
  EXPECT_FALSE(HasUrlScheme("://c"));
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores. The strings are std::string because some cases are built by concatenation.
struct DecodedLeafCase {
  const char* label;
  std::string url;
  std::string name;
};
class ServiceDecodedLeaf : public ::testing::TestWithParam<DecodedLeafCase> {};
TEST_P(ServiceDecodedLeaf, IsTheDecodedNameMadeSafe) {
  EXPECT_EQ(DownloadLeafName(GetParam().url), GetParam().name) << GetParam().url;
}
// The limit is counted in bytes but never splits a character: 99 letters plus the two-byte é make
// 101 bytes, and a cut at 100 would leave half of it, so the whole é goes and 99 remain. A byte
// that is not valid UTF-8, such as FC, becomes an underscore, as does each unsafe character
// however many bytes it takes. Devices are looked for after decoding, since %63on is con.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceDecodedLeaf,
    ::testing::Values(
        DecodedLeafCase{"utf8_as_typed", "http://h/ü/é.bin", "é.bin"},
        DecodedLeafCase{"utf8_encoded", "http://h/%C3%A9t%C3%A9.txt?x=1#y", "été.txt"},
        DecodedLeafCase{"space_decoded", "http://h/a%20b.txt", "a_b.txt"},
        DecodedLeafCase{"slash_decoded", "http://h/a%2Fb", "a_b"},
        DecodedLeafCase{"code_page_byte", "http://h/%FC.bin", "_.bin"},
        DecodedLeafCase{"direction_mark", "http://h/x%E2%80%AEtxt.exe", "x_txt.exe"},
        DecodedLeafCase{"no_break_space", "http://h/a%C2%A0b", "a_b"},
        DecodedLeafCase{"leading_dots", "http://h/..hidden", "hidden"},
        DecodedLeafCase{"device", "http://h/con.txt", ""},
        DecodedLeafCase{"device_encoded", "http://h/%63on", ""},
        DecodedLeafCase{"device_made_safe", "http://h/aux%20", ""},
        DecodedLeafCase{"none", "http://h/", ""},
        DecodedLeafCase{"host_only", "http://h", ""},
        DecodedLeafCase{"cut_at_a_character", "http://h/" + std::string(99, 'a') + "é", std::string(99, 'a')},
        DecodedLeafCase{"cut_ascii", "http://h/" + std::string(120, 'a'), std::string(100, 'a')}),
    [](const ::testing::TestParamInfo<DecodedLeafCase>& p) { return std::string(p.param.label); });

}  // namespace
