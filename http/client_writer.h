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
#include "runtime/ready_task.h"

namespace velkor::http {

// A client connection taken over from the HTTP server: the socket and the
// bytes the server had already read from it.
struct TakenConnection {
  std::unique_ptr<FdStream> conn;
  std::string buffered;
  std::string remote_addr;
  // Where the new owner can wait for the client without holding its thread;
  // null when the server offers none.
  ReadyWaiter* waiter = nullptr;
  // Whether the socket is in one of the waiter's sets already, and whether
  // that is the newcomers' set: a task for it starts with these as its
  // in_waiting_set and in_newcomers_set.
  bool in_waiting_set = false;
  bool in_newcomers_set = false;
};

class ClientWriter {
 public:
  virtual ~ClientWriter() = default;
  virtual Headers& header() = 0;
  // Records the status code; nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Sends the status line and headers first if they have not gone out.
  virtual Status Write(std::string_view bytes) = 0;
  // The body pauses: whatever the writer holds back of it (to frame a small
  // answer whole) goes out now, so the client has it while it waits.
  virtual Status Flush() { return Status::Ok(); }

  // The response cannot be completed (the body failed midway): the writer
  // must not end the body as if it were whole. The connection is dropped.
  virtual void Abort() {}

  // Whether this writer's connection can be taken over (CONNECT).
  virtual bool CanTakeOver() const { return false; }
  // From then on the server neither reads nor writes the connection.
  virtual Result<TakenConnection> TakeOver() { return Error::Msg("take-over not supported"); }
};

}  // namespace velkor::http
