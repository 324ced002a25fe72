// How the daemon ends on SIGTERM, SIGINT or SIGHUP (those of them it was not
// started with ignored): as the signal's default action would end it (same
// wait status for whoever started it), but only after the log lines still
// queued have been written. Worker threads hold their lines back while they
// serve ready connections, so without this a daemon stopped under load
// would lose its last lines. The flush is bounded (about a second): a
// standard error that takes nothing (a full pipe, a journal that does not
// read) loses those lines instead of keeping the daemon alive.
#pragma once

namespace velkor::daemon {

// Call first in main, before any thread is started: the three signals are
// blocked in the calling thread, and so in every thread started after, and
// one thread of its own waits for them. False when that thread cannot be
// made; the signals then keep their default action.
bool FlushLogOnTermination();

}  // namespace velkor::daemon
