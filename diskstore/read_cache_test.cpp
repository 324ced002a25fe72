// The read cache in front of the record files.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "diskstore/disk_store.h"
#include "diskstore/read_cache.h"
#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::Put;
using testing::ReadAllOf;
using testing::Source;
using testing::TempDir;
using testing::WriteFile;

class ReadCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<DiskStore> Store(uint64_t budget) {
    Options o;
    o.BasePath = dir_.path();
    o.CacheSizeMax = budget;
    return DiskStore::New(std::move(o));
  }
  // Writes and reads a value so that it enters the cache.
  void Warm(DiskStore& d, const std::string& key, const std::string& value) {
    ASSERT_TRUE(Put(d, key, value).ok());
    auto r = d.Read(key);
    ASSERT_TRUE(r.status.ok());
    ASSERT_EQ(r.value, value);
  }
  void ExpectInvariants(DiskStore& d) {
    Status st = d.CheckInvariantsForTest();
    EXPECT_TRUE(st.ok()) << st.error().text;
  }
  TempDir dir_;
};

TEST_F(ReadCacheTest, BudgetIsInclusiveAndEvictsOnlyWhatIsNeeded) {
  struct Case {
    const char* name;
    uint64_t budget;
    std::vector<size_t> others;  // values already cached
    size_t size;                 // the value then read
    bool cached;
    size_t others_left_at_most;
    size_t others_left_at_least;
  } cases[] = {
      {"budget 0 caches nothing", 0, {}, 10, false, 0, 0},
      {"fits beside the others", 100, {30, 30}, 40, true, 2, 2},
      {"exactly the budget evicts every entry with bytes", 100, {30, 30, 30}, 100, true, 0, 0},
      {"one byte over is not cached and evicts nothing", 100, {30, 30, 30}, 101, false, 3, 3},
      {"zero-length fits a full cache", 100, {50, 50}, 0, true, 2, 2},
      {"room is made by evicting some", 100, {30, 30, 30}, 20, true, 2, 1},
  };
  // Each form of read fills the cache the same way.
  const std::function<std::string(DiskStore&, const std::string&)> reads[] = {
      [](DiskStore& d, const std::string& k) {
        auto r = d.Read(k);
        EXPECT_TRUE(r.status.ok());
        return r.value;
      },
      [](DiskStore& d, const std::string& k) {
        auto r = d.ReadShared(k);
        EXPECT_TRUE(r.ok());
        return r.ok() ? **r : std::string();
      },
      [](DiskStore& d, const std::string& k) {
        auto r = d.ReadStream(k);
        EXPECT_TRUE(r.ok());
        return r.ok() ? ReadAllOf(**r) : std::string();
      },
  };
  for (const auto& c : cases) {
    for (size_t how = 0; how < std::size(reads); ++how) {
      SCOPED_TRACE(std::string(c.name) + ", read form " + std::to_string(how));
      auto d = Store(c.budget);
      for (size_t i = 0; i < c.others.size(); ++i) Warm(*d, "o" + std::to_string(i), std::string(c.others[i], 'o'));
      const std::string value(c.size, 'v');
      ASSERT_TRUE(Put(*d, "key", value).ok());
      EXPECT_EQ(reads[how](*d, "key"), value);  // the read itself always gives the whole value
      auto cached = d->CachedForTest("key");
      EXPECT_EQ(cached != nullptr, c.cached);
      if (cached) {
        EXPECT_EQ(*cached, value);
      }
      size_t left = d->CacheEntriesForTest() - (cached ? 1 : 0);
      EXPECT_LE(left, c.others_left_at_most);
      EXPECT_GE(left, c.others_left_at_least);
      ExpectInvariants(*d);
    }
  }
}

// What a caller derives from a cached value rides with exactly that value:
// it counts in the budget, goes when the value goes, and is never kept for
// a value the key no longer holds.
TEST_F(ReadCacheTest, AttachmentRidesWithItsValueAndCountsInTheBudget) {
  auto d = Store(64);
  EXPECT_EQ(d->CachedValue("k").value, nullptr);  // not read yet
  Warm(*d, "k", "value");
  auto c = d->CachedValue("k");
  ASSERT_NE(c.value, nullptr);
  EXPECT_EQ(*c.value, "value");
  EXPECT_EQ(c.attachment, nullptr);

  auto parsed = std::make_shared<const int>(1);
  d->Attach("k", c.value, parsed, 10);
  EXPECT_EQ(d->CachedValue("k").attachment, parsed);
  EXPECT_EQ(d->CacheSizeForTest(), 15u);
  ExpectInvariants(*d);

  // One that cannot fit beside its value at all is not kept: nothing changes.
  d->Attach("k", c.value, std::make_shared<const int>(2), 60);
  EXPECT_EQ(d->CachedValue("k").attachment, parsed);
  EXPECT_EQ(d->CacheSizeForTest(), 15u);
  ExpectInvariants(*d);

  // Eviction counts the attachment: a second value of 55 bytes fits beside
  // the first value alone, but not beside the value and its attachment.
  Warm(*d, "other", std::string(55, 'o'));
  EXPECT_EQ(d->CachedValue("k").value, nullptr);
  EXPECT_EQ(d->CacheSizeForTest(), 55u);
  ExpectInvariants(*d);

  // In a full cache an attachment makes room from the other entries, never
  // from its own: otherwise every read would derive it again.
  Warm(*d, "k", "value");
  EXPECT_EQ(d->CacheSizeForTest(), 60u);
  auto full = d->CachedValue("k").value;
  d->Attach("k", full, parsed, 10);
  EXPECT_EQ(d->CachedValue("k").attachment, parsed);
  EXPECT_EQ(d->CachedValue("other").value, nullptr);
  EXPECT_EQ(d->CacheSizeForTest(), 15u);
  ExpectInvariants(*d);
  Warm(*d, "other", std::string(40, 'o'));

  // Bytes the key no longer holds get nothing attached.
  Warm(*d, "k", "value");
  auto stale = d->CachedValue("k").value;
  Warm(*d, "k", "fresh");
  d->Attach("k", stale, parsed, 1);
  EXPECT_EQ(d->CachedValue("k").attachment, nullptr);
  ExpectInvariants(*d);

  // A write or erase drops the attachment with the value.
  auto now = d->CachedValue("k").value;
  ASSERT_NE(now, nullptr);
  d->Attach("k", now, parsed, 1);
  ASSERT_NE(d->CachedValue("k").attachment, nullptr);
  ASSERT_TRUE(d->Erase("k").ok());
  EXPECT_EQ(d->CachedValue("k").value, nullptr);
  ExpectInvariants(*d);
  EXPECT_EQ(d->CacheSizeForTest(), 40u);
}

TEST_F(ReadCacheTest, RefusalTexts) {
  auto d = Store(100);
  ASSERT_TRUE(d->CacheValueForTest("a", std::string(60, 'a')).ok());
  Status st = d->CacheValueForTest("a", std::string(101, 'b'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "value size (101 bytes) too large for cache (100 bytes); not caching");
  EXPECT_EQ(*d->CachedForTest("a"), std::string(60, 'a'));  // a refusal changes nothing

  auto off = Store(0);
  st = off->CacheValueForTest("a", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "value size (1 bytes) too large for cache (0 bytes); not caching");
  // The same key stored twice is counted once.
  ASSERT_TRUE(d->CacheValueForTest("a", std::string(40, 'c')).ok());
  EXPECT_EQ(d->CacheSizeForTest(), 40u);
  ExpectInvariants(*d);
}

TEST_F(ReadCacheTest, WriteAndEraseDropTheEntry) {
  struct Case {
    const char* name;
    std::function<void(DiskStore&)> change;
    bool entry_stays;
    bool found_after;
    std::string want_after;
  } cases[] = {
      {"write", [](DiskStore& d) { ASSERT_TRUE(Put(d, "k", "new value").ok()); }, false, true, "new value"},
      {"erase", [](DiskStore& d) { ASSERT_TRUE(d.Erase("k").ok()); }, false, false, ""},
      {"erase whose file is already gone",
       [](DiskStore& d) {
         ::unlink(d.CompleteFilename("k").c_str());
         ASSERT_FALSE(d.Erase("k").ok());
       },
       false, false, ""},
      {"failed write",
       [](DiskStore& d) {
         Source broken("new value", 3);
         ASSERT_FALSE(d.WriteStream("k", broken, false).ok());
       },
       true, true, "old value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Store(1000);
    Warm(*d, "k", "old value");
    ASSERT_NE(d->CachedForTest("k"), nullptr);
    c.change(*d);
    EXPECT_EQ(d->CachedForTest("k") != nullptr, c.entry_stays);
    auto r = d->Read("k");
    EXPECT_EQ(r.status.ok(), c.found_after);
    if (!c.found_after) {
      EXPECT_EQ(r.status.error().sys_errno, ENOENT);  // the file system's error, not the old value
    } else {
      EXPECT_EQ(r.value, c.want_after);
      EXPECT_NE(d->CachedForTest("k"), nullptr);  // the read after a change fills the cache again
    }
    ExpectInvariants(*d);
  }
}

TEST_F(ReadCacheTest, CachedValueOutlivesItsFile) {
  auto d = Store(1000);
  Warm(*d, "k", "cached");
  ASSERT_EQ(::unlink(d->CompleteFilename("k").c_str()), 0);  // removed by someone else
  EXPECT_EQ(d->Read("k").value, "cached");
  auto s = d->ReadStream("k");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadAllOf(**s), "cached");
  WriteFile(d->CompleteFilename("k"), "changed behind the store's back");
  EXPECT_EQ(d->Read("k").value, "cached");  // a hit never examines the file
}

TEST_F(ReadCacheTest, EraseDropsACachedValueWhoseFileIsGone) {
  auto d = Store(1000);
  Warm(*d, "k", "cached");
  ASSERT_EQ(::unlink(d->CompleteFilename("k").c_str()), 0);  // removed by someone else
  Status e = d->Erase("k");
  EXPECT_FALSE(e.ok());  // there was no file to remove
  EXPECT_EQ(d->CachedForTest("k"), nullptr);
  EXPECT_EQ(d->Read("k").status.error().sys_errno, ENOENT);  // and nothing answers for it any more
  ExpectInvariants(*d);
}

TEST_F(ReadCacheTest, OnlyReadsToTheEndFillTheCache) {
  auto d = Store(1 << 20);
  ASSERT_TRUE(Put(*d, "k", std::string(50000, 'k')).ok());
  // Longer than what one read pulls ahead into the copy.
  ASSERT_TRUE(Put(*d, "long", std::string(300000, 'l')).ok());

  {  // a read abandoned before the end leaves nothing
    auto s = d->ReadStream("long");
    ASSERT_TRUE(s.ok());
    char buf[100];
    ASSERT_TRUE((*s)->Read(std::span<char>(buf, sizeof buf)).ok());
  }
  EXPECT_EQ(d->CachedForTest("long"), nullptr);

  // Two reads of the same key that miss together: one entry, counted once.
  auto a = d->ReadStream("k");
  auto b = d->ReadStream("k");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ReadAllOf(**a), std::string(50000, 'k'));
  EXPECT_EQ(ReadAllOf(**b), std::string(50000, 'k'));
  EXPECT_EQ(d->CacheEntriesForTest(), 1u);
  EXPECT_EQ(d->CacheSizeForTest(), 50000u);
  ExpectInvariants(*d);

  // Writes never fill it.
  ASSERT_TRUE(Put(*d, "w", "written").ok());
  EXPECT_EQ(d->CachedForTest("w"), nullptr);
}

TEST_F(ReadCacheTest, ReaderThatStopsAtTheLengthItKnowsFillsTheCache) {
  // A record parser reads exactly the length a record declares and never
  // asks for the end of the file; its read still fills the cache.
  auto d = Store(1 << 20);
  const std::string value(50000, 'v');
  ASSERT_TRUE(Put(*d, "k", value).ok());
  auto s = d->ReadStream("k");
  ASSERT_TRUE(s.ok());
  std::string got;
  char buf[7000];
  while (got.size() < value.size()) {
    auto n = (*s)->Read(std::span<char>(buf, std::min(sizeof buf, value.size() - got.size())));
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, value);
  auto cached = d->CachedForTest("k");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, value);
  ExpectInvariants(*d);
  // The stream still ends properly.
  EXPECT_EQ(*(*s)->Read(std::span<char>(buf, sizeof buf)), 0u);
}

TEST_F(ReadCacheTest, StreamedMissGivesEveryByteWhateverTheBufferAndBudget) {
  struct Case {
    const char* name;
    uint64_t budget;
    size_t size;
    size_t buffer;  // the reader's buffer
    bool cached;
  } cases[] = {
      {"small buffer, fits", 1 << 20, 200000, 7, true},
      {"large buffer, fits", 1 << 20, 200000, 300000, true},
      {"exactly the budget through a small buffer", 200000, 200000, 4096, true},
      {"one byte over through a small buffer", 199999, 200000, 4096, false},
      {"crosses the budget within one piece", 65536 + 10, 70000, 1000, false},
      {"far over the budget", 100, 300000, 4096, false},
      {"budget 0", 0, 5000, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Store(c.budget);
    std::string value(c.size, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(Put(*d, "k", value).ok());
    auto s = d->ReadStream("k");
    ASSERT_TRUE(s.ok());
    std::string got;
    std::vector<char> buf(c.buffer);
    for (;;) {
      auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
      ASSERT_TRUE(n.ok()) << n.error().text;
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == value);
    auto cached = d->CachedForTest("k");
    EXPECT_EQ(cached != nullptr, c.cached);
    if (cached) {
      EXPECT_TRUE(*cached == value);
    }
    auto again = (*s)->Read(std::span<char>(buf.data(), buf.size()));  // the end stays the end
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
    ExpectInvariants(*d);
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VELKOR_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VELKOR_OWN_MALLOC 0
#endif
#endif
#ifndef VELKOR_OWN_MALLOC
#define VELKOR_OWN_MALLOC 1
#endif

// Bytes the C library's allocator has handed out and not taken back.
size_t HeapInUse() {
#if VELKOR_OWN_MALLOC
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

TEST_F(ReadCacheTest, ReadingAValueOverTheBudgetDoesNotHoldItInMemory) {
  if (!VELKOR_OWN_MALLOC) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  auto d = Store(1 << 20);
  const size_t size = 24u << 20;
  {
    std::string value(size, 'x');
    ASSERT_TRUE(Put(*d, "big", value).ok());
  }
  const size_t before = HeapInUse();
  auto s = d->ReadStream("big");
  ASSERT_TRUE(s.ok());
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  size_t peak = 0;
  for (;;) {
    auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
    peak = std::max(peak, HeapInUse());
  }
  EXPECT_EQ(total, size);
  // A file known to be over the budget is read through without a copy.
  EXPECT_LT(peak - std::min(peak, before), size_t{256} << 10);
  EXPECT_EQ(d->CachedForTest("big"), nullptr);
}

TEST_F(ReadCacheTest, ReadThatOverlapsAChangeNeverCachesTheOlderValue) {
  struct Case {
    const char* name;
    std::function<void(DiskStore&)> change;
    bool found_after;
  } cases[] = {
      {"write", [](DiskStore& d) { ASSERT_TRUE(Put(d, "k", "newer").ok()); }, true},
      {"erase", [](DiskStore& d) { ASSERT_TRUE(d.Erase("k").ok()); }, false},
      {"write then read to the end",
       [](DiskStore& d) {
         ASSERT_TRUE(Put(d, "k", "newer").ok());
         ASSERT_EQ(d.Read("k").value, "newer");
       },
       true},
  };
  const std::string older(30000, 'o');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Store(1 << 20);
    ASSERT_TRUE(Put(*d, "k", older).ok());
    auto s = d->ReadStream("k");  // misses: opens the file
    ASSERT_TRUE(s.ok());
    char buf[10];
    auto got = (*s)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(got.ok());
    c.change(*d);
    // The reader still gets the whole older value...
    EXPECT_EQ(std::string(buf, *got) + ReadAllOf(**s), older);
    // ...which must not replace the newer one in the cache.
    auto r = d->Read("k");
    ASSERT_EQ(r.status.ok(), c.found_after);
    if (c.found_after) {
      EXPECT_EQ(r.value, "newer");
    }
    auto cached = d->CachedForTest("k");
    if (cached) {
      EXPECT_EQ(*cached, "newer");
    }
    ExpectInvariants(*d);
  }
}

TEST_F(ReadCacheTest, StreamOverACachedValueKeepsItWhenEvicted) {
  auto d = Store(100);
  const std::string a(100, 'a');
  Warm(*d, "a", a);
  auto s = d->ReadStream("a");  // a hit
  ASSERT_TRUE(s.ok());
  char buf[7];
  auto got = (*s)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(got.ok());
  Warm(*d, "b", std::string(100, 'b'));  // evicts a
  EXPECT_EQ(d->CachedForTest("a"), nullptr);
  ASSERT_TRUE(Put(*d, "a", "rewritten").ok());
  EXPECT_EQ(std::string(buf, *got) + ReadAllOf(**s), a);
  ExpectInvariants(*d);
}

TEST_F(ReadCacheTest, HitAndZeroLengthValues) {
  auto d = Store(10);
  Warm(*d, "empty", "");
  auto cached = d->CachedForTest("empty");
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->empty());
  ASSERT_EQ(::unlink(d->CompleteFilename("empty").c_str()), 0);
  auto r = d->Read("empty");  // a hit, since the file is gone
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(d->CacheSizeForTest(), 0u);
  ExpectInvariants(*d);
}

std::shared_ptr<const std::string> Bytes(size_t n, char fill) { return std::make_shared<const std::string>(n, fill); }

// The recency order: what was used last goes last.
TEST(ReadCacheLru, EvictsTheLeastRecentlyUsedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "+k" stores 10 bytes under k, "?k" looks k up
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  } cases[] = {
      {"untouched entries go in the order stored", {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
      {"a lookup saves the oldest", {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
      {"storing a key again makes it the newest", {"+a", "+b", "+c", "+a", "+d"}, {"a", "c", "d"}, {"b"}},
      {"a miss changes nothing", {"+a", "+b", "+c", "?x", "+d"}, {"b", "c", "d"}, {"a"}},
      {"two evicted for one of twice the size", {"+a", "+b", "+c", "?a", "+D"}, {"a", "D"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCache cache(30);
    for (const std::string& step : c.steps) {
      const std::string key = step.substr(1);
      if (step[0] == '+') {
        // Upper-case keys hold twice as much.
        ASSERT_TRUE(cache.Insert(key, Bytes(std::isupper(key[0]) ? 20 : 10, key[0])).ok());
      } else {
        (void)cache.Lookup(key);
      }
      Status st = cache.CheckInvariants();
      ASSERT_TRUE(st.ok()) << st.error().text;
    }
    for (const auto& k : c.kept) EXPECT_NE(cache.Peek(k), nullptr) << k;
    for (const auto& k : c.gone) EXPECT_EQ(cache.Peek(k), nullptr) << k;
  }
}

TEST(ReadCacheLru, HotEntrySurvivesAStreamOfColdOnes) {
  struct Case {
    const char* name;
    uint64_t budget;
    size_t hot_size;
    size_t cold_size;
    int hot_every;  // the hot entry is looked up after every this many cold inserts
  } cases[] = {
      {"small values, hot read often", 1000, 100, 100, 1},
      {"hot read once per full turn of the cache", 1000, 100, 100, 8},
      {"cold values of uneven room", 1000, 300, 170, 3},
      {"hot nearly the whole budget", 1000, 900, 100, 1},
      {"zero-length cold values", 100, 50, 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCache cache(c.budget);
    ASSERT_TRUE(cache.Insert("hot", Bytes(c.hot_size, 'h')).ok());
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(cache.Insert("cold" + std::to_string(i), Bytes(c.cold_size, 'c')).ok());
      ASSERT_LE(cache.Size(), c.budget);
      if ((i + 1) % c.hot_every == 0) {
        auto hit = cache.Lookup("hot");
        ASSERT_NE(hit.value, nullptr) << "evicted after cold insert " << i;
        EXPECT_EQ(*hit.value, std::string(c.hot_size, 'h'));
      }
    }
    Status st = cache.CheckInvariants();
    EXPECT_TRUE(st.ok()) << st.error().text;
    // The cold ones kept are the newest (zero-length ones take no room and
    // are never in the way).
    EXPECT_NE(cache.Peek("cold499"), nullptr);
    if (c.cold_size > 0) EXPECT_EQ(cache.Peek("cold0"), nullptr);
  }
}

TEST(ReadCacheLru, ValueOverTheBudgetIsRefusedAndEvictsNothing) {
  ReadCache cache(100);
  ASSERT_TRUE(cache.Insert("a", Bytes(60, 'a')).ok());
  ASSERT_TRUE(cache.Insert("big", Bytes(50, 'b')).ok());  // evicts a
  Status st = cache.Insert("big", Bytes(101, 'B'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "value size (101 bytes) too large for cache (100 bytes); not caching");
  // The key keeps its older entry, and the others stay.
  ASSERT_NE(cache.Peek("big"), nullptr);
  EXPECT_EQ(*cache.Peek("big"), std::string(50, 'b'));
  EXPECT_EQ(cache.Size(), 50u);
  ASSERT_TRUE(cache.Insert("full", Bytes(100, 'f')).ok());  // exactly the budget
  EXPECT_EQ(cache.Entries(), 1u);
}

TEST(ReadCacheLru, AttachmentMakesRoomFromTheLeastRecentlyUsed) {
  ReadCache cache(100);
  auto a = Bytes(30, 'a');
  ASSERT_TRUE(cache.Insert("a", a).ok());
  ASSERT_TRUE(cache.Insert("b", Bytes(30, 'b')).ok());
  ASSERT_TRUE(cache.Insert("c", Bytes(30, 'c')).ok());
  // a is the oldest, but the attachment is a's own: b goes instead.
  cache.Attach("a", a, std::make_shared<int>(7), 20);
  EXPECT_EQ(cache.Peek("b"), nullptr);
  ASSERT_NE(cache.Peek("a"), nullptr);
  auto found = cache.Lookup("a");
  ASSERT_NE(found.attachment, nullptr);
  EXPECT_EQ(*static_cast<const int*>(found.attachment.get()), 7);
  EXPECT_EQ(cache.Size(), 80u);
  // An attachment for a value the key no longer holds is dropped.
  cache.Attach("c", Bytes(30, 'c'), std::make_shared<int>(8), 10);
  EXPECT_EQ(cache.Lookup("c").attachment, nullptr);
  Status st = cache.CheckInvariants();
  EXPECT_TRUE(st.ok()) << st.error().text;
}

// Readers, writers and erasers of overlapping keys at once: every value
// handed out is whole and belongs to its key, and the books balance after.
TEST(ReadCacheLru, ConcurrentUseKeepsValuesWholeAndTheBudget) {
  ReadCache cache(4096);
  constexpr int kKeys = 24;
  constexpr int kThreads = 4;
  std::atomic<int> bad{0};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        const int k = (i * 7 + t * 5) % kKeys;
        const std::string key = "k" + std::to_string(k);
        const char fill = static_cast<char>('a' + k % 26);
        switch ((i + t) % 5) {
          case 0:
            (void)cache.Insert(key, Bytes(100 + static_cast<size_t>(k) * 13, fill));
            break;
          case 1:
            cache.Erase(key);
            break;
          case 4:
            if (auto v = cache.Lookup(key).value) cache.Attach(key, v, std::make_shared<int>(k), 16);
            break;
          default:
            if (auto found = cache.Lookup(key); found.value) {
              ++hits;
              const std::string& v = *found.value;
              if (v.size() != 100 + static_cast<size_t>(k) * 13 || v.find_first_not_of(fill) != std::string::npos) ++bad;
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0u);
  Status st = cache.CheckInvariants();
  EXPECT_TRUE(st.ok()) << st.error().text;
}

// Through the store: a record read often stays in memory while many others
// pass through the read cache, and its reads never reach the disk.
TEST_F(ReadCacheTest, HotRecordStaysCachedWhileColdOnesPassThrough) {
  auto d = Store(1000);
  Warm(*d, "hot", std::string(200, 'h'));
  ASSERT_EQ(::unlink(d->CompleteFilename("hot").c_str()), 0);  // only the cache has it now
  for (int i = 0; i < 100; ++i) {
    Warm(*d, "cold" + std::to_string(i), std::string(150, 'c'));
    auto r = d->Read("hot");
    ASSERT_TRUE(r.status.ok()) << "evicted after cold read " << i;
    ASSERT_EQ(r.value, std::string(200, 'h'));
  }
  ExpectInvariants(*d);
}

}  // namespace
}  // namespace velkor::diskstore
