// Byte streams: the Stream interface over a connection (socket or TLS),
// FdStream over a socket descriptor, and BufferedReader, the buffered reader
// the HTTP/1.x parser reads through.
// Thread-safety: a stream belongs to one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::http {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, blocking; 0 means the peer ended the stream.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // Writes every byte or fails.
  virtual Status WriteAll(const char* p, size_t n) = 0;
  Status WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }
};

// A connected socket, owned: the descriptor is closed with the stream.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> ReadSome(char* buf, size_t n) override;
  Status WriteAll(const char* p, size_t n) override;
  using Stream::WriteAll;
  // `head` then `body`, in one system call when the socket takes both: an
  // answer's header block and its first body bytes leave together without
  // being copied into one buffer first.
  Status WriteAll(std::string_view head, std::string_view body);

  int fd() const { return fd_; }
  // Gives the descriptor away; the stream no longer closes it.
  int Release();
  void Close();

 private:
  Result<size_t> ReadBlocking(char* buf, size_t n);
  Status WriteBlocking(const char* p, size_t n);

  int fd_;
};

class BufferedReader {
 public:
  // Reads from `stream`, which must outlive the reader unless `owned` holds it.
  BufferedReader(Stream* stream, size_t buffer_size, std::shared_ptr<Stream> owned = nullptr);
  // Gives the buffer to this thread's spares for the next reader.
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Copies up to n bytes, from the buffer first; 0 means the end of the stream.
  Result<size_t> Read(char* buf, size_t n);
  // One line without its LF (and CR before it). The line may be up to `limit`
  // bytes long; beyond that kTooLarge. End of stream before the first byte
  // gives kEndOfStream; in the middle of a line kUnexpectedEof.
  Result<std::string> ReadLine(size_t limit);
  // The same line as a view, valid until the next read from this reader;
  // `scratch` holds it when it had to be gathered across refills.
  Result<std::string_view> ReadLineView(size_t limit, std::string& scratch);
  // Bytes read from the stream but not yet consumed.
  std::string_view Buffered() const { return std::string_view(buf_.get() + start_, end_ - start_); }
  void Consume(size_t n) { start_ += n; }
  // Gives the buffer's memory back while nothing is buffered, as on an idle
  // connection; the next read allocates it again.
  void Release();
  Stream* stream() const { return stream_; }

 private:
  Result<size_t> Fill();

  Stream* stream_;
  std::shared_ptr<Stream> owned_;
  size_t capacity_;
  // Allocated on the first read (and again after Release), left uninitialised.
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A Stream over an in-memory byte sequence, for parsing stored messages.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> ReadSome(char* buf, size_t n) override;
  Status WriteAll(const char*, size_t) override;
  // How many bytes have been read so far.
  size_t pos() const { return pos_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

}  // namespace velkor::http
