#include "server/http_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/fiber.h"
#include "base/log.h"

#include "testing/socket_util.h"
#include "testing/wait_util.h"

namespace velkor::server {
namespace {

using velkor::testing::Client;

class FnHandler final : public Handler {
 public:
  std::function<void(http::ClientWriter&, http::Request&)> fn;
  void ServeHTTP(http::ClientWriter& w, http::Request& r) override { fn(w, r); }
};

int MaxRunnable() { return WorkerPool::MaxRunnable(); }
using velkor::testing::WaitUntil;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Shutdown();
    thread_.join();
    EXPECT_EQ(server_.active_connections(), 0);
  }
  FnHandler handler_;
  HttpServer server_{handler_};
  std::thread thread_;
};

TEST_F(ServerTest, FramingByVersionAndSize) {
  std::string big(10000, 'b');
  handler_.fn = [&](http::ClientWriter& w, http::Request& r) {
    if (r.url.path == "/small") (void)w.Write("hello");
    if (r.url.path == "/big") (void)w.Write(big);
    if (r.url.path == "/declared") {
      w.header().Set("Content-Length", "3");
      (void)w.Write("abc");
    }
  };
  Client c(server_.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET http://x/small HTTP/1.1\r\nHost: x\r\n\r\nGET http://x/big HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET http://x/none HTTP/1.1\r\nHost: x\r\n\r\nGET http://x/declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto small = c.Read();
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->headers.Get("Content-Length"), "5");
  EXPECT_FALSE((*small)->headers.Get("Date").empty());
  EXPECT_EQ(*http::ReadAll(*(*small)->body), "hello");
  auto chunked = c.Read();
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ((*chunked)->transfer_encoding, std::vector<std::string>{"chunked"});
  EXPECT_EQ(*http::ReadAll(*(*chunked)->body), big);
  auto none = c.Read();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->status, 200);
  EXPECT_EQ((*none)->headers.Get("Content-Length"), "0");
  EXPECT_EQ(*http::ReadAll(*(*none)->body), "");
  auto declared = c.Read();
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(*http::ReadAll(*(*declared)->body), "abc");

  // HTTP/1.0 without a length: the body runs to the end of the connection.
  Client old(server_.port());
  ASSERT_TRUE(old.Send("GET http://x/big HTTP/1.0\r\n\r\n"));
  std::string all = old.ReadToEnd();
  EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - big.size()), big);
}

// A handler whose body pauses flushes: what the writer held back reaches the
// client while the handler waits, framed as a body of unknown length.
TEST_F(ServerTest, FlushSendsWhatIsHeldWhileTheHandlerWaits) {
  struct Case {
    const char* version;
    bool want_chunked;
  } cases[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::mutex mu;
    std::condition_variable cv;
    bool client_has_it = false;
    std::atomic<bool> in_time{false};
    handler_.fn = [&](http::ClientWriter& w, http::Request&) {
      (void)w.Write("tick");
      (void)w.Flush();
      {
        std::unique_lock<std::mutex> lock(mu);
        in_time = cv.wait_for(lock, std::chrono::seconds(10), [&] { return client_has_it; });
      }
      (void)w.Write("tock");
    };
    Client cl(server_.port());
    ASSERT_TRUE(cl.Send(std::string("GET http://x/p ") + c.version + "\r\nHost: x\r\n\r\n"));
    auto resp = cl.Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->transfer_encoding.size() == 1, c.want_chunked);
    EXPECT_FALSE((*resp)->headers.Has("Content-Length"));
    char buf[4];
    size_t got = 0;
    while (got < sizeof buf) {
      auto n = (*resp)->body->Read(std::span<char>(buf + got, sizeof buf - got));
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    EXPECT_EQ(std::string(buf, got), "tick");
    {
      std::lock_guard<std::mutex> lock(mu);
      client_has_it = true;
    }
    cv.notify_all();
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "tock");
    EXPECT_TRUE(in_time.load()) << "the held bytes waited for the handler";
  }
}

TEST_F(ServerTest, RefusalsCloseTheConnection) {
  handler_.fn = [](http::ClientWriter& w, http::Request&) { (void)w.Write("x"); };
  struct Case {
    const char* name;
    std::string request;
    std::string want_status;
  } cases[] = {
      {"malformed line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header", "GET http://x/ HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad length", "POST http://x/ HTTP/1.1\r\nContent-Length: zz\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"version 3", "GET http://x/ HTTP/3.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"too large", "GET http://x/ HTTP/1.1\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(server_.port());
    ASSERT_TRUE(cl.Send(c.request));
    std::string got = cl.ReadToEnd();
    EXPECT_EQ(got.substr(0, c.want_status.size()), c.want_status);
  }
}

TEST_F(ServerTest, PrefaceReachesHandlerAndGetsEmpty200) {
  int calls = 0;
  handler_.fn = [&](http::ClientWriter&, http::Request& r) {
    ++calls;
    EXPECT_EQ(r.method, "PRI");
    EXPECT_EQ(r.proto_major, 2);
  };
  Client c(server_.port());
  ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "");
  EXPECT_EQ(calls, 1);
}

TEST_F(ServerTest, ExpectContinueAndBodyDrainedForNextRequest) {
  handler_.fn = [](http::ClientWriter& w, http::Request& r) {
    if (r.url.path == "/read") {
      auto body = http::ReadAll(*r.body);
      (void)w.Write(body.ok() ? *body : "fail");
    }
    // "/skip" leaves its body unread; the server must skip it.
  };
  Client c(server_.port());
  ASSERT_TRUE(c.Send("POST http://x/read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim.ok());
  EXPECT_EQ((*interim)->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "data");
  ASSERT_TRUE(c.Send("POST http://x/skip HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345GET http://x/read HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(c.Read().ok());
  auto next = c.Read();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*http::ReadAll(*(*next)->body), "");
}

TEST_F(ServerTest, NoBodyStatusesAndHead) {
  handler_.fn = [](http::ClientWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "text/html");
    w.header().Set("Content-Length", r.url.path == "/304" ? "0" : "10");
    w.WriteHeader(r.url.path == "/304" ? 304 : 200);
    (void)w.Write(r.url.path == "/304" ? "" : "0123456789");
  };
  Client c(server_.port());
  ASSERT_TRUE(c.Send("GET http://x/304 HTTP/1.1\r\n\r\nHEAD http://x/h HTTP/1.1\r\n\r\nGET http://x/after HTTP/1.1\r\n\r\n"));
  auto nm = c.Read();
  ASSERT_TRUE(nm.ok());
  EXPECT_EQ((*nm)->status, 304);
  EXPECT_FALSE((*nm)->headers.Has("Content-Type"));
  EXPECT_FALSE((*nm)->headers.Has("Content-Length"));
  auto head = c.Read("HEAD");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)->headers.Get("Content-Length"), "10");
  auto after = c.Read();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*http::ReadAll(*(*after)->body), "0123456789");
}

TEST_F(ServerTest, TakeOverHandsTheSocketAndBufferedBytes) {
  handler_.fn = [](http::ClientWriter& w, http::Request&) {
    ASSERT_TRUE(w.CanTakeOver());
    auto t = w.TakeOver();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->buffered, "early");
    (void)t->conn->WriteAll("raw bytes");
  };
  Client c(server_.port());
  ASSERT_TRUE(c.Send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\nearly"));
  EXPECT_EQ(c.ReadToEnd(), "raw bytes");
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  handler_.fn = [](http::ClientWriter& w, http::Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("boom");
    (void)w.Write("fine");
  };
  Client bad(server_.port());
  ASSERT_TRUE(bad.Send("GET http://x/boom HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(bad.ReadToEnd(), "");
  Client good(server_.port());
  ASSERT_TRUE(good.Send("GET http://x/ok HTTP/1.1\r\n\r\n"));
  auto resp = good.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "fine");
}

// A request that carries both a length and a transfer coding is framed by
// the coding, answered, and its connection closed: what follows its body
// may be a request smuggled past another server that believed the length.
TEST_F(ServerTest, LengthBesideATransferCodingClosesAfterTheAnswer) {
  handler_.fn = [](http::ClientWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    (void)w.Write("got " + r.url.path + " [" + (body.ok() ? *body : std::string("?")) + "]");
  };
  const std::string smuggled = "GET http://x/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
    bool closes;
  } cases[] = {
      {"length, then chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"chunked, then length", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", false},
      {"length alone", "Content-Length: 3\r\n", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    ASSERT_TRUE(client.Send("POST http://x/first HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body + smuggled));
    auto first = client.Read();
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(*http::ReadAll(*(*first)->body), "got /first [abc]");
    EXPECT_EQ((*first)->close, c.closes);
    if (c.closes) {
      EXPECT_EQ(client.ReadToEnd(), "");  // the bytes after the body are never served
      continue;
    }
    auto next = client.Read();
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(*http::ReadAll(*(*next)->body), "got /smuggled []");
  }
  // Good requests after it, one after another and at once.
  Client again(server_.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(again.Send("GET http://x/n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = again.Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "got /n" + std::to_string(i) + " []");
  }
  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      Client k(server_.port());
      const std::string path = "/p" + std::to_string(i);
      if (!k.Send("GET http://x" + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
      auto resp = k.Read();
      if (resp.ok() && *http::ReadAll(*(*resp)->body) == "got " + path + " []") right++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), 6);
}

TEST_F(ServerTest, WorkersAreReusedAndShutdownEndsIdleOnes) {
  std::mutex mu;
  std::set<std::thread::id> served_by;
  handler_.fn = [&](http::ClientWriter& w, http::Request&) {
    std::lock_guard<std::mutex> lock(mu);
    served_by.insert(std::this_thread::get_id());
    (void)w.Write("ok");
  };
  for (int i = 0; i < 6; ++i) {
    Client c(server_.port());
    ASSERT_TRUE(c.Send("GET http://x/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.ReadToEnd().find("\r\n\r\nok"), std::string::npos);
  }
  {
    // One connection after another: no thread per connection.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_LE(served_by.size(), 2u);
  }
  EXPECT_GE(server_.worker_threads(), 1);
  // Idle workers wait far longer than this for work; shutting down must end
  // them at once rather than wait it out.
  auto start = std::chrono::steady_clock::now();
  server_.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server_.worker_threads(), 0);
}

// Keep-alive connections between requests wait without a thread of their
// own, and each is served again when its client sends more.
TEST_F(ServerTest, WaitingConnectionsHoldNoThreadAndAreServedAgain) {
  handler_.fn = [](http::ClientWriter& w, http::Request& r) { (void)w.Write("path " + r.url.path); };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(server_.port()));
    ASSERT_TRUE(clients.back()->Send("GET http://x/a" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = clients.back()->Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "path /a" + std::to_string(i));
  }
  EXPECT_EQ(server_.active_connections(), 40);
  EXPECT_LE(server_.worker_threads(), 4);
  // Second requests, in reverse order.
  for (int i = 39; i >= 0; --i) {
    ASSERT_TRUE(clients[i]->Send("GET http://x/b" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 40; ++i) {
    auto resp = clients[i]->Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "path /b" + std::to_string(i));
  }
}

// A handler that waits on its client (here for a request body that is slow
// to come) keeps its worker; ready connections, waiting and new ones, are
// still served meanwhile, whatever the number of processors.
// Handlers that wait do not stall other connections, however they wait: a
// wait on sockets (a client's body, an origin's answer: a poll) suspends
// the handler's fiber and holds no thread; a wait the server cannot
// suspend (marked, as a disk's) holds its thread, and another worker takes
// its place, to park again once it is not needed.
TEST_F(ServerTest, WaitingHandlersDoNotStallOtherConnections) {
  enum class Wait { kClientBody, kPolledSocket, kMarkedBlocking };
  struct Case {
    const char* name;
    Wait wait;
    bool holds_thread;  // with fibers
  } cases[] = {
      {"reads its client's body", Wait::kClientBody, false},
      {"polls a socket", Wait::kPolledSocket, false},
      {"blocks under a mark", Wait::kMarkedBlocking, true},
  };
  const int max_runnable = MaxRunnable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // More slow clients than workers may run at once, so that some of the
    // workers that waited are surplus when they are back. The test writes a
    // byte to release each waiting handler of the last two kinds, each on
    // a socket of its own.
    const int slow_clients = max_runnable + 4;
    std::vector<std::array<int, 2>> release(static_cast<size_t>(slow_clients));
    for (auto& pair : release) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    std::atomic<int> waiting{0};
    handler_.fn = [&](http::ClientWriter& w, http::Request& r) {
      if (r.url.path != "/slow") {
        (void)w.Write("done " + r.url.path);
        return;
      }
      const int fd = release[static_cast<size_t>(waiting++)][1];
      std::string got = "nothing";
      if (c.wait == Wait::kClientBody) {
        auto body = http::ReadAll(*r.body);
        if (body.ok()) got = *body;
      } else {
        pollfd p{fd, POLLIN, 0};
        int ready;
        if (c.wait == Wait::kPolledSocket) {
          ready = BlockingPoll(&p, 1, -1);
        } else {
          BlockingScope marked;
          ready = ::poll(&p, 1, -1);
        }
        char b = 0;
        if (ready == 1 && (p.revents & POLLIN) != 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 1) got = "body";
      }
      (void)w.Write("got " + got);
    };
    Client waiting_client(server_.port());
    ASSERT_TRUE(waiting_client.Send("GET http://x/first HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = waiting_client.Read();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*http::ReadAll(*(*first)->body), "done /first");

    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < slow_clients; ++i) {
      slow.push_back(std::make_unique<Client>(server_.port()));
      ASSERT_TRUE(slow.back()->Send("POST http://x/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
    }
    WaitUntil([&] { return waiting.load() >= slow_clients; });
    ASSERT_EQ(waiting.load(), slow_clients);
    ASSERT_TRUE(waiting_client.Send("GET http://x/again HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto again = waiting_client.Read();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*http::ReadAll(*(*again)->body), "done /again");
    Client fresh(server_.port());
    ASSERT_TRUE(fresh.Send("GET http://x/new HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = fresh.Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "done /new");
    if (c.holds_thread) {
      EXPECT_GT(server_.worker_threads(), max_runnable);
    } else {
      EXPECT_LE(server_.worker_threads(), max_runnable);  // every waiting handler is suspended
    }

    for (auto& client : slow) ASSERT_TRUE(client->Send("body"));
    for (auto& pair : release) ASSERT_EQ(::send(pair[0], "x", 1, 0), 1);
    for (auto& client : slow) {
      auto r = client->Read();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*http::ReadAll(*(*r)->body), "got body");
    }
    // The workers that waited are surplus once back; with nothing left to
    // serve they park rather than stay runnable beside the others.
    WaitUntil([&] { return server_.worker_threads() - server_.parked_workers() <= max_runnable; });
    EXPECT_LE(server_.worker_threads() - server_.parked_workers(), max_runnable);
    for (auto& pair : release) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
}

// A handler's wait on sockets, suspended on its fiber, ends as poll's
// would: with the socket's report once it is ready, and with nothing once
// its time is up; many such waits at once take no thread of their own.
TEST_F(ServerTest, SuspendedWaitsEndAsPollWould) {
  const int handlers = 24;
  std::vector<std::array<int, 2>> release(handlers + 1);  // the last for the timed wait
  for (auto& pair : release) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
  std::atomic<int> started{0};
  handler_.fn = [&](http::ClientWriter& w, http::Request& r) {
    const int fd = release[static_cast<size_t>(started++)][1];
    pollfd p{fd, POLLIN, 0};
    const int timeout = r.url.path == "/timed" ? 50 : -1;
    const auto begun = std::chrono::steady_clock::now();
    const int ready = BlockingPoll(&p, 1, timeout);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::string out = "ready=" + std::to_string(ready) + " in=" + std::to_string((p.revents & POLLIN) != 0);
    if (r.url.path == "/timed") out += waited.count() >= 50 ? " waited" : " early";
    (void)w.Write(out);
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < handlers; ++i) {
    clients.push_back(std::make_unique<Client>(server_.port()));
    ASSERT_TRUE(clients.back()->Send("GET http://x/ready HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  WaitUntil([&] { return started.load() >= handlers; });
  ASSERT_EQ(started.load(), handlers);
  EXPECT_LE(server_.worker_threads(), MaxRunnable());
  // A timed wait among them ends on its own, with nothing ready.
  Client timed(server_.port());
  ASSERT_TRUE(timed.Send("GET http://x/timed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto t = timed.Read();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*http::ReadAll(*(*t)->body), "ready=0 in=0 waited");
  for (int i = 0; i < handlers; ++i) ASSERT_EQ(::send(release[static_cast<size_t>(i)][0], "x", 1, 0), 1);
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*http::ReadAll(*(*r)->body), "ready=1 in=1");
  }
  for (auto& pair : release) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// A task that answers each line its client sends with "echo: <line>" and
// waits again; it ends when the client ends.
class EchoTask final : public ReadyTask {
 public:
  EchoTask(std::unique_ptr<http::FdStream> conn, ReadyWaiter* waiter, std::atomic<int>& ended)
      : conn_(std::move(conn)), waiter_(waiter), ended_(ended) {}
  ~EchoTask() override { ++ended_; }
  int fd() const override { return conn_->fd(); }
  void Resume(std::unique_ptr<ReadyTask> self) override {
    char buf[256];
    ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;  // the end (or a failure): the task is done
    if (!conn_->WriteAll("echo: " + std::string(buf, static_cast<size_t>(n))).ok()) return;
    std::unique_ptr<ReadyTask> back = waiter_->WaitReadable(std::move(self));
    if (back != nullptr) ++refused_;
  }
  static inline std::atomic<int> refused_{0};

 private:
  std::unique_ptr<http::FdStream> conn_;
  ReadyWaiter* waiter_;
  std::atomic<int>& ended_;
};

// Ready connections a worker takes together are not held up by one of
// them whose handler waits: the others go back to the waiting set for
// another worker, whether they are connections or waiting tasks (a
// taken-over connection whose client has sent).
TEST(ServerBatchTest, ConnectionsTakenTogetherDoNotWaitBehindABlockedOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::atomic<int> ended{0};
  FnHandler handler;
  handler.fn = [&](http::ClientWriter& w, http::Request& r) {
    if (r.method == "CONNECT") {
      auto t = w.TakeOver();
      ASSERT_TRUE(t.ok());
      ASSERT_TRUE(t->conn->WriteAll("armed\n").ok());
      auto task = std::make_unique<EchoTask>(std::move(t->conn), t->waiter, ended);
      task->in_waiting_set = t->in_waiting_set;
      task->in_newcomers_set = t->in_newcomers_set;
      EXPECT_EQ(t->waiter->WaitReadable(std::move(task)), nullptr);
      return;
    }
    if (r.url.path == "/hold") {
      // Busy without a blocking mark: the only worker stays on this request
      // while the next two arrive.
      std::unique_lock<std::mutex> lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      (void)w.Write("held");
      return;
    }
    if (r.url.path == "/slow") {
      auto body = http::ReadAll(*r.body);
      (void)w.Write("got " + (body.ok() ? *body : std::string("nothing")));
      return;
    }
    (void)w.Write("fast");
  };
  timeval limit{10, 0};  // a failure reads a timeout instead of hanging
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "waiting task" : "connection");
    holding = release = false;
    // A server of its own: it starts with one worker.
    HttpServer server{handler};
    ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
    std::thread serving([&] { (void)server.Serve(); });
    struct Stop {
      HttpServer& s;
      std::thread& t;
      ~Stop() {
        s.Shutdown();
        t.join();
      }
    } stop{server, serving};
    // The waiting task, armed before the worker is held.
    std::unique_ptr<Client> echo;
    if (task) {
      echo = std::make_unique<Client>(server.port());
      ASSERT_EQ(::setsockopt(echo->conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
      ASSERT_TRUE(echo->Send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"));
      char buf[6];
      ASSERT_EQ(*echo->reader->Read(buf, sizeof buf), 6u);
      ASSERT_TRUE(WaitUntil([&] { return server.active_connections() == 1; }));
    }
    Client hold(server.port());
    ASSERT_TRUE(hold.Send("GET http://x/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    const int held = server.active_connections();
    // The slow one first, so that it is served first of the two.
    Client slow(server.port());
    ASSERT_TRUE(slow.Send("POST http://x/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return server.active_connections() == held + 1; }));
    std::unique_ptr<Client> fast;
    if (task) {
      ASSERT_TRUE(echo->Send("ping"));
    } else {
      fast = std::make_unique<Client>(server.port());
      ASSERT_EQ(::setsockopt(fast->conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
      ASSERT_TRUE(fast->Send("GET http://x/fast HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(WaitUntil([&] { return server.active_connections() == held + 2; }));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    auto held_answer = hold.Read();
    ASSERT_TRUE(held_answer.ok());
    EXPECT_EQ(*http::ReadAll(*(*held_answer)->body), "held");
    // The slow request's handler now waits for its body; the other is
    // answered meanwhile.
    if (task) {
      std::string got(10, '\0');
      size_t have = 0;
      while (have < got.size()) {
        auto n = echo->reader->Read(got.data() + have, got.size() - have);
        ASSERT_TRUE(n.ok() && *n > 0) << "the task was not resumed while the slow handler waited";
        have += *n;
      }
      EXPECT_EQ(got, "echo: ping");
    } else {
      auto answer = fast->Read();
      ASSERT_TRUE(answer.ok()) << answer.error().text;
      EXPECT_EQ(*http::ReadAll(*(*answer)->body), "fast");
    }
    ASSERT_TRUE(slow.Send("body"));
    auto got = slow.Read();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*http::ReadAll(*(*got)->body), "got body");
  }
}

// A taken-over connection that waits through the server holds no worker
// while it waits, is resumed each time its client sends, and counts as open
// until it ends.
TEST_F(ServerTest, WaitingTasksHoldNoThreadAndResumeWhenReadable) {
  std::atomic<int> ended{0};
  std::atomic<int> taken{0};
  handler_.fn = [&](http::ClientWriter& w, http::Request&) {
    auto t = w.TakeOver();
    ASSERT_TRUE(t.ok());
    ASSERT_NE(t->waiter, nullptr);
    ASSERT_TRUE(t->conn->WriteAll("armed\n").ok());
    auto task = std::make_unique<EchoTask>(std::move(t->conn), t->waiter, ended);
    // Every other connection starts with the wrong word on whether its
    // socket is in the waiting set: the set copes either way.
    task->in_waiting_set = t->in_waiting_set == (++taken % 2 == 0);
    auto back = t->waiter->WaitReadable(std::move(task));
    EXPECT_EQ(back, nullptr);
  };
  constexpr int kClients = 30;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server_.port()));
    ASSERT_TRUE(clients.back()->Send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"));
    char buf[6];
    ASSERT_EQ(*clients.back()->reader->Read(buf, sizeof buf), 6u);
    ASSERT_EQ(std::string(buf, 6), "armed\n");
  }
  // The last handler may still be on its way out after its "armed": its
  // connection counts until then, beside the task that took it over.
  WaitUntil([&] { return server_.active_connections() == kClients; });
  EXPECT_EQ(server_.active_connections(), kClients);
  EXPECT_LE(server_.worker_threads(), 4);
  for (int round = 0; round < 2; ++round) {
    for (int i = kClients - 1; i >= 0; --i) ASSERT_TRUE(clients[i]->Send("ping " + std::to_string(i)));
    for (int i = 0; i < kClients; ++i) {
      std::string want = "echo: ping " + std::to_string(i);
      std::string got(want.size(), '\0');
      size_t have = 0;
      while (have < got.size()) {
        auto n = clients[i]->reader->Read(got.data() + have, got.size() - have);
        ASSERT_TRUE(n.ok() && *n > 0);
        have += *n;
      }
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(ended.load(), 0);
  clients.resize(kClients / 2);  // these clients end: so do their tasks
  // A task ends inside its resumption and stops counting once that returns.
  WaitUntil([&] { return ended.load() >= kClients / 2 && server_.active_connections() == kClients / 2; });
  EXPECT_EQ(ended.load(), kClients / 2);
  EXPECT_EQ(server_.active_connections(), kClients / 2);
  EXPECT_LE(server_.worker_threads(), 4);

  // Shutting down ends the tasks still waiting: each reads the end of its
  // socket, and its client sees the connection close.
  server_.Shutdown();
  EXPECT_EQ(ended.load(), kClients);
  EXPECT_EQ(server_.active_connections(), 0);
  for (auto& c : clients) EXPECT_EQ(c->ReadToEnd(), "");
  EXPECT_EQ(EchoTask::refused_.load(), 0);
  // And a task offered afterwards comes back at once.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  auto late = std::make_unique<EchoTask>(std::make_unique<http::FdStream>(sv[0]), nullptr, ended);
  EXPECT_NE(server_.WaitReadable(std::move(late)), nullptr);
}

TEST_F(ServerTest, AbortedResponseIsNotEndedAsWhole) {
  handler_.fn = [](http::ClientWriter& w, http::Request&) {
    (void)w.Write(std::string(5000, 'x'));
    w.Abort();
  };
  Client c(server_.port());
  ASSERT_TRUE(c.Send("GET http://x/ HTTP/1.1\r\n\r\n"));
  std::string all = c.ReadToEnd();
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(all.find("\r\n0\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velkor::server

namespace velkor::server {
namespace {

// With no descriptor left for accept(), the server backs off 5 ms, then
// 10 ms, ... and serves again once descriptors are free.
TEST(AcceptBackoffTest, TemporaryFailuresBackOffAndRecover) {
  FnHandler handler;
  handler.fn = [](http::ClientWriter& w, http::Request&) { (void)w.Write("served"); };
  HttpServer server(handler);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  std::thread serving([&] { (void)server.Serve(); });

  // Leave room for exactly one more descriptor: the client's socket. Another
  // thread of the process may hold a descriptor for a moment (glibc and the
  // sanitizers' runtimes read files of their own), which would leave none
  // for the client: then try again.
  int client = -1;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  for (int attempt = 0; attempt < 100 && client < 0; ++attempt) {
    int probe = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    client = velkor::testing::ConnectLoopback(server.port());
    if (client < 0) {
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
      std::this_thread::yield();
    }
  }
  bool saw_two = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    saw_two = cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; });
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(saw_two);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(lines[0].find("http: Accept error: too many open files; retrying in 5ms"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("retrying in 10ms"), std::string::npos) << lines[1];
  }
  // Descriptors are back: the waiting connection is served.
  http::FdStream conn(client);
  ASSERT_TRUE(conn.WriteAll("GET http://x/ HTTP/1.1\r\n\r\n").ok());
  auto reader = std::make_shared<http::BufferedReader>(&conn, 4096);
  auto resp = http::ReadResponse(reader, "GET");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "served");
  server.Shutdown();
  serving.join();
  SetLogSinkForTest(nullptr);
}

}  // namespace
}  // namespace velkor::server
