// The start-up choice of the record store: the disk store in the cache
// directory "$HOME/tmp/cache/" when that directory can be made, else none,
// and the caller keeps its records in memory.
// Thread-safety: call once, at start-up, before serving.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "cache/record_store.h"

namespace velkor::diskstore {

// The read-cache budget of the daemon's disk store: 100 MiB.
inline constexpr uint64_t kDaemonReadCacheBytes = 104857600;

// `home` is the value of HOME (nullptr when unset). Gives nullptr, silently,
// when there is no home directory (unset or empty), when something that is
// not a directory is in the way, or when the directory cannot be made.
// Otherwise writes "disk cache created:  <dir>\n" to `line_fd` (standard
// error for the daemon), with <dir> the home directory followed by
// "/tmp/cache/" exactly as concatenated, starts the removal of temporary
// files that an earlier run left behind on a background thread, and gives
// the disk store wrapped as the caching layer's RecordStore.
std::shared_ptr<cache::RecordStore> OpenDiskRecordCache(const char* home, int line_fd = STDERR_FILENO);

}  // namespace velkor::diskstore
