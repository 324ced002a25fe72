// LocalCache: whole records kept in memory by a Redis store, each with the
// generation it was read as, and the parsed form the caching layer keeps
// beside it. Bounded: entries count their key, bytes and parsed form, and
// the least recently used are evicted to stay within the budget; a record
// larger than the per-record limit is never kept.
// Thread-safety: one mutex, held only for map operations.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "cache/record.h"

namespace velkor::redisstore {

class LocalCache final {
 public:
  LocalCache(uint64_t budget, uint64_t record_max) : budget_(budget), record_max_(record_max) {}

  struct Hit {
    std::string gen;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const cache::ParsedRecord> parsed;
  };
  std::optional<Hit> Find(const std::string& key) EXCLUDES(mu_);
  // Keeps `bytes` as generation `gen` of the key, replacing what it held.
  void Insert(const std::string& key, const std::string& gen, std::shared_ptr<const std::string> bytes) EXCLUDES(mu_);
  // Keeps `parsed` beside the entry when it still holds `bytes`.
  void Attach(const std::string& key, const std::shared_ptr<const std::string>& bytes,
              std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) EXCLUDES(mu_);
  void Drop(const std::string& key) EXCLUDES(mu_);
  // Drops the entry only when it is still of generation `gen`.
  void DropGeneration(const std::string& key, const std::string& gen) EXCLUDES(mu_);
  uint64_t Bytes() EXCLUDES(mu_);
  uint64_t record_max() const { return record_max_; }

 private:
  struct Entry {
    std::string gen;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const cache::ParsedRecord> parsed;
    uint64_t parsed_size = 0;
    std::list<std::string>::iterator lru;
  };
  static uint64_t sizeOf(const std::string& key, const Entry& e) {
    return key.size() + e.bytes->size() + e.parsed_size;
  }
  void eraseWithLock(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mu_);
  void evictWithLock(uint64_t room, const std::string* keep) REQUIRES(mu_);

  const uint64_t budget_;
  const uint64_t record_max_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> map_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // most recent first
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace velkor::redisstore
