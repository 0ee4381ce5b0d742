// Malformed request frames sent straight to the reference service's pipe:
// each is refused with a reply whose result says so, laid out as the
// function's reply always is, and the service goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/service_process.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The announced length is a parameter of its own, so a header can claim a size other than that of
// the body sent. The table cases pass the true size; the huge-body test claims 2147483647 bytes
// and sends 8.
bool Exchange(const std::string& pipe, int32_t function, uint32_t announced, const Bytes& body,
              Bytes* reply) {
  return e2e::RawExchange(pipe, function, announced, body, reply);
}

// One row of the table below, brace-initialised in this field order.
struct BadRequest {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits or
  // underscores.
  const char* label;
  int32_t function;
  Bytes body;
  Bytes reply;  // the whole reply body expected
};

class E2EBadRequests : public ::testing::TestWithParam<BadRequest> {};

// Each row gets an environment and a service process of its own, so no row can pass or fail
// because of what an earlier one did to the service.
TEST_P(E2EBadRequests, AreRefusedWithAReplyThatSaysSo) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const BadRequest& c = GetParam();
  Bytes reply;
  ASSERT_TRUE(
      Exchange(env.pipeName(), c.function, static_cast<uint32_t>(c.body.size()), c.body, &reply));
  // Compared byte for byte: a right result code with missing or extra zero fields after it still
  // fails.
  EXPECT_EQ(reply, c.reply);
  // And the service still serves the library.
  EXPECT_EQ(e2e::Library(env).connect(), wire::kOleDone);
}

const uint32_t kBad = wire::kResultBadRequest;

// Function 10's refusal: five 32-bit words, the fourth being the text's length, then the text
// without a terminator. The default text has 17 characters, so the reply is 20 + 17 = 37 bytes.
Bytes RefusedStart(const std::string& text = "malformed request") {
  Bytes r = e2e::Le32({0, 0, 0, static_cast<uint32_t>(text.size()), 0});
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

// Fields, then an item of `n` bytes and the 4 trailing zero bytes.
Bytes WithItem(Bytes fields, size_t n) {
  // The item's length is not written into the fields; the caller puts it there. Three words with
  // an item of 8193 give 12 + 8193 + 4 = 8209 bytes.
  fields.resize(fields.size() + n, 'a');
  fields.resize(fields.size() + 4, 0);
  return fields;
}

// In GetEtcOffsetWraps, length 1 plus offset 0xFFFFFFFF is 0 in 32 bits, so a bounds check on the
// wrapped sum would let it through. The 8193-byte items are one past the 8192 limit.
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EBadRequests,
    ::testing::Values(
        BadRequest{"SetUrlPathEmpty", 1, {}, e2e::Le32({kBad})},
        BadRequest{"GetDataShorterThanFields", 2, e2e::Le32({5}), e2e::Le32({kBad, 0, 0})},
        BadRequest{"GetDataItemPastBody", 2, e2e::Le32({100, 0, 0}), e2e::Le32({kBad, 0, 0})},
        BadRequest{"GetEtcOffsetWraps", 3, e2e::Le32({1, 0xFFFFFFFF, 0}), e2e::Le32({kBad, 0, 0})},
        BadRequest{"ConnectIoShorterThanFields", 6, e2e::Le32({0, 0, 0, 0, 0}),
                   e2e::Le32({kBad, 0, 0, 0, 0, 0, 0, 0})},
        BadRequest{"ConnectIoTextPastBody", 6, e2e::Le32({0, 0, 0, 9, 0, 0, 0, 0}),
                   e2e::Le32({kBad, 0, 0, 0, 0, 0, 0, 0})},
        BadRequest{"StartDownloadShort", 10, e2e::Le32({1, 2}), RefusedStart()},
        BadRequest{"WaitShort", 11, e2e::Le32({1, 2, 3}), e2e::Le32({wire::kStatusBadRequest, 0})},
        BadRequest{"WaitForUnknownDownload", 11, e2e::Le32({1, 2, 999, 0, 0}),
                   e2e::Le32({wire::kStatusUnknownDownload, 0})},
        BadRequest{"CancelEmpty", 12, {}, e2e::Le32({wire::kOleFailed})},
        BadRequest{"FileNameEmpty", 14, {}, e2e::Le32({wire::kNotFound, 0, 0})},
        BadRequest{"UnknownFunction", 77, {}, e2e::Le32({wire::kResultUnknownFunction})},
        // Longer than the function takes: read, dropped, refused.
        BadRequest{"SetUrlPathTooLong", 1, WithItem(e2e::Le32({0, 8193, 0}), 8193), e2e::Le32({kBad})},
        BadRequest{"GetDataNameTooLong", 2, WithItem(e2e::Le32({8193, 0}), 8193), e2e::Le32({kBad, 0, 0})},
        BadRequest{"StartDownloadUrlTooLong", 10, WithItem(e2e::Le32({1, 2, 8193, 0}), 8193),
                   RefusedStart("URL longer than 8192 bytes")},
        BadRequest{"WaitTextTooLong", 11, WithItem(e2e::Le32({1, 2, 3, 9000, 0}), 9000),
                   e2e::Le32({wire::kStatusBadRequest, 0})},
        BadRequest{"CancelTooLong", 12, WithItem(e2e::Le32({1}), 100), e2e::Le32({wire::kOleFailed})},
        BadRequest{"FileNameTooLong", 14, WithItem(e2e::Le32({1}), 100),
                   e2e::Le32({wire::kNotFound, 0, 0})}),
    [](const ::testing::TestParamInfo<BadRequest>& param) {
      return std::string(param.param.label);
    });

// A header announcing more than the service takes: closed unanswered.
TEST(E2EBadRequest, HugeBodyIsRefusedByClosing) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  Bytes reply;
  // False means no reply came. The refusal has to rest on the header alone, since the announced
  // bytes never follow.
  EXPECT_FALSE(Exchange(env.pipeName(), 6, 0x7FFFFFFF, e2e::Le32({0, 0}), &reply));
  EXPECT_TRUE(service.AwaitLogged("request body of 2147483647 bytes refused"));
  EXPECT_EQ(e2e::Library(env).connect(), wire::kOleDone);
}

}  // namespace
