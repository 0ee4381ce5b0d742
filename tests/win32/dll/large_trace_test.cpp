// A traced fetch of a large image: the trace record of the reply holds the
// body byte for byte, and tracing it costs no second copy of the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "zendarix.h"

namespace {

constexpr uint32_t kImageSize = 16u << 20;

TEST(LargeTrace, SixteenMiBReplyIsTracedWholeWithoutASecondCopy) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr) << GetLastError();

  // Result 0x51, the image at offset 4 after the fixed fields, every byte
  // value (CR and LF included) present.
  std::vector<uint8_t> body = rig::Le32s({0x51, kImageSize, 4});
  body.resize(12 + 4 + kImageSize, 0xEE);
  for (uint32_t i = 0; i < kImageSize; ++i) body[16 + i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  rig::FakeService service(env.pipeName(), [&](const rig::Request&) { return rig::Reply::Normal(body); });
  ASSERT_TRUE(service.listening());

  const auto getDataFile = env.Export<decltype(&Tx_URLGetDataFile)>("Tx_URLGetDataFile");
  const auto deleteImage = env.Export<decltype(&Tx_URLDeleteFileImage)>("Tx_URLDeleteFileImage");
  LPVOID image = nullptr;
  DWORD size = 0;
  long peak = 0;
  {
    rig::HeapWatch heap(env.module());
    ASSERT_TRUE(heap.active());
    EXPECT_EQ(getDataFile("big.bin", &image, &size), 0x51u);
    peak = heap.peakBytes();
  }
  ASSERT_EQ(size, kImageSize);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(memcmp(image, body.data() + 16, kImageSize), 0);
  EXPECT_EQ(deleteImage(image), 0u);
  // The reply block (body plus a little) is all the library holds at once.
  EXPECT_LE(peak, static_cast<long>(body.size()) + 64 * 1024);
  EXPECT_GE(peak, static_cast<long>(kImageSize));

  std::string trace;
  ASSERT_TRUE(rig::ReadWholeFile(env.logFile("zendarix.F1"), &trace));
  std::string record = "<read pipedata>";
  record.append(body.begin(), body.end());
  record += "\r\n";
  const size_t at = trace.find(record);
  ASSERT_NE(at, std::string::npos);
  // The record filled its file: it is the file's last, and the next record,
  // the pipe-close head, opens the other file of the pair.
  EXPECT_EQ(at + record.size(), trace.size());
  std::string next;
  ASSERT_TRUE(rig::ReadWholeFile(env.logFile("zendarix.F2"), &next));
  EXPECT_EQ(next.compare(21, 29, "--- pipe close infomation ---"), 0) << next.substr(0, 60);
}

}  // namespace
