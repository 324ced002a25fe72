#include "upstream/request_headers.h"

#include "http/headers.h"

namespace velkor::upstream {

bool SafeHeaderText(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool WantsGzip(const http::Request& request) {
  return request.headers.Get("Accept-Encoding").empty() && request.headers.Get("Range").empty() &&
         request.method != "HEAD";
}

Result<std::vector<std::string>> ComposeRequestHeaders(const http::Request& request, bool gzip) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    std::string& line = lines.emplace_back();
    line.reserve(a.size() + b.size() + c.size());
    line.append(a).append(b).append(c);
  };
  const std::string& host = request.host.empty() ? request.url.host : request.host;
  add("Host: ", host);
  const http::Headers& h = request.headers;
  const std::string content_length =
      request.content_length >= 0 ? std::to_string(request.content_length) : std::string();
  for (const auto& [name, values] : h.entries()) {
    if (http::EqualsIgnoreCase(name, "Host") || http::EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    // The body is framed from content_length; a length line that says
    // otherwise would break the framing.
    if (http::EqualsIgnoreCase(name, "Content-Length") && (values.empty() || values[0] != content_length)) continue;
    if (http::EqualsIgnoreCase(name, "User-Agent") && !values.empty() && values[0].empty()) continue;
    if (gzip && http::EqualsIgnoreCase(name, "Accept-Encoding")) continue;
    if (!SafeHeaderText(name)) return Error::Msg("invalid header field name");
    for (const auto& v : values) {
      if (!SafeHeaderText(v)) return Error::Msg("invalid header field value for " + name);
      // libcurl drops "Name:" lines; "Name;" sends the name with an empty value.
      if (v.empty()) {
        add(name, ";");
      } else {
        add(name, ": ", v);
      }
    }
  }
  if (!h.Has("User-Agent")) add("User-Agent: velkor/" VELKOR_VERSION);
  if (gzip) add("Accept-Encoding: gzip");
  if (!h.Has("Accept")) add("Accept:");
  if (!h.Has("Expect")) add("Expect:");
  if (!h.Has("Content-Type")) add("Content-Type:");
  // libcurl's own line for requests sent through an HTTP proxy.
  if (!h.Has("Proxy-Connection")) add("Proxy-Connection:");
  if (request.content_length == 0 && !h.Has("Content-Length") &&
      (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
    // Servers may refuse these methods without a length (411).
    add("Content-Length: 0");
  }
  return lines;
}

}  // namespace velkor::upstream
