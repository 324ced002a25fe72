#include "redisstore/local_cache.h"

namespace velkor::redisstore {

std::optional<LocalCache::Hit> LocalCache::Find(const std::string& key) {
  MutexLock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return Hit{it->second.gen, it->second.bytes, it->second.parsed};
}

void LocalCache::eraseWithLock(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= sizeOf(it->first, it->second);
  lru_.erase(it->second.lru);
  map_.erase(it);
}

void LocalCache::evictWithLock(uint64_t room, const std::string* keep) {
  // From the least recently used end, sparing `keep`.
  auto it = lru_.end();
  while (bytes_ + room > budget_ && it != lru_.begin()) {
    --it;
    if (keep != nullptr && *it == *keep) continue;
    auto victim = it++;
    eraseWithLock(map_.find(*victim));
  }
}

void LocalCache::Insert(const std::string& key, const std::string& gen, std::shared_ptr<const std::string> bytes) {
  MutexLock lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) eraseWithLock(it);
  uint64_t size = key.size() + bytes->size();
  if (bytes->size() > record_max_ || size > budget_) return;
  evictWithLock(size, nullptr);
  lru_.push_front(key);
  map_.emplace(key, Entry{gen, std::move(bytes), nullptr, 0, lru_.begin()});
  bytes_ += size;
}

void LocalCache::Attach(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                        std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) {
  MutexLock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.bytes != bytes) return;
  uint64_t grown = sizeOf(key, it->second) - it->second.parsed_size + size;
  if (grown > budget_) {
    eraseWithLock(it);
    return;
  }
  bytes_ -= it->second.parsed_size;
  it->second.parsed_size = 0;
  it->second.parsed = nullptr;
  evictWithLock(size, &key);
  it = map_.find(key);
  if (it == map_.end()) return;
  it->second.parsed = std::move(parsed);
  it->second.parsed_size = size;
  bytes_ += size;
}

void LocalCache::Drop(const std::string& key) {
  MutexLock lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) eraseWithLock(it);
}

void LocalCache::DropGeneration(const std::string& key, const std::string& gen) {
  MutexLock lock(mu_);
  if (auto it = map_.find(key); it != map_.end() && it->second.gen == gen) eraseWithLock(it);
}

uint64_t LocalCache::Bytes() {
  MutexLock lock(mu_);
  return bytes_;
}

}  // namespace velkor::redisstore
