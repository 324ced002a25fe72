// End-to-end tests of the built daemon on port 8080 with real curl (and
// Node.js where present) as clients, against origins on loopback. Run in a
// private network namespace when possible; skipped when port 8080 is busy.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <zlib.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <regex>

#include "http/date.h"
#include "proxy/ca_pair.h"
#include "proxy/mint.h"
#include "tests/support/daemon.h"
#include "tests/support/origin.h"
#include "testing/socket_util.h"

namespace velkor::testing {
namespace {

constexpr uint16_t kProxyPort = 8080;

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);  // NOLINT(runtime/int)
  return std::string(data, static_cast<size_t>(len));
}

// What every origin here answers, by path.
void OriginHandler(http::Request& r, http::Stream& out) {
  const std::string& p = r.url.path;
  std::string date = "Date: " + http::FormatRfc1123(http::Clock::now()) + "\r\n";
  if (p == "/cacheable") {
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: max-age=300\r\nContent-Type: text/plain\r\n", "cached body"));
  } else if (p == "/gz") {
    std::string body(2000, 'z');
    if (r.headers.Get("Accept-Encoding").find("gzip") != std::string::npos) {
      (void)out.WriteAll(RawAnswer(200, date + "Content-Encoding: gzip\r\n", Gzip(body)));
    } else {
      (void)out.WriteAll(RawAnswer(200, date, body));
    }
  } else if (p == "/empty204") {
    (void)out.WriteAll("HTTP/1.1 204 No Content\r\n" + date + "\r\n");
  } else if (p == "/session") {
    // A login page: each visitor gets a session of their own, in an answer
    // that says it may be kept for ten minutes.
    static std::atomic<int> sessions{0};
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: max-age=600\r\nSet-Cookie: session=user" +
                                          std::to_string(++sessions) + "\r\n",
                                 "welcome"));
  } else if (p == "/fields") {
    // How many fields of a flood of distinct names ("H00000" on) arrived,
    // and the first and last one's values.
    size_t flood = 0;
    for (const auto& [name, values] : r.headers.entries()) flood += name.size() == 6 && name[0] == 'H' ? 1 : 0;
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: no-store\r\n",
                                 std::to_string(flood) + " " + r.headers.Get("H00000") + " " +
                                     r.headers.Get("H39999")));
  } else if (p == "/not-modified") {
    (void)out.WriteAll("HTTP/1.1 304 Not Modified\r\n" + date + "ETag: \"x\"\r\n\r\n");
  } else {
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: no-store\r\n", "path " + p));
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The TLS origin writes through OpenSSL's socket BIO, which does not
    // ask for MSG_NOSIGNAL: a daemon that hung up on it (as one does when
    // it is stopped) must not kill the test run.
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new std::string(MakeTempDir());
    // The interception CA, made the way users make it.
    CommandResult made = RunCommand({VELKOR_CA_BINARY}, CaEnv());
    ASSERT_EQ(made.status, 0) << made.out;
    // The origin's own CA, which the daemon trusts through SSL_CERT_FILE.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    proxy::CaCertificateOptions o;
    o.CommonName = "origin test CA";
    auto origin_ca = proxy::NewCaPair(std::move(key), o);
    ASSERT_TRUE(origin_ca.ok());
    WriteFile(*dir_ + "/origin-ca.pem", Pem((*origin_ca)->cert.get()));
    auto leaf = proxy::mintCertificate(**origin_ca, {"127.0.0.1"});
    ASSERT_TRUE(leaf.ok());
    tls_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_ctx_, (*leaf)->leaf.get());
    SSL_CTX_use_PrivateKey(tls_ctx_, (*leaf)->key.get());
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(tls_ctx_);
    RemoveTree(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (PortOpen(kProxyPort)) GTEST_SKIP() << "port 8080 is busy and no private network namespace is available";
    home_ = *dir_ + "/home-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(home_);
  }

  static Daemon::Env CaEnv() {
    return {{"VELKOR_CA_CERT_FILE", *dir_ + "/ca.pem"}, {"VELKOR_CA_KEY_FILE", *dir_ + "/ca-key.pem"},
            {"HOME", *dir_ + "/ca-home"}};
  }
  Daemon::Env DaemonEnv() {
    Daemon::Env env = CaEnv();
    env["HOME"] = home_;
    env["SSL_CERT_FILE"] = *dir_ + "/origin-ca.pem";
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "REQUEST_METHOD"}) {
      env[v] = std::nullopt;
    }
    return env;
  }
  std::unique_ptr<Daemon> StartDaemon(Daemon::Env env) {
    auto d = std::make_unique<Daemon>(VELKOR_BINARY, env, home_ + "/stderr.log");
    EXPECT_TRUE(d->WaitListening(kProxyPort)) << d->Stderr();
    return d;
  }

  struct Fetched {
    int status = 0;
    std::string head;
    std::string body;
  };
  // curl through the proxy: the answer's head and body.
  Fetched Curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::string headfile = home_ + "/head.txt";
    std::string bodyfile = home_ + "/body.bin";
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:8080",
                                     "-D", headfile, "-o", bodyfile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Daemon::Env env = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}};
    CommandResult r = RunCommand(argv, env);
    Fetched f;
    f.head = ReadFile(headfile);
    f.body = ReadFile(bodyfile);
    std::smatch m;
    // The last status line counts (a tunnel adds the CONNECT's own).
    std::string::const_iterator from = f.head.begin();
    while (std::regex_search(from, f.head.cend(), m, std::regex("HTTP/1\\.[01] (\\d{3})"))) {
      f.status = std::stoi(m[1]);
      from = m[0].second;
    }
    EXPECT_EQ(r.status, 0) << "curl failed for " << url;
    return f;
  }
  static std::string Header(const std::string& head, const std::string& name) {
    std::smatch m;
    std::string last;
    std::string::const_iterator from = head.begin();
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    while (std::regex_search(from, head.cend(), m, re)) {
      last = m[1];
      from = m[0].second - 2;
    }
    return last;
  }

  static std::string* dir_;
  static SSL_CTX* tls_ctx_;
  std::string home_;
};

std::string* EndToEnd::dir_ = nullptr;
SSL_CTX* EndToEnd::tls_ctx_ = nullptr;

TEST_F(EndToEnd, RefusesToStartWithoutAUsableCa) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want_in_message;
  } cases[] = {
      {"missing certificate", *dir_ + "/nope.pem", *dir_ + "/ca-key.pem", "nope.pem"},
      {"certificate of another key", *dir_ + "/origin-ca.pem", *dir_ + "/ca-key.pem", "ca"},
      {"key file is not PEM", *dir_ + "/ca.pem", *dir_ + "/origin-ca.pem", "origin-ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Env env = DaemonEnv();
    env["VELKOR_CA_CERT_FILE"] = c.cert;
    env["VELKOR_CA_KEY_FILE"] = c.key;
    Daemon d(VELKOR_BINARY, env, home_ + "/stderr.log");
    EXPECT_EQ(d.WaitExit(), 1);
    std::string err = d.Stderr();
    EXPECT_NE(err.find(c.want_in_message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(PortOpen(kProxyPort));
  }
}

TEST_F(EndToEnd, PlainMissThenMarkedHitThenRestart) {
  Origin origin(OriginHandler);
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
  {
    auto d = StartDaemon(DaemonEnv());
    Fetched miss = Curl(url);
    EXPECT_EQ(miss.status, 200);
    EXPECT_EQ(miss.body, "cached body");
    EXPECT_EQ(Header(miss.head, "X-Session-No"), "1");
    EXPECT_EQ(Header(miss.head, "X-From-Cache"), "");
    Fetched hit = Curl(url);
    EXPECT_EQ(hit.body, "cached body");
    EXPECT_EQ(Header(hit.head, "X-From-Cache"), "1");
    EXPECT_EQ(Header(hit.head, "X-Session-No"), "2");
    EXPECT_EQ(origin.requests(), 1);
    d->Stop();
    std::string log = d->Stderr();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "disk cache created:  " + home_ + "/tmp/cache/\n");
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Responce: GET " + url +
                                                  " 1 direct\n")))
        << log;
    EXPECT_NE(log.find("Responce: GET " + url + " 2 cached\n"), std::string::npos) << log;
  }
  // A record written by one run answers in the next.
  auto d = StartDaemon(DaemonEnv());
  Fetched again = Curl(url);
  EXPECT_EQ(again.body, "cached body");
  EXPECT_EQ(Header(again.head, "X-From-Cache"), "1");
  EXPECT_EQ(Header(again.head, "X-Session-No"), "1");
  EXPECT_EQ(origin.requests(), 1);
}

TEST_F(EndToEnd, ProxyOwnRepliesAndReports) {
  auto d = StartDaemon(DaemonEnv());
  // Not a proxy request: asked of the daemon directly.
  CommandResult direct = RunCommand({"curl", "-sS", "-i", "http://127.0.0.1:8080/index.html"});
  EXPECT_NE(direct.out.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << direct.out;
  EXPECT_NE(direct.out.find("Content-Length: 63\r\n"), std::string::npos);
  EXPECT_NE(direct.out.find("\r\n\r\nThis is a proxy server. Does not respond to non-proxy requests."), std::string::npos);
  EXPECT_EQ(direct.out.find("X-Session-No"), std::string::npos);
  // An origin that is not there.
  uint16_t closed_port;
  {
    Origin gone(OriginHandler);
    closed_port = gone.port();
  }
  Fetched f = Curl("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "");
  d->Stop();
  std::string log = d->Stderr();
  EXPECT_NE(log.find("ERR: Response: round trip ["), std::string::npos) << log;
  EXPECT_EQ(log.find("Responce:"), std::string::npos) << log;
}

TEST_F(EndToEnd, PlainGzipIsUndoneForTheClient) {
  Origin origin(OriginHandler);
  auto d = StartDaemon(DaemonEnv());
  Fetched f = Curl("http://127.0.0.1:" + std::to_string(origin.port()) + "/gz");
  EXPECT_EQ(f.body, std::string(2000, 'z'));
  EXPECT_EQ(Header(f.head, "Content-Encoding"), "");
}

TEST_F(EndToEnd, HttpsThroughAnInterceptedTunnel) {
  Origin origin(OriginHandler, tls_ctx_);
  auto d = StartDaemon(DaemonEnv());
  std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
  std::vector<std::string> trust = {"--cacert", *dir_ + "/ca.pem"};
  Fetched miss = Curl(url, trust);
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(miss.body, "cached body");
  EXPECT_EQ(Header(miss.head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(Header(miss.head, "Content-Length"), "");
  Fetched hit = Curl(url, trust);
  EXPECT_EQ(hit.body, "cached body");
  EXPECT_EQ(Header(hit.head, "X-From-Cache"), "1");
  EXPECT_EQ(origin.requests(), 1);
  // The tunnelled client's own Accept-Encoding reaches the origin: the
  // coded body comes back as it was sent.
  Fetched coded = Curl("https://127.0.0.1:" + std::to_string(origin.port()) + "/gz",
                       {"--cacert", *dir_ + "/ca.pem", "-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(Header(coded.head, "Content-Encoding"), "gzip");
  EXPECT_EQ(coded.body, Gzip(std::string(2000, 'z')));
  d->Stop();
  std::string log = d->Stderr();
  EXPECT_NE(log.find("Responce: GET " + url + " 1 direct\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Responce: GET " + url + " 2 cached\n"), std::string::npos) << log;
}

TEST_F(EndToEnd, NodeHttpsClientAcceptsTunnelAnswers) {
  if (RunCommand({"node", "--version"}).status != 0) GTEST_SKIP() << "node is not installed";
  Origin origin(OriginHandler, tls_ctx_);
  auto d = StartDaemon(DaemonEnv());
  CommandResult r = RunCommand({"node", NODE_CLIENT, "8080", "127.0.0.1", std::to_string(origin.port()), *dir_ + "/ca.pem",
                         "GET:/cacheable", "HEAD:/cacheable", "GET:/empty204", "GET:/not-modified", "GET:/other"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"({"method":"GET","path":"/cacheable","status":200,"body":"cached body"})"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"({"method":"HEAD","path":"/cacheable","status":200,"body":""})"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("status":204)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("status":304)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("body":"path /other")"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, WithoutHomeTheMemoryStoreServes) {
  Origin origin(OriginHandler);
  Daemon::Env env = DaemonEnv();
  env["HOME"] = std::nullopt;
  auto d = StartDaemon(env);
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
  (void)Curl(url);
  Fetched hit = Curl(url);
  EXPECT_EQ(Header(hit.head, "X-From-Cache"), "1");
  d->Stop();
  EXPECT_EQ(d->Stderr().find("disk cache created"), std::string::npos);
}

TEST_F(EndToEnd, PortTakenExitsQuietlyWithStatusZero) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier tests' connections may sit in TIME_WAIT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kProxyPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Daemon d(VELKOR_BINARY, DaemonEnv(), home_ + "/stderr.log");
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_EQ(d.Stderr(), "disk cache created:  " + home_ + "/tmp/cache/\n");
  ::close(fd);
}

// Hostile clients: what one client sends must not stall, poison or reach
// the others. Each failure is followed by good requests that get their
// exact answers, one after another and at once.
class HostileClients : public EndToEnd {
 protected:
  // A raw HTTP/1.1 exchange with the proxy: the whole reply, until the
  // daemon closes, or what came within 20 s of quiet when it keeps the
  // connection open.
  static std::string RawExchange(const std::string& request) {
    Client c(kProxyPort);
    if (!c.ok()) return "";
    timeval limit{20, 0};
    ::setsockopt(c.conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!c.Send(request)) return "";
    return c.ReadToEnd();
  }
  void ExpectGoodRequestsServed(const std::string& url) {
    for (int i = 0; i < 2; ++i) {
      Fetched f = Curl(url);
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.body, "path /good");
    }
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&] {
        std::string reply = RawExchange("GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.ends_with("\r\n\r\npath /good")) right++;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(right.load(), 6);
  }
};

// 40,000 distinct names in a 0.48 MB header block: forwarded whole (it
// took seconds of processor time when each added field searched all the
// others); 1.4 MB: refused with 431, and the daemon goes on.
TEST_F(HostileClients, HugeHeaderBlocksOfDistinctNames) {
  Origin origin(OriginHandler);
  auto d = StartDaemon(DaemonEnv());
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  auto flood = [&](int names, int value_bytes) {
    std::string req = "GET " + base + "/fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    char name[16];
    for (int i = 0; i < names; ++i) {
      std::snprintf(name, sizeof name, "H%05d", i);
      req.append(name).append(": ").append(static_cast<size_t>(value_bytes), 'v').append("\r\n");
    }
    return req + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string want_status_line;
    std::string want_body;
  } cases[] = {
      {"0.48 MB, 40,000 names", flood(40000, 2), "HTTP/1.1 200 OK\r\n", "40000 vv vv"},
      {"1.4 MB, 100,000 names", flood(100000, 4), "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.request.size(), 480000u);
    std::string reply = RawExchange(c.request);
    EXPECT_EQ(reply.substr(0, c.want_status_line.size()), c.want_status_line) << reply.substr(0, 200);
    if (!c.want_body.empty()) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.want_body)) << reply.substr(0, 400);
    }
    ExpectGoodRequestsServed(base + "/good");
  }
}

// An answer that sets a session cookie, even one marked to be kept for ten
// minutes, is never recorded: the next client gets a session of its own,
// over plain HTTP and inside a tunnel.
TEST_F(HostileClients, SessionCookiesAreNotServedToTheNextClient) {
  Origin plain(OriginHandler);
  Origin tls(OriginHandler, tls_ctx_);
  auto d = StartDaemon(DaemonEnv());
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> curl_args;
    const Origin* origin;
  } cases[] = {
      {"plain", "http://127.0.0.1:" + std::to_string(plain.port()) + "/session", {}, &plain},
      {"in a tunnel", "https://127.0.0.1:" + std::to_string(tls.port()) + "/session", {"--cacert", *dir_ + "/ca.pem"},
       &tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.origin->requests();
    Fetched first = Curl(c.url, c.curl_args);
    Fetched second = Curl(c.url, c.curl_args);
    EXPECT_EQ(first.body, "welcome");
    EXPECT_EQ(second.body, "welcome");
    EXPECT_NE(Header(first.head, "Set-Cookie"), Header(second.head, "Set-Cookie"));
    EXPECT_EQ(Header(second.head, "X-From-Cache"), "");
    EXPECT_EQ(c.origin->requests(), before + 2);
  }
  ExpectGoodRequestsServed("http://127.0.0.1:" + std::to_string(plain.port()) + "/good");
}

// With the usual umask of 022 the cache directory and its records are
// closed to other accounts; ones an earlier version left open are closed
// at start; a directory of another user is not used at all.
TEST_F(HostileClients, CacheFilesArePrivate) {
  Origin origin(OriginHandler);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
  const mode_t old_mask = ::umask(022);
  auto mode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto records = [](const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
    return files;
  };
  const std::string cache = home_ + "/tmp/cache";
  {
    // A new directory, and the record of one request.
    auto d = StartDaemon(DaemonEnv());
    EXPECT_EQ(Curl(url).body, "cached body");
    d->Stop();
    EXPECT_EQ(mode(cache), 0700u);
    ASSERT_EQ(records(cache).size(), 1u);
    EXPECT_EQ(mode(records(cache)[0]), 0600u);
  }
  {
    // As an earlier version left them: readable by everyone.
    ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(records(cache)[0].c_str(), 0644), 0);
    auto d = StartDaemon(DaemonEnv());
    EXPECT_EQ(mode(cache), 0700u);
    const std::string record = records(cache)[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mode(record) != 0600u && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the tightening runs in the background
    }
    EXPECT_EQ(mode(record), 0600u);
    Fetched hit = Curl(url);
    EXPECT_EQ(Header(hit.head, "X-From-Cache"), "1");
  }
  if (::geteuid() == 0) {
    // Another user's directory: records that user could read or plant.
    const std::string other_home = home_ + "/other";
    std::filesystem::create_directories(other_home + "/tmp/cache");
    ASSERT_EQ(::chown((other_home + "/tmp/cache").c_str(), 65534, 65534), 0);
    Daemon::Env env = DaemonEnv();
    env["HOME"] = other_home;
    auto d = StartDaemon(env);
    (void)Curl(url);
    Fetched hit = Curl(url);  // kept in memory
    EXPECT_EQ(Header(hit.head, "X-From-Cache"), "1");
    EXPECT_TRUE(records(other_home + "/tmp/cache").empty());
    d->Stop();
    std::string err = d->Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "disk cache not used: " + other_home +
                                                       "/tmp/cache/ belongs to another user (uid 65534); "
                                                       "records are kept in memory\n");
    EXPECT_EQ(err.find("disk cache created"), std::string::npos);
  }
  ::umask(old_mask);
  auto d = StartDaemon(DaemonEnv());
  ExpectGoodRequestsServed("http://127.0.0.1:" + std::to_string(origin.port()) + "/good");
}

// A request framed twice, by a length and by a coding, is answered and its
// connection closed: the bytes after its chunked body, a request another
// server on the way may have taken as part of the body, are never served.
TEST_F(HostileClients, LengthBesideATransferCodingClosesTheConnection) {
  Origin origin(OriginHandler);
  auto d = StartDaemon(DaemonEnv());
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::string reply = RawExchange("POST " + base + "/first HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                                        "GET " + base + "/smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("path /first")) << reply;
  EXPECT_EQ(reply.find("smuggled"), std::string::npos) << reply;
  ExpectGoodRequestsServed(base + "/good");
}

}  // namespace
}  // namespace velkor::testing
