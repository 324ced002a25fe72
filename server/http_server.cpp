#include "server/http_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "runtime/report.h"
#include "server/connection.h"

namespace velkor::server {
namespace {

constexpr size_t kConnectionReadBuffer = 4096;

}  // namespace

HttpServer::HttpServer(Handler& handler) : handler_(handler) {}

HttpServer::~HttpServer() { Shutdown(); }

Status HttpServer::Listen(const std::string& host, uint16_t port) {
  auto st = pool_.Open();
  if (!st.ok()) return st;
  return listener_.Listen(host, port);
}

Status HttpServer::Serve() {
  if (!listener_.listening()) return Error::Msg("serve: not listening");
  for (;;) {
    auto accepted = listener_.Accept();
    if (!accepted.ok()) return accepted.error();
    const int fd = accepted->fd;
    // Without memory for a connection the client is turned away, as when
    // an accept fails; the listener goes on.
    std::unique_ptr<http::FdStream> stream(new (std::nothrow) http::FdStream(fd));
    if (stream == nullptr) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Connection> c;
    Connection* raw = nullptr;
    bool adopted = false;
    try {
      auto reader = std::make_shared<http::BufferedReader>(stream.get(), kConnectionReadBuffer);
      std::string remote = accepted->RemoteText();
      // Only the allocation can fail here, and it comes before the
      // arguments take the stream.
      c.reset(new Connection(*this, std::move(stream), std::move(reader), std::move(remote)));
      raw = c.get();
      adopted = Adopt(c);
    } catch (const std::bad_alloc&) {
    }
    if (!adopted) continue;  // what was made of it closes the socket
    // With deferred accept the request is usually there already: the
    // waiting set reports the connection ready at once.
    if (!Wait(*raw)) End(raw);
    // Workers keep one of them runnable; this only matters at the start
    // and after a thread could not be made.
    pool_.EnsureWorker();
  }
}

bool HttpServer::Adopt(std::unique_ptr<Connection>& c) {
  MutexLock lock(mu_);
  if (shutting_down_.load()) return false;
  auto [it, inserted] = connections_.try_emplace(c.get());  // the only step that can fail
  it->second.fd = c->fd();
  it->second.conn = std::move(c);
  pool_.AddOpen();
  return true;
}

bool HttpServer::Wait(Connection& c) {
  MutexLock handoff(c.handoff_mu);
  if (c.registered && c.newcomer && c.answered()) {
    // Answered once: from now on it waits with the clients being served.
    if (const int err = pool_.LeaveNewcomers(c.fd()); err != 0) {
      LogLineQuietly([&] { return "http: cannot wait for a connection: " + ErrnoText(err); });
      return false;
    }
    c.registered = false;
    c.newcomer = false;
  }
  const int op = c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c.registered = true;
  c.ReleaseBuffer();  // a waiting connection keeps no read buffer
  const int err =
      pool_.Arm(c, c.fd(), op, c.newcomer ? WorkerPool::Line::kNewcomers : WorkerPool::Line::kServed);
  if (err != 0) {
    LogLineQuietly([&] { return "http: cannot wait for a connection: " + ErrnoText(err); });
    return false;
  }
  return true;
}

void HttpServer::End(Connection* c) {
  std::unique_ptr<Connection> owned;
  {
    MutexLock lock(mu_);
    auto node = connections_.extract(c);
    if (node.empty()) std::terminate();  // not ours: ending it would miscount
    owned = std::move(node.mapped().conn);
  }
  owned.reset();  // closes the socket, now that no one can shut it down
  pool_.OpenDone();
}

void HttpServer::Untrack(Connection& c) {
  MutexLock lock(mu_);
  auto it = connections_.find(&c);
  if (it != connections_.end()) it->second.fd = -1;
}

void HttpServer::Shutdown() {
  {
    MutexLock lock(mu_);
    shutting_down_.store(true);
    listener_.Stop();
    // A waiting connection whose socket is shut down becomes ready: a
    // worker takes it, reads the end and closes it.
    for (const auto& [raw, tracked] : connections_) {
      if (tracked.fd >= 0) ::shutdown(tracked.fd, SHUT_RDWR);
    }
  }
  // Waiting tasks read the end too, and may still write their goodbye
  // (close-notify); then every worker leaves.
  pool_.Shutdown();
}

}  // namespace velkor::server
