// What a header block of 80,000 distinct names costs the running daemon:
// the processor time velkor spends on one such request, forwarded (the
// block fits the 1 MiB limit) or refused with 431 (it does not), beside a
// browser-like 1 KiB request in the same run. Rounds alternate the three.
//
//   sudo scripts/in-netns.sh build/bench/header_flood
//       build/cmd/velkor/velkor build/cmd/velkor-ca/velkor-ca [rounds]
//
// (one command line).
//
// The daemon listens on port 8080, hence the private network namespace.
// Processor time is read from the daemon's process clock (every thread,
// user and system, less the key pool's idle-priority thread) before the request and once
// the daemon is idle again after the answer; the origin is a raw socket
// loop in this program.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "testing/socket_util.h"

namespace {

using velkor::testing::ConnectLoopback;
using velkor::testing::Daemon;

constexpr uint16_t kProxyPort = 8080;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A plain origin: reads a request head, whatever its size, and answers
// 200 with two bytes, not to be stored, then closes.
class RawOrigin {
 public:
  RawOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        const size_t from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buf, static_cast<size_t>(n));
        if (head.find("\r\n\r\n", from) != std::string::npos) {
          const std::string answer =
              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)::write(c, answer.data(), answer.size());
          break;
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The processor time of the daemon's threads that run at idle priority
// (SCHED_IDLE), from the scheduler's nanosecond counts.
double IdleThreadsCpuMs(pid_t pid) {
  double ms = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = task + "/" + e->d_name;
    std::ifstream stat_file(base + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    // Fields after the command's closing parenthesis start with the 3rd;
    // the 41st is the scheduling policy.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string field;
    int policy = -1;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41) policy = std::atoi(field.c_str());
    }
    if (policy != SCHED_IDLE) continue;
    std::ifstream sched(base + "/schedstat");
    double ns = 0;
    if (sched >> ns) ms += ns / 1e6;
  }
  ::closedir(dir);
  return ms;
}

// The daemon's processor time (every thread, user and system) but for
// threads at idle priority: the key pool's makes leaf keys in the
// background whenever a processor is idle, at times that have nothing to
// do with the request.
double CpuMs(pid_t pid, clockid_t clk) {
  timespec ts{};
  clock_gettime(clk, &ts);
  const double all = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  return all - IdleThreadsCpuMs(pid);
}

// Waits until the daemon has used no processor time for 50 ms: the work of
// the request (logging, closing) is done.
double SettledCpuMs(pid_t pid, clockid_t clk) {
  double last = CpuMs(pid, clk);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = CpuMs(pid, clk);
    if (now - last < 0.05) return now;
    last = now;
  }
}

// Sends `request` through the proxy and reads the answer until the daemon
// closes or the body of its Content-Length is in; the status code, or 0.
int Exchange(const std::string& request) {
  int fd = ConnectLoopback(kProxyPort);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // a refusal may close before everything is sent
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end && in.size() >= end + 4 + std::stoul(in.substr(cl + 16))) break;
  }
  ::close(fd);
  int status = 0;
  if (in.size() > 12 && in.compare(0, 5, "HTTP/") == 0) status = std::atoi(in.c_str() + 9);
  return status;
}

std::string SmallRequest(const std::string& url) {
  return "GET " + url +
         " HTTP/1.1\r\n"
         "Host: bench.test\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
         "Accept: */*\r\n"
         "Accept-Language: en-GB,en;q=0.5\r\n"
         "Accept-Encoding: gzip, deflate, br\r\n"
         "Referer: http://bench.test/index.html\r\n"
         "Connection: close\r\n"
         "Sec-Fetch-Dest: script\r\n"
         "Sec-Fetch-Mode: no-cors\r\n"
         "If-None-Match: \"5f2b-1a2b3c4d\"\r\n"
         "\r\n";
}

// 80,000 distinct names with values of `value_bytes` bytes: 3 fits the
// 1 MiB header limit, 4 does not.
std::string FloodRequest(const std::string& url, int value_bytes) {
  std::string req = "GET " + url + " HTTP/1.1\r\nHost: bench.test\r\n";
  const std::string value(static_cast<size_t>(value_bytes), 'v');
  char name[16];
  for (int i = 0; i < 80000; ++i) {
    std::snprintf(name, sizeof name, "H%05d", i);
    req.append(name).append(": ").append(value).append("\r\n");
  }
  return req + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <velkor> <velkor-ca> [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  if (velkor::testing::PortOpen(kProxyPort)) {
    std::fprintf(stderr, "port 8080 is busy; run in a private network namespace (scripts/in-netns.sh)\n");
    return 1;
  }
  const std::string dir = velkor::testing::MakeTempDir();
  Daemon::Env env = {{"VELKOR_CA_CERT_FILE", dir + "/ca.pem"}, {"VELKOR_CA_KEY_FILE", dir + "/ca-key.pem"},
                     {"HOME", dir + "/ca-home"}};
  if (velkor::testing::RunCommand({argv[2]}, env).status != 0) {
    std::fprintf(stderr, "cannot make a CA with %s\n", argv[2]);
    return 1;
  }
  env["HOME"] = dir + "/home";
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env[v] = std::nullopt;
  }
  RawOrigin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/flood";
  const std::string small = SmallRequest(url);
  const std::string fits = FloodRequest(url, 3);
  const std::string over = FloodRequest(url, 4);
  int code = 0;
  {
    Daemon d(argv[1], env, dir + "/stderr.log");
    if (!d.WaitListening(kProxyPort)) {
      std::fprintf(stderr, "the daemon did not start: %s\n", d.Stderr().c_str());
      return 1;
    }
    clockid_t clk;
    if (clock_getcpuclockid(d.pid(), &clk) != 0) {
      std::fprintf(stderr, "cannot read the daemon's processor clock\n");
      return 1;
    }
    struct Kind {
      const char* name;
      const std::string* request;
      int want;
      std::vector<double> cpu, wall;
    } kinds[] = {{"1 KiB request, forwarded", &small, 200, {}, {}},
                 {"80,000 names, 1,040,046 bytes, forwarded", &fits, 200, {}, {}},
                 {"80,000 names, 1,120,046 bytes, refused", &over, 431, {}, {}}};
    (void)Exchange(small);  // the first request starts workers and libcurl
    for (int r = 0; r < rounds; ++r) {
      for (auto& k : kinds) {
        const double before = SettledCpuMs(d.pid(), clk);
        const auto t0 = std::chrono::steady_clock::now();
        const int status = Exchange(*k.request);
        const auto t1 = std::chrono::steady_clock::now();
        const double after = SettledCpuMs(d.pid(), clk);
        if (status != k.want) {
          std::fprintf(stderr, "%s: status %d, want %d\n", k.name, status, k.want);
          code = 1;
        }
        k.cpu.push_back(after - before);
        k.wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    }
    const double ref = Median(kinds[0].cpu);
    std::printf("%-42s %16s %14s %12s\n", "request (median of rounds)", "daemon cpu ms", "answer ms", "cpu / 1 KiB");
    for (const auto& k : kinds) {
      std::printf("%-42s %16.2f %14.2f %12.1f\n", k.name, Median(k.cpu), Median(k.wall),
                  ref > 0 ? Median(k.cpu) / ref : 0.0);
    }
    std::printf("rounds: %d\n", rounds);
    d.Stop();
  }
  velkor::testing::RemoveTree(dir);
  return code;
}
