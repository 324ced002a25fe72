// Reason phrases by status code.
#pragma once

#include <string>

namespace velkor::http {

// The phrase for a code from the fixed table, or "" when the code has none.
const char* ReasonPhrase(int status);

}  // namespace velkor::http
