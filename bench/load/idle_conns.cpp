// idle_conns: opens many keep-alive client connections to a proxy, sends one
// absolute-form GET on each, reads the whole answer, and then leaves them all
// open and idle so the proxy's resident memory per idle connection can be
// read.
//
//   idle_conns --proxy 127.0.0.1:8080 --url http://127.0.0.1:PORT/x
//              [--count 2000] [--hold-seconds 60]
//
// Prints "ready open=N" once every answer has arrived, then holds the
// connections until standard input reaches its end (or --hold-seconds pass),
// then prints how many the proxy had closed meanwhile and closes them all.
// Raise the descriptor limit (ulimit -n) before a large --count.
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/load/net_util.h"

namespace velkor::bench {
namespace {

bool ReadAnswer(int fd, std::string& err) {
  std::string buf;
  ResponseFramer framer;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? "proxy closed the connection" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    ResponseFramer::State st = framer.Feed(buf);
    if (st == ResponseFramer::State::kComplete) break;
    if (st == ResponseFramer::State::kBad || buf.size() > (8u << 20)) {
      err = "malformed answer";
      return false;
    }
  }
  if (framer.status() != 200) {
    err = "status " + std::to_string(framer.status());
    return false;
  }
  if (framer.hasHeader("\r\nconnection: close")) {
    err = "proxy answered with Connection: close";
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  auto proxy = ParseHostPort(opt.count("proxy") ? opt["proxy"] : "127.0.0.1:8080");
  const std::string url = opt["url"];
  const long count = opt.count("count") ? std::strtol(opt["count"].c_str(), nullptr, 10) : 2000;
  const int hold = opt.count("hold-seconds") ? std::atoi(opt["hold-seconds"].c_str()) : 60;
  size_t scheme = url.find("://");
  if (!proxy || scheme == std::string::npos || count <= 0) {
    std::fprintf(stderr, "usage: idle_conns --proxy host:port --url http://host:port/path [--count N]\n");
    return 2;
  }
  std::string authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUser-Agent: idle_conns\r\nAccept: */*\r\n\r\n";

  std::vector<Fd> conns;
  conns.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::string err;
    Fd fd = ConnectTcp(*proxy, 10, err);
    if (!fd.valid() || !WriteAll(fd.get(), request, err) || !ReadAnswer(fd.get(), err)) {
      std::fprintf(stderr, "idle_conns: connection %ld: %s\n", i + 1, err.c_str());
      return 1;
    }
    conns.push_back(std::move(fd));
  }
  std::printf("ready open=%zu\n", conns.size());
  std::fflush(stdout);

  // Wait for the end of standard input (the driving script closes it).
  pollfd in{0, POLLIN, 0};
  char sink[256];
  for (int waited_ms = 0; waited_ms < hold * 1000;) {
    int r = ::poll(&in, 1, 200);
    if (r > 0) {
      ssize_t n = ::read(0, sink, sizeof sink);
      if (n <= 0) break;
    }
    waited_ms += 200;
  }

  // A connection the proxy closed while idle now reads as end of stream.
  long closed = 0;
  std::vector<pollfd> fds;
  for (const Fd& c : conns) fds.push_back({c.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) > 0) {
    for (const pollfd& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
        ++closed;
      }
    }
  }
  std::printf("done closed_by_proxy=%ld\n", closed);
  return 0;
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return velkor::bench::Run(argc, argv);
}
