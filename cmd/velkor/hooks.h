// The daemon's policy, as the proxy service's three hooks: every tunnel is
// intercepted, every forwarded answer is stamped with the session counter
// and logged, every reported failure is logged. The hooks keep no state.
#pragma once

#include <string>

#include "base/result.h"
#include "http/message.h"
#include "proxy/proxy_service.h"

namespace velkor::daemon {

// "ERR: <where>: <kind> [<cause>]", "%!s(<nil>)" standing for no cause.
std::string ErrorLine(const std::string& where, proxy::ErrorKind kind, const Error* cause);
// "Responce: <method> <url> <counter> <direct|cached>"; the spelling is the
// log format users already grep for.
std::string ResponseLine(const http::Request& r, const std::string& counter, bool cached);

void OnError(proxy::RequestContext& ctx, const std::string& where, proxy::ErrorKind kind, const Error* cause);
std::pair<proxy::TunnelDecision, std::string> OnConnect(proxy::RequestContext& ctx, const std::string& host);
void OnResponse(proxy::RequestContext& ctx, http::Request& r, http::Response& resp);

// Installs the three hooks on the service.
void InstallHooks(proxy::ProxyService& service);

}  // namespace velkor::daemon
