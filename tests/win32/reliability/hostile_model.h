// A hostile download service on paper: the reply it gives to a request (a
// pure function of a seed and the request), and what a sound library must
// then return to its host. Pure code, no platform calls.
//
// The model takes each reply's layout from the protocol's table
// (wire/layouts.h) but reads it on its own (64-bit arithmetic, its own field
// and item reads), so it is a second opinion on the library's reply reader,
// not a copy of it. The request bodies it expects are written out here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<uint8_t>;

// How the service answers one connection.
enum class Shape {
  Sound,             // header announcing exactly the body, which follows
  ShortAnnounce,     // header announcing fewer bytes than follow
  CloseAfterReply,   // the whole reply, then the pipe closed at once
  CloseBeforeReply,  // the request read, then closed without a reply
  CutInBody,         // header announcing more than follows, closed mid-body
  CutInHeader,       // fewer than 8 header bytes, then closed
  HugeAnnounce,      // header announcing more than a 32-bit heap can give
};
constexpr int kShapeCount = 7;
const char* ShapeName(Shape shape);

struct ReplyPlan {
  Shape shape;
  uint32_t announced;  // the header's length field; CutInHeader: header bytes sent
  Bytes body;          // the bytes sent after the header
};

// Same seed, function and request body: same plan. With `soundOnly` every
// reply is well formed and whole (the load test's service).
ReplyPlan PlanReply(uint32_t seed, int32_t function, const Bytes& request, bool soundOnly);

// One expected error line: its operation, and the reasons any one of which
// is right (the platform decides, for example, whether a read on a broken
// pipe is refused at once or fails on completion).
struct ExpectedLine {
  uint32_t rtn;
  std::vector<uint32_t> rsns;
};
using Chain = std::vector<ExpectedLine>;
using Code = std::pair<uint32_t, uint32_t>;  // (rtn, rsn) of a line read back
bool ChainMatches(const Chain& chain, const std::vector<Code>& lines);
std::string ChainText(const Chain& chain);
std::string CodesText(const std::vector<Code>& lines);

// What the exchange hands the export: the reply body, or a failure with the
// transport's own lines.
struct Exchange {
  bool ok;
  Bytes reply;
  Chain chain;
};
Exchange ExchangeOf(const ReplyPlan& plan);

constexpr uint32_t kErrParam = 0x0D000001;
constexpr uint32_t kErrService = 0x0D00000B;
constexpr uint32_t kPostedFailure = 0x80004005;

// Functions 1, 8, 12 and 13: the reply's first field, or `failure` (0 for
// the download family, TX_ERR_SERVICE for the URL path).
struct ResultOutcome {
  uint32_t result;
  Chain chain;
};
ResultOutcome ExpectResult(uint32_t rtn, const Exchange& exchange, uint32_t failure);
// Function 9: nothing returned; lines only for a failed exchange.
Chain ExpectFinal(const Exchange& exchange);

// Functions 2 and 3. `written`: image and size were set (to `image`, which
// is empty for a null image of size 0).
struct ImageOutcome {
  uint32_t result;
  bool written;
  Bytes image;
  Chain chain;
};
ImageOutcome ExpectImage(uint32_t rtn, const Exchange& exchange);

// Function 6 (wti_connect_io).
struct ConnectIoOutcome {
  uint32_t result;
  bool written;
  uint32_t word;
  Bytes data1;
  Bytes data2;
  Chain chain;
};
ConnectIoOutcome ExpectConnectIo(const Exchange& exchange);

// Function 10. `worker`: a function-11 wait follows, with `text`.
struct StartOutcome {
  uint32_t result;
  bool numberWritten;
  uint32_t number;
  bool worker;
  Bytes text;
  Chain chain;
};
StartOutcome ExpectStart(const Exchange& exchange);

// Function 11, in the download worker: the lParam it posts.
struct WaitOutcome {
  uint32_t posted;
  Chain chain;
};
WaitOutcome ExpectWait(const Exchange& exchange);

// Function 14 into a buffer of `bufferSize` bytes: `name` is what the buffer
// then starts with (terminator included) when the result is 1.
struct NameOutcome {
  uint32_t result;
  Bytes name;
  Chain chain;
};
NameOutcome ExpectFileName(const Exchange& exchange, uint32_t bufferSize);

// The request bodies the library must send: fixed fields, the items back
// to back, 4 zero bytes (functions 12 and 14: the download number alone).
Bytes UrlPathRequest(uint32_t kind, const std::string& path);
Bytes FileRequest(const std::string& name);
Bytes ConnectIoRequest(const Bytes& data1, const Bytes& data2, uint32_t word,
                       const std::string& text);
Bytes StartRequest(uint32_t window, uint32_t message, const std::string& url);
Bytes WaitRequest(uint32_t window, uint32_t message, uint32_t number, const Bytes& text);
Bytes NumberRequest(uint32_t number);

// The 32-bit little-endian field at `at` (which must lie inside).
uint32_t FieldAt(const Bytes& bytes, size_t at);
void PutField(Bytes* bytes, size_t at, uint32_t value);

// A small deterministic generator for the tests' own inputs.
class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(seed) {}
  uint32_t Next();
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Next() % bound; }
  // Printable characters, no CR or LF (trace records stay readable).
  std::string Text(uint32_t length);

 private:
  uint32_t state_;
};

}  // namespace hostile
