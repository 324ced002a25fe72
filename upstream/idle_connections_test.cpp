#include "upstream/idle_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::upstream {
namespace {

using Clock = IdleConnections::Clock;
using std::chrono::seconds;

// One step of a connection's life as libcurl and the transfers report it.
struct Step {
  enum Op { kOpen, kBusy, kBusyAgain, kRelease, kClose, kSweep } op;  // kBusyAgain: by a transfer that holds it
  int fd = 0;
  const char* key = "";  // kOpen: the origin
  int at = 0;            // kRelease, kSweep: seconds from the start
};

// The bounds on idle connections, each case a script of opens, uses,
// releases and sweeps, and the sockets shut in order.
TEST(IdleConnectionsTest, BoundsPerOriginInAllAndInTime) {
  using S = Step;
  struct Case {
    const char* name;
    size_t per_key;
    size_t all;
    std::vector<Step> steps;
    std::vector<int> want_shut;
    size_t want_idle;
  } cases[] = {
      {"a third idle connection of one origin: the longest idle goes",
       2, 100,
       {{S::kOpen, 1, "a"}, {S::kOpen, 2, "a"}, {S::kOpen, 3, "a"}, {S::kOpen, 4, "a"},
        {S::kBusy, 1}, {S::kBusy, 2}, {S::kBusy, 3}, {S::kBusy, 4},
        {S::kRelease, 2, "", 1}, {S::kRelease, 1, "", 2}, {S::kRelease, 3, "", 3}, {S::kRelease, 4, "", 4}},
       {2, 1}, 2},
      {"origins are bounded apart", 2, 100,
       {{S::kOpen, 1, "a"}, {S::kOpen, 2, "b"}, {S::kOpen, 3, "a"}, {S::kOpen, 4, "b"},
        {S::kBusy, 1}, {S::kBusy, 2}, {S::kBusy, 3}, {S::kBusy, 4},
        {S::kRelease, 1}, {S::kRelease, 2}, {S::kRelease, 3}, {S::kRelease, 4}},
       {}, 4},
      {"more idle in all than allowed: the longest idle of any origin goes", 2, 3,
       {{S::kOpen, 1, "a"}, {S::kOpen, 2, "b"}, {S::kOpen, 3, "c"}, {S::kOpen, 4, "d"},
        {S::kBusy, 1}, {S::kBusy, 2}, {S::kBusy, 3}, {S::kBusy, 4},
        {S::kRelease, 2, "", 1}, {S::kRelease, 1, "", 2}, {S::kRelease, 3, "", 3}, {S::kRelease, 4, "", 4}},
       {2}, 3},
      {"idle for the idle time: closed, each at its own time", 2, 100,
       {{S::kOpen, 1, "a"}, {S::kOpen, 2, "b"}, {S::kBusy, 1}, {S::kBusy, 2},
        {S::kRelease, 1, "", 0}, {S::kRelease, 2, "", 30},
        {S::kSweep, 0, "", 89}, {S::kSweep, 0, "", 90}, {S::kSweep, 0, "", 119}, {S::kSweep, 0, "", 120}},
       {1, 2}, 0},
      {"used again before its time: idle anew from its next release", 2, 100,
       {{S::kOpen, 1, "a"}, {S::kBusy, 1}, {S::kRelease, 1, "", 0}, {S::kBusy, 1}, {S::kSweep, 0, "", 200},
        {S::kRelease, 1, "", 100}, {S::kSweep, 0, "", 189}},
       {}, 1},
      {"shared by two transfers: idle once both are done", 1, 100,
       {{S::kOpen, 1, "a"}, {S::kOpen, 2, "a"}, {S::kBusy, 1}, {S::kBusy, 1}, {S::kBusy, 2},
        {S::kRelease, 2}, {S::kRelease, 1}, {S::kSweep, 0, "", 10}, {S::kRelease, 1, "", 20}},
       {2}, 1},
      {"closed by libcurl: never shut, its number's next socket neither", 0, 100,
       {{S::kOpen, 1, "a"}, {S::kBusy, 1}, {S::kClose, 1}, {S::kOpen, 1, "a"}, {S::kRelease, 1},
        {S::kSweep, 0, "", 1000}},
       {}, 0},
      {"one transfer told of its socket twice counts once", 0, 100,
       {{S::kOpen, 1, "a"}, {S::kBusy, 1}, {S::kBusyAgain, 1}, {S::kRelease, 1}},
       {1}, 0},
      {"a descriptor that is no connection", 0, 100, {{S::kBusy, 7}, {S::kRelease, 7}}, {}, 0},
      {"never used yet: not idle", 0, 100, {{S::kOpen, 1, "a"}, {S::kSweep, 0, "", 1000}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> shut;
    IdleConnectionsOptions o;
    o.MaxIdlePerKey = c.per_key;
    o.MaxIdle = c.all;
    o.IdleTimeout = seconds(90);
    o.Shut = [&](int fd) { shut.push_back(fd); };
    o.Reaper = false;
    IdleConnections idle(o);
    const Clock::time_point start = Clock::now();
    std::map<int, std::vector<uint64_t>> tokens;  // per socket, of the transfers using it
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Step::kOpen:
          idle.Opened(s.fd, s.key);
          break;
        case Step::kBusy:
          tokens[s.fd].push_back(idle.Busy(s.fd));
          break;
        case Step::kBusyAgain:
          EXPECT_EQ(idle.Busy(s.fd, tokens[s.fd].back()), tokens[s.fd].back());
          break;
        case Step::kRelease: {
          uint64_t token = 0;
          if (!tokens[s.fd].empty()) {
            token = tokens[s.fd].back();
            tokens[s.fd].pop_back();
          }
          idle.Released(s.fd, token, start + seconds(s.at));
          break;
        }
        case Step::kClose:
          idle.Closed(s.fd);
          break;
        case Step::kSweep:
          (void)idle.Sweep(start + seconds(s.at));
          break;
      }
    }
    EXPECT_EQ(shut, c.want_shut);
    EXPECT_EQ(idle.IdleCount(), c.want_idle);
  }
}

// The reaper closes a real connection once its idle time is up: the peer
// reads the end of the stream.
TEST(IdleConnectionsTest, TheReaperShutsAnIdleSocketWhenItsTimeIsUp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  timeval limit{10, 0};  // a reaper that never comes fails, not hangs
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  IdleConnectionsOptions o;
  o.IdleTimeout = std::chrono::milliseconds(50);
  {
    IdleConnections idle(o);
    idle.Opened(pair[0], "a");
    idle.Released(pair[0], idle.Busy(pair[0]));
    char c;
    EXPECT_EQ(::read(pair[1], &c, 1), 0) << "the idle side was not shut";
    EXPECT_EQ(idle.IdleCount(), 0u);
    idle.Closed(pair[0]);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velkor::upstream
