// The HTTP server a fuzz target talks to: one on 127.0.0.1 for the whole
// run, serving a handler of its own, and never torn down (the process ends
// with it, so no iteration pays for a start or a shutdown).
#pragma once

#include <cstdlib>
#include <thread>

#include "server/http_server.h"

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

}  // namespace velkor::testing
