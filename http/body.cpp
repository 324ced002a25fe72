#include "http/body.h"

#include <algorithm>
#include <cstring>

namespace velkor::http {

BytesBody::BytesBody(std::shared_ptr<const std::string> bytes, size_t offset, size_t length)
    : bytes_(std::move(bytes)), pos_(offset) {
  end_ = length == std::string::npos ? bytes_->size() : std::min(bytes_->size(), offset + length);
  pos_ = std::min(pos_, end_);
}

BytesBody::BytesBody(std::string bytes) : pos_(0), end_(bytes.size()) {
  // Most bodies made from a string are empty (a request without one): those
  // allocate nothing.
  if (!bytes.empty()) bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

Result<size_t> BytesBody::Read(std::span<char> buf) {
  size_t take = std::min(buf.size(), end_ - pos_);
  if (take == 0) return size_t{0};
  std::memcpy(buf.data(), bytes_->data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string_view> BodyReader::ReadView(size_t) {
  return Error::Msg("body cannot be read in place");
}

Result<size_t> ViewBody::Read(std::span<char> buf) {
  size_t take = std::min(buf.size(), bytes_.size());
  std::memcpy(buf.data(), bytes_.data(), take);
  bytes_.remove_prefix(take);
  return take;
}

Result<std::string_view> BytesBody::ReadView(size_t max) {
  size_t take = std::min(max, end_ - pos_);
  if (take == 0) return std::string_view();
  std::string_view v(bytes_->data() + pos_, take);
  pos_ += take;
  return v;
}

Result<size_t> FixedLengthBody::Read(std::span<char> buf) {
  if (left_ <= 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  auto got = r_->Read(buf.data(), want);
  if (!got.ok()) return got.error();
  if (*got == 0) return Error::UnexpectedEof();
  left_ -= static_cast<int64_t>(*got);
  return *got;
}

namespace {
constexpr size_t kChunkLineLimit = 4096;
constexpr size_t kTrailerLimit = 1 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<size_t> ChunkedBody::Read(std::span<char> buf) {
  for (;;) {
    switch (state_) {
      case State::kDone:
        return size_t{0};
      case State::kSize: {
        auto line = r_->ReadLine(kChunkLineLimit);
        if (!line.ok()) {
          if (line.error().Is(ErrorCode::kEndOfStream)) return Error::UnexpectedEof();
          if (line.error().Is(ErrorCode::kTooLarge)) return Error::Of(ErrorCode::kMalformed, "malformed chunked encoding");
          return line.error();
        }
        std::string_view s = *line;
        size_t semi = s.find(';');
        if (semi != std::string_view::npos) s = s.substr(0, semi);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        if (s.empty() || s.size() > 16) return Error::Of(ErrorCode::kMalformed, "malformed chunked encoding");
        uint64_t n = 0;
        for (char c : s) {
          int v = HexValue(c);
          if (v < 0) return Error::Of(ErrorCode::kMalformed, "malformed chunked encoding");
          n = n * 16 + static_cast<uint64_t>(v);
        }
        if (n == 0) {
          // Trailer section up to the empty line.
          size_t total = 0;
          for (;;) {
            auto t = r_->ReadLine(kTrailerLimit);
            if (!t.ok()) {
              if (t.error().Is(ErrorCode::kEndOfStream)) return Error::UnexpectedEof();
              return t.error();
            }
            if (t->empty()) break;
            total += t->size();
            if (total > kTrailerLimit) return Error::Of(ErrorCode::kTooLarge, "trailer too large");
            // The rules of a header line: a token, a colon, a value
            // without control characters.
            size_t colon = t->find(':');
            if (colon == std::string::npos || !IsToken(std::string_view(*t).substr(0, colon))) {
              return Error::Of(ErrorCode::kMalformed, "malformed trailer line");
            }
            std::string value = t->substr(colon + 1);
            size_t b = value.find_first_not_of(" \t");
            size_t e = value.find_last_not_of(" \t");
            value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
            if (!IsFieldValue(value)) return Error::Of(ErrorCode::kMalformed, "malformed trailer line");
            trailers_.Add(t->substr(0, colon), std::move(value));
          }
          state_ = State::kDone;
          return size_t{0};
        }
        left_ = n;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        if (buf.empty()) return size_t{0};
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
        auto got = r_->Read(buf.data(), want);
        if (!got.ok()) return got.error();
        if (*got == 0) return Error::UnexpectedEof();
        left_ -= *got;
        if (left_ == 0) state_ = State::kDataEnd;
        return *got;
      }
      case State::kDataEnd: {
        auto line = r_->ReadLine(2);
        if (!line.ok()) {
          if (line.error().Is(ErrorCode::kEndOfStream)) return Error::UnexpectedEof();
          return Error::Of(ErrorCode::kMalformed, "malformed chunked encoding");
        }
        if (!line->empty()) return Error::Of(ErrorCode::kMalformed, "malformed chunked encoding");
        state_ = State::kSize;
        break;
      }
    }
  }
}

Result<size_t> UntilEofBody::Read(std::span<char> buf) { return r_->Read(buf.data(), buf.size()); }

Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = body.Read(std::span<char>(buf, sizeof buf));
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    if (out.size() + *got > limit) return Error::Of(ErrorCode::kTooLarge, "body too large");
    out.append(buf, *got);
  }
}

Status Drain(BodyReader& body) {
  char buf[16384];
  for (;;) {
    auto got = body.Read(std::span<char>(buf, sizeof buf));
    if (!got.ok()) return got.error();
    if (*got == 0) return Status::Ok();
  }
}

}  // namespace velkor::http
