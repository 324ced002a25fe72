// Test support: an HTTP/2 origin on top of TestOrigin's TLS connections,
// built on nghttp2. Each request is answered whole once it has ended.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "upstream/test_origin.h"

namespace velkor::upstream::testing {

struct H2Request {
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields in order, names lower case
  std::string body;
};

struct H2Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

TestOrigin::Handler ServeH2(std::function<H2Response(const H2Request&)> respond);

}  // namespace velkor::upstream::testing
