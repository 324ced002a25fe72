// Forwarder: the one upstream operation of the proxy service, request in,
// response or failure out. The caching layer and the upstream client both
// offer it.
// Thread-safety: implementations are called from many tasks at once.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "runtime/ready_task.h"

namespace velkor::http {

// A connection to an origin being opened ahead of the request it is for;
// dropping the handle gives it up unless a request has taken it.
class Preconnection {
 public:
  virtual ~Preconnection() = default;
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Reads the request (and its body) without changing it. The response, and
  // closing its body, belong to the caller.
  virtual Result<std::unique_ptr<Response>> Forward(Request& request) = 0;
  // Starts opening a connection to `scheme`://`host` (host with its port)
  // on a task of `waiter`'s while the client is still busy with something
  // else (a tunnel's handshake), for the first request there to use. Null
  // when nothing was started: nothing to gain, or no room.
  virtual std::unique_ptr<Preconnection> Preconnect(const std::string& /*scheme*/, const std::string& /*host*/,
                                                    ReadyWaiter* /*waiter*/) {
    return nullptr;
  }
};

}  // namespace velkor::http
