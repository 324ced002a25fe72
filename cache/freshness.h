// Freshness of a stored response: the verdict that decides whether a record
// answers, is revalidated, or is bypassed, and whether a stale record may
// answer when the upstream fails. `now` is passed in so that the rules can
// be checked at exact instants.
// Thread-safety: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/date.h"
#include "http/headers.h"

namespace velkor::cache {

enum class FreshnessVerdict {
  kFresh,   // the record may answer
  kStale,   // revalidate the record
  kBypass,  // the request said "no-cache": forward it unchanged
};

// Reads an HTTP date in the RFC 1123 form only ("Sun, 06 Nov 1994 08:49:37
// GMT", two-digit day), as whole seconds since the epoch. Years far from now
// ("Expires: Fri, 31 Dec 9999 23:59:59 GMT") read too.
std::optional<int64_t> ParseHttpDate(std::string_view text);

FreshnessVerdict judgeFreshness(const http::Headers& stored, const http::Headers& request,
                                http::Clock::time_point now);

// Whether a stale stored response may answer in place of an upstream failure
// (no answer, or status 500 or above), from "stale-if-error".
bool staleOnErrorAllowed(const http::Headers& stored, const http::Headers& request, http::Clock::time_point now);

}  // namespace velkor::cache
