/*
 * Follows one answer's body from its head to its end. BodyOf turns the head and its place in the
 * file into a length and an offset, and BodyReader counts the received bytes against them. Take
 * decodes or clips each input, and the running count then drives Room, Whole and AtEnd.
 */
#include "service/http/body_reader.h"

#include <algorithm>

namespace zxservice {

HttpBody BodyOf(const std::string& url, const ResponseHead& head, const BodyPlace& place) {
  HttpBody body;
  body.status = static_cast<uint32_t>(head.status);
  body.finalUrl = url;
  body.offset = place.offset;
  body.hasTotal = place.hasTotal;
  body.total = place.total;
  body.etag = head.etag;
  body.lastModified = head.lastModified;
  body.acceptRanges = head.acceptRanges;
  body.sized = head.hasLength || head.status == 206;
  // A 206 is measured to the end of the file: offset 100 of total 250 gives 150. The subtraction
  // is unsigned, so offset must not exceed total.
  body.length = head.status == 206 ? place.total - place.offset : head.length;
  return body;
}

BodyReader::BodyReader(const HttpBody& body, BodyCoding coding, uint64_t maxBytes)
    : coding_(coding),
      sized_(body.sized),
      length_(body.length),
      offset_(body.offset),
      maxBytes_(maxBytes) {}

size_t BodyReader::Room(size_t room) const {
  if (coding_ != BodyCoding::Plain || !sized_) return room;
  // Cannot wrap, because Take never lets received_ pass length_. It gives 0 once the body is
  // complete.
  return static_cast<size_t>(std::min<uint64_t>(room, length_ - received_));
}

BodyPiece BodyReader::Take(const uint8_t* data, size_t length) {
  BodyPiece piece;
  piece.used = length;
  if (coding_ == BodyCoding::Chunked) {
    decoded_.clear();
    const ChunkState state = chunks_.Feed(data, length, &decoded_, &piece.used);
    if (state == ChunkState::Malformed) {
      piece.outcome = HttpOutcome::BadResponse;
      return piece;
    }
    lastChunk_ = state == ChunkState::Done;
    piece.bytes = reinterpret_cast<const uint8_t*>(decoded_.data());
    piece.length = decoded_.size();
  } else {
    piece.bytes = data;
    piece.length = length;
  }
  if (sized_ && piece.length > length_ - received_) {
    // A chunked 206 that carries more than its span does not answer the
    // range; a plain body ends at its length.
    if (coding_ != BodyCoding::Plain) {
      piece.outcome = HttpOutcome::RangeMisfit;
      piece.length = 0;
      return piece;
    }
    piece.length = static_cast<size_t>(length_ - received_);
  }
  received_ += piece.length;
  // The bound covers the whole file, so a resumed body counts its offset: offset 900 with 101
  // bytes received breaks a bound of 1000, with 100 it does not.
  if (offset_ + received_ > maxBytes_) {
    piece.outcome = HttpOutcome::TooLarge;
    return piece;
  }
  piece.whole = Whole();
  return piece;
}

bool BodyReader::Whole() const {
  switch (coding_) {
    case BodyCoding::Plain:
      // A plain body of unknown length is never whole here; only the connection's end finishes it,
      // which AtEnd reports as Ok.
      return sized_ && received_ == length_;
    case BodyCoding::Chunked:
      return lastChunk_;
  }
  return false;
}

HttpOutcome BodyReader::AtEnd() const {
  if (coding_ == BodyCoding::Chunked && !lastChunk_) return HttpOutcome::CutShort;
  return sized_ && received_ < length_ ? HttpOutcome::CutShort : HttpOutcome::Ok;
}

}  // namespace zxservice
