#include "diskstore/read_cache.h"

#include <utility>

namespace velkor::diskstore {

ReadCache::Found ReadCache::Lookup(const std::string& key) {
  MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  recency_.splice(recency_.begin(), recency_, it->second);
  // Looked at before it is raised: a hot entry's flag, up already, is not
  // written again at every hit.
  if (const Stamp& s = it->second->stamp; s && !s->load(std::memory_order_relaxed)) {
    s->store(true, std::memory_order_relaxed);
  }
  return Found{it->second->value, it->second->attachment};
}

bool ReadCache::Contains(const std::string& key) {
  MutexLock lock(mu_);
  return index_.find(key) != index_.end();
}

std::shared_ptr<const std::string> ReadCache::Peek(const std::string& key) {
  MutexLock lock(mu_);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second->value;
}

void ReadCache::uncacheWithLock(Recency::iterator it, Recency& gone) {
  cacheSize_ -= it->size();
  index_.erase(std::string_view(it->key));
  gone.splice(gone.end(), recency_, it);
}

Status ReadCache::ensureCacheSpaceWithLock(uint64_t size, Recency::iterator keep, Recency& gone) {
  if (size > budget_) {
    return Error::Msg("value size (" + std::to_string(size) + " bytes) too large for cache (" +
                      std::to_string(budget_) + " bytes)");
  }
  // From the least recently used end. Zero-length entries cost nothing and
  // are evicted only when reached on the way to ones that hold bytes.
  auto it = recency_.end();
  while (cacheSize_ + size > budget_ && it != recency_.begin()) {
    --it;
    if (it == keep) continue;
    auto victim = it;
    ++it;  // the node after the victim stays put when the victim moves out
    uncacheWithLock(victim, gone);
  }
  return Status::Ok();
}

Status ReadCache::Insert(const std::string& key, std::shared_ptr<const std::string> value, Stamp stamp) {
  const uint64_t size = value->size();
  Recency gone;  // released after the lock
  MutexLock lock(mu_);
  auto refused = [](const Error& e) {
    return Error{ErrorCode::kOther, e.text + "; not caching", 0, std::make_shared<const Error>(e)};
  };
  // A refusal leaves the cache as it was, the key's older entry included.
  if (size > budget_) return refused(ensureCacheSpaceWithLock(size, recency_.end(), gone).error());
  // Two reads of one key may both reach the end: the key is counted once.
  if (auto old = index_.find(key); old != index_.end()) uncacheWithLock(old->second, gone);
  if (auto st = ensureCacheSpaceWithLock(size, recency_.end(), gone); !st.ok()) return refused(st.error());
  recency_.push_front(Entry{key, std::move(value), nullptr, 0, std::move(stamp)});
  index_.emplace(std::string_view(recency_.front().key), recency_.begin());
  cacheSize_ += size;
  return Status::Ok();
}

void ReadCache::Erase(const std::string& key) {
  Recency gone;
  MutexLock lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) uncacheWithLock(it->second, gone);
}

void ReadCache::Attach(const std::string& key, const std::shared_ptr<const std::string>& value,
                       std::shared_ptr<const void> attachment, uint64_t size) {
  if (value == nullptr || attachment == nullptr || size == 0) return;
  // One that cannot fit beside its value at all is not kept.
  if (value->size() + size > budget_) return;
  Recency gone;
  std::shared_ptr<const void> replaced;
  MutexLock lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end() || found->second->value != value) return;
  auto it = found->second;
  // Room is made from the other entries: a full cache that refused the
  // attachment would see the caller derive it again at every read.
  cacheSize_ -= it->attachment_size;
  it->attachment_size = 0;
  replaced = std::move(it->attachment);
  if (!ensureCacheSpaceWithLock(size, it, gone).ok()) return;
  cacheSize_ += size;
  it->attachment = std::move(attachment);
  it->attachment_size = size;
}

uint64_t ReadCache::Size() {
  MutexLock lock(mu_);
  return cacheSize_;
}

size_t ReadCache::Entries() {
  MutexLock lock(mu_);
  return index_.size();
}

Status ReadCache::CheckInvariants() {
  MutexLock lock(mu_);
  uint64_t sum = 0;
  size_t listed = 0;
  for (auto it = recency_.begin(); it != recency_.end(); ++it, ++listed) {
    if (!it->value) return Error::Msg("null value for " + it->key);
    if ((it->attachment == nullptr) != (it->attachment_size == 0)) {
      return Error::Msg("attachment size off for " + it->key);
    }
    auto m = index_.find(it->key);
    if (m == index_.end() || m->second != it) return Error::Msg("entry not in the map: " + it->key);
    sum += it->size();
  }
  if (listed != index_.size()) {
    return Error::Msg("map holds " + std::to_string(index_.size()) + " entries, list " + std::to_string(listed));
  }
  if (sum != cacheSize_) {
    return Error::Msg("cacheSize " + std::to_string(cacheSize_) + " != sum of values " + std::to_string(sum));
  }
  if (cacheSize_ > budget_) {
    return Error::Msg("cacheSize " + std::to_string(cacheSize_) + " over budget " + std::to_string(budget_));
  }
  return Status::Ok();
}

}  // namespace velkor::diskstore
