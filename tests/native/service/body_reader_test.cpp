// One answer's body as both HTTP clients read it (body_reader.h): how much
// is taken, what a cut connection means, chunks decoded or already decoded,
// a 206 held to its span, the caller's bound, whole or in any pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/http/body_reader.h"

namespace {

using namespace zxservice;

constexpr uint64_t kNoBound = UINT64_MAX;

// How a client ends an answer whose bytes are `input`, handed on in pieces
// of `piece` bytes (the end of `input` is the end of the connection).
struct Read {
  HttpOutcome outcome;
  std::string body;  // what went to the sink
};

Read ReadBody(const HttpBody& b, BodyCoding coding, uint64_t maxBytes, const std::string& input,
              size_t piece) {
  BodyReader reader(b, coding, maxBytes);
  Read r{HttpOutcome::Ok, std::string()};
  for (size_t at = 0;;) {
    if (reader.Whole()) {
      r.outcome = reader.AtEnd();
      return r;
    }
    if (at == input.size()) break;
    const size_t n = reader.Room(std::min(piece, input.size() - at));
    const BodyPiece p = reader.Take(reinterpret_cast<const uint8_t*>(input.data() + at), n);
    if (p.outcome != HttpOutcome::Ok) {
      r.outcome = p.outcome;
      return r;
    }
    r.body.append(reinterpret_cast<const char*>(p.bytes), p.length);
    EXPECT_EQ(reader.received(), r.body.size());
    EXPECT_EQ(p.whole, reader.Whole());
    at += p.used;
  }
  r.outcome = reader.AtEnd();
  return r;
}

HttpBody Sized(uint64_t length, uint64_t offset = 0) {
  HttpBody b;
  b.sized = true;
  b.length = length;
  b.offset = offset;
  return b;
}

struct BodyCase {
  const char* label;
  HttpBody body;
  BodyCoding coding;
  uint64_t maxBytes;
  std::string input;
  HttpOutcome outcome;
  // What the sink gets; for an answer that fails, the most it may have
  // got (what it gets then depends on the pieces).
  std::string body_;
};
class ServiceHttpBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ServiceHttpBody, EndsTheSameInAnyPieces) {
  const BodyCase& c = GetParam();
  for (const size_t piece : {c.input.size() + 1, size_t{1}, size_t{3}}) {
    const Read r = ReadBody(c.body, c.coding, c.maxBytes, c.input, piece);
    EXPECT_EQ(r.outcome, c.outcome) << "pieces of " << piece << ": "
                                    << HttpOutcomeText(r.outcome);
    if (c.outcome == HttpOutcome::Ok || c.outcome == HttpOutcome::CutShort) {
      EXPECT_EQ(r.body, c.body_) << "pieces of " << piece;
    } else {
      EXPECT_EQ(c.body_.compare(0, r.body.size(), r.body), 0) << "pieces of " << piece << ": " << r.body;
    }
  }
}

const char kChunks[] = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceHttpBody,
    ::testing::Values(
        BodyCase{"LengthWhole", Sized(5), BodyCoding::Plain, kNoBound, "hello", HttpOutcome::Ok,
                 "hello"},
        // Nothing past the announced length is taken: what follows is nobody's.
        BodyCase{"LengthThenMore", Sized(5), BodyCoding::Plain, kNoBound, "hello, and more",
                 HttpOutcome::Ok, "hello"},
        BodyCase{"LengthCut", Sized(10), BodyCoding::Plain, kNoBound, "hello", HttpOutcome::CutShort,
                 "hello"},
        BodyCase{"LengthZero", Sized(0), BodyCoding::Plain, kNoBound, "ignored", HttpOutcome::Ok, ""},
        // No length: the end of the connection ends the body, whole.
        BodyCase{"UntilTheEnd", HttpBody(), BodyCoding::Plain, kNoBound, "any length",
                 HttpOutcome::Ok, "any length"},
        BodyCase{"Chunks", HttpBody(), BodyCoding::Chunked, kNoBound,
                 std::string(kChunks) + "next", HttpOutcome::Ok, "hello world"},
        // The connection ends before the last chunk: cut, with what came.
        BodyCase{"ChunksCut", HttpBody(), BodyCoding::Chunked, kNoBound, "5\r\nhello\r\n6\r\n wo",
                 HttpOutcome::CutShort, "hello wo"},
        BodyCase{"ChunksMalformed", HttpBody(), BodyCoding::Chunked, kNoBound, "5\r\nhelloXX",
                 HttpOutcome::BadResponse, "hello"},
        // A chunked 206 is held to its span: short is cut, more is not the range asked.
        BodyCase{"ChunkedSpanWhole", Sized(11, 20), BodyCoding::Chunked, kNoBound, kChunks,
                 HttpOutcome::Ok, "hello world"},
        BodyCase{"ChunkedSpanShort", Sized(12, 20), BodyCoding::Chunked, kNoBound, kChunks,
                 HttpOutcome::CutShort, "hello world"},
        BodyCase{"ChunkedSpanExceeded", Sized(8, 20), BodyCoding::Chunked, kNoBound, kChunks,
                 HttpOutcome::RangeMisfit, "hello wo"},
        // The bound counts the whole file: the bytes before the body's offset too.
        BodyCase{"PastTheBound", HttpBody(), BodyCoding::Plain, 8, "hello world",
                 HttpOutcome::TooLarge, "hello wo"},
        BodyCase{"PastTheBoundFromTheOffset", Sized(5, 4), BodyCoding::Plain, 8, "hello",
                 HttpOutcome::TooLarge, "hell"},
        BodyCase{"AtTheBound", Sized(5, 3), BodyCoding::Plain, 8, "hello", HttpOutcome::Ok,
                 "hello"}),
    [](const ::testing::TestParamInfo<BodyCase>& p) { return std::string(p.param.label); });

TEST(ServiceHttpBody, AReceiveIsNeverAskedPastAnAnnouncedLength) {
  BodyReader plain(Sized(10), BodyCoding::Plain, kNoBound);
  EXPECT_EQ(plain.Room(64), 10u);
  plain.Take(reinterpret_cast<const uint8_t*>("1234"), 4);
  EXPECT_EQ(plain.Room(64), 6u);
  EXPECT_EQ(plain.Room(2), 2u);
  // Chunks and bodies without a length take what comes.
  EXPECT_EQ(BodyReader(Sized(10), BodyCoding::Chunked, kNoBound).Room(64), 64u);
  EXPECT_EQ(BodyReader(HttpBody(), BodyCoding::Plain, kNoBound).Room(64), 64u);
}

TEST(ServiceHttpBody, OfAHeadKnowsItsLengthFromContentLengthOrTheSpan) {
  ResponseHead h;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nETag: \"v1\"", &h),
            HeadState::Done);
  HttpBody b = BodyOf("http://h/f", h, PlaceBody(h, 0, UINT64_MAX));
  EXPECT_TRUE(b.sized);
  EXPECT_EQ(b.length, 50u);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(b.etag, "\"v1\"");
  EXPECT_EQ(b.finalUrl, "http://h/f");
  // A 206 is as long as its span, chunked or not.
  ASSERT_EQ(ParseResponseHead(
                "HTTP/1.1 206 P\r\nContent-Range: bytes 20-49/50\r\nTransfer-Encoding: chunked", &h),
            HeadState::Done);
  b = BodyOf("http://h/f", h, PlaceBody(h, 20, UINT64_MAX));
  EXPECT_TRUE(b.sized);
  EXPECT_EQ(b.length, 30u);
  EXPECT_EQ(b.offset, 20u);
  EXPECT_EQ(b.total, 50u);
  // Chunked without a span: no length.
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", &h), HeadState::Done);
  EXPECT_FALSE(BodyOf("http://h/f", h, PlaceBody(h, 0, UINT64_MAX)).sized);
}

}  // namespace
