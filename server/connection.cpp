#include "server/connection.h"

#include <exception>
#include <span>

#include "base/log.h"
#include "http/expect_continue.h"
#include "http/parse.h"
#include "runtime/report.h"
#include "server/http_server.h"

namespace velkor::server {
namespace {

// Unread request body the server discards to keep a connection; beyond it the
// connection is closed instead.
constexpr int64_t kMaxDrainBytes = 256 * 1024;

// The request body as the handler sees it: Close only marks it, since the
// server drains what is left once the handler is done. A client that waits
// for "100 Continue" gets it on the first read (http/expect_continue.h).
class ServerBody final : public http::BodyReader {
 public:
  ServerBody(std::unique_ptr<http::BodyReader> inner, http::Stream* conn, bool expects_continue) {
    if (expects_continue) {
      auto go_ahead = std::make_unique<http::ContinueOnFirstRead>(std::move(inner), conn);
      go_ahead_ = go_ahead.get();
      inner = std::move(go_ahead);
    }
    inner_ = std::move(inner);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::Msg("http: invalid Read on closed Body");
    auto got = inner_->Read(buf);
    if (got.ok() && *got == 0) finished_ = true;
    if (!got.ok()) failed_ = true;
    return got;
  }
  bool Ready() override { return inner_->Ready(); }
  void Close() override { closed_ = true; }
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

  // Reads what the handler left, up to a bound; true when the connection can
  // carry another request.
  bool DrainForReuse(int64_t declared) {
    if (finished_) return true;
    if (failed_) return false;
    if (go_ahead_ != nullptr && go_ahead_->pending()) return false;  // the client still waits for our go-ahead
    if (declared > kMaxDrainBytes) return false;
    char buf[8192];
    int64_t total = 0;
    for (;;) {
      auto got = inner_->Read(std::span<char>(buf, sizeof buf));
      if (!got.ok()) return false;
      if (*got == 0) return true;
      total += static_cast<int64_t>(*got);
      if (total > kMaxDrainBytes) return false;
    }
  }

 private:
  std::unique_ptr<http::BodyReader> inner_;
  const http::ContinueOnFirstRead* go_ahead_ = nullptr;  // within inner_, when the client expects 100
  bool closed_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// Logs the line `make` gives, unless memory for it cannot be had: for

}  // namespace

void Connection::Run() {
  bool wait_again = false;
  try {
    // A failure anywhere in serving the connection (reading a request,
    // the handler, framing the answer: an allocation failed, say) ends
    // this connection, never the worker or the process.
    wait_again = ServeReady();
  } catch (...) {
    ReportEnded("serving", &remote_);
  }
  if (!wait_again || !server_.Wait(*this)) server_.End(this);  // destroys it
}

bool Connection::Rearm() { return server_.Wait(*this); }

Result<http::TakenConnection> Connection::TakeOver() {
  http::TakenConnection t;
  t.buffered = std::string(reader_->Buffered());
  reader_->Consume(t.buffered.size());
  t.in_waiting_set = registered;
  t.in_newcomers_set = registered && newcomer;
  server_.Untrack(*this);  // before the descriptor's number can be reused
  t.conn = std::move(conn_);
  t.remote_addr = remote_;
  t.waiter = &server_.pool_;
  return t;
}

void Connection::Reply(const char* status_and_text) {
  std::string out = std::string("HTTP/1.1 ") + status_and_text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status_and_text;
  (void)conn_->WriteAll(out);  // the connection closes either way
}

bool Connection::ServeReady() {
  for (;;) {
    auto parsed = http::ReadRequest(reader_, http::kMaxRequestHeaderBytes);
    if (!parsed.ok()) {
      const Error& e = parsed.error();
      if (e.Is(ErrorCode::kTooLarge)) {
        Reply("431 Request Header Fields Too Large");
      } else if (e.Is(ErrorCode::kMalformed)) {
        Reply("400 Bad Request");
      }
      return false;  // end of stream, a lost or failed connection: nothing to answer
    }
    http::Request& req = **parsed;
    bool preface = req.method == "PRI" && req.target == "*" && req.proto_major == 2 && req.proto_minor == 0;
    if (req.proto_major != 1 && !preface) {
      Reply("400 Bad Request");
      return false;
    }
    req.remote_addr = remote_;
    // "Expect" stays in the request: the upstream client sends it on and
    // asks for the body once the origin has said it wants it.
    const bool expect_continue = req.proto_major == 1 && http::ExpectsContinue(req);
    int64_t declared = req.content_length;
    auto body = std::make_unique<ServerBody>(std::move(req.body), conn_.get(), expect_continue);
    ServerBody* server_body = body.get();
    req.body = std::move(body);

    ServerWriter w(*this, req);
    bool threw = false;
    try {
      server_.handler_.ServeHTTP(w, req);
    } catch (const std::exception& ex) {
      threw = true;
      if (!w.taken()) LogLine("http: panic serving " + remote_ + ": " + ex.what());
    } catch (...) {
      threw = true;
      if (!w.taken()) LogLine("http: panic serving " + remote_ + ": unknown exception");
    }
    if (threw || w.taken() || w.aborted()) return false;
    if (!w.Finish().ok() || w.close_after() || req.close || preface) return false;
    answered_ = true;
    if (!server_body->DrainForReuse(declared)) return false;
    if (reader_->Buffered().empty()) return true;  // else the next request is here already
  }
}

}  // namespace velkor::server
