#include "upstream/answer_header.h"

#include <gtest/gtest.h>

namespace velkor::upstream {
namespace {

using Lines = std::vector<std::string>;

// The fields in stored order, one "Name: value" per value.
Lines Fields(const http::Headers& h) {
  Lines out;
  for (const auto& [name, values] : h.entries()) {
    for (const auto& v : values) out.push_back(name + ": " + v);
  }
  return out;
}

AnswerLines Feed(const Lines& lines) {
  AnswerLines a;
  for (const auto& l : lines) a.Feed(l);
  return a;
}

TEST(AnswerLines, Table) {
  struct Case {
    const char* name;
    Lines lines;  // as libcurl passes them, line ends included
    bool done;
    int major, minor, status;
    std::string text;
    Lines fields;
    Lines trailers;
  };
  const Case cases[] = {
      {"plain answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "X-A:  padded \t\r\n", "\r\n"},
       true, 1, 1, 200, "OK", {"Content-Length: 3", "X-A: padded"}, {}},
      {"interim answers are read and dropped",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n",
        "HTTP/1.1 201 Created\r\n", "Location: /x\r\n", "\r\n"},
       true, 1, 1, 201, "Created", {"Location: /x"}, {}},
      {"a reason with spaces; HTTP/1.0", {"HTTP/1.0 404 Not Found Here\r\n", "\r\n"}, true, 1, 0, 404,
       "Not Found Here", {}, {}},
      {"HTTP/2 has no reason", {"HTTP/2 204 \r\n", "x-h2: yes\r\n", "\r\n"}, true, 2, 0, 204, "", {"X-H2: yes"}, {}},
      {"a folded line continues the value before it",
       {"HTTP/1.1 200 OK\r\n", "X-Fold: one\r\n", " \t two\r\n", "\r\n"}, true, 1, 1, 200, "OK",
       {"X-Fold: one two"}, {}},
      {"fields that are no token or have no colon are dropped, and so are their folds",
       {"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n", " fold of bad\r\n", "no colon here\r\n", "[x]: y\r\n",
        "Good: 1\r\n", "\r\n"},
       true, 1, 1, 200, "OK", {"Good: 1"}, {}},
      {"repeated fields keep their order", {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n", "\r\n"},
       true, 1, 1, 200, "OK", {"Set-Cookie: a=1", "Set-Cookie: b=2"}, {}},
      {"trailers after the header; bad ones dropped",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "Digest: sha=1\r\n", "bad trailer\r\n",
        "\r\n"},
       true, 1, 1, 200, "OK", {"Transfer-Encoding: chunked"}, {"Digest: sha=1"}},
      {"a block not yet ended", {"HTTP/1.1 200 OK\r\n", "X: 1\r\n"}, false, 1, 1, 200, "OK", {"X: 1"}, {}},
      {"only an interim block", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, false, 1, 1, 100, "Continue", {}, {}},
      {"lines before a status line are ignored", {"junk\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, true, 1, 1, 200, "OK",
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLines a = Feed(c.lines);
    EXPECT_EQ(a.Done(), c.done);
    EXPECT_EQ(a.head().proto_major, c.major);
    EXPECT_EQ(a.head().proto_minor, c.minor);
    EXPECT_EQ(a.head().status, c.status);
    EXPECT_EQ(a.head().status_text, c.text);
    EXPECT_EQ(Fields(a.head().headers), c.fields);
    EXPECT_EQ(Fields(a.trailers()), c.trailers);
  }
}

TEST(FrameAnswer, Table) {
  struct Case {
    const char* name;
    Lines lines;
    std::string method;
    bool gzip;  // we asked for gzip
    // What the response says.
    bool gunzip;
    int64_t length;
    bool close;
    bool chunked;
    Lines fields;
    Lines connection = {};
  };
  const Case cases[] = {
      {"a length", {"HTTP/1.1 200 OK", "Content-Length: 5", ""}, "GET", false, false, 5, false, false,
       {"Content-Length: 5"}},
      {"chunked: the length goes, the coding is the framing's",
       {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 5", ""}, "GET", false, false, -1, false,
       true, {}},
      {"a coding other than chunked is no framing", {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip", ""}, "GET", false,
       false, -1, false, false, {}},
      {"HTTP/1.1 close: the field leaves, its names are kept",
       {"HTTP/1.1 200 OK", "Connection: close, X-Hop", "X-Hop: 1", ""}, "GET", false, false, -1, true, false,
       {"X-Hop: 1"}, {"close, X-Hop"}},
      {"HTTP/1.1 keep-alive stays", {"HTTP/1.1 200 OK", "Connection: keep-alive", ""}, "GET", false, false, -1, false,
       false, {"Connection: keep-alive"}},
      {"HTTP/1.0 closes unless kept alive", {"HTTP/1.0 200 OK", ""}, "GET", false, false, -1, true, false, {}},
      {"HTTP/1.0 kept alive", {"HTTP/1.0 200 OK", "Connection: keep-alive", ""}, "GET", false, false, -1, false,
       false, {"Connection: keep-alive"}},
      {"HTTP/1 Pragma: no-cache becomes a Cache-Control too", {"HTTP/1.1 200 OK", "Pragma: no-cache", ""}, "GET",
       false, false, -1, false, false, {"Pragma: no-cache", "Cache-Control: no-cache"}},
      {"HEAD keeps the declared length", {"HTTP/1.1 200 OK", "Content-Length: 99", ""}, "HEAD", false, false, 99,
       false, false, {"Content-Length: 99"}},
      {"204 has no body whatever it says", {"HTTP/1.1 204 No Content", "Content-Length: 7", ""}, "GET", true, false,
       0, false, false, {"Content-Length: 7"}},
      {"304 is not decoded", {"HTTP/1.1 304 Not Modified", "Content-Encoding: gzip", ""}, "GET", true, false, 0,
       false, false, {"Content-Encoding: gzip"}},
      {"gzip we asked for is decoded; the length is unknown then",
       {"HTTP/1.1 200 OK", "Content-Encoding: GZip", "Content-Length: 30", "Etag: \"x\"", ""}, "GET", true, true, -1,
       false, false, {"Etag: \"x\""}},
      {"gzip nobody asked us for is left alone", {"HTTP/1.1 200 OK", "Content-Encoding: gzip", ""}, "GET", false,
       false, -1, false, false, {"Content-Encoding: gzip"}},
      {"an empty gzip body is left alone", {"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Length: 0", ""},
       "GET", true, false, 0, false, false, {"Content-Encoding: gzip", "Content-Length: 0"}},
      {"other codings are left alone", {"HTTP/1.1 200 OK", "Content-Encoding: br", ""}, "GET", true, false, -1, false,
       false, {"Content-Encoding: br"}},
      {"HTTP/2 compares the coding as sent (lower case)", {"HTTP/2 200", "content-encoding: GZIP", ""}, "GET", true,
       false, -1, false, false, {"Content-Encoding: GZIP"}},
      {"HTTP/2 gzip", {"HTTP/2 200", "content-encoding: gzip", "content-length: 20", ""}, "GET", true, true, -1,
       false, false, {}},
      {"HTTP/2 ignores Connection", {"HTTP/2 200", "connection: close", ""}, "GET", false, false, -1, false, false,
       {"Connection: close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLines a = Feed(c.lines);
    ASSERT_TRUE(a.Done());
    const int status = a.head().status;
    http::Response resp;
    EXPECT_EQ(FrameAnswer(std::move(a.head()), c.method, c.gzip, resp), c.gunzip);
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(resp.request_method, c.method);
    EXPECT_EQ(resp.content_length, c.length);
    EXPECT_EQ(resp.close, c.close);
    EXPECT_EQ(resp.uncompressed, c.gunzip);
    EXPECT_EQ(resp.transfer_encoding, c.chunked ? Lines{"chunked"} : Lines{});
    EXPECT_EQ(Fields(resp.headers), c.fields);
    EXPECT_EQ(resp.connection, c.connection);
    EXPECT_EQ(resp.proto_minor, resp.proto_major >= 2 ? 0 : (c.lines[0].substr(0, 8) == "HTTP/1.0" ? 0 : 1));
  }
}

}  // namespace
}  // namespace velkor::upstream
