// Test support: an origin server on 127.0.0.1:0 for the upstream client's
// tests, plain or TLS, one thread per accepted connection, with the
// connection handed to the test's handler as raw bytes plus a request-head
// reader. Also a test CA that mints server certificates at test time, and
// an Event for waiting on the origin without sleeping.
// Thread-safety: the origin's counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/handles.h"
#include "base/result.h"
#include "http/body.h"
#include "http/stream.h"

namespace velkor::upstream::testing {

// A one-shot signal with a bounded wait, so a broken client fails a test
// instead of hanging it.
class Event {
 public:
  void Set();
  // True when set within `timeout`.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool IsSet();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct RawRequest {
  std::string request_line;
  // Header lines as "Name: value", the name as sent and the value trimmed.
  std::vector<std::string> header_lines;
  std::unique_ptr<http::BodyReader> body;  // framed by Content-Length or chunked

  // First value of a header, compared without regard to letter case.
  std::optional<std::string> Header(const std::string& name) const;
};

class Conn {
 public:
  Conn(int fd, SSL* ssl);
  ~Conn();
  // The next request head on the connection; kEndOfStream when the client
  // closed it between requests.
  Result<RawRequest> ReadRequest();
  Status Write(const std::string& bytes);
  // Reads and discards until the client closes; true when it did.
  bool AwaitClientClose();
  // Closes with a TCP reset.
  void Reset();
  int fd() const { return fd_; }
  http::BufferedReader& reader() { return *reader_; }

 private:
  int fd_;
  SslPtr ssl_;
  std::shared_ptr<http::Stream> stream_;
  std::shared_ptr<http::BufferedReader> reader_;
};

struct TlsServerConfig {
  X509Ptr cert;
  EvpPkeyPtr key;
  bool h2 = false;  // pick "h2" when the client offers it, else "http/1.1"
};

class TestOrigin {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit TestOrigin(Handler handler, std::optional<TlsServerConfig> tls = std::nullopt);
  ~TestOrigin();

  int port() const { return port_; }
  // "http://127.0.0.1:port" + path (https for a TLS origin).
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
  int connections() const { return connections_.load(); }
  // The ALPN protocols the last TLS client offered, as "h2,http/1.1".
  std::string OfferedAlpn();

 private:
  void acceptLoop();
  static int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);

  Handler handler_;
  SslCtxPtr ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::string offered_alpn_;
  bool h2_ = false;
  std::thread acceptor_;
};

// Serves requests on a keep-alive connection one after another: reads each
// request with its body, hands it to `respond` and writes the bytes it
// returns. Ends when the client closes the connection.
TestOrigin::Handler ServeEach(std::function<std::string(RawRequest&, const std::string& body)> respond);

// A certificate authority made at test time.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
  // A server certificate for the given DNS names and IP addresses.
  TlsServerConfig Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips);
  // Writes the CA certificate as PEM to `path`.
  void WritePem(const std::string& path) const;

 private:
  X509Ptr cert_;
  EvpPkeyPtr key_;
  long serial_ = 1;
};

// gzip encoding of `data` as one member.
std::string Gzip(const std::string& data);

}  // namespace velkor::upstream::testing
