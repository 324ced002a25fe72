#include "server/server_writer.h"

#include <cstdio>
#include <string>

#include "http/date.h"
#include "http/parse.h"
#include "http/status.h"

namespace velkor::server {
namespace {

void AppendStatusLine(std::string& out, int status) {
  const char* phrase = http::ReasonPhrase(status);
  const std::string code = std::to_string(status);
  out += "HTTP/1.1 ";
  out += code;
  out += ' ';
  if (*phrase != '\0') {
    out += phrase;
  } else {
    out += "status code ";
    out += code;
  }
  out += "\r\n";
}

}  // namespace

void ServerWriter::WriteHeader(int status) {
  if (wrote_header_) return;  // only the first status counts
  wrote_header_ = true;
  status_ = status;
}

Status ServerWriter::Write(std::string_view bytes) {
  if (taken_) return Error::Msg("http: connection has been hijacked");
  WriteHeader(200);
  if (!BodyAllowed()) {
    if (bytes.empty() || req_.method == "HEAD") return Status::Ok();
    return Error::Msg("http: request method or response status code does not allow body");
  }
  if (!sent_header_ && !DeclaredLength()) {
    pending_.append(bytes);
    if (pending_.size() <= kBufferBeforeChunking) return Status::Ok();
    std::string out = Head(false);
    AppendFramed(out, pending_);
    pending_.clear();
    return Send(out);
  }
  std::string out = sent_header_ ? std::string() : Head(false);
  if (chunked_) {
    AppendFramed(out, bytes);
    return Send(out);
  }
  // Plain bytes go from the caller's buffer, after the head if it is due.
  return Send(out, BodyBytes(bytes));
}

Status ServerWriter::Flush() {
  if (taken_ || !wrote_header_ || sent_header_ || pending_.empty() || !BodyAllowed()) return Status::Ok();
  std::string out = Head(false);
  AppendFramed(out, pending_);
  pending_.clear();
  return Send(out);
}

Result<http::TakenConnection> ServerWriter::TakeOver() {
  if (taken_) return Error::Msg("http: connection already hijacked");
  if (sent_header_) return Error::Msg("http: response already written");
  if (!sink_.CanTakeOver()) return sink_.TakeOver();  // its refusal
  taken_ = true;
  return sink_.TakeOver();
}

Status ServerWriter::Finish() {
  if (taken_) return Status::Ok();
  WriteHeader(200);
  if (!sent_header_) {
    std::string out = Head(true);
    if (BodyAllowed()) AppendFramed(out, pending_);
    pending_.clear();
    auto st = Send(out);
    if (!st.ok()) return st;
  }
  if (chunked_) {
    auto st = Send("0\r\n\r\n");
    if (!st.ok()) return st;
  }
  if (declared_ >= 0 && written_ < declared_ && BodyAllowed() && req_.method != "HEAD") close_after_ = true;
  return Status::Ok();
}

bool ServerWriter::BodyAllowed() const { return !http::BodyForbidden(status_, req_.method) || req_.method == "HEAD"; }
bool ServerWriter::NoBodyBytes() const { return http::BodyForbidden(status_, req_.method); }

std::string ServerWriter::Head(bool done) {
  sent_header_ = true;
  int s = status_;
  if (s == 304) {
    header_.Del("Content-Type");
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  } else if ((s >= 100 && s < 200) || s == 204) {
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  }
  bool keep_alive = !req_.close && req_.proto_major == 1;
  if (http::HasToken(header_.Values("Connection"), "close")) keep_alive = false;
  const std::string& cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    declared_ = http::ParseContentLength(cl);
    if (declared_ < 0) {
      header_.Del("Content-Length");
    }
  }
  if (NoBodyBytes()) {
    header_.Del("Transfer-Encoding");
    // A HEAD answer keeps the length the handler declared.
  } else if (declared_ < 0) {
    header_.Del("Transfer-Encoding");
    if (done) {
      declared_ = static_cast<int64_t>(pending_.size());
      header_.Set("Content-Length", std::to_string(declared_));
    } else if (req_.proto_major == 1 && req_.proto_minor >= 1) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      keep_alive = false;  // the body ends when the connection does
    }
  }
  if (!keep_alive) {
    close_after_ = true;
    if (req_.proto_minor >= 1 && !http::HasToken(header_.Values("Connection"), "close")) {
      header_.Set("Connection", "close");
    }
  } else if (req_.proto_minor == 0) {
    header_.Set("Connection", "keep-alive");
  }
  if (header_.Get("Date").empty()) header_.Set("Date", http::FormatResponseDate(http::Clock::now()));
  std::string out;
  out.reserve(512);  // a usual head at once; the header lines reserve for more
  AppendStatusLine(out, s);
  http::AppendHeaderLines(header_, out);
  out += "\r\n";
  return out;
}

std::string_view ServerWriter::BodyBytes(std::string_view bytes) {
  if (req_.method == "HEAD") return {};
  written_ += static_cast<int64_t>(bytes.size());
  return bytes;
}

void ServerWriter::AppendFramed(std::string& out, std::string_view bytes) {
  bytes = BodyBytes(bytes);
  if (bytes.empty()) return;
  if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    out += size;
    out.append(bytes);
    out += "\r\n";
    return;
  }
  out.append(bytes);
}

Status ServerWriter::Send(std::string_view out, std::string_view body) {
  if (declared_ >= 0 && written_ > declared_ && req_.method != "HEAD") {
    close_after_ = true;
    return Error::Msg("http: wrote more than the declared Content-Length");
  }
  auto st = sink_.Send(out, body);
  if (!st.ok()) close_after_ = true;
  return st;
}

}  // namespace velkor::server
