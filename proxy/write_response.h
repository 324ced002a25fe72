// Response writing shared by plain requests and tunnels: writeResponse,
// localReply and the lost-connection test.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "http/client_writer.h"
#include "http/message.h"

namespace velkor::proxy {

// Writes `resp` through `w`: headers in canonical form behind what the writer
// already holds, a Date and a Content-Type when missing, Content-Length from
// the declared length, then the body plain or in the chunked coding. The
// body is closed on every way out. `request_method` decides whether the
// answer may carry body bytes at all (HEAD does not).
Status writeResponse(http::ClientWriter& w, http::Response& resp, const std::string& request_method);

// A reply of the proxy's own: the status, the headers (or none), the body
// (or none, with an undeclared length).
std::unique_ptr<http::Response> localReply(int status, const http::Headers* headers, const std::string* body);

// True when the failure only means that the peer has gone: the end of the
// stream itself, or a network operation whose direct cause is EPIPE,
// ECONNRESET or EPROTOTYPE. Only that one level of wrapping is looked through.
bool connectionLost(const Error* e);

}  // namespace velkor::proxy
