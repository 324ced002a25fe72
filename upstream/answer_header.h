// Reading an answer's header as libcurl hands it over, one line per call,
// and framing the response from it. Pure: no libcurl, no I/O, so every
// quirk of what servers send is tested by tables.
//
// AnswerLines takes the status line and fields of each header block (an
// interim 1xx block is read and dropped), then trailer fields once the final
// header has ended. FrameAnswer turns the final header into a response: the
// hop-by-hop fields out, the length as the body will be delivered, and
// whether the body is to be gunzipped.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/message.h"

namespace velkor::upstream {

struct AnswerHead {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string status_text;  // empty for HTTP/2, which has none
  http::Headers headers;
};

class AnswerLines final {
 public:
  // One line as libcurl passes it, line end included or not.
  void Feed(std::string_view raw);
  // The final (non-1xx) header block has ended.
  bool Done() const { return done_; }
  AnswerHead& head() { return head_; }
  const AnswerHead& head() const { return head_; }
  // Trailer fields of a chunked or HTTP/2 body, in the order they came.
  const http::Headers& trailers() const { return trailers_; }

 private:
  bool in_block_ = false;
  bool done_ = false;
  AnswerHead head_;
  std::string last_name_;  // the field an obsolete folded line continues
  http::Headers trailers_;
};

// Fills resp from the final header (taken) for a request with this method;
// `gzip` says whether we asked for gzip ourselves. Returns true when the
// body must be gunzipped before it is handed on.
bool FrameAnswer(AnswerHead&& head, const std::string& method, bool gzip, http::Response& resp);

}  // namespace velkor::upstream
