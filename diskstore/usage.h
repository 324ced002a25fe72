// What a disk store's directory holds: its records (every regular file that
// is not a temporary one) and their bytes, measured by walking the tree.
// Costs a stat per record, so it is for occasional looks (a metrics scrape),
// not for the request path.
// Thread-safety: reads the file system only; safe beside a working store,
// whose writes and removals it may or may not see.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::diskstore {

struct DirectoryUsage {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

// Zero for a directory that does not exist or cannot be read.
DirectoryUsage MeasureUsage(const std::string& dir);

}  // namespace velkor::diskstore
