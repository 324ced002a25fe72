// The value of VELKOR_REDIS: "redis://host:port[,host:port...]", the seed
// nodes of a cluster (or the one server of a single-node setup). A host is
// a name, an IPv4 address or a bracketed IPv6 address; the port is 1-65535.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkor::redisstore {

struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  // "host:port", or "[v6]:port": how nodes are named in logs and redirects.
  std::string Name() const;
};

// The seeds, in order; an error saying what is wrong with `value`.
Result<std::vector<Endpoint>> ParseRedisUrl(std::string_view value);
// One "host:port" as Redis writes it in a redirect ("MOVED 12 10.0.0.1:7000").
Result<Endpoint> ParseHostPort(std::string_view text);

}  // namespace velkor::redisstore
