// Fuzz target: an upstream answer from the input, written to a client
// inside a tunnel (the chunked form), then read as the client reads it. The
// client must get a message it can read, with the answer's status and,
// where the answer may have one, exactly the answer's body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/message.h"
#include "http/parse.h"
#include "http/stream.h"
#include "proxy/tunnel.h"
#include "proxy/write_response.h"
#include "testing/fuzz_util.h"

namespace {

using namespace velkor;
using namespace velkor::http;

// What the client would receive.
class Captured final : public Stream {
 public:
  Result<size_t> ReadSome(char*, size_t) override { return size_t{0}; }
  Status WriteAll(const char* p, size_t n) override {
    bytes.append(p, n);
    return Status::Ok();
  }
  std::string bytes;
};

Result<std::unique_ptr<Response>> parse(std::string_view bytes, const char* method) {
  return ReadResponse(velkor::testing::ReaderOver(bytes), method, 1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* method = (data[0] & 1) ? "HEAD" : "GET";
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The body the answer carries, read on a copy of its own.
  auto expected = parse(answer, method);
  if (!expected.ok()) return 0;
  std::string body;
  if ((*expected)->body) {
    auto got = ReadAll(*(*expected)->body, 1 << 20);
    if (!got.ok()) return 0;
    body = std::move(*got);
  }

  auto resp = parse(answer, method);
  if (!resp.ok()) return 0;
  Response& r = **resp;
  const int status = r.status;
  r.transfer_encoding = {"chunked"};  // how answers leave inside a tunnel
  Captured out;
  proxy::TunnelResponseWriter w(out);
  if (!proxy::writeResponse(w, r, method).ok()) return 0;

  if (status < 200) return 0;  // interim to a client, which waits for more
  auto seen = parse(out.bytes, method);
  velkor::testing::Require(seen.ok(), "the client cannot read the answer", out.bytes);
  velkor::testing::Require((*seen)->status == status, "the status changed", out.bytes);
  std::string seen_body;
  if ((*seen)->body) {
    auto got = ReadAll(*(*seen)->body, 1 << 20);
    velkor::testing::Require(got.ok(), "the client cannot read the body", out.bytes);
    seen_body = std::move(*got);
  }
  velkor::testing::Require(seen_body == (BodyForbidden(status, method) ? std::string() : body), "the body changed",
                           out.bytes);
  return 0;
}
