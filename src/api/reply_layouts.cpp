/*
 * Turns raw reply bodies into records, leaving the reads themselves to ReadReplyField and
 * ReadReplyItem. A decoder with items reads its fixed fields first, because the items' lengths and
 * offsets are among them, and then resolves each item. A false return can leave the record partly
 * filled, so its contents count only after true.
 */
#include "api/reply_layouts.h"

#include "transport/frame.h"

namespace {

// The fields at `offsets`, in order, into `values`; false at the first that
// does not fit.
template <size_t N>
bool ReadFields(const ReplyReader& reader, const uint32_t (&offsets)[N], uint32_t* values) {
  for (size_t i = 0; i < N; ++i) {
    // On failure the rest of `values` stays unwritten; the callers' arrays start uninitialised, so
    // they must return before using them.
    if (!ReadReplyField(reader, offsets[i], &values[i])) return false;
  }
  return true;
}

bool ReadItem(const ReplyReader& reader, uint32_t offset, uint32_t length, ReplyItem* item) {
  const uint8_t* bytes = nullptr;
  if (!ReadReplyItem(reader, offset, length, &bytes)) return false;
  *item = ReplyItem{bytes, length};
  return true;
}

}  // namespace

bool DecodeResultReply(const uint8_t* body, uint32_t length, uint32_t* result) {
  return ReadReplyField(ReplyReader{body, length, 4}, 0, result);
}

bool DecodeImageReply(const uint8_t* body, uint32_t length, ImageReply* out) {
  const ReplyReader reader{body, length, 12};
  uint32_t fields[3];  // result, image length, image offset
  if (!ReadFields(reader, {0, 4, 8}, fields)) return false;
  out->result = fields[0];
  if (fields[1] == 0) {
    out->image = ReplyItem{nullptr, 0};
    return true;
  }
  // With length 100 and offset 8 the image is body bytes 20 to 119, so the body must hold at least
  // 120 bytes.
  return ReadItem(reader, fields[2], fields[1], &out->image);
}

bool DecodeConnectIoReply(const uint8_t* body, uint32_t length, ConnectIoReply* out) {
  const ReplyReader reader{body, length, 32};
  uint32_t fields[6];  // result, length 1, length 2, word, offset 1, offset 2
  // The words at 16 and 28 are skipped but still count towards the 32 fixed bytes: an item offset
  // of 0 means body byte 32.
  if (!ReadFields(reader, {0, 4, 8, 12, 20, 24}, fields)) return false;
  out->result = fields[0];
  out->word = fields[3];
  return ReadItem(reader, fields[4], fields[1], &out->data1) &&
         ReadItem(reader, fields[5], fields[2], &out->data2);
}

bool DecodeStartDownloadReply(const uint8_t* body, uint32_t length, StartDownloadReply* out) {
  const ReplyReader reader{body, length, 20};
  uint32_t fields[5];  // accepted, mode, number, text length, text offset
  if (!ReadFields(reader, {0, 4, 8, 12, 16}, fields)) return false;
  out->accepted = fields[0];
  out->mode = fields[1];
  out->number = fields[2];
  return ReadItem(reader, fields[4], fields[3], &out->text);
}

bool DecodeWaitDownloadReply(const uint8_t* body, uint32_t length, WaitDownloadReply* out) {
  uint32_t fields[2];
  if (!ReadFields(ReplyReader{body, length, 8}, {0, 4}, fields)) return false;
  out->status = fields[0];
  out->value = fields[1];
  return true;
}

bool DecodeFileNameReply(const uint8_t* body, uint32_t length, FileNameReply* out) {
  const ReplyReader reader{body, length, 12};
  if (!ReadReplyField(reader, 0, &out->found)) return false;
  // Set before the flag is tested, so a not-found record holds an empty name, not what the
  // caller's record held before.
  out->name = ReplyItem{nullptr, 0};
  if (out->found == 0) return true;
  uint32_t fields[2];  // name length, name offset
  if (!ReadFields(reader, {4, 8}, fields)) return false;
  return ReadItem(reader, fields[1], fields[0], &out->name);
}
