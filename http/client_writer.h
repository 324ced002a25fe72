// ClientWriter: the way a response reaches the client. The header set goes
// out with the status line before the first body bytes. The HTTP server's
// writer frames the body itself; the tunnel writer writes what it is given.
// Thread-safety: belongs to the task handling the request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"
#include "http/stream.h"

namespace velkor::http {

// A client connection taken over from the HTTP server: the socket and the
// bytes the server had already read from it.
struct TakenConnection {
  std::unique_ptr<FdStream> conn;
  std::string buffered;
  std::string remote_addr;
};

class ClientWriter {
 public:
  virtual ~ClientWriter() = default;
  virtual Headers& header() = 0;
  // Records the status code; nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Sends the status line and headers first if they have not gone out.
  virtual Status Write(std::string_view bytes) = 0;

  // The response cannot be completed (the body failed midway): the writer
  // must not end the body as if it were whole. The connection is dropped.
  virtual void Abort() {}

  // Whether this writer's connection can be taken over (CONNECT).
  virtual bool CanTakeOver() const { return false; }
  // From then on the server neither reads nor writes the connection.
  virtual Result<TakenConnection> TakeOver() { return Error::Msg("take-over not supported"); }
};

}  // namespace velkor::http
