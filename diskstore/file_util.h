// Small file-system helpers for the disk store: an owning file descriptor
// and directory creation in the manner of "mkdir -p".
// Thread-safety: UniqueFd belongs to one task at a time; the functions are
// stateless.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/result.h"

namespace velkor::diskstore {

// Owns a file descriptor and closes it on destruction. Close() reports the
// close error for callers that care about it (a close after writing can be
// the first report of a failed write).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; the errno of a failed close, else 0.
  int Close();
  void Reset();

 private:
  int fd_ = -1;
};

// Creates `path` and every missing parent with `perm` (reduced by the
// file-creation mask). An existing directory counts as success; an existing
// non-directory gives "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, mode_t perm);

// The same, except that `path` itself, when this call makes it, gets
// exactly `perm` whatever the file-creation mask; missing parents get 0777
// reduced by the mask, as "mkdir -p" gives them. An existing `path` keeps
// its bits.
Status MkdirAllExact(const std::string& path, mode_t perm);

// Flushes a directory's entries (a rename into it, say) to the device.
Status SyncDir(const std::string& path);

// Writes every byte to fd, retrying short writes; errors name `path`.
Status WriteFully(int fd, const char* p, size_t n, const std::string& path);

// The same kind of error the file system gives for a missing file, for a
// path that names a directory where a file is expected.
Error NotExistError();

}  // namespace velkor::diskstore
