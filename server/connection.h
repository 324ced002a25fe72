// A client connection of the HTTP/1.x server: reads requests one after
// another, hands each with its body to the handler, and answers through a
// ServerWriter. Between requests it waits in the worker pool's waiting set
// (it is a Job), holding neither a thread nor a read buffer.
//
// Thread-safety: one worker serves a connection at a time; the handoff lock
// orders what one worker did before the next takes it.
#pragma once

#include <memory>
#include <string>

#include "base/counters.h"
#include "base/mutex.h"
#include "http/stream.h"
#include "runtime/worker_pool.h"
#include "server/server_writer.h"

namespace velkor::server {

class HttpServer;

class Connection final : public Job, public ResponseSink {
  // Declared first: the connection counts as open until all of it is gone.
  counters::OpenCount open_{counters::g.open_connections};

 public:
  // Takes what the caller made; allocates nothing, so a failure to make a
  // part leaves the socket with the caller.
  Connection(HttpServer& server, std::unique_ptr<http::FdStream> conn, std::shared_ptr<http::BufferedReader> reader,
             std::string remote) noexcept
      : server_(server), conn_(std::move(conn)), reader_(std::move(reader)), remote_(std::move(remote)) {}
  // Closes the socket unless it was taken over.
  ~Connection() override = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests while the client has them ready. True when the
  // connection is to wait for the client's next request, with nothing
  // buffered; false when it is finished (closed, failed or taken over).
  bool ServeReady();

  // Job: the client sent more (or went away). Serves it, then waits again
  // or ends; the server, which owns the connection, may destroy it here.
  void Run() override;
  // Arms the connection in the waiting set again.
  bool Rearm() override;

  // ResponseSink: the answer's bytes go to the socket.
  Status Send(std::string_view head, std::string_view body) override { return conn_->WriteAll(head, body); }
  // The socket leaves with its new owner, with the bytes already read from
  // it. When it has been in one of the pool's sets (the newcomers' or the
  // waiting set) it stays there, disarmed (its one report was taken to
  // serve it), so that a task of the new owner can wait through that set
  // without adding it again; closing the socket takes it out.
  Result<http::TakenConnection> TakeOver() override;
  bool CanTakeOver() const override { return true; }

  // Set before the connection first enters the waiting set.
  bool registered = false;
  // Waits among the newcomers (see WorkerPool::Line) until it has been
  // answered once.
  bool newcomer = true;
  // A request of this connection has had its answer.
  bool answered() const { return answered_; }

  int fd() const { return conn_->fd(); }
  // A waiting connection keeps no read buffer.
  void ReleaseBuffer() { reader_->Release(); }
  const std::string& remote() const { return remote_; }

 private:
  void Reply(const char* status_and_text);

  HttpServer& server_;
  std::unique_ptr<http::FdStream> conn_;
  std::shared_ptr<http::BufferedReader> reader_;
  std::string remote_;
  bool answered_ = false;
};

}  // namespace velkor::server
