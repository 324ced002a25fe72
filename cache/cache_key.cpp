#include "cache/cache_key.h"

namespace velkor::cache {

std::string keyForRequest(const http::Request& request) {
  // The method is compared exactly: "get" is not "GET" and keys its own record.
  if (request.method == "GET") return request.url.String();
  return request.method + " " + request.url.String();
}

}  // namespace velkor::cache
