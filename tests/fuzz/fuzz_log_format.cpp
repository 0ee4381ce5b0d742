// Random times, heads, keys, values and lengths: the head line must stay
// within its 260-byte buffer and end in CR LF, the record's pieces must give
// exactly its size and bytes, and the file name must fit (ASan stops any
// overrun, as every string lives in its own block).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "log/log_format.h"

namespace {

// Takes a NUL-terminated string of the next `n` bytes (n from the input).
char* TakeString(const uint8_t*& data, size_t& size, size_t max) {
  if (size == 0) return nullptr;
  size_t n = data[0] % (max + 1);
  ++data;
  --size;
  if (n > size) n = size;
  char* s = static_cast<char*>(malloc(n + 1));
  memcpy(s, data, n);
  s[n] = '\0';
  data += n;
  size -= n;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  int32_t fields[6];
  memcpy(fields, data, sizeof(fields));
  int32_t length;
  memcpy(&length, data + 24, 4);
  uint32_t codes;
  memcpy(&codes, data + 28, 4);
  data += 32;
  size -= 32;
  const LogTime time{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};

  char line[kErrorLineSize];
  const size_t n = FormatErrorLine(time, codes, codes >> 3, codes * 7, line);
  ZX_FUZZ_FAIL_IF(n < 2 || n >= kErrorLineSize || line[n - 2] != '\r' || line[n - 1] != '\n');

  char* head = (codes & 1) ? TakeString(data, size, 255) : nullptr;
  char* key = (codes & 2) ? TakeString(data, size, 40) : nullptr;
  char* value = TakeString(data, size, 255);
  // A positive length may not claim more bytes than the value holds.
  if (value != nullptr && length > 0) length = static_cast<int32_t>(length % (strlen(value) + 1));

  TraceRecord record;
  PrepareTraceRecord(time, head, key, value, length, &record);
  ZX_FUZZ_FAIL_IF(record.headLength >= kHeadLineSize);
  ZX_FUZZ_FAIL_IF(head != nullptr &&
                  (record.headLength < 2 || record.headLine[record.headLength - 1] != '\n' ||
                   strlen(record.headLine) != record.headLength));
  const uint64_t total = TraceRecordSize(record);
  std::string whole(static_cast<size_t>(total), '\0');
  CopyTraceRecord(record, whole.data());
  LogPiece pieces[kTracePiecesMax];
  const size_t count = TraceRecordPieces(record, pieces);
  std::string joined;
  for (size_t i = 0; i < count; ++i) joined.append(pieces[i].data, pieces[i].size);
  ZX_FUZZ_FAIL_IF(joined != whole);

  char path[kLogPathSize];
  char prefix[kLogPrefixSize];
  StoreLogPrefix(key, prefix);
  if (head != nullptr) {
    const size_t digit =
        FormatLogFileName(head, prefix, (codes & 4) ? LogKind::Trace : LogKind::Error, path);
    ZX_FUZZ_FAIL_IF(digit != 0 &&
                    (digit >= kLogPathSize - 1 || path[digit] != '1' || path[digit + 1] != '\0'));
  }
  free(head);
  free(key);
  free(value);
  return 0;
}
