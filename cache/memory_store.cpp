#include "cache/memory_store.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cache/record.h"

namespace velkor::cache {

MemoryStore::MemoryStore(MemoryStoreOptions options) : options_(options) {}

std::shared_ptr<const std::string> MemoryStore::Get(const std::string& key) {
  ReaderLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  it->second.referenced->store(true, std::memory_order_relaxed);
  return it->second.record;
}

RecordStore::Cached MemoryStore::GetCached(const std::string& key) {
  ReaderLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  it->second.referenced->store(true, std::memory_order_relaxed);
  return Cached{it->second.record, it->second.parsed};
}

void MemoryStore::KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                             std::shared_ptr<const ParsedRecord> parsed, uint64_t size) {
  if (bytes == nullptr || parsed == nullptr) return;
  // One that cannot fit beside its own record at all is not kept (checked
  // before the lock: such a record is nearly the whole budget, and reading
  // its head again is little beside serving it).
  if (bytes->size() + key.size() + size > options_.TotalBytesMax) return;
  std::shared_ptr<const ParsedRecord> replaced;  // released after the lock
  WriterLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.record != bytes) return;
  // The parsed form is part of what the record costs: room is made for it
  // as for a record, or a full store would read the head again at every hit.
  size_ -= it->second.parsed_size;
  it->second.parsed_size = 0;
  replaced = std::move(it->second.parsed);
  evictWithLock(size);
  it = records_.find(key);  // the eviction may have taken the record itself
  // When it is still there, it fits: the eviction made room or took it.
  if (it == records_.end() || it->second.record != bytes) return;
  size_ += size;
  it->second.parsed = std::move(parsed);
  it->second.parsed_size = size;
}

void MemoryStore::Set(const std::string& key, std::string_view record) {
  if (record.size() + key.size() > std::min(options_.RecordBytesMax, options_.TotalBytesMax)) {
    Delete(key);
    return;
  }
  // The copy is made before the lock is taken.
  storeWithoutLock(key, std::make_shared<const std::string>(record));
}

void MemoryStore::SetStream(const std::string& key, http::BodyReader& source) {
  const uint64_t limit = std::min(options_.RecordBytesMax, options_.TotalBytesMax);
  std::string record;
  if (auto* sized = dynamic_cast<SizedRecordStream*>(&source)) {
    // Refused before a byte is read, and read into one exact allocation.
    if (sized->size() + key.size() > limit) {
      Delete(key);
      return;
    }
    record.reserve(sized->size());
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = source.Read(std::span<char>(buf.data(), buf.size()));
    if (!got.ok() || record.size() + *got + key.size() > limit) {
      // A failed or oversized record is not kept, and neither is the older
      // one it was meant to replace.
      Delete(key);
      return;
    }
    if (*got == 0) break;
    record.append(buf.data(), *got);
  }
  storeWithoutLock(key, std::make_shared<const std::string>(std::move(record)));
}

void MemoryStore::storeWithoutLock(const std::string& key, std::shared_ptr<const std::string> record) {
  // The old record, if any, is released after the lock, so freeing a large
  // string never happens under it.
  std::shared_ptr<const std::string> old;
  {
    WriterLock lock(mu_);
    uint64_t incoming = record->size() + key.size();
    if (auto it = records_.find(key); it != records_.end()) {
      old = it->second.record;
      eraseWithLock(it);
    }
    evictWithLock(incoming);
    order_.push_back(key);
    Entry e{std::move(record), std::prev(order_.end()), std::make_unique<std::atomic<bool>>(false), nullptr, 0};
    records_.emplace(key, std::move(e));
    size_ += incoming;
  }
}

void MemoryStore::Delete(const std::string& key) {
  std::shared_ptr<const std::string> old;
  WriterLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  old = it->second.record;
  eraseWithLock(it);
}

std::unique_ptr<http::BodyReader> MemoryStore::GetStream(const std::string& key) {
  auto record = Get(key);
  if (!record) return nullptr;
  return std::make_unique<http::BytesBody>(std::move(record));
}

uint64_t MemoryStore::SizeForTest() {
  ReaderLock lock(mu_);
  return size_;
}

void MemoryStore::eraseWithLock(std::unordered_map<std::string, Entry>::iterator it) {
  size_ -= it->second.record->size() + it->first.size() + it->second.parsed_size;
  order_.erase(it->second.pos);
  records_.erase(it);
}

void MemoryStore::evictWithLock(uint64_t incoming) {
  // Each record is passed over at most once before it goes, so two rounds of
  // the hand always make room (incoming fits the budget on its own).
  while (size_ + incoming > options_.TotalBytesMax && !order_.empty()) {
    auto it = records_.find(order_.front());
    if (it->second.referenced->exchange(false, std::memory_order_relaxed)) {
      order_.splice(order_.end(), order_, order_.begin());
      continue;
    }
    eraseWithLock(it);
  }
}

}  // namespace velkor::cache
