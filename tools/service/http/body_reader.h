// The body of one answer, as the client reads it: how much of it there is
// (Content-Length, or the span of a 206; else until the connection ends),
// chunks decoded, the caller's bound on the whole file, and what the end of the
// connection means (whole, or cut short: fewer bytes than announced, or no
// last chunk). Pure code: unit-tested and fuzzed with the head reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/http/http_get.h"
#include "service/http/http_response.h"

namespace zxservice {

// What a final 2xx head says of its body (HttpBody), once PlaceBody has
// placed it against the range asked: the URL that answered, where the first
// byte goes, the file's size, the validators, and how long the body is when
// that is known (Content-Length, or a 206's span: then also for a chunked
// body or one that ends with the connection).
HttpBody BodyOf(const std::string& url, const ResponseHead& head, const BodyPlace& place);

// How the body's bytes come.
enum class BodyCoding {
  Plain,    // not chunked
  Chunked,  // chunked: the reader decodes the chunks
};

// What one Take made of the bytes it was given.
struct BodyPiece {
  // Ok: go on; RangeMisfit (a 206 carrying more than its span), TooLarge
  // (past the caller's bound) or BadResponse (a malformed chunk): the
  // answer ends so.
  HttpOutcome outcome = HttpOutcome::Ok;
  bool whole = false;            // the body is complete: nothing more is to be read
  const uint8_t* bytes = nullptr;  // the body's bytes of the input: in it, or decoded
  size_t length = 0;
  size_t used = 0;  // bytes of the input taken (a chunked body's end leaves what follows it)
};

class BodyReader {
 public:
  // `maxBytes`: the most the whole file may hold (its first byte at
  // body.offset); UINT64_MAX for no bound.
  BodyReader(const HttpBody& body, BodyCoding coding, uint64_t maxBytes);

  // How many bytes the next receive may ask for, at most `room`: a plain
  // body of a known length is not read past its end.
  size_t Room(size_t room) const;
  // Takes the bytes that came. A plain body of a known length is cut at its
  // end (the bytes past it are nobody's); a chunked one is decoded (its
  // bytes live in the reader until the next Take).
  BodyPiece Take(const uint8_t* data, size_t length);
  // True once the body is complete: a plain body of a known length has all
  // its bytes, a chunked one its last chunk.
  bool Whole() const;
  // How the answer ends when no more bytes come: cut short when a length
  // was announced and fewer came, or a chunked body had no last chunk; else
  // whole.
  HttpOutcome AtEnd() const;
  // Body bytes taken so far (of this answer).
  uint64_t received() const { return received_; }

 private:
  const BodyCoding coding_;
  const bool sized_;
  const uint64_t length_;
  const uint64_t offset_;
  const uint64_t maxBytes_;
  uint64_t received_ = 0;
  ChunkDecoder chunks_;
  bool lastChunk_ = false;
  std::string decoded_;
};

}  // namespace zxservice
