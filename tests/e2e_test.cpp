// End-to-end tests of the built daemon on port 8080 with real curl (and
// Node.js where present) as clients, against origins on loopback. Run in a
// private network namespace when possible; skipped when port 8080 is busy.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <zlib.h>

#include <openssl/err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "http/body.h"
#include "http/date.h"
#include "certs/ca_pair.h"
#include "certs/mint.h"
#include "redisstore/test_cluster.h"
#include "tests/support/daemon.h"
#include "testing/wait_util.h"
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
  } else if (p.rfind("/blob/", 0) == 0) {
    // Records of some size, for the disk budget.
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: max-age=300\r\n", std::string(8000, p.back())));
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
    // And an RSA-4096 one, the form CAs made before EC became the default.
    CommandResult made_rsa = RunCommand({VELKOR_CA_BINARY, "--rsa", "4096"}, CaEnv(kRsa4096Ca));
    ASSERT_EQ(made_rsa.status, 0) << made_rsa.out;
    // The origin's own CA, which the daemon trusts through SSL_CERT_FILE.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    certs::CaCertificateOptions o;
    o.CommonName = "origin test CA";
    auto origin_ca = certs::NewCaPair(std::move(key), o);
    ASSERT_TRUE(origin_ca.ok());
    WriteFile(*dir_ + "/origin-ca.pem", Pem((*origin_ca)->cert.get()));
    auto leaf = certs::mintCertificate(**origin_ca, {"127.0.0.1"});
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

  // The interception CAs: velkor-ca's default (EC P-256) in the top
  // directory, the RSA-4096 one in its own.
  static constexpr const char* kEcCa = "";
  static constexpr const char* kRsa4096Ca = "/rsa4096";
  static std::string CaCert(const char* ca = kEcCa) { return *dir_ + ca + "/ca.pem"; }
  static Daemon::Env CaEnv(const char* ca = kEcCa) {
    return {{"VELKOR_CA_CERT_FILE", CaCert(ca)}, {"VELKOR_CA_KEY_FILE", *dir_ + ca + "/ca-key.pem"},
            {"HOME", *dir_ + "/ca-home"}};
  }
  Daemon::Env DaemonEnv(const char* ca = kEcCa) {
    Daemon::Env env = CaEnv(ca);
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
  for (const char* ca : {kEcCa, kRsa4096Ca}) {
    SCOPED_TRACE(*ca == '\0' ? "EC P-256 CA" : "RSA-4096 CA");
    home_ = *dir_ + "/home-tunnel" + (*ca == '\0' ? "-ec" : "-rsa4096");
    std::filesystem::create_directories(home_);
    Origin origin(OriginHandler, tls_ctx_);
    auto d = StartDaemon(DaemonEnv(ca));
    std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
    std::vector<std::string> trust = {"--cacert", CaCert(ca)};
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
                         {"--cacert", CaCert(ca), "-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(Header(coded.head, "Content-Encoding"), "gzip");
    EXPECT_EQ(coded.body, Gzip(std::string(2000, 'z')));
    d->Stop();
    std::string log = d->Stderr();
    EXPECT_NE(log.find("Responce: GET " + url + " 1 direct\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Responce: GET " + url + " 2 cached\n"), std::string::npos) << log;
  }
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
  EXPECT_NE(r.out.find(R"({"method":"HEAD","path":"/cacheable","status":200,"body":"","length":"11"})"), std::string::npos) << r.out;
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

TEST_F(EndToEnd, MalformedDiskBudgetStopsStartUp) {
  for (const char* value : {"12X", "20GB", "-1", "0"}) {
    SCOPED_TRACE(value);
    Daemon::Env env = DaemonEnv();
    env["VELKOR_CACHE_MAX"] = value;
    Daemon d(VELKOR_BINARY, env, home_ + "/stderr.log");
    EXPECT_EQ(d.WaitExit(), 1);
    const std::string want = std::string(value) == "0" ? "size must be above zero" : "malformed size";
    EXPECT_EQ(d.Stderr(), "velkor: VELKOR_CACHE_MAX: " + want + " \"" + value + "\"\n");
    EXPECT_FALSE(PortOpen(kProxyPort));
  }
}

// With a small budget the records on disk stay within it, and the ones in
// use stay cached while older ones are fetched again.
TEST_F(EndToEnd, DiskBudgetKeepsTheCacheSmallAndTheRecentRecords) {
  Origin origin(OriginHandler);
  Daemon::Env env = DaemonEnv();
  env["VELKOR_CACHE_MAX"] = "64K";
  auto d = StartDaemon(env);
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/blob/";
  auto url = [&](int i) { return base + std::string(1, static_cast<char>('a' + i)); };
  for (int i = 0; i < 24; ++i) {
    Fetched f = Curl(url(i));
    ASSERT_EQ(f.status, 200);
    ASSERT_EQ(f.body, std::string(8000, static_cast<char>('a' + i)));
    // The first record is in use all along.
    Fetched hot = Curl(url(0));
    ASSERT_EQ(hot.body, std::string(8000, 'a'));
    ASSERT_EQ(Header(hot.head, "X-From-Cache"), "1") << "after record " << i;
  }
  const std::string dir = home_ + "/tmp/cache";
  auto bytes_on_disk = [&] {
    uint64_t sum = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) sum += e.file_size();
    }
    return sum;
  };
  // Eviction runs in the background: it has until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bytes_on_disk() > 65536 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(bytes_on_disk(), 65536u);

  EXPECT_EQ(Header(Curl(url(0)).head, "X-From-Cache"), "1");
  EXPECT_EQ(Header(Curl(url(23)).head, "X-From-Cache"), "1");
  // An early record went and is fetched again, whole.
  Fetched again = Curl(url(1));
  EXPECT_EQ(again.body, std::string(8000, 'b'));
  EXPECT_EQ(Header(again.head, "X-From-Cache"), "");
  d->Stop();
  EXPECT_NE(d->Stderr().find("disk cache budget:  65536 bytes\n"), std::string::npos) << d->Stderr();
}

// Instances on one Redis Cluster share their records: what one fetched,
// another (a process of its own, with a home of its own) answers from the
// cluster, large records included. A malformed VELKOR_REDIS stops the start.
TEST_F(EndToEnd, InstancesOnOneRedisClusterShareTheirRecords) {
  for (const char* bad : {"redis://nohost", "http://127.0.0.1:6379", "redis://127.0.0.1:6379/0"}) {
    SCOPED_TRACE(bad);
    Daemon::Env env = DaemonEnv();
    env["VELKOR_REDIS"] = bad;
    Daemon d(VELKOR_BINARY, env, home_ + "/stderr.log");
    EXPECT_EQ(d.WaitExit(), 1);
    std::string err = d.Stderr();
    EXPECT_EQ(err.rfind("velkor: VELKOR_REDIS=\"" + std::string(bad) + "\": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(PortOpen(kProxyPort));
  }

  auto cluster = redisstore::testing::RedisServers::Cluster(3);
  ASSERT_NE(cluster, nullptr) << "redis-server did not start a cluster";
  Origin origin(OriginHandler);
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::string big = std::string(6 << 20, 'b') + "end";
  Origin big_origin([&big](http::Request&, http::Stream& out) {
    std::string date = "Date: " + http::FormatRfc1123(http::Clock::now()) + "\r\n";
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: max-age=300\r\n", big));
  });
  const std::string big_url = "http://127.0.0.1:" + std::to_string(big_origin.port()) + "/big";
  // Heads of records in the cluster.
  auto heads = [&cluster] {
    std::set<std::string> found;
    for (uint16_t p : cluster->ports()) {
      auto c = redisstore::testing::Connect(p);
      auto* r = c ? static_cast<redisReply*>(redisCommand(c.get(), "KEYS velkor:{%s}", std::string(32, '?').c_str()))
                  : nullptr;
      for (size_t i = 0; r != nullptr && i < r->elements; ++i) found.insert(r->element[i]->str);
      if (r != nullptr) freeReplyObject(r);
    }
    return found.size();
  };
  // The daemon's 200 ms limit on store calls may turn a request of a loaded
  // test machine into a miss, which is no fault: each instance gets a few
  // tries, and every answer must have the exact bytes.
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance);
    Daemon::Env env = DaemonEnv();
    env["VELKOR_REDIS"] = cluster->Url();
    env["HOME"] = home_ + "/instance" + std::to_string(instance);
    std::filesystem::create_directories(*env["HOME"]);
    auto d = StartDaemon(env);
    // A hit counts for the second instance only while it has not fetched
    // from the origin itself: the record is the first instance's.
    const int page_fetches = origin.requests(), large_fetches = big_origin.requests();
    bool page_hit = false, large_hit = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Fetched page = Curl(base + "/cacheable");
      EXPECT_EQ(page.body, "cached body");
      page_hit |= Header(page.head, "X-From-Cache") == "1" && origin.requests() == page_fetches;
      Fetched large = Curl(big_url);
      EXPECT_EQ(large.body.size(), big.size());
      EXPECT_TRUE(large.body == big);
      large_hit |= Header(large.head, "X-From-Cache") == "1" && big_origin.requests() == large_fetches;
      if (instance == 1) {
        if (page_hit && large_hit) break;
        continue;
      }
      // The first instance: a record is written once the client has its
      // last byte; it stays until both heads are in the cluster.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (heads() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the recording finishes after the answer
      }
      if (heads() == 2) break;
    }
    if (instance == 0) {
      EXPECT_EQ(heads(), 2u);
    } else {
      // Records the other process wrote.
      EXPECT_TRUE(page_hit);
      EXPECT_TRUE(large_hit);
    }
    d->Stop();
    std::string log = d->Stderr();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "redis cache:  " + cluster->Url() + "\n");
    EXPECT_EQ(log.find("disk cache created"), std::string::npos);
  }
}

// A daemon that cannot listen has failed to start: it says why and exits 1.
TEST_F(EndToEnd, PortTakenIsAFailureThatSaysWhy) {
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
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_EQ(d.Stderr(), "disk cache created:  " + home_ + "/tmp/cache/\n"
                        "velkor: cannot listen on :8080: Address already in use\n");
  ::close(fd);
}

// A client of the daemon in this process: plain proxy requests on a
// keep-alive connection, or requests inside an intercepted tunnel (CONNECT,
// then TLS trusting the daemon's CA). Reads are bounded in time, so a
// daemon that stalls fails the test instead of hanging it.
class ProxyConn final : public http::Stream {
 public:
  ProxyConn() : fd_(ConnectLoopback(kProxyPort)) {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    reader_ = std::make_shared<http::BufferedReader>(this, 16384);
  }
  ~ProxyConn() override {
    if (ssl_) {
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;

  // CONNECT `target`, then (after `before_handshake`) the TLS handshake; ""
  // on success, else what failed.
  std::string OpenTunnel(const std::string& target, SSL_CTX* ctx,
                         const std::function<void()>& before_handshake = nullptr) {
    if (!WriteAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n").ok()) return "CONNECT not sent";
    std::string reply;
    char c;
    while (reply.size() < 19) {
      auto got = ReadSome(&c, 1);
      if (!got.ok() || *got == 0) return "CONNECT refused: " + reply;
      reply.push_back(c);
    }
    if (reply != "HTTP/1.1 200 OK\r\n\r\n") return "CONNECT refused: " + reply;
    if (before_handshake) before_handshake();
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) {
      ERR_clear_error();
      ssl_.reset();
      return "TLS handshake failed";
    }
    return "";
  }

  struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
    std::string error;  // a failure to read the answer whole
  };
  // Sends `head` (a request without body) and reads the answer; `on_head`
  // runs once the answer's head has arrived, before its body is read.
  Answer Request(const std::string& head, const std::string& method = "GET",
                 const std::function<void()>& on_head = nullptr) {
    Answer a;
    if (!WriteAll(head).ok()) {
      a.error = "request not sent";
      return a;
    }
    auto resp = http::ReadResponse(reader_, method);
    if (!resp.ok()) {
      a.error = "no answer: " + resp.error().text;
      return a;
    }
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    if (on_head) on_head();
    auto body = http::ReadAll(*(*resp)->body);
    if (!body.ok()) {
      a.error = "body cut: " + body.error().text;
      return a;
    }
    a.body = *body;
    return a;
  }
  bool ok() const { return fd_ >= 0; }
  std::shared_ptr<http::BufferedReader> reader() { return reader_; }

  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (ssl_) {
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buf, n, &got) == 1) return got;
      int err = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      return Error::Msg("tls read failed");
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0) return Error::NetOp("read", errno);
    return static_cast<size_t>(got);
  }
  Status WriteAll(const char* p, size_t n) override {
    if (ssl_) {
      size_t put = 0;
      if (n == 0 || SSL_write_ex(ssl_.get(), p, n, &put) == 1) return Status::Ok();
      ERR_clear_error();
      return Error::Msg("tls write failed");
    }
    while (n > 0) {
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put < 0) return Error::NetOp("write", errno);
      p += put;
      n -= static_cast<size_t>(put);
    }
    return Status::Ok();
  }
  using http::Stream::WriteAll;

 private:
  int fd_;
  SslPtr ssl_;
  std::shared_ptr<http::BufferedReader> reader_;
};

// The answers cut mid-body: an origin resets such a connection only once
// the client has the answer's head (a reset that overtook the bytes before
// it would be a failure before the answer, another case).
class HeadGate {
 public:
  void Open(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.insert(path);
    }
    cv_.notify_all();
  }
  void Await(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_.count(path) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
};
HeadGate mid_body_gate;

// What the failure origins answer, by path; any other path answers well.
// /reset-mid-body/<id> waits for the gate of its path before the reset.
void FailingHandler(http::Request& r, http::Stream& out) {
  const std::string& p = r.url.path;
  if (p == "/reset-before") {
    ResetAfterHandler(r);
  } else if (p.rfind("/reset-mid-body", 0) == 0) {
    (void)out.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'm'));
    mid_body_gate.Await(p);
    ResetAfterHandler(r);
  } else if (p == "/huge-header") {
    // 400 KiB of header fields: more than libcurl reads (300 KiB).
    std::string fields;
    for (int i = 0; i < 400; ++i) fields += "X-H" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    (void)out.WriteAll(RawAnswer(200, fields, "unreachable"));
  } else if (p == "/garbage") {
    (void)out.WriteAll("\x16\x03\x01 this is no answer at all\r\n\r\n");
    r.close = true;
  } else {
    (void)out.WriteAll(RawAnswer(200, "Cache-Control: no-store\r\n", "well: " + p));
  }
}

// Bytes of a good answer: its own for every origin and path, of sizes from
// a few bytes to 100 KiB.
std::string GoodBody(const std::string& origin, const std::string& path) {
  const size_t h = std::hash<std::string>{}(origin + path);
  std::string body = origin + path + "\n";
  const size_t size = h % 3 == 0 ? 40 : h % 3 == 1 ? 3000 + h % 5000 : 60000 + h % 40000;
  while (body.size() < size) body += static_cast<char>('a' + (body.size() * 31 + h) % 26);
  return body;
}

// A good origin: /cacheable/... may be cached for five minutes, anything
// else not at all; requests are counted by path.
class GoodOrigin {
 public:
  GoodOrigin(std::string name, SSL_CTX* tls = nullptr)
      : name_(std::move(name)), origin_([this](http::Request& r, http::Stream& out) { Serve(r, out); }, tls) {}
  uint16_t port() const { return origin_.port(); }
  const std::string& name() const { return name_; }
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[path];
  }

 private:
  void Serve(http::Request& r, http::Stream& out) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[r.url.path];
    }
    const bool cacheable = r.url.path.rfind("/cacheable/", 0) == 0;
    std::string head = "Date: " + http::FormatRfc1123(http::Clock::now()) + "\r\n" +
                       (cacheable ? "Cache-Control: max-age=300\r\n" : "Cache-Control: no-store\r\n");
    (void)out.WriteAll(RawAnswer(200, head, GoodBody(name_, r.url.path)));
  }

  std::string name_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  Origin origin_;
};

// Failures of every kind a forwarded request meets, through the daemon,
// and good requests between them.
class Failures : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(client_ctx_.get(), (*dir_ + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // A certificate the daemon must refuse: its CA is nobody's.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    certs::CaCertificateOptions o;
    o.CommonName = "nobody's CA";
    auto stranger = certs::NewCaPair(std::move(key), o);
    ASSERT_TRUE(stranger.ok());
    auto leaf = certs::mintCertificate(**stranger, {"127.0.0.1"});
    ASSERT_TRUE(leaf.ok());
    untrusted_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(untrusted_ctx_.get(), (*leaf)->leaf.get());
    SSL_CTX_use_PrivateKey(untrusted_ctx_.get(), (*leaf)->key.get());
    plain_a_ = std::make_unique<GoodOrigin>("a");
    plain_b_ = std::make_unique<GoodOrigin>("b");
    secure_ = std::make_unique<GoodOrigin>("s", tls_ctx_);
    failing_ = std::make_unique<Origin>(FailingHandler);
    failing_tls_ = std::make_unique<Origin>(FailingHandler, tls_ctx_);
    untrusted_ = std::make_unique<Origin>(FailingHandler, untrusted_ctx_.get());
    {
      Origin gone(FailingHandler);
      closed_port_ = gone.port();
    }
    daemon_ = StartDaemon(DaemonEnv());
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }

  static std::string Authority(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  // One good request, plain to origin a or b or through a tunnel to the
  // TLS origin; "" when it got exactly its bytes (a hit when the path was
  // asked for before), else what went wrong.
  std::string Good(int n, const std::string& path, bool want_hit = false) {
    GoodOrigin& o = n % 3 == 0 ? *plain_a_ : n % 3 == 1 ? *plain_b_ : *secure_;
    ProxyConn conn;
    ProxyConn::Answer a;
    const std::string authority = Authority(o.port());
    if (&o == secure_.get()) {
      if (std::string failed = conn.OpenTunnel(authority, client_ctx_.get()); !failed.empty()) return failed;
      a = conn.Request("GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    } else {
      a = conn.Request("GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }
    if (!a.error.empty()) return o.name() + path + ": " + a.error;
    if (a.status != 200) return o.name() + path + ": status " + std::to_string(a.status);
    if (a.body != GoodBody(o.name(), path)) return o.name() + path + ": wrong bytes";
    if (want_hit && a.headers.Get("X-From-Cache") != "1") return o.name() + path + ": not a hit";
    return "";
  }

  // Good requests one after another, then from several clients at once.
  void ExpectGoodRequestsServed(std::string after) {
    SCOPED_TRACE("good requests after " + after);
    std::replace(after.begin(), after.end(), ' ', '-');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Good(i, "/seq/" + after + "/" + std::to_string(i)), "");
    constexpr int kClients = 4;
    std::vector<std::string> outcomes(kClients * 3);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          outcomes[t * 3 + i] = Good(t + i, "/par/" + after + "/" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
    for (auto& c : clients) c.join();
    for (const auto& out : outcomes) EXPECT_EQ(out, "");
  }

  SslCtxPtr client_ctx_;
  SslCtxPtr untrusted_ctx_;
  std::unique_ptr<GoodOrigin> plain_a_, plain_b_, secure_;
  std::unique_ptr<Origin> failing_, failing_tls_, untrusted_;
  uint16_t closed_port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Failures, EachFailureStaysThatRequestsAlone) {
  struct Case {
    const char* name;
    std::string plain_url;      // asked in absolute form
    std::string tunnel_target;  // CONNECT target, then GET of tunnel_path inside
    std::string tunnel_path;
    bool cut_mid_body = false;  // the answer begins, then breaks off
  };
  const std::string failing = Authority(failing_->port());
  const std::string failing_tls = Authority(failing_tls_->port());
  const Case cases[] = {
      {"unresolvable name", "http://no-such-host.invalid/x", "no-such-host.invalid:443", "/x"},
      {"refused port", "http://" + Authority(closed_port_) + "/x", Authority(closed_port_), "/x"},
      {"reset before the answer", "http://" + failing + "/reset-before", failing_tls, "/reset-before"},
      {"reset mid-body", "http://" + failing + "/reset-mid-body", failing_tls, "/reset-mid-body", true},
      {"certificate that does not verify", "https://" + Authority(untrusted_->port()) + "/x",
       Authority(untrusted_->port()), "/x"},
      // A tunnel always speaks https to its host: the scheme cannot be
      // another there; a CONNECT target that names no usable host or port
      // may be refused before the tunnel opens.
      {"unknown scheme", "gopher://" + Authority(plain_a_->port()) + "/x", "", ""},
      {"empty host", "http://:" + std::to_string(plain_a_->port()) + "/x", ":443", "/x"},
      {"port out of range", "http://127.0.0.1:70000/x", "127.0.0.1:70000", "/x"},
      {"garbage answer", "http://" + failing + "/garbage", failing_tls, "/garbage"},
      {"answer header of 400 KiB, beyond libcurl's limit", "http://" + failing + "/huge-header", failing_tls,
       "/huge-header"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      // A path of its own for each cut answer, whose gate opens on its head.
      const std::string id = "/" + std::to_string(serial++);
      const std::string cut_path = c.tunnel_path + id;
      auto open_gate = [&] { mid_body_gate.Open(cut_path); };
      {
        SCOPED_TRACE("plain");
        ProxyConn conn;
        const std::string url = c.cut_mid_body ? c.plain_url + id : c.plain_url;
        auto a = conn.Request("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", "GET", open_gate);
        if (c.cut_mid_body) {
          EXPECT_EQ(a.status, 200);
          EXPECT_NE(a.error, "");
        } else {
          EXPECT_EQ(a.error, "");
          EXPECT_EQ(a.status, 404);
          EXPECT_EQ(a.body, "");
        }
      }
      if (!c.tunnel_target.empty()) {
        SCOPED_TRACE("in a tunnel");
        ProxyConn conn;
        // A target the daemon refuses outright fails as well as one whose
        // forwarding fails; either way the tunnel gives no good answer.
        if (conn.OpenTunnel(c.tunnel_target, client_ctx_.get()).empty()) {
          const std::string path = c.cut_mid_body ? c.tunnel_path + id + "t" : c.tunnel_path;
          auto a = conn.Request("GET " + path + " HTTP/1.1\r\nHost: " + c.tunnel_target + "\r\n\r\n", "GET",
                                [&] { mid_body_gate.Open(path); });
          if (c.cut_mid_body) {
            EXPECT_EQ(a.status, 200);
            EXPECT_NE(a.error, "");
          } else {
            EXPECT_EQ(a.error, "");
            EXPECT_EQ(a.status, 404);
            EXPECT_EQ(a.body, "");
          }
        }
      }
    }
    ExpectGoodRequestsServed(c.name);
  }
}

// A few thousand requests from parallel clients, failures of every kind
// mixed with good requests to several origins, plain and in tunnels: every
// good request gets exactly its bytes, and what was recorded is answered
// from the record.
TEST_F(Failures, SoakOfFailuresAndGoodRequests) {
  constexpr int kCacheable = 8;
  // Records first, one request each.
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < kCacheable; ++k) ASSERT_EQ(Good(n, "/cacheable/" + std::to_string(k)), "");
  }
  const std::string failing = Authority(failing_->port());
  const std::vector<std::string> plain_failures = {
      "http://no-such-host.invalid/x",
      "http://" + Authority(closed_port_) + "/x",
      "http://" + failing + "/reset-before",
      "http://" + failing + "/reset-mid-body",
      "https://" + Authority(untrusted_->port()) + "/x",
      "gopher://" + Authority(plain_a_->port()) + "/x",
      "http://:" + std::to_string(plain_a_->port()) + "/x",
      "http://127.0.0.1:70000/x",
      "http://" + failing + "/garbage",
  };
  const std::vector<std::pair<std::string, std::string>> tunnel_failures = {
      {"no-such-host.invalid:443", "/x"},
      {Authority(failing_tls_->port()), "/reset-before"},
      {Authority(failing_tls_->port()), "/garbage"},
      {Authority(untrusted_->port()), "/x"},
  };
  constexpr int kClients = 8;
  constexpr int kEach = 250;
  std::atomic<int> good{0};
  std::atomic<int> failed_as_expected{0};
  std::vector<std::vector<std::string>> problems(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kEach; ++i) {
        const unsigned pick = rng() % 100;
        if (pick < 15) {
          ProxyConn conn;
          std::string url = plain_failures[rng() % plain_failures.size()];
          std::string cut_path;
          if (url.ends_with("/reset-mid-body")) {
            cut_path = "/reset-mid-body/" + std::to_string(t) + "-" + std::to_string(i);
            url = "http://" + failing + cut_path;
          }
          auto a = conn.Request("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                                [&] { mid_body_gate.Open(cut_path); });
          if (a.status == 404 || (a.status == 200 && !a.error.empty())) {
            failed_as_expected.fetch_add(1);
          } else {
            problems[t].push_back(url + ": status " + std::to_string(a.status) + " " + a.error);
          }
        } else if (pick < 22) {
          ProxyConn conn;
          const auto& [target, path] = tunnel_failures[rng() % tunnel_failures.size()];
          if (std::string e = conn.OpenTunnel(target, client_ctx_.get()); !e.empty()) {
            problems[t].push_back(target + ": " + e);
            continue;
          }
          auto a = conn.Request("GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
          if (a.status == 404 && a.error.empty()) {
            failed_as_expected.fetch_add(1);
          } else {
            problems[t].push_back(target + path + ": status " + std::to_string(a.status) + " " + a.error);
          }
        } else if (pick < 60) {
          const int n = static_cast<int>(rng() % 3);
          std::string out = Good(n, "/cacheable/" + std::to_string(rng() % kCacheable), true);
          if (out.empty()) {
            good.fetch_add(1);
          } else {
            problems[t].push_back(out);
          }
        } else {
          std::string out = Good(static_cast<int>(rng() % 3), "/fresh/" + std::to_string(t) + "/" + std::to_string(i));
          if (out.empty()) {
            good.fetch_add(1);
          } else {
            problems[t].push_back(out);
          }
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& list : problems) {
    for (size_t i = 0; i < list.size() && i < 5; ++i) ADD_FAILURE() << list[i];
  }
  EXPECT_EQ(good.load() + failed_as_expected.load(), kClients * kEach);
  // Every hit came from its record: the origins saw each cacheable path once.
  for (GoodOrigin* o : {plain_a_.get(), plain_b_.get(), secure_.get()}) {
    for (int k = 0; k < kCacheable; ++k) EXPECT_EQ(o->Requests("/cacheable/" + std::to_string(k)), 1) << o->name();
  }
}

// An answer of unknown length whose upstream sends a first piece and then
// pauses (an event stream, a long poll): the client has the piece while the
// upstream waits. The origin goes on only once the client has it, and
// notes whether that happened before it gave up waiting.
TEST_F(EndToEnd, ABodyThatTricklesReachesTheClientWhileTheUpstreamPauses) {
  std::mutex mu;
  std::condition_variable cv;
  bool client_has_piece = false;
  std::atomic<bool> piece_arrived_in_time{false};
  Origin origin([&](http::Request& r, http::Stream& out) {
    (void)out.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n"
                       "data: tick\n\n");
    {
      std::unique_lock<std::mutex> lock(mu);
      piece_arrived_in_time = cv.wait_for(lock, std::chrono::seconds(20), [&] { return client_has_piece; });
    }
    (void)out.WriteAll("data: tock\n\n");
    r.close = true;  // the body ends with the connection
  });
  auto d = StartDaemon(DaemonEnv());
  ProxyConn conn;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(conn.WriteAll("GET http://" + authority + "/events HTTP/1.1\r\nHost: " + authority + "\r\n\r\n").ok());
  auto resp = http::ReadResponse(conn.reader(), "GET");
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ((*resp)->transfer_encoding, std::vector<std::string>{"chunked"});
  std::string first;
  char buf[64];
  while (first.size() < 12) {
    auto got = (*resp)->body->Read(std::span<char>(buf, sizeof buf));
    if (!got.ok() || *got == 0) break;
    first.append(buf, *got);
  }
  EXPECT_EQ(first, "data: tick\n\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    client_has_piece = true;
  }
  cv.notify_all();
  auto rest = http::ReadAll(*(*resp)->body);
  ASSERT_TRUE(rest.ok()) << rest.error().text;
  EXPECT_EQ(*rest, "data: tock\n\n");
  EXPECT_TRUE(piece_arrived_in_time.load()) << "the first piece was held until the upstream went on";
}

// A HEAD answer inside a tunnel says how long the body is, as the origin
// said, and is not framed: curl -I and Node's https client see the length.
TEST_F(EndToEnd, HeadInATunnelKeepsTheLength) {
  Origin origin(OriginHandler, tls_ctx_);
  auto d = StartDaemon(DaemonEnv());
  const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/cacheable";
  for (const char* round : {"miss", "hit"}) {
    SCOPED_TRACE(round);
    Fetched f = Curl(url, {"--cacert", *dir_ + "/ca.pem", "-I"});
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(Header(f.head, "Content-Length"), "11");
    EXPECT_EQ(Header(f.head, "Transfer-Encoding"), "");
  }
  if (RunCommand({"node", "--version"}).status != 0) GTEST_SKIP() << "node is not installed";
  CommandResult r = RunCommand({"node", NODE_CLIENT, "8080", "127.0.0.1", std::to_string(origin.port()),
                                *dir_ + "/ca.pem", "HEAD:/cacheable", "GET:/cacheable"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"({"method":"HEAD","path":"/cacheable","status":200,"body":"","length":"11"})"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"({"method":"GET","path":"/cacheable","status":200,"body":"cached body"})"), std::string::npos)
      << r.out;
}

// A 304 that revalidates a record leaves out the fields its own
// "Connection" lists, from the client's answer and from the record.
TEST_F(EndToEnd, RevalidationLeavesConnectionListedFieldsOut) {
  std::atomic<int> revalidations{0};
  Origin origin([&](http::Request& r, http::Stream& out) {
    std::string date = "Date: " + http::FormatRfc1123(http::Clock::now()) + "\r\n";
    if (r.headers.Get("If-None-Match") == "\"v1\"") {
      // The first 304 names a hop-by-hop field; the second does not, so
      // what the client gets then is what the record holds.
      std::string hop = revalidations.fetch_add(1) == 0
                            ? "Connection: close, x-conn-listed\r\nX-Conn-Listed: hop\r\n"
                            : "";
      (void)out.WriteAll("HTTP/1.1 304 Not Modified\r\n" + date + "ETag: \"v1\"\r\n" + hop + "X-End: merged\r\n\r\n");
      r.close = !hop.empty();
      return;
    }
    (void)out.WriteAll(RawAnswer(200, date + "ETag: \"v1\"\r\n", "revalidated body"));
  });
  auto d = StartDaemon(DaemonEnv());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/reval";
  Fetched first = Curl(url);
  EXPECT_EQ(first.body, "revalidated body");
  for (const char* round : {"304 listing the field", "304 after it"}) {
    SCOPED_TRACE(round);
    Fetched f = Curl(url);
    EXPECT_EQ(f.body, "revalidated body");
    EXPECT_EQ(Header(f.head, "X-From-Cache"), "1");
    EXPECT_EQ(Header(f.head, "X-End"), "merged");
    EXPECT_EQ(Header(f.head, "X-Conn-Listed"), "");
  }
  EXPECT_EQ(revalidations.load(), 2);
}

// Inside a tunnel to V, a request whose Host names another site goes
// upstream as it is; a server that routes by Host answers with the other
// site's page, which must never be recorded as V's nor be answered by V's
// record. Plain requests go out with their URL's authority.
TEST_F(EndToEnd, HostNamingAnotherSiteNeverPoisonsTheCache) {
  // Answers by Host, as shared hosting does.
  auto routed = [](http::Request& r, http::Stream& out) {
    std::string date = "Date: " + http::FormatRfc1123(http::Clock::now()) + "\r\n";
    (void)out.WriteAll(RawAnswer(200, date + "Cache-Control: max-age=300\r\n", "the page of " + r.host));
  };
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(client_ctx.get(), (*dir_ + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  Origin secure(routed, tls_ctx_);
  const std::string v = "127.0.0.1:" + std::to_string(secure.port());
  auto d = StartDaemon(DaemonEnv());
  struct Step {
    const char* name;
    std::string host;
    bool want_hit;
  } steps[] = {
      {"another site first", "attacker.example", false},
      {"V's client after it", v, false},
      {"V's next client", v, true},
      {"another site once V is recorded", "attacker.example", false},
      {"V's client again", v, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ProxyConn conn;
    ASSERT_EQ(conn.OpenTunnel(v, client_ctx.get()), "");
    auto a = conn.Request("GET /page HTTP/1.1\r\nHost: " + s.host + "\r\n\r\n");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.body, "the page of " + s.host);
    EXPECT_EQ(a.headers.Get("X-From-Cache"), s.want_hit ? "1" : "");
  }
  // Kept out of the records, another site's request still follows the
  // rules that send nothing upstream.
  {
    const int before = secure.requests();
    ProxyConn conn;
    ASSERT_EQ(conn.OpenTunnel(v, client_ctx.get()), "");
    auto a = conn.Request("GET /page HTTP/1.1\r\nHost: attacker.example\r\nCache-Control: only-if-cached\r\n\r\n");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, 504);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(secure.requests(), before);
  }
  // A plain request names its origin in its URL, whatever Host it carries.
  Origin plain(routed);
  const std::string plain_authority = "127.0.0.1:" + std::to_string(plain.port());
  ProxyConn conn;
  auto a = conn.Request("GET http://" + plain_authority + "/page HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.body, "the page of " + plain_authority);
}

// One exchange on a client connection: the answer's status and body.
struct Answer {
  int status = 0;
  std::string from_cache;
  std::string body;
  bool close = false;  // the answer said "Connection: close"
};
Answer Exchange(Client& c, const std::string& request, const std::string& method = "GET") {
  Answer a;
  if (!c.Send(request)) return a;
  auto resp = c.Read(method);
  if (!resp.ok()) {
    ADD_FAILURE() << "no answer: " << resp.error().text;
    return a;
  }
  a.status = (*resp)->status;
  a.from_cache = (*resp)->headers.Get("X-From-Cache");
  a.close = (*resp)->close;
  if ((*resp)->body != nullptr) {
    auto body = http::ReadAll(*(*resp)->body);
    if (body.ok()) a.body = *body;
  }
  return a;
}

// The first n bytes the client receives (fewer if the connection ends).
std::string ReadBytes(Client& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.reader->Read(out.data() + got, n - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

std::string AbsoluteGet(uint16_t origin_port, const std::string& path) {
  std::string authority = "127.0.0.1:" + std::to_string(origin_port);
  return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// The record of a 200 that answers a revalidation keeps the trailer fields
// that followed its body, as the record of a plain miss does.
TEST_F(EndToEnd, TrailersSurviveARevalidation) {
  std::atomic<int> answers{0};
  std::atomic<int> revalidations{0};
  Origin origin(
      [&](http::Request& r, http::Stream& out) {
        if (!r.headers.Get("If-None-Match").empty()) ++revalidations;
        // Always a full answer: the record must be revalidated every time
        // (no-cache), and the validators are not honoured.
        const std::string n = std::to_string(++answers);
        (void)out.WriteAll("HTTP/1.1 200 OK\r\nDate: " + http::FormatRfc1123(http::Clock::now()) +
                           "\r\nCache-Control: no-cache\r\nETag: \"t\"\r\nTrailer: X-Checksum\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Checksum: sum" + n + "\r\n\r\n");
      },
      tls_ctx_);
  auto d = StartDaemon(DaemonEnv());
  const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/trailed";
  const std::string cache = home_ + "/tmp/cache";
  auto record = [&] {
    std::string only;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
      if (e.is_regular_file()) {
        ++files;
        only = ReadFile(e.path().string());
      }
    }
    return files == 1 ? only : std::string();
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "miss" : "revalidated with 200");
    Fetched f = Curl(url, {"--cacert", *dir_ + "/ca.pem"});
    EXPECT_EQ(f.body, "hello");
    const std::string want_trailer = "\r\n0\r\nX-Checksum: sum" + std::to_string(round) + "\r\n\r\n";
    EXPECT_TRUE(WaitUntil([&] { return record().ends_with(want_trailer); })) << record();
    EXPECT_NE(record().find("\r\nTrailer: X-Checksum\r\n"), std::string::npos) << record();
  }
  EXPECT_EQ(revalidations.load(), 1);
}

// A client that sends "Expect: 100-continue" waits for a go-ahead before it
// sends its body. Plain and inside a tunnel alike, it gets the origin's
// own: a 100 when the origin wants the body (or, from an origin that says
// nothing, once the upstream client's wait for it is over), and the
// origin's refusal with the body unsent. No client waits for nothing.
TEST_F(EndToEnd, ExpectContinueRelaysTheOriginsAnswerPlainAndInTunnels) {
  std::mutex mu;
  std::vector<std::string> expects;  // the Expect field of each request the origins got
  auto handler = [&](http::Request& r, http::Stream& out) {
    {
      std::lock_guard<std::mutex> lock(mu);
      expects.push_back(r.headers.Get("Expect"));
    }
    if (r.url.path == "/refuse") {
      (void)out.WriteAll("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlog in");
      r.close = true;
      return;
    }
    if (r.url.path == "/upload") (void)out.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
    auto body = http::ReadAll(*r.body);
    (void)out.WriteAll(RawAnswer(201, "Cache-Control: no-store\r\n", "got " + (body.ok() ? *body : "nothing")));
  };
  Origin plain(handler);
  Origin secure(handler, tls_ctx_);
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(client_ctx.get(), CaCert().c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto d = StartDaemon(DaemonEnv());

  struct Case {
    const char* name;
    const char* path;
    int want_first;  // the first answer the client reads, before it sends anything more
    int want_final;
    std::string want_body;
  } cases[] = {
      {"the origin asks for the body", "/upload", 100, 201, "got data"},
      {"the origin says nothing: the body goes after the upstream wait", "/silent", 100, 201, "got data"},
      {"the origin refuses the body", "/refuse", 401, 401, "log in"},
  };
  for (bool tunnel : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tunnel ? "tunnel: " : "plain: ") + c.name);
      const std::string authority = "127.0.0.1:" + std::to_string(tunnel ? secure.port() : plain.port());
      ProxyConn conn;
      if (tunnel) {
        ASSERT_EQ(conn.OpenTunnel(authority, client_ctx.get()), "");
      }
      const std::string target = tunnel ? c.path : "http://" + authority + c.path;
      ASSERT_TRUE(conn.WriteAll("POST " + target + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
                      .ok());
      // A strict client: nothing more until an answer comes.
      auto first = http::ReadResponse(conn.reader(), "POST");
      ASSERT_TRUE(first.ok()) << first.error().text;
      ASSERT_EQ((*first)->status, c.want_first);
      std::unique_ptr<http::Response> final_answer = std::move(*first);
      if (c.want_first == 100) {
        ASSERT_TRUE(conn.WriteAll("data").ok());
        auto next = http::ReadResponse(conn.reader(), "POST");
        ASSERT_TRUE(next.ok()) << next.error().text;
        final_answer = std::move(*next);
      }
      EXPECT_EQ(final_answer->status, c.want_final);
      auto body = http::ReadAll(*final_answer->body);
      ASSERT_TRUE(body.ok()) << body.error().text;
      EXPECT_EQ(*body, c.want_body);
      {
        // The origin was asked with the client's expectation.
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_FALSE(expects.empty());
        EXPECT_EQ(expects.back(), "100-continue");
      }
      // The next client gets its exact bytes.
      ProxyConn next;
      auto a = next.Request(AbsoluteGet(plain.port(), "/after"));
      EXPECT_EQ(a.error, "");
      EXPECT_EQ(a.body, "got ");
    }
  }
}

// A stop does not wait for a standard error that takes nothing (a journal
// that does not read, a full pipe): the daemon gives its queued lines a
// moment, then ends as the signal says.
TEST_F(EndToEnd, StopsPromptlyWhenStandardErrorTakesNothing) {
  Origin origin(OriginHandler);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The smallest pipe the kernel makes: a few dozen log lines fill it.
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  Daemon d(VELKOR_BINARY, DaemonEnv(), fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(d.WaitListening(kProxyPort));
  // Requests, each logged, until the pipe is full; then some more, whose
  // lines wait behind it.
  const std::string request = AbsoluteGet(origin.port(), "/plain");
  int unread = 0;
  int beyond = 0;
  for (int i = 0; i < 1000 && beyond < 10; ++i) {
    ProxyConn conn;
    auto a = conn.Request(request);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.body, "path /plain");
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &unread), 0);
    if (unread > capacity - 256) ++beyond;  // no room left for more than a line or two
  }
  ASSERT_EQ(beyond, 10) << "the pipe never filled: " << unread << " bytes of " << capacity;
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.WaitExit(std::chrono::seconds(5)), 128 + SIGTERM) << "still running 5 s after SIGTERM";
  ::close(fds[0]);
}

// A tunnel's origin connection is opened while its client is still busy
// with the proxy: it is there before the client's handshake begins, and
// the first request inside goes over it, as exactly as any other. One that
// goes unused (its client left) costs the next clients nothing.
TEST_F(EndToEnd, ATunnelsOriginConnectionOpensWhileItsClientHandshakes) {
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(client_ctx.get(), (*dir_ + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  Origin origin(OriginHandler, tls_ctx_);
  const std::string port = std::to_string(origin.port());
  auto d = StartDaemon(DaemonEnv());
  const std::string authority = "127.0.0.1:" + port;
  ProxyConn conn;
  bool opened_before = false;
  ASSERT_EQ(conn.OpenTunnel(authority, client_ctx.get(),
                            [&] { opened_before = WaitUntil([&] { return origin.connections() == 1; }); }),
            "");
  EXPECT_TRUE(opened_before) << "no origin connection before the client's handshake";
  for (const char* path : {"/first", "/second"}) {
    auto a = conn.Request(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string("path ") + path);
  }
  // Both requests went over the connection opened before the handshake.
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(origin.requests(), 2);

  // A tunnel to another origin, left right after it opened; then clients
  // that ask for something there.
  Origin other(OriginHandler, tls_ctx_);
  const std::string other_authority = "127.0.0.1:" + std::to_string(other.port());
  {
    Client gone(kProxyPort);
    ASSERT_TRUE(gone.Send("CONNECT " + other_authority + " HTTP/1.1\r\nHost: " + other_authority + "\r\n\r\n"));
    ASSERT_EQ(ReadBytes(gone, 19), "HTTP/1.1 200 OK\r\n\r\n");
  }
  for (int i = 0; i < 2; ++i) {
    ProxyConn next;
    ASSERT_EQ(next.OpenTunnel(other_authority, client_ctx.get()), "");
    auto a = next.Request("GET /after HTTP/1.1\r\nHost: " + other_authority + "\r\n\r\n");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.body, "path /after");
  }
  EXPECT_EQ(other.requests(), 2);
}

TEST_F(EndToEnd, ConnectTargetsThatNameNoHostGet400AndTheConnectionGoesOn) {
  Origin origin(OriginHandler);
  auto d = StartDaemon(DaemonEnv());
  const std::string good = AbsoluteGet(origin.port(), "/cacheable");
  const std::string targets[] = {
      "exa%41mple.com:443",             // percent encoding
      "user@example.com:443",           // user information
      "example.com:44x",                // a port that is no number
      "example.com:99999",              // a port out of range
      "[::1:443",                       // bracket not closed
      "[example.com]:443",              // a name in brackets
      "a.b\x01.example:443",            // a control byte
      std::string(254, 'a') + ":443",   // longer than a DNS name can be
  };
  auto one = [&](const std::string& target) {
    SCOPED_TRACE(target);
    auto c = std::make_unique<Client>(kProxyPort);
    ASSERT_TRUE(c->ok());
    Answer refused = Exchange(*c, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "CONNECT");
    EXPECT_EQ(refused.status, 400);
    // The next request is served byte for byte: on the same connection,
    // unless the refusal closed it (the request reader refuses targets that
    // are no authority at all, "@" or control bytes, and closes).
    if (refused.close) c = std::make_unique<Client>(kProxyPort);
    for (int i = 0; i < 2; ++i) {
      Answer next = Exchange(*c, good);
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "cached body");
    }
  };
  for (const std::string& target : targets) one(target);
  // The same side by side.
  std::vector<std::thread> threads;
  for (const std::string& target : targets) threads.emplace_back(one, target);
  for (auto& t : threads) t.join();

  // Good targets still open tunnels, names with underscores among them
  // (DNS carries them: older storage buckets, internal hosts).
  for (const char* target : {"example.com:443", "10.0.0.1:443", "[::1]:443", "intranet", "my_host.example:443"}) {
    SCOPED_TRACE(target);
    Client c(kProxyPort);
    ASSERT_TRUE(c.Send(std::string("CONNECT ") + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(ReadBytes(c, 19), "HTTP/1.1 200 OK\r\n\r\n");
  }
  // And the certificate minted for such a name is one a client accepts
  // for it.
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(client_ctx.get(), CaCert().c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(client_ctx.get()), "old_bucket.storage.example", 0);
  ProxyConn underscored;
  EXPECT_EQ(underscored.OpenTunnel("old_bucket.storage.example:443", client_ctx.get()), "");
  d->Stop();
  EXPECT_EQ(d->Stderr().find("TLS sign host"), std::string::npos) << d->Stderr();
}

TEST_F(EndToEnd, CacheHitsGoOnWhileAnotherClientFloodsNewTunnelHosts) {
  Origin origin(OriginHandler);
  auto d = StartDaemon(DaemonEnv());
  const std::string hit_request = AbsoluteGet(origin.port(), "/cacheable");
  {
    Client warm(kProxyPort);
    ASSERT_EQ(Exchange(warm, hit_request).body, "cached body");
  }

  // Eight threads of one client open tunnels to names never seen before and
  // drop each once it is open (no TLS: the certificate is minted before the
  // reply). Meanwhile another client's hits must keep being answered. In
  // the second flood the eight ask for the same new name at once, name
  // after name: one of them mints it while the others wait for it.
  constexpr int kFlooders = 8;
  constexpr int kTunnelsEach = 60;
  Client hits(kProxyPort);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the same new names" : "distinct new names");
    std::atomic<int> flooders_done{0};
    std::atomic<int> opened{0};
    std::atomic<int> hits_during_flood{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < kFlooders; ++t) {
      flood.emplace_back([&, t] {
        for (int i = 0; i < kTunnelsEach; ++i) {
          std::string host = shared ? "s" + std::to_string(i) + ".shared.flood.test:443"
                                    : "n" + std::to_string(i) + ".t" + std::to_string(t) + ".flood.test:443";
          Client c(kProxyPort);
          if (!c.Send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) continue;
          if (ReadBytes(c, 19) == "HTTP/1.1 200 OK\r\n\r\n") opened++;
        }
        flooders_done++;
      });
    }
    int bad = 0;
    while (flooders_done.load() < kFlooders) {
      Answer a = Exchange(hits, hit_request);
      if (a.status != 200 || a.body != "cached body" || a.from_cache != "1") bad++;
      if (flooders_done.load() < kFlooders) hits_during_flood++;
    }
    for (auto& t : flood) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(opened.load(), kFlooders * kTunnelsEach);
    EXPECT_GT(hits_during_flood.load(), 0) << "no hit was answered while the flood lasted";
  }
  EXPECT_EQ(origin.requests(), 1);
  // Afterwards, hits one after another and side by side.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(hits, hit_request).body, "cached body");
  std::vector<std::thread> side;
  std::atomic<int> side_ok{0};
  for (int i = 0; i < 4; ++i) {
    side.emplace_back([&] {
      Client c(kProxyPort);
      if (Exchange(c, hit_request).body == "cached body") side_ok++;
    });
  }
  for (auto& t : side) t.join();
  EXPECT_EQ(side_ok.load(), 4);
}

TEST_F(EndToEnd, SaysOnceWhenTheCaKeyFileIsReadableByOthers) {
  struct Case {
    mode_t mode;
    const char* want;  // in the warning; nullptr: no warning
  } const cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0640, "can be read by its group (mode 0640)"},
      {0604, "can be read by all other users (mode 0604)"},
      {0644, "can be read by its group and all other users (mode 0644)"},
  };
  const std::string key_copy = home_ + "/ca-key.pem";
  WriteFile(key_copy, ReadFile(*dir_ + "/ca-key.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(key_copy.c_str(), c.mode), 0);
    Daemon::Env env = DaemonEnv();
    env["VELKOR_CA_KEY_FILE"] = key_copy;
    auto d = StartDaemon(env);
    d->Stop();
    const std::string log = d->Stderr();
    const size_t at = log.find("CA key " + key_copy + " can be read by");
    if (c.want == nullptr) {
      EXPECT_EQ(at, std::string::npos) << log;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(log.find("can be read by", log.find("can be read by", at) + 1), std::string::npos)
        << "said more than once:\n" << log;
  }
}

TEST_F(EndToEnd, LeavesNoCoreFileHoldingTheCaKey) {
  // Core files land in the working directory here (core_pattern "core"),
  // when the size limit allows them. A process that may dump does so on
  // SIGQUIT; the daemon must not.
  if (ReadFile("/proc/sys/kernel/core_pattern") != "core\n") GTEST_SKIP() << "core files are not written to the cwd";
  const std::string cwd = home_ + "/cores";
  std::filesystem::create_directories(cwd);
  struct Restore {
    rlimit core;
    std::filesystem::path cwd;
    ~Restore() {
      ::setrlimit(RLIMIT_CORE, &core);
      std::filesystem::current_path(cwd);
    }
  } restore{{}, std::filesystem::current_path()};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &restore.core), 0);
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) GTEST_SKIP() << "cannot raise the core size limit";
  std::filesystem::current_path(cwd);

  auto cores = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(cwd)) n += e.path().filename().string().rfind("core", 0) == 0;
    return n;
  };
  // The control: an ordinary process does leave a core here.
  pid_t control = ::fork();
  if (control == 0) {
    ::signal(SIGQUIT, SIG_DFL);
    ::raise(SIGQUIT);
    ::_exit(0);
  }
  (void)Reap(control, std::chrono::seconds(20));
  if (cores() == 0) GTEST_SKIP() << "this system writes no core files";
  for (const auto& e : std::filesystem::directory_iterator(cwd)) std::filesystem::remove(e.path());

  auto d = StartDaemon(DaemonEnv());
  ASSERT_EQ(::kill(d->pid(), SIGQUIT), 0);
  EXPECT_EQ(d->WaitExit(), 128 + SIGQUIT);
  EXPECT_EQ(cores(), 0) << "the daemon left a core file";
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
