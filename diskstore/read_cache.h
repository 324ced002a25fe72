// ReadCache: whole values that reads found on disk, kept in memory under a
// budget of bytes, evicting the least recently used first.
//
// Entries sit in a hash map for lookups and on a recency list for eviction:
// a lookup that finds a key moves its entry to the front, and making room
// takes entries from the back. Values are immutable and shared: a value
// handed out stays whole for as long as its holder keeps it, whatever
// becomes of its entry meanwhile.
//
// The budget counts the values' lengths and the sizes given for their
// attachments; the memory of the map and the list is not counted. It is
// inclusive: a value of exactly the budget is kept, once every other entry
// that holds any bytes has gone.
//
// Thread-safety: every operation may be called from any thread. One mutex
// guards the map, the list and the count; it is held for the lookup and
// the splice of a hit, or the bookkeeping of a store, never across any file
// access or copy of a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"

namespace velkor::diskstore {

class ReadCache final {
 public:
  // `budget` 0 keeps nothing.
  explicit ReadCache(uint64_t budget) : budget_(budget) {}
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  struct Found {
    std::shared_ptr<const std::string> value;  // null when the key has no entry
    std::shared_ptr<const void> attachment;
  };
  // A flag an entry raises at each hit, for the disk budget's books.
  using Stamp = std::shared_ptr<std::atomic<bool>>;

  // The key's entry, which becomes the most recently used and raises its
  // stamp, if it has one.
  Found Lookup(const std::string& key) EXCLUDES(mu_);
  // Whether the key has an entry; its recency is left alone.
  bool Contains(const std::string& key) EXCLUDES(mu_);
  // Stores `value` under `key` as the most recently used entry, in place of
  // any entry the key had, evicting from the least recently used end until
  // it fits. A value over the budget is refused with "value size (N bytes)
  // too large for cache (M bytes); not caching" and changes nothing.
  Status Insert(const std::string& key, std::shared_ptr<const std::string> value, Stamp stamp = nullptr)
      EXCLUDES(mu_);
  // Drops the key's entry, if any.
  void Erase(const std::string& key) EXCLUDES(mu_);
  // Keeps `attachment` of `size` bytes beside the key's entry while the entry
  // still holds `value`, evicting other entries to make room; otherwise (or
  // when value and attachment together exceed the budget) keeps nothing.
  void Attach(const std::string& key, const std::shared_ptr<const std::string>& value,
              std::shared_ptr<const void> attachment, uint64_t size) EXCLUDES(mu_);

  uint64_t budget() const { return budget_; }
  uint64_t Size() EXCLUDES(mu_);
  size_t Entries() EXCLUDES(mu_);
  // The value of the key's entry, its recency left alone.
  std::shared_ptr<const std::string> Peek(const std::string& key) EXCLUDES(mu_);
  // Checks that cacheSize_ is the sum of the entries' sizes and within the
  // budget, and that the map and the recency list hold the same entries.
  Status CheckInvariants() EXCLUDES(mu_);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> value;
    std::shared_ptr<const void> attachment;
    uint64_t attachment_size = 0;
    Stamp stamp;
    uint64_t size() const { return value->size() + attachment_size; }
  };
  // Most recently used at the front. The map points into the list, whose
  // iterators stay valid across splices.
  using Recency = std::list<Entry>;

  // Takes the entry out of the map and the count, and moves its node to
  // `gone`, whose values the caller releases after letting go of the lock.
  void uncacheWithLock(Recency::iterator it, Recency& gone) REQUIRES(mu_);
  // Evicts from the back until `size` more bytes fit, sparing `keep` (when
  // it is not the list's end). Fails, evicting nothing, when `size` alone
  // exceeds the budget.
  Status ensureCacheSpaceWithLock(uint64_t size, Recency::iterator keep, Recency& gone) REQUIRES(mu_);

  const uint64_t budget_;
  Mutex mu_;
  Recency recency_ GUARDED_BY(mu_);
  // Keyed by views of the entries' own keys.
  std::unordered_map<std::string_view, Recency::iterator> index_ GUARDED_BY(mu_);
  uint64_t cacheSize_ GUARDED_BY(mu_) = 0;
};

}  // namespace velkor::diskstore
