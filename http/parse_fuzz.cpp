// Fuzz target: the bytes as a client's requests, read one after another
// with every body to its end, and as a server's answer to GET and to HEAD.
// Whatever the bytes, reading ends in a value or an error: no crash, no
// read out of bounds, no endless loop; and a URL read from the first line
// or a request and written out reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/date.h"
#include "http/parse.h"
#include "http/url.h"
#include "testing/fuzz_util.h"

namespace {

using namespace velkor;
using namespace velkor::http;

void readBody(BodyReader* body) {
  if (body == nullptr) return;
  (void)ReadAll(*body, 1 << 20);
  (void)body->Trailers();
}

// A URL written out reads back as itself: cache keys are made from the
// written form.
void readsBack(const Url& url) {
  if (url.host.empty()) return;
  const std::string written = url.String();
  auto again = ParseRequestTarget(written, false);
  velkor::testing::Require(again.ok() && again->String() == written, "a URL does not read back", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The reader's buffer size comes from the input too, so lines and chunk
  // sizes fall across refills in every way.
  const size_t buffer = 16 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto requests = velkor::testing::ReaderOver(bytes, buffer);
  for (int i = 0; i < 8; ++i) {
    auto req = ReadRequest(requests, 64 * 1024);
    if (!req.ok()) break;
    readsBack((*req)->url);
    readBody((*req)->body.get());
  }

  for (const char* method : {"GET", "HEAD"}) {
    auto resp = ReadResponse(velkor::testing::ReaderOver(bytes, buffer), method, 64 * 1024);
    if (resp.ok()) readBody((*resp)->body.get());
  }

  // The first line alone as a request target and as a date.
  const std::string_view first = bytes.substr(0, bytes.find('\n'));
  if (auto url = ParseRequestTarget(first, false); url.ok()) readsBack(*url);
  (void)ParseRequestTarget(first, true);
  (void)ParseRfc1123(first);
  return 0;
}
