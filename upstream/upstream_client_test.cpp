#include "upstream/upstream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "http/url.h"
#include "runtime/worker_pool.h"
#include "testing/wait_util.h"
#include "upstream/test_origin.h"
#ifdef VELKOR_UPSTREAM_H2_TESTS
#include "upstream/h2_origin.h"
#endif

namespace velkor::upstream {
namespace {

using testing::Conn;
using testing::Event;
using testing::Gzip;
using testing::RawRequest;
using testing::ServeEach;
using testing::TestCa;
using testing::TestOrigin;
using velkor::testing::WaitUntil;

const std::string kDefaultUserAgent = "User-Agent: velkor/" VELKOR_VERSION;

UpstreamOptions Direct() {
  UpstreamOptions o;
  o.ProxyEnvironment = ProxyEnv{};
  return o;
}

http::Request MakeRequest(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::unique_ptr<http::BodyReader> body = nullptr, int64_t content_length = 0) {
  http::Request req;
  req.method = method;
  auto parsed = http::ParseRequestTarget(url, false);
  EXPECT_TRUE(parsed.ok()) << url;
  if (parsed.ok()) req.url = *parsed;
  req.target = url;
  req.host = req.url.host;
  for (auto& [name, value] : headers) req.headers.Add(name, value);
  req.body = body ? std::move(body) : std::make_unique<http::BytesBody>(std::string());
  req.content_length = content_length;
  return req;
}

std::string ReadBody(http::Response& resp) {
  auto all = http::ReadAll(*resp.body);
  EXPECT_TRUE(all.ok()) << all.error().text;
  return all.ok() ? *all : std::string();
}

// What the origin saw of each request.
struct Seen {
  std::mutex mu;
  std::vector<std::string> request_lines;
  std::vector<std::vector<std::string>> headers;
  std::vector<std::string> bodies;

  void Add(const RawRequest& r, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu);
    request_lines.push_back(r.request_line);
    headers.push_back(r.header_lines);
    bodies.push_back(body);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return request_lines.size();
  }
};

// A request body fed by the test while the client sends it.
class QueueBody final : public http::BodyReader {
 public:
  void Push(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_.push_back(std::move(s));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !pieces_.empty() || ended_; })) {
      return Error::Of(ErrorCode::kTimeout, "test body starved");
    }
    if (pieces_.empty()) return size_t{0};
    std::string& front = pieces_.front();
    size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
};

class UpstreamClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The TLS origin writes through OpenSSL's socket BIO, which does not
    // ask for MSG_NOSIGNAL; a client that hung up must not kill the tests.
    ::signal(SIGPIPE, SIG_IGN);
    InitCurlOnce();
  }
};

TEST_F(UpstreamClientTest, SendsExactlyTheRequestHeaders) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want;  // after the Host line
  };
  const Case cases[] = {
      {"default User-Agent and gzip",
       "GET",
       {{"Accept-Language", "en"}, {"X-Multi", "a"}, {"X-Multi", "b"}, {"Cookie", "c=1"}},
       {"Accept-Language: en", "X-Multi: a", "X-Multi: b", "Cookie: c=1", kDefaultUserAgent,
        "Accept-Encoding: gzip"}},
      {"own User-Agent, Accept and coding",
       "GET",
       {{"User-Agent", "tool/1"}, {"Accept", "text/html"}, {"Accept-Encoding", "br"}},
       {"User-Agent: tool/1", "Accept: text/html", "Accept-Encoding: br"}},
      {"empty User-Agent sends none", "GET", {{"User-Agent", ""}}, {"Accept-Encoding: gzip"}},
      {"Range: no gzip", "GET", {{"Range", "bytes=0-1"}}, {"Range: bytes=0-1", kDefaultUserAgent}},
      {"HEAD: no gzip", "HEAD", {}, {kDefaultUserAgent}},
      {"empty value kept", "GET", {{"X-Empty", ""}}, {"X-Empty: ", kDefaultUserAgent, "Accept-Encoding: gzip"}},
      {"DELETE without body", "DELETE", {}, {kDefaultUserAgent, "Accept-Encoding: gzip"}},
      {"POST without body gets a zero length", "POST", {},
       {kDefaultUserAgent, "Accept-Encoding: gzip", "Content-Length: 0"}},
  };
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
    seen.Add(r, body);
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  }));
  UpstreamClient client(Direct());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    http::Request req = MakeRequest(c.method, origin.Url("/p/../q?x=1"), c.headers);
    req.host = "virtual.test:8080";
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ((*resp)->status, 204);
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.request_lines.size(), i + 1);
    EXPECT_EQ(seen.request_lines[i], c.method + " /p/../q?x=1 HTTP/1.1");
    std::vector<std::string> want = {"Host: virtual.test:8080"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(seen.headers[i], want);
  }
}

// Transfers reuse libcurl's handles: what one request set (an upload, a
// HEAD, a custom method) must not reach the next one on the same handle.
TEST_F(UpstreamClientTest, OneRequestsSettingsNeverReachTheNext) {
  struct Step {
    std::string method;
    std::string body;
    std::string want_line;
    std::string want_body_seen;
    std::string want_answer;  // the body the client reads back
  };
  const Step steps[] = {
      {"PUT", "abc", "PUT /r HTTP/1.1", "abc", "answer"},
      {"GET", "", "GET /r HTTP/1.1", "", "answer"},
      {"HEAD", "", "HEAD /r HTTP/1.1", "", ""},
      {"GET", "", "GET /r HTTP/1.1", "", "answer"},
      {"PATCH", "xy", "PATCH /r HTTP/1.1", "xy", "answer"},
      {"DELETE", "", "DELETE /r HTTP/1.1", "", "answer"},
  };
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
    seen.Add(r, body);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer");
  }));
  UpstreamClient client(Direct());
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(st.want_line);
    http::Request req = MakeRequest(st.method, origin.Url("/r"), {}, std::make_unique<http::BytesBody>(st.body),
                                    static_cast<int64_t>(st.body.size()));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), st.want_answer);
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.request_lines.size(), i + 1);
    EXPECT_EQ(seen.request_lines[i], st.want_line);
    EXPECT_EQ(seen.bodies[i], st.want_body_seen);
    const auto& h = seen.headers[i];
    bool has_length = std::any_of(h.begin(), h.end(), [](const std::string& l) { return l.rfind("Content-Length", 0) == 0; });
    EXPECT_EQ(has_length, !st.body.empty()) << "Content-Length on a request without a body, or missing";
  }
}

TEST_F(UpstreamClientTest, StreamsTheRequestBody) {
  struct Case {
    const char* name;
    int64_t content_length;
    std::string want_framing;
  };
  const Case cases[] = {
      {"known length", 11, "Content-Length: 11"},
      {"unknown length goes chunked", -1, "Transfer-Encoding: chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event got_first;
    Seen seen;
    TestOrigin origin([&](Conn& conn) {
      auto req = conn.ReadRequest();
      if (!req.ok()) return;
      std::string body;
      char buf[64];
      while (body.size() < 6) {
        auto n = req->body->Read(buf);
        if (!n.ok() || *n == 0) return;
        body.append(buf, *n);
      }
      got_first.Set();
      auto rest = http::ReadAll(*req->body);
      if (!rest.ok()) return;
      body += *rest;
      seen.Add(*req, body);
      (void)conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    auto feed = std::make_unique<QueueBody>();
    QueueBody* q = feed.get();
    bool first_arrived_alone = false;
    std::thread feeder([&] {
      q->Push("hello ");
      first_arrived_alone = got_first.Wait();
      q->Push("world");
      q->End();
    });
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("PUT", origin.Url("/upload"), {}, std::move(feed), c.content_length);
    if (c.content_length >= 0) req.headers.Set("Content-Length", std::to_string(c.content_length));
    auto resp = client.Forward(req);
    feeder.join();
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_TRUE(first_arrived_alone) << "the origin got nothing before the whole body was there";
    EXPECT_EQ(ReadBody(**resp), "hello world");
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.headers.size(), 1u);
    const auto& h = seen.headers[0];
    EXPECT_NE(std::find(h.begin(), h.end(), c.want_framing), h.end());
    for (const auto& line : h) EXPECT_NE(line.rfind("Expect", 0), 0u) << line;
  }
}

TEST_F(UpstreamClientTest, ExpectContinueIsHonouredAndInterimAnswersSkipped) {
  struct Case {
    const char* name;
    bool origin_sends_continue;
  };
  for (const Case& c : {Case{"origin sends 100", true}, Case{"origin silent: body after the wait", false}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TestOrigin origin([&](Conn& conn) {
      auto req = conn.ReadRequest();
      if (!req.ok()) return;
      if (c.origin_sends_continue && !conn.Write("HTTP/1.1 100 Continue\r\n\r\n").ok()) return;
      auto body = http::ReadAll(*req->body);
      if (!body.ok()) return;
      seen.Add(*req, *body);
      (void)conn.Write("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok");
    });
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("POST", origin.Url("/e"), {{"Expect", "100-continue"}, {"Content-Length", "4"}},
                                    std::make_unique<http::BytesBody>("data"), 4);
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ((*resp)->status, 201);
    EXPECT_EQ((*resp)->status_text, "Created");
    EXPECT_EQ((*resp)->headers.Get("X-Final"), "yes");
    EXPECT_FALSE((*resp)->headers.Has("Link"));
    EXPECT_EQ(ReadBody(**resp), "ok");
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.bodies.size(), 1u);
    EXPECT_EQ(seen.bodies[0], "data");
    const auto& h = seen.headers[0];
    EXPECT_EQ(std::count(h.begin(), h.end(), "Expect: 100-continue"), 1);
  }
}

std::string LargeText() {
  std::string s;
  for (int i = 0; s.size() < (1u << 20); ++i) s += "line " + std::to_string(i) + " of a compressible body\n";
  return s;
}

TEST_F(UpstreamClientTest, TransparentGzip) {
  const std::string plain = LargeText();
  const std::string coded = Gzip(plain);
  const std::string two_members = Gzip("first member, ") + Gzip("second member");
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string response;
    bool want_decoded;
    std::string want_body;
    int64_t want_length;
  };
  auto fixed = [](const std::string& ce, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + ce + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nVary: Accept-Encoding\r\n\r\n" + body;
  };
  auto chunked = [](const std::string& ce, const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Encoding: " + ce + "\r\nTransfer-Encoding: chunked\r\nVary: Accept-Encoding\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 1000) {
      std::string piece = body.substr(i, 1000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const int64_t coded_len = static_cast<int64_t>(coded.size());
  const Case cases[] = {
      {"decoded when the client asked for no coding", "GET", {}, fixed("gzip", coded), true, plain, -1},
      {"coding name in any letter case", "GET", {}, fixed("GZip", coded), true, plain, -1},
      {"chunked and coded", "GET", {}, chunked("gzip", coded), true, plain, -1},
      {"several gzip members", "GET", {}, fixed("gzip", two_members), true, "first member, second member", -1},
      {"client's own Accept-Encoding gets the coded body", "GET", {{"Accept-Encoding", "gzip"}},
       fixed("gzip", coded), false, coded, coded_len},
      {"Range request is not decoded", "GET", {{"Range", "bytes=0-"}}, fixed("gzip", coded), false, coded,
       coded_len},
      {"other codings are not decoded", "GET", {}, fixed("br", "not really brotli"), false, "not really brotli", 17},
      {"HEAD keeps the coded length", "HEAD", {}, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 99\r\n\r\n",
       false, "", 99},
      {"empty coded body is left alone", "GET", {}, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
      seen.Add(r, body);
      return c.response;
    }));
    UpstreamClient client(Direct());
    http::Request req = MakeRequest(c.method, origin.Url("/z"), c.headers);
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    http::Response& r = **resp;
    // Small reads exercise a decoder holding more output than fits.
    std::string body;
    char buf[777];
    for (;;) {
      auto n = r.body->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text;
      if (*n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body.size(), c.want_body.size());
    EXPECT_TRUE(body == c.want_body);
    EXPECT_EQ(r.uncompressed, c.want_decoded);
    // A body still to be decoded must never be handed out as it came.
    EXPECT_EQ(r.body->CanView(), !c.want_decoded);
    EXPECT_EQ(r.content_length, c.want_length);
    EXPECT_EQ(r.headers.Has("Content-Encoding"), !c.want_decoded);
    if (c.want_decoded) {
      EXPECT_FALSE(r.headers.Has("Content-Length"));
    }
    EXPECT_EQ(r.headers.Get("Vary"), c.method == "HEAD" || c.want_length == 0 ? "" : "Accept-Encoding");
  }
}

TEST_F(UpstreamClientTest, BadGzipFailsTheRead) {
  const std::string coded = Gzip(LargeText());
  struct Case {
    const char* name;
    std::string body;
    ErrorCode want;
  };
  const Case cases[] = {
      {"not gzip at all", "this is plain text, not gzip", ErrorCode::kMalformed},
      {"cut short", coded.substr(0, coded.size() / 2), ErrorCode::kUnexpectedEof},
      {"garbage after the member", coded + "junk", ErrorCode::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin origin(ServeEach([&](RawRequest&, const std::string&) {
      return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(c.body.size()) +
             "\r\n\r\n" + c.body;
    }));
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("GET", origin.Url("/bad"));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    auto all = http::ReadAll(*(*resp)->body);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().code, c.want) << all.error().text;
  }
}

TEST_F(UpstreamClientTest, AnswerFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string response;
    int want_status;
    std::string want_text;
    int64_t want_length;
    bool want_chunked;
    bool want_close;
    std::string want_body;
    std::vector<std::string> want_absent;
    std::map<std::string, std::string> want_headers;
  };
  const Case cases[] = {
      {"fixed length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "OK", 5, false, false,
       "hello", {}, {{"Content-Length", "5"}}},
      {"reason phrase as received", "GET", "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 0\r\n\r\n", 200,
       "Fine Thanks", 0, false, false, "", {}, {}},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "OK", -1, true, false, "hello world", {"Transfer-Encoding"}, {}},
      {"chunked drops a length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "OK",
       -1, true, false, "hello", {"Transfer-Encoding", "Content-Length"}, {}},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\nETag: \"x\"\r\n\r\n", 304,
       "Not Modified", 0, false, false, "", {}, {{"Etag", "\"x\""}}},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", 0, false, false, "", {}, {}},
      {"HEAD keeps the declared length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "OK", 1234,
       false, false, "", {}, {{"Content-Length", "1234"}}},
      {"HEAD without a length", "HEAD", "HTTP/1.1 200 OK\r\n\r\n", 200, "OK", -1, false, false, "", {}, {}},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "OK",
       2, false, true, "ok", {"Connection"}, {}},
      {"HTTP/1.0 to the end of the stream", "GET", "HTTP/1.0 200 OK\r\nX-Old: yes\r\n\r\nuntil close", 200, "OK", -1,
       false, true, "until close", {}, {{"X-Old", "yes"}}},
      {"redirect is not followed", "GET", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       302, "Found", 0, false, false, "", {}, {{"Location", "/elsewhere"}}},
      {"names canonical, values in order", "GET",
       "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nSET-COOKIE: b=2\r\ncontent-length: 0\r\n\r\n", 200, "OK", 0, false,
       false, "", {}, {{"Set-Cookie", "a=1"}}},
      {"Pragma no-cache gains Cache-Control", "GET", "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n",
       200, "OK", 0, false, false, "", {}, {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}},
      {"Pragma with Cache-Control stays", "GET",
       "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0,
       false, false, "", {}, {{"Cache-Control", "max-age=5"}}},
      {"other Pragma values do nothing", "GET",
       "HTTP/1.1 200 OK\r\nPragma: no-cache, x\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0, false, false, "",
       {"Cache-Control"}, {}},
      // Clients refuse such names (Node.js fails the whole answer).
      {"fields whose names are no tokens are dropped", "GET",
       "HTTP/1.1 200 OK\r\nBad Name: v\r\nX(y): w\r\nX-Good: g\r\nContent-Length: 0\r\n\r\n", 200, "OK", 0, false,
       false, "", {"Bad Name", "X(y)"}, {{"X-Good", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const bool close_after = c.response.rfind("HTTP/1.0", 0) == 0;
    TestOrigin origin([&](Conn& conn) {
      for (;;) {
        auto req = conn.ReadRequest();
        if (!req.ok()) return;
        seen.Add(*req, "");
        if (!conn.Write(c.response).ok() || close_after) return;
      }
    });
    UpstreamClient client(Direct());
    http::Request req = MakeRequest(c.method, origin.Url("/f"));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    http::Response& r = **resp;
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.status_text, c.want_text);
    EXPECT_EQ(r.content_length, c.want_length);
    EXPECT_EQ(r.transfer_encoding, c.want_chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{});
    EXPECT_EQ(r.close, c.want_close);
    EXPECT_EQ(r.request_method, c.method);
    EXPECT_EQ(r.proto_major, 1);
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(ReadBody(r), c.want_body);
    for (const auto& name : c.want_absent) EXPECT_FALSE(r.headers.Has(name)) << name;
    for (const auto& [name, value] : c.want_headers) EXPECT_EQ(r.headers.Get(name), value) << name;
    for (const auto& [name, values] : r.headers.entries()) EXPECT_TRUE(http::IsToken(name)) << name;
    EXPECT_EQ(seen.size(), 1u);
  }
}

// libcurl caps a response's header block below the 10 MiB the proxy would
// allow (one line at 100 KiB, the block at 300 KiB); beyond its caps the
// exchange fails cleanly.
TEST_F(UpstreamClientTest, HeaderBlockBeyondLibcurlsLimitFails) {
  struct Case {
    const char* name;
    std::string fields;
    bool want_ok;
  };
  std::string many;
  for (int i = 0; i < 310; ++i) many += "X-H" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  std::string some;
  for (int i = 0; i < 250; ++i) some += "X-H" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  const Case cases[] = {
      {"a 90 KiB line", "X-Big: " + std::string(90000, 'a') + "\r\n", true},
      {"250 KiB of fields", some, true},
      {"a 110 KiB line", "X-Big: " + std::string(110000, 'a') + "\r\n", false},
      {"310 KiB of fields", many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin origin(ServeEach([&](RawRequest&, const std::string&) {
      return "HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok";
    }));
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("GET", origin.Url("/h"));
    auto resp = client.Forward(req);
    ASSERT_EQ(resp.ok(), c.want_ok) << (resp.ok() ? "" : resp.error().text);
    if (resp.ok()) {
      EXPECT_EQ(ReadBody(**resp), "ok");
    } else {
      ASSERT_NE(resp.error().cause, nullptr);
      EXPECT_EQ(resp.error().cause->code, ErrorCode::kTooLarge) << resp.error().text;
    }
  }
}

TEST_F(UpstreamClientTest, MultipleValuesKeepTheirOrder) {
  TestOrigin origin(ServeEach([](RawRequest&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Other: o\r\nSET-COOKIE: b=2\r\nContent-Length: 0\r\n\r\n");
  }));
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", origin.Url("/"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ((*resp)->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(UpstreamClientTest, TrailersAfterTheBody) {
  TestOrigin origin(ServeEach([](RawRequest&, const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nX-Sum: 294\r\nBad Name: v\r\n\r\n");
  }));
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", origin.Url("/t"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(ReadBody(**resp), "abc");
  const http::Headers* trailers = (*resp)->body->Trailers();
  ASSERT_NE(trailers, nullptr);
  EXPECT_EQ(trailers->Get("X-Sum"), "294");
  // Trailer fields whose names are no tokens are dropped, as header fields are.
  EXPECT_EQ(trailers->entries().size(), 1u);
}

TEST_F(UpstreamClientTest, BodyStreamsWhileTheOriginSends) {
  Event client_got_first;
  std::atomic<bool> rest_sent{false};
  TestOrigin origin([&](Conn& conn) {
    auto req = conn.ReadRequest();
    if (!req.ok()) return;
    if (!conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n").ok()) return;
    client_got_first.Wait();
    rest_sent = true;
    (void)conn.Write("6\r\nsecond\r\n0\r\n\r\n");
  });
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", origin.Url("/s"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  char buf[64];
  auto n = (*resp)->body->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_FALSE(rest_sent.load()) << "the first bytes only came with the rest";
  EXPECT_EQ(std::string(buf, *n), "first");
  client_got_first.Set();
  EXPECT_EQ(ReadBody(**resp), "second");
}

// Reading in place hands out the same bytes as reading by copy, across
// pieces, pauses of the transfer (far more than it holds ahead of its
// reader) and both framings, with the two kinds of read mixed.
TEST_F(UpstreamClientTest, BodyReadInPlaceIsTheBodyReadByCopy) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  std::string chunked_form = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 70000) {
    std::string piece = body.substr(i, 70000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked_form += size + piece + "\r\n";
  }
  chunked_form += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", chunked_form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin origin(ServeEach([&](RawRequest&, const std::string&) { return c.response; }));
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("GET", origin.Url("/v"));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    http::BodyReader& b = *(*resp)->body;
    ASSERT_TRUE(b.CanView());
    std::string got;
    char buf[3000];
    for (int i = 0;; ++i) {
      size_t before = got.size();
      if (i % 3 == 1) {
        auto n = b.Read(buf);
        ASSERT_TRUE(n.ok()) << n.error().text;
        got.append(buf, *n);
      } else {
        auto v = b.ReadView(i % 3 == 0 ? 1000 : size_t{1} << 20);
        ASSERT_TRUE(v.ok()) << v.error().text;
        ASSERT_LE(v->size(), i % 3 == 0 ? 1000u : size_t{1} << 20);
        got.append(*v);
      }
      if (got.size() == before) break;
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

// A reader that stops reading stops the transfer: the origin's writes stall
// after what the kernel's socket buffers and one piece in the client hold.
TEST_F(UpstreamClientTest, SlowReaderSlowsTheOrigin) {
  constexpr int64_t kTotal = 128ll << 20;
  Event stalled;
  Event go_on;
  std::atomic<int64_t> written_before_stall{0};
  TestOrigin origin([&](Conn& conn) {
    auto req = conn.ReadRequest();
    if (!req.ok()) return;
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n").ok()) return;
    std::string chunk(64 * 1024, 'x');
    int64_t sent = 0;
    bool waited = false;
    while (sent < kTotal) {
      size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), kTotal - sent));
      ssize_t put = ::send(conn.fd(), chunk.data(), n, MSG_NOSIGNAL | (waited ? 0 : MSG_DONTWAIT));
      if (put > 0) {
        sent += put;
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // No room: the client is not reading. Treat a quiet spell as a stall.
        pollfd p{conn.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) {
          written_before_stall = sent;
          stalled.Set();
          go_on.Wait();
          waited = true;
        }
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      return;
    }
    if (!waited) {
      written_before_stall = sent;
      stalled.Set();
    }
  });
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", origin.Url("/big"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  char buf[1000];
  auto n = (*resp)->body->Read(buf);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(stalled.Wait());
  EXPECT_LT(written_before_stall.load(), 32ll << 20);
  go_on.Set();
  int64_t total = static_cast<int64_t>(*n);
  std::vector<char> big(256 * 1024);
  for (;;) {
    auto got = (*resp)->body->Read(big);
    ASSERT_TRUE(got.ok()) << got.error().text;
    if (*got == 0) break;
    total += static_cast<int64_t>(*got);
  }
  EXPECT_EQ(total, kTotal);
}

TEST_F(UpstreamClientTest, ClosingEarlyAbortsAndDropsTheConnection) {
  struct Case {
    const char* name;
    bool destroy_instead_of_close;
  };
  for (const Case& c : {Case{"Close", false}, Case{"destroy unread", true}}) {
    SCOPED_TRACE(c.name);
    Event client_closed;
    std::atomic<int> conn_no{0};
    TestOrigin origin([&](Conn& conn) {
      if (conn_no.fetch_add(1) > 0) {
        ServeEach([](RawRequest&, const std::string&) {
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        })(conn);
        return;
      }
      auto req = conn.ReadRequest();
      if (!req.ok()) return;
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + std::string(64 * 1024, 'y')).ok()) {
        return;
      }
      if (conn.AwaitClientClose()) client_closed.Set();
    });
    UpstreamClient client(Direct());
    {
      http::Request req = MakeRequest("GET", origin.Url("/abort"));
      auto resp = client.Forward(req);
      ASSERT_TRUE(resp.ok()) << resp.error().text;
      char buf[100];
      ASSERT_TRUE((*resp)->body->Read(buf).ok());
      if (!c.destroy_instead_of_close) {
        (*resp)->body->Close();
        (*resp)->body->Close();  // idempotent
      }
    }
    EXPECT_TRUE(client_closed.Wait());
    http::Request again = MakeRequest("GET", origin.Url("/again"));
    auto resp = client.Forward(again);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), "ok");
    EXPECT_EQ(origin.connections(), 2);
  }
}

TEST_F(UpstreamClientTest, ConnectionIsReusedAcrossThreads) {
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
    seen.Add(r, body);
    if (r.request_line.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    if (r.request_line.find("/empty") != std::string::npos) return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }));
  UpstreamClient client(Direct());
  auto one = [&](const std::string& method, const std::string& path, bool read_body) {
    http::Request req = MakeRequest(method, origin.Url(path));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    if (read_body) {
      EXPECT_EQ(ReadBody(**resp), "hello");
    }
  };
  std::thread([&] { one("GET", "/a", true); }).join();
  std::thread([&] { one("GET", "/b", true); }).join();
  // Answers without a body leave the connection reusable even when nobody
  // reads their (empty) body.
  std::thread([&] { one("HEAD", "/c", false); }).join();
  std::thread([&] { one("GET", "/empty", false); }).join();
  one("GET", "/d", true);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(UpstreamClientTest, ManyThreadsShareThePool) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  TestOrigin origin(ServeEach([](RawRequest& r, const std::string&) {
    std::string path = r.request_line.substr(4, r.request_line.find(' ', 4) - 4);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  }));
  // Room in the pool for every thread's connection: with the default two
  // idle ones per origin, the others would be closed between requests.
  UpstreamOptions o = Direct();
  o.MaxIdlePerHost = kThreads;
  UpstreamClient client(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        http::Request req = MakeRequest("GET", origin.Url(path));
        auto resp = client.Forward(req);
        if (!resp.ok()) continue;
        auto body = http::ReadAll(*(*resp)->body);
        if (body.ok() && *body == path) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(origin.connections(), kThreads);
}

TEST_F(UpstreamClientTest, UpstreamFailingMidBodyFailsTheRead) {
  struct Case {
    const char* name;
    bool reset;
    ErrorCode want;
  };
  for (const Case& c :
       {Case{"reset", true, ErrorCode::kNetOp}, Case{"early close", false, ErrorCode::kUnexpectedEof}}) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", read in place" : ", read by copy"));
      Event client_read;
      TestOrigin origin([&](Conn& conn) {
        auto req = conn.ReadRequest();
        if (!req.ok()) return;
        if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'z')).ok()) return;
        client_read.Wait();
        if (c.reset) conn.Reset();
      });
      UpstreamClient client(Direct());
      http::Request req = MakeRequest("GET", origin.Url("/cut"));
      auto resp = client.Forward(req);
      ASSERT_TRUE(resp.ok()) << resp.error().text;
      http::BodyReader& body = *(*resp)->body;
      char buf[100];
      ASSERT_TRUE(in_place ? body.ReadView(100).ok() : body.Read(buf).ok());
      client_read.Set();
      Error failure = Error::Msg("no failure");
      if (in_place) {
        Result<std::string_view> v = std::string_view();
        do {
          v = body.ReadView(100000);
        } while (v.ok() && !v->empty());
        ASSERT_FALSE(v.ok()) << "the cut read as the body's end";
        failure = v.error();
      } else {
        auto rest = http::ReadAll(body);
        ASSERT_FALSE(rest.ok()) << "the cut read as the body's end";
        failure = rest.error();
      }
      EXPECT_EQ(failure.code, c.want) << failure.text;
      if (c.reset) {
        EXPECT_EQ(failure.sys_errno, ECONNRESET) << failure.text;
      }
    }
  }
}

TEST_F(UpstreamClientTest, RefusedConnectionIsAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", url);
  auto resp = client.Forward(req);
  ASSERT_FALSE(resp.ok());
  const Error& e = resp.error();
  EXPECT_EQ(e.code, ErrorCode::kWrapped);
  EXPECT_EQ(e.text.rfind("Get \"" + url + "\": ", 0), 0u) << e.text;
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->code, ErrorCode::kNetOp) << e.text;
  EXPECT_EQ(e.cause->sys_errno, ECONNREFUSED) << e.text;
}

TEST_F(UpstreamClientTest, UnsafeHeaderTextIsRefused) {
  TestOrigin origin(ServeEach([](RawRequest&, const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); }));
  UpstreamClient client(Direct());
  http::Request req = MakeRequest("GET", origin.Url("/"), {{"X-Evil", "a\r\nX-Injected: 1"}});
  auto resp = client.Forward(req);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(origin.connections(), 0);
}

// The proxy from the environment: the origin plays the proxy.
TEST_F(UpstreamClientTest, ProxyFromTheEnvironment) {
  Seen via_proxy;
  TestOrigin proxy(ServeEach([&](RawRequest& r, const std::string& body) {
    via_proxy.Add(r, body);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  }));
  TestOrigin direct(ServeEach([](RawRequest&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  }));
  const std::string dead_proxy = "http://127.0.0.1:1";
  {
    SCOPED_TRACE("http URL goes through the proxy");
    UpstreamOptions o;
    o.ProxyEnvironment = ProxyEnv{"http://127.0.0.1:" + std::to_string(proxy.port()), "", "", false};
    UpstreamClient client(o);
    http::Request req = MakeRequest("GET", "http://upstream.test/a?b=1");
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), "proxied");
    std::lock_guard<std::mutex> lock(via_proxy.mu);
    ASSERT_EQ(via_proxy.request_lines.size(), 1u);
    EXPECT_EQ(via_proxy.request_lines[0], "GET http://upstream.test/a?b=1 HTTP/1.1");
    EXPECT_EQ(via_proxy.headers[0], (std::vector<std::string>{"Host: upstream.test", kDefaultUserAgent,
                                                               "Accept-Encoding: gzip"}));
  }
  {
    SCOPED_TRACE("loopback bypasses the proxy");
    UpstreamOptions o;
    o.ProxyEnvironment = ProxyEnv{dead_proxy, dead_proxy, "", false};
    UpstreamClient client(o);
    http::Request req = MakeRequest("GET", direct.Url("/"));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), "direct");
  }
  {
    SCOPED_TRACE("REQUEST_METHOD fails the request");
    UpstreamOptions o;
    o.ProxyEnvironment = ProxyEnv{"http://127.0.0.1:" + std::to_string(proxy.port()), "", "", true};
    UpstreamClient client(o);
    http::Request req = MakeRequest("GET", "http://upstream.test/cgi");
    auto resp = client.Forward(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().text.find("REQUEST_METHOD"), std::string::npos) << resp.error().text;
    EXPECT_EQ(via_proxy.size(), 1u);
  }
}

// The real environment: read once, at the first request; libcurl's own
// reading of proxy variables is shut off.
TEST_F(UpstreamClientTest, EnvironmentIsReadOnceAtTheFirstRequest) {
  Seen via_proxy;
  TestOrigin proxy(ServeEach([&](RawRequest& r, const std::string& body) {
    via_proxy.Add(r, body);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  }));
  TestOrigin direct(ServeEach([](RawRequest&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  }));
  const char* vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "ALL_PROXY", "all_proxy", "REQUEST_METHOD"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : vars) {
    const char* cur = std::getenv(v);
    saved[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
    ::unsetenv(v);
  }
  UpstreamClient client;  // constructed before the variables are set
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::setenv("HTTP_PROXY", "", 1);  // empty: the lower-case form counts
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);  // a variable this client does not use
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  auto fetch = [&](const std::string& url) -> std::string {
    http::Request req = MakeRequest("GET", url);
    auto resp = client.Forward(req);
    if (!resp.ok()) return "error: " + resp.error().text;
    return ReadBody(**resp);
  };
  EXPECT_EQ(fetch("http://upstream.test/1"), "proxied");
  EXPECT_EQ(fetch(direct.Url("/loopback")), "direct");
  // Later changes go unseen, by this client and by libcurl alike.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("REQUEST_METHOD", "GET", 1);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  EXPECT_EQ(fetch("http://upstream.test/2"), "proxied");
  EXPECT_EQ(via_proxy.size(), 2u);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

class UpstreamTlsTest : public UpstreamClientTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velkor-upstream-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_file_ = (dir_ / "ca.pem").string();
    ca_.WritePem(ca_file_);
    const char* cur = std::getenv("SSL_CERT_FILE");
    if (cur) saved_ = cur;
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }

  TestCa ca_{"velkor upstream test CA"};
  std::filesystem::path dir_;
  std::string ca_file_;
  std::optional<std::string> saved_;
};

TEST_F(UpstreamTlsTest, VerifiesAgainstSslCertFileAndOffersH2) {
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
                      seen.Add(r, body);
                      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
                    }),
                    ca_.Issue({"localhost"}, {"127.0.0.1"}));
  UpstreamClient client(Direct());
  for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    http::Request req = MakeRequest("GET", origin.Url("/tls", host));
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ((*resp)->proto_major, 1);
    EXPECT_EQ(ReadBody(**resp), "secure");
  }
  EXPECT_EQ(origin.OfferedAlpn(), "h2,http/1.1");
  // The two requests to one host and port share a connection.
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(seen.size(), 3u);
}

// An https URL with HTTPS_PROXY set goes through a CONNECT tunnel; the
// proxy's own answer to CONNECT is not taken for the origin's.
TEST_F(UpstreamTlsTest, HttpsThroughTheProxyTunnel) {
  Seen seen;
  TestOrigin secure(ServeEach([&](RawRequest& r, const std::string& body) {
                      seen.Add(r, body);
                      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntunneled");
                    }),
                    ca_.Issue({"secure.test"}, {}));
  std::mutex mu;
  std::vector<std::string> connects;
  TestOrigin proxy([&](Conn& conn) {
    auto req = conn.ReadRequest();
    if (!req.ok()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      connects.push_back(req->request_line);
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(secure.port()));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !conn.Write("HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n").ok()) {
      ::close(up);
      return;
    }
    std::thread to_origin([&] {
      char buf[16 * 1024];
      for (;;) {
        auto n = conn.reader().Read(buf, sizeof buf);
        if (!n.ok() || *n == 0 || ::send(up, buf, *n, MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(up, SHUT_WR);
    });
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || ::send(conn.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(conn.fd(), SHUT_RDWR);
    to_origin.join();
    ::close(up);
  });
  UpstreamOptions o;
  o.ProxyEnvironment = ProxyEnv{"", "http://127.0.0.1:" + std::to_string(proxy.port()), "", false};
  UpstreamClient client(o);
  http::Request req = MakeRequest("GET", "https://secure.test/in?tunnel");
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_FALSE((*resp)->headers.Has("X-Proxy"));
  EXPECT_EQ(ReadBody(**resp), "tunneled");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], "CONNECT secure.test:443 HTTP/1.1");
  std::lock_guard<std::mutex> lock2(seen.mu);
  ASSERT_EQ(seen.request_lines.size(), 1u);
  EXPECT_EQ(seen.request_lines[0], "GET /in?tunnel HTTP/1.1");
  EXPECT_EQ(seen.headers[0][0], "Host: secure.test");
}

TEST_F(UpstreamTlsTest, RefusesCertificatesThatDoNotVerify) {
  TestCa stranger("someone else's CA");
  struct Case {
    const char* name;
    testing::TlsServerConfig cert;
  };
  Case cases[] = {
      {"unknown issuer", stranger.Issue({"localhost"}, {"127.0.0.1"})},
      {"other host name", ca_.Issue({"other.test"}, {})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    TestOrigin origin(ServeEach([&](RawRequest&, const std::string&) {
                        requests.fetch_add(1);
                        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                      }),
                      std::move(c.cert));
    UpstreamClient client(Direct());
    http::Request req = MakeRequest("GET", origin.Url("/tls"));
    auto resp = client.Forward(req);
    ASSERT_FALSE(resp.ok());
    ASSERT_NE(resp.error().cause, nullptr);
    EXPECT_EQ(resp.error().cause->code, ErrorCode::kTls) << resp.error().text;
    EXPECT_EQ(requests.load(), 0);
  }
}

// The roots are read once per client, at its first TLS connection: a
// change of the file is not seen by that client (a new one sees it), and
// the directory is searched as well as the file.
TEST_F(UpstreamTlsTest, RootsAreReadOncePerClientFromTheFileAndTheDirectory) {
  auto serve = ServeEach([](RawRequest&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto fetch = [](UpstreamClient& client, const std::string& url) -> std::string {
    http::Request req = MakeRequest("GET", url);
    auto resp = client.Forward(req);
    if (!resp.ok()) return "error: " + resp.error().text;
    return ReadBody(**resp);
  };
  TestCa stranger("an unrelated CA");
  const std::string stranger_file = (dir_ / "stranger.pem").string();
  stranger.WritePem(stranger_file);

  UpstreamOptions o = Direct();
  o.CaFile = ca_file_;
  UpstreamClient early(o);
  TestOrigin first(serve, ca_.Issue({"localhost"}, {"127.0.0.1"}));
  EXPECT_EQ(fetch(early, first.Url("/")), "ok");
  // The file now names another CA: the client that read it keeps its
  // roots for new connections (a new origin, a new port)...
  std::filesystem::copy_file(stranger_file, ca_file_, std::filesystem::copy_options::overwrite_existing);
  TestOrigin second(serve, ca_.Issue({"localhost"}, {"127.0.0.1"}));
  EXPECT_EQ(fetch(early, second.Url("/")), "ok");
  EXPECT_EQ(second.connections(), 1);
  // ...while a new client reads the file as it is now.
  UpstreamClient late(o);
  EXPECT_NE(fetch(late, second.Url("/", "localhost")).find("error: "), std::string::npos);

  // Trusted through the directory (named by subject hash), not the file.
  const std::filesystem::path hashed = dir_ / "hashed";
  std::filesystem::create_directories(hashed);
  const std::string our_ca = (dir_ / "ours.pem").string();
  ca_.WritePem(our_ca);
  BioPtr bio(BIO_new_file(our_ca.c_str(), "r"));
  ASSERT_TRUE(bio);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::filesystem::copy_file(our_ca, hashed / name);
  UpstreamOptions with_dir = Direct();
  with_dir.CaFile = stranger_file;
  with_dir.CaDir = hashed.string();
  UpstreamClient by_dir(with_dir);
  EXPECT_EQ(fetch(by_dir, second.Url("/", "localhost")), "ok");
  UpstreamOptions empty_dir = with_dir;
  empty_dir.CaDir = (dir_ / "no-such-dir").string();
  UpstreamClient without(empty_dir);
  EXPECT_NE(fetch(without, second.Url("/", "localhost")).find("error: "), std::string::npos);
}

// A CA file that cannot be read fails each TLS request with a TLS error
// that names it, leaves plain HTTP alone, and is tried again: once the file
// is there, requests succeed.
TEST_F(UpstreamTlsTest, AnUnreadableCaFileFailsTlsUntilItIsThere) {
  auto serve = ServeEach([](RawRequest&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  TestOrigin secure(serve, ca_.Issue({"localhost"}, {"127.0.0.1"}));
  TestOrigin plain(serve);
  const std::string missing = (dir_ / "later.pem").string();
  UpstreamOptions o = Direct();
  o.CaFile = missing;
  UpstreamClient client(o);
  for (int i = 0; i < 2; ++i) {
    http::Request req = MakeRequest("GET", secure.Url("/"));
    auto resp = client.Forward(req);
    ASSERT_FALSE(resp.ok());
    ASSERT_NE(resp.error().cause, nullptr);
    EXPECT_EQ(resp.error().cause->code, ErrorCode::kTls) << resp.error().text;
    EXPECT_NE(resp.error().text.find(missing), std::string::npos) << resp.error().text;
    http::Request plain_req = MakeRequest("GET", plain.Url("/"));
    auto plain_resp = client.Forward(plain_req);
    ASSERT_TRUE(plain_resp.ok()) << plain_resp.error().text;
    EXPECT_EQ(ReadBody(**plain_resp), "ok");
  }
  ca_.WritePem(missing);
  http::Request req = MakeRequest("GET", secure.Url("/"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(ReadBody(**resp), "ok");
}

// Every way a transfer can fail, each followed by good requests on the same
// client, one after another and from several threads at once: libcurl
// handles are pooled, and a failure must stay that one request's.
TEST_F(UpstreamTlsTest, AFailureLeavesNothingBehindForTheNextRequest) {
  // The good answers: each path gets its own bytes, long enough to take
  // several reads.
  auto good_body = [](const std::string& path) {
    std::string body = "answer to " + path + "\n";
    while (body.size() < 40000) body += path;
    return body;
  };
  auto answer = [&](RawRequest& r, const std::string&) {
    std::string path = r.request_line.substr(4, r.request_line.rfind(' ') - 4);
    std::string body = good_body(path);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  TestOrigin plain(ServeEach(answer));
  TestOrigin secure(ServeEach(answer), ca_.Issue({"localhost"}, {"127.0.0.1"}));
  // The failing origin, by path; its other paths answer well, so that good
  // requests also go where a failure just happened.
  TestOrigin bad([&](Conn& conn) {
    for (;;) {
      auto req = conn.ReadRequest();
      if (!req.ok()) return;
      const std::string& line = req->request_line;
      if (line.find(" /reset-before ") != std::string::npos) {
        conn.Reset();
        return;
      }
      if (line.find(" /reset-mid-body ") != std::string::npos) {
        (void)conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'm'));
        conn.Reset();
        return;
      }
      if (line.find(" /garbage ") != std::string::npos) {
        (void)conn.Write("\x16\x03\x01 this is no answer at all\r\n\r\n");
        return;
      }
      if (!conn.Write(answer(*req, "")).ok()) return;
    }
  });
  TestCa stranger("someone else's CA");
  TestOrigin untrusted(ServeEach(answer), stranger.Issue({"localhost"}, {"127.0.0.1"}));
  // Takes the connection and never says a word: the TLS handshake waits
  // for the limit.
  TestOrigin silent([](Conn& conn) { conn.AwaitClientClose(); });
  int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(closed_fd);  // nothing listens there now
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/refused";

  struct Case {
    const char* name;
    std::string url;
    bool fails_in_body;  // the answer's header arrives, its body breaks off
    ErrorCode want = ErrorCode::kOther;  // of a failure before the answer
  };
  const Case cases[] = {
      {"unresolvable name", "http://no-such-host.invalid/x", false},
      {"refused port", refused, false, ErrorCode::kNetOp},
      {"reset before the answer", bad.Url("/reset-before"), false, ErrorCode::kNetOp},
      {"reset mid-body", bad.Url("/reset-mid-body"), true},
      {"certificate that does not verify", untrusted.Url("/tls"), false, ErrorCode::kTls},
      {"unknown scheme", "gopher://127.0.0.1:" + std::to_string(plain.port()) + "/x", false},
      {"empty host", "http://:" + std::to_string(plain.port()) + "/x", false},
      {"port out of range", "http://127.0.0.1:70000/x", false},
      {"garbage answer", bad.Url("/garbage"), false},
      {"time-out", silent.Url("/slow").replace(0, 4, "https"), false, ErrorCode::kTimeout},
  };
  UpstreamOptions o = Direct();
  o.ConnectTimeout = std::chrono::milliseconds(300);
  UpstreamClient client(o);
  std::atomic<int> serial{0};
  // A good request; "" when it got exactly its bytes, else what went wrong.
  auto fetch_good = [&]() -> std::string {
    const int n = serial.fetch_add(1);
    const TestOrigin& origin = n % 3 == 0 ? plain : n % 3 == 1 ? secure : bad;
    const std::string path = "/good/" + std::to_string(n);
    http::Request req = MakeRequest("GET", origin.Url(path));
    auto resp = client.Forward(req);
    if (!resp.ok()) return "failed: " + resp.error().text;
    auto body = http::ReadAll(*(*resp)->body);
    if (!body.ok()) return "body failed: " + body.error().text;
    if (*body != good_body(path)) return "wrong bytes for " + path;
    return "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      http::Request req = MakeRequest("GET", c.url);
      auto resp = client.Forward(req);
      if (c.fails_in_body) {
        ASSERT_TRUE(resp.ok()) << resp.error().text;
        EXPECT_FALSE(http::ReadAll(*(*resp)->body).ok());
      } else {
        ASSERT_FALSE(resp.ok());
        ASSERT_NE(resp.error().cause, nullptr);
        EXPECT_EQ(resp.error().cause->code, c.want) << resp.error().text;
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_good(), "") << "sequential request " << i;
    constexpr int kThreads = 4;
    std::vector<std::string> outcomes(kThreads * 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        outcomes[2 * t] = fetch_good();
        outcomes[2 * t + 1] = fetch_good();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& out : outcomes) EXPECT_EQ(out, "") << "concurrent request";
  }
}

// Connections opened ahead of their request (a tunnel's first one). The
// request must reach the origin exactly as it would without one, over the
// connection opened ahead; anything it cannot carry leaves it unused.
class UpstreamEarlyTest : public UpstreamTlsTest {
 protected:
  void SetUp() override {
    UpstreamTlsTest::SetUp();
    ASSERT_TRUE(pool_.Open().ok());
    pool_.EnsureWorker();
  }
  void TearDown() override {
    pool_.Shutdown();
    UpstreamTlsTest::TearDown();
  }
  static std::string Authority(const TestOrigin& origin) { return "localhost:" + std::to_string(origin.port()); }
  // Sends `req` through a client of its own, which opens no connection
  // ahead: what the origin sees of it is the reference.
  static void ForwardPlainly(http::Request req, const std::string& want_body) {
    UpstreamClient plain(Direct());
    auto resp = plain.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), want_body);
  }
  // Opens a connection to `origin` ahead and waits until the origin has
  // accepted it as its `nth`; null when either failed.
  std::unique_ptr<http::Preconnection> OpenAhead(UpstreamClient& client, const TestOrigin& origin, int nth) {
    auto early = client.Preconnect("https", Authority(origin), &pool_);
    EXPECT_NE(early, nullptr);
    if (early && !WaitUntil([&] { return origin.connections() == nth; })) early.reset();
    return early;
  }

  WorkerPool pool_;
};

TEST_F(UpstreamEarlyTest, TheFirstRequestGoesOverTheConnectionOpenedAhead) {
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
                      seen.Add(r, body);
                      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly");
                    }),
                    ca_.Issue({"localhost"}, {"127.0.0.1"}));
  const std::string url = origin.Url("/a/../b%20c?q=1&r=%2F", "localhost");
  auto request = [&] {
    http::Request req = MakeRequest("GET", url, {{"X-Custom", "1"}, {"Accept", "*/*"}});
    req.host = "virtual.test";
    return req;
  };
  ForwardPlainly(request(), "early");
  ASSERT_EQ(origin.connections(), 1);

  UpstreamClient client(Direct());
  // Opened before any request was there to open it.
  auto early = OpenAhead(client, origin, 2);
  ASSERT_NE(early, nullptr);
  for (int i = 0; i < 2; ++i) {
    http::Request req = request();
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ((*resp)->status, 200);
    EXPECT_EQ(ReadBody(**resp), "early");
  }
  early.reset();
  // Both requests went over the connection opened ahead.
  EXPECT_EQ(origin.connections(), 2);
  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.request_lines.size(), 3u);
  EXPECT_EQ(seen.request_lines[0], "GET /a/../b%20c?q=1&r=%2F HTTP/1.1");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen.request_lines[i], seen.request_lines[0]) << i;
    EXPECT_EQ(seen.headers[i], seen.headers[0]) << i;
  }
  // Its connection is pooled now: none is opened ahead there for a while.
  EXPECT_EQ(client.Preconnect("https", Authority(origin), &pool_), nullptr);
}

TEST_F(UpstreamEarlyTest, RequestsItCannotCarryLeaveItAndAnUnusedOneIsGivenUp) {
  Seen seen;
  TestOrigin origin(ServeEach([&](RawRequest& r, const std::string& body) {
                      seen.Add(r, body);
                      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    }),
                    ca_.Issue({"localhost"}, {"127.0.0.1"}));
  UpstreamClient client(Direct());
  auto early = OpenAhead(client, origin, 1);
  ASSERT_NE(early, nullptr);
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    bool body;
  };
  const Case cases[] = {
      {"a body", "POST", origin.Url("/post", "localhost"), true},
      {"HEAD", "HEAD", origin.Url("/head", "localhost"), false},
      {"another origin", "GET", origin.Url("/other", "127.0.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<http::BodyReader> body;
    if (c.body) body = std::make_unique<http::BytesBody>(std::string("data"));
    http::Request req = MakeRequest(c.method, c.url, {}, std::move(body), c.body ? 4 : 0);
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(ReadBody(**resp), c.method == "HEAD" ? "" : "ok");
  }
  // None of them took the early connection: each found another.
  EXPECT_EQ(origin.connections(), 3);
  early.reset();
  // Given up unused: no early connections there for a while, and the next
  // request goes on as usual.
  EXPECT_EQ(client.Preconnect("https", Authority(origin), &pool_), nullptr);
  http::Request req = MakeRequest("GET", origin.Url("/after", "localhost"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(ReadBody(**resp), "ok");
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.request_lines.back(), "GET /after HTTP/1.1");
  EXPECT_EQ(seen.bodies[0], "data");
}

TEST_F(UpstreamEarlyTest, AFailedEarlyConnectionFailsItsRequestAsADirectOneWould) {
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  const std::string url = "https://localhost:" + port + "/x";

  UpstreamClient plain(Direct());
  http::Request direct_req = MakeRequest("GET", url);
  auto direct = plain.Forward(direct_req);
  ASSERT_FALSE(direct.ok());

  UpstreamClient client(Direct());
  auto early = client.Preconnect("https", "localhost:" + port, &pool_);
  ASSERT_NE(early, nullptr);
  http::Request req = MakeRequest("GET", url);
  auto got = client.Forward(req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, direct.error().code);
  // The same words, up to the time it took.
  auto words = [](const std::string& text) { return text.substr(0, text.find(" after ")); };
  EXPECT_EQ(words(got.error().text), words(direct.error().text));
  EXPECT_NE(words(got.error().text).find("Failed to connect to localhost port " + port), std::string::npos)
      << got.error().text;
}

TEST_F(UpstreamEarlyTest, AFloodOfUnusedOnesIsBounded) {
  TestOrigin origin(ServeEach([](RawRequest&, const std::string&) {
                      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                    }),
                    ca_.Issue({"localhost"}, {"127.0.0.1"}));
  UpstreamClient client(Direct());
  const auto began = std::chrono::steady_clock::now();
  // Held at once: a bounded number start.
  std::vector<std::unique_ptr<http::Preconnection>> held;
  for (int i = 0; i < 40; ++i) {
    auto e = client.Preconnect("https", "h" + std::to_string(i) + ".localhost:" + std::to_string(origin.port()), &pool_);
    if (e) held.push_back(std::move(e));
  }
  EXPECT_GE(held.size(), 1u);
  EXPECT_LE(held.size(), 16u);
  held.clear();
  // Dropped unused one after another: the rate is bounded too.
  int started = 0;
  for (int i = 0; i < 400; ++i) {
    if (client.Preconnect("https", "n" + std::to_string(i) + ".localhost:" + std::to_string(origin.port()), &pool_)) {
      ++started;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(started, static_cast<int>(32 * seconds) + 1);
  // Requests go on as usual meanwhile.
  http::Request req = MakeRequest("GET", origin.Url("/", "localhost"));
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(ReadBody(**resp), "");
}

#ifdef VELKOR_UPSTREAM_H2_TESTS
TEST_F(UpstreamTlsTest, Http2WhenTheServerPicksIt) {
  using testing::H2Request;
  using testing::H2Response;
  std::mutex mu;
  std::vector<H2Request> seen;
  const std::string coded = Gzip("hello over h2");
  const std::string big = LargeText() + LargeText() + LargeText();
  auto tls = ca_.Issue({"localhost"}, {"127.0.0.1"});
  tls.h2 = true;
  TestOrigin origin(testing::ServeH2([&](const H2Request& r) {
                      {
                        std::lock_guard<std::mutex> lock(mu);
                        seen.push_back(r);
                      }
                      H2Response out;
                      if (r.path == "/gzip") out = {200, {{"Content-Encoding", "gzip"}}, coded};
                      if (r.path == "/GZIP") out = {200, {{"Content-Encoding", "GZIP"}}, coded};
                      if (r.path == "/pragma") out = {200, {{"Pragma", "no-cache"}}, "p"};
                      if (r.path == "/len") out = {200, {{"Content-Length", "5"}}, r.method == "HEAD" ? "" : "hello"};
                      if (r.path == "/echo") out = {201, {}, r.body};
                      if (r.path == "/none") out = {304, {{"ETag", "\"e\""}}, ""};
                      if (r.path == "/big") out = {200, {}, big};
                      return out;
                    }),
                    std::move(tls));
  UpstreamClient client(Direct());
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int want_status;
    std::string want_body;
    int64_t want_length;
    bool want_decoded;
    std::map<std::string, std::string> want_headers;  // "" value: absent
  };
  const Case cases[] = {
      {"gzip decoded", "GET", "/gzip", 200, "hello over h2", -1, true, {{"Content-Encoding", ""}}},
      {"only exact gzip is decoded over HTTP/2", "GET", "/GZIP", 200, coded, -1, false,
       {{"Content-Encoding", "GZIP"}}},
      {"no Pragma rule over HTTP/2", "GET", "/pragma", 200, "p", -1, false, {{"Cache-Control", ""}}},
      {"declared length", "GET", "/len", 200, "hello", 5, false, {{"Content-Length", "5"}}},
      {"HEAD", "HEAD", "/len", 200, "", 5, false, {}},
      {"304", "GET", "/none", 304, "", 0, false, {{"Etag", "\"e\""}}},
      {"streamed upload", "POST", "/echo", 201, "posted body", -1, false, {}},
      {"large body through flow control", "GET", "/big", 200, big, -1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<http::BodyReader> body;
    int64_t length = 0;
    if (c.method == "POST") {
      body = std::make_unique<http::BytesBody>(std::string("posted body"));
      length = -1;
    }
    http::Request req = MakeRequest(c.method, origin.Url(c.path), {{"X-Custom", "1"}}, std::move(body), length);
    req.host = "virtual.test";
    auto resp = client.Forward(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    http::Response& r = **resp;
    EXPECT_EQ(r.proto_major, 2);
    EXPECT_EQ(r.proto_minor, 0);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.status_text, "");
    const std::string got = ReadBody(r);
    EXPECT_EQ(got.size(), c.want_body.size());
    EXPECT_TRUE(got == c.want_body);
    EXPECT_EQ(r.content_length, c.want_length);
    EXPECT_EQ(r.uncompressed, c.want_decoded);
    for (const auto& [name, value] : c.want_headers) EXPECT_EQ(r.headers.Get(name), value) << name;
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  const H2Request& first = seen[0];
  EXPECT_EQ(first.authority, "virtual.test");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(first.headers, (Fields{{"x-custom", "1"}, {"user-agent", "velkor/" VELKOR_VERSION},
                                   {"accept-encoding", "gzip"}}));
  EXPECT_EQ(seen[6].body, "posted body");
  EXPECT_EQ(origin.connections(), 1);
}
TEST_F(UpstreamEarlyTest, OverHttp2TooTheRequestIsTheOneAsked) {
  using testing::H2Request;
  using testing::H2Response;
  std::mutex mu;
  std::vector<H2Request> seen;
  auto tls = ca_.Issue({"localhost"}, {"127.0.0.1"});
  tls.h2 = true;
  TestOrigin origin(testing::ServeH2([&](const H2Request& r) {
                      std::lock_guard<std::mutex> lock(mu);
                      seen.push_back(r);
                      return H2Response{200, {{"Content-Length", "2"}}, "h2"};
                    }),
                    std::move(tls));
  auto request = [&] {
    http::Request req = MakeRequest("GET", origin.Url("/p/x?q=1", "localhost"), {{"X-Custom", "1"}});
    req.host = "virtual.test";
    return req;
  };
  ForwardPlainly(request(), "h2");
  UpstreamClient client(Direct());
  auto early = OpenAhead(client, origin, 2);
  ASSERT_NE(early, nullptr);
  http::Request req = request();
  auto resp = client.Forward(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ((*resp)->proto_major, 2);
  EXPECT_EQ(ReadBody(**resp), "h2");
  EXPECT_EQ(origin.connections(), 2);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/p/x?q=1");
  EXPECT_EQ(seen[1].authority, "virtual.test");
  EXPECT_EQ(seen[1].headers, seen[0].headers);
}
#endif

}  // namespace
}  // namespace velkor::upstream
