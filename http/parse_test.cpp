#include "http/parse.h"

#include <gtest/gtest.h>

namespace velkor::http {
namespace {

std::shared_ptr<BufferedReader> Reader(const std::string& bytes, size_t buf = 4096) {
  auto s = std::make_shared<MemoryStream>(std::make_shared<const std::string>(bytes));
  return std::make_shared<BufferedReader>(s.get(), buf, s);
}

TEST(ReadRequestTest, AbsoluteFormWithChunkedBodyThenNext) {
  auto r = Reader(
      "POST http://h:81/p?q HTTP/1.1\r\nHost: other\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: t\r\n\r\n"
      "GET /next HTTP/1.0\r\n\r\n",
      7);
  auto req = ReadRequest(r);
  ASSERT_TRUE(req.ok()) << req.error().text;
  EXPECT_EQ((*req)->method, "POST");
  EXPECT_EQ((*req)->url.String(), "http://h:81/p?q");
  EXPECT_EQ((*req)->host, "h:81");
  EXPECT_FALSE((*req)->headers.Has("Host"));
  EXPECT_FALSE((*req)->headers.Has("Transfer-Encoding"));
  EXPECT_EQ((*req)->content_length, -1);
  auto body = ReadAll(*(*req)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "abcde");
  auto next = ReadRequest(r);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ((*next)->url.path, "/next");
  EXPECT_TRUE((*next)->close);
  EXPECT_EQ((*next)->host, "");
  auto end = ReadRequest(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrorCode::kEndOfStream));
}

TEST(BufferedReaderTest, ReleasedBufferComesBackForTheNextRead) {
  auto r = Reader("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 16);
  ASSERT_TRUE(ReadRequest(r).ok());
  r->Release();  // something is still buffered: nothing is given back
  auto b = ReadRequest(r);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->url.path, "/b");
  r->Release();
  auto end = ReadRequest(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrorCode::kEndOfStream));
}

// Lines are handed out in place when they lie whole in the buffer and
// gathered when they span refills: every buffer size must read the same.
TEST(BufferedReaderTest, SameMessagesWhateverTheBufferSize) {
  const std::string requests =
      "GET http://example.test:8081/a/long/path?with=query HTTP/1.1\r\nHost: example.test:8081\r\n"
      "Accept:   text/html,  */*  \r\nX-Long-Field-Name-Beyond-Sixteen: value that is longer than sixteen\r\n"
      "X-Empty:\r\n\r\nHEAD /second HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string response =
      "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\nCache-Control: max-age=60, public\r\n\r\nhello";
  for (size_t buf = 1; buf <= requests.size() + 1; ++buf) {
    SCOPED_TRACE(buf);
    auto r = Reader(requests, buf);
    auto first = ReadRequest(r);
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ((*first)->method, "GET");
    EXPECT_EQ((*first)->target, "http://example.test:8081/a/long/path?with=query");
    EXPECT_EQ((*first)->proto_minor, 1);
    EXPECT_EQ((*first)->host, "example.test:8081");
    EXPECT_EQ((*first)->headers.Get("Accept"), "text/html,  */*");
    EXPECT_EQ((*first)->headers.Get("X-Long-Field-Name-Beyond-Sixteen"), "value that is longer than sixteen");
    EXPECT_TRUE((*first)->headers.Has("X-Empty"));
    auto second = ReadRequest(r);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ((*second)->method, "HEAD");
    EXPECT_EQ((*second)->url.path, "/second");
    EXPECT_FALSE((*second)->close);
    EXPECT_TRUE(ReadRequest(r).error().Is(ErrorCode::kEndOfStream));

    auto resp = ReadResponse(Reader(response, buf), "GET");
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ((*resp)->status, 203);
    EXPECT_EQ((*resp)->status_text, "Non-Authoritative Information");
    EXPECT_EQ((*resp)->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ((*resp)->headers.Get("Cache-Control"), "max-age=60, public");
    EXPECT_EQ(*ReadAll(*(*resp)->body), "hello");
  }
}

// The Host field, in any letter case and anywhere in a block of any size,
// names the request's host (unless the target has one) and is not left
// among the fields; the other fields keep their order.
TEST(ReadRequestTest, HostIsTakenOutOfAnyBlock) {
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string host;
    int fields;
  } cases[] = {
      {"origin form, lower case", "GET / HTTP/1.1\r\nhost: a.test\r\n" + fields(3) + "\r\n", "a.test", 3},
      {"after many fields", "GET / HTTP/1.1\r\n" + fields(100) + "HOST: b.test:81\r\n" + fields(0) + "\r\n",
       "b.test:81", 100},
      {"absolute form wins", "GET http://c.test/ HTTP/1.1\r\n" + fields(50) + "Host: other\r\n\r\n", "c.test", 50},
      {"none", "GET / HTTP/1.1\r\n" + fields(40) + "\r\n", "", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ReadRequest(Reader(c.in));
    ASSERT_TRUE(req.ok()) << req.error().text;
    EXPECT_EQ((*req)->host, c.host);
    const Headers& h = (*req)->headers;
    EXPECT_FALSE(h.Has("Host"));
    ASSERT_EQ(h.entries().size(), static_cast<size_t>(c.fields));
    for (int i = 0; i < c.fields; ++i) {
      EXPECT_EQ(h.entries()[static_cast<size_t>(i)].first, "X-F" + std::to_string(i));
      EXPECT_EQ(h.Get("x-f" + std::to_string(i)), std::to_string(i));
    }
  }
}

TEST(ReadRequestTest, BadInput) {
  struct Case {
    const char* name;
    std::string in;
    ErrorCode want;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", ErrorCode::kMalformed},
      {"bad version", "GET / HTTP/x\r\n\r\n", ErrorCode::kMalformed},
      {"space in name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ErrorCode::kMalformed},
      {"no colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", ErrorCode::kMalformed},
      {"continuation", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ErrorCode::kMalformed},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ErrorCode::kMalformed},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ErrorCode::kMalformed},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ErrorCode::kMalformed},
      {"cut header", "GET / HTTP/1.1\r\nA: b", ErrorCode::kUnexpectedEof},
      {"too large", "GET / HTTP/1.1\r\nA: " + std::string(2 << 20, 'x') + "\r\n\r\n", ErrorCode::kTooLarge},
      {"two hosts, any spelling", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhOST: b\r\n\r\n", ErrorCode::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ReadRequest(Reader(c.in));
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().code, c.want) << req.error().text;
  }
}

TEST(ReadRequestTest, BadChunkFraming) {
  for (std::string body : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n", "3\r\nab",
                           // Trailer lines follow the rules of header lines.
                           "3\r\nabc\r\n0\r\nBad Name: v\r\n\r\n", "3\r\nabc\r\n0\r\n: v\r\n\r\n",
                           "3\r\nabc\r\n0\r\nX-A: a\x01b\r\n\r\n", "3\r\nabc\r\n0\r\nno colon\r\n\r\n"}) {
    SCOPED_TRACE(body);
    auto req = ReadRequest(Reader("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    ASSERT_TRUE(req.ok());
    EXPECT_FALSE(ReadAll(*(*req)->body).ok());
  }
}

TEST(ReadResponseTest, FramingAndConnection) {
  auto resp = ReadResponse(Reader("HTTP/1.1 200 Everything fine\r\nConnection: close\r\nContent-Length: 3\r\n"
                                  "Pragma: no-cache\r\n\r\nabcdef"),
                           "GET");
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->status_text, "Everything fine");
  EXPECT_TRUE((*resp)->close);
  EXPECT_FALSE((*resp)->headers.Has("Connection"));
  EXPECT_EQ((*resp)->headers.Get("Content-Length"), "3");
  EXPECT_EQ((*resp)->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(*ReadAll(*(*resp)->body), "abc");

  auto head = ReadResponse(Reader("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), "HEAD");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)->content_length, 10);
  EXPECT_EQ(*ReadAll(*(*head)->body), "");

  auto eof = ReadResponse(Reader("HTTP/1.0 200 OK\r\n\r\nto the end"), "GET");
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ((*eof)->content_length, -1);
  EXPECT_EQ(*ReadAll(*(*eof)->body), "to the end");

  auto chunked = ReadResponse(
      Reader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n4\r\nabcd\r\n0\r\nA: b\r\n\r\n"),
      "GET");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ((*chunked)->transfer_encoding, std::vector<std::string>{"chunked"});
  EXPECT_FALSE((*chunked)->headers.Has("Content-Length"));
  EXPECT_EQ(*ReadAll(*(*chunked)->body), "abcd");

  for (const char* bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTX/1.1 200 OK\r\n\r\n", "HTTP/1.1 2000\r\n\r\n", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadResponse(Reader(bad), "GET").ok());
  }
}

}  // namespace
}  // namespace velkor::http
