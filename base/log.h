// The process log: one line per message on standard error, prefixed with the
// local date and time as "YYYY/MM/DD hh:mm:ss ". Each line is written whole
// under a lock, so lines of concurrent tasks never interleave.
// Thread-safety: safe from any thread. A failed write is ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velkor {

void LogLine(std::string_view message);

// Formats the prefix for the given Unix time in the local zone.
std::string LogTimePrefix(long long unix_seconds);

// Tests redirect the log; nullptr restores standard error.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace velkor
