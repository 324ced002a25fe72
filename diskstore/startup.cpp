#include "diskstore/startup.h"

#include <cerrno>
#include <string>

#include "diskstore/disk_record_cache.h"
#include "diskstore/disk_store.h"
#include "diskstore/file_util.h"

namespace velkor::diskstore {

std::shared_ptr<cache::RecordStore> OpenDiskRecordCache(const char* home, int line_fd) {
  if (home == nullptr || *home == '\0') return nullptr;
  // A plain concatenation: a home directory ending in "/" shows a doubled
  // separator in the start-up line, while the files lie in the cleaned path.
  const std::string dir = std::string(home) + "/tmp/cache/";
  if (!MkdirAll(dir, 0777).ok()) return nullptr;

  Options opts;
  opts.BasePath = dir;
  opts.CacheSizeMax = kDaemonReadCacheBytes;
  auto store = DiskStore::New(std::move(opts));
  auto records = std::make_shared<DiskRecordCache>(store);

  // Straight to the descriptor, without the log's time prefix.
  const std::string line = "disk cache created:  " + dir + "\n";
  (void)WriteFully(line_fd, line.data(), line.size(), "standard error");

  store->StartTempSweep();
  return records;
}

}  // namespace velkor::diskstore
