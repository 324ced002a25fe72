#include "cache/body_recorder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/record.h"

namespace velkor::cache {
namespace {

// The record of a spilled body, streamed: the head, the body read back from
// the spill file, then the tail.
class SpilledRecord final : public SizedRecordStream {
 public:
  SpilledRecord(const RecordFrame& frame, const SpillBuffer& body) : frame_(frame), body_(body) {}

  uint64_t size() const override { return frame_.head.size() + body_.size() + frame_.tail.size(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ < frame_.head.size()) return copyFrom(frame_.head, pos_, buf);
    uint64_t body_end = frame_.head.size() + body_.size();
    if (pos_ < body_end) {
      auto got = body_.ReadAt(pos_ - frame_.head.size(), buf.data(),
                              static_cast<size_t>(std::min<uint64_t>(buf.size(), body_end - pos_)));
      if (!got.ok()) return got.error();
      if (*got == 0) return Error::UnexpectedEof();
      pos_ += *got;
      return *got;
    }
    return copyFrom(frame_.tail, pos_ - body_end, buf);
  }

 private:
  Result<size_t> copyFrom(const std::string& s, uint64_t at, std::span<char> buf) {
    size_t take = std::min<size_t>(buf.size(), s.size() - static_cast<size_t>(at));
    std::copy_n(s.data() + at, take, buf.data());
    pos_ += take;
    return take;
  }

  const RecordFrame& frame_;
  const SpillBuffer& body_;
  uint64_t pos_ = 0;
};

int OpenSpillFile(const std::string& dir, int& err) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Some file systems have no unnamed files: make a named one and unlink it
  // at once, so it is gone from the directory before anything is written.
  std::string path = dir + "/velkor-spill-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

SpillBuffer::~SpillBuffer() { Reset(); }

void SpillBuffer::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);  // the file has no name; closing it frees it
    fd_ = -1;
  }
  std::string().swap(mem_);
  size_ = 0;
}

Status SpillBuffer::spill() {
  int err = 0;
  fd_ = OpenSpillFile(dir_, err);
  if (fd_ < 0) return Error::Sys("open spill file in " + dir_, err);
  std::string mem;
  mem.swap(mem_);
  size_ = 0;
  return Append(mem);
}

Status SpillBuffer::Append(std::string_view bytes) {
  if (fd_ < 0) {
    if (mem_.size() + bytes.size() <= threshold_) {
      mem_.append(bytes);
      size_ += bytes.size();
      return Status::Ok();
    }
    auto st = spill();
    if (!st.ok()) return st;
  }
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write spill file", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(put));
    size_ += static_cast<uint64_t>(put);
  }
  return Status::Ok();
}

Result<size_t> SpillBuffer::ReadAt(uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Error::Sys("read spill file", errno);
  }
}

BodyRecorder::BodyRecorder(std::unique_ptr<http::BodyReader> inner, const http::Response* owner, std::string key,
                           std::string request_method, std::shared_ptr<RecordStore> store,
                           const BodyRecorderOptions& options)
    : inner_(std::move(inner)),
      owner_(owner),
      key_(std::move(key)),
      request_method_(std::move(request_method)),
      store_(std::move(store)),
      copy_(options.SpillDir, options.SpillThreshold) {}

BodyRecorder::~BodyRecorder() { Close(); }

Result<size_t> BodyRecorder::Read(std::span<char> buf) {
  auto got = inner_->Read(buf);
  if (!got.ok()) {
    failedRead();
  } else if (*got > 0) {
    took(std::string_view(buf.data(), *got));
  } else if (!buf.empty()) {
    ended();
  }
  return got;
}

Result<std::string_view> BodyRecorder::ReadView(size_t max) {
  auto got = inner_->ReadView(max);
  if (!got.ok()) {
    failedRead();
  } else if (!got->empty()) {
    took(*got);
  } else {
    ended();
  }
  return got;
}

void BodyRecorder::failedRead() {
  // A body that fails is not an answer worth keeping.
  failed_ = true;
  copy_.Reset();
}

void BodyRecorder::took(std::string_view bytes) {
  if (recorded_at_length_) {
    // Bytes past the declared length: the answer was not what it said.
    recorded_at_length_ = false;
    failed_ = true;
    copy_.Reset();
    store_->Delete(key_);
  }
  if (failed_) return;
  auto st = copy_.Append(bytes);
  if (!st.ok()) {
    // The client still gets every byte; only the record is given up,
    // and the older record with it, as the newer answer replaces it.
    failed_ = true;
    copy_.Reset();
    store_->Delete(key_);
  } else if (wholeByLength()) {
    // The body has ended with its last declared byte. Recorded now,
    // before that byte is handed on, the record is there for a client
    // that has the whole answer and asks again at once; recorded at
    // the read that reports the end, it could come after that request.
    record();
    recorded_at_length_ = true;
  }
}

void BodyRecorder::ended() {
  if (!failed_ && !recorded_at_length_) record();
}

bool BodyRecorder::wholeByLength() const {
  // Only HTTP/1.x: an HTTP/2 answer may send trailer fields after a body
  // of declared length. A copy that spilled to a file is recorded at the
  // end as before: writing a large record takes long, and the last bytes
  // would wait for it.
  return owner_->content_length > 0 && copy_.size() == static_cast<uint64_t>(owner_->content_length) &&
         owner_->proto_major < 2 && request_method_ != "HEAD" && !copy_.spilled();
}

void BodyRecorder::record() {
  // Trailers of a streamed body arrive with its end, after the answer was
  // handed on; the answer's own stand when the body offers none.
  const http::Headers* trailers = inner_->Trailers();
  if (trailers != nullptr && trailers->empty()) trailers = nullptr;
  auto frame = FrameRecord(*owner_, request_method_, copy_.size(), trailers);
  if (!frame.ok()) {
    store_->Delete(key_);
    return;
  }
  if (!copy_.spilled()) {
    std::string rec = std::move(frame->head);
    rec.append(copy_.memory());
    rec += frame->tail;
    store_->Set(key_, rec);
    return;
  }
  SpilledRecord source(*frame, copy_);
  store_->SetStream(key_, source);
}

void BodyRecorder::Close() {
  if (closed_) return;
  closed_ = true;
  inner_->Close();
  copy_.Reset();
}

}  // namespace velkor::cache
