// Helpers of the fuzz targets: messages read from bytes in memory, and the
// stop that reports a property that does not hold.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/stream.h"

namespace velkor::testing {

// A reader over a copy of `bytes`, refilled `buffer` bytes at a time.
inline std::shared_ptr<http::BufferedReader> ReaderOver(std::string_view bytes, size_t buffer = 4096) {
  auto s = std::make_shared<http::MemoryStream>(std::make_shared<const std::string>(bytes));
  return std::make_shared<http::BufferedReader>(s.get(), buffer, s);
}

// Ends the run when `ok` is false, saying what broke and what was seen.
inline void Require(bool ok, const char* what, std::string_view seen = "") {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::fwrite(seen.data(), 1, seen.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace velkor::testing
