#include "upstream/answer_header.h"

#include <utility>

#include "http/parse.h"

namespace velkor::upstream {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void AnswerLines::Feed(std::string_view raw) {
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (done_) {
    // Trailer fields of a chunked or HTTP/2 body.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && http::IsToken(line.substr(0, colon))) {
      trailers_.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
    }
    return;
  }
  if (!in_block_) {
    if (line.substr(0, 5) != "HTTP/") return;
    size_t sp = line.find(' ');
    std::string_view version = line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5);
    head_.proto_major = version.empty() ? 1 : version[0] - '0';
    head_.proto_minor = version.size() >= 3 && version[1] == '.' ? version[2] - '0' : 0;
    head_.status = 0;
    head_.status_text.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        head_.status = head_.status * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos && head_.proto_major < 2) head_.status_text = std::string(rest.substr(sp2 + 1));
    }
    head_.headers.clear();
    last_name_.clear();
    in_block_ = true;
    return;
  }
  if (line.empty()) {
    in_block_ = false;
    // An interim answer (100 Continue, 103 Early Hints) is followed by
    // another header block.
    if (head_.status >= 200) done_ = true;
    return;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded line continues the previous value.
    if (!last_name_.empty()) {
      http::ValueList* values = head_.headers.MutableValues(last_name_);
      std::string_view more = trim(line);
      if (values != nullptr && !values->empty() && !more.empty()) values->back() += " " + std::string(more);
    }
    return;
  }
  // libcurl passes on whatever a server sends. A name that is no token
  // (a space, a bracket) would make clients refuse the whole answer, and a
  // record could not be read back with it: the field is dropped, like a
  // line without a colon.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !http::IsToken(line.substr(0, colon))) {
    last_name_.clear();
    return;
  }
  head_.headers.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
  last_name_ = http::CanonicalName(line.substr(0, colon));
}

bool FrameAnswer(AnswerHead&& head, const std::string& method, bool gzip, http::Response& resp) {
  resp.proto_major = head.proto_major;
  resp.proto_minor = head.proto_major >= 2 ? 0 : head.proto_minor;
  resp.status = head.status;
  resp.status_text = std::move(head.status_text);
  resp.request_method = method;
  http::Headers& h = resp.headers;
  h = std::move(head.headers);
  const bool h1 = head.proto_major < 2;

  bool chunked = false;
  if (h.Has("Transfer-Encoding")) {
    chunked = http::HasToken(h.Values("Transfer-Encoding"), "chunked");
    h.Del("Transfer-Encoding");
  }
  if (chunked) resp.transfer_encoding = {"chunked"};
  if (h1) {
    const auto& conn = h.Values("Connection");
    bool has_close = http::HasToken(conn, "close");
    if (head.proto_major == 1 && head.proto_minor == 0) {
      resp.close = has_close || !http::HasToken(conn, "keep-alive");
    } else if (has_close) {
      resp.close = true;
      // The names the field lists stay known: they are hop-by-hop when a
      // 304 is merged into a stored answer.
      for (const auto& v : conn) resp.connection.emplace_back(v);
      h.Del("Connection");
    }
    http::FixPragmaCacheControl(h);
  }

  const int64_t declared = h.Has("Content-Length") ? http::ParseContentLength(h.Get("Content-Length")) : -1;
  const bool forbidden = http::BodyForbidden(head.status, method);
  if (method == "HEAD") {
    resp.content_length = declared;
  } else if (forbidden) {
    resp.content_length = 0;
  } else if (chunked) {
    resp.content_length = -1;
    h.Del("Content-Length");
  } else {
    resp.content_length = declared;
  }

  const bool has_body = !forbidden && resp.content_length != 0;
  if (gzip && has_body) {
    const std::string& ce = h.Get("Content-Encoding");
    if (h1 ? http::EqualsIgnoreCase(ce, "gzip") : ce == "gzip") {
      h.Del("Content-Encoding");
      h.Del("Content-Length");
      resp.content_length = -1;
      resp.uncompressed = true;
      return true;
    }
  }
  return false;
}

}  // namespace velkor::upstream
