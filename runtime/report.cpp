#include "runtime/report.h"

#include <unistd.h>

#include <exception>

namespace velkor {

void ReportEnded(const char* what, const std::string* remote) noexcept {
  try {
    std::string text;
    try {
      throw;
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
    LogLine(std::string("http: panic ") + what + (remote != nullptr ? " " + *remote : std::string()) + ": " + text);
  } catch (...) {
    static const char kFixed[] = "http: panic: out of memory; a connection was closed\n";
    (void)!::write(STDERR_FILENO, kFixed, sizeof kFixed - 1);
  }
}

}  // namespace velkor
