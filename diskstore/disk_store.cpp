#include "diskstore/disk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/counters.h"
#include "runtime/blocking.h"
#include "diskstore/clean_path.h"
#include "diskstore/file_util.h"

namespace velkor::diskstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".velkor-tmp-";
constexpr size_t kCopyBuffer = 64 * 1024;

Error BadKey() { return Error::Msg("bad key"); }

// Raised after every rename of a value into place, by any store of the
// process: while it is unchanged, no store has created a file.
std::atomic<uint64_t> files_created{0};
std::atomic<uint64_t> next_store_id{1};

// The key the calling thread's last read found no file for, in which store
// and with which count of files created. Nearly every answer that no cache
// may keep is a lookup that missed and then an erase of the same key; the
// erase then knows without looking again that there is nothing to remove.
struct AbsentKey {
  uint64_t store = 0;
  uint64_t created = 0;
  std::string key;
};
thread_local AbsentKey last_absent;

// Marks this process's temporary files, so that a sweep can tell a leftover
// of an earlier process from a write that is still going on.
const std::string& ProcessToken() {
  static const std::string token = [] {
    std::random_device rd;
    uint64_t v = (uint64_t{rd()} << 32) ^ rd() ^ (uint64_t(::getpid()) << 16);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
      s[static_cast<size_t>(i)] = kHex[v & 0xf];
      v >>= 4;
    }
    return s;
  }();
  return token;
}

// The file's data as it is written, without a wrapper of its own: its close
// does nothing, since the store closes the file itself after flushing it.
class nopWriteCloser final : public WriteCloser {
 public:
  nopWriteCloser(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Status Write(std::string_view data) override { return WriteFully(fd_, data.data(), data.size(), path_); }
  Status Close() override { return Status::Ok(); }

 private:
  int fd_;
  const std::string& path_;
};

Result<size_t> ReadFd(int fd, std::span<char> buf, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Error::Sys("read " + path, errno);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers over an open file.

// Passes reads through to the file and closes it at the end; a failed close
// is reported in place of the end of data.
class closingReader final : public http::BodyReader {
 public:
  closingReader(UniqueFd f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!f_.valid() || buf.empty()) return size_t{0};
    auto got = ReadFd(f_.get(), buf, path_);
    if (!got.ok() || *got > 0) return got;
    if (int e = f_.Close(); e != 0) return Error::Sys("close " + path_, e);
    return size_t{0};
  }

 private:
  UniqueFd f_;
  std::string path_;
};

// The reader a read gets when it misses the read cache: it copies what it
// reads, and when the file ends, offers the whole copy to the read cache.
//
// While the value may still fit the budget, the file is read ahead in large
// pieces straight into the copy, and the caller is served from there: a
// caller reading through a small buffer then costs one system call per piece
// instead of one per buffer. A copy that grows beyond the budget can never
// be cached, so it is dropped as soon as the caller has been given its
// bytes, and the rest of the file is read straight into the caller's buffer.
class siphon final : public http::BodyReader {
 public:
  siphon(UniqueFd f, std::shared_ptr<DiskStore> d, std::string key, std::string path, DiskStore::FileId id,
         uint64_t size)
      : f_(std::move(f)), d_(std::move(d)), key_(std::move(key)), path_(std::move(path)), id_(id), size_(size) {
    max_ = d_->opts_.CacheSizeMax;
    // A file already larger than the budget can never be cached: read it
    // straight through, holding no copy at all.
    copying_ = size <= max_;
    if (copying_) buf_.reserve(static_cast<size_t>(size) + kReadAhead);
  }

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (rest_) {
      size_t n = std::min(out.size(), rest_->size() - rest_at_);
      std::memcpy(out.data(), rest_->data() + rest_at_, n);
      rest_at_ += n;
      if (n > 0) return n;
      rest_.reset();
    }
    if (served_ < buf_.size()) return serve(out);
    if (!f_.valid()) return size_t{0};
    if (!copying_) {
      auto got = ReadFd(f_.get(), out, path_);
      if (!got.ok() || *got > 0) return got;
      return end();
    }

    const size_t have = buf_.size();
    buf_.resize(have + std::max(out.size(), kReadAhead));
    auto got = ReadFd(f_.get(), std::span<char>(buf_.data() + have, buf_.size() - have), path_);
    buf_.resize(have + (got.ok() ? *got : 0));
    // A read error caches nothing; the file stays open until the stream goes.
    if (!got.ok()) return got;
    if (*got == 0) {
      storeCopy();
      return end();
    }
    if (buf_.size() > max_) copying_ = false;
    // Values never change in place (a write renames a new file over the
    // old), so a copy as long as the file was when opened is the whole
    // value. A reader that stops at a length it knows, as a record parser
    // does, never asks for the end of the file; the copy is stored now.
    if (copying_ && buf_.size() == size_) {
      auto n = serve(out);
      storeCopy();
      return n;
    }
    return serve(out);
  }

 private:
  static constexpr size_t kReadAhead = 64 * 1024;

  Result<size_t> serve(std::span<char> out) {
    size_t n = std::min(out.size(), buf_.size() - served_);
    std::memcpy(out.data(), buf_.data() + served_, n);
    served_ += n;
    if (!copying_ && served_ == buf_.size()) {
      std::string().swap(buf_);
      served_ = 0;
    }
    return n;
  }

  // Stores the copy in the read cache and serves the rest of it from a
  // shared value. The outcome does not matter to the reader: a value that
  // cannot be cached is still read whole. The file is still open here,
  // which keeps its identity from being reused before the check.
  void storeCopy() {
    auto value = std::make_shared<const std::string>(std::move(buf_));
    (void)d_->cacheWithoutLock(key_, value, id_);
    rest_ = value;
    rest_at_ = served_;
    buf_.clear();
    served_ = 0;
    copying_ = false;
  }

  Result<size_t> end() {
    if (int e = f_.Close(); e != 0) return Error::Sys("close " + path_, e);
    return size_t{0};
  }

  UniqueFd f_;
  std::shared_ptr<DiskStore> d_;
  std::string key_;
  std::string path_;
  DiskStore::FileId id_;
  uint64_t size_;  // the file's length when opened
  uint64_t max_ = 0;
  std::shared_ptr<const std::string> rest_;  // the stored copy, served from rest_at_ on
  size_t rest_at_ = 0;
  std::string buf_;    // the copy; bytes from served_ on are not yet given out
  size_t served_ = 0;
  bool copying_ = true;
};

namespace {
std::unique_ptr<http::BodyReader> newSiphon(UniqueFd file, std::shared_ptr<DiskStore> store, std::string key,
                                            std::string path, DiskStore::FileId id, uint64_t size) {
  return std::make_unique<siphon>(std::move(file), std::move(store), std::move(key), std::move(path), id, size);
}
}  // namespace

// ---------------------------------------------------------------------------
// A temporary file being written. Removed on destruction unless it was moved
// to its final name.

class DiskStore::TempFile {
 public:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~TempFile() {
    fd_.Reset();
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  UniqueFd& fd() { return fd_; }
  const std::string& path() const { return path_; }
  void Committed() { committed_ = true; }
  uint64_t size = 0;  // the file's length once filled, when the store keeps a budget

 private:
  UniqueFd fd_;
  std::string path_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// KeyStream

KeyStream::KeyStream(fs::path root, std::string prefix, std::stop_token cancel)
    : prefix_(std::move(prefix)), cancel_(std::move(cancel)) {
  std::error_code ec;
  it_ = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) done_ = true;
}

Result<std::optional<std::string>> KeyStream::Next() {
  while (!done_) {
    std::error_code ec;
    if (started_) {
      it_.increment(ec);
      if (ec) break;
    }
    started_ = true;
    if (it_ == fs::recursive_directory_iterator()) break;
    bool dir = it_->is_directory(ec);
    if (ec || dir) continue;
    std::string name = it_->path().filename().string();
    if (name.compare(0, prefix_.size(), prefix_) != 0 || name.empty() || name.front() == '.') continue;
    if (cancel_.stop_requested()) {
      done_ = true;
      return Error::Of(ErrorCode::kCanceled, "canceled");
    }
    return std::optional<std::string>(std::move(name));
  }
  done_ = true;
  return std::optional<std::string>();
}

// ---------------------------------------------------------------------------
// DiskStore

namespace {
Options FillDefaults(Options o) {
  if (o.BasePath.empty()) o.BasePath = "kelpo";
  if (!o.Transform) o.Transform = [](const std::string&) { return std::vector<std::string>(); };
  if (o.PathPerm == 0) o.PathPerm = 0777;
  if (o.FilePerm == 0) o.FilePerm = 0666;
  return o;
}
}  // namespace

std::shared_ptr<DiskStore> DiskStore::New(Options options) {
  return std::make_shared<DiskStore>(Key{}, std::move(options));
}

DiskStore::DiskStore(Key, Options options)
    : id_(next_store_id.fetch_add(1)),
      flat_(!options.Transform),
      opts_(FillDefaults(std::move(options))),
      clean_base_(CleanPath(opts_.BasePath)),
      readCache_(opts_.CacheSizeMax),
      budget_(opts_.DiskSizeMax > 0 ? std::make_unique<DiskBudget>(opts_.DiskSizeMax, opts_.BudgetClock) : nullptr) {
  if (opts_.Index && opts_.IndexLess) {
    KeyStream keys = Keys();
    opts_.Index->Initialize(opts_.IndexLess, keys);
  }
}

DiskStore::~DiskStore() = default;

bool DiskStore::validKey(std::string_view key) {
  // A key is a plain file name. "/" would reach into other directories, and
  // a leading "." is kept for temporary files (and excludes "." and "..").
  return !key.empty() && key.front() != '.' && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

bool DiskStore::IsTempName(std::string_view name) { return name.substr(0, kTempPrefix.size()) == kTempPrefix; }

std::string DiskStore::newTempName() {
  static std::atomic<uint64_t> seq{0};
  return std::string(kTempPrefix) + ProcessToken() + "-" + std::to_string(seq.fetch_add(1) + 1);
}

std::string DiskStore::pathFor(const std::string& key) const {
  if (flat_) return clean_base_;
  std::vector<std::string> parts{opts_.BasePath};
  for (auto& d : opts_.Transform(key)) parts.push_back(std::move(d));
  return JoinPath(parts);
}

std::string DiskStore::CompleteFilename(const std::string& key) const {
  if (flat_ && validKey(key) && clean_base_ != "." && clean_base_ != "/") {
    // A valid key is one clean element: joining needs no cleaning.
    std::string path;
    path.reserve(clean_base_.size() + 1 + key.size());
    path.append(clean_base_).append(1, '/').append(key);
    return path;
  }
  return JoinPath({pathFor(key), key});
}

KeyStream DiskStore::KeysPrefix(const std::string& prefix, std::stop_token cancel) const {
  std::string root = prefix.empty() ? clean_base_ : pathFor(prefix);
  return KeyStream(root, prefix, std::move(cancel));
}

KeyStream DiskStore::Keys(std::stop_token cancel) const { return KeysPrefix("", std::move(cancel)); }

// --- writing ----------------------------------------------------------------

Status DiskStore::WriteStream(const std::string& key, http::BodyReader& source, bool sync) {
  if (key.empty()) return Error::Msg("empty key");
  if (!validKey(key)) return BadKey();

  std::unique_ptr<TempFile> file;
  {
    WriterLock lock(mu_);
    if (auto st = ensurePathWithLock(key); !st.ok()) return Error::Wrap("ensure path", st.error());
    auto created = createKeyFileWithLock(key);
    if (!created.ok()) return Error::Wrap("create key file", created.error());
    file = std::move(*created);
  }

  // The temporary file belongs to this write alone: no reader opens it and
  // no other write uses its name, so it is filled and flushed without the
  // lock, and a long copy does not hold up the store. Only the move into
  // place, which readers can see, needs the lock.
  if (auto st = fillKeyFileWithoutLock(*file, source, sync); !st.ok()) return st;

  {
    WriterLock lock(mu_);
    if (auto st = writeStreamWithLock(key, *file); !st.ok()) return st;
  }

  if (sync) {
    // The rename is durable only once the directory is flushed too. The new
    // value is in place already; a failure here means it may not survive a
    // crash, which the caller is told.
    if (auto st = SyncDir(pathFor(key)); !st.ok()) return Error::Wrap("dir sync", st.error());
  }
  return Status::Ok();
}

Status DiskStore::ensurePathWithLock(const std::string& key) {
  if (opts_.ExactPerm) return MkdirAllExact(pathFor(key), static_cast<mode_t>(opts_.PathPerm));
  return MkdirAll(pathFor(key), static_cast<mode_t>(opts_.PathPerm));
}

Result<std::unique_ptr<DiskStore::TempFile>> DiskStore::createKeyFileWithLock(const std::string& key) {
  const bool in_temp_dir = !opts_.TempDir.empty();
  std::string dir = in_temp_dir ? CleanPath(opts_.TempDir) : pathFor(key);
  if (in_temp_dir) {
    auto made = opts_.ExactPerm ? MkdirAllExact(dir, static_cast<mode_t>(opts_.PathPerm))
                                : MkdirAll(dir, static_cast<mode_t>(opts_.PathPerm));
    if (!made.ok()) {
      return Error::Wrap("temp mkdir", made.error());
    }
  }

  UniqueFd fd;
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = JoinPath({dir, newTempName()});
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(opts_.FilePerm)));
    if (fd.valid() || errno != EEXIST) break;
  }
  if (!fd.valid()) {
    Error e = Error::Sys("open " + path, errno);
    // Beside the key's file the temporary file stands in for the key's own
    // file, so a failure reads as a failure to open it.
    return in_temp_dir ? Error::Wrap("temp file", std::move(e)) : Error::Wrap("open file", std::move(e));
  }
  auto file = std::make_unique<TempFile>(std::move(fd), path);

  // A file in TempDir gets exactly FilePerm, as does every file of a store
  // with ExactPerm. Otherwise one beside the key's file replaces the key's
  // file, which keeps the bits it had, as a rewrite in place would.
  std::optional<mode_t> mode;
  if (in_temp_dir || opts_.ExactPerm) {
    mode = static_cast<mode_t>(opts_.FilePerm);
  } else {
    struct stat st;
    if (::lstat(CompleteFilename(key).c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  if (mode && ::fchmod(file->fd().get(), *mode) != 0) {
    return Error::Wrap("chmod", Error::Sys("chmod " + path, errno));  // file closes and goes with `file`
  }
  return file;
}

Status DiskStore::fillKeyFileWithoutLock(TempFile& file, http::BodyReader& source, bool sync) {
  nopWriteCloser raw(file.fd().get(), file.path());
  std::unique_ptr<WriteCloser> wrapped;
  WriteCloser* out = &raw;
  if (opts_.Compression) {
    auto w = opts_.Compression->Writer(raw);
    if (!w.ok()) return Error::Wrap("compression writer", w.error());
    wrapped = std::move(*w);
    out = wrapped.get();
  }

  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto got = source.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!got.ok()) return Error::Wrap("i/o copy", got.error());
    if (*got == 0) break;
    if (auto st = out->Write(std::string_view(buf.get(), *got)); !st.ok()) return Error::Wrap("i/o copy", st.error());
  }

  if (auto st = out->Close(); !st.ok()) return Error::Wrap("compression close", st.error());
  if (sync) {
    BlockingScope waiting;  // on the disk, which may take long for a large value
    if (::fsync(file.fd().get()) != 0) return Error::Wrap("file sync", Error::Sys("sync " + file.path(), errno));
  }
  if (budget_) {
    struct stat st;
    if (::fstat(file.fd().get(), &st) != 0) return Error::Wrap("file stat", Error::Sys("stat " + file.path(), errno));
    file.size = static_cast<uint64_t>(st.st_size);
  }
  if (int e = file.fd().Close(); e != 0) {
    // The data may not have reached the file; the temporary file goes
    // rather than a value that may be short.
    return Error::Wrap("file close", Error::Sys("close " + file.path(), e));
  }
  return Status::Ok();
}

// Moves a filled temporary file to the key's name and updates the index and
// the read cache: the part of a write that readers can observe.
Status DiskStore::writeStreamWithLock(const std::string& key, TempFile& file) {
  if (!opts_.TempDir.empty()) {
    // An erase of a neighbour may have pruned the key's directory while the
    // file was being filled elsewhere.
    if (auto st = ensurePathWithLock(key); !st.ok()) return Error::Wrap("ensure path", st.error());
  }
  const std::string final_name = CompleteFilename(key);
  if (::rename(file.path().c_str(), final_name.c_str()) != 0) {
    int e = errno;
    return Error::Wrap("rename", Error{ErrorCode::kOther,
                                       "rename " + file.path() + " " + final_name + ": " + ErrnoText(e), e, nullptr});
  }
  file.Committed();
  files_created.fetch_add(1);
  ++epoch_;
  if (opts_.Index) opts_.Index->Insert(key);
  bustCacheWithLock(key);
  if (budget_) storedWithLock(key, file.size);
  return Status::Ok();
}

// --- reading ----------------------------------------------------------------

Result<DiskStore::Opened> DiskStore::openValue(const std::string& key) {
  if (!validKey(key)) return BadKey();
  if (opts_.CacheSizeMax > 0) {
    // A hit takes the read cache's lock alone: a value that a write or an
    // erase is about to drop is still what the key held when the read began.
    // With a disk budget the entry notes the use itself: no second lookup.
    if (auto found = readCache_.Lookup(key); found.value) {
      Opened o;
      o.cached = std::move(found.value);
      counters::g.read_cache_hits.Add();
      return o;
    }
  }
  ReaderLock lock(mu_);
  return readWithRLock(key);
}

Result<DiskStore::Opened> DiskStore::readWithRLock(const std::string& key) {
  Opened o;
  o.path = CompleteFilename(key);
  const uint64_t created = files_created.load();
  struct stat st;
  if (::lstat(o.path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      last_absent.store = id_;
      last_absent.created = created;
      last_absent.key = key;
    }
    return Error::Sys("stat " + o.path, e);
  }
  if (S_ISDIR(st.st_mode)) return NotExistError();
  // A link put in the key's place is not followed: a record is read from
  // the store's own file or not at all.
  o.fd = UniqueFd(::open(o.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!o.fd.valid()) return Error::Sys("open " + o.path, errno);
  // The identity of what was opened, not of what was examined: the store
  // replaces files by renaming, and another process may too.
  if (::fstat(o.fd.get(), &st) != 0) return Error::Sys("stat " + o.path, errno);
  if (S_ISDIR(st.st_mode)) return NotExistError();
  o.size = static_cast<uint64_t>(st.st_size);
  o.id = FileId{st.st_dev, st.st_ino, epoch_};
  if (budget_) usedFile(key, o.size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  return o;
}

// Made after the shared lock is released: a hit reads bytes that never
// change, and a miss reads a file that a write only ever replaces by
// renaming, never rewrites.
Result<std::unique_ptr<http::BodyReader>> DiskStore::streamFor(Opened o, const std::string& key) {
  std::unique_ptr<http::BodyReader> r;
  if (o.cached) {
    r = std::make_unique<http::BytesBody>(std::move(o.cached));
  } else if (opts_.CacheSizeMax == 0) {
    r = std::make_unique<closingReader>(std::move(o.fd), std::move(o.path));
  } else {
    r = newSiphon(std::move(o.fd), shared_from_this(), key, std::move(o.path), o.id, o.size);
  }
  if (opts_.Compression) {
    auto c = opts_.Compression->Reader(std::move(r));
    if (!c.ok()) return c.error();
    return std::move(*c);
  }
  // Every reader of the store does nothing on Close: closing a stream does
  // not close its file, which goes when the stream is released.
  return r;
}

Result<std::unique_ptr<http::BodyReader>> DiskStore::ReadStream(const std::string& key) {
  auto o = openValue(key);
  if (!o.ok()) return o.error();
  return streamFor(std::move(*o), key);
}

ReadResult DiskStore::Read(const std::string& key) {
  auto o = openValue(key);
  if (!o.ok()) return ReadResult{std::string(), o.error()};
  if (o->cached && !opts_.Compression) return ReadResult{std::string(*o->cached), Status::Ok()};
  const uint64_t size = o->size;
  auto stream = streamFor(std::move(*o), key);
  if (!stream.ok()) return ReadResult{std::string(), stream.error()};

  ReadResult out;
  std::string& v = out.value;
  // One spare byte lets the read that sees the end come without growing.
  v.resize(static_cast<size_t>(std::max<uint64_t>(size + 1, 512)));
  size_t len = 0;
  for (;;) {
    if (len == v.size()) v.resize(v.size() * 2);
    auto got = (*stream)->Read(std::span<char>(v.data() + len, v.size() - len));
    if (!got.ok()) {
      out.status = got.error();
      break;
    }
    if (*got == 0) break;
    len += *got;
  }
  v.resize(len);
  (*stream)->Close();  // its outcome does not matter once the content is in hand
  return out;
}

Result<std::shared_ptr<const std::string>> DiskStore::ReadShared(const std::string& key) {
  if (opts_.Compression) {
    // The cache holds what is on disk, not what the reader makes of it.
    ReadResult r = Read(key);
    if (!r.status.ok()) return r.status.error();
    return std::make_shared<const std::string>(std::move(r.value));
  }
  auto o = openValue(key);
  if (!o.ok()) return o.error();
  if (o->cached) return std::move(o->cached);

  // A siphon whose buffer is the reader's own: the file is read once into
  // one buffer, which becomes both the answer and the cached value.
  std::string v(static_cast<size_t>(o->size + 1), '\0');
  size_t len = 0;
  for (;;) {
    if (len == v.size()) v.resize(v.size() * 2);
    auto got = ReadFd(o->fd.get(), std::span<char>(v.data() + len, v.size() - len), o->path);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    len += *got;
  }
  v.resize(len);
  auto value = std::make_shared<const std::string>(std::move(v));
  if (opts_.CacheSizeMax > 0 && len <= opts_.CacheSizeMax) (void)cacheWithoutLock(key, value, o->id);
  if (int e = o->fd.Close(); e != 0) return Error::Sys("close " + o->path, e);
  return value;
}

// --- erasing ----------------------------------------------------------------

Status DiskStore::Erase(const std::string& key) {
  if (!validKey(key)) return BadKey();
  std::string path = CompleteFilename(key);
  if (!opts_.Index && last_absent.store == id_ && last_absent.created == files_created.load() &&
      last_absent.key == key) {
    // This thread found no file for the key, and no file has been created
    // since. (Another process writing into the store is not seen; the store
    // is this process's own.)
    if (!readCache_.Contains(key)) return Error::Sys("stat " + path, ENOENT);
  }
  struct stat st;
  if (!opts_.Index && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Most erases are of keys never stored (every answer that no cache may
    // keep erases its key): nothing to do, found out without stopping every
    // reader of the store. A write that lands after the stat simply comes
    // after this erase.
    if (!readCache_.Contains(key)) return Error::Sys("stat " + path, ENOENT);
  }
  WriterLock lock(mu_);
  bustCacheWithLock(key);
  ++epoch_;  // a read of this key that is under way must not store what it read
  if (opts_.Index) opts_.Index->Delete(key);
  if (budget_) budget_->Removed(key);
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return BadKey();
  if (::unlink(path.c_str()) != 0) return Error::Sys("remove " + path, errno);
  pruneDirsWithLock(key);
  return Status::Ok();
}

void DiskStore::pruneDirsWithLock(const std::string& key) {
  std::vector<std::string> dirs = opts_.Transform(key);
  for (size_t n = dirs.size(); n > 0; --n) {
    std::vector<std::string> parts{opts_.BasePath};
    parts.insert(parts.end(), dirs.begin(), dirs.begin() + static_cast<ptrdiff_t>(n));
    std::string dir = JoinPath(parts);
    if (dir == clean_base_) break;  // never the base itself
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    // rmdir refuses a directory that holds any entry.
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

// --- the read cache ---------------------------------------------------------

DiskStore::Cached DiskStore::CachedValue(const std::string& key) {
  // A compressed store caches the bytes on disk, which are not the value.
  if (opts_.Compression || opts_.CacheSizeMax == 0) return {};
  auto found = readCache_.Lookup(key);
  if (!found.value) return {};
  counters::g.read_cache_hits.Add();
  return Cached{std::move(found.value), std::move(found.attachment)};
}

void DiskStore::Attach(const std::string& key, const std::shared_ptr<const std::string>& value,
                       std::shared_ptr<const void> attachment, uint64_t size) {
  if (opts_.Compression) return;
  readCache_.Attach(key, value, std::move(attachment), size);
}

void DiskStore::bustCacheWithLock(const std::string& key) { readCache_.Erase(key); }

Status DiskStore::cacheWithLock(const std::string& key, std::shared_ptr<const std::string> value) {
  return readCache_.Insert(key, std::move(value), budget_ ? budget_->StampOf(key) : nullptr);
}

Status DiskStore::cacheWithoutLock(const std::string& key, std::shared_ptr<const std::string> value, FileId from) {
  WriterLock lock(mu_);
  if (epoch_ != from.epoch) {
    // Something was written or erased meanwhile, perhaps this key. The open
    // file keeps its identity from being reused, so a file with the same
    // identity is still the one that was read.
    struct stat st;
    if (::lstat(CompleteFilename(key).c_str(), &st) != 0 || st.st_dev != from.dev || st.st_ino != from.ino) {
      return Error::Msg("file replaced while read; not caching");
    }
  }
  return cacheWithLock(key, std::move(value));
}

// --- temporary files --------------------------------------------------------

size_t DiskStore::SweepTempFiles(std::stop_token stop) {
  const std::string own = std::string(kTempPrefix) + ProcessToken() + "-";
  size_t removed = 0;
  auto consider = [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    if (!IsTempName(name) || name.compare(0, own.size(), own) == 0) return;
    std::error_code ec;
    if (!e.is_regular_file(ec) || ec) return;
    if (::unlink(e.path().c_str()) == 0) ++removed;
  };

  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(clean_base_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) return removed;
    consider(*it);
  }
  if (!opts_.TempDir.empty()) {
    ec.clear();
    for (fs::directory_iterator it(CleanPath(opts_.TempDir), ec), end; !ec && it != end; it.increment(ec)) {
      if (stop.stop_requested()) return removed;
      consider(*it);
    }
  }
  return removed;
}

size_t DiskStore::TightenModes(std::stop_token stop) {
  const uid_t self = ::geteuid();
  size_t changed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(clean_base_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) return changed;
    // Opened without following a link and without waiting on a pipe; the
    // checks go to what was opened, not to the name.
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != self) continue;
    mode_t want;
    if (S_ISREG(st.st_mode)) {
      want = static_cast<mode_t>(opts_.FilePerm);
    } else if (S_ISDIR(st.st_mode)) {
      want = static_cast<mode_t>(opts_.PathPerm);
    } else {
      continue;
    }
    if ((st.st_mode & 07777 & ~want) == 0) continue;  // no looser than wanted
    if (::fchmod(fd.get(), want) == 0) ++changed;
  }
  return changed;
}

void DiskStore::StartTempSweep() {
  MutexLock lock(sweepMu_);
  if (sweeper_.joinable()) return;
  // The thread holds no reference to the store: the store's destructor
  // stops and joins it before anything else goes.
  sweeper_ = std::jthread([this](std::stop_token stop) {
    if (opts_.ExactPerm) (void)TightenModes(stop);
    SweepTempFiles(stop);
  });
}

void DiskStore::WaitTempSweepForTest() {
  MutexLock lock(sweepMu_);
  if (sweeper_.joinable()) sweeper_.join();
}

// --- the disk budget --------------------------------------------------------

namespace {
int64_t MtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }
// How many files the start-up walk adds between looks at the budget.
constexpr size_t kScanBatch = 256;
}  // namespace

void DiskStore::usedFile(const std::string& key, uint64_t size, int64_t mtime) {
  if (budget_->UsedFile(key, size, mtime)) wakeKeeper();
}

void DiskStore::storedWithLock(const std::string& key, uint64_t size) {
  if (budget_->Stored(key, size)) wakeKeeper();
}

void DiskStore::wakeKeeper() {
  keeperWake_.store(true);
  // Through the mutex, so that a keeper between its look at the flag and
  // its wait cannot miss the wake.
  { std::lock_guard<std::mutex> sync(keeperWait_); }
  keeperCv_.notify_all();
}

void DiskStore::StartBudgetKeeper() {
  MutexLock lock(sweepMu_);
  if (!budget_ || keeper_.joinable()) return;
  // No reference to the store: its destruction stops and joins the thread.
  keeper_ = std::jthread([this](std::stop_token stop) { keepBudget(stop); });
}

void DiskStore::keepBudget(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { wakeKeeper(); });
  // Once the walk has seen the budget passed, the eviction it started is
  // finished down to the usual mark, now with every record known.
  const bool passed = scanFiles(stop);
  if (!stop.stop_requested() && (passed || budget_->Over())) evictOver(stop, evictionTarget());
  scanned_.store(true);
  wakeKeeper();  // for those waiting on the walk

  auto next_flush = std::chrono::steady_clock::now() + opts_.RecencyInterval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> wait(keeperWait_);
      keeperCv_.wait_until(wait, next_flush, [&] { return keeperWake_.load() || stop.stop_requested(); });
    }
    keeperWake_.store(false);
    if (stop.stop_requested()) break;
    if (budget_->Over()) evictOver(stop, evictionTarget());
    if (std::chrono::steady_clock::now() >= next_flush) {
      FlushRecency();
      next_flush = std::chrono::steady_clock::now() + opts_.RecencyInterval;
    }
  }
  // The uses since the last flush would otherwise be lost to a restart.
  FlushRecency();
}

bool DiskStore::scanFiles(std::stop_token stop) {
  bool passed = false;
  size_t since_look = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(clean_base_, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) return passed;
    std::string name = it->path().filename().string();
    if (!validKey(name)) continue;  // temporary files among them
    const std::string path = it->path().string();
    bool over = false;
    {
      // Under the lock, so that an erase or an eviction of the key cannot
      // come between the look at the file and its entry in the books.
      ReaderLock lock(mu_);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file is the key's record only where the key's file lies.
      if (!flat_ && CleanPath(it->path().parent_path().string()) != pathFor(name)) continue;
      over = budget_->Found(name, static_cast<uint64_t>(st.st_size), MtimeNs(st));
    }
    // Until the walk ends, the budget holds for what it has seen; but only
    // just, since the oldest records may be among those not seen yet.
    if (++since_look >= kScanBatch || over) {
      since_look = 0;
      if (over) evictOver(stop, opts_.DiskSizeMax);
    }
    passed = passed || over;
  }
  return passed;
}

uint64_t DiskStore::evictionTarget() const {
  // Well below the budget, so that a store that is full does not evict at
  // every write.
  return opts_.DiskSizeMax / 10 * 9 + opts_.DiskSizeMax % 10 * 9 / 10;
}

void DiskStore::evictOver(std::stop_token stop, uint64_t target) {
  evicting_.store(true);
  // A victim used after it was chosen is spared, and the round chooses
  // again, until the target is reached or a round spares every victim.
  for (bool progress = true; progress && !stop.stop_requested();) {
    std::vector<DiskBudget::Victim> victims = budget_->Oldest(target);
    progress = false;
    for (const auto& v : victims) {
      if (stop.stop_requested()) break;
      // One victim at a time: reads that miss wait for one unlink at most,
      // and hits never wait.
      WriterLock lock(mu_);
      progress = evictWithLock(v) || progress;
    }
  }
  evicting_.store(false);
  wakeKeeper();  // for those waiting on the round
}

bool DiskStore::evictWithLock(const DiskBudget::Victim& v) {
  if (!budget_->Unchanged(v)) return false;
  // As an erase does: a read under way of the key stores nothing, and one
  // that has the file open reads it to its end, its name gone or not.
  bustCacheWithLock(v.key);
  ++epoch_;
  if (opts_.Index) opts_.Index->Delete(v.key);
  budget_->Removed(v.key);
  const std::string path = CompleteFilename(v.key);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
    pruneDirsWithLock(v.key);
  }
  return true;
}

void DiskStore::FlushRecency() {
  if (!budget_) return;
  for (const DiskBudget::Touch& t : budget_->Untouched()) {
    ReaderLock lock(mu_);  // no write replaces the file meanwhile
    if (!budget_->Holds(t.key, t.version)) continue;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {t.used / 1000000000, t.used % 1000000000}};
    if (::utimensat(AT_FDCWD, CompleteFilename(t.key).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT) {
      budget_->Touched(t);
    }
  }
}

void DiskStore::WaitBudgetForTest() {
  if (!budget_) return;
  std::unique_lock<std::mutex> wait(keeperWait_);
  keeperCv_.wait(wait, [&] { return scanned_.load() && !evicting_.load() && !budget_->Over(); });
}

// --- test accessors ---------------------------------------------------------

Status DiskStore::CheckInvariantsForTest() { return readCache_.CheckInvariants(); }

std::shared_ptr<const std::string> DiskStore::CachedForTest(const std::string& key) { return readCache_.Peek(key); }

uint64_t DiskStore::CacheSizeForTest() { return readCache_.Size(); }

Status DiskStore::CacheValueForTest(const std::string& key, std::string value) {
  WriterLock lock(mu_);
  return cacheWithLock(key, std::make_shared<const std::string>(std::move(value)));
}

size_t DiskStore::CacheEntriesForTest() { return readCache_.Entries(); }

uint64_t DiskStore::DiskBytesForTest() { return budget_ ? budget_->Total() : 0; }

}  // namespace velkor::diskstore
