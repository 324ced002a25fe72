// Many tasks writing, reading and erasing the same and different keys at
// once. Every value written describes itself (writer, sequence number,
// length, and content derived from them), so a reader can tell a complete
// value from a torn or mixed one. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "diskstore/disk_store.h"
#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::FileContent;
using testing::Put;
using testing::TempDir;

char ByteAt(uint64_t seed, size_t i) { return static_cast<char>((seed * 2654435761u + i * 40503u + (i >> 7)) & 0xff); }

std::string MakeValue(int writer, int seq, size_t len) {
  std::string head = "v:" + std::to_string(writer) + ":" + std::to_string(seq) + ":" + std::to_string(len) + ":";
  std::string v = head;
  const uint64_t seed = static_cast<uint64_t>(writer) * 100003u + static_cast<uint64_t>(seq);
  for (size_t i = 0; i < len; ++i) v.push_back(ByteAt(seed, i));
  return v;
}

// Empty when `v` is one complete value, else what is wrong with it.
std::string CheckValue(const std::string& v) {
  int writer = 0, seq = 0;
  size_t len = 0;
  int consumed = 0;
  if (std::sscanf(v.c_str(), "v:%d:%d:%zu:%n", &writer, &seq, &len, &consumed) != 3 || consumed == 0) {
    return "no header in a value of " + std::to_string(v.size()) + " bytes";
  }
  if (v != MakeValue(writer, seq, len)) return "torn or mixed value of writer " + std::to_string(writer);
  return "";
}

TEST(DiskStoreConcurrencyTest, EveryReadSeesOneCompleteValueAndTheCacheStaysConsistent) {
  TempDir dir;
  Options o;
  o.BasePath = dir.path();
  // Room for a few values only, so that storing evicts all the time; some
  // values are larger than the whole budget.
  o.CacheSizeMax = 48 * 1024;
  auto d = DiskStore::New(o);

  constexpr int kThreads = 8;
  constexpr int kOps = 250;
  const std::vector<std::string> keys = {"shared", "k1", "k2", "k3", "k4", "k5"};
  std::atomic<int> bad{0};
  std::atomic<int> reads_found{0};
  std::vector<std::string> problems(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      auto note = [&](const std::string& what) {
        if (problems[static_cast<size_t>(t)].empty()) problems[static_cast<size_t>(t)] = what;
        bad.fetch_add(1);
      };
      for (int i = 0; i < kOps; ++i) {
        // Half the operations go to the one shared key.
        const std::string& key = (rng() % 2 == 0) ? keys[0] : keys[1 + rng() % (keys.size() - 1)];
        const unsigned op = rng() % 100;
        if (op < 30) {
          static const size_t kSizes[] = {0, 1, 100, 4000, 20000, 60000};
          std::string v = MakeValue(t, i, kSizes[rng() % 6]);
          if (Status st = Put(*d, key, v); !st.ok()) note("write: " + st.error().text);
        } else if (op < 38) {
          (void)d->Erase(key);  // may find no file; that is fine
        } else if (op < 55) {
          auto r = d->ReadShared(key);
          if (r.ok()) {
            reads_found.fetch_add(1);
            if (auto why = CheckValue(**r); !why.empty()) note("shared read: " + why);
          } else if (r.error().sys_errno != ENOENT) {
            note("shared read error: " + r.error().text);
          }
        } else if (op < 75) {
          ReadResult r = d->Read(key);
          if (r.status.ok()) {
            reads_found.fetch_add(1);
            if (auto why = CheckValue(r.value); !why.empty()) note("read: " + why);
          } else if (r.status.error().sys_errno != ENOENT) {
            note("read error: " + r.status.error().text);
          }
        } else {
          // A stream read in small pieces, to stretch the time between
          // opening the file and reaching its end.
          auto s = d->ReadStream(key);
          if (!s.ok()) continue;
          std::string got;
          char buf[997];
          bool failed = false;
          for (;;) {
            auto n = (*s)->Read(std::span<char>(buf, sizeof buf));
            if (!n.ok()) {
              note("stream: " + n.error().text);
              failed = true;
              break;
            }
            if (*n == 0) break;
            got.append(buf, *n);
          }
          if (!failed) {
            reads_found.fetch_add(1);
            if (auto why = CheckValue(got); !why.empty()) note("stream: " + why);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(problems[static_cast<size_t>(t)].empty()) << problems[static_cast<size_t>(t)];
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads_found.load(), 0);
  Status inv = d->CheckInvariantsForTest();
  EXPECT_TRUE(inv.ok()) << inv.error().text;

  // Once everything is quiet, what the store answers is what the files hold:
  // no read left an older value in the cache.
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    std::string on_disk;
    bool has_file = FileContent(d->CompleteFilename(key), &on_disk);
    auto cached = d->CachedForTest(key);
    if (cached) {
      ASSERT_TRUE(has_file);
      EXPECT_EQ(*cached, on_disk);
    }
    ReadResult r = d->Read(key);
    ASSERT_EQ(r.status.ok(), has_file);
    if (has_file) {
      EXPECT_EQ(r.value, on_disk);
    }
  }
  // No temporary file is left behind by writes that all finished.
  for (const auto& name : testing::ListDir(dir.path())) EXPECT_FALSE(DiskStore::IsTempName(name)) << name;
}

}  // namespace
}  // namespace velkor::diskstore
