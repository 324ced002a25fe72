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

// Work that waits for a socket to have something to read without holding a
// thread meanwhile. Resume is given the task's own ownership: it either hands
// itself to a ReadyWaiter again or is done (and destroyed) when it returns.
class ReadyTask {
 public:
  virtual ~ReadyTask() = default;
  virtual int fd() const = 0;
  // Runs on one of the server's workers once fd() is readable (or has failed).
  virtual void Resume(std::unique_ptr<ReadyTask> self) = 0;

  // Kept by the waiter: whether fd() is already in its set (armed or not).
  bool in_waiting_set = false;
};

class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // Takes the task and resumes it once its socket is readable. Gives the
  // task back when it cannot wait for it (the caller then waits itself).
  virtual std::unique_ptr<ReadyTask> WaitReadable(std::unique_ptr<ReadyTask> task) = 0;
};

// A client connection taken over from the HTTP server: the socket and the
// bytes the server had already read from it.
struct TakenConnection {
  std::unique_ptr<FdStream> conn;
  std::string buffered;
  std::string remote_addr;
  // Where the new owner can wait for the client without holding its thread;
  // null when the server offers none.
  ReadyWaiter* waiter = nullptr;
  // Whether the socket is in the waiter's set already: a task for it starts
  // with this as its in_waiting_set.
  bool in_waiting_set = false;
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
