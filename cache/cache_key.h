// The cache key of a request: for GET the absolute URL text, for any other
// method the method, one space and the URL text. GET and HEAD of one URL
// therefore have different keys, and so do a plain request and a tunnelled
// one (whose URL names https and the tunnel host with its port).
#pragma once

#include <string>

#include "http/message.h"

namespace velkor::cache {

std::string keyForRequest(const http::Request& request);

}  // namespace velkor::cache
