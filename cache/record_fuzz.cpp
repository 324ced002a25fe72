// Fuzz target: the bytes as a stored record (a file in the store may hold
// anything after a crash or a hand edit) and as an upstream answer, which
// is recorded and read back, and whose fields go through the cache's rules.
// A record that does not read is absent, never a crash; an answer that is
// recorded reads back with its status and body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cache/cache_key.h"
#include "cache/directives.h"
#include "cache/freshness.h"
#include "cache/memory_store.h"
#include "cache/record.h"
#include "cache/vary.h"
#include "http/body.h"
#include "http/parse.h"
#include "http/url.h"
#include "testing/fuzz_util.h"

namespace {

using namespace velkor;
using namespace velkor::http;

Request requestFor(const char* method, const Headers& headers) {
  Request req;
  req.method = method;
  req.url = *ParseRequestTarget("http://example.test/p?q", false);
  req.target = req.url.String();
  req.host = "example.test";
  req.headers = headers;
  req.body = std::make_unique<BytesBody>(std::make_shared<const std::string>());
  return req;
}

void readStored(cache::RecordStore& store, const char* method) {
  Request req = requestFor(method, {});
  auto resp = cache::loadRecord(store, "k", req);
  if (resp && resp->body) (void)ReadAll(*resp->body, 1 << 20);
}

void applyRules(const Headers& h) {
  const auto now = Clock::now();
  (void)cache::parseDirectives(h);
  (void)cache::judgeFreshness(h, h, now);
  (void)cache::staleOnErrorAllowed(h, h, now);
  (void)cache::varyAgrees(h, h);
  (void)cache::varyAgrees(h, Headers{});
  Headers answer = h;
  cache::RecordVaried(answer, h);
  (void)cache::endToEndNames(h);
  for (const auto& [name, values] : h.entries()) {
    for (const auto& v : values) {
      (void)cache::ParseDuration(v);
      (void)cache::DirectiveDuration(v);
      (void)cache::ParseHttpDate(v);
    }
  }
  Request req = requestFor("GET", h);
  (void)cache::keyForRequest(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  cache::MemoryStore store;
  store.Set("k", bytes);
  readStored(store, "GET");
  readStored(store, "HEAD");

  auto answer = ReadResponse(velkor::testing::ReaderOver(bytes), "GET", 64 * 1024);
  if (!answer.ok()) return 0;
  Response& resp = **answer;
  applyRules(resp.headers);

  std::string body;
  if (resp.body) {
    auto got = ReadAll(*resp.body, 1 << 20);
    if (!got.ok()) return 0;
    body = std::move(*got);
  }
  if (const Headers* t = resp.body ? resp.body->Trailers() : nullptr) resp.trailers = *t;
  auto record = cache::writeRecord(resp, "GET", body);
  if (!record.ok()) return 0;

  store.Set("rt", *record);
  Request req = requestFor("GET", {});
  auto back = cache::loadRecord(store, "rt", req);
  velkor::testing::Require(back != nullptr, "a written record does not read back");
  velkor::testing::Require(back->status == resp.status, "status changed");
  std::string back_body;
  if (back->body) {
    auto got = ReadAll(*back->body, 1 << 20);
    velkor::testing::Require(got.ok(), "a written record's body does not read back");
    back_body = std::move(*got);
  }
  velkor::testing::Require(back_body == body, "body changed");

  Response not_modified;
  not_modified.status = 304;
  not_modified.headers = resp.headers;
  cache::MergeNotModified(*back, not_modified);
  return 0;
}
