// Vary agreement: a stored response answers a request only when the request
// fields that the response varies on hold what they held for the request
// that stored it. Those values travel in the response itself, in fields
// named "X-Varied-" followed by the varied name, which clients see too.
// Thread-safety: pure functions over values.
#pragma once

#include <string>
#include <vector>

#include "http/headers.h"

namespace velkor::cache {

// Every value of every "Vary" field, split at commas and trimmed; empty
// entries are skipped. Names are as written (not canonical).
std::vector<std::string> VaryList(const http::Headers& h);

bool varyAgrees(const http::Headers& stored, const http::Headers& request);

// Sets "X-Varied-<Name>" on `answer` for each name of its Vary list that the
// request carries a non-empty value for.
void RecordVaried(http::Headers& answer, const http::Headers& request);

}  // namespace velkor::cache
