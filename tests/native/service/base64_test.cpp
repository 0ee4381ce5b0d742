// Base64 (tools/service/http/base64.h), natively: the standard vectors both
// ways, every byte value and length round trip, and what the decoder
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "service/http/base64.h"

namespace {

using namespace zxservice;

TEST(ServiceBase64, TheStandardVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string("\x00\xff\xfe", 3), "AP/+"}}) {
    EXPECT_EQ(Base64Encoded(c.bytes), c.text) << c.text;
    std::string back = "left over";
    EXPECT_TRUE(Base64Decoded(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes) << c.text;
  }
}

TEST(ServiceBase64, EveryByteAndLengthComesBack) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const std::string text = Base64Encoded(bytes);
    std::string back;
    ASSERT_TRUE(Base64Decoded(text, &back)) << i;
    ASSERT_EQ(back, bytes) << i;
    bytes.push_back(static_cast<char>(i * 7 + 1));
  }
}

TEST(ServiceBase64, RefusesWhatIsNotWholeBase64) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zm9vY", "Z===", "====", "Zg==Zm8=", "Zm=v", "Zm9v\n",
                          " Zm9v", "Zm9v YmFy", "Zm9-", "Zm9_", "Zm9\x80", "***"}) {
    std::string out;
    EXPECT_FALSE(Base64Decoded(bad, &out)) << bad;
  }
}

}  // namespace
