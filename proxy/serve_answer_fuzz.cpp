// Fuzz target: an upstream answer from the input, written by the HTTP
// server to a plain client (the server frames it: a declared length, the
// chunked coding or the end of the connection, by the client's version),
// then read as the client reads it. The client must get the answer's status
// and, where the answer may have one, exactly the answer's body; a reply
// that never ends is a hang the fuzzer reports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/body.h"
#include "http/message.h"
#include "http/parse.h"
#include "proxy/write_response.h"
#include "server/http_server.h"
#include "testing/fuzz_server.h"
#include "testing/socket_util.h"
#include "testing/fuzz_util.h"

namespace {

using namespace velkor;
using namespace velkor::http;

Result<std::unique_ptr<Response>> parse(std::string_view bytes, std::string_view method) {
  return ReadResponse(velkor::testing::ReaderOver(bytes), method, 1 << 20);
}

// Serves the answer of the current input to whichever request comes.
class AnswerHandler final : public server::Handler {
 public:
  void Set(std::string answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  void ServeHTTP(ClientWriter& w, Request& r) override {
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answer = answer_;
    }
    auto resp = parse(answer, r.method);
    if (!resp.ok()) return;
    // As the proxy service does for a plain client: the body is handed on
    // decoded, and the server chooses the framing.
    (*resp)->transfer_encoding.clear();
    (void)proxy::writeResponse(w, **resp, r.method);
  }

 private:
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string method = (data[0] & 1) ? "HEAD" : "GET";
  const char* version = (data[0] & 2) ? "HTTP/1.0" : "HTTP/1.1";
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto expected = parse(answer, method);
  if (!expected.ok()) return 0;
  const int status = (*expected)->status;
  if (status < 200) return 0;  // interim to a client, which waits for more
  std::string body;
  if ((*expected)->body) {
    auto got = ReadAll(*(*expected)->body, 1 << 20);
    if (!got.ok()) return 0;
    body = std::move(*got);
  }

  auto& s = velkor::testing::ServerForTheRun<AnswerHandler>();
  s.handler.Set(answer);
  velkor::testing::Client c = velkor::testing::FuzzClient(s.server.port());
  velkor::testing::Require(c.Send(method + " /f " + version + "\r\nHost: origin.test\r\n\r\n"), "cannot send");
  auto seen = c.Read(method);
  velkor::testing::Require(seen.ok(), "the client cannot read the answer");
  velkor::testing::Require((*seen)->status == status, "the status changed");
  std::string seen_body;
  if ((*seen)->body) {
    auto got = ReadAll(*(*seen)->body, 1 << 20);
    velkor::testing::Require(got.ok(), "the client cannot read the body");
    seen_body = std::move(*got);
  }
  velkor::testing::Require(seen_body == (BodyForbidden(status, method) ? std::string() : body), "the body changed");
  return 0;
}
