#include "http/expect_continue.h"

#include "http/headers.h"

namespace velkor::http {

bool ExpectsContinue(const Request& request) {
  const bool http11 = request.proto_major > 1 || (request.proto_major == 1 && request.proto_minor >= 1);
  return http11 && request.content_length != 0 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
}

Status ContinueOnFirstRead::goAhead() {
  if (!pending_) return Status::Ok();
  pending_ = false;
  return client_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
}

Result<size_t> ContinueOnFirstRead::Read(std::span<char> buf) {
  if (Status st = goAhead(); !st.ok()) return st.error();
  return inner_->Read(buf);
}

Result<std::string_view> ContinueOnFirstRead::ReadView(size_t max) {
  if (Status st = goAhead(); !st.ok()) return st.error();
  return inner_->ReadView(max);
}

}  // namespace velkor::http
