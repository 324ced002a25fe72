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

// Returns once every line logged before the call has been written; on a
// thread that defers its writes, once they are handed to the thread writing
// (which takes them along) when another is writing.
void FlushLog();

// Lines logged on this thread may wait in the queue, to go out with others
// in one write, until this thread calls FlushLog or 64 KiB are queued. For
// worker threads that serve many short requests: each flushes before it
// waits for anything, so a line waits no longer than its thread is busy.
void DeferLogWritesOnThisThread(bool defer);
// Whether lines wait in the queue; a cheap look, without the lock.
bool LogLinesQueued();

// What a thread calls before and after writing lines out, since standard
// error may be a slow terminal or pipe: the runtime, which sits above the
// log, sets its blocking marks here (runtime/blocking.h), so a worker
// writing the log counts as held. Process-wide; nullptr for none.
void SetLogWaitMarks(void (*enter)(), void (*leave)());

// Formats the prefix for the given Unix time in the local zone.
std::string LogTimePrefix(long long unix_seconds);

// Tests redirect the log; nullptr restores standard error.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace velkor
