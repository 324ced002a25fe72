#include "certs/connect_target.h"

#include <arpa/inet.h>

#include <string>

namespace velkor::certs {
namespace {

constexpr size_t kMaxDnsName = 253;

bool dnsName(std::string_view host) {
  if (host.empty() || host.size() > kMaxDnsName) return false;
  for (char c : host) {
    // Underscores are no part of a host name's grammar, yet DNS carries
    // them and real hosts have them (older storage bucket names, hosts of
    // internal networks, service records).
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An authority's port may be empty ("host:"), as URLs allow; the tunnel's
// port rule then adds ":80" behind it, as it always has.
bool port(std::string_view digits) {
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool ValidConnectTarget(std::string_view target) {
  std::string_view host = target;
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return false;
    std::string inside(target.substr(1, close - 1));
    unsigned char addr[16];
    if (inet_pton(AF_INET6, inside.c_str(), addr) != 1) return false;
    std::string_view rest = target.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && port(rest.substr(1)));
  }
  if (size_t colon = target.rfind(':'); colon != std::string_view::npos) {
    if (!port(target.substr(colon + 1))) return false;
    host = target.substr(0, colon);
  }
  // Dotted IPv4 literals are made of the same characters as names.
  return dnsName(host);
}

}  // namespace velkor::certs
