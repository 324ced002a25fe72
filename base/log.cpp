#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace velkor {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogTimePrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  // The time is taken before the lock, so two lines may leave in an order
  // that differs from their stamps; that is accepted.
  // Lines come many to a second: each thread keeps the prefix of the
  // second it last stamped.
  thread_local long long stamped = -1;
  thread_local std::string prefix;
  long long now = static_cast<long long>(time(nullptr));
  if (now != stamped) {
    prefix = LogTimePrefix(now);
    stamped = now;
  }
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line = prefix;
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log line that cannot be written is dropped
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace velkor
