// The process log: one line per message on standard error, prefixed with the
// local date and time as "YYYY/MM/DD hh:mm:ss ". Each line is queued whole
// under a lock, and lines leave in that order, whole, so lines of concurrent
// tasks never interleave. Whoever finds no write in progress writes out what
// is queued; the others return at once.
// Thread-safety: safe from any thread. A failed write is ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velkor {

void LogLine(std::string_view message);

// Returns once every line logged before the call has been written; for the
// process's last words before it exits.
void FlushLog();

// Formats the prefix for the given Unix time in the local zone.
std::string LogTimePrefix(long long unix_seconds);

// Tests redirect the log; nullptr restores standard error.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace velkor
