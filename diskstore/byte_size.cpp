#include "diskstore/byte_size.h"

#include <cstdio>
#include <string>

namespace velkor::diskstore {

namespace {

// The value between quotes, with bytes that would garble a terminal shown
// as escapes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "\"";
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  auto malformed = [&] { return Error::Of(ErrorCode::kMalformed, "malformed size " + Quoted(text)); };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text.size() - digits > 1) return malformed();
  int shift = 0;
  if (digits < text.size()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: return malformed();
    }
  }
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return Error::Of(ErrorCode::kTooLarge, "size too large " + Quoted(text));
    n = n * 10 + d;
  }
  if (n > (UINT64_MAX >> shift)) return Error::Of(ErrorCode::kTooLarge, "size too large " + Quoted(text));
  if (n == 0) return Error::Of(ErrorCode::kMalformed, "size must be above zero " + Quoted(text));
  return n << shift;
}

}  // namespace velkor::diskstore
