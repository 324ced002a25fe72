#include "upstream/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "http/headers.h"
#include "http/parse.h"

namespace velkor::upstream::testing {
namespace {

// A socket the origin's thread closes itself, so the stream only borrows it.
class SocketStream final : public http::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::NetOp("read", errno);
    }
  }
  Status WriteAll(const char* p, size_t n) override {
    while (n > 0) {
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        return Error::NetOp("write", errno);
      }
      p += put;
      n -= static_cast<size_t>(put);
    }
    return Status::Ok();
  }

 private:
  int fd_;
};

class TlsStream final : public http::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (got > 0) return static_cast<size_t>(got);
    int err = SSL_get_error(ssl_, got);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
    return Error::Of(ErrorCode::kTls, "tls read: " + OpenSslErrors());
  }
  Status WriteAll(const char* p, size_t n) override {
    while (n > 0) {
      int put = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (put <= 0) return Error::Of(ErrorCode::kTls, "tls write: " + OpenSslErrors());
      p += put;
      n -= static_cast<size_t>(put);
    }
    return Status::Ok();
  }

 private:
  SSL* ssl_;
};

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + OpenSslErrors());
}

}  // namespace

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

std::optional<std::string> RawRequest::Header(const std::string& name) const {
  for (const auto& line : header_lines) {
    size_t colon = line.find(':');
    if (http::EqualsIgnoreCase(line.substr(0, colon), name)) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

Conn::Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  if (ssl != nullptr) {
    stream_ = std::make_shared<TlsStream>(ssl);
  } else {
    stream_ = std::make_shared<SocketStream>(fd);
  }
  reader_ = std::make_shared<http::BufferedReader>(stream_.get(), 64 * 1024, stream_);
}

Conn::~Conn() = default;

Result<RawRequest> Conn::ReadRequest() {
  RawRequest req;
  auto first = reader_->ReadLine(1 << 20);
  if (!first.ok()) return first.error();
  req.request_line = *first;
  for (;;) {
    auto line = reader_->ReadLine(1 << 20);
    if (!line.ok()) return line.error();
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return Error::Of(ErrorCode::kMalformed, "bad header line " + *line);
    req.header_lines.push_back(line->substr(0, colon) + ": " + trim(line->substr(colon + 1)));
  }
  auto te = req.Header("Transfer-Encoding");
  auto cl = req.Header("Content-Length");
  if (te && http::EqualsIgnoreCase(*te, "chunked")) {
    req.body = std::make_unique<http::ChunkedBody>(reader_);
  } else if (cl) {
    req.body = std::make_unique<http::FixedLengthBody>(reader_, http::ParseContentLength(*cl));
  } else {
    req.body = std::make_unique<http::BytesBody>(std::string());
  }
  return req;
}

Status Conn::Write(const std::string& bytes) { return stream_->WriteAll(bytes); }

bool Conn::AwaitClientClose() {
  char buf[16 * 1024];
  for (;;) {
    auto got = reader_->Read(buf, sizeof buf);
    if (!got.ok()) return true;  // a reset is a close too
    if (*got == 0) return true;
  }
}

void Conn::Reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

TestOrigin::TestOrigin(Handler handler, std::optional<TlsServerConfig> tls) : handler_(std::move(handler)) {
  if (tls) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    check(ctx_ != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate(ctx_.get(), tls->cert.get()) == 1, "use_certificate");
    check(SSL_CTX_use_PrivateKey(ctx_.get(), tls->key.get()) == 1, "use_PrivateKey");
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &TestOrigin::alpnSelect, this);
    h2_ = tls->h2;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("origin: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestOrigin::~TestOrigin() {
  // Shutting the listening socket down wakes accept().
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void TestOrigin::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      bool ok = true;
      if (ctx_) {
        ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        ok = SSL_accept(ssl) == 1;
        ERR_clear_error();
      }
      {
        Conn conn(fd, ssl);
        if (ok) handler_(conn);
      }
      std::lock_guard<std::mutex> inner(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

std::string TestOrigin::Url(const std::string& path, const std::string& host) const {
  return std::string(ctx_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::string TestOrigin::OfferedAlpn() {
  std::lock_guard<std::mutex> lock(mu_);
  return offered_alpn_;
}

int TestOrigin::alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                           unsigned int inlen, void* arg) {
  auto* self = static_cast<TestOrigin*>(arg);
  std::string offered;
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (!offered.empty()) offered += ",";
    offered += proto;
    if (proto == "http/1.1" && chosen == nullptr) chosen = in + i;
    if (proto == "h2" && self->h2_) chosen = in + i;
    i += 1 + n;
  }
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->offered_alpn_ = offered;
  }
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outlen = *chosen;
  return SSL_TLSEXT_ERR_OK;
}

TestOrigin::Handler ServeEach(std::function<std::string(RawRequest&, const std::string& body)> respond) {
  return [respond](Conn& conn) {
    for (;;) {
      auto req = conn.ReadRequest();
      if (!req.ok()) return;
      auto body = http::ReadAll(*req->body);
      if (!body.ok()) return;
      if (!conn.Write(respond(*req, *body)).ok()) return;
    }
  };
}

namespace {

EvpPkeyPtr newKey() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  return key;
}

X509Ptr newCert(const std::string& cn, EVP_PKEY* key, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext.get(), -1);
}

}  // namespace

TestCa::TestCa(const std::string& name) : key_(newKey()) {
  cert_ = newCert(name, key_.get(), serial_++);
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  addExt(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign CA");
}

TlsServerConfig TestCa::Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  TlsServerConfig out;
  out.key = newKey();
  out.cert = newCert(dns.empty() ? "server" : dns[0], out.key.get(), serial_++);
  X509_set_issuer_name(out.cert.get(), X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(out.cert.get(), cert_.get(), NID_subject_alt_name, san);
  addExt(out.cert.get(), cert_.get(), NID_basic_constraints, "CA:FALSE");
  addExt(out.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  addExt(out.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(out.cert.get(), key_.get(), EVP_sha256()) > 0, "sign leaf");
  return out;
}

void TestCa::WritePem(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert_.get());
  std::fclose(f);
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace velkor::upstream::testing
