#include "diskstore/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "diskstore/byte_size.h"
#include "diskstore/clean_path.h"
#include "diskstore/disk_record_cache.h"
#include "diskstore/disk_store.h"
#include "diskstore/file_util.h"

namespace velkor::diskstore {

Options DaemonStoreOptions(const std::string& dir) {
  Options opts;
  opts.BasePath = dir;
  opts.CacheSizeMax = kDaemonReadCacheBytes;
  // The records hold what every client fetched, intercepted HTTPS pages
  // included: no other account of the machine may read them.
  opts.PathPerm = 0700;
  opts.FilePerm = 0600;
  opts.ExactPerm = true;
  return opts;
}

namespace {

void WriteLine(int fd, const std::string& line) {
  // Straight to the descriptor, without the log's time prefix.
  (void)WriteFully(fd, line.data(), line.size(), "standard error");
}

}  // namespace

Result<uint64_t> DiskBudgetSetting(const char* value) {
  if (value == nullptr || *value == '\0') return uint64_t{0};
  return ParseByteSize(value);
}

Result<std::shared_ptr<cache::RecordStore>> OpenDiskRecordCache(const char* home, int line_fd, uint64_t disk_max) {
  // The quiet fallbacks: no home directory, or none that can be made.
  const Error quiet = Error::Msg("");
  if (home == nullptr || *home == '\0') return quiet;
  // A plain concatenation: a home directory ending in "/" shows a doubled
  // separator in the start-up line, while the files lie in the cleaned path.
  const std::string dir = std::string(home) + "/tmp/cache/";
  Options opts = DaemonStoreOptions(dir);
  if (!MkdirAllExact(dir, static_cast<mode_t>(opts.PathPerm)).ok()) return quiet;

  // A directory of another user is one that user can read, fill with
  // records that clients would be served, or swap for a link: it is not
  // used. One of the daemon's own that others may enter (made by an
  // earlier version, under the file-creation mask) is closed now; the
  // files in it are tightened in the background.
  const std::string clean = CleanPath(dir);
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return quiet;
  if (st.st_uid != ::geteuid()) {
    return Error::Msg("disk cache not used: " + dir + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777 & ~static_cast<mode_t>(opts.PathPerm)) != 0 &&
      ::chmod(clean.c_str(), static_cast<mode_t>(opts.PathPerm)) != 0) {
    return Error::Msg("disk cache not used: cannot close " + dir + " to other users: " + ErrnoText(errno));
  }

  opts.DiskSizeMax = disk_max;
  auto store = DiskStore::New(std::move(opts));
  std::shared_ptr<cache::RecordStore> records = std::make_shared<DiskRecordCache>(store);
  WriteLine(line_fd, "disk cache created:  " + dir + "\n");
  if (disk_max > 0) WriteLine(line_fd, "disk cache budget:  " + std::to_string(disk_max) + " bytes\n");
  store->StartTempSweep();
  // The walk over the records already there runs in the background too:
  // the listener does not wait for it.
  store->StartBudgetKeeper();
  return records;
}

}  // namespace velkor::diskstore
