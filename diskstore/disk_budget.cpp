#include "diskstore/disk_budget.h"

#include <time.h>

#include <algorithm>

namespace velkor::diskstore {

int64_t DiskBudget::Now() {
  // The coarse clock: a read notes its time on every hit, and a few
  // milliseconds of precision are plenty to order uses.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool DiskBudget::Stored(const std::string& key, uint64_t size) {
  const int64_t now = clock_();
  WriterLock lock(mu_);
  auto [it, added] = records_.try_emplace(key);
  Record& r = it->second;
  if (!added) total_ -= r.size;
  r.size = size;
  r.version = ++versions_;
  r.used.store(now, std::memory_order_relaxed);
  // The file's own mtime is the kernel's time of the write, not this
  // clock's: it is set to the use like any other, so that a restart orders
  // written and read records on one scale.
  r.touched.store(now - 1, std::memory_order_relaxed);
  total_ += size;
  return total_ > budget_;
}

void DiskBudget::Removed(const std::string& key) {
  WriterLock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  total_ -= it->second.size;
  records_.erase(it);
}

bool DiskBudget::UsedFile(const std::string& key, uint64_t size, int64_t mtime) {
  const int64_t now = clock_();
  {
    ReaderLock lock(mu_);
    auto it = records_.find(key);
    if (it != records_.end()) {
      it->second.used.store(now, std::memory_order_relaxed);
      return false;
    }
  }
  WriterLock lock(mu_);
  auto [it, added] = records_.try_emplace(key);
  Record& r = it->second;
  if (added) {
    r.size = size;
    r.version = ++versions_;
    r.touched.store(mtime, std::memory_order_relaxed);
    total_ += size;
  }
  r.used.store(now, std::memory_order_relaxed);
  return total_ > budget_;
}

bool DiskBudget::Found(const std::string& key, uint64_t size, int64_t mtime) {
  WriterLock lock(mu_);
  auto [it, added] = records_.try_emplace(key);
  if (added) {
    Record& r = it->second;
    r.size = size;
    r.version = ++versions_;
    r.used.store(mtime, std::memory_order_relaxed);
    r.touched.store(mtime, std::memory_order_relaxed);
    total_ += size;
  }
  return total_ > budget_;
}

std::vector<DiskBudget::Victim> DiskBudget::Oldest(uint64_t target) {
  struct Candidate {
    int64_t used;
    const std::string* key;
    const Record* record;
  };
  std::vector<Victim> out;
  ReaderLock lock(mu_);
  if (total_ <= target) return out;
  harvestWithLock();
  std::vector<Candidate> all;
  all.reserve(records_.size());
  for (const auto& [k, r] : records_) all.push_back({r.used.load(std::memory_order_relaxed), &k, &r});
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  uint64_t left = total_;
  for (const Candidate& c : all) {
    if (left <= target) break;
    left -= c.record->size;
    out.push_back(Victim{*c.key, c.used, c.record->version});
  }
  return out;
}

DiskBudget::Stamp DiskBudget::StampOf(const std::string& key) {
  ReaderLock lock(mu_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second.hit;
}

void DiskBudget::harvestWithLock() {
  const int64_t now = clock_();
  for (auto& [k, r] : records_) {
    if (r.hit->load(std::memory_order_relaxed) && r.hit->exchange(false, std::memory_order_relaxed)) {
      r.used.store(now, std::memory_order_relaxed);
    }
  }
}

bool DiskBudget::Holds(const std::string& key, uint64_t version) {
  ReaderLock lock(mu_);
  auto it = records_.find(key);
  return it != records_.end() && it->second.version == version;
}

bool DiskBudget::Unchanged(const Victim& v) {
  ReaderLock lock(mu_);
  auto it = records_.find(v.key);
  return it != records_.end() && it->second.version == v.version &&
         it->second.used.load(std::memory_order_relaxed) == v.used && !it->second.hit->load(std::memory_order_relaxed);
}

std::vector<DiskBudget::Touch> DiskBudget::Untouched() {
  std::vector<Touch> out;
  ReaderLock lock(mu_);
  harvestWithLock();
  for (const auto& [k, r] : records_) {
    const int64_t used = r.used.load(std::memory_order_relaxed);
    if (used != r.touched.load(std::memory_order_relaxed)) out.push_back(Touch{k, used, r.version});
  }
  return out;
}

void DiskBudget::Touched(const Touch& t) {
  ReaderLock lock(mu_);
  auto it = records_.find(t.key);
  if (it != records_.end() && it->second.version == t.version) {
    it->second.touched.store(t.used, std::memory_order_relaxed);
  }
}

uint64_t DiskBudget::Total() {
  ReaderLock lock(mu_);
  return total_;
}

size_t DiskBudget::Records() {
  ReaderLock lock(mu_);
  return records_.size();
}

bool DiskBudget::Over() {
  ReaderLock lock(mu_);
  return total_ > budget_;
}

}  // namespace velkor::diskstore
