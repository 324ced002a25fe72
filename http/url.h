// URL of a request: parsed from a request target and written back out in the
// standard absolute form (scheme://[user[:password]@]host[:port]/path?query).
// The path and query are kept exactly as received, already escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::http {

struct Url {
  std::string scheme;  // lower case; empty for origin-form and authority-form targets
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // host with its port, as written
  std::string path;  // escaped path as received
  std::string query;  // raw query without the '?'
  bool force_query = false;  // a '?' with nothing after it

  std::string String() const;
  // The same with the password replaced by "xxxxx", for log lines.
  std::string Redacted() const;
  // Redacted(), appended to `out`.
  void AppendRedacted(std::string& out) const;
};

// Parses a request target. Origin form ("/a?b"), absolute form
// ("http://h:1/a?b"), "*", and for CONNECT the authority form ("h:443").
Result<Url> ParseRequestTarget(std::string_view target, bool is_connect);

}  // namespace velkor::http
