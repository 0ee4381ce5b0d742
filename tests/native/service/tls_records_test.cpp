// TLS record framing and the receive buffer's bookkeeping of the TLS
// channel (tools/service/http/tls_records.h), with a stand-in for the
// security package that "decrypts" a record in place to its body less a
// 16-byte tag: what a reader gets, fed in any pieces, and how the stream
// ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/http/tls_records.h"

namespace {

using namespace zxservice;

constexpr size_t kTag = 16;

std::string Record(uint8_t type, const std::string& body) {
  std::string r;
  r += static_cast<char>(type);
  r += '\x03';
  r += '\x03';
  r += static_cast<char>(body.size() >> 8);
  r += static_cast<char>(body.size() & 0xff);
  return r + body;
}
// An application-data record whose plaintext is `text`.
std::string Data(const std::string& text) {
  return Record(kTlsApplicationData, text + std::string(kTag, 't'));
}
// The close_notify alert as the package sees it: an alert record it decrypts to nothing.
std::string CloseNotify() {
  return Record(kTlsAlert, std::string(2 + kTag, 'a'));
}

struct ScanCase {
  const char* label;
  std::string bytes;
  RecordScan scan;
  size_t needed;
};
class ServiceTlsScan : public ::testing::TestWithParam<ScanCase> {};
TEST_P(ServiceTlsScan, SaysWhatARecordNeeds) {
  const ScanCase& c = GetParam();
  TlsRecordHead head;
  size_t needed = 0;
  EXPECT_EQ(ScanRecord(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &head, &needed), c.scan);
  if (c.scan != RecordScan::Malformed) EXPECT_EQ(needed, c.needed);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceTlsScan,
    ::testing::Values(
        ScanCase{"nothing", "", RecordScan::NeedMore, 5},
        ScanCase{"a_type", "\x17", RecordScan::NeedMore, 5},
        ScanCase{"half_a_header", std::string("\x17\x03\x03\x00", 4), RecordScan::NeedMore, 5},
        ScanCase{"a_header", std::string("\x17\x03\x03\x00\x10", 5), RecordScan::NeedMore, 21},
        ScanCase{"an_empty_record", std::string("\x15\x03\x01\x00\x00", 5), RecordScan::Whole, 5},
        ScanCase{"whole", Data("abc"), RecordScan::Whole, 5 + 3 + kTag},
        ScanCase{"whole_and_more", Data("abc") + "\x17\x03", RecordScan::Whole, 5 + 3 + kTag},
        ScanCase{"the_longest_body", std::string("\x16\x03\x03\x48\x00", 5), RecordScan::NeedMore, 5 + 18432},
        ScanCase{"a_body_too_long", std::string("\x16\x03\x03\x48\x01", 5), RecordScan::Malformed, 0},
        ScanCase{"plain_HTTP", "HTTP/1.1 400 Bad Request\r\n", RecordScan::Malformed, 0},
        ScanCase{"type_19", "\x13", RecordScan::Malformed, 0},
        ScanCase{"type_24", "\x18", RecordScan::Malformed, 0},
        ScanCase{"major_version_2", "\x16\x02", RecordScan::Malformed, 0}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.label); });

TEST(ServiceTlsRecords, WholeRecordsStopBeforeAPartOrDamage) {
  const std::string two = Data("a") + CloseNotify();
  bool malformed = true;
  const std::string partial = two + Data("bcd").substr(0, 9);
  EXPECT_EQ(WholeRecords(reinterpret_cast<const uint8_t*>(partial.data()), partial.size(), &malformed), two.size());
  EXPECT_FALSE(malformed);
  const std::string damaged = two + "GET /";
  EXPECT_EQ(WholeRecords(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size(), &malformed), two.size());
  EXPECT_TRUE(malformed);
}

// Reads a stream through the buffer as the channel does: plaintext out
// first, then the front record decrypted, then more received (in pieces
// of `piece` bytes) until the stream is spent.
struct Reader {
  explicit Reader(size_t capacity) : buffer(capacity) {}
  // The package's result for a record: its plaintext lies after the header, less the tag.
  bool DecryptFront() {
    uint8_t* record = nullptr;
    size_t size = 0;
    TlsRecordHead head;
    if (buffer.Front(&record, &size, &head) != RecordScan::Whole) return false;
    const size_t plain = head.length >= kTag ? head.length - kTag : 0;
    const bool alert = head.type == kTlsAlert;
    return buffer.Decrypted(expired && alert ? DecryptResult::Expired : DecryptResult::Data,
                            record + kTlsHeader, alert ? 0 : plain, 0);
  }
  std::string ReadAll(const std::string& stream, size_t piece) {
    std::string out;
    size_t sent = 0;
    for (;;) {
      uint8_t chunk[700];
      const size_t n = buffer.TakePlain(chunk, sizeof(chunk));
      out.append(reinterpret_cast<char*>(chunk), n);
      if (n > 0) continue;
      if (DecryptFront()) continue;
      if (buffer.end() != TlsEnd::Open) return out;
      if (sent == stream.size()) {
        buffer.StreamEnded();
        continue;
      }
      size_t room = 0;
      uint8_t* into = buffer.Room(&room);
      const size_t take = std::min({room, piece, stream.size() - sent});
      EXPECT_GT(take, 0u);
      memcpy(into, stream.data() + sent, take);
      buffer.Received(take);
      sent += take;
    }
  }
  TlsReceiveBuffer buffer;
  bool expired = false;  // the package says Expired for the alert, as Windows does
};

TEST(ServiceTlsReceive, ReadsEveryRecordsPlaintextInAnyPieces) {
  std::string stream, plain;
  for (int i = 0; i < 40; ++i) {
    const std::string text(static_cast<size_t>(i * 997 % 16384), static_cast<char>('a' + i % 26));
    stream += Data(text);
    plain += text;
  }
  stream += CloseNotify();
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    Reader r(0);  // the smallest buffer: two records
    EXPECT_EQ(r.ReadAll(stream, piece), plain) << piece;
    EXPECT_EQ(r.buffer.end(), TlsEnd::CloseNotify) << piece;
  }
}

struct EndCase {
  const char* label;
  std::string stream;
  bool expired;
  TlsEnd end;
  bool inRecord;
  std::string plain;
};
class ServiceTlsEnd : public ::testing::TestWithParam<EndCase> {};
TEST_P(ServiceTlsEnd, TellsACloseNotifyFromACut) {
  const EndCase& c = GetParam();
  Reader r(1 << 16);
  r.expired = c.expired;
  EXPECT_EQ(r.ReadAll(c.stream, 1000), c.plain);
  EXPECT_EQ(r.buffer.end(), c.end);
  EXPECT_EQ(r.buffer.endedInRecord(), c.inRecord);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceTlsEnd,
    ::testing::Values(
        EndCase{"close_notify_decrypted_to_nothing", Data("body") + CloseNotify(), false, TlsEnd::CloseNotify, false, "body"},
        EndCase{"close_notify_as_Expired", Data("body") + CloseNotify(), true, TlsEnd::CloseNotify, false, "body"},
        EndCase{"what_follows_close_notify_is_ignored", Data("body") + CloseNotify() + Data("more"), false, TlsEnd::CloseNotify, false, "body"},
        EndCase{"TCP_end_after_a_record", Data("body"), false, TlsEnd::Cut, false, "body"},
        EndCase{"TCP_end_inside_a_record", Data("body") + Data("more").substr(0, 12), false, TlsEnd::Cut, true, "body"},
        EndCase{"TCP_end_inside_the_header", Data("body") + "\x17\x03", false, TlsEnd::Cut, true, "body"},
        EndCase{"an_empty_data_record_is_no_close", Data("body") + Data(""), false, TlsEnd::Cut, false, "body"},
        EndCase{"nothing_at_all", "", false, TlsEnd::Cut, false, ""}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.label); });

TEST(ServiceTlsReceive, ACloseNotifyReceivedBeforeTheTcpEndStillCounts) {
  // The whole stream, close_notify included, arrives before the reader
  // decrypts anything, and the TCP end is seen first.
  TlsReceiveBuffer b(1 << 16);
  const std::string stream = Data("x") + CloseNotify();
  size_t room = 0;
  memcpy(b.Room(&room), stream.data(), stream.size());
  b.Received(stream.size());
  b.StreamEnded();
  uint8_t* record = nullptr;
  size_t size = 0;
  TlsRecordHead head;
  ASSERT_EQ(b.Front(&record, &size, &head), RecordScan::Whole);
  ASSERT_TRUE(b.Decrypted(DecryptResult::Data, record + kTlsHeader, 1, 0));
  EXPECT_EQ(b.end(), TlsEnd::Cut);  // so far
  uint8_t out[4];
  EXPECT_EQ(b.TakePlain(out, sizeof(out)), 1u);
  ASSERT_EQ(b.Front(&record, &size, &head), RecordScan::Whole);
  ASSERT_TRUE(b.Decrypted(DecryptResult::Data, record + kTlsHeader, 0, 0));
  EXPECT_EQ(b.end(), TlsEnd::CloseNotify);
}

TEST(ServiceTlsReceive, RefusesAPackageResultOutsideTheRecord) {
  TlsReceiveBuffer b(1 << 16);
  const std::string stream = Data("abcdef") + Data("ghi");
  size_t room = 0;
  memcpy(b.Room(&room), stream.data(), stream.size());
  b.Received(stream.size());
  uint8_t* record = nullptr;
  size_t size = 0;
  TlsRecordHead head;
  ASSERT_EQ(b.Front(&record, &size, &head), RecordScan::Whole);
  ASSERT_EQ(size, 5 + 6 + kTag);
  uint8_t elsewhere[8] = {};
  EXPECT_FALSE(b.Decrypted(DecryptResult::Data, elsewhere, 4, 0));
  EXPECT_FALSE(b.Decrypted(DecryptResult::Data, record + 5, size, 0));  // past the record
  EXPECT_FALSE(b.Decrypted(DecryptResult::Data, record + 5, 6, size + 1));
  EXPECT_FALSE(b.Decrypted(DecryptResult::Data, record + size - 4, 4, 4));  // into what it did not read
  EXPECT_EQ(b.CiphertextSize(), stream.size());  // nothing changed
  ASSERT_TRUE(b.Decrypted(DecryptResult::Data, record + 5, 6, 0));
  EXPECT_EQ(b.PlainSize(), 6u);
  EXPECT_EQ(b.Front(&record, &size, &head), RecordScan::NeedMore);  // plaintext waits
  EXPECT_FALSE(b.Decrypted(DecryptResult::Data, record + 5, 1, 0));
  uint8_t out[16];
  ASSERT_EQ(b.TakePlain(out, sizeof(out)), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
  EXPECT_EQ(b.CiphertextSize(), Data("ghi").size());
}

TEST(ServiceTlsReceive, AHandshakeStepKeepsWhatItDidNotRead) {
  TlsReceiveBuffer b(1 << 16);
  const std::string stream = Record(kTlsHandshake, "hello") + Record(kTlsHandshake, "rest");
  size_t room = 0;
  memcpy(b.Room(&room), stream.data(), stream.size());
  b.Received(stream.size());
  EXPECT_FALSE(b.KeepLast(stream.size() + 1));
  ASSERT_TRUE(b.KeepLast(9));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Ciphertext()), b.CiphertextSize()),
            Record(kTlsHandshake, "rest"));
  ASSERT_TRUE(b.KeepLast(0));
  EXPECT_EQ(b.CiphertextSize(), 0u);
}

TEST(ServiceTlsReceive, MakesRoomForTheWholeFrontRecord) {
  // A buffer of two records' size, filled to within a few bytes of its end
  // with records read, then the header of a longest record: the room given
  // is enough for all of that record.
  Reader r(0);
  std::string stream;
  const std::string big(16384, 'b');
  while (stream.size() + Data(big).size() < 2 * kTlsMaxRecord - 100) stream += Data(big);
  EXPECT_EQ(r.ReadAll(stream, stream.size()).size(), big.size() * (stream.size() / Data(big).size()));
  TlsReceiveBuffer& b = r.buffer;
  const std::string head("\x17\x03\x03\x48\x00", 5);
  size_t room = 0;
  memcpy(b.Room(&room), head.data(), head.size());
  b.Received(head.size());
  b.Room(&room);
  EXPECT_GE(room, kTlsMaxBody);
}

}  // namespace
