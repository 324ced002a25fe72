#include "diskstore/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/blocking.h"
#include "diskstore/clean_path.h"

namespace velkor::diskstore {

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  // Linux releases the descriptor even when close fails, EINTR included, so
  // it is never retried.
  return rc == 0 ? 0 : errno;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // an error here has no one to go to
}

namespace {

// Makes `path` and its missing parents, the parents with `parent_perm`.
// With `exact`, the directory itself is made with the mask applied, so never
// looser than `perm` at any time, then given exactly `perm` through a
// descriptor of what was made; otherwise it gets `perm` less the mask.
Status mkdirAll(const std::string& path, mode_t perm, mode_t parent_perm, bool exact) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Sys("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), parent_perm, parent_perm, false); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; that is as good as making it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Sys("mkdir " + path, e);
  }
  if (!exact) return Status::Ok();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open " + path, errno);
  if (::fchmod(fd.get(), perm) != 0) return Error::Sys("chmod " + path, errno);
  return Status::Ok();
}

}  // namespace

Status MkdirAll(const std::string& raw, mode_t perm) { return mkdirAll(CleanPath(raw), perm, perm, false); }

Status MkdirAllExact(const std::string& raw, mode_t perm) { return mkdirAll(CleanPath(raw), perm, 0777, true); }

Status SyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys("open " + path, errno);
  BlockingScope waiting;  // on the disk
  if (::fsync(fd.get()) != 0) return Error::Sys("sync " + path, errno);
  return Status::Ok();
}

Status WriteFully(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write " + path, errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return Status::Ok();
}

Error NotExistError() { return Error{ErrorCode::kOther, "file does not exist", ENOENT, nullptr}; }

}  // namespace velkor::diskstore
