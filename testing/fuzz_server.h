// The HTTP server a fuzz target talks to: one on 127.0.0.1 for the whole
// run, serving a handler of its own, and never torn down (the process ends
// with it, so no iteration pays for a start or a shutdown).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "server/http_server.h"
#include "testing/socket_util.h"

namespace velkor::testing {

template <typename H>
struct FuzzServer {
  H handler;
  server::HttpServer server{handler};
};

template <typename H>
FuzzServer<H>& ServerForTheRun() {
  static FuzzServer<H>* s = [] {
    auto* s = new FuzzServer<H>;
    if (!s->server.Listen("127.0.0.1", 0).ok()) std::abort();
    std::thread([s] { (void)s->server.Serve(); }).detach();
    return s;
  }();
  return *s;
}

// A client connection to such a server. It ends with a reset rather than a
// close, so that millions of connections leave no TIME_WAIT entries behind
// to use up the local ports; one that cannot be made stops the run with
// the reason.
inline Client FuzzClient(uint16_t port) {
  Client c(port);
  if (!c.ok()) {
    std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(errno));
    std::abort();
  }
  linger reset{1, 0};
  ::setsockopt(c.conn->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return c;
}

}  // namespace velkor::testing
