#include "upstream/gzip_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velkor::upstream {
namespace {

// The most input taken from the wrapped body at once. A body that hands its
// bytes out in place gives what it holds up to this; one that must copy them
// gets a buffer of kCopyPiece.
constexpr size_t kInputPiece = 256 * 1024;
constexpr size_t kCopyPiece = 64 * 1024;
// Output Ready decodes ahead to learn whether the input at hand yields any.
constexpr size_t kReadyPiece = 16 * 1024;

}  // namespace

GzipReader::GzipReader(std::unique_ptr<http::BodyReader> inner) : inner_(std::move(inner)) {
  // 16 + window bits: the gzip wrapper, not zlib's own.
  z_ready_ = inner_ != nullptr && inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() { Close(); }

Result<bool> GzipReader::fill() {
  if (inner_ended_) return false;
  if (inner_->CanView()) {
    auto v = inner_->ReadView(kInputPiece);
    if (!v.ok()) return v.error();
    in_ = *v;
  } else {
    if (in_buf_.empty()) in_buf_.resize(kCopyPiece);
    auto n = inner_->Read(std::span<char>(in_buf_.data(), in_buf_.size()));
    if (!n.ok()) return n.error();
    in_ = std::string_view(in_buf_.data(), *n);
  }
  if (in_.empty()) inner_ended_ = true;
  return !in_.empty();
}

Result<size_t> GzipReader::inflateSome(std::span<char> out) {
  if (!z_ready_) return Error::Msg("gzip: cannot start the decoder");
  size_t produced = 0;
  while (produced == 0 && (!in_.empty() || more_out_)) {
    if (member_ended_) {
      if (in_.empty()) {
        more_out_ = false;
        break;
      }
      // Another gzip member follows the one that ended.
      inflateReset(&z_);
      member_ended_ = false;
    }
    const size_t left = in_.size();  // at most kInputPiece: fits zlib's counter
    // zlib does not write through next_in; it is declared without const.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(left);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    const uInt out_size = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in_.remove_prefix(left - z_.avail_in);
    produced = out_size - z_.avail_out;
    more_out_ = z_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
      in_member_ = false;
      more_out_ = false;
    } else if (rc == Z_OK) {
      in_member_ = true;
    } else if (rc == Z_BUF_ERROR) {
      more_out_ = false;
      if (left - z_.avail_in == 0 && left > 0) return Error::Of(ErrorCode::kMalformed, "gzip: decoder made no progress");
    } else {
      return Error::Of(ErrorCode::kMalformed, std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data"));
    }
  }
  return produced;
}

Result<size_t> GzipReader::decode(std::span<char> out) {
  for (;;) {
    if (!in_.empty() || more_out_) {
      auto n = inflateSome(out);
      if (!n.ok() || *n > 0) return n;
      continue;
    }
    auto got = fill();
    if (!got.ok()) return got.error();
    if (!*got) {
      if (in_member_) return Error::Of(ErrorCode::kUnexpectedEof, "gzip: unexpected EOF");
      return size_t{0};
    }
  }
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (closed_) return Error::Msg("read on closed body");
  if (buf.empty()) return size_t{0};
  if (held_pos_ < held_.size()) {
    const size_t n = std::min(buf.size(), held_.size() - held_pos_);
    std::memcpy(buf.data(), held_.data() + held_pos_, n);
    held_pos_ += n;
    return n;
  }
  if (held_error_) return *held_error_;
  return decode(buf);
}

bool GzipReader::Ready() {
  if (closed_ || held_error_ || held_pos_ < held_.size() || more_out_) return true;
  for (;;) {
    if (in_.empty()) {
      if (inner_ended_) return true;
      // Asking the wrapped body only when it is ready keeps this from waiting.
      if (!inner_->Ready()) return false;
      auto got = fill();
      if (!got.ok()) {
        held_error_ = got.error();
        return true;
      }
      if (!*got) return true;  // the end is at hand
    }
    held_.resize(kReadyPiece);
    held_pos_ = 0;
    auto n = inflateSome(std::span<char>(held_.data(), held_.size()));
    if (!n.ok()) {
      held_.clear();
      held_error_ = n.error();
      return true;
    }
    held_.resize(*n);
    if (*n > 0) return true;
  }
}

void GzipReader::Close() {
  if (closed_) return;
  closed_ = true;
  if (inner_) inner_->Close();
  if (z_ready_) {
    inflateEnd(&z_);
    z_ready_ = false;
  }
  in_ = {};
  held_.clear();
  held_.shrink_to_fit();
  in_buf_.clear();
  in_buf_.shrink_to_fit();
}

}  // namespace velkor::upstream
