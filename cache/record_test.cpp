#include "cache/record.h"

#include <gtest/gtest.h>

#include "cache/memory_store.h"
#include "cache/test_support.h"

namespace velkor::cache {
namespace {

using testing::MakeRequest;

struct Answer {
  int major = 1, minor = 1;
  int status = 200;
  std::string text = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t length = -1;
  std::vector<std::string> te;
  bool close = false;
  bool uncompressed = false;
  std::vector<std::pair<std::string, std::string>> trailers;
};

http::Response Make(const Answer& a) {
  http::Response r;
  r.proto_major = a.major;
  r.proto_minor = a.minor;
  r.status = a.status;
  r.status_text = a.text;
  for (const auto& [k, v] : a.headers) r.headers.Add(k, v);
  r.content_length = a.length;
  r.transfer_encoding = a.te;
  r.close = a.close;
  r.uncompressed = a.uncompressed;
  for (const auto& [k, v] : a.trailers) r.trailers.Add(k, v);
  return r;
}

TEST(WriteRecordTest, GoldenBytes) {
  struct Case {
    const char* name;
    Answer answer;
    std::string method;
    std::string body;
    std::string want;
  } cases[] = {
      {"declared length, fields sorted, values cleaned",
       {.headers = {{"X-Session-No", "7"},
                    {"content-type", "text/plain"},
                    {"Content-Length", "5"},
                    {"B-Multi", "v1"},
                    {"B-Multi", " v2\r\nx\t"}},
        .length = 5},
       "GET", "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nB-Multi: v1\r\nB-Multi: v2  x\r\nContent-Type: text/plain\r\n"
       "X-Session-No: 7\r\n\r\nhello"},
      {"no declared length: the body runs to the end",
       {.headers = {{"Content-Type", "t"}}}, "GET", "abc",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: t\r\n\r\nabc"},
      {"decompressed body of no declared length", {.headers = {{"Content-Type", "t"}}, .uncompressed = true}, "GET",
       "abc", "HTTP/1.1 200 OK\r\nContent-Type: t\r\n\r\nabc"},
      {"close already listed by the answer",
       {.headers = {{"Connection", "keep-alive, close"}}, .length = 3, .close = true}, "GET", "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive, close\r\n\r\nabc"},
      {"HTTP/1.0 without length", {.minor = 0, .headers = {{"Content-Type", "t"}}, .close = true}, "GET", "abc",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: t\r\n\r\nabc"},
      {"chunked with trailers: one chunk",
       {.headers = {{"Content-Type", "t"}, {"Trailer", "X-A"}, {"Transfer-Encoding", "chunked"}},
        .length = 11,
        .te = {"chunked"},
        .trailers = {{"x-checksum", "abc"}, {"X-A", "1"}}},
       "GET", "hello world",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A,X-Checksum\r\nContent-Type: t\r\n\r\n"
       "b\r\nhello world\r\n0\r\nX-A: 1\r\nX-Checksum: abc\r\n\r\n"},
      {"chunked, empty body", {.headers = {{"Content-Type", "t"}}, .te = {"chunked"}}, "GET", "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: t\r\n\r\n0\r\n\r\n"},
      {"HEAD: no body, length kept", {.headers = {{"Content-Type", "t"}}, .length = 1234}, "HEAD", "",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: t\r\n\r\n"},
      {"HEAD chunked: no body at all", {.te = {"chunked"}}, "HEAD", "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"declared zero length", {.headers = {{"Content-Type", "t"}, {"Content-Length", "0"}}, .length = 0}, "GET", "",
       "HTTP/1.1 200 OK\r\nContent-Type: t\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD with declared zero length", {.headers = {{"Content-Type", "t"}}, .length = 0}, "HEAD", "",
       "HTTP/1.1 200 OK\r\nContent-Type: t\r\nContent-Length: 0\r\n\r\n"},
      {"204 gets no Content-Length: 0",
       {.status = 204, .text = "No Content", .headers = {{"Date", "d"}}, .length = 0}, "GET", "",
       "HTTP/1.1 204 No Content\r\nDate: d\r\n\r\n"},
      {"HTTP/2 answer without a reason", {.major = 2, .minor = 0, .text = "", .length = 2}, "GET", "hi",
       "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
      {"reason led by its code", {.status = 404, .text = "404 Gone Away", .length = 0}, "GET", "",
       "HTTP/1.1 404 Gone Away\r\nContent-Length: 0\r\n\r\n"},
      {"code without any phrase", {.status = 299, .text = "", .length = 0}, "GET", "",
       "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = writeRecord(Make(c.answer), c.method, c.body);
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    EXPECT_EQ(*rec, c.want);
  }
}

TEST(WriteRecordTest, Failures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string body;
  } cases[] = {
      {"body shorter than declared", {.length = 10}, "abc"},
      {"body longer than declared", {.length = 3}, "abcd"},
      {"declared length, empty body", {.length = 3}, ""},
      {"framing field as trailer", {.te = {"chunked"}, .trailers = {{"Content-Length", "3"}}}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(writeRecord(Make(c.answer), "GET", c.body).ok());
  }
}

class LoadRecordTest : public ::testing::Test {
 protected:
  std::unique_ptr<http::Response> Load(const std::string& record, const std::string& method = "GET") {
    store_.Set("k", record);
    auto req = MakeRequest(method, "http://example.com/x");
    return loadRecord(store_, "k", *req);
  }
  MemoryStore store_;
};

TEST_F(LoadRecordTest, RoundTripsAreStable) {
  struct Case {
    const char* name;
    Answer answer;
    std::string method;
    std::string body;
  } cases[] = {
      {"declared length", {.headers = {{"Content-Length", "5"}, {"Date", "d"}}, .length = 5}, "GET", "hello"},
      {"to the end", {.headers = {{"Date", "d"}}}, "GET", "hello"},
      {"chunked with trailers", {.te = {"chunked"}, .trailers = {{"X-Sum", "1"}}}, "GET", "hello"},
      // A name that cannot be written stays out of the Trailer list too.
      {"trailer name that is no token", {.te = {"chunked"}, .trailers = {{"Bad Name", "1"}, {"X-Sum", "2"}}}, "GET",
       "hello"},
      // Control characters in an upstream's values (libcurl passes them on)
      // are written as spaces, so that the record reads back.
      {"control characters in values",
       {.text = "O\x01K", .headers = {{"X-A", "a\x01" "b\x7f"}}, .te = {"chunked"}, .trailers = {{"X-Sum", "\x02"}}},
       "GET",
       "hello"},
      {"HEAD", {.headers = {{"Content-Length", "99"}}, .length = 99}, "HEAD", ""},
      {"zero length", {.headers = {{"Content-Length", "0"}}, .length = 0}, "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = writeRecord(Make(c.answer), c.method, c.body);
    ASSERT_TRUE(first.ok());
    auto loaded = Load(*first, c.method);
    ASSERT_NE(loaded, nullptr);
    auto body = http::ReadAll(*loaded->body);
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(*body, c.body);
    auto again = writeRecord(*loaded, c.method, *body);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
}

TEST_F(LoadRecordTest, ReadsFramingIntoTheResponse) {
  auto r = Load("HTTP/1.1 201 Made\r\nConnection: close\r\nContent-length: 3\r\nx-a: 1\r\n\r\nabc");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "Made");
  EXPECT_TRUE(r->close);
  EXPECT_FALSE(r->headers.Has("Connection"));
  EXPECT_EQ(r->headers.Get("Content-Length"), "3");
  EXPECT_EQ(r->content_length, 3);
  EXPECT_EQ(r->headers.Get("X-A"), "1");

  auto c = Load("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 9\r\n\r\n");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->transfer_encoding, std::vector<std::string>{"chunked"});
  EXPECT_FALSE(c->headers.Has("Transfer-Encoding"));
  EXPECT_EQ(*http::ReadAll(*c->body), "abc");
  EXPECT_EQ(c->trailers.Get("X-T"), "9");
}

TEST_F(LoadRecordTest, PragmaNoCacheWithoutCacheControl) {
  auto r = Load("HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->headers.Get("Cache-Control"), "no-cache");
  auto kept = Load("HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->headers.Get("Cache-Control"), "max-age=5");
}

TEST_F(LoadRecordTest, HeaderLinesLongerThanTheBuffer) {
  std::string long_value(10000, 'v');
  auto r = Load("HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->headers.Get("X-Long"), long_value);
  EXPECT_EQ(*http::ReadAll(*r->body), "ok");
}

TEST_F(LoadRecordTest, RecordsThatDoNotReadAreAbsent) {
  for (const char* bad : {"", "garbage\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/x.1 200 OK\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Load(bad), nullptr);
  }
  auto req = MakeRequest("GET", "http://example.com/x");
  EXPECT_EQ(loadRecord(store_, "never stored", *req), nullptr);
}

// Everything a stored response says, its body read to the end.
struct Seen {
  int status, proto_major, proto_minor;
  std::string status_text;
  std::vector<http::Headers::Entry> headers;
  int64_t content_length;
  std::vector<std::string> transfer_encoding;
  bool close;
  bool body_ok;
  std::string body;
  std::vector<http::Headers::Entry> trailers;
  bool operator==(const Seen&) const = default;
};

Seen SeeAll(http::Response& r) {
  auto body = http::ReadAll(*r.body);
  return Seen{r.status,
              r.proto_major,
              r.proto_minor,
              r.status_text,
              r.headers.entries(),
              r.content_length,
              r.transfer_encoding,
              r.close,
              body.ok(),
              body.ok() ? *body : std::string(),
              r.trailers.entries()};
}

// A record held in memory is answered from the head read at its first hit
// and kept beside it; the answer must be the one a read of the record as a
// stream gives, for every kind of record, and each answer a copy of its own.
TEST(KeptRecordHeadTest, AnswersAsAReadOfTheWholeRecord) {
  const std::string long_value(10000, 'v');
  struct Case {
    const char* name;
    std::string record;
    std::string method;
    bool kept;  // served from a kept head (its body is a plain slice of the bytes)
  } cases[] = {
      {"declared length", "HTTP/1.1 201 Made\r\nConnection: close\r\nContent-length: 3\r\nx-a: 1\r\n\r\nabc", "GET",
       true},
      {"bytes past the declared length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", "GET", true},
      {"to the end", "HTTP/1.1 200 OK\r\nDate: d\r\n\r\nhello", "GET", true},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HEAD", true},
      {"304", "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n\r\n", "GET", true},
      {"pragma", "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n", "GET", true},
      {"head longer than a buffer", "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 2\r\n\r\nok",
       "GET", true},
      {"chunked with trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 9\r\n\r\n",
       "GET", false},
      {"shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest(c.method, "http://example.com/x");
    testing::CountingStore streamed;  // hands records out as streams only
    streamed.Set("k", c.record);
    auto want = loadRecord(streamed, "k", *req);
    ASSERT_NE(want, nullptr);
    const Seen expected = SeeAll(*want);

    MemoryStore memory;
    memory.Set("k", c.record);
    auto first = loadRecord(memory, "k", *req);
    ASSERT_NE(first, nullptr);
    auto kept = memory.GetCached("k").parsed;
    ASSERT_NE(kept, nullptr);  // what was found is kept either way, so the next hit does not read the head again
    EXPECT_EQ(kept->kind == ParsedRecord::Kind::kSlice, c.kept);
    EXPECT_TRUE(SeeAll(*first) == expected);
    first->headers.Set("X-From-Cache", "1");  // the caller's own change to its answer
    auto second = loadRecord(memory, "k", *req);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(SeeAll(*second) == expected);
  }

  // A record that does not read is absent at every hit, and read only once.
  MemoryStore memory;
  memory.Set("k", "HTTP/1.1 2x0 OK\r\n\r\n");
  auto req = MakeRequest("GET", "http://example.com/x");
  EXPECT_EQ(loadRecord(memory, "k", *req), nullptr);
  auto kept = memory.GetCached("k").parsed;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->kind, ParsedRecord::Kind::kUnreadable);
  EXPECT_EQ(loadRecord(memory, "k", *req), nullptr);
  EXPECT_EQ(memory.GetCached("k").parsed, kept);
}

TEST(GatewayTimeoutTest, EmptyAnswerOfNoDeclaredLength) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    auto req = MakeRequest(method, "http://example.com/x");
    auto r = gatewayTimeoutResponse(*req);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(r->status_text, "Gateway Timeout");
    EXPECT_EQ(r->proto_major, 1);
    EXPECT_EQ(r->proto_minor, 1);
    EXPECT_TRUE(r->headers.empty());
    EXPECT_EQ(r->content_length, -1);
    ASSERT_NE(r->body, nullptr);
    EXPECT_EQ(*http::ReadAll(*r->body), "");
  }
  auto req = MakeRequest("GET", "http://example.com/x");
  EXPECT_EQ(*writeRecord(*gatewayTimeoutResponse(*req), "GET", ""),
            "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n");
}

TEST(MergeNotModifiedTest, EndToEndFieldsReplaceStoredOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> not_modified;
    std::vector<std::pair<std::string, std::string>> want_changed;  // name -> joined values after merge
    std::vector<std::string> want_absent;
    // A "Connection" field the upstream client took out of the 304's header.
    std::vector<std::string> connection = {};
  } cases[] = {
      {"fresh date and validators",
       {{"Date", "new"}, {"ETag", "\"2\""}, {"Cache-Control", "max-age=9"}},
       {{"Date", "new"}, {"Etag", "\"2\""}, {"Cache-Control", "max-age=9"}, {"X-From-Cache", "1"}},
       {}},
      {"hop-by-hop fields stay out",
       {{"Connection", "close, X-Foo"},
        {"X-Foo", "bar"},
        {"Keep-Alive", "timeout=5"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Te", "trailers"},
        {"Trailers", "x"},
        {"Proxy-Authenticate", "Basic"},
        {"X-Bar", "baz"}},
       {{"X-Bar", "baz"}, {"Date", "old"}},
       {"Connection", "X-Foo", "Keep-Alive", "Transfer-Encoding", "Upgrade", "Te", "Trailers", "Proxy-Authenticate"}},
      {"every value replaces", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, {{"Set-Cookie", "a=1|b=2"}}, {}},
      {"names listed by a Connection field taken out on arrival stay out",
       {{"X-Conn-Listed", "hop"}, {"X-Second", "hop"}, {"X-Other", "end"}, {"Date", "new"}},
       {{"X-Other", "end"}, {"Date", "new"}},
       {"X-Conn-Listed", "X-Second"},
       {"close, x-conn-listed", "x-second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response stored = Make({.headers = {{"Date", "old"},
                                              {"ETag", "\"1\""},
                                              {"Set-Cookie", "z=9"},
                                              {"X-From-Cache", "1"},
                                              {"Content-Length", "5"}},
                                  .length = 5});
    http::Response nm = Make({.status = 304, .text = "Not Modified", .headers = c.not_modified, .length = 0});
    nm.connection = c.connection;
    MergeNotModified(stored, nm);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.content_length, 5);
    EXPECT_EQ(stored.headers.Get("Content-Length"), "5");
    for (const auto& [name, joined] : c.want_changed) {
      std::string got;
      for (const auto& v : stored.headers.Values(name)) got += (got.empty() ? "" : "|") + v;
      EXPECT_EQ(got, joined) << name;
    }
    for (const auto& name : c.want_absent) EXPECT_FALSE(stored.headers.Has(name)) << name;
  }
}

}  // namespace
}  // namespace velkor::cache
