// Cache records: one response written as an HTTP/1.x message with its body,
// and read back as a stored response that answers the current request.
//
// Writing follows a fixed layout so that a record reads back the same way
// every time: status line, framing lines, the header fields sorted by name,
// "Content-Length: 0" for a declared empty body, an empty line, then the
// body (one chunk and a trailer section when the answer is chunked).
// Records are read through a 4096-byte buffered reader over the store's
// stream, so a large record's body streams from the store.
// Thread-safety: pure functions, except that loadRecord reads the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cache/record_store.h"
#include "http/message.h"

namespace velkor::cache {

// A record split around its body: `head` goes before the body bytes and
// `tail` after them, so that a large body can be streamed between the two.
struct RecordFrame {
  std::string head;
  std::string tail;
  bool with_body = true;  // false for an answer to HEAD: the body is left out
};

// A record handed to RecordStore::SetStream whose length is known before it
// is read, so that a store can refuse or make room for it up front.
class SizedRecordStream : public http::BodyReader {
 public:
  virtual uint64_t size() const = 0;
};

// Frames the record of `answer`, whose body has `body_size` bytes, answering
// a request with `request_method`. Fails when the answer declares a length
// other than `body_size` (not for HEAD or the chunked coding), or carries a
// trailer field that may not be a trailer.
// `trailers`, when given, stand in for the answer's own (those that came
// after a streamed body).
Result<RecordFrame> FrameRecord(const http::Response& answer, std::string_view request_method, uint64_t body_size,
                                const http::Headers* trailers = nullptr);

// The whole record of `answer` with `body` as its body.
Result<std::string> writeRecord(const http::Response& answer, std::string_view request_method, std::string_view body);

// What loadRecord found reading a record held in memory. A store that holds
// the record keeps this beside it (RecordStore::KeepParsed), so that a hit
// does not read the head again: for a record whose body is a plain slice of
// its bytes, the answer is a copy of these fields over the stored bytes;
// for any other, the kind alone says how to answer without trying first.
struct ParsedRecord {
  enum class Kind {
    kSlice,       // the fields below answer, over the stored bytes
    kStream,      // read the record as a stream (chunked, or a body shorter than declared)
    kUnreadable,  // the record does not read: it counts as absent
  };
  Kind kind = Kind::kSlice;
  std::string request_method;  // the method the head was read for
  int proto_major = 1;
  int proto_minor = 1;
  int status = 200;
  std::string status_text;
  http::Headers headers;
  int64_t content_length = -1;
  bool close = false;
  size_t body_offset = 0;  // where the body begins in the record's bytes
  size_t body_size = 0;
  // Memory this holds, roughly, to count against the store's budget.
  uint64_t Footprint() const;
};

// The record under `key` as a stored response answering `request`, or
// nullptr when the key has no record or the record does not read. The
// body streams from the store; trailers of a chunked record land in
// `trailers` when the body has been read to its end.
std::unique_ptr<http::Response> loadRecord(RecordStore& store, const std::string& key, const http::Request& request);

// The answer made when a request asks for "only-if-cached" and nothing
// stored may answer: 504 "Gateway Timeout", no fields, an empty body of no
// declared length.
std::unique_ptr<http::Response> gatewayTimeoutResponse(const http::Request& request);

// The end-to-end field names of a 304's header: all but the hop-by-hop ones
// and those its "Connection" value lists. `connection` holds the values of a
// "Connection" field that was taken out of the header on arrival; the names
// they list are hop-by-hop as well.
std::vector<std::string> endToEndNames(const http::Headers& not_modified,
                                       const std::vector<std::string>& connection = {});

// Replaces each end-to-end field of `stored` by the 304's field with all its
// values. Status, version, length, body and every other field stay.
void MergeNotModified(http::Response& stored, const http::Response& not_modified);

}  // namespace velkor::cache
