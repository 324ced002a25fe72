// Waiting in tests for something another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velkor::testing {

// Waits up to 10 s for `done`, looking every 2 ms; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace velkor::testing
