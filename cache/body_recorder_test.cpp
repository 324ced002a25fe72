#include "cache/body_recorder.h"

#include <gtest/gtest.h>

#include "cache/test_support.h"

namespace velkor::cache {
namespace {

using testing::CountingStore;
using testing::TempDir;

TEST(SpillBufferTest, StaysInMemoryUpToTheThresholdThenSpillsWithoutAName) {
  TempDir dir;
  SpillBuffer b(dir.path(), 10);
  ASSERT_TRUE(b.Append("0123456789").ok());
  EXPECT_FALSE(b.spilled());
  EXPECT_EQ(b.memory(), "0123456789");
  ASSERT_TRUE(b.Append("abc").ok());
  EXPECT_TRUE(b.spilled());
  EXPECT_EQ(b.size(), 13u);
  EXPECT_TRUE(b.memory().empty());
  EXPECT_TRUE(dir.Entries().empty());  // nothing a crash could leave behind
  EXPECT_EQ(dir.OpenFiles(), 1);
  char got[13];
  auto n = b.ReadAt(0, got, sizeof got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(got, *n), "0123456789abc");
  b.Reset();
  EXPECT_EQ(dir.OpenFiles(), 0);
}

TEST(SpillBufferTest, UnusableDirectoryFails) {
  SpillBuffer b("/nonexistent/velkor-spill", 1);
  ASSERT_TRUE(b.Append("a").ok());
  EXPECT_FALSE(b.Append("b").ok());
}

class BodyRecorderTest : public ::testing::Test {
 protected:
  // An answer whose body is a recorder over `inner`.
  std::unique_ptr<http::Response> Answer(std::unique_ptr<http::BodyReader> inner, size_t threshold = 1 << 20,
                                         std::string spill_dir = "") {
    auto r = std::make_unique<http::Response>();
    r->status = 200;
    r->status_text = "OK";
    r->headers.Set("Content-Type", "text/plain");
    r->transfer_encoding = {"chunked"};  // as the upstream delivered it
    BodyRecorderOptions o{spill_dir.empty() ? dir_.path() : spill_dir, threshold};
    r->body = std::make_unique<BodyRecorder>(std::move(inner), r.get(), "k", "GET", store_, o);
    return r;
  }
  static std::string ReadTo(http::BodyReader& b, size_t limit, std::optional<Error>* err = nullptr) {
    std::string out;
    char buf[7];  // small reads: several per body
    while (out.size() < limit) {
      auto got = b.Read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
      if (!got.ok()) {
        if (err) *err = got.error();
        break;
      }
      if (*got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }
  // The same through views, as the proxy reads a body that offers them.
  static std::string ViewTo(http::BodyReader& b, size_t limit) {
    EXPECT_TRUE(b.CanView());
    std::string out;
    while (out.size() < limit) {
      auto got = b.ReadView(std::min<size_t>(7, limit - out.size()));
      if (!got.ok() || got->empty()) break;
      out.append(*got);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
};

TEST_F(BodyRecorderTest, RecordTakesTheAnswerAsItIsWhenTheBodyEnds) {
  auto r = Answer(std::make_unique<http::BytesBody>("hello world"));
  // Later stages change the answer after the recorder was made.
  r->headers.Set("X-Session-No", "42");
  r->transfer_encoding = {};
  EXPECT_EQ(ReadTo(*r->body, SIZE_MAX), "hello world");
  EXPECT_EQ(store_->Record("k"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nX-Session-No: 42\r\n\r\nhello world");
  // Another read at the end stores the record again.
  char c;
  EXPECT_EQ(*r->body->Read(std::span<char>(&c, 1)), 0u);
  EXPECT_EQ(store_->sets, 2);
  r->body->Close();
}

// A client that has every byte of an answer may ask again at once: a body
// of declared length is recorded before its last byte is handed on, where
// nothing can follow that byte.
TEST_F(BodyRecorderTest, DeclaredLengthIsRecordedWithItsLastByte) {
  struct Case {
    const char* name;
    std::string body;  // what the inner body delivers
    int64_t length;     // what the answer declares
    int proto_major;
    size_t threshold;
    bool stored_at_length;  // once `length` bytes have been read
    bool stored_at_end;     // once the end has been read
  } cases[] = {
      {"HTTP/1.1 in memory", "hello world", 11, 1, 1 << 20, true, true},
      {"HTTP/2: trailers may follow", "hello world", 11, 2, 1 << 20, false, true},
      {"spilled: stored at the end", "hello world", 11, 1, 4, false, true},
      {"bytes past the length", "hello world!!", 11, 1, 1 << 20, true, false},
  };
  for (bool views : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (views ? ", through views" : ", through reads"));
      store_->Delete("k");
      store_->ResetCounts();
      auto r = Answer(std::make_unique<http::BytesBody>(c.body), c.threshold);
      r->transfer_encoding = {};
      r->content_length = c.length;
      r->proto_major = c.proto_major;
      const size_t length = static_cast<size_t>(c.length);
      EXPECT_EQ(views ? ViewTo(*r->body, length) : ReadTo(*r->body, length), c.body.substr(0, length));
      EXPECT_EQ(store_->Has("k"), c.stored_at_length);
      if (views) {
        ViewTo(*r->body, SIZE_MAX);
      } else {
        ReadTo(*r->body, SIZE_MAX);
      }
      EXPECT_EQ(store_->Has("k"), c.stored_at_end);
      EXPECT_LE(store_->sets + store_->stream_sets, 1);  // recorded once
      if (c.stored_at_end) {
        EXPECT_TRUE(store_->Record("k").ends_with("\r\n\r\n" + c.body)) << store_->Record("k");
      }
      r->body->Close();
    }
  }
}

TEST_F(BodyRecorderTest, TunnelledAnswerIsRecordedChunked) {
  auto r = Answer(std::make_unique<http::BytesBody>("hello"));
  r->headers.Set("X-Session-No", "3");
  EXPECT_EQ(ReadTo(*r->body, SIZE_MAX), "hello");
  EXPECT_EQ(store_->Record("k"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\nX-Session-No: 3\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n");
}

TEST_F(BodyRecorderTest, TrailersThatFollowTheBodyAreRecorded) {
  // A chunked upstream body: its trailer section is only known at its end.
  auto wire = std::make_shared<http::MemoryStream>(
      std::make_shared<const std::string>("5\r\nhello\r\n0\r\nx-checksum: abc\r\n\r\n"));
  auto reader = std::make_shared<http::BufferedReader>(wire.get(), 4096, wire);
  auto r = Answer(std::make_unique<http::ChunkedBody>(reader));
  EXPECT_EQ(ReadTo(*r->body, SIZE_MAX), "hello");
  EXPECT_EQ(store_->Record("k"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\nContent-Type: text/plain\r\n\r\n"
            "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
}

TEST_F(BodyRecorderTest, NothingIsRecordedUnlessTheBodyEndsNormally) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<http::BodyReader>()> inner;
    size_t read_limit;
  } cases[] = {
      {"upstream fails mid-body", [] { return std::make_unique<testing::FailingBody>("abcdefghijklmnop"); }, SIZE_MAX},
      {"client goes away (in memory)", [] { return std::make_unique<testing::PatternBody>(100); }, 50},
      {"client goes away (spilled)", [] { return std::make_unique<testing::PatternBody>(100000); }, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->ResetCounts();
    auto r = Answer(c.inner(), 1000);
    std::optional<Error> err;
    ReadTo(*r->body, c.read_limit, &err);
    r->body->Close();
    EXPECT_EQ(store_->sets + store_->stream_sets, 0);
    EXPECT_FALSE(store_->Has("k"));
    EXPECT_EQ(dir_.OpenFiles(), 0);
    EXPECT_TRUE(dir_.Entries().empty());
  }
}

TEST_F(BodyRecorderTest, DestroyedWithoutCloseReleasesTheSpillFile) {
  auto r = Answer(std::make_unique<testing::PatternBody>(100000), 1000);
  ReadTo(*r->body, 5000);
  EXPECT_EQ(dir_.OpenFiles(), 1);
  r.reset();
  EXPECT_EQ(dir_.OpenFiles(), 0);
}

TEST_F(BodyRecorderTest, SpilledBodyIsStoredAsAStream) {
  auto r = Answer(std::make_unique<testing::PatternBody>(50000), 1000);
  r->transfer_encoding = {};
  r->content_length = 50000;
  std::string body = ReadTo(*r->body, SIZE_MAX);
  ASSERT_EQ(body.size(), 50000u);
  EXPECT_EQ(store_->sets, 0);
  EXPECT_EQ(store_->stream_sets, 1);
  EXPECT_EQ(store_->Record("k"), "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nContent-Type: text/plain\r\n\r\n" + body);
  r->body->Close();
  EXPECT_EQ(dir_.OpenFiles(), 0);
}

TEST_F(BodyRecorderTest, SpillFailureGivesUpTheRecordButNotTheBody) {
  store_->Set("k", "older record");
  auto r = Answer(std::make_unique<testing::PatternBody>(5000), 1000, "/nonexistent/velkor-spill");
  EXPECT_EQ(ReadTo(*r->body, SIZE_MAX).size(), 5000u);
  EXPECT_FALSE(store_->Has("k"));
  EXPECT_EQ(store_->sets, 1);  // only the older record
}

TEST_F(BodyRecorderTest, LengthMismatchStoresNothing) {
  store_->Set("k", "older record");
  auto r = Answer(std::make_unique<http::BytesBody>("abc"));
  r->transfer_encoding = {};
  r->content_length = 10;
  ReadTo(*r->body, SIZE_MAX);
  EXPECT_FALSE(store_->Has("k"));
}

}  // namespace
}  // namespace velkor::cache
