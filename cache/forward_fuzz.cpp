// Fuzz target: the caching layer between a client and an upstream whose
// answers come from the input. The input holds a client's request and up
// to three answers, split at "\n--\n"; the request is sent three times, an
// answer that does not parse standing for a failed exchange, with the clock
// moving on between rounds so that records are fresh, stale or expired in
// turn. Every answer the layer gives is read to its end. Nothing may crash,
// and an answer marked as a hit must read whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/caching_forwarder.h"
#include "cache/memory_store.h"
#include "http/body.h"
#include "http/forwarder.h"
#include "http/parse.h"
#include "http/url.h"
#include "testing/fuzz_util.h"

namespace {

using namespace velkor;
using namespace velkor::http;

class ScriptedUpstream final : public Forwarder {
 public:
  explicit ScriptedUpstream(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}
  Result<std::unique_ptr<Response>> Forward(Request& request) override {
    if (request.body) (void)ReadAll(*request.body, 1 << 20);
    if (answers_.empty()) return Error::Msg("no answer");
    std::string_view a = answers_[next_++ % answers_.size()];
    auto r = ReadResponse(velkor::testing::ReaderOver(a), request.method, 64 * 1024);
    if (!r.ok()) return r.error();
    return std::move(*r);
  }

 private:
  std::vector<std::string_view> answers_;
  size_t next_ = 0;
};

std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = in.find("\n--\n");
    if (at == std::string_view::npos || parts.size() == 3) break;
    parts.push_back(in.substr(0, at));
    in.remove_prefix(at + 4);
  }
  parts.push_back(in);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool mark_hits = data[0] & 1;
  const int step_seconds = data[0] >> 1;  // 0 to 127 s between rounds
  std::vector<std::string_view> parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string request_bytes(parts[0]);
  parts.erase(parts.begin());

  auto store = std::make_shared<cache::MemoryStore>();
  auto upstream = std::make_shared<ScriptedUpstream>(parts);
  auto now = Clock::from_time_t(1709802303);
  cache::CachingForwarder::Options options;
  options.Now = [&now] { return now; };
  cache::CachingForwarder forwarder(store, mark_hits, upstream, options);

  for (int round = 0; round < 3; ++round, now += std::chrono::seconds(step_seconds)) {
    auto req = ReadRequest(velkor::testing::ReaderOver(request_bytes), 64 * 1024);
    if (!req.ok()) return 0;
    Request& r = **req;
    if (r.url.host.empty()) {
      // An origin-form target names no server; give it one, as a tunnel does.
      auto url = ParseRequestTarget("http://example.test" + r.url.String(), false);
      if (!url.ok()) return 0;
      r.url = *url;
      r.host = "example.test";
    }
    auto resp = forwarder.Forward(r);
    if (!resp.ok() || !(*resp)->body) continue;
    auto body = ReadAll(*(*resp)->body, 1 << 20);
    // A record holds a whole body: one that answers reads to its end.
    if (!body.ok())
      velkor::testing::Require(!(*resp)->headers.Has("X-From-Cache"), "a hit's body fails", body.error().text);
  }
  return 0;
}
