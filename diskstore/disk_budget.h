// DiskBudget: the books of a store whose files may take at most a budget of
// bytes. For each key on disk it keeps the file's length and when the key
// was last used (written or read), so that the least recently used records
// can be chosen for eviction.
//
// Times are wall-clock nanoseconds, the same scale as a file's mtime: the
// store writes each record's last use into its file's mtime in the
// background, and a store opened later rebuilds the order from the mtimes.
// Access times are not used: mounts with noatime or relatime do not keep
// them.
//
// Only this class's own bookkeeping is here; the files are the store's.
// Thread-safety: every operation may be called from any thread. A hit in
// the read cache raises the key's stamp, an atomic flag, and takes no lock
// here; a read from the file takes the lock shared; adding and removing
// keys take it exclusively, briefly. Nothing holds it across a file access.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace velkor::diskstore {

class DiskBudget final {
 public:
  // A clock on the scale of a file's mtime, in nanoseconds.
  using Clock = int64_t (*)();
  // `clock` null is the wall clock, Now.
  DiskBudget(uint64_t budget, Clock clock) : budget_(budget), clock_(clock != nullptr ? clock : &Now) {}
  DiskBudget(const DiskBudget&) = delete;
  DiskBudget& operator=(const DiskBudget&) = delete;

  // The wall clock (coarse: a few milliseconds order uses well enough).
  static int64_t Now();
  // A flag that a holder raises to note a use of the key without a lookup
  // here or a look at the clock (the read cache's entry of the key does,
  // at each hit); null for an unknown key. The uses it notes take the time
  // at which the budget next looks at the flags: before choosing what to
  // evict and before writing uses to mtimes. Stays valid after the key
  // goes, noting nothing then.
  using Stamp = std::shared_ptr<std::atomic<bool>>;
  Stamp StampOf(const std::string& key) EXCLUDES(mu_);

  // The key's file was replaced by a new one of `size` bytes. Gives true
  // when the store is over its budget afterwards.
  bool Stored(const std::string& key, uint64_t size) EXCLUDES(mu_);
  // The key's file is gone.
  void Removed(const std::string& key) EXCLUDES(mu_);
  // A read of the key, whose file of `size` bytes last changed at `mtime`:
  // an unknown key (one that the start-up walk has not reached yet) is
  // added. Gives true when the store is over its budget afterwards.
  bool UsedFile(const std::string& key, uint64_t size, int64_t mtime) EXCLUDES(mu_);
  // A file that the walk over the store's files found; a key known already
  // keeps what is known of it, which is newer. Gives true when the store is
  // over its budget afterwards.
  bool Found(const std::string& key, uint64_t size, int64_t mtime) EXCLUDES(mu_);

  struct Victim {
    std::string key;
    int64_t used = 0;     // the last use when chosen
    uint64_t version = 0;  // which file of the key was chosen
  };
  // The least recently used keys whose removal brings the total down to at
  // most `target` bytes, oldest first.
  std::vector<Victim> Oldest(uint64_t target) EXCLUDES(mu_);
  // Whether the key's file is still the one `version` names.
  bool Holds(const std::string& key, uint64_t version) EXCLUDES(mu_);
  // Whether `v` is still the key's file and unused since it was chosen.
  bool Unchanged(const Victim& v) EXCLUDES(mu_);

  struct Touch {
    std::string key;
    int64_t used = 0;
    uint64_t version = 0;
  };
  // The keys used since their time was last written to their files.
  std::vector<Touch> Untouched() EXCLUDES(mu_);
  // The use `t` is now in the key's file (if the file is still `t`'s).
  void Touched(const Touch& t) EXCLUDES(mu_);

  uint64_t budget() const { return budget_; }
  // The bytes, and the records, known to be in the store.
  uint64_t Total() EXCLUDES(mu_);
  size_t Records() EXCLUDES(mu_);
  bool Over() EXCLUDES(mu_);

 private:
  struct Record {
    uint64_t size = 0;
    uint64_t version = 0;
    std::atomic<int64_t> used{0};
    Stamp hit = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int64_t> touched{0};  // the use the file's mtime holds
  };

  // Gives the keys whose flag is up a use now, and lowers the flags.
  void harvestWithLock() REQUIRES_SHARED(mu_);

  const uint64_t budget_;
  const Clock clock_;
  SharedMutex mu_;
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mu_);
  uint64_t total_ GUARDED_BY(mu_) = 0;
  uint64_t versions_ GUARDED_BY(mu_) = 0;
};

}  // namespace velkor::diskstore
