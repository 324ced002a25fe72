// Forwarder: the one upstream operation of the proxy service, request in,
// response or failure out. The caching layer and the upstream client both
// offer it.
// Thread-safety: implementations are called from many tasks at once.
#pragma once

#include <memory>

#include "base/result.h"
#include "http/message.h"

namespace velkor::http {

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Reads the request (and its body) without changing it. The response, and
  // closing its body, belong to the caller.
  virtual Result<std::unique_ptr<Response>> Forward(Request& request) = 0;
};

}  // namespace velkor::http
