#include "server/server_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

constexpr const char* kDate = "Thu, 01 Jan 2026 00:00:00 GMT";

// An in-memory connection: records what each Send carried, and fails the
// Sends after the first `good_sends` when that is set.
class MemorySink final : public ResponseSink {
 public:
  Status Send(std::string_view head, std::string_view body) override {
    if (good_sends == 0) return Error::Msg("write: broken pipe");
    if (good_sends > 0) --good_sends;
    sends.push_back(std::string(head).append(body));
    return Status::Ok();
  }
  bool CanTakeOver() const override { return can_take_over; }
  Result<http::TakenConnection> TakeOver() override {
    if (!can_take_over) return ResponseSink::TakeOver();
    http::TakenConnection t;
    t.buffered = "next bytes";
    return t;
  }
  std::string All() const {
    std::string all;
    for (const auto& s : sends) all += s;
    return all;
  }

  std::vector<std::string> sends;
  int good_sends = -1;
  bool can_take_over = false;
};

http::Request MakeRequest(const std::string& method, int minor, bool close = false) {
  http::Request r;
  r.method = method;
  r.proto_major = 1;
  r.proto_minor = minor;
  r.close = close;
  return r;
}

// What the client receives, byte for byte, by request and what the handler
// does; and in how many writes, since a small answer must leave in one.
TEST(ServerWriterTest, FramesTheBodyByVersionLengthAndStatus) {
  const std::string big(3000, 'b');  // beyond what is held back
  struct Case {
    const char* name;
    http::Request req;
    std::function<void(ServerWriter&)> handler;
    std::string want;
    size_t want_sends;
    bool want_close;
  } cases[] = {
      {"small body: a length, one write", MakeRequest("GET", 1), [](ServerWriter& w) { (void)w.Write("hello"); },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: ") + kDate + "\r\n\r\nhello", 1, false},
      {"no body at all", MakeRequest("GET", 1), [](ServerWriter&) {},
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: ") + kDate + "\r\n\r\n", 1, false},
      {"small body in pieces is still whole", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         (void)w.Write("hel");
         (void)w.Write("");
         (void)w.Write("lo");
       },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: ") + kDate + "\r\n\r\nhello", 1, false},
      {"beyond 2 KiB: chunked", MakeRequest("GET", 1), [&](ServerWriter& w) { (void)w.Write(big); },
       std::string("HTTP/1.1 200 OK\r\nDate: ") + kDate + "\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + big +
           "\r\n0\r\n\r\n",
       2, false},
      {"HTTP/1.0 beyond 2 KiB: ends with the connection", MakeRequest("GET", 0),
       [&](ServerWriter& w) { (void)w.Write(big); }, std::string("HTTP/1.1 200 OK\r\nDate: ") + kDate + "\r\n\r\n" + big,
       1, true},
      {"HTTP/1.0 small: kept alive, said so", MakeRequest("GET", 0), [](ServerWriter& w) { (void)w.Write("hi"); },
       std::string("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nDate: ") + kDate +
           "\r\n\r\nhi",
       1, false},
      {"declared length: as it comes", MakeRequest("GET", 1),
       [&](ServerWriter& w) {
         w.header().Set("Content-Length", "3003");
         (void)w.Write("abc");
         (void)w.Write(big);
       },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 3003\r\nDate: ") + kDate + "\r\n\r\nabc" + big, 2, false},
      {"declared length not reached: closes", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         w.header().Set("Content-Length", "5");
         (void)w.Write("abc");
       },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: ") + kDate + "\r\n\r\nabc", 1, true},
      {"client asked to close", MakeRequest("GET", 1, true), [](ServerWriter& w) { (void)w.Write("x"); },
       std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nDate: ") + kDate + "\r\n\r\nx", 1,
       true},
      {"HEAD keeps the declared length, sends no body", MakeRequest("HEAD", 1),
       [](ServerWriter& w) {
         w.header().Set("Content-Length", "5");
         EXPECT_TRUE(w.Write("hello").ok());
       },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: ") + kDate + "\r\n\r\n", 1, false},
      {"304 drops the body's headers", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         w.header().Set("Content-Type", "text/plain");
         w.header().Set("Content-Length", "10");
         w.WriteHeader(304);
       },
       std::string("HTTP/1.1 304 Not Modified\r\nDate: ") + kDate + "\r\n\r\n", 1, false},
      {"204 refuses a body", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         w.header().Set("Transfer-Encoding", "chunked");
         w.WriteHeader(204);
         EXPECT_FALSE(w.Write("x").ok());
       },
       std::string("HTTP/1.1 204 No Content\r\nDate: ") + kDate + "\r\n\r\n", 1, false},
      {"only the first status counts; unknown codes get a phrase", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         w.WriteHeader(599);
         w.WriteHeader(200);
       },
       std::string("HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\nDate: ") + kDate + "\r\n\r\n", 1, false},
      {"a flush commits to chunked and sends what is held", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         (void)w.Write("part");
         EXPECT_TRUE(w.Flush().ok());
         (void)w.Write("more");
       },
       std::string("HTTP/1.1 200 OK\r\nDate: ") + kDate +
           "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n4\r\nmore\r\n0\r\n\r\n",
       3, false},
      {"a flush before any body sends nothing", MakeRequest("GET", 1),
       [](ServerWriter& w) {
         EXPECT_TRUE(w.Flush().ok());
         (void)w.Write("ok");
       },
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: ") + kDate + "\r\n\r\nok", 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ServerWriter w(sink, c.req);
    w.header().Set("Date", kDate);
    c.handler(w);
    EXPECT_TRUE(w.Finish().ok());
    EXPECT_EQ(sink.All(), c.want);
    EXPECT_EQ(sink.sends.size(), c.want_sends);
    EXPECT_EQ(w.close_after(), c.want_close);
  }
}

// Errors the handler must see, each of which leaves the connection unfit for
// another request.
TEST(ServerWriterTest, ErrorsCloseTheConnection) {
  {
    SCOPED_TRACE("more than the declared length");
    MemorySink sink;
    http::Request req = MakeRequest("GET", 1);
    ServerWriter w(sink, req);
    w.header().Set("Content-Length", "2");
    EXPECT_FALSE(w.Write("abc").ok());
    EXPECT_TRUE(sink.sends.empty());
    EXPECT_TRUE(w.close_after());
  }
  {
    SCOPED_TRACE("the connection fails mid-body");
    MemorySink sink;
    sink.good_sends = 1;
    http::Request req = MakeRequest("GET", 1);
    ServerWriter w(sink, req);
    EXPECT_TRUE(w.Write(std::string(3000, 'x')).ok());
    EXPECT_FALSE(w.Write("more").ok());
    EXPECT_TRUE(w.close_after());
  }
}

TEST(ServerWriterTest, TakeOverOnlyBeforeTheAnswerStarts) {
  http::Request req = MakeRequest("CONNECT", 1);
  {
    MemorySink sink;  // a connection that cannot be handed over
    ServerWriter w(sink, req);
    EXPECT_FALSE(w.CanTakeOver());
    EXPECT_FALSE(w.TakeOver().ok());
    EXPECT_FALSE(w.taken());
  }
  {
    MemorySink sink;
    sink.can_take_over = true;
    ServerWriter w(sink, req);
    auto t = w.TakeOver();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->buffered, "next bytes");
    EXPECT_TRUE(w.taken());
    EXPECT_FALSE(w.TakeOver().ok());       // once
    EXPECT_FALSE(w.Write("late").ok());    // the writer no longer owns the socket
    EXPECT_TRUE(w.Finish().ok());
    EXPECT_TRUE(sink.sends.empty());
  }
  {
    MemorySink sink;
    sink.can_take_over = true;
    ServerWriter w(sink, req);
    w.header().Set("Content-Length", "2");
    ASSERT_TRUE(w.Write("ok").ok());
    EXPECT_FALSE(w.TakeOver().ok());  // the answer has begun
    EXPECT_FALSE(w.taken());
  }
}

}  // namespace
}  // namespace velkor::server
