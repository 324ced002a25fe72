// A Forwarder whose answers a test scripts with a function.
#pragma once

#include <functional>
#include <memory>

#include "http/forwarder.h"

namespace velkor::testing {

class FakeForwarder final : public http::Forwarder {
 public:
  std::function<Result<std::unique_ptr<http::Response>>(http::Request&)> fn;
  Result<std::unique_ptr<http::Response>> Forward(http::Request& r) override { return fn(r); }
};

}  // namespace velkor::testing
