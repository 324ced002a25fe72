#include "upstream/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "upstream/test_origin.h"

namespace velkor::upstream {
namespace {

using testing::Gzip;

// A body handing out fixed bytes in pieces of at most `piece`, in place or
// by copy, and then, optionally, failing instead of ending.
class PieceBody final : public http::BodyReader {
 public:
  PieceBody(std::string bytes, size_t piece, bool view, std::optional<Error> fail_at_end = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), view_(view), fail_(std::move(fail_at_end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto v = next(buf.size());
    if (!v.ok()) return v.error();
    std::memcpy(buf.data(), v->data(), v->size());
    return v->size();
  }
  bool CanView() const override { return view_; }
  Result<std::string_view> ReadView(size_t max) override {
    EXPECT_TRUE(view_) << "ReadView on a body that cannot view";
    return next(max);
  }
  void Close() override { closed = true; }
  const http::Headers* Trailers() const override { return &trailers; }

  bool closed = false;
  http::Headers trailers;

 private:
  Result<std::string_view> next(size_t max) {
    EXPECT_FALSE(closed) << "read after close";
    const size_t n = std::min({max, piece_, bytes_.size() - pos_});
    if (n == 0 && fail_) return *fail_;
    std::string_view v(bytes_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  std::string bytes_;
  size_t pos_ = 0;
  size_t piece_;
  bool view_;
  std::optional<Error> fail_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Some runs repeat, some do not: a body that compresses, but not to nothing.
    s[i] = static_cast<char>((i / 64) % 3 == 0 ? 'a' + (i % 7) : static_cast<char>(x >> 24));
  }
  return s;
}

// Reads to the end in reads of `chunk` bytes.
Result<std::string> ReadAllIn(http::BodyReader& body, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(GzipReader, DecodesWhateverThePiecesAndReads) {
  const std::string big = Pattern(300 * 1024);  // more than one piece of input and of output
  const std::string gz_big = Gzip(big);
  std::string trailer_corrupt = Gzip("checked");
  trailer_corrupt[trailer_corrupt.size() - 6] ^= 0x01;  // the CRC-32 of the data
  std::string data_corrupt = Gzip(big);
  data_corrupt[data_corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // when no error is wanted
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"one member", Gzip("hello, world"), "hello, world", std::nullopt},
      {"large body", gz_big, big, std::nullopt},
      {"members one after another", Gzip("first ") + Gzip("") + Gzip("second"), "first second", std::nullopt},
      {"no bytes at all", "", "", std::nullopt},
      {"cut inside the data", gz_big.substr(0, gz_big.size() / 2), "", ErrorCode::kUnexpectedEof},
      {"cut inside the header", gz_big.substr(0, 5), "", ErrorCode::kUnexpectedEof},
      {"cut before the trailer's last byte", Gzip("x").substr(0, Gzip("x").size() - 1), "", ErrorCode::kUnexpectedEof},
      {"not gzip", "plain text, no magic", "", ErrorCode::kMalformed},
      {"wrong check sum", trailer_corrupt, "", ErrorCode::kMalformed},
      {"corrupt data", data_corrupt, "", ErrorCode::kMalformed},
      {"garbage after a member", Gzip("ok") + "junk", "", ErrorCode::kMalformed},
  };
  struct Shape {
    size_t piece;
    bool view;
    size_t read;
  };
  const Shape shapes[] = {{1, true, 7}, {7, false, 1}, {4096, true, 16 * 1024}, {size_t(1) << 30, false, 64 * 1024}};
  for (const auto& c : cases) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(s.piece) + (s.view ? " in place" : " copied") +
                   ", reads of " + std::to_string(s.read));
      if (s.piece == 1 && c.input.size() > 64 * 1024) continue;  // slow and shows nothing more
      GzipReader r(std::make_unique<PieceBody>(c.input, s.piece, s.view));
      EXPECT_FALSE(r.CanView());
      auto got = ReadAllIn(r, s.read);
      if (c.error) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code, *c.error) << got.error().text;
        EXPECT_EQ(got.error().text.rfind("gzip: ", 0), 0u) << got.error().text;
      } else {
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_TRUE(*got == c.want) << "got " << got->size() << " bytes, want " << c.want.size();
      }
    }
  }
}

TEST(GzipReader, FailureOfTheWrappedBodyComesThrough) {
  const std::string body = Pattern(50 * 1024);
  const std::string gz = Gzip(body);
  // The upstream goes away mid-body: its own error, not a decoding one.
  GzipReader r(std::make_unique<PieceBody>(gz.substr(0, gz.size() / 2), 1000, true,
                                           Error::Of(ErrorCode::kNetOp, "connection reset")));
  std::string out;
  char buf[4096];
  Result<size_t> n = size_t{0};
  while ((n = r.Read(buf)).ok() && *n > 0) out.append(buf, *n);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code, ErrorCode::kNetOp);
  EXPECT_EQ(n.error().text, "connection reset");
  // What arrived before the failure was decoded and handed out.
  EXPECT_GT(out.size(), 0u);
  EXPECT_EQ(body.compare(0, out.size(), out), 0);
}

TEST(GzipReader, CloseClosesTheWrappedBodyAndTrailersPassThrough) {
  auto inner = std::make_unique<PieceBody>(Gzip("abc"), 100, true);
  PieceBody* raw = inner.get();
  raw->trailers.Add("Digest", "x");
  GzipReader r(std::move(inner));
  auto got = http::ReadAll(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abc");
  ASSERT_NE(r.Trailers(), nullptr);
  EXPECT_EQ(r.Trailers()->Get("Digest"), "x");
  r.Close();
  EXPECT_TRUE(raw->closed);
  char buf[8];
  EXPECT_FALSE(r.Read(buf).ok());
  r.Close();  // idempotent
}

// Compresses a long pseudo-random stream as it is read, so neither side of
// the test ever holds the whole body.
class GeneratedGzip final : public http::BodyReader {
 public:
  explicit GeneratedGzip(uint64_t plain_bytes) : left_(plain_bytes) {
    EXPECT_EQ(deflateInit2(&z_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  }
  ~GeneratedGzip() override { deflateEnd(&z_); }
  Result<size_t> Read(std::span<char> buf) override {
    if (finished_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    while (z_.avail_out > 0 && !finished_) {
      if (z_.avail_in == 0 && left_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
        for (size_t i = 0; i < n; ++i) {
          x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
          in_[i] = static_cast<char>(x_ >> 56);
        }
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(in_.data()), static_cast<uInt>(n));
        left_ -= n;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      const int rc = deflate(&z_, left_ == 0 && z_.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) finished_ = true;
    }
    const size_t n = buf.size() - z_.avail_out;
    handed_out += n;
    return n;
  }
  uint64_t handed_out = 0;
  uLong crc_ = crc32(0, nullptr, 0);

 private:
  z_stream z_{};
  uint64_t left_;
  uint64_t x_ = 42;
  std::string in_ = std::string(64 * 1024, '\0');
  bool finished_ = false;
};

TEST(GzipReader, StreamsABodyLargerThanAnyBufferWithBoundedReadAhead) {
  constexpr uint64_t kPlain = 48ull << 20;
  auto inner = std::make_unique<GeneratedGzip>(kPlain);
  GeneratedGzip* gen = inner.get();
  GzipReader r(std::move(inner));
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  uint64_t most_ahead = 0;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n.ok()) << n.error().text;
    if (*n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    total += *n;
    // Random bytes do not compress: compressed bytes taken beyond what was
    // handed on are the decoder's read-ahead, which must stay bounded.
    if (gen->handed_out > total) most_ahead = std::max(most_ahead, gen->handed_out - total);
  }
  EXPECT_EQ(total, kPlain);
  EXPECT_EQ(crc, gen->crc_);
  EXPECT_LE(most_ahead, 256u * 1024) << "the decoder read ahead " << most_ahead << " bytes";
}

// A body fed by the test, ready only when bytes are at hand.
class FedBody final : public http::BodyReader {
 public:
  Result<size_t> Read(std::span<char>) override {
    ADD_FAILURE() << "GzipReader should read in place";
    return Error::Msg("unused");
  }
  bool CanView() const override { return true; }
  Result<std::string_view> ReadView(size_t max) override {
    if (pieces.empty()) {
      if (!ended) ADD_FAILURE() << "a read that would wait";
      return std::string_view();
    }
    current = std::move(pieces.front());
    pieces.pop_front();
    if (current.size() > max) {
      pieces.push_front(current.substr(max));
      current.resize(max);
    }
    return std::string_view(current);
  }
  bool Ready() override { return ended || !pieces.empty(); }

  std::deque<std::string> pieces;
  std::string current;
  bool ended = false;
};

TEST(GzipReader, ReadyOnlyWhenDecodedBytesOrTheEndAreAtHand) {
  const std::string gz = Gzip("the decoded body");
  auto inner = std::make_unique<FedBody>();
  FedBody* fed = inner.get();
  GzipReader r(std::move(inner));
  EXPECT_FALSE(r.Ready());
  // The gzip header alone decodes to nothing yet.
  fed->pieces.push_back(gz.substr(0, 10));
  EXPECT_FALSE(r.Ready());
  fed->pieces.push_back(gz.substr(10));
  EXPECT_TRUE(r.Ready());
  // Ready decoded ahead; the read hands out all of it, then the end.
  fed->ended = true;
  auto got = http::ReadAll(r);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, "the decoded body");
  EXPECT_TRUE(r.Ready());

  // A failure found by Ready is reported by the next read.
  auto bad_inner = std::make_unique<FedBody>();
  bad_inner->pieces.push_back("not gzip at all");
  GzipReader bad(std::move(bad_inner));
  EXPECT_TRUE(bad.Ready());
  char buf[16];
  auto n = bad.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code, ErrorCode::kMalformed);
}

}  // namespace
}  // namespace velkor::upstream
