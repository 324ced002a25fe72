// Reporting from where nothing may escape: a worker's loop, a fiber's top.
// Thread-safety: safe from any thread.
#pragma once

#include <string>

#include "base/log.h"

namespace velkor {

// Logs the line `make` gives, unless memory for it cannot be had.
template <typename F>
void LogLineQuietly(F&& make) noexcept {
  try {
    LogLine(make());
  } catch (...) {
  }
}

// Reports the failure being handled (called inside a catch) that ended a
// connection or a task, whatever it was. Never throws: after an allocation
// failed a log line may not be had either; then a fixed text goes straight
// to standard error.
void ReportEnded(const char* what, const std::string* remote) noexcept;

}  // namespace velkor
