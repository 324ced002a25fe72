// Request and Response: the message model that every module shares.
// A message owns its body; whoever consumes the body closes it.
// Thread-safety: a message belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/headers.h"
#include "http/url.h"

namespace velkor::http {

struct Request {
  std::string method;
  std::string target;  // the request target as received; the proxy sets it to the full URL
  Url url;
  int proto_major = 1;
  int proto_minor = 1;
  Headers headers;  // without Host, which is in `host`
  std::string host;  // the URL's host for absolute targets, else the Host header
  std::string remote_addr;  // "ip:port" of the client
  int64_t content_length = 0;  // -1 when unknown (chunked)
  std::vector<std::string> transfer_encoding;
  std::unique_ptr<BodyReader> body;  // never null for a parsed request; may be empty
  bool close = false;  // the connection closes after this request: the client asked, or its framing is suspect

  // Closes the body, if any.
  void CloseBody() {
    if (body) body->Close();
  }
};

struct Response {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 200;
  std::string status_text;  // the reason as received, "OK"
  Headers headers;
  std::unique_ptr<BodyReader> body;  // may be null: no body
  int64_t content_length = -1;  // -1: not declared
  std::vector<std::string> transfer_encoding;
  bool close = false;
  // The values of a "Connection" field that the upstream client took out of
  // the header into `close`: the names they list are hop-by-hop for whoever
  // merges this answer's fields into another.
  std::vector<std::string> connection;
  bool uncompressed = false;  // the upstream client decompressed the body
  Headers trailers;
  std::string request_method;  // the method this answers, for "HEAD has no body"
  // The body reads `headers` when it ends (a recording of the answer), so
  // whoever writes the answer out must leave them in place; otherwise the
  // writer may take them.
  bool headers_read_by_body = false;

  void CloseBody() {
    if (body) body->Close();
  }
};

// True when an answer with this status to this method carries no body bytes.
bool BodyForbidden(int status, const std::string& request_method);

}  // namespace velkor::http
