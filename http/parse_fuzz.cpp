// Fuzz target: the bytes as a client's requests, read one after another
// with every body to its end, and as a server's answer to GET and to HEAD.
// Whatever the bytes, reading ends in a value or an error: no crash, no
// read out of bounds, no endless loop; and a URL read from the first line
// or a request and written out reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/date.h"
#include "http/parse.h"
#include "http/stream.h"
#include "http/url.h"

namespace {

using namespace velkor;
using namespace velkor::http;

// The reader's buffer size comes from the input too, so lines and chunk
// sizes fall across refills in every way.
std::shared_ptr<BufferedReader> readerOver(const std::shared_ptr<const std::string>& bytes, size_t buffer) {
  auto s = std::make_shared<MemoryStream>(bytes);
  return std::make_shared<BufferedReader>(s.get(), buffer, s);
}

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
  if (!again.ok() || again->String() != written) {
    std::fprintf(stderr, "parse fuzz: \"%s\" does not read back\n", written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t buffer = 16 + data[0] % 64;
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto requests = readerOver(bytes, buffer);
  for (int i = 0; i < 8; ++i) {
    auto req = ReadRequest(requests, 64 * 1024);
    if (!req.ok()) break;
    readsBack((*req)->url);
    readBody((*req)->body.get());
  }

  for (const char* method : {"GET", "HEAD"}) {
    auto r = readerOver(bytes, buffer);
    auto resp = ReadResponse(r, method, 64 * 1024);
    if (resp.ok()) readBody((*resp)->body.get());
  }

  // The first line alone as a request target and as a date.
  std::string_view first(*bytes);
  first = first.substr(0, first.find('\n'));
  if (auto url = ParseRequestTarget(first, false); url.ok()) readsBack(*url);
  (void)ParseRequestTarget(first, true);
  (void)ParseRfc1123(first);
  return 0;
}
