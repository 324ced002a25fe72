// MemoryStore: the RecordStore kept in memory, used when no cache directory
// can be made. Records are shared, immutable byte strings: Get hands out the
// stored bytes themselves, and a reader keeps them alive while the store
// replaces or evicts the record.
//
// Memory is bounded: a record larger than RecordBytesMax is not stored (and
// the key's older record is deleted, so it cannot answer in the place of the
// newer one), and when the total passes TotalBytesMax older records are
// evicted. Eviction is second-chance over insertion order: a record read
// since the eviction hand last passed it is spared once.
// Thread-safety: one reader-writer lock; Get takes it shared, Set and Delete
// exclusively, each only for its map operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "cache/record_store.h"

namespace velkor::cache {

struct MemoryStoreOptions {
  // Bytes of all records together (keys counted too).
  uint64_t TotalBytesMax = 256ULL << 20;
  // Bytes of one record; a larger record is not stored.
  uint64_t RecordBytesMax = 64ULL << 20;
};

class MemoryStore final : public RecordStore {
 public:
  MemoryStore() : MemoryStore(MemoryStoreOptions{}) {}
  explicit MemoryStore(MemoryStoreOptions options);

  std::shared_ptr<const std::string> Get(const std::string& key) override;
  void Set(const std::string& key, std::string_view record) override;
  void Delete(const std::string& key) override;
  std::unique_ptr<http::BodyReader> GetStream(const std::string& key) override;
  void SetStream(const std::string& key, http::BodyReader& source) override;
  Cached GetCached(const std::string& key) override;
  void KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                  std::shared_ptr<const ParsedRecord> parsed, uint64_t size) override;

  // Bytes held now, keys and parsed forms included.
  uint64_t SizeForTest();

 private:
  struct Entry {
    std::shared_ptr<const std::string> record;
    std::list<std::string>::iterator pos;  // in order_
    std::unique_ptr<std::atomic<bool>> referenced;
    std::shared_ptr<const ParsedRecord> parsed;
    uint64_t parsed_size = 0;
  };

  void storeWithoutLock(const std::string& key, std::shared_ptr<const std::string> record);
  void eraseWithLock(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mu_);
  void evictWithLock(uint64_t incoming) REQUIRES(mu_);

  const MemoryStoreOptions options_;
  SharedMutex mu_;
  std::unordered_map<std::string, Entry> records_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // oldest first: the eviction hand
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace velkor::cache
