// Choice of the proxy for one upstream request, from a snapshot of the
// proxy variables of the environment. The choice is a pure function of the
// snapshot and the URL, so it is tested without touching the environment;
// the snapshot is taken once by the client at its first request.
// Thread-safety: values and pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::upstream {

struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: we may be running as a CGI program
};

// Reads the snapshot through `getenv` (the process environment by default).
// Each upper-case variable that is unset or empty is replaced by its
// lower-case form.
ProxyEnv ReadProxyEnv(const std::function<const char*(const char*)>& getenv = nullptr);

// The proxy for a request to `scheme`://`host` ("name", "name:port",
// "[v6]:port"): the proxy text as configured, or "" to connect directly.
// Fails when the request would go through HTTP_PROXY while REQUEST_METHOD
// is set, since in a CGI program HTTP_PROXY can come from the client's
// "Proxy:" header.
Result<std::string> ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host);

// True for "localhost" and for loopback addresses (127.0.0.0/8, ::1 and
// IPv4-mapped loopback).
bool IsLocalHost(std::string_view host_without_port);

// True when the NO_PROXY list exempts this host (without brackets) and port.
// Entries are separated by commas: "*" exempts every host; an IP address or
// a CIDR block matches addresses; "example.com" matches that name and its
// subdomains, ".example.com" and "*.example.com" only the subdomains; an
// entry with ":port" matches only that port. Names compare without regard
// to letter case.
bool NoProxyExempts(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace velkor::upstream
