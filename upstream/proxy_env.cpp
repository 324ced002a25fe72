#include "upstream/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "http/headers.h"

namespace velkor::upstream {
namespace {

// An address as 16 bytes: IPv4 is kept in its IPv4-mapped IPv6 form so that
// both families compare alike.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Splits "name:port", "[v6]:port", "[v6]" or a bare name; a bare IPv6
// address (several colons, no brackets) is all host.
void splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  port = {};
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      host = hp;
      return;
    }
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
    return;
  }
  size_t colon = hp.find(':');
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    return;
  }
  host = hp;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool cidrContains(std::string_view cidr, const Ip& ip) {
  size_t slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 block counts its bits from the start of the IPv4 part.
  bool v4 = isMappedV4(*net) && cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (v4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv ReadProxyEnv(const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  auto either = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    return v.empty() ? get(lower) : v;
  };
  ProxyEnv env;
  env.http_proxy = either("HTTP_PROXY", "http_proxy");
  env.https_proxy = either("HTTPS_PROXY", "https_proxy");
  env.no_proxy = either("NO_PROXY", "no_proxy");
  env.cgi = (getenv_fn ? getenv_fn("REQUEST_METHOD") : std::getenv("REQUEST_METHOD")) != nullptr;
  return env;
}

bool IsLocalHost(std::string_view host) {
  if (http::EqualsIgnoreCase(host, "localhost")) return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  if (isMappedV4(*ip)) return (*ip)[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if ((*ip)[i] != 0) return false;
  }
  return (*ip)[15] == 1;
}

bool NoProxyExempts(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = http::ToLower(host_in);
  const auto host_ip = parseIp(host);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = http::ToLower(trimSpaces(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && cidrContains(entry, *host_ip)) return true;
      continue;
    }
    std::string_view entry_host;
    std::string_view entry_port;
    splitHostPort(entry, entry_host, entry_port);
    if (entry_host.empty() || (!entry_port.empty() && entry_port != port)) continue;
    if (auto entry_ip = parseIp(entry_host)) {
      if (host_ip && *host_ip == *entry_ip) return true;
      continue;
    }
    bool subdomains_only = false;
    if (entry_host.substr(0, 2) == "*.") {
      entry_host.remove_prefix(1);
      subdomains_only = true;
    } else if (entry_host.substr(0, 1) == ".") {
      subdomains_only = true;
    }
    if (entry_host == ".") continue;
    std::string_view h(host);
    if (!subdomains_only && h == entry_host) return true;
    std::string dotted = entry_host.front() == '.' ? std::string(entry_host) : "." + std::string(entry_host);
    if (h.size() > dotted.size() && h.substr(h.size() - dotted.size()) == dotted) return true;
  }
  return false;
}

Result<std::string> ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host_port) {
  if (scheme != "http" && scheme != "https") return std::string();
  std::string proxy;
  if (scheme == "https") proxy = env.https_proxy;
  if (proxy.empty()) {
    proxy = env.http_proxy;
    if (!proxy.empty() && env.cgi) {
      return Error::Msg("refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)");
    }
  }
  if (proxy.empty()) return std::string();
  std::string_view host;
  std::string_view port;
  splitHostPort(host_port, host, port);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (IsLocalHost(host)) return std::string();
  if (NoProxyExempts(env.no_proxy, host, port)) return std::string();
  return proxy;
}

}  // namespace velkor::upstream
