// HTTP/1.x message reading over a BufferedReader: request line or status
// line, header block, and the body framed by Content-Length, the chunked
// coding, or the end of the stream.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/message.h"

namespace velkor::http {

constexpr size_t kMaxRequestHeaderBytes = 1 << 20;

// Reads one request. Errors: kEndOfStream when the stream ends before the
// first byte, kTooLarge when the request line and header block exceed
// `header_limit`, kMalformed for syntax, or the stream's own failure.
// The body reads from `r`, so the request must be consumed before the next
// one is read.
Result<std::unique_ptr<Request>> ReadRequest(const std::shared_ptr<BufferedReader>& r,
                                             size_t header_limit = kMaxRequestHeaderBytes);

// Reads one response answering a request with `request_method`.
// "Transfer-Encoding" goes into transfer_encoding, a "Connection: close" of a
// 1.1 answer into `close`; "Content-Length" stays in the header set. An
// answer with "Pragma: no-cache" and no "Cache-Control" gains
// "Cache-Control: no-cache".
Result<std::unique_ptr<Response>> ReadResponse(const std::shared_ptr<BufferedReader>& r,
                                               std::string_view request_method,
                                               size_t header_limit = 10u << 20);

// The Pragma rule shared by the upstream client and record reading.
void FixPragmaCacheControl(Headers& h);

// Parses a Content-Length value: digits only, no sign; -1 when invalid.
int64_t ParseContentLength(std::string_view v);

}  // namespace velkor::http
