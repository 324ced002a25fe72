// GzipReader: a body that decodes the gzip content coding of the body it
// wraps, as it is read. Members that follow one another are decoded one
// after another; a body that ends inside a member is kUnexpectedEof, bytes
// that are not gzip are kMalformed. Memory stays bounded whatever the size
// of the body: the decoder's window, and at most one piece of input taken
// from the wrapped body (in place when it can hand bytes out so, else a
// fixed buffer) plus one piece of output held by Ready.
//
// Thread-safety: one task at a time, like every body. Ownership: the
// wrapped body is owned, and closed with this one.
#pragma once

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body.h"

namespace velkor::upstream {

class GzipReader final : public http::BodyReader {
 public:
  explicit GzipReader(std::unique_ptr<http::BodyReader> inner);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  // Compressed bytes that have arrived may not decode to anything yet: the
  // body is ready only once decoded output (or the end) is at hand.
  bool Ready() override;
  void Close() override;
  const http::Headers* Trailers() const override { return inner_ ? inner_->Trailers() : nullptr; }

 private:
  // Decodes from the input at hand into out; 0 when the input is used up
  // (or the body has ended) without output.
  Result<size_t> inflateSome(std::span<char> out);
  // Takes the next piece of input from the wrapped body; false at its end.
  Result<bool> fill();
  // Decodes the next bytes into out, waiting on the wrapped body as needed;
  // 0 is the end of the body.
  Result<size_t> decode(std::span<char> out);

  std::unique_ptr<http::BodyReader> inner_;
  bool closed_ = false;
  z_stream z_{};
  bool z_ready_ = false;
  // Input not yet decoded: a view into the wrapped body's bytes (valid until
  // the next call on it, which only fill makes) or into in_buf_.
  std::string_view in_;
  std::string in_buf_;
  bool inner_ended_ = false;
  bool in_member_ = false;     // a gzip member has begun and not ended
  bool member_ended_ = false;  // the last member ended; more input starts a new one
  bool more_out_ = false;      // inflate filled the output and may hold more
  // Output decoded by Ready ahead of the next read.
  std::string held_;
  size_t held_pos_ = 0;
  // A failure met by Ready, reported by the next read.
  std::optional<Error> held_error_;
};

}  // namespace velkor::upstream
