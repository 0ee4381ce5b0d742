// File images as a host sees them: Tx_URLSetURLPath, Tx_URLGetDataFile,
// Tx_URLGetEtcFile and Tx_URLDeleteFileImage against the fake service, with
// an install directory of real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FetchFn = decltype(&Tx_URLGetDataFile);

// Out-parameter values no call produces, to show what a call left alone.
LPVOID const kImageUntouched = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x5EEDF00D));
constexpr DWORD kSizeUntouched = 0xA5A5A5A5;

// The body of functions 2 and 3: length, offset 0, the name, 4 zero bytes.
std::vector<uint8_t> NameBody(const std::string& name) {
  // The length leaves out any terminator. For "sub" the body is 3, 0, the three letters and four
  // zero bytes: 15 bytes, or the name plus 12.
  std::vector<uint8_t> body = rig::Le32s({static_cast<uint32_t>(name.size()), 0});
  rig::Append(&body, name);
  rig::AppendLe32(&body, 0);
  return body;
}

// A reply of functions 2 and 3 with `gap` bytes between the fixed fields and
// the image and `tail` bytes after it.
std::vector<uint8_t> ImageReply(uint32_t result, const std::string& image, const std::string& gap,
                                const std::string& tail) {
  // The third field is the image's offset, counted from the end of the three fixed fields and not
  // from the start of the body. With a 13-byte gap the image begins at body byte 12 + 13 = 25.
  std::vector<uint8_t> body = rig::Le32s(
      {result, static_cast<uint32_t>(image.size()), static_cast<uint32_t>(gap.size())});
  rig::Append(&body, gap + image + tail);
  return body;
}

// Fixed fields followed by raw bytes.
std::vector<uint8_t> Fields(std::initializer_list<uint32_t> fields, const std::string& bytes) {
  std::vector<uint8_t> body = rig::Le32s(fields);
  rig::Append(&body, bytes);
  return body;
}

// Copies by size, so NUL bytes survive. A null image reads as empty text whatever its size, so
// tests that care about null check the pointer itself.
std::string ImageText(LPVOID image, DWORD size) {
  return image == nullptr ? std::string() : std::string(static_cast<const char*>(image), size);
}

// Bytes a text-mode read or a string function would get wrong: NUL, ^Z,
// CR LF, bytes above 0x7F, and more than one stream buffer of them.
std::string BinaryContent(size_t size) {
  // The explicit length 8 is needed because the literal contains a NUL, at which the string would
  // otherwise end. After these bytes, the byte at index i is i * 131 % 251, for example 1048 % 251
  // = 44 at index 8. The pattern repeats every 251 bytes, so a block read from an offset that is
  // wrong by a power of two does not match.
  std::string bytes = std::string("MZ\0\x1A\r\n\xFF\x80", 8);
  while (bytes.size() < size) bytes.push_back(static_cast<char>(bytes.size() * 131 % 251));
  // Cuts the fixed start when fewer than 8 bytes are asked for.
  bytes.resize(size);
  return bytes;
}

// A DLL loaded with an install directory of real files (or none), and a
// fake service on its pipe.
//
// Folders: <scratch>\app\secret.txt lies outside the install directory
// <scratch>\app\inst\, which holds present.bin, empty.bin and
// sub\inside.bin.
class FileImages : public ::testing::Test {
 public:
  // Each test calls this first. The order matters: the files and the install path must exist
  // before the options name them, the DLL is loaded with those options, and the fake service needs
  // the pipe name of that environment.
  void Start(bool installPresent, bool trace = false) {
    // The scratch folder comes from a second environment because env_ can only be built once its
    // options, which hold the install path, are known.
    app_ = folders_.scratch() + "app\\";
    install_ = app_ + "inst\\";
    // CreateDirectoryA makes one level at a time, so parents come before children.
    CreateDirectoryA(app_.c_str(), nullptr);
    CreateDirectoryA(install_.c_str(), nullptr);
    CreateDirectoryA((install_ + "sub").c_str(), nullptr);
    ASSERT_TRUE(rig::WriteWholeFile(app_ + "secret.txt", "outside"));
    ASSERT_TRUE(rig::WriteWholeFile(install_ + "present.bin", kLocalContent));
    ASSERT_TRUE(rig::WriteWholeFile(install_ + "empty.bin", ""));
    ASSERT_TRUE(rig::WriteWholeFile(install_ + "sub\\inside.bin", "inside"));

    rig::HostOptions options;
    options.traceSwitch = trace;
    // Without this the files are still on disk, but the options give the DLL no setup path to find
    // them by.
    if (installPresent) {
      options.setupKind = rig::SetupPathKind::Sz;
      options.setupPath = install_;
    }
    env_ = std::make_unique<rig::HostEnvironment>(options);
    ASSERT_NE(env_->Load(), nullptr) << GetLastError();
    service_ = std::make_unique<rig::FakeService>(env_->pipeName());
    ASSERT_TRUE(service_->listening());
    // The default reply has result 0x51, while a file served from disk gives 0, so the result
    // alone tells a test where an image came from. Tests that need another reply replace the
    // responder after Start.
    service_->SetResponder([](const rig::Request&) {
      return rig::Reply::Normal(ImageReply(0x51, "from the service", "", ""));
    });
  }

  // Fn is taken from the declaration in zendarix.h, so the call uses the declared signature and
  // calling convention. The check is an EXPECT because an ASSERT can only be used in a function
  // returning void.
  template <typename Fn>
  Fn Export(const char* name) const {
    const Fn fn = env_->Export<Fn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  // This and the other accessors are public because the free functions in the null argument table
  // call them from outside the fixture.
  FetchFn GetDataFile() const { return Export<FetchFn>("Tx_URLGetDataFile"); }
  FetchFn GetEtcFile() const { return Export<FetchFn>("Tx_URLGetEtcFile"); }
  decltype(&Tx_URLDeleteFileImage) DeleteFileImage() const {
    return Export<decltype(&Tx_URLDeleteFileImage)>("Tx_URLDeleteFileImage");
  }

  // Reads the log from its start, so codes from earlier calls in the same test are still in the
  // result. Tests with several calls compare against a growing list or a count taken beforehand.
  // Each entry is a pair of the operation number and the error code.
  std::vector<rig::ErrorCode> ErrorCodes() const {
    return rig::ReadErrorCodes(env_->logFile("zendarix.1"));
  }

  static const std::string kLocalContent;

 protected:
  // Members are destroyed in reverse order: the service goes first, then the DLL's environment
  // whose pipe it serves, and last the owner of the scratch folder that both were set up around.
  // Keep this one first.
  rig::HostEnvironment folders_;  // only for its scratch folder
  std::string app_;
  std::string install_;
  std::unique_ptr<rig::HostEnvironment> env_;
  std::unique_ptr<rig::FakeService> service_;
};

// 70000 bytes is more than 65535, so a size cut to 16 bits would show as 4464.
const std::string FileImages::kLocalContent = BinaryContent(70000);

// ---------------------------------------------------------------------------
// Tx_URLSetURLPath

TEST_F(FileImages, SetUrlPathSendsKindAndPathAndReturnsTheServiceResult) {
  Start(false);
  // Only the first four bytes of the reply are the result; the extra 7 must not disturb it.
  service_->SetResponder(
      [](const rig::Request&) { return rig::Reply::Normal(rig::Le32s({0x0BADCAFE, 7})); });
  const auto setUrlPath = Export<decltype(&Tx_URLSetURLPath)>("Tx_URLSetURLPath");
  const std::string path = "http://host/dir/";
  EXPECT_EQ(setUrlPath(0x81020304, path.c_str()), 0x0BADCAFEu);

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 1);
  // The body is the kind, the path length, a zero, the path and four zero bytes. The path here has
  // 16 characters, so 32 bytes are announced.
  std::vector<uint8_t> expected = rig::Le32s({0x81020304, static_cast<uint32_t>(path.size()), 0});
  rig::Append(&expected, path);
  rig::AppendLe32(&expected, 0);
  EXPECT_EQ(requests[0].announcedLength, path.size() + 16);
  EXPECT_EQ(requests[0].body, expected);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

TEST_F(FileImages, SetUrlPathTakesUpTo2046Characters) {
  Start(false);
  const auto setUrlPath = Export<decltype(&Tx_URLSetURLPath)>("Tx_URLSetURLPath");
  // The longest path accepted is 2046 characters, which makes a body of 2062 bytes. One more
  // character is refused before anything is sent, so the request count stays at 1 and the only
  // code logged is (7, 6).
  const std::string longest(2046, 'p');
  EXPECT_EQ(setUrlPath(1, longest.c_str()), 0x51u);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].body.size(), 2046u + 16);

  EXPECT_EQ(setUrlPath(1, std::string(2047, 'p').c_str()), TX_ERR_LENGTH);
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(7, 6)));
}

TEST_F(FileImages, SetUrlPathReplyWithoutResultIsAServiceFailure) {
  Start(false);
  // Three bytes are one short of the 32-bit result.
  service_->SetResponder([](const rig::Request&) { return rig::Reply::Normal({1, 2, 3}); });
  const auto setUrlPath = Export<decltype(&Tx_URLSetURLPath)>("Tx_URLSetURLPath");
  // The watch needs the handle of the loaded module, so it can only be built after Start. The zero
  // live count at the end shows that the refused reply was released too.
  rig::HeapWatch heap(env_->module());
  EXPECT_EQ(setUrlPath(1, "x"), TX_ERR_SERVICE);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(7, 0x000C)));
  EXPECT_EQ(heap.live(), 0);
}

TEST_F(FileImages, SetUrlPathBodyAllocationFailure) {
  Start(false);
  const auto setUrlPath = Export<decltype(&Tx_URLSetURLPath)>("Tx_URLSetURLPath");
  rig::HeapWatch heap(env_->module());
  // The first allocation of this call is the request body, so its failure must stop the call
  // before the service hears of it.
  heap.FailAllocation(1);
  EXPECT_EQ(setUrlPath(1, "x"), TX_ERR_MEMORY);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(7, 5)));
  EXPECT_EQ(heap.live(), 0);
}

// ---------------------------------------------------------------------------
// Null arguments: (rtn, 1), TX_ERR_PARAM, nothing sent, nothing written.

struct NullCase {
  const char* label;
  // The operation number under which the error is logged. For these exports it equals the ordinal:
  // 7, 8, 9 and 10.
  uint32_t rtn;
  // One signature for exports with different parameters, so that they fit in one table. Each
  // function passes on the out-parameters its export takes, apart from the one it replaces with
  // null.
  DWORD (*call)(FileImages& test, LPVOID* image, DWORD* size);
};

DWORD NullPath(FileImages& test, LPVOID*, DWORD*) {
  return test.Export<decltype(&Tx_URLSetURLPath)>("Tx_URLSetURLPath")(1, nullptr);
}
DWORD DataNullName(FileImages& test, LPVOID* image, DWORD* size) {
  return test.GetDataFile()(nullptr, image, size);
}
DWORD DataNullImage(FileImages& test, LPVOID*, DWORD* size) {
  return test.GetDataFile()("present.bin", nullptr, size);
}
DWORD DataNullSize(FileImages& test, LPVOID* image, DWORD*) {
  return test.GetDataFile()("present.bin", image, nullptr);
}
DWORD EtcNullName(FileImages& test, LPVOID* image, DWORD* size) {
  return test.GetEtcFile()(nullptr, image, size);
}
// The local file exists: the checks come before it is read.
DWORD EtcNullImage(FileImages& test, LPVOID*, DWORD* size) {
  return test.GetEtcFile()("present.bin", nullptr, size);
}
DWORD EtcNullSize(FileImages& test, LPVOID* image, DWORD*) {
  return test.GetEtcFile()("present.bin", image, nullptr);
}
DWORD DeleteNull(FileImages& test, LPVOID*, DWORD*) { return test.DeleteFileImage()(nullptr); }

class NullArguments : public FileImages, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullArguments, AreRefused) {
  Start(true);
  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  // The pointers lead to locals holding the marker values, so a write made before the refusal
  // would be seen below, even when only the other argument is null.
  EXPECT_EQ(GetParam().call(*this, &image, &size), TX_ERR_PARAM);
  EXPECT_EQ(image, kImageUntouched);
  EXPECT_EQ(size, kSizeUntouched);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(GetParam().rtn, 1)));
}

// The label becomes the last part of the test name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FileImages, NullArguments,
    ::testing::Values(NullCase{"SetUrlPathPath", 7, NullPath},
                      NullCase{"GetDataFileName", 9, DataNullName},
                      NullCase{"GetDataFileImage", 9, DataNullImage},
                      NullCase{"GetDataFileSize", 9, DataNullSize},
                      NullCase{"GetEtcFileName", 8, EtcNullName},
                      NullCase{"GetEtcFileImage", 8, EtcNullImage},
                      NullCase{"GetEtcFileSize", 8, EtcNullSize},
                      NullCase{"DeleteFileImage", 10, DeleteNull}),
    [](const ::testing::TestParamInfo<NullCase>& p) { return std::string(p.param.label); });

// ---------------------------------------------------------------------------
// Fetching from the service. Tx_URLGetEtcFile without an install directory,
// or for a file the install directory does not serve, behaves exactly like
// Tx_URLGetDataFile but for its function and operation numbers.

struct FetchCase {
  const char* label;
  const char* exportName;
  // The function number sent over the pipe, 2 or 3. It is separate from the operation number in
  // the error log, which is 9 or 8 for the same exports.
  int32_t function;
  uint32_t rtn;
  bool installPresent;
  const char* name;
  // The failed local attempt at an empty file has already set the image to
  // null and the size to 0 when the service path fails.
  bool emptyLocally;
};

class Fetch : public FileImages, public ::testing::WithParamInterface<FetchCase> {
 protected:
  // Runs before each test body, so the DLL is already loaded and the default responder set when a
  // test installs its own.
  void SetUp() override { Start(GetParam().installPresent); }
  DWORD Call(const std::string& name, LPVOID* image, DWORD* size) {
    return Export<FetchFn>(GetParam().exportName)(name.c_str(), image, size);
  }
  // The out-parameters after a failure of the service path.
  void ExpectOutParametersAfterFailure(LPVOID image, DWORD size) const {
    EXPECT_EQ(image, GetParam().emptyLocally ? nullptr : kImageUntouched);
    EXPECT_EQ(size, GetParam().emptyLocally ? 0u : kSizeUntouched);
  }
};

// The gap and the tail make sure that the offset and the length are both obeyed: an image taken
// right after the fixed fields would start with "gap", and one running to the end of the reply
// would include "tail".
TEST_P(Fetch, SendsTheNameAndReturnsTheImageAtItsOffset) {
  const FetchCase& c = GetParam();
  service_->SetResponder([](const rig::Request&) {
    return rig::Reply::Normal(ImageReply(0x0C0FFEE0, "the image", "gap-of-13-byt", "tail"));
  });
  rig::HeapWatch heap(env_->module());
  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  EXPECT_EQ(Call(c.name, &image, &size), 0x0C0FFEE0u);
  EXPECT_EQ(ImageText(image, size), "the image");

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, c.function);
  EXPECT_EQ(requests[0].announcedLength, strlen(c.name) + 12);
  EXPECT_EQ(requests[0].body, NameBody(c.name));
  EXPECT_THAT(ErrorCodes(), IsEmpty());

  EXPECT_EQ(DeleteFileImage()(image), 0u);
  // Releasing the image must leave nothing allocated, so no separate reply buffer or request body
  // may outlive the fetch.
  EXPECT_EQ(heap.live(), 0);
}

TEST_P(Fetch, ImageWithNulBytesComesBackWhole) {
  const std::string bytes = BinaryContent(300000);
  // The responder holds a reference to the local string, so no fetch may reach the service after
  // this body returns. The same holds for the allocation test below.
  service_->SetResponder([&bytes](const rig::Request&) {
    return rig::Reply::Normal(ImageReply(0, bytes, std::string(5, 'g'), ""));
  });
  LPVOID image = nullptr;
  DWORD size = 0;
  EXPECT_EQ(Call(GetParam().name, &image, &size), 0u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 bytes of binary data.
  EXPECT_TRUE(ImageText(image, size) == bytes);
  EXPECT_EQ(DeleteFileImage()(image), 0u);
}

TEST_P(Fetch, EmptyImageIsNullWithSizeZero) {
  // The offset of an empty image is never used, even pointing far away.
  service_->SetResponder([](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({0x00E0E0E0, 0, 0xFFFFFF00}));
  });
  rig::HeapWatch heap(env_->module());
  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  EXPECT_EQ(Call(GetParam().name, &image, &size), 0x00E0E0E0u);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
  // Reached without a call to Tx_URLDeleteFileImage: an empty image leaves the caller nothing to
  // release.
  EXPECT_EQ(heap.live(), 0);
}

TEST_P(Fetch, ReplyTooShortForItsFieldsIsAServiceFailure) {
  const FetchCase& c = GetParam();
  // The last two rows check the bounds arithmetic. Four bytes follow the fixed fields, and 1 +
  // 0xFFFFFFFF is 0 in 32 bits, so a check of offset plus length against those four bytes would
  // accept both. In the row with offset 2, the image would need 2 + 4 = 6 bytes where there are 4.
  const std::vector<std::vector<uint8_t>> replies = {
      {},                                   // no result
      rig::Le32s({0}),                      // no image length
      rig::Le32s({0, 4}),                   // no image offset
      rig::Le32s({0, 4, 0}),                // no image
      Fields({0, 4, 0}, "abc"),             // image one byte short...
      Fields({0, 4, 2}, "abcd"),            // ...or pushed past the end by its offset
      rig::Le32s({0, 1, 0xFFFFFFFF, 0}),    // offset wrapping around
      rig::Le32s({0, 0xFFFFFFFF, 1, 0}),    // length wrapping around
  };
  rig::HeapWatch heap(env_->module());
  std::vector<rig::ErrorCode> expected;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    // Copied into the responder by value, because this vector is gone at the end of each round
    // while the responder stays until it is replaced.
    const std::vector<uint8_t> reply = replies[i];
    service_->SetResponder([reply](const rig::Request&) { return rig::Reply::Normal(reply); });
    LPVOID image = kImageUntouched;
    DWORD size = kSizeUntouched;
    EXPECT_EQ(Call(c.name, &image, &size), TX_ERR_SERVICE);
    ExpectOutParametersAfterFailure(image, size);
    // The log keeps the codes of earlier rounds, so the expected list grows by one entry per
    // reply. This also shows that a bad reply is logged exactly once.
    expected.emplace_back(c.rtn, 0x000C);
    EXPECT_EQ(ErrorCodes(), expected);
    EXPECT_EQ(heap.live(), 0);
  }
}

TEST_P(Fetch, NoServiceLeavesTheOutParametersAlone) {
  const FetchCase& c = GetParam();
  // Takes the fake service away after the DLL has been loaded, so the failure comes from the fetch
  // and not from loading.
  service_.reset();
  rig::HeapWatch heap(env_->module());
  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  EXPECT_EQ(Call(c.name, &image, &size), TX_ERR_SERVICE);
  ExpectOutParametersAfterFailure(image, size);
  // Other operation numbers may be logged on the way to this failure, so the test asks only that
  // the export's own line comes last and appears once.
  const auto codes = ErrorCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), rig::ErrorCode(c.rtn, 0x000B));
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(),
                          [&c](const rig::ErrorCode& e) { return e.first == c.rtn; }),
            1);
  EXPECT_EQ(heap.live(), 0);
}

// Steps through every allocation of a fetch. The body's failure is the
// export's own (rtn, 5) with nothing sent; the reply's is the transport's;
// shrinking the reply into the image may fail without anyone noticing, and
// so may the zero-byte block for an empty local file. Nothing is left
// behind.
TEST_P(Fetch, EveryAllocationFailureIsCleanAndTheImageSurvivesAFailedShrink) {
  const FetchCase& c = GetParam();
  const std::string bytes = "shrink me";
  service_->SetResponder([&bytes](const rig::Request&) {
    return rig::Reply::Normal(ImageReply(0x33, bytes, "......", "~~~~~~~~~~~~~~~~~~"));
  });
  rig::HeapWatch heap(env_->module());
  ASSERT_TRUE(heap.active());
  LPVOID image = nullptr;
  DWORD size = 0;
  // A fetch without failures counts the allocations, and the loop below then fails each of them in
  // turn. The count is read before the image is deleted, so it covers the fetch alone.
  ASSERT_EQ(Call(c.name, &image, &size), 0x33u);
  const long perFetch = heap.allocations();
  ASSERT_EQ(DeleteFileImage()(image), 0u);
  // At least the request body, the reply and the shrinking of the reply into the image.
  ASSERT_GE(perFetch, 3);

  int unnoticed = 0;
  int bodyFailures = 0;
  int serviceFailures = 0;
  for (long nth = 1; nth <= perFetch; ++nth) {
    SCOPED_TRACE(nth);
    // Both counts are taken before the failure is armed, since the log and the request list carry
    // over from round to round.
    const auto linesBefore = ErrorCodes().size();
    const size_t requestsBefore = service_->requests().size();
    // The loop relies on nth being counted from this call, so that each round hits a different
    // allocation of its own fetch.
    heap.FailAllocation(nth);
    image = kImageUntouched;
    size = kSizeUntouched;
    const DWORD result = Call(c.name, &image, &size);
    // Disarmed before any other call, so that a failure which was not used up cannot hit the
    // delete below or the next round.
    heap.FailAllocation(0);
    const auto codes = ErrorCodes();
    // The outcome tells which allocation was hit. The normal result means the failure was
    // absorbed, and the image must still be whole and the log unchanged.
    if (result == 0x33u) {
      ++unnoticed;
      EXPECT_EQ(ImageText(image, size), bytes);
      EXPECT_EQ(codes.size(), linesBefore);
      EXPECT_EQ(DeleteFileImage()(image), 0u);
    } else if (result == TX_ERR_MEMORY) {
      ++bodyFailures;
      EXPECT_EQ(service_->requests().size(), requestsBefore);
      EXPECT_EQ(codes.size(), linesBefore + 1);
      EXPECT_EQ(codes.back(), rig::ErrorCode(c.rtn, 5));
      ExpectOutParametersAfterFailure(image, size);
    } else {
      ++serviceFailures;
      EXPECT_EQ(result, TX_ERR_SERVICE);
      // Must stop the test if it fails, because the next line reads the last code. More than one
      // new line is allowed here, as the transport may log its own before the export's.
      ASSERT_GT(codes.size(), linesBefore);
      EXPECT_EQ(codes.back(), rig::ErrorCode(c.rtn, 0x000B));
      ExpectOutParametersAfterFailure(image, size);
    }
    EXPECT_EQ(heap.live(), 0);
  }
  EXPECT_EQ(bodyFailures, 1);
  EXPECT_GE(serviceFailures, 1);
  // One unnoticed failure is the shrink. The empty local file adds the zero-byte block, whose
  // failure still leads to the service, which makes two.
  EXPECT_EQ(unnoticed, c.emptyLocally ? 2 : 1);
}

// The four Tx_URLGetEtcFile rows reach the service by different routes: no directory configured,
// no such file, a file of zero bytes, and a folder in place of a file.
INSTANTIATE_TEST_SUITE_P(
    FileImages, Fetch,
    ::testing::Values(
        // Tx_URLGetDataFile never looks at the install directory.
        FetchCase{"DataFile", "Tx_URLGetDataFile", 2, 9, true, "present.bin", false},
        FetchCase{"EtcFileWithoutInstallDirectory", "Tx_URLGetEtcFile", 3, 8, false, "present.bin",
                  false},
        FetchCase{"EtcFileMissingLocally", "Tx_URLGetEtcFile", 3, 8, true, "missing.bin", false},
        FetchCase{"EtcFileEmptyLocally", "Tx_URLGetEtcFile", 3, 8, true, "empty.bin", true},
        FetchCase{"EtcFileThatIsAFolder", "Tx_URLGetEtcFile", 3, 8, true, "sub", false}),
    [](const ::testing::TestParamInfo<FetchCase>& p) { return std::string(p.param.label); });

TEST_F(FileImages, DataFileSendsANameOfAnyLength) {
  Start(true);
  // Longer than the limits of 2046 for a URL path and 2047 for a local path; neither applies here,
  // even with an install directory set.
  const std::string name(5000, 'n');
  LPVOID image = nullptr;
  DWORD size = 0;
  EXPECT_EQ(GetDataFile()(name.c_str(), &image, &size), 0x51u);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].body, NameBody(name));
  EXPECT_EQ(DeleteFileImage()(image), 0u);
}

TEST_F(FileImages, EtcFileWithoutInstallDirectorySendsANameOfAnyLength) {
  // With no install directory there is no joined path whose length could be refused.
  Start(false);
  const std::string name(5000, 'n');
  LPVOID image = nullptr;
  DWORD size = 0;
  EXPECT_EQ(GetEtcFile()(name.c_str(), &image, &size), 0x51u);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].function, 3);
  EXPECT_EQ(service_->requests()[0].body, NameBody(name));
  EXPECT_EQ(DeleteFileImage()(image), 0u);
}

// ---------------------------------------------------------------------------
// Tx_URLGetEtcFile and the install directory.

TEST_F(FileImages, LocalFileIsServedWithResultZeroAndNoExchange) {
  // The trace is switched on so that an empty trace file means something: it shows that no
  // exchange was even begun.
  Start(true, /*trace=*/true);
  rig::HeapWatch heap(env_->module());
  LPVOID image = nullptr;
  DWORD size = 0;
  EXPECT_EQ(GetEtcFile()("present.bin", &image, &size), 0u);
  EXPECT_EQ(size, kLocalContent.size());
  EXPECT_TRUE(ImageText(image, size) == kLocalContent);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), IsEmpty());
  EXPECT_THAT(rig::ReadTraceLines(env_->logFile("zendarix.F1")), IsEmpty());
  EXPECT_EQ(DeleteFileImage()(image), 0u);
  EXPECT_EQ(heap.live(), 0);

  // The trace is on: the next exchange is traced.
  EXPECT_EQ(GetEtcFile()("missing.bin", &image, &size), 0x51u);
  // The text must match the DLL's trace line character for character, including its spelling.
  EXPECT_THAT(rig::ReadTraceLines(env_->logFile("zendarix.F1")),
              ::testing::Contains("  --- pipe init infomation ---"));
  EXPECT_EQ(DeleteFileImage()(image), 0u);
}

TEST_F(FileImages, LocalFilesInSubfoldersAreServedWithEitherSeparator) {
  Start(true);
  // A "." segment stays in the same folder, so it is accepted, unlike the ".." names further down.
  // The default service result of 0x51 would give away a name that was not served from disk.
  for (const char* name : {"sub\\inside.bin", "sub/inside.bin", ".\\sub\\.\\inside.bin"}) {
    SCOPED_TRACE(name);
    LPVOID image = nullptr;
    DWORD size = 0;
    EXPECT_EQ(GetEtcFile()(name, &image, &size), 0u);
    EXPECT_EQ(ImageText(image, size), "inside");
    EXPECT_EQ(DeleteFileImage()(image), 0u);
  }
  EXPECT_THAT(service_->requests(), IsEmpty());
}

TEST_F(FileImages, InstallDirectoryAndNameUpTo2047Characters) {
  Start(true);
  // The limit covers the directory and the name together, and install_ already includes its final
  // backslash. With a directory of 60 characters the name may have 1987.
  const size_t room = 2047 - install_.size();
  const std::string longest(room, 'n');
  LPVOID image = nullptr;
  DWORD size = 0;
  // No such file exists, so a name that passes the length check goes on to the service and returns
  // 0x51.
  EXPECT_EQ(GetEtcFile()(longest.c_str(), &image, &size), 0x51u);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].function, 3);
  EXPECT_EQ(service_->requests()[0].body, NameBody(longest));
  EXPECT_EQ(DeleteFileImage()(image), 0u);

  image = kImageUntouched;
  size = kSizeUntouched;
  // A joined path of 2048 characters ends the call with an error. It does not fall back to the
  // service, unlike a file that is merely missing.
  EXPECT_EQ(GetEtcFile()((longest + "n").c_str(), &image, &size), TX_ERR_LENGTH);
  EXPECT_EQ(image, kImageUntouched);
  EXPECT_EQ(size, kSizeUntouched);
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(8, 6)));
}

TEST_F(FileImages, LocalImageAllocationFailure) {
  Start(true);
  rig::HeapWatch heap(env_->module());
  // For a file on disk the first allocation is the image itself. Its failure sets the image to
  // null but leaves the size alone, and the call does not turn to the service instead.
  heap.FailAllocation(1);
  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  EXPECT_EQ(GetEtcFile()("present.bin", &image, &size), TX_ERR_MEMORY);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, kSizeUntouched);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(8, 5)));
  EXPECT_EQ(heap.live(), 0);
}

// A file of 4 GiB and more has no 32-bit size: it cannot be an image, and it
// is not served cut to its size modulo 4 GiB.
TEST_F(FileImages, LocalFileOf4GiBAndMoreIsAnAllocationFailure) {
  Start(true);
  const std::string path = install_ + "huge.bin";
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  // 4294967301 bytes, which would be 5 if cut to 32 bits.
  end.QuadPart = (1LL << 32) + 5;  // sparse: no disk space taken
  const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // Closed before the fetch because the file was opened without sharing, so the DLL could not open
  // it while this handle is held. The result is asserted only afterwards, so a failure does not
  // leave the handle open.
  CloseHandle(file);
  ASSERT_TRUE(sized);

  LPVOID image = kImageUntouched;
  DWORD size = kSizeUntouched;
  EXPECT_EQ(GetEtcFile()("huge.bin", &image, &size), TX_ERR_MEMORY);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, kSizeUntouched);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(ErrorCodes(), ElementsAre(rig::ErrorCode(8, 5)));
  DeleteFileA(path.c_str());
}

// Names that could lead out of the install directory, or to a device, are
// never read from disk, even where the file they name exists: they go to the
// service.
struct EscapeCase {
  const char* label;
  // "<app>" stands for the scratch app folder, whose path is only known once the test runs.
  std::string name;  // relative to the app folder for the absolute forms, see below
  bool reachesAFile;  // install directory + name opens an existing file
};

class EscapingNames : public FileImages, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapingNames, GoToTheService) {
  Start(true);
  std::string name = GetParam().name;
  const size_t app = name.find("<app>");
  // 5 is the length of "<app>". The folder path ends in a backslash, so "<app>secret.txt" becomes
  // a full path to the file outside the install directory.
  if (app != std::string::npos) name.replace(app, 5, app_);
  if (GetParam().reachesAFile) {
    // Proves that simply joining the two strings would open a file. The service's reply below then
    // shows that the name was refused, not that the file was missing.
    ASSERT_TRUE(rig::FileExists(install_ + name)) << install_ + name;
  }

  LPVOID image = nullptr;
  DWORD size = 0;
  EXPECT_EQ(GetEtcFile()(name.c_str(), &image, &size), 0x51u);
  EXPECT_EQ(ImageText(image, size), "from the service");
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 3);
  // The name is sent exactly as the caller wrote it, with its separators and dots unchanged.
  EXPECT_EQ(requests[0].body, NameBody(name));
  EXPECT_THAT(ErrorCodes(), IsEmpty());
  EXPECT_EQ(DeleteFileImage()(image), 0u);
}

// In "sub\..\..\secret.txt" the path goes into sub, back to the install directory and up to the
// app folder, so checking only the start of the name would miss it. The rows with a leading
// separator join to a doubled one, which Windows accepts, so they reach a file inside the
// directory and are still not read.
INSTANTIATE_TEST_SUITE_P(
    FileImages, EscapingNames,
    ::testing::Values(EscapeCase{"Parent", "..\\secret.txt", true},
                      EscapeCase{"ParentSlash", "../secret.txt", true},
                      EscapeCase{"ParentAfterSubfolder", "sub\\..\\..\\secret.txt", true},
                      EscapeCase{"ParentMixedSeparators", "sub/..\\../secret.txt", true},
                      EscapeCase{"Rooted", "\\sub\\inside.bin", true},
                      EscapeCase{"RootedSlash", "/sub/inside.bin", true},
                      EscapeCase{"Absolute", "<app>secret.txt", false},
                      EscapeCase{"Unc", "\\\\?\\<app>secret.txt", false},
                      EscapeCase{"Stream", "present.bin:stream", false},
                      EscapeCase{"ColonOnly", "present.bin:", false},
                      // Device names open a device in any folder.
                      EscapeCase{"DeviceName", "nul", false},
                      EscapeCase{"DeviceNameWithExtension", "CON.txt", false},
                      EscapeCase{"DeviceNameInASubfolder", "sub\\com1 .log", false}),
    [](const ::testing::TestParamInfo<EscapeCase>& p) { return std::string(p.param.label); });

// ---------------------------------------------------------------------------
// Tx_URLDeleteFileImage

TEST_F(FileImages, DeleteFileImageReleasesTheImage) {
  Start(true);
  rig::HeapWatch heap(env_->module());
  LPVOID local = nullptr;
  LPVOID remote = nullptr;
  DWORD size = 0;
  ASSERT_EQ(GetEtcFile()("present.bin", &local, &size), 0u);
  ASSERT_EQ(GetDataFile()("present.bin", &remote, &size), 0x51u);
  // One live block for each image, whether it came from disk or from the service. The same export
  // releases both, so both must be allocated in the way it frees them.
  EXPECT_EQ(heap.live(), 2);
  EXPECT_EQ(DeleteFileImage()(local), 0u);
  EXPECT_EQ(DeleteFileImage()(remote), 0u);
  EXPECT_EQ(heap.live(), 0);
  EXPECT_THAT(ErrorCodes(), IsEmpty());
}

}  // namespace
