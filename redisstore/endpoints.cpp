#include "redisstore/endpoints.h"

#include <charconv>

namespace velkor::redisstore {

std::string Endpoint::Name() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<Endpoint> ParseHostPort(std::string_view text) {
  Endpoint e;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error::Of(ErrorCode::kMalformed, "bad address \"" + std::string(text) + "\"");
    }
    e.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::Of(ErrorCode::kMalformed, "missing port in \"" + std::string(text) + "\"");
    }
    e.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (e.host.find(':') != std::string::npos) {
      return Error::Of(ErrorCode::kMalformed, "IPv6 address without brackets in \"" + std::string(text) + "\"");
    }
  }
  if (e.host.empty()) return Error::Of(ErrorCode::kMalformed, "missing host in \"" + std::string(text) + "\"");
  for (char c : e.host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return Error::Of(ErrorCode::kMalformed, "bad host in \"" + std::string(text) + "\"");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Error::Of(ErrorCode::kMalformed, "bad port in \"" + std::string(text) + "\"");
  }
  e.port = static_cast<uint16_t>(value);
  return e;
}

Result<std::vector<Endpoint>> ParseRedisUrl(std::string_view value) {
  constexpr std::string_view kScheme = "redis://";
  if (value.substr(0, kScheme.size()) != kScheme) {
    return Error::Of(ErrorCode::kMalformed, "does not begin with redis://");
  }
  std::string_view rest = value.substr(kScheme.size());
  // A trailing "/" (an empty path) is what people write after a URL's authority.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<Endpoint> seeds;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    if (one.find_first_of("/@?#") != std::string_view::npos) {
      // Passwords, database numbers and options are not supported: say so
      // rather than connect somewhere else than meant.
      return Error::Of(ErrorCode::kMalformed, "only host:port lists are supported, not \"" + std::string(one) + "\"");
    }
    auto e = ParseHostPort(one);
    if (!e.ok()) return e.error();
    seeds.push_back(std::move(*e));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return seeds;
}

}  // namespace velkor::redisstore
