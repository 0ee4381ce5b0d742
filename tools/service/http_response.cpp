/*
 * Reads the text side of HTTP without touching the network: URLs, redirect targets, response heads
 * and chunked bodies. HeadReader gathers bytes, however they are split, up to the empty line and
 * then has ParseResponseHead judge the whole head; ChunkDecoder unpacks a chunked body in the same
 * incremental way. Both report in *used how many bytes they took, so that the caller can pass the
 * rest on, and both keep a failure once found. ResolveLocation and SameServer build on
 * ParseHttpUrl.
 */
#include "service/http_response.h"

#include <algorithm>
#include <cstring>

namespace zxservice {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// At most 19 digits are read, so v cannot overflow: the largest such number, 10^19 - 1, is below
// 2^64. Empty text, signs and spaces fail, and *value is then left as it was.
bool Digits(const std::string& s, uint64_t limit, uint64_t* value) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A size or trailer line that never ends stops here instead of growing line_ without limit.
constexpr size_t kMaxChunkLine = 4096;

}  // namespace

bool ParseHttpUrl(const std::string& url, HttpUrl* out) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = url.substr(0, colon);
  HttpUrl u;
  if (EqualNoCase(scheme, "http")) {
    u.https = false;
  } else if (EqualNoCase(scheme, "https")) {
    u.https = true;
  } else {
    return false;
  }
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // [::1]:8080 gives the host ::1, without brackets, and port 8080.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    u.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t p = authority.find(':');
    u.host = authority.substr(0, p);
    if (p != std::string::npos) {
      port = authority.substr(p + 1);
      if (port.empty()) return false;
    }
  }
  if (u.host.empty() || u.host.find_first_of(" /\\") != std::string::npos) return false;
  // The scheme's default stands unless a port is given, which Digits then writes over it.
  uint64_t number = u.https ? 443 : 80;
  if (!port.empty() && (!Digits(port, 65535, &number) || number == 0)) return false;
  u.port = static_cast<uint16_t>(number);
  if (end == std::string::npos) {
    u.target = "/";
  } else {
    std::string target = url.substr(end);
    // Without a fragment find returns npos, and erase throws for a position past the end; min
    // turns it into the size, which erases nothing.
    target.erase(std::min(target.size(), target.find('#')));
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    u.target = target;
  }
  *out = u;
  return true;
}

bool SameServer(const std::string& a, const std::string& b) {
  HttpUrl ua, ub;
  if (!ParseHttpUrl(a, &ua) || !ParseHttpUrl(b, &ub)) return false;
  if (ua.https != ub.https || ua.port != ub.port || ua.host.size() != ub.host.size()) return false;
  for (size_t i = 0; i < ua.host.size(); ++i) {
    if (Lower(ua.host[i]) != Lower(ub.host[i])) return false;
  }
  return true;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  HttpUrl b;
  if (!ParseHttpUrl(base, &b)) return std::string();
  const size_t colon = location.find("://");
  if (colon != std::string::npos && location.find_first_of("/?#") > colon) return location;
  const std::string scheme = b.https ? "https:" : "http:";
  if (location.compare(0, 2, "//") == 0) return scheme + location;
  // ParseHttpUrl took the brackets off an IPv6 host; without them its colons would run into the
  // port.
  const bool v6 = b.host.find(':') != std::string::npos;
  const std::string origin = scheme + "//" + (v6 ? "[" + b.host + "]" : b.host) + ":" +
                             std::to_string(b.port);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string folder = b.target.substr(0, b.target.find('?'));
  folder.erase(folder.rfind('/') + 1);
  return origin + folder + location;
}

// Takes the head without its closing empty line, since a line with no colon is malformed. *out is
// written only on Done.
HeadState ParseResponseHead(const std::string& head, ResponseHead* out) {
  ResponseHead h;
  size_t at = 0;
  bool first = true, sawLength = false;
  while (at < head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"
      if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') {
        return HeadState::Malformed;
      }
      uint64_t status = 0;
      if (!Digits(line.substr(9, 3), 999, &status) || status < 100 ||
          (line.size() > 12 && line[12] != ' ')) {
        return HeadState::Malformed;
      }
      h.status = static_cast<int>(status);
      continue;
    }
    const size_t colon = line.find(':');
    // No name, or a folded continuation line: not a header this client reads.
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
      return HeadState::Malformed;
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    if (EqualNoCase(name, "Content-Length")) {
      uint64_t length = 0;
      if (!Digits(value, UINT64_C(1) << 62, &length)) return HeadState::Malformed;
      // A repeated Content-Length passes only with the same value; two different ones would leave
      // the body's end in doubt.
      if (sawLength && length != h.length) return HeadState::Malformed;
      sawLength = true;
      h.hasLength = true;
      h.length = length;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      const size_t comma = value.rfind(',');
      // Only the last coding says how the body is framed: "gzip, chunked" counts as chunked.
      h.chunked = EqualNoCase(Trimmed(comma == std::string::npos ? value : value.substr(comma + 1)),
                              "chunked");
      if (!h.chunked && !EqualNoCase(value, "identity")) return HeadState::Malformed;
    } else if (EqualNoCase(name, "Location")) {
      h.location = value;
    }
  }
  if (first) return HeadState::Malformed;
  // The chunks themselves mark the end of the body, so a Content-Length beside them must not be
  // used.
  if (h.chunked) h.hasLength = false;
  *out = h;
  return HeadState::Done;
}

// Call again with the next bytes while it returns NeedMore. On Done, *used points just past the
// empty line, and what follows belongs to the body. After any other state than NeedMore, further
// calls take nothing and repeat that state.
HeadState HeadReader::Feed(const uint8_t* data, size_t length, size_t* used) {
  *used = 0;
  if (state_ != HeadState::NeedMore) return state_;
  for (size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    if (bytes_.size() >= kMaxResponseHead) {
      *used = i;
      return state_ = HeadState::TooLarge;
    }
    bytes_ += c;
    if (c != '\n') continue;
    size_t end = bytes_.size() - 1;
    if (end > lineStart_ && bytes_[end - 1] == '\r') --end;
    if (end == lineStart_) {
      // The empty line: the head is whole.
      *used = i + 1;
      // Drops the empty line, which ParseResponseHead would refuse.
      bytes_.resize(lineStart_);
      return state_ = Parse();
    }
    lineStart_ = bytes_.size();
    // The extra one is for the status line, which is counted like a header line.
    if (++lines_ > kMaxResponseHeaderLines + 1) {
      *used = i + 1;
      return state_ = HeadState::TooManyLines;
    }
  }
  *used = length;
  return state_;
}

HeadState HeadReader::Parse() {
  return ParseResponseHead(bytes_, &head_);
}

// A state machine that may stop at any byte and go on in the next call: Size, Data, DataEnd, then
// Size again, until a size of 0 leads to Trailer and Done. Decoded bytes are appended to *out, and
// some may be there already when Malformed is returned.
ChunkState ChunkDecoder::Feed(const uint8_t* data, size_t length, std::string* out, size_t* used) {
  size_t i = 0;
  auto finish = [&](ChunkState s) {
    *used = i;
    if (s == ChunkState::Malformed) malformed_ = true;
    return s;
  };
  if (malformed_) return finish(ChunkState::Malformed);
  while (i < length) {
    switch (part_) {
      case Part::Data: {
        // Compared in 64 bits before the cast, so that a chunk longer than size_t can hold is not
        // cut.
        const size_t take = left_ < length - i ? static_cast<size_t>(left_) : length - i;
        out->append(reinterpret_cast<const char*>(data + i), take);
        i += take;
        left_ -= take;
        if (left_ == 0) part_ = Part::DataEnd;
        break;
      }
      case Part::Done:
        return finish(ChunkState::Done);
      case Part::Size:
      case Part::DataEnd:
      case Part::Trailer: {
        const char c = static_cast<char>(data[i++]);
        // After a chunk's data only its line end may come.
        if (part_ == Part::DataEnd && c != '\n' && (c != '\r' || !line_.empty()))
          return finish(ChunkState::Malformed);
        if (c != '\n') {
          if (line_.size() >= kMaxChunkLine) return finish(ChunkState::Malformed);
          line_ += c;
          break;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        std::string line;
        // Empties line_ for the next line on each path below.
        line.swap(line_);
        if (part_ == Part::DataEnd) {
          if (!line.empty()) return finish(ChunkState::Malformed);
          part_ = Part::Size;
        } else if (part_ == Part::Trailer) {
          if (line.empty()) {
            part_ = Part::Done;
            return finish(ChunkState::Done);
          }
          if (++trailers_ > kMaxResponseHeaderLines) return finish(ChunkState::Malformed);
        } else {
          const std::string size = line.substr(0, line.find_first_of("; \t"));
          // Fifteen hexadecimal digits stay below 2^60, so v cannot overflow. An extension is cut
          // off first: 1a;x=y gives 1a, which is 1 * 16 + 10 = 26 bytes.
          if (size.empty() || size.size() > 15) return finish(ChunkState::Malformed);
          uint64_t v = 0;
          for (const char d : size) {
            const int x = HexDigit(d);
            if (x < 0) return finish(ChunkState::Malformed);
            v = v * 16 + static_cast<uint64_t>(x);
          }
          left_ = v;
          // Data is entered only with bytes left to take; a size of 0 is the last chunk, after
          // which trailer lines may come before the empty line.
          part_ = v == 0 ? Part::Trailer : Part::Data;
        }
        break;
      }
    }
  }
  return finish(part_ == Part::Done ? ChunkState::Done : ChunkState::More);
}

}  // namespace zxservice
