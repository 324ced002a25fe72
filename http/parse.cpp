#include "http/parse.h"

#include <limits>

namespace velkor::http {
namespace {

Error Malformed(const std::string& what) { return Error::Of(ErrorCode::kMalformed, what); }

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Reads header lines up to the empty line. `budget` is what is left of the
// header-block limit and shrinks as lines are read. With `hosts`, the
// values of "Host" go there instead of into `out`: a request's Host is kept
// apart, and taking it out of a large set afterwards would move every field
// after it.
Status ReadHeaderBlock(BufferedReader& r, size_t& budget, Headers& out, ValueList* hosts = nullptr) {
  std::string scratch;
  out.reserve(16);  // room for a usual header block at once
  for (;;) {
    auto read = r.ReadLineView(budget, scratch);
    if (!read.ok()) {
      if (read.error().Is(ErrorCode::kEndOfStream)) return Error::UnexpectedEof();
      return read.error();
    }
    std::string_view line = *read;
    budget -= std::min(budget, line.size() + 2);
    if (line.empty()) return Status::Ok();
    if (budget == 0) return Error::Of(ErrorCode::kTooLarge, "header block too large");
    char first = line[0];
    if (first == ' ' || first == '\t') return Malformed("malformed MIME header: continuation line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Malformed("malformed MIME header line: " + std::string(line));
    }
    std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldValue(value)) return Malformed("invalid header field value");
    const std::string_view name = line.substr(0, colon);
    if (hosts != nullptr && EqualsIgnoreCase(name, "Host")) {
      hosts->push_back(std::string(value));
      continue;
    }
    out.Add(name, std::string(value));
  }
}

// Body framing shared by requests and responses. Sets content_length,
// transfer_encoding and body; removes "Transfer-Encoding" from the headers.
Status FrameBody(const std::shared_ptr<BufferedReader>& r, Headers& h, bool is_request, bool no_body,
                 int64_t& content_length, std::vector<std::string>& te, std::unique_ptr<BodyReader>& body,
                 int proto_major, int proto_minor) {
  bool chunked = false;
  const auto& te_values = h.Values("Transfer-Encoding");
  if (!te_values.empty()) {
    bool http10 = proto_major == 1 && proto_minor == 0;
    if (te_values.size() != 1 || !EqualsIgnoreCase(te_values[0], "chunked")) {
      if (!http10 || is_request) return Malformed("unsupported transfer encoding");
    } else {
      chunked = true;
    }
    h.Del("Transfer-Encoding");
  }
  const auto& cl_values = h.Values("Content-Length");
  int64_t declared = -1;
  if (!cl_values.empty()) {
    for (const auto& v : cl_values) {
      if (v != cl_values[0]) return Malformed("message cannot contain multiple Content-Length headers");
    }
    declared = ParseContentLength(cl_values[0]);
    if (declared < 0) return Malformed("bad Content-Length");
  }
  if (chunked) {
    // A length beside the chunked coding is ignored and dropped.
    h.Del("Content-Length");
    te = {"chunked"};
    content_length = -1;
    if (no_body) {
      body = std::make_unique<BytesBody>(std::string());
      return Status::Ok();
    }
    body = std::make_unique<ChunkedBody>(r);
    return Status::Ok();
  }
  if (no_body) {
    content_length = declared;
    body = std::make_unique<BytesBody>(std::string());
    return Status::Ok();
  }
  if (declared >= 0) {
    content_length = declared;
    body = declared == 0 ? std::unique_ptr<BodyReader>(std::make_unique<BytesBody>(std::string()))
                         : std::make_unique<FixedLengthBody>(r, declared);
    return Status::Ok();
  }
  if (is_request) {
    content_length = 0;
    body = std::make_unique<BytesBody>(std::string());
    return Status::Ok();
  }
  content_length = -1;
  body = std::make_unique<UntilEofBody>(r);
  return Status::Ok();
}

}  // namespace

int64_t ParseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void FixPragmaCacheControl(Headers& h) {
  const auto& pragma = h.Values("Pragma");
  if (!pragma.empty() && pragma[0] == "no-cache" && !h.Has("Cache-Control")) {
    h.Set("Cache-Control", "no-cache");
  }
}

bool BodyForbidden(int status, const std::string& request_method) {
  return request_method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

Result<std::unique_ptr<Request>> ReadRequest(const std::shared_ptr<BufferedReader>& r, size_t header_limit) {
  size_t budget = header_limit;
  std::string scratch;
  // The line is a view into the reader's buffer: everything needed from it
  // is copied out before the header block is read.
  auto read = r->ReadLineView(budget, scratch);
  if (!read.ok()) return read.error();
  std::string_view line = *read;
  budget -= std::min(budget, line.size() + 2);
  auto req = std::make_unique<Request>();
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? std::string_view::npos : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) return Malformed("malformed HTTP request");
  req->method = line.substr(0, s1);
  req->target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view proto = line.substr(s2 + 1);
  if (req->method.empty()) return Malformed("malformed HTTP request");
  for (char c : req->method) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return Malformed("invalid method");
  }
  if (!ParseVersion(proto, req->proto_major, req->proto_minor)) return Malformed("malformed HTTP version");
  bool is_connect = req->method == "CONNECT";
  auto url = ParseRequestTarget(req->target, is_connect);
  if (!url.ok()) return url.error();
  req->url = std::move(*url);
  if (budget == 0) return Error::Of(ErrorCode::kTooLarge, "header block too large");
  ValueList hosts;
  auto st = ReadHeaderBlock(*r, budget, req->headers, &hosts);
  if (!st.ok()) return st.error();
  if (hosts.size() > 1) return Malformed("too many Host headers");
  req->host = req->url.host.empty() ? (hosts.empty() ? "" : hosts[0]) : req->url.host;
  if (req->proto_major == 1) {
    const auto& conn = req->headers.Values("Connection");
    if (req->proto_minor == 0) {
      req->close = !HasToken(conn, "keep-alive");
    } else {
      req->close = HasToken(conn, "close");
    }
  }
  // A length beside a transfer coding: one of the two framings is a lie,
  // and a server or proxy on the way may believe the other one (request
  // smuggling). The body is read by the coding; whatever follows it on the
  // connection is not trusted as a next request.
  const bool both_framings = req->headers.Has("Content-Length") && req->headers.Has("Transfer-Encoding");
  st = FrameBody(r, req->headers, true, false, req->content_length, req->transfer_encoding, req->body,
                 req->proto_major, req->proto_minor);
  if (!st.ok()) return st.error();
  if (both_framings) req->close = true;
  return req;
}

Result<std::unique_ptr<Response>> ReadResponse(const std::shared_ptr<BufferedReader>& r,
                                               std::string_view request_method, size_t header_limit) {
  size_t budget = header_limit;
  std::string scratch;
  // A view into the reader's buffer, used up before the header block is read.
  auto read = r->ReadLineView(budget, scratch);
  if (!read.ok()) return read.error();
  std::string_view line = *read;
  budget -= std::min(budget, line.size() + 2);
  auto resp = std::make_unique<Response>();
  resp->request_method = std::string(request_method);
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return Malformed("malformed HTTP response");
  if (!ParseVersion(line.substr(0, s1), resp->proto_major, resp->proto_minor)) {
    return Malformed("malformed HTTP version");
  }
  std::string_view status = line.substr(s1 + 1);
  if (status.size() < 3) return Malformed("malformed HTTP status code");
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return Malformed("malformed HTTP status code");
  }
  if (status.size() > 3 && status[3] != ' ') return Malformed("malformed HTTP status code");
  resp->status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  resp->status_text = status.size() > 4 ? std::string(status.substr(4)) : std::string();
  auto st = ReadHeaderBlock(*r, budget, resp->headers);
  if (!st.ok()) return st.error();
  if (resp->proto_major == 1 && resp->proto_minor == 0) {
    resp->close = !HasToken(resp->headers.Values("Connection"), "keep-alive");
  } else if (HasToken(resp->headers.Values("Connection"), "close")) {
    resp->close = true;
    resp->headers.Del("Connection");
  }
  bool no_body = BodyForbidden(resp->status, resp->request_method);
  st = FrameBody(r, resp->headers, false, no_body, resp->content_length, resp->transfer_encoding, resp->body,
                 resp->proto_major, resp->proto_minor);
  if (!st.ok()) return st.error();
  if (resp->status == 204 || resp->status == 304 || (resp->status >= 100 && resp->status < 200)) {
    resp->content_length = 0;
  }
  FixPragmaCacheControl(resp->headers);
  return resp;
}

}  // namespace velkor::http
