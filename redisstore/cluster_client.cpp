#include "redisstore/cluster_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/blocking.h"

namespace velkor::redisstore {

namespace {

Error Timeout(const std::string& node) { return Error::Of(ErrorCode::kTimeout, "redis " + node + ": timed out"); }

// Milliseconds left until `deadline`, rounded up so that a wait of less than
// one millisecond still happens; 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits for `events` on `fd` until the deadline: false when the time ran
// out or the wait failed.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = MsLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = BlockingPoll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
  }
}

std::string_view ReplyText(const redisReply* r) { return std::string_view(r->str, r->len); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381": the target.
Result<Endpoint> RedirectTarget(std::string_view text) {
  size_t last = text.rfind(' ');
  if (last == std::string_view::npos) return Error::Of(ErrorCode::kMalformed, "bad redirect");
  return ParseHostPort(text.substr(last + 1));
}

}  // namespace

// One hiredis connection in non-blocking mode; every wait is a BlockingPoll
// bounded by the caller's deadline. A connection that failed or timed out
// mid-command is in an unknown state and is closed, never pooled.
class ClusterClient::Conn {
 public:
  ~Conn() {
    if (c_ != nullptr) redisFree(c_);
  }

  static Result<std::unique_ptr<Conn>> Open(const Endpoint& e, Clock::time_point deadline) {
    auto conn = std::make_unique<Conn>();
    conn->name_ = e.Name();
    // Resolves the host with getaddrinfo, which waits: seeds given by name
    // are resolved on every new connection; nodes named by the cluster are
    // addresses already.
    conn->c_ = redisConnectNonBlock(e.host.c_str(), e.port);
    if (conn->c_ == nullptr) return Error::Msg("redis " + conn->name_ + ": out of memory");
    if (conn->c_->err != 0) return Error::Msg("redis " + conn->name_ + ": " + conn->c_->errstr);
    if (!WaitFd(conn->c_->fd, POLLOUT, deadline)) return Timeout(conn->name_);
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(conn->c_->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::NetOp("connect " + conn->name_, err);
    return conn;
  }

  // Sends the commands queued by append and reads `replies` answers; the
  // last one is given.
  Result<ReplyPtr> Roundtrip(int replies, Clock::time_point deadline) {
    int done = 0;
    while (done == 0) {
      if (redisBufferWrite(c_, &done) == REDIS_ERR) return failure();
      if (done == 0 && !WaitFd(c_->fd, POLLOUT, deadline)) return Timeout(name_);
    }
    ReplyPtr last;
    for (int i = 0; i < replies; ++i) {
      for (;;) {
        void* r = nullptr;
        if (redisGetReplyFromReader(c_, &r) == REDIS_ERR) return failure();
        if (r != nullptr) {
          last.reset(static_cast<redisReply*>(r));
          break;
        }
        if (!WaitFd(c_->fd, POLLIN, deadline)) return Timeout(name_);
        if (redisBufferRead(c_) == REDIS_ERR) return failure();
      }
    }
    return last;
  }

  bool Append(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) == REDIS_OK;
  }

 private:
  Error failure() const {
    if (c_->err == REDIS_ERR_EOF) return Error::Of(ErrorCode::kUnexpectedEof, "redis " + name_ + ": connection closed");
    return Error::Msg("redis " + name_ + ": " + c_->errstr);
  }

  redisContext* c_ = nullptr;
  std::string name_;
};

ClusterClient::ClusterClient(ClusterOptions options) : opts_(std::move(options)), slots_(kSlotCount, -1) {}

ClusterClient::~ClusterClient() = default;

ClusterClient::Node& ClusterClient::nodeWithLock(const Endpoint& e) {
  auto [it, added] = nodes_.try_emplace(e.Name());
  if (added) it->second.endpoint = e;
  return it->second;
}

Result<Endpoint> ClusterClient::ownerWithLock(uint16_t slot) {
  if (single_ || !mapped_) {
    if (single_ && !owners_.empty()) return owners_.front();
    if (opts_.Seeds.empty()) return Error::Msg("redis: no nodes");
    return opts_.Seeds.front();
  }
  int32_t i = slots_[slot];
  if (i < 0) {
    // A map read while the slot changed hands: any node redirects to its
    // owner, and the next command reads the map again.
    stale_ = true;
    if (owners_.empty()) return Error::Msg("redis: slot " + std::to_string(slot) + " is not served");
    return owners_[slot % owners_.size()];
  }
  return owners_[static_cast<size_t>(i)];
}

Result<ClusterClient::Acquired> ClusterClient::acquire(const Endpoint& e, Clock::time_point deadline) {
  Acquired a;
  a.node = e.Name();
  {
    MutexLock lock(mu_);
    Node& n = nodeWithLock(e);
    if (Clock::now() < n.down_until) return Error::Msg("redis " + a.node + ": failed recently");
    if (!n.idle.empty()) {
      a.conn = std::move(n.idle.back());
      n.idle.pop_back();
      return a;
    }
    if (n.open >= opts_.OpenPerNode) return Error::Msg("redis " + a.node + ": too many connections");
    ++n.open;
  }
  // Connected outside the lock: other commands go on meanwhile.
  auto c = Conn::Open(e, deadline);
  if (!c.ok()) {
    {
      MutexLock lock(mu_);
      --nodes_[a.node].open;
    }
    markDown(a.node);
    return c.error();
  }
  a.conn = std::move(*c);
  return a;
}

void ClusterClient::release(Acquired a, bool healthy) {
  std::unique_ptr<Conn> closing;
  {
    MutexLock lock(mu_);
    Node& n = nodes_[a.node];
    if (healthy && n.idle.size() < opts_.IdlePerNode) {
      n.idle.push_back(std::move(a.conn));
      return;
    }
    --n.open;
    closing = std::move(a.conn);
  }
  // Closed outside the lock.
}

void ClusterClient::markDown(const std::string& node) {
  std::vector<std::unique_ptr<Conn>> closing;
  MutexLock lock(mu_);
  Node& n = nodes_[node];
  n.down_until = Clock::now() + opts_.DownFor;
  // Its idle connections are likely dead too.
  n.open -= n.idle.size();
  closing.swap(n.idle);
  stale_ = true;
}

Result<ReplyPtr> ClusterClient::runOn(const Endpoint& e, const std::vector<std::string_view>& args, bool asking,
                                      Clock::time_point deadline) {
  auto a = acquire(e, deadline);
  if (!a.ok()) return a.error();
  bool queued = (!asking || a->conn->Append({"ASKING"})) && a->conn->Append(args);
  if (!queued) {
    release(std::move(*a), false);
    return Error::Msg("redis: out of memory");
  }
  auto r = a->conn->Roundtrip(asking ? 2 : 1, deadline);
  if (!r.ok()) {
    std::string node = a->node;
    release(std::move(*a), false);
    markDown(node);
    return r.error();
  }
  release(std::move(*a), true);
  return r;
}

Result<ReplyPtr> ClusterClient::Command(std::string_view slot_key, const std::vector<std::string_view>& args,
                                        Clock::time_point deadline) {
  maybeRefresh(deadline);
  const uint16_t slot = KeySlot(slot_key);
  Result<Endpoint> target = Error::Msg("");
  {
    MutexLock lock(mu_);
    target = ownerWithLock(slot);
  }
  if (!target.ok()) return target.error();
  bool asking = false;
  for (int hop = 0;; ++hop) {
    auto r = runOn(*target, args, asking, deadline);
    if (!r.ok()) return r.error();
    redisReply* reply = r->get();
    if (reply->type != REDIS_REPLY_ERROR) return r;
    std::string_view text = ReplyText(reply);
    const bool moved = StartsWith(text, "MOVED ");
    const bool ask = StartsWith(text, "ASK ");
    if (!moved && !ask) return Error::Msg("redis " + target->Name() + ": " + std::string(text));
    if (hop >= opts_.MaxRedirects) return Error::Msg("redis: too many redirects");
    auto next = RedirectTarget(text);
    if (!next.ok()) return Error::Msg("redis: bad redirect \"" + std::string(text) + "\"");
    if (moved) {
      moved_.fetch_add(1);
      MutexLock lock(mu_);
      // The one slot now, the whole map at the next command.
      auto it = std::find(owners_.begin(), owners_.end(), *next);
      if (it == owners_.end()) it = owners_.insert(owners_.end(), *next);
      slots_[slot] = static_cast<int32_t>(it - owners_.begin());
      if (!single_) mapped_ = true;
      stale_ = true;
    } else {
      asked_.fetch_add(1);
    }
    target = std::move(next);
    asking = ask;
  }
}

void ClusterClient::maybeRefresh(Clock::time_point deadline) {
  {
    MutexLock lock(mu_);
    if (!stale_ || refreshing_) return;
    if (mapped_ && Clock::now() - last_refresh_ < opts_.RefreshEvery) return;
    refreshing_ = true;
    last_refresh_ = Clock::now();
  }
  // Refreshed by one caller at a time; the others go on with the old map.
  (void)Refresh(deadline);
  MutexLock lock(mu_);
  refreshing_ = false;
}

Status ClusterClient::Refresh(Clock::time_point deadline) {
  // The nodes known, those not failed lately first, then the seeds.
  std::vector<Endpoint> candidates;
  {
    MutexLock lock(mu_);
    std::vector<Endpoint> down;
    std::vector<std::string> failed_names;
    const Clock::time_point now = Clock::now();
    for (const auto& [name, n] : nodes_) {
      if (now < n.down_until) failed_names.push_back(name);
    }
    auto add = [&](const Endpoint& e) {
      if (std::find(candidates.begin(), candidates.end(), e) != candidates.end()) return;
      if (std::find(down.begin(), down.end(), e) != down.end()) return;
      bool failed = std::find(failed_names.begin(), failed_names.end(), e.Name()) != failed_names.end();
      (failed ? down : candidates).push_back(e);
    };
    for (const auto& e : owners_) add(e);
    for (const auto& e : opts_.Seeds) add(e);
    for (const auto& [name, n] : nodes_) add(n.endpoint);
    // A failed node is asked last: its mark may be out of date.
    for (auto& e : down) candidates.push_back(std::move(e));
  }
  Error last = Error::Msg("redis: no nodes");
  for (const auto& e : candidates) {
    if (MsLeft(deadline) == 0) return Timeout("cluster");
    Status s = refreshFrom(e, deadline);
    if (s.ok()) return s;
    last = s.error();
  }
  return last;
}

Status ClusterClient::refreshFrom(const Endpoint& e, Clock::time_point deadline) {
  {
    // The mark is lifted for the ask itself: a refresh is how a node that
    // came back is found again.
    MutexLock lock(mu_);
    nodeWithLock(e).down_until = {};
  }
  auto r = runOn(e, {"CLUSTER", "SLOTS"}, false, deadline);
  if (!r.ok()) return r.error();
  if ((*r)->type == REDIS_REPLY_ERROR) {
    // A server without cluster mode answers with an error: it owns every slot.
    if (ReplyText(r->get()).find("cluster support disabled") == std::string_view::npos) {
      return Error::Msg("redis " + e.Name() + ": " + std::string(ReplyText(r->get())));
    }
    MutexLock lock(mu_);
    single_ = true;
    mapped_ = true;
    stale_ = false;
    owners_.assign(1, e);
    std::fill(slots_.begin(), slots_.end(), 0);
    return Status::Ok();
  }
  const redisReply* top = r->get();
  if (top->type != REDIS_REPLY_ARRAY) return Error::Msg("redis: bad CLUSTER SLOTS answer");
  std::vector<int32_t> slots(kSlotCount, -1);
  std::vector<Endpoint> owners;
  for (size_t i = 0; i < top->elements; ++i) {
    const redisReply* range = top->element[i];
    if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
    const redisReply* from = range->element[0];
    const redisReply* to = range->element[1];
    const redisReply* master = range->element[2];
    if (from->type != REDIS_REPLY_INTEGER || to->type != REDIS_REPLY_INTEGER || master->type != REDIS_REPLY_ARRAY ||
        master->elements < 2 || master->element[0]->type != REDIS_REPLY_STRING ||
        master->element[1]->type != REDIS_REPLY_INTEGER) {
      continue;
    }
    if (from->integer < 0 || to->integer >= kSlotCount || from->integer > to->integer) continue;
    if (master->element[1]->integer <= 0 || master->element[1]->integer > 65535) continue;
    Endpoint owner;
    owner.host = std::string(ReplyText(master->element[0]));
    // An empty or "?" address means the node that answered.
    if (owner.host.empty() || owner.host == "?") owner.host = e.host;
    owner.port = static_cast<uint16_t>(master->element[1]->integer);
    auto it = std::find(owners.begin(), owners.end(), owner);
    if (it == owners.end()) it = owners.insert(owners.end(), owner);
    std::fill(slots.begin() + from->integer, slots.begin() + to->integer + 1, static_cast<int32_t>(it - owners.begin()));
  }
  if (owners.empty()) return Error::Msg("redis " + e.Name() + ": no slots served");
  MutexLock lock(mu_);
  single_ = false;
  mapped_ = true;
  stale_ = false;
  slots_ = std::move(slots);
  owners_ = std::move(owners);
  return Status::Ok();
}

void ClusterClient::StartWarmUp(std::chrono::milliseconds limit) {
  warm_up_ = std::jthread([this, limit] {
    const Clock::time_point deadline = Clock::now() + limit;
    if (!Refresh(deadline).ok()) return;
    std::vector<Endpoint> masters;
    {
      MutexLock lock(mu_);
      masters = owners_;
    }
    // A PING opens a connection to each master and leaves it in the pool.
    for (const auto& m : masters) (void)runOn(m, {"PING"}, false, deadline);
  });
}

std::string ClusterClient::OwnerForTest(uint16_t slot) {
  MutexLock lock(mu_);
  if (!mapped_) return "";
  int32_t i = slots_[slot];
  return i < 0 ? "" : owners_[static_cast<size_t>(i)].Name();
}

bool ClusterClient::SingleNodeForTest() {
  MutexLock lock(mu_);
  return single_;
}

}  // namespace velkor::redisstore
