#include "upstream/proxy_env.h"

#include <map>

#include <gtest/gtest.h>

namespace velkor::upstream {
namespace {

TEST(ReadProxyEnv, UpperCaseWinsUnlessUnsetOrEmpty) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {"nothing set", {}, {"", "", "", false}},
      {"upper case only",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "a.test"}},
       {"http://p:1", "http://s:2", "a.test", false}},
      {"lower case only",
       {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:2"}, {"no_proxy", "a.test"}},
       {"http://p:1", "http://s:2", "a.test", false}},
      {"upper case wins",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       {"http://upper:1", "", "", false}},
      {"empty upper case falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
       {"http://lower:1", "", "*", false}},
      {"REQUEST_METHOD set, even empty", {{"REQUEST_METHOD", ""}}, {"", "", "", true}},
      {"other proxy variables are not read", {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "x"}}, {"", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv got = ReadProxyEnv([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

TEST(ChooseProxy, Table) {
  const ProxyEnv both{"http://hp:3128", "http://sp:3129", "", false};
  const ProxyEnv http_only{"http://hp:3128", "", "", false};
  const ProxyEnv https_only{"", "http://sp:3129", "", false};
  auto with_no_proxy = [](ProxyEnv e, std::string np) {
    e.no_proxy = std::move(np);
    return e;
  };
  auto cgi = [](ProxyEnv e) {
    e.cgi = true;
    return e;
  };
  struct Case {
    const char* name;
    ProxyEnv env;
    const char* scheme;
    const char* host;
    const char* want;  // nullptr: the choice fails
  };
  const Case cases[] = {
      {"no proxy configured", {}, "http", "example.com", ""},
      {"http goes through HTTP_PROXY", both, "http", "example.com", "http://hp:3128"},
      {"https goes through HTTPS_PROXY", both, "https", "example.com:443", "http://sp:3129"},
      {"https falls back to HTTP_PROXY", http_only, "https", "example.com", "http://hp:3128"},
      {"http never uses HTTPS_PROXY", https_only, "http", "example.com", ""},
      {"localhost bypasses", both, "http", "localhost:8080", ""},
      {"LOCALHOST bypasses", both, "https", "LOCALHOST", ""},
      {"127.0.0.1 bypasses", both, "http", "127.0.0.1:80", ""},
      {"all of 127/8 bypasses", both, "http", "127.3.2.1", ""},
      {"::1 bypasses", both, "http", "[::1]:8080", ""},
      {"mapped loopback bypasses", both, "http", "[::ffff:127.0.0.1]", ""},
      {"other address uses proxy", both, "http", "10.1.2.3:80", "http://hp:3128"},
      {"localhost.example is not localhost", both, "http", "localhost.example", "http://hp:3128"},
      {"NO_PROXY star", with_no_proxy(both, "*"), "https", "example.com", ""},
      {"NO_PROXY name matches itself", with_no_proxy(both, "a.test, example.com"), "http", "example.com", ""},
      {"NO_PROXY name matches subdomain", with_no_proxy(both, "example.com"), "http", "www.example.com", ""},
      {"NO_PROXY name is not a suffix match", with_no_proxy(both, "example.com"), "http", "badexample.com",
       "http://hp:3128"},
      {"NO_PROXY dot form: subdomains only", with_no_proxy(both, ".example.com"), "http", "example.com",
       "http://hp:3128"},
      {"NO_PROXY dot form matches subdomain", with_no_proxy(both, ".example.com"), "http", "a.b.example.com", ""},
      {"NO_PROXY star-dot form", with_no_proxy(both, "*.example.com"), "http", "x.example.com", ""},
      {"NO_PROXY letter case", with_no_proxy(both, "EXAMPLE.com"), "http", "Example.COM", ""},
      {"NO_PROXY port must match", with_no_proxy(both, "example.com:8080"), "http", "example.com",
       "http://hp:3128"},
      {"NO_PROXY port matches", with_no_proxy(both, "example.com:8080"), "http", "example.com:8080", ""},
      {"NO_PROXY port against default", with_no_proxy(both, "example.com:443"), "https", "example.com", ""},
      {"NO_PROXY address", with_no_proxy(both, "10.1.2.3"), "http", "10.1.2.3:81", ""},
      {"NO_PROXY CIDR", with_no_proxy(both, "10.0.0.0/8"), "http", "10.200.1.1", ""},
      {"NO_PROXY CIDR miss", with_no_proxy(both, "10.0.0.0/8"), "http", "11.0.0.1", "http://hp:3128"},
      {"NO_PROXY IPv6 CIDR", with_no_proxy(both, "fd00::/8"), "http", "[fd12::1]:80", ""},
      {"NO_PROXY empty pieces", with_no_proxy(both, " , ,other.test"), "http", "example.com", "http://hp:3128"},
      {"CGI refuses HTTP_PROXY for http", cgi(both), "http", "example.com", nullptr},
      {"CGI refuses even for exempt hosts", cgi(with_no_proxy(both, "*")), "http", "example.com", nullptr},
      {"CGI refuses even for localhost", cgi(both), "http", "localhost", nullptr},
      {"CGI allows HTTPS_PROXY", cgi(both), "https", "example.com", "http://sp:3129"},
      {"CGI refuses https falling back to HTTP_PROXY", cgi(http_only), "https", "example.com", nullptr},
      {"CGI without HTTP_PROXY is fine", cgi(https_only), "http", "example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseProxy(c.env, c.scheme, c.host);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text.find("REQUEST_METHOD"), std::string::npos) << got.error().text;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace velkor::upstream
