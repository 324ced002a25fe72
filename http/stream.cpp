#include "http/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/blocking.h"
#include "base/spare_buffer.h"

namespace velkor::http {

FdStream::~FdStream() { Close(); }

void FdStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // a close error on a socket tells nothing useful here
    fd_ = -1;
  }
}

int FdStream::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> FdStream::ReadSome(char* buf, size_t n) {
  if (BlockingObserved()) {
    // Only a read that has to wait counts as blocking, and the wait is a
    // poll, which a handler on a fiber spends suspended.
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // the read below reports it
      pollfd p{fd_, POLLIN, 0};
      if (BlockingPoll(&p, 1, -1) < 0 && errno != EINTR) return Error::NetOp("read", errno);
    }
  }
  return ReadBlocking(buf, n);
}

Result<size_t> FdStream::ReadBlocking(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == ENOTSOCK) {
      got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
    }
    return Error::NetOp("read", errno);
  }
}

Status FdStream::WriteAll(const char* p, size_t n) {
  if (n > 0 && BlockingObserved()) {
    // Most answers fit the socket's buffer at once; only the rest waits,
    // in a poll as reads do.
    for (;;) {
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put >= 0) {
        p += put;
        n -= static_cast<size_t>(put);
        if (n == 0) return Status::Ok();
        // A short write filled the socket's buffer: wait for room rather
        // than try again at once.
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        break;  // the write below reports it
      }
      pollfd w{fd_, POLLOUT, 0};
      if (BlockingPoll(&w, 1, -1) < 0 && errno != EINTR) return Error::NetOp("write", errno);
    }
  }
  return WriteBlocking(p, n);
}

Status FdStream::WriteAll(std::string_view head, std::string_view body) {
  if (head.empty() || body.empty()) return head.empty() ? WriteAll(body) : WriteAll(head);
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  // Without waiting: whatever the socket does not take now goes through
  // WriteAll, which waits (and marks the wait) as it always does.
  ssize_t put;
  do {
    put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (put < 0 && errno == EINTR);
  if (put < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return Error::NetOp("write", errno);
    put = 0;
  }
  size_t done = static_cast<size_t>(put);
  if (done < head.size()) {
    head.remove_prefix(done);
    if (Status st = WriteAll(head); !st.ok()) return st;
    return WriteAll(body);
  }
  body.remove_prefix(done - head.size());
  return WriteAll(body);
}

Status FdStream::WriteBlocking(const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::NetOp("write", errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return Status::Ok();
}

BufferedReader::BufferedReader(Stream* stream, size_t buffer_size, std::shared_ptr<Stream> owned)
    : stream_(stream), owned_(std::move(owned)), capacity_(buffer_size) {}

namespace {
// A connection that starts to wait, and a reader that is done, give their
// buffer back; the next reader this thread makes takes it again.
thread_local SpareBuffer spare;
}  // namespace

BufferedReader::~BufferedReader() { spare.GiveBack(std::move(buf_), capacity_); }

void BufferedReader::Release() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  spare.GiveBack(std::move(buf_), capacity_);  // or frees it
}

Result<size_t> BufferedReader::Fill() {
  if (!buf_) buf_ = spare.Take(capacity_);
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) return size_t{0};
  auto got = stream_->ReadSome(buf_.get() + end_, capacity_ - end_);
  if (!got.ok()) return got.error();
  end_ += *got;
  return *got;
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    // Large reads bypass the buffer.
    if (n >= capacity_) return stream_->ReadSome(buf, n);
    start_ = end_ = 0;
    auto got = Fill();
    if (!got.ok()) return got.error();
    if (*got == 0) return size_t{0};
  }
  size_t take = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, take);
  start_ += take;
  return take;
}

Result<std::string_view> BufferedReader::ReadLineView(size_t limit, std::string& scratch) {
  // A line that lies whole in the buffer is handed out where it is; only
  // one that spans refills is gathered in `scratch`.
  scratch.clear();
  bool gathered = false;
  for (;;) {
    std::string_view have = Buffered();
    size_t lf = have.find('\n');
    if (lf != std::string_view::npos) {
      if (scratch.size() + lf > limit) return Error::Of(ErrorCode::kTooLarge, "line too long");
      start_ += lf + 1;
      std::string_view line = have.substr(0, lf);
      if (gathered) {
        scratch.append(line);
        line = scratch;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (scratch.size() + have.size() > limit) return Error::Of(ErrorCode::kTooLarge, "line too long");
    if (!have.empty()) {
      scratch.append(have);
      gathered = true;
    }
    start_ = end_ = 0;
    auto got = Fill();
    if (!got.ok()) return got.error();
    if (*got == 0) {
      if (scratch.empty()) return Error::EndOfStream();
      return Error::UnexpectedEof();
    }
  }
}

Result<std::string> BufferedReader::ReadLine(size_t limit) {
  std::string scratch;
  auto line = ReadLineView(limit, scratch);
  if (!line.ok()) return line.error();
  return std::string(*line);
}

Result<size_t> MemoryStream::ReadSome(char* buf, size_t n) {
  size_t take = std::min(n, bytes_->size() - pos_);
  std::memcpy(buf, bytes_->data() + pos_, take);
  pos_ += take;
  return take;
}

Status MemoryStream::WriteAll(const char*, size_t) { return Error::Msg("memory stream is read-only"); }

}  // namespace velkor::http
