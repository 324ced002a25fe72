#include "http/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::http {
namespace {

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Everything the other end of `fd` receives until it is closed.
std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(FdStreamTwoPartWrite, ArrivesWholeAndInOrder) {
  // Sizes beyond the socket buffer make the first send partial, in the
  // head or in the body; a pipe takes the path for descriptors that are
  // not sockets.
  struct Case {
    size_t head, body;
  };
  const std::vector<Case> cases = {{120, 0}, {0, 300}, {200, 1024}, {64, 4 << 20}, {3 << 20, 7}};
  for (bool use_pipe : {false, true}) {
    for (const Case& c : cases) {
      int fds[2];
      if (use_pipe) {
        ASSERT_EQ(::pipe(fds), 0);
      } else {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 16 * 1024;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
      const std::string head = Pattern(c.head, 'a');
      const std::string body = Pattern(c.body, 'A');
      std::string got;
      std::thread reader([&] { got = ReadAll(fds[0]); });
      {
        FdStream out(fds[1]);
        Status st = out.WriteAll(head, body);
        EXPECT_TRUE(st.ok()) << st.error().text;
      }  // closes the writing end
      reader.join();
      ::close(fds[0]);
      EXPECT_EQ(got.size(), c.head + c.body) << (use_pipe ? "pipe " : "socket ") << c.head << "+" << c.body;
      EXPECT_TRUE(got == head + body) << (use_pipe ? "pipe " : "socket ") << c.head << "+" << c.body;
    }
  }
}

TEST(FdStreamTwoPartWrite, PeerGoneIsAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[0]);
  FdStream out(fds[1]);
  Status st = out.WriteAll("head", "body");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::kNetOp);
}

}  // namespace
}  // namespace velkor::http
