#include "proxy/write_response.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

namespace velkor::proxy {
namespace {

// Records what writeResponse hands to the writer.
class RecordingWriter final : public http::ClientWriter {
 public:
  http::Headers& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  Status Write(std::string_view bytes) override {
    ++writes_;
    if (fail_) return Error::NetOp("write", ECONNRESET);
    out_.append(bytes);
    return Status::Ok();
  }
  http::Headers header_;
  int status_ = 0;
  int writes_ = 0;
  bool fail_ = false;
  std::string out_;
};

// A body that remembers whether it was closed, and whether it was read to
// its end (where a recording of it completes).
class TrackedBody final : public http::BodyReader {
 public:
  TrackedBody(std::string data, bool* closed, bool* ended) : inner_(std::move(data)), closed_(closed), ended_(ended) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto got = inner_.Read(buf);
    if (got.ok() && *got == 0 && ended_ != nullptr) *ended_ = true;
    return got;
  }
  void Close() override { *closed_ = true; }

 private:
  http::BytesBody inner_;
  bool* closed_;
  bool* ended_;
};

std::unique_ptr<http::Response> Answer(int status, std::string body, bool* closed, int64_t length,
                                       bool* ended = nullptr) {
  auto r = std::make_unique<http::Response>();
  r->status = status;
  r->body = std::make_unique<TrackedBody>(std::move(body), closed, ended);
  r->content_length = length;
  return r;
}

// The chunked framing of `body` in pieces of at most 32 KiB.
std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 32 * 1024) {
    std::string piece = body.substr(at, 32 * 1024);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(WriteResponseTest, PlainFormHeaders) {
  bool closed = false;
  auto r = Answer(201, "hello", &closed, 5);
  r->headers.Add("set-cookie", "a=1");
  r->headers.Add("set-cookie", "b=2");
  r->headers.Add("Transfer-Encoding", "chunked");
  RecordingWriter w;
  w.header_.Add("Set-Cookie", "first");
  ASSERT_TRUE(writeResponse(w, *r, "GET").ok());
  EXPECT_EQ(w.status_, 201);
  EXPECT_EQ(w.out_, "hello");
  EXPECT_EQ(w.header_.Values("Set-Cookie"), (std::vector<std::string>{"first", "a=1", "b=2"}));
  EXPECT_EQ(w.header_.entries()[0].first, "Set-Cookie");
  EXPECT_EQ(w.header_.Get("Content-Length"), "5");
  EXPECT_EQ(w.header_.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.header_.Has("Transfer-Encoding"));
  EXPECT_TRUE(
      std::regex_match(w.header_.Get("Date"),
                       std::regex("[A-Z][a-z]{2}, [1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << w.header_.Get("Date");
  EXPECT_TRUE(closed);
}

TEST(WriteResponseTest, KeepsDateAndTypeAndDropsUndeclaredLength) {
  bool closed = false;
  auto r = Answer(200, "x", &closed, -1);
  r->headers.Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  r->headers.Set("Content-Type", "image/png");
  r->headers.Set("Content-Length", "999");
  RecordingWriter w;
  ASSERT_TRUE(writeResponse(w, *r, "GET").ok());
  EXPECT_EQ(w.header_.Get("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(w.header_.Get("Content-Type"), "image/png");
  EXPECT_FALSE(w.header_.Has("Content-Length"));
}

// The writer gets the same fields whether writeResponse takes the answer's
// own or copies them; a body that reads them at its end (a recording) finds
// them as they were.
TEST(WriteResponseTest, FieldsTakenOnlyWhenTheBodyDoesNotReadThem) {
  for (bool read_by_body : {false, true}) {
    SCOPED_TRACE(read_by_body);
    bool closed = false;
    auto r = Answer(200, "abc", &closed, 3);
    r->headers.Add("Set-Cookie", "a=1");
    r->headers.Add("Set-Cookie", "b=2");
    r->headers.mutable_entries().emplace_back("x-put-in-place", http::ValueList{"v"});
    r->headers_read_by_body = read_by_body;
    const auto before = r->headers.entries();
    RecordingWriter w;
    ASSERT_TRUE(writeResponse(w, *r, "GET").ok());
    EXPECT_EQ(w.header_.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    ASSERT_TRUE(w.header_.Has("X-Put-In-Place"));
    EXPECT_EQ(w.header_.SortedNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Date",
                                                                 "Set-Cookie", "X-Put-In-Place"}));
    EXPECT_EQ(w.out_, "abc");
    if (read_by_body) {
      EXPECT_EQ(r->headers.entries(), before);
    }
  }
}

TEST(WriteResponseTest, ChunkedForm) {
  const std::string big(70'000, 'b');  // three pieces
  struct Case {
    const char* name;
    int status;
    const char* method;
    std::string body;
    bool length_known;
    std::string want_bytes;
    bool want_te;
    int want_writes;  // the header block goes out with the first
    std::string want_length = "";  // the Content-Length field; "" for none
  } cases[] = {
      // A declared length lets the last chunk go out with the last piece.
      {"body", 200, "GET", "hello", true, "5\r\nhello\r\n0\r\n\r\n", true, 1},
      {"body of unknown length", 200, "GET", "hello", false, "5\r\nhello\r\n0\r\n\r\n", true, 2},
      {"three pieces", 200, "GET", big, true, Chunked(big), true, 3},
      {"three pieces of unknown length", 200, "GET", big, false, Chunked(big), true, 4},
      {"empty body", 404, "GET", "", true, "0\r\n\r\n", true, 1},
      // An answer to HEAD is not framed: it keeps its declared length.
      {"head", 200, "HEAD", "", true, "", false, 1, "0"},
      {"head of unknown length", 200, "HEAD", "", false, "", false, 1},
      {"head answered 204", 204, "HEAD", "", true, "", false, 1},
      {"not modified", 304, "GET", "", true, "", true, 1},
      {"no content", 204, "GET", "", true, "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    bool ended = false;
    auto r = Answer(c.status, c.body, &closed, c.length_known ? static_cast<int64_t>(c.body.size()) : -1, &ended);
    r->transfer_encoding = {"chunked"};
    RecordingWriter w;
    ASSERT_TRUE(writeResponse(w, *r, c.method).ok());
    EXPECT_EQ(w.out_, c.want_bytes);
    EXPECT_EQ(w.writes_, c.want_writes);
    EXPECT_EQ(w.header_.Get("Content-Length"), c.want_length);
    EXPECT_EQ(w.header_.Has("Transfer-Encoding"), c.want_te);
    EXPECT_EQ(w.header_.Get("Connection"), "close");
    EXPECT_TRUE(closed);
    if (!c.body.empty()) {
      EXPECT_TRUE(ended) << "body not read to its end";
    }
  }
}

TEST(WriteResponseTest, UnsupportedCodingsWriteNothing) {
  for (auto te : {std::vector<std::string>{"gzip"}, std::vector<std::string>{"chunked", "chunked"}}) {
    bool closed = false;
    auto r = Answer(200, "x", &closed, 1);
    r->transfer_encoding = te;
    RecordingWriter w;
    Status st = writeResponse(w, *r, "GET");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "unsupported transfer encoding");
    EXPECT_EQ(w.writes_, 0);
    EXPECT_TRUE(closed);
  }
}

TEST(WriteResponseTest, FailedWriteClosesBodyAndReturnsFailure) {
  bool closed = false;
  auto r = Answer(200, "x", &closed, 1);
  RecordingWriter w;
  w.fail_ = true;
  Status st = writeResponse(w, *r, "GET");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(connectionLost(&st.error()));
  EXPECT_TRUE(closed);
}

TEST(LocalReplyTest, BodyDecidesLength) {
  std::string text = "abc";
  auto with = localReply(500, nullptr, &text);
  EXPECT_EQ(with->content_length, 3);
  EXPECT_TRUE(with->transfer_encoding.empty());
  auto without = localReply(404, nullptr, nullptr);
  EXPECT_LT(without->content_length, 0);
  EXPECT_EQ(without->body, nullptr);
}

TEST(ConnectionLostTest, Table) {
  struct Case {
    const char* name;
    std::optional<Error> e;
    bool want;
  } cases[] = {
      {"none", std::nullopt, false},
      {"end of stream", Error::EndOfStream(), true},
      {"reset", Error::NetOp("write", ECONNRESET), true},
      {"broken pipe", Error::NetOp("write", EPIPE), true},
      {"prototype", Error::NetOp("read", EPROTOTYPE), true},
      {"timeout errno", Error::NetOp("read", ETIMEDOUT), false},
      {"wrapped end of stream", Error::Wrap("read", Error::EndOfStream()), false},
      {"wrapped reset", Error::Wrap("outer", Error::NetOp("write", ECONNRESET)), false},
      {"unexpected end", Error::UnexpectedEof(), false},
      {"tls alert", Error::Of(ErrorCode::kTls, "tlsv1 alert"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionLost(c.e ? &*c.e : nullptr), c.want);
  }
}

}  // namespace
}  // namespace velkor::proxy
