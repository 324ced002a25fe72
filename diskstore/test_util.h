// Helpers for the disk store's tests: a private temporary directory, file
// helpers, and fakes for the byte sources, the index and the compression.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diskstore/disk_store.h"

namespace velkor::diskstore::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velkor-disk-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

inline bool FileContent(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Delivers `data` in pieces of at most `piece` bytes; fails with "source
// broke" once `fail_at` bytes have been delivered (never when npos).
class Source final : public http::BodyReader {
 public:
  explicit Source(std::string data, size_t fail_at = std::string::npos, size_t piece = 7)
      : data_(std::move(data)), fail_at_(fail_at), piece_(piece) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= fail_at_) return Error::Msg("source broke");
    size_t n = std::min({buf.size(), data_.size() - pos_, piece_, fail_at_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_at_;
  size_t piece_;
};

inline Status Put(DiskStore& d, const std::string& key, const std::string& value, bool sync = false) {
  Source s(value, std::string::npos, 4096);
  return d.WriteStream(key, s, sync);
}

inline std::string ReadAllOf(http::BodyReader& r) {
  auto all = http::ReadAll(r, 1u << 30);
  EXPECT_TRUE(all.ok()) << all.error().text;
  return all.ok() ? *all : std::string();
}

// Records the calls the store makes.
class FakeIndex final : public Index {
 public:
  void Delete(const std::string& key) override { Log("delete " + key); }
  void Initialize(LessFunction less, KeyStream& keys) override {
    std::vector<std::string> got;
    for (;;) {
      auto k = keys.Next();
      if (!k.ok() || !k->has_value()) break;
      got.push_back(**k);
    }
    std::sort(got.begin(), got.end(), less);
    std::string line = "init";
    for (auto& k : got) line += " " + k;
    Log(line);
  }
  void Insert(const std::string& key) override { Log("insert " + key); }
  std::vector<std::string> Keys(const std::string&, int) override {
    Log("keys");
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  void Log(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A reversible stand-in for compression: every byte is XORed with 0x5a,
// and the file starts with the marker "X:". It can be told to fail.
class FakeCompression final : public Compression {
 public:
  bool fail_reader = false;
  bool fail_writer = false;
  bool fail_close = false;

  Result<std::unique_ptr<http::BodyReader>> Reader(std::unique_ptr<http::BodyReader> source) override {
    if (fail_reader) return Error::Msg("no reader");
    return std::unique_ptr<http::BodyReader>(std::make_unique<XorReader>(std::move(source)));
  }
  Result<std::unique_ptr<WriteCloser>> Writer(WriteCloser& destination) override {
    if (fail_writer) return Error::Msg("no writer");
    if (auto st = destination.Write("X:"); !st.ok()) return st.error();
    return std::unique_ptr<WriteCloser>(std::make_unique<XorWriter>(destination, fail_close));
  }

 private:
  class XorReader final : public http::BodyReader {
   public:
    explicit XorReader(std::unique_ptr<http::BodyReader> r) : r_(std::move(r)) {}
    Result<size_t> Read(std::span<char> buf) override {
      for (;;) {
        auto got = r_->Read(buf);
        if (!got.ok() || *got == 0) return got;
        size_t start = 0;
        while (skip_ > 0 && start < *got) {
          --skip_;
          ++start;
        }
        size_t n = *got - start;
        std::memmove(buf.data(), buf.data() + start, n);
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] ^ 0x5a);
        if (n > 0) return n;
      }
    }

   private:
    std::unique_ptr<http::BodyReader> r_;
    int skip_ = 2;
  };
  class XorWriter final : public WriteCloser {
   public:
    XorWriter(WriteCloser& d, bool fail_close) : d_(d), fail_close_(fail_close) {}
    Status Write(std::string_view data) override {
      std::string x(data);
      for (auto& c : x) c = static_cast<char>(c ^ 0x5a);
      return d_.Write(x);
    }
    Status Close() override { return fail_close_ ? Status(Error::Msg("flush failed")) : Status::Ok(); }

   private:
    WriteCloser& d_;
    bool fail_close_;
  };
};

}  // namespace velkor::diskstore::testing
