// The start-up choice of the record store: the disk store in the cache
// directory "$HOME/tmp/cache/" when that directory can be made and is safe
// to use, else the reason, and the caller keeps its records in memory.
// Thread-safety: call once, at start-up, before serving.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "cache/record_store.h"

namespace velkor::diskstore {

struct Options;

// The read-cache budget of the daemon's disk store: 100 MiB.
inline constexpr uint64_t kDaemonReadCacheBytes = 104857600;

// The daemon's store over `dir`: the read-cache budget above, and the
// directory and records closed to other users (0700 and 0600, whatever the
// file-creation mask).
Options DaemonStoreOptions(const std::string& dir);

// `home` is the value of HOME (nullptr when unset). Gives the disk store in
// "<home>/tmp/cache/" wrapped as the caching layer's RecordStore, or why it
// cannot be used; the caller then keeps its records in memory.
//
// The failure's text is empty when there is nothing to tell: no home
// directory (unset or empty), something that is not a directory in the way,
// or a directory that cannot be made. Otherwise it says why a directory
// that is there is not used: it belongs to another user, or cannot be
// closed to others. Nothing is written on failure.
//
// A directory it makes gets 0700; one of the daemon's user with looser bits
// is given 0700. On success it writes "disk cache created:  <dir>\n" to
// `line_fd` (standard error for the daemon), with <dir> the home directory
// followed by "/tmp/cache/" exactly as concatenated, and starts on a
// background thread the tightening of records that others may read and the
// removal of temporary files that an earlier run left behind.
//
// `disk_max` above 0 bounds the bytes of the records on disk (DiskSizeMax):
// a second line says so, "disk cache budget:  <disk_max> bytes\n", and the
// budget keeper starts beside the sweep.
Result<std::shared_ptr<cache::RecordStore>> OpenDiskRecordCache(const char* home, int line_fd = STDERR_FILENO,
                                                                uint64_t disk_max = 0);

// The disk budget from the value of VELKOR_CACHE_MAX (nullptr when unset):
// 0, no budget, when unset or empty; else ParseByteSize's reading of it, or
// its failure.
Result<uint64_t> DiskBudgetSetting(const char* value);

}  // namespace velkor::diskstore
