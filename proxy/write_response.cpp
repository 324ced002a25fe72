#include "proxy/write_response.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/spare_buffer.h"
#include "http/date.h"

namespace velkor::proxy {
namespace {

constexpr size_t kPiece = 32 * 1024;
// The most bytes handed to the client in one write from a body read in place.
constexpr size_t kViewMax = 256 * 1024;
constexpr size_t kChunkHeadRoom = 18;  // hex length (16 digits at most) and CR LF

struct BodyCloser {
  http::Response& resp;
  ~BodyCloser() { resp.CloseBody(); }
};

// The buffer a body is copied through, taken from and given back to this
// thread's spare: every answer needs one. A use nested in another on the
// same thread would get a buffer of its own.
thread_local SpareBuffer spare_piece;
constexpr char kLastChunk[] = "0\r\n\r\n";  // and the end of an empty trailer section
constexpr size_t kLastChunkSize = sizeof kLastChunk - 1;
// Head room, a piece, its CR LF, and the last chunk when it goes along.
constexpr size_t kPieceBufferSize = kChunkHeadRoom + kPiece + 2 + kLastChunkSize;

class PieceBuffer {
 public:
  PieceBuffer() : buf_(spare_piece.Take(kPieceBufferSize)) {}
  ~PieceBuffer() { spare_piece.GiveBack(std::move(buf_), kPieceBufferSize); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  char* data() { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace

Status writeResponse(http::ClientWriter& w, http::Response& resp, const std::string& request_method) {
  BodyCloser closer{resp};
  http::Headers& h = w.header();
  if (h.empty() && !resp.headers_read_by_body) {
    // Nothing reads the answer's fields after this: take them instead of
    // copying each name and value.
    h = std::move(resp.headers);
    resp.headers.clear();
    h.Canonicalize();
  } else {
    // Room for the answer's fields and the few added below.
    h.reserve(h.entries().size() + resp.headers.entries().size() + 4);
    for (const auto& [name, values] : resp.headers.entries()) {
      for (const auto& v : values) h.Add(name, v);  // Add writes the name canonically
    }
  }
  if (h.Get("Date").empty()) h.Set("Date", http::FormatResponseDate(http::Clock::now()));
  if (h.Get("Content-Type").empty()) h.Set("Content-Type", "text/plain; charset=utf-8");
  if (resp.content_length >= 0) {
    h.Set("Content-Length", std::to_string(resp.content_length));
  } else {
    h.Del("Content-Length");
  }
  h.Del("Transfer-Encoding");

  const auto& te = resp.transfer_encoding;
  bool chunked = false;
  if (te.size() > 1 || (te.size() == 1 && !te[0].empty() && te[0] != "chunked")) {
    return Error::Msg("unsupported transfer encoding");
  }
  if (te.size() == 1 && te[0] == "chunked") chunked = true;

  if (!chunked) {
    w.WriteHeader(resp.status);
    if (!resp.body) return Status::Ok();
    // The writer may hold a small body of unknown length back to send it
    // with its length. When the upstream pauses (an event stream, a long
    // poll, a log followed live), what it holds goes out before the wait,
    // not after it; once flushed, the body is framed and nothing is held.
    bool may_hold = resp.content_length < 0;
    auto flushIfPausing = [&]() -> Status {
      if (!may_hold || resp.body->Ready()) return Status::Ok();
      may_hold = false;
      return w.Flush();
    };
    if (resp.body->CanView()) {
      // Bytes the body holds in memory go out from where they are.
      for (;;) {
        auto got = resp.body->ReadView(kViewMax);
        if (!got.ok()) return got.error();
        if (got->empty()) return Status::Ok();
        auto st = w.Write(*got);
        if (st.ok()) st = flushIfPausing();
        if (!st.ok()) return st;
      }
    }
    PieceBuffer buf;
    for (;;) {
      auto got = resp.body->Read(std::span<char>(buf.data(), kPiece));
      if (!got.ok()) return got.error();
      if (*got == 0) return Status::Ok();
      auto st = w.Write(std::string_view(buf.data(), *got));
      if (st.ok()) st = flushIfPausing();
      if (!st.ok()) return st;
    }
  }

  // Chunked form. A length beside the chunked coding is forbidden, and an
  // answer that has no body by HTTP's rules gets no body bytes at all, not
  // even the last chunk; 1xx and 204 carry no Transfer-Encoding either. An
  // answer to HEAD is not framed at all: its Content-Length is the one thing
  // it says about the body (clients show it, download tools size files by
  // it), so it keeps the upstream's and gets no Transfer-Encoding.
  bool head = request_method == "HEAD";
  bool informational_or_empty = (resp.status >= 100 && resp.status < 200) || resp.status == 204;
  if (!head || informational_or_empty || resp.content_length < 0) h.Del("Content-Length");
  bool no_body = http::BodyForbidden(resp.status, request_method);
  bool no_te = informational_or_empty || head;
  if (!no_te) h.Add("Transfer-Encoding", "chunked");
  h.Set("Connection", "close");
  w.WriteHeader(resp.status);
  if (no_body) return w.Write(std::string_view());
  // When the body's declared length is reached, the last chunk goes out
  // with the piece that reaches it: a small answer then leaves in one
  // write (one TLS record in a tunnel), and the client has all of it
  // without waiting for the body's end to be confirmed. The body is still
  // read to its end, which is where a recording of it completes; bytes
  // past the declared length, which no upstream or record delivers, are
  // not sent after the last chunk.
  bool last_sent = false;
  if (resp.body) {
    PieceBuffer buf;
    int64_t sent = 0;
    for (;;) {
      auto got = resp.body->Read(std::span<char>(buf.data() + kChunkHeadRoom, kPiece));
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      if (last_sent) continue;
      char head[kChunkHeadRoom + 1];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", *got);
      char* start = buf.data() + kChunkHeadRoom - n;
      std::memcpy(start, head, static_cast<size_t>(n));
      char* tail = buf.data() + kChunkHeadRoom + *got;
      tail[0] = '\r';
      tail[1] = '\n';
      size_t len = static_cast<size_t>(n) + *got + 2;
      sent += static_cast<int64_t>(*got);
      if (resp.content_length >= 0 && sent >= resp.content_length) {
        std::memcpy(tail + 2, kLastChunk, kLastChunkSize);
        len += kLastChunkSize;
        last_sent = true;
      }
      auto st = w.Write(std::string_view(start, len));
      if (!st.ok()) return st;
    }
  }
  if (last_sent) return Status::Ok();
  return w.Write(std::string_view(kLastChunk, kLastChunkSize));
}

std::unique_ptr<http::Response> localReply(int status, const http::Headers* headers, const std::string* body) {
  auto r = std::make_unique<http::Response>();
  r->status = status;
  if (headers != nullptr) r->headers = *headers;
  if (body != nullptr) {
    r->content_length = static_cast<int64_t>(body->size());
    r->body = std::make_unique<http::BytesBody>(*body);
  } else {
    r->content_length = -1;
  }
  return r;
}

bool connectionLost(const Error* e) {
  if (e == nullptr) return false;
  if (e->code == ErrorCode::kEndOfStream) return true;
  if (e->code == ErrorCode::kNetOp) {
    return e->sys_errno == EPIPE || e->sys_errno == ECONNRESET || e->sys_errno == EPROTOTYPE;
  }
  return false;
}

}  // namespace velkor::proxy
