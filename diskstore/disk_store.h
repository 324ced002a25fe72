// DiskStore: a key-value store over one directory tree. A key is a file name
// and its value is the file's content. A read cache in memory keeps whole
// values that reads found on disk, up to CacheSizeMax bytes, and serves later
// reads of the same keys without touching the disk (read_cache.h).
//
// With a disk budget (DiskSizeMax), the store also keeps the books of its
// files' lengths and last uses (disk_budget.h), and a thread of its own
// removes the least recently used records once the files take more than
// the budget, down to 90% of it. The order of use lives in the files'
// mtimes, written in the background, so it survives a restart: the thread
// first walks the files already there, while the store serves. A record
// that is being read when it is evicted is read to its end all the same:
// the open file outlives its name.
//
// Writes are atomic: the value goes to a temporary file in the key's own
// directory (named ".velkor-tmp-...", which no key may look like), is flushed
// and then renamed over the key's file. A reader sees one whole version, old
// or new; a reader that opened the old file keeps reading the old one; a
// crash or a failed write never leaves a torn value under the key's name.
// Temporary files that a crash leaves behind are removed by SweepTempFiles.
//
// Thread-safety: every public operation may be called from any thread. One
// reader-writer lock, mu_, orders the opening of reads that miss the read
// cache against the renames and removals of writes, erases and evictions,
// and the storing of what a read found against all of these. The read
// cache and the budget's books have locks of their own, which nothing
// holds across a file access. A hit takes the read cache's alone, briefly.
// Lock order: mu_, then the read cache's or the books' lock. The contents
// of files are read and written outside every lock.
// Ownership: made by New() and shared. A stream handed out by ReadStream
// keeps the store alive for as long as the stream lives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "diskstore/disk_budget.h"
#include "diskstore/file_util.h"
#include "diskstore/read_cache.h"
#include "http/body.h"

namespace velkor::diskstore {

// The directories, below BasePath, in which a key's file lies.
using TransformFunction = std::function<std::vector<std::string>(const std::string& key)>;
// True when the first key sorts before the second.
using LessFunction = std::function<bool(const std::string& a, const std::string& b)>;

// A writable byte stream with a close operation.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Close() = 0;
};

// The keys below a directory, one at a time, as the directory walk finds
// them. The walk runs on the caller's task, a step for each Next().
class KeyStream {
 public:
  KeyStream(std::filesystem::path root, std::string prefix, std::stop_token cancel);
  KeyStream(KeyStream&&) = default;
  KeyStream& operator=(KeyStream&&) = default;

  // The next key; nullopt once the walk has ended (an error met by the walk
  // ends it too, without report); the error "canceled" when the cancel
  // signal came before the key was taken.
  Result<std::optional<std::string>> Next();

 private:
  std::filesystem::recursive_directory_iterator it_;
  std::string prefix_;
  std::stop_token cancel_;
  bool started_ = false;
  bool done_ = false;
};

// An optional ordered index of the keys. The store calls Initialize once at
// construction (only when IndexLess is set too), Insert after each
// successful write and Delete at each erase; it never calls Keys.
class Index {
 public:
  virtual ~Index() = default;
  virtual void Delete(const std::string& key) = 0;
  virtual void Initialize(LessFunction less, KeyStream& keys) = 0;
  virtual void Insert(const std::string& key) = 0;
  virtual std::vector<std::string> Keys(const std::string& from, int count) = 0;
};

// An optional pair of stream wrappers applied to every file's content. A
// write sends the value through Writer over the file; a read sends the
// file's content, or the read cache's bytes, through Reader. The read cache
// holds the bytes as they are on disk. Called from many tasks at once.
class Compression {
 public:
  virtual ~Compression() = default;
  virtual Result<std::unique_ptr<http::BodyReader>> Reader(std::unique_ptr<http::BodyReader> source) = 0;
  virtual Result<std::unique_ptr<WriteCloser>> Writer(WriteCloser& destination) = 0;
};

struct Options {
  std::string BasePath;         // "" becomes "kelpo", relative to the working directory
  TransformFunction Transform;  // unset becomes the flat transform (no directories)
  uint64_t CacheSizeMax = 0;    // read-cache budget in bytes; 0 switches it off
  uint32_t PathPerm = 0;        // 0 becomes 0777; reduced by the file-creation mask
  uint32_t FilePerm = 0;        // 0 becomes 0666; reduced by the file-creation mask
  // Gives the directory of a key, when the store makes it, exactly
  // PathPerm, and every file it writes exactly FilePerm: neither the
  // file-creation mask nor the bits of a file replaced count. For a store
  // of private data. The start-up sweep then also tightens the files and
  // directories below BasePath that are looser (TightenModes).
  bool ExactPerm = false;
  std::string TempDir;          // "" keeps temporary files beside their key's file
  std::shared_ptr<diskstore::Index> Index;
  LessFunction IndexLess;
  std::shared_ptr<diskstore::Compression> Compression;
  // The most bytes the store's files may take (their lengths; directories
  // and temporary files not counted); 0 leaves them unbounded. Past it, the
  // least recently used records are removed in the background down to 90%
  // of it. Takes effect once StartBudgetKeeper runs.
  uint64_t DiskSizeMax = 0;
  // How often the last uses of records go to their files' mtimes.
  std::chrono::milliseconds RecencyInterval{30000};
  // The clock of the uses, in nanoseconds on the scale of mtimes; unset is
  // the wall clock. For tests, which need uses apart from one another.
  DiskBudget::Clock BudgetClock = nullptr;
};

// What Read found: the bytes read so far and the error that stopped the
// read, if any.
struct ReadResult {
  std::string value;
  Status status;
};

class siphon;
class closingReader;

class DiskStore final : public std::enable_shared_from_this<DiskStore> {
  struct Key {};

 public:
  // Fills in the defaults, starts with an empty read cache and, when Index
  // and IndexLess are both set, hands the index the keys on disk. Touches no
  // file otherwise and cannot fail.
  static std::shared_ptr<DiskStore> New(Options options);
  // What a read opened, and when: the store caches a value only while the
  // key's file is still the file the value was read from.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t epoch = 0;  // the store's count of changes when the file was opened
  };
  DiskStore(Key, Options options);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  const Options& options() const { return opts_; }

  // Stores everything `source` delivers as the value of `key`. With `sync`
  // the file, and then its directory, are flushed to the device before the
  // call returns. On failure the key keeps its previous value, if any.
  Status WriteStream(const std::string& key, http::BodyReader& source, bool sync) EXCLUDES(mu_);
  // The whole value, copied.
  ReadResult Read(const std::string& key) EXCLUDES(mu_);
  // The whole value as immutable shared bytes: on a hit the cached bytes
  // themselves, on a miss the bytes read, which are also what the read
  // cache then keeps. One buffer instead of Read's copy.
  Result<std::shared_ptr<const std::string>> ReadShared(const std::string& key) EXCLUDES(mu_);
  // The value as a stream: cached bytes read in place, or the file.
  Result<std::unique_ptr<http::BodyReader>> ReadStream(const std::string& key) EXCLUDES(mu_);
  // The key's value as the read cache holds it, with its attachment, without
  // touching the disk: both empty when the cache does not hold the key (or
  // holds what is on disk of a compressed store, not the value).
  struct Cached {
    std::shared_ptr<const std::string> value;
    std::shared_ptr<const void> attachment;
  };
  Cached CachedValue(const std::string& key) EXCLUDES(mu_);
  // Keeps `attachment`, something the caller derived from `value` as
  // CachedValue handed it out (a parsed form, say), beside that value for as
  // long as the cache keeps it. `size` counts against the budget with the
  // value, and other entries are evicted to make room as for a value.
  // Nothing is kept when the key holds another value by now (or the
  // eviction took it); the caller then derives it again next time.
  void Attach(const std::string& key, const std::shared_ptr<const std::string>& value,
              std::shared_ptr<const void> attachment, uint64_t size) EXCLUDES(mu_);
  // Removes the key's file and drops the key from the read cache.
  Status Erase(const std::string& key) EXCLUDES(mu_);
  // The keys on disk that begin with `prefix`.
  KeyStream KeysPrefix(const std::string& prefix, std::stop_token cancel = {}) const;
  KeyStream Keys(std::stop_token cancel = {}) const;

  // The key's directory: BasePath joined with Transform(key), cleaned.
  std::string pathFor(const std::string& key) const;
  // The key's file: pathFor(key) joined with the key.
  std::string CompleteFilename(const std::string& key) const;

  // Removes temporary files that earlier processes left behind (a crash
  // between creating and renaming one) below BasePath and in TempDir.
  // Files of writes of this process are never touched. Gives the number of
  // files removed; stops early when `stop` is signalled.
  size_t SweepTempFiles(std::stop_token stop = {});
  // Gives the files below BasePath that allow more than FilePerm exactly
  // FilePerm, and the directories below it that allow more than PathPerm
  // exactly PathPerm: what an earlier version, which made them under the
  // file-creation mask, left readable by others. Symbolic links are not
  // followed, and what belongs to another user is left alone. Gives the
  // number of modes changed; stops early when `stop` is signalled.
  size_t TightenModes(std::stop_token stop = {});
  // Runs, once, on a thread of its own so that start-up does not wait for
  // it: TightenModes when ExactPerm is set, then SweepTempFiles. Later calls
  // do nothing. The store's destruction stops and joins the thread.
  void StartTempSweep() EXCLUDES(sweepMu_);
  // With a disk budget, starts, once, the thread that keeps it: it walks
  // the files already in the store (evicting as it goes once what it has
  // seen passes the budget), then evicts whenever a write or a read of a
  // file it had not seen yet passes the budget, and writes last uses to
  // mtimes every RecencyInterval. Without a budget it does nothing. The
  // store's destruction writes the last uses and stops the thread.
  void StartBudgetKeeper() EXCLUDES(sweepMu_);
  // Writes the last uses not yet in their files' mtimes.
  void FlushRecency() EXCLUDES(mu_);
  // True for names of temporary files, which no valid key can have.
  static bool IsTempName(std::string_view name);

  // For tests: checks the read cache's invariants (cacheSize_ is the sum of
  // the values' lengths and their attachments' sizes, and within the budget).
  Status CheckInvariantsForTest() EXCLUDES(mu_);
  std::shared_ptr<const std::string> CachedForTest(const std::string& key) EXCLUDES(mu_);
  uint64_t CacheSizeForTest() EXCLUDES(mu_);
  // Offers a value to the read cache as a read that reached its end would.
  Status CacheValueForTest(const std::string& key, std::string value) EXCLUDES(mu_);
  size_t CacheEntriesForTest() EXCLUDES(mu_);
  // Waits until a sweep started by StartTempSweep has finished.
  void WaitTempSweepForTest() EXCLUDES(sweepMu_);
  // Waits until the budget keeper has walked the files already there and
  // the store is within its budget with no eviction under way.
  void WaitBudgetForTest();
  // The bytes and the records the budget's books hold (0 without a budget).
  uint64_t DiskBytesForTest();
  // The name a temporary file of this process would get.
  static std::string NewTempNameForTest() { return newTempName(); }

 private:
  friend class siphon;

  class TempFile;
  // A value found: cached bytes on a hit, else the key's file, open.
  struct Opened {
    std::shared_ptr<const std::string> cached;
    UniqueFd fd;
    std::string path;
    FileId id;
    uint64_t size = 0;
  };

  static bool validKey(std::string_view key);
  static std::string newTempName();

  Result<Opened> openValue(const std::string& key) EXCLUDES(mu_);
  Result<std::unique_ptr<http::BodyReader>> streamFor(Opened o, const std::string& key);

  Status ensurePathWithLock(const std::string& key) REQUIRES(mu_);
  Result<std::unique_ptr<TempFile>> createKeyFileWithLock(const std::string& key) REQUIRES(mu_);
  Status fillKeyFileWithoutLock(TempFile& file, http::BodyReader& source, bool sync) EXCLUDES(mu_);
  Status writeStreamWithLock(const std::string& key, TempFile& file) REQUIRES(mu_);
  Result<Opened> readWithRLock(const std::string& key) REQUIRES_SHARED(mu_);
  void pruneDirsWithLock(const std::string& key) REQUIRES(mu_);

  // The read cache (read_cache.h); under mu_ so that writes, erases and
  // evictions are ordered against the storing of what a read found.
  void bustCacheWithLock(const std::string& key) REQUIRES(mu_);
  Status cacheWithLock(const std::string& key, std::shared_ptr<const std::string> value) REQUIRES(mu_);
  // Stores `value` read from the file `from`, unless the key's file is no
  // longer that file: a write or an erase came between the opening of the
  // read and its end, and the value is older than what the key now holds.
  Status cacheWithoutLock(const std::string& key, std::shared_ptr<const std::string> value, FileId from) EXCLUDES(mu_);

  // The disk budget.
  // A read of the key found its file (`size` bytes, changed at `mtime`).
  void usedFile(const std::string& key, uint64_t size, int64_t mtime) REQUIRES_SHARED(mu_);
  // A write put a file of `size` bytes in place.
  void storedWithLock(const std::string& key, uint64_t size) REQUIRES(mu_);
  void wakeKeeper();
  void keepBudget(std::stop_token stop);
  // Adds the files on disk to the books, evicting as it goes when over;
  // gives whether it found the budget passed.
  bool scanFiles(std::stop_token stop);
  // 90% of the budget.
  uint64_t evictionTarget() const;
  // Evicts the least recently used records down to `target` bytes.
  void evictOver(std::stop_token stop, uint64_t target);
  // Removes the victim's file unless it was rewritten or used since it was
  // chosen; gives whether it did.
  bool evictWithLock(const DiskBudget::Victim& v) REQUIRES(mu_);

  // Whether keys' files lie directly in the base directory (no Transform
  // was given), and that directory cleaned: the paths of every lookup are
  // then made without splitting and cleaning them again.
  const uint64_t id_;  // tells this store from others of the process
  const bool flat_;
  const Options opts_;
  const std::string clean_base_;

  SharedMutex mu_;
  ReadCache readCache_;
  // Raised by every rename into place and every erase. A read that reaches
  // its end with the count unchanged knows its file is still the key's
  // file without looking.
  uint64_t epoch_ GUARDED_BY(mu_) = 0;

  const std::unique_ptr<DiskBudget> budget_;  // null without DiskSizeMax
  // Wakes the budget keeper and tests waiting for it. The mutex guards no
  // data, only the waiting; the flags are atomic.
  std::mutex keeperWait_;
  std::condition_variable keeperCv_;
  std::atomic<bool> keeperWake_{false};
  std::atomic<bool> scanned_{false};
  std::atomic<bool> evicting_{false};

  Mutex sweepMu_;
  // Declared last: destroyed first, so the threads stop before anything
  // they use goes away.
  std::jthread keeper_ GUARDED_BY(sweepMu_);
  std::jthread sweeper_ GUARDED_BY(sweepMu_);
};

}  // namespace velkor::diskstore
