#include "http/url.h"

#include "http/headers.h"

namespace velkor::http {
namespace {

void Append(const Url& u, bool redact, std::string& out) {
  out.reserve(out.size() + u.scheme.size() + u.user.size() + u.password.size() + u.host.size() + u.path.size() +
              u.query.size() + 16);
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
    if (!u.host.empty() || !u.path.empty() || u.has_user) out += "//";
    if (u.has_user) {
      out += u.user;
      if (u.has_password) {
        out += ':';
        out += redact ? "xxxxx" : u.password;
      }
      out += '@';
    }
    out += u.host;
  }
  if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
  out += u.path;
  if (u.force_query || !u.query.empty()) {
    out += '?';
    out += u.query;
  }
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void SplitPathQuery(std::string_view rest, Url& u) {
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    u.path = std::string(rest);
    return;
  }
  u.path = std::string(rest.substr(0, q));
  u.query = std::string(rest.substr(q + 1));
  u.force_query = u.query.empty();
}

}  // namespace

std::string Url::String() const {
  std::string out;
  Append(*this, false, out);
  return out;
}

std::string Url::Redacted() const {
  std::string out;
  Append(*this, true, out);
  return out;
}

void Url::AppendRedacted(std::string& out) const { Append(*this, true, out); }

Result<Url> ParseRequestTarget(std::string_view target, bool is_connect) {
  Url u;
  if (target.empty()) return Error::Of(ErrorCode::kMalformed, "empty url");
  if (HasControl(target) || target.find(' ') != std::string_view::npos) {
    return Error::Of(ErrorCode::kMalformed, "invalid control character in URL");
  }
  if (is_connect && target[0] != '/') {
    // Authority form: the whole target is the host with its port.
    if (target.find('/') != std::string_view::npos || target.find('@') != std::string_view::npos) {
      return Error::Of(ErrorCode::kMalformed, "invalid CONNECT target");
    }
    u.host = std::string(target);
    return u;
  }
  if (target == "*") {
    u.path = "*";
    return u;
  }
  if (target[0] == '/') {
    SplitPathQuery(target, u);
    return u;
  }
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error::Of(ErrorCode::kMalformed, "invalid URI for request");
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(target[i], i == 0)) return Error::Of(ErrorCode::kMalformed, "invalid URI for request");
  }
  u.scheme = ToLower(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error::Of(ErrorCode::kMalformed, "invalid URI for request");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    u.has_user = true;
    size_t c = info.find(':');
    if (c == std::string_view::npos) {
      u.user = std::string(info);
    } else {
      u.user = std::string(info.substr(0, c));
      u.password = std::string(info.substr(c + 1));
      u.has_password = true;
    }
  }
  u.host = std::string(authority);
  SplitPathQuery(rest, u);
  return u;
}

}  // namespace velkor::http
