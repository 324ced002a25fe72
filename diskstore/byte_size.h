// Sizes as an operator writes them in a setting: a count of bytes, or a
// count followed by one of K, M, G or T (either case) for binary multiples
// (1K = 1024 bytes, 1M = 1024K, and so on). "500M", "20G", "1048576".
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace velkor::diskstore {

// The size in bytes. Fails, with a text quoting the value, on anything
// else: an empty value, signs, spaces, fractions, other suffixes, zero, or
// a size beyond 64 bits.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace velkor::diskstore
