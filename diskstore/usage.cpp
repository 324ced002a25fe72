#include "diskstore/usage.h"

#include <filesystem>
#include <system_error>

#include "diskstore/disk_store.h"

namespace velkor::diskstore {

namespace fs = std::filesystem;

DirectoryUsage MeasureUsage(const std::string& dir) {
  DirectoryUsage u;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A file removed between listing and looking is simply not counted.
    std::error_code entry_ec;
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    if (DiskStore::IsTempName(it->path().filename().string())) continue;
    uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ++u.records;
    u.bytes += size;
  }
  return u;
}

}  // namespace velkor::diskstore
