// The one table of every function's request and reply body, and the body
// types generated from it. Every reader and writer of a body walks this
// table: the library's exports (wire/body.h reads and builds through it),
// the log reader's printer, the test models and services. Pure header.
//
// A body is its fixed 32-bit fields, back to back from byte 0, then its
// variable items. An item's bytes start at (the fixed fields' size) + (the
// value of its offset field), and there are as many as its length field
// says. A request that carries items ends in 4 zero bytes after the last
// item (its trailer).
#pragma once

#include <cstdint>

#include "wire/functions.h"

namespace wire {

// What a fixed field holds.
enum class FieldKind : uint8_t {
  kValue,   // a value of its own
  kLength,  // the length of an item
  kOffset,  // the offset of an item, counted from the end of the fixed fields
  kUnread,  // carried, but read by no one (it has no name)
};

// How an item must lie.
enum class ItemRule : uint8_t {
  kInside,         // wholly inside the body, also when it is empty
  kEmptyAnywhere,  // an empty item is empty whatever its offset says
};

struct FieldSpec {
  const char* name;  // as the log reader prints it; null for an unread field
  FieldKind kind;
};

struct ItemSpec {
  const char* name;
  uint8_t lengthField;  // place of the field that holds its length
  uint8_t offsetField;  // place of the field that holds its offset
  ItemRule rule;
};

constexpr uint8_t kMaxFields = 8;
constexpr uint8_t kMaxItems = 3;
constexpr uint8_t kNoGuard = 0xFF;

struct BodyLayout {
  const char* name;  // the body type's name, without "Body"
  uint8_t fieldCount;
  FieldSpec fields[kMaxFields];
  uint8_t itemCount;
  ItemSpec items[kMaxItems];
  bool trailer;  // 4 zero bytes after the last item
  // The place of a flag field: when it is 0, nothing after it is read (the
  // body may end right after it). kNoGuard: none.
  uint8_t guard;

  constexpr uint32_t fixedSize() const { return 4u * fieldCount; }
};

// The byte at which the field at `place` of a body starts.
constexpr uint32_t FieldAt(uint8_t place) { return 4u * place; }
template <typename Field>
constexpr uint32_t FieldAt(Field field) {
  return FieldAt(static_cast<uint8_t>(field));
}

// Bytes of an item: inside the body read, or the caller's to send.
// `bytes` is not to be read when `length` is 0.
struct Item {
  const uint8_t* bytes;
  uint32_t length;
};
inline Item TextItem(const char* text, uint32_t length) {
  return Item{reinterpret_cast<const uint8_t*>(text), length};
}

// A body's values by place: what wire/body.h reads and writes.
struct BodyValues {
  uint32_t fields[kMaxFields];
  Item items[kMaxItems];
};

// ---- The table --------------------------------------------------------------
//
// Each body is a list of rows, in wire order:
//   FIELD(member, "name", Kind)                    Kind: Value, Length, Offset, Unread
//   ITEM(member, "name", lengthMember, offsetMember, Rule)   Rule: Inside, EmptyAnywhere
// The fields come first; an item names its two fields by member.

#define ZX_WIRE_URL_PATH_REQUEST(FIELD, ITEM) \
  FIELD(kind, "kind", Value)                  \
  FIELD(pathLength, "path length", Length)    \
  FIELD(pathOffset, "path offset", Offset)    \
  ITEM(path, "path", pathLength, pathOffset, Inside)

#define ZX_WIRE_FILE_REQUEST(FIELD, ITEM)  \
  FIELD(nameLength, "name length", Length) \
  FIELD(nameOffset, "name offset", Offset) \
  ITEM(name, "name", nameLength, nameOffset, Inside)

#define ZX_WIRE_CONNECT_IO_REQUEST(FIELD, ITEM)      \
  FIELD(length1, "length 1", Length)                 \
  FIELD(length2, "length 2", Length)                 \
  FIELD(word, "word", Value)                         \
  FIELD(textLength, "text length", Length)           \
  FIELD(offset1, "offset 1", Offset)                 \
  FIELD(offset2, "offset 2", Offset)                 \
  FIELD(textOffset, "text offset", Offset)           \
  ITEM(data1, "data 1", length1, offset1, Inside)    \
  ITEM(data2, "data 2", length2, offset2, Inside)    \
  ITEM(text, "text", textLength, textOffset, Inside)

#define ZX_WIRE_EMPTY_REQUEST(FIELD, ITEM)

#define ZX_WIRE_START_REQUEST(FIELD, ITEM) \
  FIELD(window, "window", Value)           \
  FIELD(message, "message", Value)         \
  FIELD(urlLength, "url length", Length)   \
  FIELD(urlOffset, "url offset", Offset)   \
  ITEM(url, "url", urlLength, urlOffset, Inside)

#define ZX_WIRE_WAIT_REQUEST(FIELD, ITEM)      \
  FIELD(window, "window", Value)               \
  FIELD(message, "message", Value)             \
  FIELD(number, "download number", Value)      \
  FIELD(textLength, "text length", Length)     \
  FIELD(textOffset, "text offset", Offset)     \
  ITEM(text, "text", textLength, textOffset, Inside)

#define ZX_WIRE_NUMBER_REQUEST(FIELD, ITEM) FIELD(number, "download number", Value)

#define ZX_WIRE_RESULT_REPLY(FIELD, ITEM) FIELD(result, "result", Value)

#define ZX_WIRE_IMAGE_REPLY(FIELD, ITEM)     \
  FIELD(result, "result", Value)             \
  FIELD(imageLength, "image length", Length) \
  FIELD(imageOffset, "image offset", Offset) \
  ITEM(image, "image", imageLength, imageOffset, EmptyAnywhere)

#define ZX_WIRE_CONNECT_IO_REPLY(FIELD, ITEM)     \
  FIELD(result, "result", Value)                  \
  FIELD(length1, "length 1", Length)              \
  FIELD(length2, "length 2", Length)              \
  FIELD(word, "word", Value)                      \
  FIELD(unread16, nullptr, Unread)                \
  FIELD(offset1, "offset 1", Offset)              \
  FIELD(offset2, "offset 2", Offset)              \
  FIELD(unread28, nullptr, Unread)                \
  ITEM(data1, "data 1", length1, offset1, Inside) \
  ITEM(data2, "data 2", length2, offset2, Inside)

#define ZX_WIRE_START_REPLY(FIELD, ITEM)     \
  FIELD(accepted, "accepted", Value)         \
  FIELD(mode, "mode", Value)                 \
  FIELD(number, "download number", Value)    \
  FIELD(textLength, "text length", Length)   \
  FIELD(textOffset, "text offset", Offset)   \
  ITEM(text, "text", textLength, textOffset, Inside)

#define ZX_WIRE_WAIT_REPLY(FIELD, ITEM) \
  FIELD(status, "status", Value)        \
  FIELD(value, "value", Value)

#define ZX_WIRE_FILE_NAME_REPLY(FIELD, ITEM) \
  FIELD(found, "found", Value)               \
  FIELD(nameLength, "name length", Length)   \
  FIELD(nameOffset, "name offset", Offset)   \
  ITEM(name, "name", nameLength, nameOffset, Inside)

// Every body: its name (the type is Name + "Body"), its rows, whether it
// ends in the trailer, and its guard field (kNone: none).
#define ZX_WIRE_BODIES(BODY)                                           \
  BODY(UrlPathRequest, ZX_WIRE_URL_PATH_REQUEST, true, kNone)          \
  BODY(FileRequest, ZX_WIRE_FILE_REQUEST, true, kNone)                 \
  BODY(ConnectIoRequest, ZX_WIRE_CONNECT_IO_REQUEST, true, kNone)      \
  BODY(EmptyRequest, ZX_WIRE_EMPTY_REQUEST, false, kNone)              \
  BODY(StartRequest, ZX_WIRE_START_REQUEST, true, kNone)               \
  BODY(WaitRequest, ZX_WIRE_WAIT_REQUEST, true, kNone)                 \
  BODY(NumberRequest, ZX_WIRE_NUMBER_REQUEST, false, kNone)            \
  BODY(ResultReply, ZX_WIRE_RESULT_REPLY, false, kNone)                \
  BODY(ImageReply, ZX_WIRE_IMAGE_REPLY, false, kNone)                  \
  BODY(ConnectIoReply, ZX_WIRE_CONNECT_IO_REPLY, false, kNone)         \
  BODY(StartReply, ZX_WIRE_START_REPLY, false, kNone)                  \
  BODY(WaitReply, ZX_WIRE_WAIT_REPLY, false, kNone)                    \
  BODY(FileNameReply, ZX_WIRE_FILE_NAME_REPLY, false, found)

// Every function the library sends: its request body and its reply body.
#define ZX_WIRE_FUNCTIONS(FUNCTION)                                \
  FUNCTION(kFnSetUrlPath, UrlPathRequest, ResultReply)             \
  FUNCTION(kFnGetDataFile, FileRequest, ImageReply)                \
  FUNCTION(kFnGetEtcFile, FileRequest, ImageReply)                 \
  FUNCTION(kFnConnectIo, ConnectIoRequest, ConnectIoReply)         \
  FUNCTION(kFnConnect, EmptyRequest, ResultReply)                  \
  FUNCTION(kFnFinal, EmptyRequest, ResultReply)                    \
  FUNCTION(kFnStartDownload, StartRequest, StartReply)             \
  FUNCTION(kFnWaitDownload, WaitRequest, WaitReply)                \
  FUNCTION(kFnCancelDownload, NumberRequest, ResultReply)          \
  FUNCTION(kFnCancelAll, EmptyRequest, ResultReply)                \
  FUNCTION(kFnGetDownloadFileName, NumberRequest, FileNameReply)

// ---- What the table generates -------------------------------------------------
//
// For each body a type, e.g.
//   struct ImageReplyBody {
//     enum class Field : uint8_t { result, imageLength, imageOffset, kCount, kNone };
//     enum class Items : uint8_t { image, kCount };
//     uint32_t result, imageLength, imageOffset;
//     Item image;
//     static constexpr BodyLayout layout;   // the rows above as data
//     void From(const BodyValues&);         // the members from values by place
//     void To(BodyValues*) const;           // and back
//   };
// and for each function RequestOf<kFn...> and ReplyOf<kFn...>, and the
// table kFunctionLayouts of all of them.

#define ZX_WIRE_NO_ROW(...)
#define ZX_WIRE_ENUM_ROW(member, ...) member,
#define ZX_WIRE_FIELD_MEMBER(member, name, kind) uint32_t member = 0;
#define ZX_WIRE_ITEM_MEMBER(member, ...) Item member{nullptr, 0};
#define ZX_WIRE_FIELD_SPEC(member, name, kind) FieldSpec{name, FieldKind::k##kind},
#define ZX_WIRE_ITEM_SPEC(member, name, length, offset, rule) \
  ItemSpec{name, static_cast<uint8_t>(Field::length), static_cast<uint8_t>(Field::offset), \
           ItemRule::k##rule},
#define ZX_WIRE_FIELD_FROM(member, ...) member = values.fields[static_cast<uint8_t>(Field::member)];
#define ZX_WIRE_ITEM_FROM(member, ...) member = values.items[static_cast<uint8_t>(Items::member)];
#define ZX_WIRE_FIELD_TO(member, ...) values->fields[static_cast<uint8_t>(Field::member)] = member;
#define ZX_WIRE_ITEM_TO(member, ...) values->items[static_cast<uint8_t>(Items::member)] = member;

#define ZX_WIRE_BODY_TYPE(Name, ROWS, withTrailer, guardField)                                \
  struct Name##Body {                                                                         \
    enum class Field : uint8_t { ROWS(ZX_WIRE_ENUM_ROW, ZX_WIRE_NO_ROW) kCount, kNone = kNoGuard }; \
    enum class Items : uint8_t { ROWS(ZX_WIRE_NO_ROW, ZX_WIRE_ENUM_ROW) kCount };             \
    ROWS(ZX_WIRE_FIELD_MEMBER, ZX_WIRE_ITEM_MEMBER)                                           \
    static constexpr BodyLayout layout = {                                                    \
        #Name,                                                                                \
        static_cast<uint8_t>(Field::kCount),                                                  \
        {ROWS(ZX_WIRE_FIELD_SPEC, ZX_WIRE_NO_ROW)},                                           \
        static_cast<uint8_t>(Items::kCount),                                                  \
        {ROWS(ZX_WIRE_NO_ROW, ZX_WIRE_ITEM_SPEC)},                                            \
        withTrailer,                                                                          \
        static_cast<uint8_t>(Field::guardField)};                                             \
    static_assert(layout.fieldCount <= kMaxFields && layout.itemCount <= kMaxItems,           \
                  #Name " fits BodyValues");                                                  \
    void From(const BodyValues& values) {                                                     \
      ROWS(ZX_WIRE_FIELD_FROM, ZX_WIRE_ITEM_FROM)                                             \
      (void)values;                                                                           \
    }                                                                                         \
    void To(BodyValues* values) const {                                                       \
      ROWS(ZX_WIRE_FIELD_TO, ZX_WIRE_ITEM_TO)                                                 \
      (void)values;                                                                           \
    }                                                                                         \
  };

ZX_WIRE_BODIES(ZX_WIRE_BODY_TYPE)

// The bodies of each function, as types: RequestOf<kFnGetDataFile> is
// FileRequestBody. Undefined for a number the library does not send.
template <int32_t function>
struct Function;
#define ZX_WIRE_FUNCTION_TYPES(function, RequestName, ReplyName) \
  template <>                                                    \
  struct Function<function> {                                    \
    using Request = RequestName##Body;                           \
    using Reply = ReplyName##Body;                               \
  };
ZX_WIRE_FUNCTIONS(ZX_WIRE_FUNCTION_TYPES)
template <int32_t function>
using RequestOf = typename Function<function>::Request;
template <int32_t function>
using ReplyOf = typename Function<function>::Reply;

// The same as data, for readers that take the function number from a log or
// a frame.
struct FunctionLayout {
  int32_t function;
  const BodyLayout* request;
  const BodyLayout* reply;
};
#define ZX_WIRE_FUNCTION_ROW(function, RequestName, ReplyName) \
  FunctionLayout{function, &RequestName##Body::layout, &ReplyName##Body::layout},
inline constexpr FunctionLayout kFunctionLayouts[] = {ZX_WIRE_FUNCTIONS(ZX_WIRE_FUNCTION_ROW)};

// The row of a function; null for a number the library does not send.
constexpr const FunctionLayout* FindFunction(int32_t function) {
  for (const FunctionLayout& f : kFunctionLayouts) {
    if (f.function == function) return &f;
  }
  return nullptr;
}
// The request or reply layout of a function; null for a number the library
// does not send.
constexpr const BodyLayout* RequestLayout(int32_t function) {
  const FunctionLayout* f = FindFunction(function);
  return f == nullptr ? nullptr : f->request;
}
constexpr const BodyLayout* ReplyLayout(int32_t function) {
  const FunctionLayout* f = FindFunction(function);
  return f == nullptr ? nullptr : f->reply;
}

}  // namespace wire
