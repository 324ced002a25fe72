// BodyRecorder: wraps the body of a GET answer that is to be recorded. Every
// byte read through it is copied aside; when the inner body reports its
// normal end, the record is written from the answer in the state it has at
// that moment (the response hook's fields, the transfer coding the proxy
// chose) and stored, before that read returns. An HTTP/1.x body of declared
// length held in memory ends with its last byte: it is recorded in the read
// that returns that byte, so that the record is stored before the client
// can have the whole answer.
//
// The copy stays in memory up to a threshold and then spills to an unnamed
// temporary file (O_TMPFILE, or a file unlinked as soon as it is made), so a
// large download never sits in memory and a crash leaves nothing behind. A
// spilled record goes to the store as a stream.
//
// A read that fails, a body never read to its end and a failure of the
// spill file record nothing. The spill file is closed by Close and by the
// destructor, whichever comes first.
// Thread-safety: belongs to the task that reads the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cache/record_store.h"
#include "http/body.h"
#include "http/message.h"

namespace velkor::cache {

// A byte copy that spills from memory to an unnamed temporary file.
class SpillBuffer {
 public:
  SpillBuffer(std::string dir, size_t threshold) : dir_(std::move(dir)), threshold_(threshold) {}
  ~SpillBuffer();
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  Status Append(std::string_view bytes);
  uint64_t size() const { return size_; }
  bool spilled() const { return fd_ >= 0; }
  // The bytes while they are in memory.
  std::string_view memory() const { return mem_; }
  // Reads `n` bytes at `offset` of the spilled copy.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const;
  // Drops the copy and closes the spill file.
  void Reset();

 private:
  Status spill();

  std::string dir_;
  size_t threshold_;
  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct BodyRecorderOptions {
  std::string SpillDir;  // where spill files are made; must be usable for O_TMPFILE or mkstemp
  size_t SpillThreshold = 1 << 20;
};

class BodyRecorder final : public http::BodyReader {
 public:
  // `owner` is the answer whose body this recorder becomes; it must stay put
  // (heap-allocated, never moved) for as long as the recorder lives.
  BodyRecorder(std::unique_ptr<http::BodyReader> inner, const http::Response* owner, std::string key,
               std::string request_method, std::shared_ptr<RecordStore> store, const BodyRecorderOptions& options);
  ~BodyRecorder() override;

  Result<size_t> Read(std::span<char> buf) override;
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override;
  bool Ready() override { return inner_->Ready(); }
  void Close() override;
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

 private:
  // What a read or a view brought: a failure, bytes, or the normal end.
  void failedRead();
  void took(std::string_view bytes);
  void ended();
  void record();
  // Whether the copy holds the whole body by the answer's declared length.
  bool wholeByLength() const;

  std::unique_ptr<http::BodyReader> inner_;
  const http::Response* owner_;
  std::string key_;
  std::string request_method_;
  std::shared_ptr<RecordStore> store_;
  SpillBuffer copy_;
  bool failed_ = false;  // the copy is incomplete: nothing will be recorded
  bool recorded_at_length_ = false;  // recorded when the declared length was reached
  bool closed_ = false;
};

}  // namespace velkor::cache
