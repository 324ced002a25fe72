// An allocation that fails while one connection is served ends that
// connection and is reported; the server goes on serving every other.
// Allocation failures are injected by replacing the global operator new in
// this test program (its own binary, so no other test sees it): while
// armed, every allocation of at least a given size fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/http_server.h"
#include "testing/socket_util.h"

namespace {
std::atomic<size_t> fail_from{SIZE_MAX};
std::atomic<int> failed_allocations{0};
}  // namespace

// These replace the program's allocation functions, every plain form, so
// that what one allocates with malloc another gives back with free (also
// under a sanitizer that brings forms of its own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n >= fail_from.load(std::memory_order_relaxed)) {
    failed_allocations.fetch_add(1);
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velkor::server {
namespace {

using velkor::testing::Client;

class FnHandler final : public Handler {
 public:
  std::function<void(http::ClientWriter&, http::Request&)> fn;
  void ServeHTTP(http::ClientWriter& w, http::Request& r) override { fn(w, r); }
};

// Fails large allocations while it lives.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t from) { fail_from.store(from); }
  ~FailLargeAllocations() { fail_from.store(SIZE_MAX); }
};

class AllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    handler_.fn = [](http::ClientWriter& w, http::Request& r) {
      if (r.url.path == "/throws") throw std::bad_alloc();
      if (r.url.path == "/allocates") {
        FailLargeAllocations fail(1 << 20);
        std::string huge(4 << 20, 'x');  // fails: the handler's own allocation
        (void)w.Write(huge);
        return;
      }
      (void)w.Write("fine " + r.url.path);
    };
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Shutdown();
    thread_.join();
    EXPECT_EQ(server_.active_connections(), 0);
    SetLogSinkForTest(nullptr);
  }
  std::vector<std::string> Lines() {
    FlushLog();
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Good requests after a failure: one after another on one connection,
  // then from several clients at once; each must get its exact answer.
  void ExpectGoodRequestsServed() {
    Client c(server_.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send("GET http://x/seq" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto resp = c.Read();
      ASSERT_TRUE(resp.ok()) << resp.error().text;
      EXPECT_EQ((*resp)->status, 200);
      EXPECT_EQ(*http::ReadAll(*(*resp)->body), "fine /seq" + std::to_string(i));
    }
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        Client k(server_.port());
        const std::string path = "/par" + std::to_string(i);
        if (!k.Send("GET http://x" + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return;
        auto resp = k.Read();
        if (resp.ok() && (*resp)->status == 200 && *http::ReadAll(*(*resp)->body) == "fine " + path) right++;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(right.load(), 8);
  }

  FnHandler handler_;
  HttpServer server_{handler_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AllocFailureTest, FailedAllocationEndsOnlyItsConnection) {
  // A 256 KiB request line: reading it needs a buffer of that size, before
  // any handler runs.
  const std::string long_target = "GET http://x/" + std::string(256 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    size_t fail_from;  // SIZE_MAX: nothing armed from the outside
  } cases[] = {
      {"the handler throws bad_alloc", "GET http://x/throws HTTP/1.1\r\nHost: x\r\n\r\n", SIZE_MAX},
      {"an allocation of the handler fails", "GET http://x/allocates HTTP/1.1\r\nHost: x\r\n\r\n", SIZE_MAX},
      {"an allocation fails while the request is read", long_target, 128 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed_before = failed_allocations.load();
    const size_t lines_before = Lines().size();
    {
      Client bad(server_.port());
      ASSERT_TRUE(bad.ok());
      FailLargeAllocations fail(c.fail_from);
      ASSERT_TRUE(bad.Send(c.request));
      EXPECT_EQ(bad.ReadToEnd(), "");  // closed, no answer
    }
    if (c.fail_from != SIZE_MAX || std::string(c.name).find("allocation") != std::string::npos) {
      EXPECT_GT(failed_allocations.load(), failed_before);
    }
    std::vector<std::string> lines = Lines();
    ASSERT_GT(lines.size(), lines_before);
    EXPECT_NE(lines.back().find("http: panic serving"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("bad_alloc"), std::string::npos) << lines.back();
    ExpectGoodRequestsServed();
  }
}

}  // namespace
}  // namespace velkor::server
