// The header lines of a forwarded request, as handed to libcurl. Pure
// functions of the request: what goes out is decided here, and Transfer only
// copies the lines into libcurl's list.
//
// The lines are the request's own fields in their order (names as the
// request spells them), with Host first, a default User-Agent, gzip asked for
// when the client left the content coding to us, and empty overrides
// ("Accept:") for the lines libcurl would otherwise add on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace velkor::upstream {

// True when the text can go into a header line as it is: no CR, LF or NUL.
bool SafeHeaderText(std::string_view s);

// Whether the client left the content coding to us, so gzip is asked for
// and decoded: it asked for no coding itself, no range and not HEAD (a
// decoded length would not match).
bool WantsGzip(const http::Request& request);

// The header lines for libcurl, without line ends. A field name or value
// that cannot be sent as it is fails the request.
Result<std::vector<std::string>> ComposeRequestHeaders(const http::Request& request, bool gzip);

}  // namespace velkor::upstream
