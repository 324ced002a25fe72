// ServerWriter: the HTTP/1.x server's ClientWriter, which frames an answer's
// body for the client. A body with a declared length goes out as it comes;
// one without is held back up to 2 KiB, so a small answer that ends within
// it goes out whole with a Content-Length, and is chunked (HTTP/1.1) or
// delimited by the connection's end (HTTP/1.0) beyond that or when the
// handler flushes. The head is fixed up on the way out: the framing headers
// a status forbids are dropped, Connection and Date are added.
//
// Thread-safety: belongs to the task handling the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client_writer.h"
#include "http/headers.h"
#include "http/message.h"

namespace velkor::server {

// Where a ServerWriter's bytes go, and what a take-over gets.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `head`, then `body`: every byte, or fails.
  virtual Status Send(std::string_view head, std::string_view body) = 0;
  // Hands the connection over; the sink neither reads nor writes it after.
  virtual Result<http::TakenConnection> TakeOver() { return Error::Msg("take-over not supported"); }
  virtual bool CanTakeOver() const { return false; }
};

class ServerWriter final : public http::ClientWriter {
 public:
  // Bytes of a body without a declared length held back before the writer
  // commits to chunked (or close-delimited) framing.
  static constexpr size_t kBufferBeforeChunking = 2048;

  ServerWriter(ResponseSink& sink, const http::Request& req) : sink_(sink), req_(req) {}

  http::Headers& header() override { return header_; }
  // Only the first status counts.
  void WriteHeader(int status) override;
  Status Write(std::string_view bytes) override;
  // The body pauses: a head and body bytes held back go out now, framed as
  // a body of unknown length (chunked for HTTP/1.1). Nothing is sent before
  // the first body bytes: an answer whose body then ends at once still goes
  // out whole, with its length.
  Status Flush() override;
  bool CanTakeOver() const override { return sink_.CanTakeOver(); }
  Result<http::TakenConnection> TakeOver() override;

  // The handler is done: sends what is still held back and ends the body.
  Status Finish();
  void Abort() override { aborted_ = true; }

  bool taken() const { return taken_; }
  bool aborted() const { return aborted_; }
  // Whether the connection must close after this answer: the request or
  // the answer asked for it, the framing needs it, or the body went wrong.
  bool close_after() const { return close_after_; }

 private:
  bool BodyAllowed() const;
  bool NoBodyBytes() const;
  bool DeclaredLength() const { return !header_.Get("Content-Length").empty(); }
  // The status line and header block, with the framing decided: `done` says
  // the handler has finished, so everything held back is the whole body.
  std::string Head(bool done);
  // What goes out of `bytes` as body (nothing for HEAD), counted in written_.
  std::string_view BodyBytes(std::string_view bytes);
  void AppendFramed(std::string& out, std::string_view bytes);
  // `body` (plain bytes, already counted in written_) follows `out`.
  Status Send(std::string_view out, std::string_view body = {});

  ResponseSink& sink_;
  const http::Request& req_;
  http::Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool taken_ = false;
  bool close_after_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
};

}  // namespace velkor::server
