// The disk budget: the size setting, eviction of the least recently used
// records in the background, recency across a restart, and reads that an
// eviction overtakes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "diskstore/byte_size.h"
#include "diskstore/disk_store.h"
#include "diskstore/startup.h"
#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::Exists;
using testing::Put;
using testing::ReadAllOf;
using testing::TempDir;

TEST(ByteSize, ParsesCountsAndBinarySuffixes) {
  struct Case {
    const char* text;
    uint64_t want;  // 0: refused
    const char* error;
  } cases[] = {
      {"1", 1, nullptr},
      {"1048576", 1048576, nullptr},
      {"1K", 1024, nullptr},
      {"500M", 500ull << 20, nullptr},
      {"500m", 500ull << 20, nullptr},
      {"20G", 20ull << 30, nullptr},
      {"2t", 2ull << 40, nullptr},
      {"007k", 7ull << 10, nullptr},
      {"16777215T", 16777215ull << 40, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"12X", 0, "malformed size \"12X\""},
      {"", 0, "malformed size \"\""},
      {"G", 0, "malformed size \"G\""},
      {"20GB", 0, "malformed size \"20GB\""},
      {"20 G", 0, "malformed size \"20 G\""},
      {" 20G", 0, "malformed size \" 20G\""},
      {"-1", 0, "malformed size \"-1\""},
      {"+5", 0, "malformed size \"+5\""},
      {"1.5G", 0, "malformed size \"1.5G\""},
      {"0x10", 0, "malformed size \"0x10\""},
      {"5\x1b[2J", 0, "malformed size \"5\\x1b[2J\""},
      {"0", 0, "size must be above zero \"0\""},
      {"0G", 0, "size must be above zero \"0G\""},
      {"16777216T", 0, "size too large \"16777216T\""},
      {"18446744073709551616", 0, "size too large \"18446744073709551616\""},
      {"99999999999999999999999", 0, "size too large \"99999999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseByteSize(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  // Unset or empty settings mean no budget; anything else is parsed.
  EXPECT_EQ(*DiskBudgetSetting(nullptr), 0u);
  EXPECT_EQ(*DiskBudgetSetting(""), 0u);
  EXPECT_EQ(*DiskBudgetSetting("3K"), 3072u);
  EXPECT_FALSE(DiskBudgetSetting("3Q").ok());
}

// Uses a millisecond apart, whatever the speed of the machine, starting in
// 2001: every test's uses come after every earlier test's.
std::atomic<int64_t> fake_now{1000000000000000000};
int64_t FakeClock() { return fake_now.fetch_add(1000000) + 1000000; }

std::vector<std::string> TwoLevels(const std::string& key) { return {key.substr(0, 1), key.substr(1, 1)}; }

std::shared_ptr<DiskStore> BudgetStore(const std::string& dir, uint64_t disk_max, uint64_t cache_max,
                                       bool nested = false) {
  Options o;
  o.BasePath = dir;
  o.DiskSizeMax = disk_max;
  o.CacheSizeMax = cache_max;
  o.BudgetClock = &FakeClock;
  if (nested) o.Transform = TwoLevels;
  auto d = DiskStore::New(std::move(o));
  d->StartBudgetKeeper();
  return d;
}

// The bytes of the files below `dir`, counted the way the budget counts.
uint64_t BytesOnDisk(const std::string& dir) {
  uint64_t sum = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

std::string Key(int i) { return "r" + std::to_string(i); }
std::string Value(int i, size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

TEST(DiskBudget, EvictsTheLeastRecentlyUsedDownTo90Percent) {
  struct Case {
    const char* name;
    uint64_t cache_max;  // reads that hit the read cache are uses too
    bool nested;
  } cases[] = {
      {"reads from the files", 0, false},
      {"reads from the read cache", 1 << 20, false},
      {"records in nested directories", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto d = BudgetStore(dir.path(), 10000, c.cache_max, c.nested);
    d->WaitBudgetForTest();
    // Each write waits for the eviction it set off, so that the records
    // evicted do not depend on how soon the keeper ran.
    auto put = [&](int i, size_t size) {
      ASSERT_TRUE(Put(*d, Key(i), Value(i, size)).ok());
      d->WaitBudgetForTest();
    };
    for (int i = 0; i < 10; ++i) put(i, 1000);
    // Exactly the budget: nothing goes.
    EXPECT_EQ(BytesOnDisk(dir.path()), 10000u);
    for (int i : {0, 1, 0, 1}) ASSERT_EQ(d->Read(Key(i)).value, Value(i, 1000));
    // Each write past the budget takes the two oldest, down to 9000 bytes.
    for (int i = 10; i < 15; ++i) put(i, 1000);
    EXPECT_EQ(BytesOnDisk(dir.path()), 9000u);
    for (int i = 2; i < 8; ++i) {
      EXPECT_FALSE(Exists(d->CompleteFilename(Key(i)))) << Key(i);
      EXPECT_FALSE(d->Read(Key(i)).status.ok()) << Key(i) << " still served";
    }
    // Read again (from the read cache, where there is one), r0 and r1 are
    // newer than r8 to r10, which go for a larger record.
    for (int i : {0, 1}) ASSERT_EQ(d->Read(Key(i)).value, Value(i, 1000));
    put(15, 3000);
    EXPECT_EQ(BytesOnDisk(dir.path()), 9000u);
    EXPECT_EQ(d->DiskBytesForTest(), BytesOnDisk(dir.path()));
    for (int i : {0, 1, 11, 12, 13, 14}) {
      auto r = d->Read(Key(i));
      EXPECT_TRUE(r.status.ok()) << Key(i) << ": " << (r.status.ok() ? "" : r.status.error().text);
      EXPECT_EQ(r.value, Value(i, 1000));
    }
    for (int i : {8, 9, 10}) EXPECT_FALSE(Exists(d->CompleteFilename(Key(i)))) << Key(i);
    // An evicted key can be stored again.
    ASSERT_TRUE(Put(*d, Key(2), "back").ok());
    EXPECT_EQ(d->Read(Key(2)).value, "back");
    if (c.nested) {
      // Emptied directories go, as they do on an erase.
      EXPECT_FALSE(Exists(dir / "r/3"));
    }
  }
}

TEST(DiskBudget, RecencySurvivesARestart) {
  struct Case {
    const char* name;
    bool nested;
    bool read_cache;
  } cases[] = {{"flat", false, false}, {"nested", true, false}, {"uses that hit the read cache", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const uint64_t cache_max = c.read_cache ? 1 << 20 : 0;
    {
      auto d = BudgetStore(dir.path(), 1 << 20, cache_max, c.nested);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(Put(*d, Key(i), Value(i, 1000)).ok());
      for (int i : {0, 3, 0, 3}) ASSERT_EQ(d->Read(Key(i)).value, Value(i, 1000));
      // Written to the files' mtimes as the store goes.
    }
    // A smaller budget, which the walk at start finds passed once it has
    // seen every record: the two least recently used go (8000 bytes are
    // under 90% of 9500). r0, the first written, is not one of them.
    auto d = BudgetStore(dir.path(), 9500, cache_max, c.nested);
    d->WaitBudgetForTest();
    EXPECT_EQ(BytesOnDisk(dir.path()), 8000u);
    for (int i : {0, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(Exists(d->CompleteFilename(Key(i)))) << Key(i);
    for (int i : {1, 2}) EXPECT_FALSE(Exists(d->CompleteFilename(Key(i)))) << Key(i);
  }
}

// The walk at start counts only the store's own records: temporary files,
// and files that lie where their name would not, are not evicted.
TEST(DiskBudget, StartUpWalkLeavesOtherFilesAlone) {
  TempDir dir;
  {
    Options o;
    o.BasePath = dir.path();
    o.Transform = TwoLevels;
    auto d = DiskStore::New(o);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Put(*d, Key(i), Value(i, 1000)).ok());
  }
  testing::WriteFile(dir / ".velkor-tmp-0123456789abcdef-1", std::string(5000, 't'));
  testing::WriteFile(dir / "stray", std::string(5000, 's'));  // belongs in s/t/
  auto d = BudgetStore(dir.path(), 2500, 0, true);
  d->WaitBudgetForTest();
  EXPECT_EQ(d->DiskBytesForTest(), 2000u);
  EXPECT_TRUE(Exists(dir / ".velkor-tmp-0123456789abcdef-1"));
  EXPECT_TRUE(Exists(dir / "stray"));
}

// A read that has begun gets every byte of the record, however soon the
// record is evicted after it began.
TEST(DiskBudget, ReadUnderWayOutlivesTheEvictionOfItsRecord) {
  for (uint64_t cache_max : {uint64_t{0}, uint64_t{8} << 20}) {
    SCOPED_TRACE("read cache " + std::to_string(cache_max));
    TempDir dir;
    auto d = BudgetStore(dir.path(), 3 << 20, cache_max);
    std::string big(2 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    ASSERT_TRUE(Put(*d, "big", big).ok());
    auto s = d->ReadStream("big");
    ASSERT_TRUE(s.ok());
    std::string got(65536, '\0');
    auto n = (*s)->Read(std::span<char>(got.data(), got.size()));
    ASSERT_TRUE(n.ok());
    got.resize(*n);

    ASSERT_TRUE(Put(*d, "newer", std::string(2 << 20, 'n')).ok());  // over: "big" is the oldest
    d->WaitBudgetForTest();
    ASSERT_FALSE(Exists(d->CompleteFilename("big")));

    got += ReadAllOf(**s);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    // What the overtaken read found is not put back into the read cache.
    EXPECT_EQ(d->CachedForTest("big"), nullptr);
    EXPECT_FALSE(d->Read("big").status.ok());
  }
}

// Readers and writers of many keys while the keeper evicts: a read gives
// the whole record or nothing, and the store ends within its budget.
TEST(DiskBudget, ReadsAndWritesRaceEvictionSafely) {
  TempDir dir;
  auto d = BudgetStore(dir.path(), 40000, 16000);
  constexpr int kKeys = 64;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        const int k = (i * 11 + t * 17) % kKeys;
        const size_t size = 500 + static_cast<size_t>(k) * 40;
        if ((i + t) % 3 == 0) {
          (void)Put(*d, Key(k), Value(k, size));
        } else if (auto r = d->Read(Key(k)); r.status.ok() && r.value != Value(k, size)) {
          ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  d->WaitBudgetForTest();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(BytesOnDisk(dir.path()), 40000u);
  EXPECT_EQ(d->DiskBytesForTest(), BytesOnDisk(dir.path()));
}

}  // namespace
}  // namespace velkor::diskstore
