#include "certs/connect_target.h"

#include <string>

#include <gtest/gtest.h>

namespace velkor::certs {
namespace {

TEST(ValidConnectTarget, NamesAndAddressesPassEverythingElseIsRefused) {
  const std::string longest(253, 'a');
  struct Case {
    const char* name;
    std::string target;
    bool want;
  } const cases[] = {
      {"name and port", "example.com:443", true},
      {"name without a port (the port rule adds :80)", "example.com", true},
      {"upper case, digits, hyphens", "Www-2.Example.COM:8443", true},
      {"single label", "intranet:443", true},
      {"trailing dot", "example.com.:443", true},
      {"IPv4", "10.0.0.1:443", true},
      {"IPv6 in brackets", "[::1]:443", true},
      {"IPv6 in brackets without a port", "[2001:db8::1]", true},
      {"253 characters", longest + ":443", true},
      {"254 characters", longest + "a:443", false},
      {"empty", "", false},
      {"port only", ":443", false},
      {"colon without a port (an empty port, as URLs allow)", "example.com:", true},
      {"port above 65535", "example.com:65536", false},
      {"port with a letter", "example.com:44x", false},
      {"two ports", "example.com:443:443", false},
      {"underscore, as DNS carries it", "my_host.example:443", true},
      {"underscores in a bucket's name", "old_bucket_1.storage.example.com:443", true},
      {"tab", "example\t.com:443", false},
      {"space", "exa mple.com:443", false},
      {"slash", "example.com/x:443", false},
      {"user information", "user@example.com:443", false},
      {"percent encoding", "ex%41mple.com:443", false},
      {"control byte", std::string("example.com\r\n:443"), false},
      {"NUL byte", std::string("example.com\0:443", 16), false},
      {"non-ASCII", "ex\xc3\xa4mple.com:443", false},
      {"bare IPv6", "::1:443", false},
      {"bracket not closed", "[::1:443", false},
      {"brackets around a name", "[example.com]:443", false},
      {"text after the bracket", "[::1]x:443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidConnectTarget(c.target), c.want) << c.target;
  }
}

}  // namespace
}  // namespace velkor::certs
