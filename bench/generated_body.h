// A body of `size` bytes made as it is read, never held: what the benches
// stream through the cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "http/body.h"

namespace velkor::bench {

class GeneratedBody final : public http::BodyReader {
 public:
  explicit GeneratedBody(uint64_t size) : left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    std::memset(buf.data(), 'g', n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

}  // namespace velkor::bench
