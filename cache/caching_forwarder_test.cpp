#include "cache/caching_forwarder.h"

#include <gtest/gtest.h>

#include "cache/test_support.h"

namespace velkor::cache {
namespace {

using testing::CountingStore;
using testing::FakeUpstream;
using testing::MakeRequest;
using testing::Scripted;
using testing::Served;
using testing::ServeOptions;
using testing::TempDir;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kUrl[] = "http://example.com/x";
constexpr char kHeadKey[] = "HEAD http://example.com/x";
const http::Clock::time_point kNow = http::Clock::from_time_t(1709802303);  // Thu, 07 Mar 2024 09:05:03 GMT
const char kLastModified[] = "Mon, 01 Jan 2024 00:00:00 GMT";

std::string DateAgo(int seconds) { return http::FormatRfc1123(kNow - std::chrono::seconds(seconds)); }

// A GET record: status 200, the given fields, a declared length.
std::string GetRecord(const std::string& fields, const std::string& body = "stored") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

// A record with validators whose freshness ends 60 s after its date.
std::string ValidatedRecord(int age, const std::string& more = "") {
  return GetRecord("Cache-Control: max-age=60\r\nDate: " + DateAgo(age) + "\r\nEtag: \"v1\"\r\nLast-Modified: " +
                   kLastModified + "\r\n" + more);
}

class ForwardTest : public ::testing::Test {
 protected:
  explicit ForwardTest(bool mark_hits = true, size_t spill_threshold = 1 << 20,
                       std::shared_ptr<RecordStore> store = nullptr) {
    counting_ = std::make_shared<CountingStore>();
    store_ = store ? store : counting_;
    CachingForwarder::Options o;
    o.SpillDir = spill_.path();
    o.SpillThreshold = spill_threshold;
    o.Now = [this] { return now_; };
    fwd_ = std::make_unique<CachingForwarder>(store_, mark_hits, upstream_, o);
  }

  Result<Served> Send(const std::string& method, Fields headers = {}, const ServeOptions& opt = {},
                      const std::string& url = kUrl, std::string body = "") {
    auto req = MakeRequest(method, url, std::move(headers), std::move(body));
    return testing::Serve(*fwd_, *req, opt);
  }
  Served MustSend(const std::string& method, Fields headers = {}, const ServeOptions& opt = {},
                  const std::string& url = kUrl) {
    auto r = Send(method, std::move(headers), opt, url);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? std::move(*r) : Served{};
  }
  void Seed(const std::string& key, const std::string& record) {
    counting_->Set(key, record);
    counting_->ResetCounts();
  }
  std::string Record(const std::string& key = kUrl) { return counting_->Record(key); }
  size_t SentCount() { return upstream_->Sent().size(); }
  testing::SentRequest LastSent() { return upstream_->Sent().back(); }

  http::Clock::time_point now_ = kNow;
  TempDir spill_;
  std::shared_ptr<FakeUpstream> upstream_ = std::make_shared<FakeUpstream>();
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<RecordStore> store_;
  std::unique_ptr<CachingForwarder> fwd_;
};

TEST_F(ForwardTest, FreshRecordAnswersUpToTheExactLifetime) {
  struct Case {
    int age;
    bool fresh;
  } cases[] = {{0, true}, {30, true}, {59, true}, {60, false}, {600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    Seed(kUrl, ValidatedRecord(c.age));
    size_t before = SentCount();
    if (!c.fresh) upstream_->Push({.status = 304, .headers = {{"Date", DateAgo(0)}}});
    Served s = MustSend("GET");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "stored");
    EXPECT_EQ(s.headers.Get("X-From-Cache"), "1");
    EXPECT_EQ(SentCount() - before, c.fresh ? 0u : 1u);
    if (c.fresh) {
      // Nothing stored or deleted for a fresh answer.
      EXPECT_EQ(counting_->sets + counting_->stream_sets + counting_->deletes, 0);
    }
  }
}

TEST_F(ForwardTest, HitsAreUnmarkedWhenMarkingIsOff) {
  fwd_ = std::make_unique<CachingForwarder>(store_, false, upstream_, CachingForwarder::Options{spill_.path()});
  Seed(kUrl, GetRecord("Cache-Control: max-age=600\r\nDate: " + http::FormatRfc1123(http::Clock::now()) + "\r\n"));
  Served s = MustSend("GET");
  EXPECT_EQ(s.body, "stored");
  EXPECT_FALSE(s.headers.Has("X-From-Cache"));
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(ForwardTest, StaleGetRevalidatedWith304IsMergedAndRecordedAgain) {
  Seed(kUrl, ValidatedRecord(120, "X-Old: kept\r\n"));
  upstream_->Push({.status = 304,
                   .headers = {{"Date", DateAgo(0)}, {"Cache-Control", "max-age=300"}, {"Connection", "close, X-Hop"},
                               {"X-Hop", "h"}, {"X-New", "n"}}});
  auto req = MakeRequest("GET", kUrl, {{"Accept", "*/*"}});
  auto got = testing::Serve(*fwd_, *req, {.session = "17"});
  ASSERT_TRUE(got.ok());
  // The upstream was asked with the record's validators; the client's own
  // request object was not touched.
  auto sent = LastSent();
  EXPECT_EQ(sent.headers.Get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(sent.headers.Get("If-Modified-Since"), kLastModified);
  EXPECT_EQ(sent.headers.Get("Accept"), "*/*");
  EXPECT_FALSE(req->headers.Has("If-None-Match"));
  EXPECT_FALSE(req->headers.Has("If-Modified-Since"));
  // The client gets the record with the 304's end-to-end fields.
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "stored");
  EXPECT_EQ(got->headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(got->headers.Get("Cache-Control"), "max-age=300");
  EXPECT_EQ(got->headers.Get("X-New"), "n");
  EXPECT_EQ(got->headers.Get("X-Old"), "kept");
  EXPECT_FALSE(got->headers.Has("X-Hop"));
  // The record was written again once the body was read.
  EXPECT_EQ(Record(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nCache-Control: max-age=300\r\nDate: " + DateAgo(0) +
                          "\r\nEtag: \"v1\"\r\nLast-Modified: " + kLastModified +
                          "\r\nX-From-Cache: 1\r\nX-New: n\r\nX-Old: kept\r\nX-Session-No: 17\r\n\r\nstored");
  // And it is fresh now.
  size_t before = SentCount();
  EXPECT_EQ(MustSend("GET").body, "stored");
  EXPECT_EQ(SentCount(), before);
}

TEST_F(ForwardTest, StaleHeadRevalidatedWith304AnswersWithTheRecordsStatus) {
  Seed(kHeadKey, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDate: " + DateAgo(3600) + "\r\nEtag: \"h1\"\r\n\r\n");
  upstream_->Push({.status = 304, .headers = {{"Date", DateAgo(0)}, {"Cache-Control", "max-age=60"}}});
  auto req = MakeRequest("HEAD", kUrl);
  auto r = fwd_->Forward(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(LastSent().headers.Get("If-None-Match"), "\"h1\"");
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->content_length, 1234);
  EXPECT_EQ((*r)->headers.Get("Cache-Control"), "max-age=60");
  EXPECT_EQ((*r)->headers.Get("X-From-Cache"), "1");
  // HEAD records are written during forwarding, before any hook has run.
  EXPECT_EQ(Record(kHeadKey), "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nCache-Control: max-age=60\r\nDate: " +
                                  DateAgo(0) + "\r\nEtag: \"h1\"\r\nX-From-Cache: 1\r\n\r\n");
  (*r)->CloseBody();
  size_t before = SentCount();
  Served again = MustSend("HEAD");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.content_length, 1234);
  EXPECT_EQ(SentCount(), before);
}

TEST_F(ForwardTest, ClientsOwnConditionalRequestGets304ThatIsNotRecorded) {
  upstream_->Push({.status = 304, .headers = {{"Etag", "\"c1\""}, {"Cache-Control", "max-age=60"}}});
  Served first = MustSend("GET", {{"If-None-Match", "\"c1\""}});
  EXPECT_EQ(first.status, 304);
  EXPECT_EQ(LastSent().headers.Get("If-None-Match"), "\"c1\"");
  EXPECT_FALSE(counting_->Has(kUrl));
  // The next client's plain GET gets the full answer, not that 304.
  upstream_->Push({.status = 200, .headers = {{"Etag", "\"c1\""}, {"Cache-Control", "max-age=60"}}, .body = "full"});
  Served second = MustSend("GET");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "full");
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_NE(Record().find("\r\n\r\nfull"), std::string::npos);
}

TEST_F(ForwardTest, A304MergesOnlyWhenItAnswersTheRecordsValidators) {
  struct Case {
    const char* name;
    std::string record_extra;
    Fields request;
    bool merged;
  } cases[] = {
      {"no-cache with the record's own validator", "", {{"Cache-Control", "no-cache"}, {"If-None-Match", "\"v1\""}},
       true},
      {"no-cache with another validator", "", {{"Cache-Control", "no-cache"}, {"If-None-Match", "\"other\""}}, false},
      {"no-cache with another date", "",
       {{"Cache-Control", "no-cache"}, {"If-Modified-Since", "Tue, 02 Jan 2024 00:00:00 GMT"}}, false},
      {"another variant", "Vary: Accept-Language\r\nX-Varied-Accept-Language: de\r\n",
       {{"Accept-Language", "en"}, {"If-None-Match", "\"v1\""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(kUrl, ValidatedRecord(0, c.record_extra));
    upstream_->Push({.status = 304, .headers = {{"Date", DateAgo(0)}, {"X-New", "n"}}});
    Served s = MustSend("GET", c.request);
    if (c.merged) {
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, "stored");
      EXPECT_EQ(s.headers.Get("X-From-Cache"), "1");
      EXPECT_NE(Record().find("X-New: n"), std::string::npos);
    } else {
      // The 304 belongs to the client that asked; the record is dropped.
      EXPECT_EQ(s.status, 304);
      EXPECT_EQ(s.body, "");
      EXPECT_FALSE(counting_->Has(kUrl));
    }
  }
}

TEST_F(ForwardTest, RevalidationAnsweredWith200Or404) {
  Seed(kUrl, ValidatedRecord(120));
  upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=60"}, {"Date", DateAgo(0)}}, .body = "new"});
  Served s = MustSend("GET");
  EXPECT_EQ(s.body, "new");
  EXPECT_FALSE(s.headers.Has("X-From-Cache"));
  EXPECT_EQ(counting_->deletes, 0);
  EXPECT_EQ(Record(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nCache-Control: max-age=60\r\nDate: " + DateAgo(0) +
                          "\r\nX-Session-No: 1\r\n\r\nnew");

  Seed(kUrl, ValidatedRecord(120));
  upstream_->Push({.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "gone"});
  upstream_->on_forward = [&](const http::Request&) { EXPECT_TRUE(counting_->Has(kUrl)); };
  auto req = MakeRequest("GET", kUrl);
  auto r = fwd_->Forward(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status, 404);
  EXPECT_FALSE(counting_->Has(kUrl));  // deleted when the 404 came
  EXPECT_EQ(*http::ReadAll(*(*r)->body), "gone");
  EXPECT_EQ(Record(), "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\ngone");
}

// A chunked upstream body whose trailer section, like the upstream client's,
// is known only once the body has been read to its end.
std::function<std::unique_ptr<http::BodyReader>()> ChunkedWithTrailer(const std::string& body,
                                                                      const std::string& trailer) {
  return [=] {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    std::string wire = body.empty() ? "" : size + ("\r\n" + body) + "\r\n";
    wire += "0\r\n" + trailer + "\r\n";
    auto stream = std::make_shared<http::MemoryStream>(std::make_shared<const std::string>(wire));
    return std::make_unique<http::ChunkedBody>(std::make_shared<http::BufferedReader>(stream.get(), 4096, stream));
  };
}

// Whatever wraps the answer's body on its way to the record, the trailer
// fields that follow the body reach the record, as on a plain miss.
TEST_F(ForwardTest, TrailersAfterTheBodyReachTheRecordOnEveryPath) {
  const std::string fresh_date = DateAgo(0);
  const std::string chunked_record =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\nCache-Control: no-cache\r\n"
      "Date: " + DateAgo(120) + "\r\nEtag: \"v1\"\r\n\r\n6\r\nstored\r\n0\r\nX-Checksum: old\r\n\r\n";
  struct Case {
    const char* name;
    std::string seeded;  // empty: no record
    Scripted answer;
    std::string want_body;
    std::string want_trailer;
  } cases[] = {
      {"miss", "",
       {.headers = {{"Date", fresh_date}}, .chunked = true, .make_body = ChunkedWithTrailer("new", "X-Checksum: n1\r\n")},
       "new", "X-Checksum: n1"},
      {"revalidation answered with 200", ValidatedRecord(120),
       {.headers = {{"Date", fresh_date}}, .chunked = true, .make_body = ChunkedWithTrailer("new", "X-Checksum: n2\r\n")},
       "new", "X-Checksum: n2"},
      {"revalidation answered with 304: the record's own trailer stays", chunked_record,
       {.status = 304, .headers = {{"Date", fresh_date}}}, "stored", "X-Checksum: old"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seeded.empty()) {
      counting_->Delete(kUrl);
    } else {
      Seed(kUrl, c.seeded);
    }
    upstream_->Push(std::move(c.answer));
    Served s = MustSend("GET", {}, {.tunnel = true});
    EXPECT_EQ(s.body, c.want_body);
    const std::string rec = Record();
    EXPECT_NE(rec.find("\r\nTrailer: X-Checksum\r\n"), std::string::npos) << rec;
    EXPECT_TRUE(rec.ends_with("\r\n0\r\n" + c.want_trailer + "\r\n\r\n")) << rec;
  }
}

TEST_F(ForwardTest, StaleIfError) {
  struct Case {
    const char* name;
    std::string method;
    std::string record_cc;
    int age;
    Scripted upstream;
    bool record_answers;
  } cases[] = {
      {"no value, upstream fails", "GET", "stale-if-error", 3600, {.error = Error::Msg("dial tcp: refused")}, true},
      {"no value, upstream 503", "GET", "stale-if-error", 3600, {.status = 503, .body = "busy"}, true},
      {"limit inside", "GET", "max-age=10, stale-if-error=60", 30, {.error = Error::Msg("dial tcp: refused")}, true},
      {"limit past", "GET", "stale-if-error=60", 90, {.error = Error::Msg("dial tcp: refused")}, false},
      {"HEAD is never answered stale", "HEAD", "stale-if-error", 3600, {.error = Error::Msg("dial tcp: refused")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = c.method == "GET" ? kUrl : kHeadKey;
    Seed(key, GetRecord("Cache-Control: " + c.record_cc + "\r\nDate: " + DateAgo(c.age) + "\r\n"));
    upstream_->Push(c.upstream);
    auto r = Send(c.method);
    if (c.record_answers) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "stored");
      EXPECT_EQ(r->headers.Get("X-From-Cache"), "1");
      EXPECT_EQ(counting_->sets + counting_->stream_sets + counting_->deletes, 0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "dial tcp: refused");  // the upstream's own error
      EXPECT_FALSE(counting_->Has(key));
    }
  }
}

TEST_F(ForwardTest, ServerErrorWithoutStaleIfErrorReplacesTheRecord) {
  Seed(kUrl, ValidatedRecord(120));
  upstream_->Push({.status = 503, .body = "busy"});
  upstream_->on_forward = [&](const http::Request&) { upstream_->on_forward = nullptr; };
  auto req = MakeRequest("GET", kUrl);
  auto r = fwd_->Forward(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status, 503);
  EXPECT_FALSE(counting_->Has(kUrl));
  EXPECT_EQ(*http::ReadAll(*(*r)->body), "busy");
  EXPECT_EQ(Record(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
}

TEST_F(ForwardTest, OnlyIfCached) {
  // Without a record: 504, nothing upstream; GET and HEAD record it.
  Served get = MustSend("GET", {{"Cache-Control", "only-if-cached"}});
  EXPECT_EQ(get.status, 504);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(Record(), "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nX-Session-No: 1\r\n\r\n");
  Served head = MustSend("HEAD", {{"Cache-Control", "only-if-cached"}});
  EXPECT_EQ(head.status, 504);
  EXPECT_EQ(Record(kHeadKey), "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n");
  Served post = MustSend("POST", {{"Cache-Control", "only-if-cached"}});
  EXPECT_EQ(post.status, 504);
  EXPECT_FALSE(counting_->Has("POST http://example.com/x"));
  EXPECT_EQ(SentCount(), 0u);

  // A record without Date answers at any age.
  Seed(kUrl, GetRecord("Etag: \"v1\"\r\n"));
  Served hit = MustSend("GET", {{"Cache-Control", "only-if-cached"}});
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "stored");
  EXPECT_EQ(hit.headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(SentCount(), 0u);

  // A record of another variant does not: the request goes upstream as is.
  Seed(kUrl, GetRecord("Vary: Accept-Language\r\nX-Varied-Accept-Language: de\r\nEtag: \"v1\"\r\n"));
  upstream_->Push({.status = 200, .body = "en"});
  Served other = MustSend("GET", {{"Cache-Control", "only-if-cached"}, {"Accept-Language", "en"}});
  EXPECT_EQ(other.body, "en");
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_FALSE(LastSent().headers.Has("If-None-Match"));
}

TEST_F(ForwardTest, UnsafeMethodsAndRangeDeleteTheirOwnKeyFirst) {
  Seed(kUrl, ValidatedRecord(0));
  Seed(kHeadKey, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nCache-Control: max-age=60\r\nDate: " + DateAgo(0) +
                     "\r\n\r\n");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    counting_->ResetCounts();
    std::string key = std::string(method) + " " + kUrl;
    upstream_->on_forward = [&](const http::Request&) { EXPECT_EQ(counting_->deleted, std::vector<std::string>{key}); };
    upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=60"}}, .body = "done"});
    auto r = Send(method, {}, {}, kUrl, "payload");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(LastSent().body, "payload");
    EXPECT_EQ(counting_->deleted, (std::vector<std::string>{key, key}));
  }
  upstream_->on_forward = nullptr;
  // The URL's GET and HEAD records stay and keep answering.
  size_t before = SentCount();
  EXPECT_EQ(MustSend("GET").headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(MustSend("HEAD").headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(SentCount(), before);

  // A ranged GET deletes the GET record before going upstream and is not recorded.
  counting_->ResetCounts();
  upstream_->on_forward = [&](const http::Request&) { EXPECT_FALSE(counting_->Has(kUrl)); };
  upstream_->Push({.status = 206, .headers = {{"Content-Range", "bytes 0-1/6"}}, .body = "st"});
  Served part = MustSend("GET", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "st");
  EXPECT_FALSE(counting_->Has(kUrl));
  EXPECT_EQ(counting_->sets + counting_->stream_sets, 0);
}

TEST_F(ForwardTest, NotRecorded) {
  struct Case {
    const char* name;
    Fields request;
    Fields answer;
  } cases[] = {
      {"request no-store", {{"Cache-Control", "no-store"}}, {{"Cache-Control", "max-age=60"}}},
      {"answer no-store", {}, {{"Cache-Control", "max-age=60, no-store"}}},
      // The cache is shared by every client: a private answer and an answer
      // to a request with credentials would reach other users.
      {"answer private", {}, {{"Cache-Control", "private, max-age=60"}}},
      {"answer private with a value", {}, {{"Cache-Control", "private=\"Set-Cookie\", max-age=60"}}},
      {"credentials", {{"Authorization", "Bearer t0ken"}}, {{"Cache-Control", "max-age=60"}}},
      {"credentials, no directives", {{"Authorization", "Basic dTpw"}}, {}},
      // One user's session cookie would be served to the next.
      {"cookie with max-age", {}, {{"Set-Cookie", "session=user1"}, {"Cache-Control", "max-age=600"}}},
      {"cookie, no directives", {}, {{"Set-Cookie", "session=user1"}}},
      {"cookie with must-revalidate", {}, {{"Set-Cookie", "session=user1"}, {"Cache-Control", "must-revalidate"}}},
      {"cookie with Expires", {}, {{"Set-Cookie", "session=user1"}, {"Expires", "Thu, 01 Jan 2099 00:00:00 GMT"}}},
      {"cookie in lower case", {}, {{"set-cookie", "session=user1"}, {"Cache-Control", "max-age=600"}}},
      {"cookie, public and private", {}, {{"Set-Cookie", "s=1"}, {"Cache-Control", "public, private, max-age=60"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      std::string key = std::string(method) == "GET" ? kUrl : kHeadKey;
      Seed(key, GetRecord("Date: " + DateAgo(600) + "\r\n", std::string(method) == "GET" ? "stored" : ""));
      upstream_->Push({.status = 200, .headers = c.answer, .body = "secret"});
      Served s = MustSend(method, c.request);
      EXPECT_EQ(s.status, 200);
      if (std::string(method) == "GET") {
        EXPECT_EQ(s.body, "secret");
      }
      EXPECT_FALSE(counting_->Has(key));
      EXPECT_EQ(counting_->sets + counting_->stream_sets, 0);
    }
  }
}

// Inside a tunnel the URL names the tunnel's host while the client's Host
// goes upstream as sent: a Host naming another site gets that site's answer,
// which must neither be recorded under the URL nor be answered by its record.
TEST_F(ForwardTest, HostNamingAnotherAuthorityIsNeverAnsweredNorRecorded) {
  struct Case {
    const char* name;
    std::string url;
    std::string host;
    bool same;
  } cases[] = {
      {"same host", "https://example.com:443/x", "example.com:443", true},
      {"default port left out", "https://example.com:443/x", "example.com", true},
      {"letter case", "https://example.com:443/x", "EXAMPLE.Com:443", true},
      {"no Host", "https://example.com:443/x", "", true},
      {"plain request, default port written", "http://example.com/x", "example.com:80", true},
      {"another site", "https://example.com:443/x", "attacker.example", false},
      {"another port", "https://example.com:443/x", "example.com:8443", false},
      {"a name that only begins alike", "https://example.com:443/x", "example.com.attacker.example", false},
      {"the other scheme's default port", "https://example.com:443/x", "example.com:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = GetRecord("Cache-Control: max-age=600\r\nDate: " + DateAgo(10) + "\r\n");
    Seed(c.url, record);
    const size_t sent_before = SentCount();
    if (!c.same) {
      upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=600"}, {"Date", DateAgo(0)}},
                       .body = "another site's page"});
    }
    auto req = testing::MakeRequest("GET", c.url);
    req->host = c.host;
    auto served = testing::Serve(*fwd_, *req, {.tunnel = true});
    ASSERT_TRUE(served.ok()) << served.error().text;
    if (c.same) {
      EXPECT_EQ(served->body, "stored");
      EXPECT_EQ(served->headers.Get("X-From-Cache"), "1");
      EXPECT_EQ(SentCount(), sent_before);
    } else {
      EXPECT_EQ(served->body, "another site's page");
      EXPECT_FALSE(served->headers.Has("X-From-Cache"));
      EXPECT_EQ(SentCount(), sent_before + 1);
    }
    // The URL's record is the one it was, untouched.
    EXPECT_EQ(Record(c.url), record);
    EXPECT_EQ(counting_->sets + counting_->stream_sets, 0);
    EXPECT_EQ(counting_->deletes, 0);
  }

  // Kept out of the records, such a request is still a request without
  // one: "only-if-cached" gets the 504 and nothing goes upstream.
  const std::string url = "https://example.com:443/x";
  const std::string record = GetRecord("Cache-Control: max-age=600\r\nDate: " + DateAgo(10) + "\r\n");
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    Seed(url, record);
    const size_t sent_before = SentCount();
    auto req = testing::MakeRequest(method, url, {{"Cache-Control", "max-age=0, only-if-cached"}});
    req->host = "attacker.example";
    auto served = testing::Serve(*fwd_, *req, {.tunnel = true});
    ASSERT_TRUE(served.ok()) << served.error().text;
    EXPECT_EQ(served->status, 504);
    EXPECT_EQ(served->body, "");
    EXPECT_EQ(SentCount(), sent_before);
    EXPECT_EQ(Record(url), record);
    EXPECT_EQ(counting_->sets + counting_->stream_sets + counting_->deletes, 0);
  }
}

TEST_F(ForwardTest, CredentialsOrCookiesWithAnAnswerFitForSharingAreRecorded) {
  struct Case {
    const char* name;
    Fields request;
    Fields answer;
  } cases[] = {
      {"credentials, public", {{"Authorization", "Bearer t0ken"}}, {{"Cache-Control", "public, max-age=60"}}},
      {"credentials, must-revalidate", {{"Authorization", "Bearer t0ken"}}, {{"Cache-Control", "must-revalidate"}}},
      {"credentials, s-maxage", {{"Authorization", "Bearer t0ken"}}, {{"Cache-Control", "s-maxage=60"}}},
      {"cookie, public", {}, {{"Set-Cookie", "theme=dark"}, {"Cache-Control", "public, max-age=60"}}},
      {"cookie, s-maxage", {}, {{"Set-Cookie", "theme=dark"}, {"Cache-Control", "s-maxage=60"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counting_->Delete(kUrl);
    upstream_->Push({.status = 200, .headers = c.answer, .body = "shared"});
    MustSend("GET", c.request);
    EXPECT_NE(Record().find("\r\n\r\nshared"), std::string::npos);
  }
}

// A record that sets a cookie without being fit for sharing (made by an
// earlier version) answers no one, however fresh: the request goes
// upstream, and the record goes with the answer that is not recorded.
TEST_F(ForwardTest, RecordWithACookieNotFitForSharingDoesNotAnswer) {
  const std::string fresh = "Cache-Control: max-age=600\r\nDate: " + DateAgo(0) + "\r\n";
  Seed(kUrl, GetRecord(fresh + "Set-Cookie: session=user1\r\n", "user1's page"));
  upstream_->Push({.status = 200, .headers = {{"Set-Cookie", "session=user2"}}, .body = "user2's page"});
  Served s = MustSend("GET");
  EXPECT_EQ(s.body, "user2's page");
  EXPECT_EQ(s.headers.Get("Set-Cookie"), "session=user2");
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_FALSE(counting_->Has(kUrl));

  // One declared public still answers.
  Seed(kUrl, GetRecord("Cache-Control: public, max-age=600\r\nDate: " + DateAgo(0) + "\r\nSet-Cookie: theme=dark\r\n"));
  Served hit = MustSend("GET");
  EXPECT_EQ(hit.body, "stored");
  EXPECT_EQ(hit.headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(SentCount(), 1u);
}

TEST_F(ForwardTest, VaryKeepsVariantsApart) {
  const Fields answer = {{"Vary", "Accept-Language"}, {"Cache-Control", "max-age=60"}, {"Date", DateAgo(0)},
                         {"Etag", "\"de\""}};
  upstream_->Push({.status = 200, .headers = answer, .body = "Hallo"});
  Served de = MustSend("GET", {{"Accept-Language", "de"}});
  EXPECT_EQ(de.headers.Get("X-Varied-Accept-Language"), "de");
  EXPECT_NE(Record().find("X-Varied-Accept-Language: de\r\n"), std::string::npos);

  Served again = MustSend("GET", {{"Accept-Language", "de"}});
  EXPECT_EQ(again.body, "Hallo");
  EXPECT_EQ(again.headers.Get("X-From-Cache"), "1");
  EXPECT_EQ(SentCount(), 1u);

  for (const Fields& other : {Fields{{"Accept-Language", "en"}}, Fields{}}) {
    upstream_->Push({.status = 200, .headers = {{"Vary", "Accept-Language"}, {"Cache-Control", "max-age=60"}},
                     .body = "Hello"});
    Served en = MustSend("GET", other);
    EXPECT_EQ(en.body, "Hello");
    EXPECT_FALSE(LastSent().headers.Has("If-None-Match"));  // no validators of another variant
    EXPECT_EQ(Record().find("X-Varied-Accept-Language: de"), std::string::npos);  // replaced
  }

  Seed(kUrl, ValidatedRecord(0, "Vary: *\r\n"));
  size_t before = SentCount();
  EXPECT_EQ(MustSend("GET", {{"Accept-Language", "fr"}}).body, "stored");
  EXPECT_EQ(SentCount(), before);
}

TEST_F(ForwardTest, PragmaNoCacheRecordIsRevalidatedEveryTime) {
  std::string record = GetRecord("Date: " + DateAgo(0) + "\r\nExpires: " + http::FormatRfc1123(kNow + std::chrono::hours(1)) +
                                 "\r\nEtag: \"p1\"\r\nPragma: no-cache\r\n");
  for (int i = 0; i < 2; ++i) {
    Seed(kUrl, record);
    upstream_->Push({.status = 304});
    Served s = MustSend("GET");
    EXPECT_EQ(s.body, "stored");
    EXPECT_EQ(LastSent().headers.Get("If-None-Match"), "\"p1\"");
  }
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_NE(Record().find("Cache-Control: no-cache\r\n"), std::string::npos);
}

TEST_F(ForwardTest, TransparentGzipVersusTunnelledClientsOwnAcceptEncoding) {
  const std::string compressed("\x1f\x8b\x08\x00compressed", 14);
  const Fields gzip_answer = {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(compressed.size())},
                              {"Vary", "Accept-Encoding"}, {"Cache-Control", "max-age=60"}, {"Date", DateAgo(0)}};

  // A plain request (the proxy took its Accept-Encoding away): the upstream
  // client asks for gzip itself and hands on the decompressed body.
  upstream_->Push({.status = 200, .headers = gzip_answer, .body = compressed, .gzip_plain = "plain text"});
  Served plain = MustSend("GET");
  EXPECT_EQ(LastSent().wire_headers.Get("Accept-Encoding"), "gzip");
  EXPECT_FALSE(LastSent().headers.Has("Accept-Encoding"));
  EXPECT_EQ(plain.body, "plain text");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_EQ(Record(), "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nDate: " + DateAgo(0) +
                          "\r\nVary: Accept-Encoding\r\nX-Session-No: 1\r\n\r\nplain text");

  // Inside a tunnel the client's own Accept-Encoding goes upstream, and the
  // record keeps the coding the server chose, chunked as the client got it.
  const std::string tunnel_url = "https://example.com:443/x";
  upstream_->Push({.status = 200, .headers = gzip_answer, .body = compressed, .gzip_plain = "plain text"});
  Served tunnel = MustSend("GET", {{"Accept-Encoding", "gzip"}}, {.tunnel = true, .session = "2"}, tunnel_url);
  EXPECT_EQ(LastSent().wire_headers.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(tunnel.body, compressed);
  EXPECT_EQ(Record(tunnel_url),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\nContent-Encoding: gzip\r\n"
            "Date: " + DateAgo(0) + "\r\nVary: Accept-Encoding\r\nX-Session-No: 2\r\nX-Varied-Accept-Encoding: gzip\r\n\r\ne\r\n" +
                compressed + "\r\n0\r\n\r\n");
  // The plain record is a different key and still answers plain clients.
  EXPECT_EQ(MustSend("GET").body, "plain text");
  EXPECT_EQ(SentCount(), 2u);
}

TEST_F(ForwardTest, ClientGoingAwayMidBodyRecordsNothingAndLeavesNoSpillFile) {
  fwd_ = std::make_unique<CachingForwarder>(
      store_, true, upstream_, CachingForwarder::Options{spill_.path(), 4096, [this] { return now_; }});
  upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=60"}}, .content_length = 100000,
                   .make_body = [] { return std::make_unique<testing::PatternBody>(100000); }});
  auto r = Send("GET", {}, {.stop_after = 30000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 30000u);
  EXPECT_FALSE(counting_->Has(kUrl));
  EXPECT_EQ(counting_->sets + counting_->stream_sets, 0);
  EXPECT_TRUE(spill_.Entries().empty());
  EXPECT_EQ(spill_.OpenFiles(), 0);
}

TEST_F(ForwardTest, UnreadableRecordCountsAsAbsent) {
  Seed(kUrl, "HTTP/1.1 abc\r\nEtag: \"v1\"\r\n\r\n");
  upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=60"}}, .body = "fresh"});
  Served s = MustSend("GET");
  EXPECT_EQ(s.body, "fresh");
  EXPECT_FALSE(s.headers.Has("X-From-Cache"));
  EXPECT_FALSE(LastSent().headers.Has("If-None-Match"));
  EXPECT_NE(Record().find("\r\n\r\nfresh"), std::string::npos);
}

TEST_F(ForwardTest, RevalidationCopyReadsTheClientsBody) {
  Seed(kUrl, ValidatedRecord(120));
  upstream_->Push({.status = 304});
  auto req = MakeRequest("GET", kUrl, {{"If-None-Match", "\"mine\""}}, "request body");
  auto r = testing::Serve(*fwd_, *req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(LastSent().body, "request body");
  // The client's validator was replaced by the record's in the copy only.
  EXPECT_EQ(LastSent().headers.Get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(req->headers.Get("If-None-Match"), "\"mine\"");
  EXPECT_EQ(r->body, "stored");
}

TEST_F(ForwardTest, RevalidationCopyOutlivesForwardingUntilTheAnswerIsRead) {
  Seed(kUrl, ValidatedRecord(120));
  upstream_->Push({.status = 200, .late_request_field = "If-None-Match"});
  Served s = MustSend("GET");
  EXPECT_EQ(s.body, "\"v1\"");
}

class LargeBodyTest : public ForwardTest {
 protected:
  LargeBodyTest() : ForwardTest(true, 64 * 1024, std::make_shared<testing::FileStore>(records_.path())) {}
  static TempDir records_;
};
TempDir LargeBodyTest::records_;

TEST_F(LargeBodyTest, LargeBodySpillsAndStreamsBothWays) {
  static constexpr uint64_t kSize = 8ULL << 20;
  auto* files = static_cast<testing::FileStore*>(store_.get());
  upstream_->Push({.status = 200, .headers = {{"Cache-Control", "max-age=60"}, {"Date", DateAgo(0)}},
                   .content_length = static_cast<int64_t>(kSize),
                   .make_body = [] { return std::make_unique<testing::PatternBody>(kSize); }});
  bool spilled_while_reading = false;
  {
    auto req = MakeRequest("GET", kUrl);
    auto r = fwd_->Forward(*req);
    ASSERT_TRUE(r.ok());
    (*r)->transfer_encoding = {};
    char buf[16384];
    uint64_t total = 0;
    for (;;) {
      auto got = (*r)->body->Read(std::span<char>(buf, sizeof buf));
      ASSERT_TRUE(got.ok());
      if (*got == 0) break;
      total += *got;
      if (total > (1 << 20) && total < (2 << 20)) {
        spilled_while_reading = spill_.OpenFiles() == 1 && spill_.Entries().empty();
      }
    }
    EXPECT_EQ(total, kSize);
    (*r)->body->Close();
  }
  EXPECT_TRUE(spilled_while_reading);
  EXPECT_EQ(spill_.OpenFiles(), 0);
  EXPECT_EQ(files->stream_sets, 1);
  EXPECT_LE(files->largest_piece, 256u * 1024);  // handed over in pieces
  EXPECT_GT(files->FileSize(kUrl), kSize);

  // The hit streams the body from the record.
  auto req = MakeRequest("GET", kUrl);
  auto r = fwd_->Forward(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->headers.Get("X-From-Cache"), "1");
  EXPECT_EQ((*r)->content_length, static_cast<int64_t>(kSize));
  char buf[16384];
  uint64_t pos = 0;
  bool same = true;
  for (;;) {
    auto got = (*r)->body->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(got.ok());
    if (*got == 0) break;
    for (size_t i = 0; i < *got && same; ++i) same = buf[i] == testing::PatternBody::At(pos + i);
    pos += *got;
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(pos, kSize);
  (*r)->body->Close();
  EXPECT_EQ(SentCount(), 1u);
}

}  // namespace
}  // namespace velkor::cache
