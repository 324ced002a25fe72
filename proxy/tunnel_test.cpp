#include "proxy/tunnel.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "certs/certificate_store.h"
#include "proxy/proxy_service.h"
#include "testing/fake_forwarder.h"
#include "testing/socket_util.h"

namespace velkor::proxy {
namespace {

using certs::CaCertificateOptions;
using certs::CaPair;
using certs::CertificateStore;
using certs::NewCaPair;

EvpPkeyPtr NewEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

std::shared_ptr<const CaPair> TestCa(const std::string& name) {
  CaCertificateOptions o;
  o.CommonName = name;
  auto ca = NewCaPair(NewEcKey(), o);
  EXPECT_TRUE(ca.ok());
  return *ca;
}

// The client side of a tunnel: TCP, the CONNECT exchange, then TLS.
class TunnelClient final : public http::Stream {
 public:
  TunnelClient(uint16_t port, const std::string& connect_target) : fd_(velkor::testing::ConnectLoopback(port)) {
    std::string req = "CONNECT " + connect_target + " HTTP/1.1\r\nHost: " + connect_target + "\r\n\r\n";
    (void)fd_.WriteAll(req);
  }
  // Reads exactly n raw bytes before TLS.
  std::string ReadRaw(size_t n) {
    std::string out;
    char c;
    while (out.size() < n) {
      auto got = fd_.ReadSome(&c, 1);
      if (!got.ok() || *got == 0) break;
      out.push_back(c);
    }
    return out;
  }
  bool Handshake(const CaPair& trust, const std::string& sni, SSL_SESSION* resume = nullptr, int version = 0) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (version != 0) {
      // Old protocol versions need the lowest security level on our side too.
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_min_proto_version(ctx_.get(), version);
      SSL_CTX_set_max_proto_version(ctx_.get(), version);
    }
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), trust.cert.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // Counts the session tickets the server hands out.
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* s, SSL_SESSION*) {
      ++static_cast<TunnelClient*>(SSL_get_app_data(s))->tickets_;
      return 0;
    });
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_fd(ssl_.get(), fd_.fd());
    SSL_set_tlsext_host_name(ssl_.get(), sni.c_str());
    SSL_set1_host(ssl_.get(), sni.c_str());
    if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
    bool ok = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
    return ok;
  }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, n, &got) == 1) return got;
    ERR_clear_error();
    return size_t{0};
  }
  Status WriteAll(const char* p, size_t n) override {
    size_t put = 0;
    if (SSL_write_ex(ssl_.get(), p, n, &put) == 1 && put == n) return Status::Ok();
    return Error::Msg("client write failed");
  }
  using http::Stream::WriteAll;
  // An orderly close: OpenSSL marks the session of a connection dropped
  // without close-notify as not resumable.
  ~TunnelClient() override {
    if (ssl_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  SSL* ssl() { return ssl_.get(); }
  http::FdStream& raw() { return fd_; }
  int tickets() const { return tickets_; }

 private:
  int tickets_ = 0;
  http::FdStream fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

struct RawAnswer {
  std::vector<std::string> head;  // status line and header lines
  std::string body;               // the chunked bytes exactly as sent
};

// Reads one answer: head lines up to the empty line, then the chunked body
// (raw) up to "0\r\n\r\n", or nothing when `expect_body` is false.
RawAnswer ReadAnswer(http::BufferedReader& r, bool expect_body = true) {
  RawAnswer a;
  for (;;) {
    auto line = r.ReadLine(1 << 20);
    if (!line.ok() || line->empty()) break;
    a.head.push_back(*line);
  }
  if (!expect_body) return a;
  char c;
  while (a.body.size() < 5 || a.body.substr(a.body.size() - 5) != "0\r\n\r\n") {
    auto got = r.Read(&c, 1);
    if (!got.ok() || *got == 0) break;
    a.body.push_back(c);
  }
  return a;
}

using velkor::testing::FakeForwarder;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = TestCa("tunnel test CA");
    forwarder_ = std::make_shared<FakeForwarder>();
    forwarder_->fn = [this](http::Request& r) -> Result<std::unique_ptr<http::Response>> {
      std::lock_guard<std::mutex> lock(mu_);
      urls_.push_back(r.url.String());
      hosts_.push_back(r.host);
      seen_.push_back(r.headers);
      auto resp = std::make_unique<http::Response>();
      resp->status = 200;
      resp->status_text = "Everything fine";
      resp->headers.Set("Zeta", "last");
      resp->headers.Set("Alpha", "  first\r\nline  ");
      resp->body = std::make_unique<http::BytesBody>(std::string("hello"));
      resp->content_length = 5;
      return resp;
    };
    CertificateStore::Options certs;
    certs.KeyPoolSize = 2;  // keys made ahead cost CPU the tests do not need
    service_ = std::make_unique<ProxyService>(forwarder_, std::make_shared<CertificateStore>(ca_, certs));
    service_->SetConnectHook([](RequestContext&, const std::string& host) {
      return std::make_pair(TunnelDecision::kIntercept, host);
    });
    service_->SetErrorHook([this](RequestContext&, const std::string& where, ErrorKind kind, const Error*) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(where + ": " + ErrorKindText(kind));
    });
    server_ = std::make_unique<server::HttpServer>(*service_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    thread_.join();
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Waits until the server has finished every connection, so reports made
  // while a tunnel closes are in.
  void Settle() {
    server_->Shutdown();
  }

  std::mutex mu_;
  std::vector<std::string> urls_, hosts_, reports_;
  std::vector<http::Headers> seen_;
  std::shared_ptr<const CaPair> ca_;
  std::shared_ptr<FakeForwarder> forwarder_;
  std::unique_ptr<ProxyService> service_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread thread_;
};

TEST_F(TunnelTest, TwoRequestsInOneTunnel) {
  TunnelClient c(server_->port(), "example.com:443");
  EXPECT_EQ(c.ReadRaw(19), "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(c.Handshake(*ca_, "example.com"));
  ASSERT_TRUE(c.WriteAll("GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n\r\n"
                         "GET /second HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
  http::BufferedReader r(&c, 4096);
  for (int i = 0; i < 2; ++i) {
    RawAnswer a = ReadAnswer(r);
    ASSERT_GE(a.head.size(), 1u);
    EXPECT_EQ(a.head[0], "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (size_t j = 1; j < a.head.size(); ++j) names.push_back(a.head[j].substr(0, a.head[j].find(':')));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(a.head.begin(), a.head.end(), "Alpha: first  line"), a.head.end());
    EXPECT_NE(std::find(a.head.begin(), a.head.end(), "Connection: close"), a.head.end());
    EXPECT_NE(std::find(a.head.begin(), a.head.end(), "Transfer-Encoding: chunked"), a.head.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Content-Length"), names.end());
    EXPECT_EQ(a.body, "5\r\nhello\r\n0\r\n\r\n");
  }
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(urls_.size(), 2u);
  EXPECT_EQ(urls_[0], "https://example.com:443/a?b=1");
  EXPECT_EQ(hosts_[0], "example.com");
  EXPECT_EQ(seen_[0].Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen_[0].Get("Connection"), "keep-alive");
  EXPECT_EQ(service_->session_counter(), 1);
}

TEST_F(TunnelTest, StatusLinesAndBodilessAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* method;
    std::string want_line;
    bool want_body;
    std::vector<std::string> want_framing;  // the Content-Length and Transfer-Encoding lines
  } cases[] = {
      {"no phrase", 299, "GET", "HTTP/1.1 299", true, {"Transfer-Encoding: chunked"}},
      {"teapot", 418, "GET", "HTTP/1.1 418 I'm a teapot", true, {"Transfer-Encoding: chunked"}},
      // A HEAD answer keeps the length it declares, and has no framing.
      {"head", 200, "HEAD", "HTTP/1.1 200 OK", false, {"Content-Length: 3"}},
      {"no content", 204, "GET", "HTTP/1.1 204 No Content", false, {}},
      {"not modified", 304, "GET", "HTTP/1.1 304 Not Modified", false, {"Transfer-Encoding: chunked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = c.status;
    forwarder_->fn = [status](http::Request&) -> Result<std::unique_ptr<http::Response>> {
      auto resp = std::make_unique<http::Response>();
      resp->status = status;
      if (status != 204 && status != 304) resp->body = std::make_unique<http::BytesBody>(std::string("abc"));
      resp->content_length = status == 204 || status == 304 ? 0 : 3;
      return resp;
    };
    TunnelClient cl(server_->port(), "example.com:443");
    ASSERT_EQ(cl.ReadRaw(19).size(), 19u);
    ASSERT_TRUE(cl.Handshake(*ca_, "example.com"));
    // A second request follows at once: bytes of a body where none belongs
    // would be read as the start of the next answer.
    ASSERT_TRUE(cl.WriteAll(std::string(c.method) + " /x HTTP/1.1\r\nHost: example.com\r\n\r\n" + c.method +
                            " /y HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
    http::BufferedReader r(&cl, 4096);
    for (int i = 0; i < 2; ++i) {
      RawAnswer a = ReadAnswer(r, c.want_body);
      ASSERT_FALSE(a.head.empty());
      EXPECT_EQ(a.head[0], c.want_line);
      std::vector<std::string> framing;
      for (const auto& line : a.head) {
        if (line.rfind("Content-Length:", 0) == 0 || line.rfind("Transfer-Encoding:", 0) == 0) framing.push_back(line);
      }
      EXPECT_EQ(framing, c.want_framing);
      if (c.want_body) {
        EXPECT_EQ(a.body, "3\r\nabc\r\n0\r\n\r\n");
      }
    }
  }
}

TEST_F(TunnelTest, FailedForwardingGetsChunked404AndTunnelGoesOn) {
  int calls = 0;
  forwarder_->fn = [&](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    if (++calls == 1) return Error::Msg("dial tcp: refused");
    auto resp = std::make_unique<http::Response>();
    resp->body = std::make_unique<http::BytesBody>(std::string("ok"));
    resp->content_length = 2;
    return resp;
  };
  TunnelClient c(server_->port(), "example.com");
  ASSERT_EQ(c.ReadRaw(19).size(), 19u);
  ASSERT_TRUE(c.Handshake(*ca_, "example.com"));
  ASSERT_TRUE(c.WriteAll("GET /1 HTTP/1.1\r\nHost: example.com\r\n\r\nGET /2 HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
  http::BufferedReader r(&c, 4096);
  RawAnswer first = ReadAnswer(r);
  ASSERT_FALSE(first.head.empty());
  EXPECT_EQ(first.head[0], "HTTP/1.1 404 Not Found");
  EXPECT_EQ(first.body, "0\r\n\r\n");
  RawAnswer second = ReadAnswer(r);
  EXPECT_EQ(second.body, "2\r\nok\r\n0\r\n\r\n");
  auto rep = reports();
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0], "Response: round trip");
}

TEST_F(TunnelTest, HostRules) {
  struct Case {
    const char* target;
    const char* want_host;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"example.com", "example.com:80"},
      {"example.com:", "example.com::80"},
      {"10.0.0.1:8443", "10.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ApplyPortRule(c.target), c.want_host);
  }
  TunnelClient cl(server_->port(), "example.com:");
  ASSERT_EQ(cl.ReadRaw(19).size(), 19u);
  ASSERT_TRUE(cl.Handshake(*ca_, "example.com"));
  ASSERT_TRUE(cl.WriteAll("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
  http::BufferedReader r(&cl, 4096);
  (void)ReadAnswer(r);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_EQ(urls_[0], "https://example.com::80/x");
}

TEST_F(TunnelTest, FailuresAndTheirReports) {
  {
    // Absolute URL inside the tunnel: reported, closed without an answer.
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
    ASSERT_TRUE(c.Handshake(*ca_, "example.com"));
    ASSERT_TRUE(c.WriteAll("GET https://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
    char buf[16];
    EXPECT_EQ(*c.ReadSome(buf, sizeof buf), 0u);
  }
  {
    // A client that does not trust the certificate.
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
    auto other = TestCa("someone else");
    EXPECT_FALSE(c.Handshake(*other, "example.com"));
  }
  {
    // A client that goes away instead of starting TLS: no report.
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
  }
  {
    // A header block beyond the bound inside the tunnel.
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
    ASSERT_TRUE(c.Handshake(*ca_, "example.com"));
    // The tunnel may end (and the kernel reset the connection over the
    // bytes it left unread) before the client has written them all, so
    // the write may fail; what matters is that no answer comes back.
    (void)c.WriteAll("GET /x HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
    char buf[16];
    auto got = c.ReadSome(buf, sizeof buf);
    EXPECT_TRUE(!got.ok() || *got == 0) << "answered a header block beyond the bound";
  }
  Settle();
  auto rep = reports();
  std::sort(rep.begin(), rep.end());
  EXPECT_EQ(rep, (std::vector<std::string>{"Connect: TLS handshake", "Request: absolute URL after CONNECT",
                                           "Request: request read"}));
}

// Tunnels whose clients are slow to start TLS, or slow to send their
// request, wait without a worker each; other tunnels are served meanwhile,
// and the slow ones carry on once their clients do.
TEST_F(TunnelTest, SlowClientsHoldNoWorker) {
  constexpr int kSlow = 24;
  std::vector<std::unique_ptr<TunnelClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<TunnelClient>(server_->port(), "example.com:443"));
    ASSERT_EQ(slow.back()->ReadRaw(19), "HTTP/1.1 200 OK\r\n\r\n");
  }
  // Half of them handshake and then say nothing.
  for (int i = 0; i < kSlow / 2; ++i) ASSERT_TRUE(slow[i]->Handshake(*ca_, "example.com"));
  EXPECT_LE(server_->worker_threads(), 4);

  TunnelClient quick(server_->port(), "example.com:443");
  ASSERT_EQ(quick.ReadRaw(19).size(), 19u);
  ASSERT_TRUE(quick.Handshake(*ca_, "example.com"));
  ASSERT_TRUE(quick.WriteAll("GET /quick HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
  http::BufferedReader qr(&quick, 4096);
  EXPECT_EQ(ReadAnswer(qr).body, "5\r\nhello\r\n0\r\n\r\n");

  for (int i = kSlow / 2; i < kSlow; ++i) ASSERT_TRUE(slow[i]->Handshake(*ca_, "example.com"));
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(slow[i]->WriteAll("GET /slow" + std::to_string(i) + " HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
    http::BufferedReader r(slow[i].get(), 4096);
    EXPECT_EQ(ReadAnswer(r).body, "5\r\nhello\r\n0\r\n\r\n");
  }
  EXPECT_LE(server_->worker_threads(), 4);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(urls_.size(), static_cast<size_t>(kSlow + 1));
  }
  // Each tunnel now waits for a next request. Shutting down ends them, and
  // each still says goodbye.
  Settle();
  for (auto& c : slow) {
    char buf[16];
    auto got = c->ReadSome(buf, sizeof buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(SSL_get_shutdown(c->ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(TunnelTest, EveryProtocolVersionFromTls10) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
    ASSERT_TRUE(c.Handshake(*ca_, "example.com", nullptr, version));
    EXPECT_EQ(SSL_version(c.ssl()), version);
    ASSERT_TRUE(c.WriteAll("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
    http::BufferedReader r(&c, 4096);
    EXPECT_EQ(ReadAnswer(r).body, "5\r\nhello\r\n0\r\n\r\n");
  }
}

TEST_F(TunnelTest, ReturningClientResumesItsSession) {
  SSL_SESSION* session = nullptr;
  {
    TunnelClient c(server_->port(), "example.com:443");
    ASSERT_EQ(c.ReadRaw(19).size(), 19u);
    ASSERT_TRUE(c.Handshake(*ca_, "example.com"));
    ASSERT_TRUE(c.WriteAll("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n").ok());
    http::BufferedReader r(&c, 4096);
    (void)ReadAnswer(r);  // TLS 1.3 tickets arrive after the handshake
    // One connection resumes once: a second ticket would be sealed for nothing.
    EXPECT_EQ(c.tickets(), 1);
    session = SSL_get1_session(c.ssl());
    ASSERT_NE(session, nullptr);
  }
  TunnelClient again(server_->port(), "example.com:443");
  ASSERT_EQ(again.ReadRaw(19).size(), 19u);
  ASSERT_TRUE(again.Handshake(*ca_, "example.com", session));
  EXPECT_EQ(SSL_session_reused(again.ssl()), 1);
  SSL_SESSION_free(session);
}

}  // namespace
}  // namespace velkor::proxy

namespace velkor::proxy {
namespace {

// The server side of TLS is made once the client's first bytes are there:
// a client that leaves without a word, or has not spoken yet, costs no TLS
// connection; one that handshakes gets exactly one, and a chain it trusts.
TEST(TlsStreamTest, MakesTheConnectionOnlyOnceTheClientSpeaks) {
  auto ca = TestCa("lazy TLS CA");
  CertificateStore::Options o;
  o.KeyPoolSize = 0;
  CertificateStore store(ca, o);
  auto cred = store.certificateFor("example.com:443");
  ASSERT_NE(cred, nullptr);
  TunnelTls tls;
  struct Case {
    const char* name;
    bool speaks;  // the client handshakes; otherwise it closes at once
  } cases[] = {{"leaves without a word", false}, {"handshakes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int made = 0;
    TlsStream server(std::make_unique<http::FdStream>(sv[0]), [&] {
      ++made;
      return tls.NewServerSsl(*cred);
    });
    ASSERT_TRUE(server.MakeNonBlocking().ok());
    auto first = server.HandshakeStep();  // nothing sent yet: it waits
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(*first);
    EXPECT_EQ(made, 0);
    if (!c.speaks) {
      ::close(sv[1]);
      auto end = server.HandshakeStep();
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().Is(ErrorCode::kEndOfStream)) << end.error().text;
      EXPECT_EQ(made, 0);
      continue;
    }
    std::atomic<bool> client_ok{false};
    std::thread client([&] {
      SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca->cert.get());
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      SslPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), sv[1]);
      SSL_set1_host(ssl.get(), "example.com");
      client_ok = SSL_connect(ssl.get()) == 1;
      if (client_ok) SSL_write(ssl.get(), "x", 1);  // the server's read below ends the handshake
      ::shutdown(sv[1], SHUT_WR);
      char b;
      while (SSL_read(ssl.get(), &b, 1) > 0) {
      }
    });
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
      auto step = server.HandshakeStep();
      ASSERT_TRUE(step.ok()) << step.error().text;
      done = *step;
      if (!done) {
        ASSERT_TRUE(server.AwaitReadable().ok());
      }
    }
    EXPECT_TRUE(done);
    char b;
    auto got = server.ReadSome(&b, 1);
    EXPECT_TRUE(got.ok() && *got == 1);
    server.Close();
    client.join();
    ::close(sv[1]);
    EXPECT_TRUE(client_ok);
    EXPECT_EQ(made, 1);
  }
}

}  // namespace
}  // namespace velkor::proxy
