#include "cache/vary.h"

namespace velkor::cache {
namespace {

const char kVariedPrefix[] = "X-Varied-";

}  // namespace

std::vector<std::string> VaryList(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& v : h.Values("Vary")) {
    for (auto& piece : http::SplitList(v)) out.push_back(std::move(piece));
  }
  return out;
}

bool varyAgrees(const http::Headers& stored, const http::Headers& request) {
  for (const auto& entry : VaryList(stored)) {
    // "*" varies on something no request field shows, so it never refuses.
    if (entry == "*") continue;
    std::string name = http::CanonicalName(entry);
    if (request.Get(name) != stored.Get(kVariedPrefix + name)) return false;
  }
  return true;
}

void RecordVaried(http::Headers& answer, const http::Headers& request) {
  for (const auto& entry : VaryList(answer)) {
    std::string name = http::CanonicalName(entry);
    const std::string& value = request.Get(name);
    if (!value.empty()) answer.Set(kVariedPrefix + name, value);
  }
}

}  // namespace velkor::cache
