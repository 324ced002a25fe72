// Fuzz target: the input as everything a client sends on one connection,
// after which the client stops sending. The server answers what it can
// read (requests, pipelined ones too, bodies of every framing, "Expect:
// 100-continue"), refuses the rest, and must close the connection once the
// client's end has come: a connection left open forever is a hang the
// fuzzer reports, a crash or a sanitizer report a failure.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/body.h"
#include "server/http_server.h"
#include "testing/fuzz_server.h"
#include "testing/socket_util.h"

namespace {

using namespace velkor;

// Reads every body, then answers with its length (through the server's own
// framing: a small answer of no declared length, or a declared one).
class EchoLength final : public server::Handler {
 public:
  void ServeHTTP(http::ClientWriter& w, http::Request& r) override {
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (!body.ok()) return;
    const std::string text = std::to_string(body->size()) + "\n";
    if (r.url.path == "/declared") w.header().Set("Content-Length", std::to_string(text.size()));
    (void)w.Write(text);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::testing::Client c = velkor::testing::FuzzClient(velkor::testing::ServerForTheRun<EchoLength>().server.port());
  // The server may refuse before it has read everything; what it did not
  // read is then simply not sent.
  (void)c.Send(std::string(reinterpret_cast<const char*>(data), size));
  ::shutdown(c.conn->fd(), SHUT_WR);
  (void)c.ReadToEnd();  // returns once the server has closed (or reset) the connection
  return 0;
}
