// BodyReader: a message body as a stream of bytes, read by whoever consumes
// it and closed by that consumer. Body readers that frame a message on a
// connection (fixed length, chunked, to the end of the stream) live here too.
// Thread-safety: a body belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"
#include "http/stream.h"

namespace velkor::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes into buf. 0 means the normal end of the body;
  // a short count is not the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Whether ReadView serves this body: a body that already holds its bytes
  // in memory can hand them out in place, sparing the reader a copy.
  virtual bool CanView() const { return false; }
  // Up to `max` (> 0) bytes of the body where the reader holds them, valid
  // until the next call on the reader; empty means the normal end of the
  // body. Only for bodies that CanView(); reads and views may alternate.
  virtual Result<std::string_view> ReadView(size_t max);
  // Whether the next read returns without waiting for a peer: bytes are at
  // hand, or the end is. Bodies held in memory or in files always are; a
  // body fed by a connection looks at what has arrived, without waiting.
  // Whoever passes the body on with some bytes held back (to frame a small
  // answer whole) sends them once this says the body pauses.
  virtual bool Ready() { return true; }
  // Releases the body; reading after Close is not allowed. Idempotent.
  virtual void Close() {}
  // Trailer fields that came after the body, once it has been read to its
  // end; nullptr when the body has none to offer.
  virtual const Headers* Trailers() const { return nullptr; }
};

// A body over bytes that are already in memory, shared rather than copied.
class BytesBody final : public BodyReader {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> bytes, size_t offset = 0, size_t length = std::string::npos);
  explicit BytesBody(std::string bytes);
  Result<size_t> Read(std::span<char> buf) override;
  bool CanView() const override { return true; }
  Result<std::string_view> ReadView(size_t max) override;

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_;
  size_t end_;
};

// A body over bytes that the caller keeps alive for as long as the body is
// read, handed out without a copy of its own.
class ViewBody final : public BodyReader {
 public:
  explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view bytes_;
};

// Exactly `length` bytes from the reader; an early end is kUnexpectedEof.
class FixedLengthBody final : public BodyReader {
 public:
  FixedLengthBody(std::shared_ptr<BufferedReader> r, int64_t length) : r_(std::move(r)), left_(length) {}
  Result<size_t> Read(std::span<char> buf) override;
  int64_t left() const { return left_; }

 private:
  std::shared_ptr<BufferedReader> r_;
  int64_t left_;
};

// The chunked coding, decoded. Trailer fields, if any, are collected.
class ChunkedBody final : public BodyReader {
 public:
  explicit ChunkedBody(std::shared_ptr<BufferedReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override;
  const Headers& trailers() const { return trailers_; }
  const Headers* Trailers() const override { return state_ == State::kDone ? &trailers_ : nullptr; }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kDone };
  std::shared_ptr<BufferedReader> r_;
  State state_ = State::kSize;
  uint64_t left_ = 0;
  Headers trailers_;
};

// Everything up to the end of the stream.
class UntilEofBody final : public BodyReader {
 public:
  explicit UntilEofBody(std::shared_ptr<BufferedReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<BufferedReader> r_;
};

// Reads the body to its end into a string, up to `limit` bytes (kTooLarge
// beyond). Meant for tests and small bodies only.
Result<std::string> ReadAll(BodyReader& body, size_t limit = 64u << 20);
// Reads and discards the rest of a body.
Status Drain(BodyReader& body);

}  // namespace velkor::http
