// "Expect: 100-continue": a client that asks for it sends its request body
// only once it has a go-ahead, and a server may refuse the body (401, 413,
// 417) before it is sent. The proxy gives the go-ahead when the body is
// first asked for: the upstream client asks once the origin has sent its
// own 100 Continue (or has let the client's wait run out), so the origin's
// go-ahead is relayed and its refusal reaches the client with the body
// unsent. The same on a plain connection and inside a tunnel.
// Thread-safety: a body belongs to one task at a time.
#pragma once

#include <memory>

#include "http/body.h"
#include "http/message.h"
#include "http/stream.h"

namespace velkor::http {

// Whether the client waits for a go-ahead before it sends the body: an
// HTTP/1.1 (or later) request with "Expect: 100-continue" and a body.
bool ExpectsContinue(const Request& request);

// The request body of such a client: the first read (or view) writes
// "HTTP/1.1 100 Continue" to the client before it waits for the body.
class ContinueOnFirstRead final : public BodyReader {
 public:
  // `client` is the client's connection; it must outlive the body.
  ContinueOnFirstRead(std::unique_ptr<BodyReader> inner, Stream* client)
      : inner_(std::move(inner)), client_(client) {}

  Result<size_t> Read(std::span<char> buf) override;
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override;
  // A client still waiting for the go-ahead has sent nothing to read.
  bool Ready() override { return !pending_ && inner_->Ready(); }
  void Close() override { inner_->Close(); }
  const Headers* Trailers() const override { return inner_->Trailers(); }

  // True while no go-ahead has gone out: the client may never send the
  // body, so what is left of it cannot be skipped to reach a next request.
  bool pending() const { return pending_; }

 private:
  Status goAhead();

  std::unique_ptr<BodyReader> inner_;
  Stream* client_;
  bool pending_ = true;
};

}  // namespace velkor::http
