#include "cache/memory_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cache/record.h"
#include "cache/record_store_contract.h"
#include "cache/test_support.h"

namespace velkor::cache {
namespace {

TEST(MemoryStoreTest, GetSharesTheStoredBytes) {
  MemoryStore s;
  s.Set("k", "record one");
  auto a = s.Get("k");
  auto b = s.Get("k");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());  // the same bytes, not copies
  EXPECT_EQ(*a, "record one");
  // A reader keeps its version while the record is replaced and deleted.
  s.Set("k", "record two");
  EXPECT_EQ(*a, "record one");
  EXPECT_EQ(*s.Get("k"), "record two");
  s.Delete("k");
  EXPECT_EQ(s.Get("k"), nullptr);
  EXPECT_EQ(*a, "record one");
}

// A parsed form rides with exactly the record it was read from, counts in
// the budget, and never pushes a record out.
TEST(MemoryStoreTest, ParsedFormGoesWithItsRecordAndCounts) {
  MemoryStore s(MemoryStoreOptions{.TotalBytesMax = 100, .RecordBytesMax = 100});
  EXPECT_EQ(s.GetCached("k").bytes, nullptr);
  s.Set("k", "0123456789");
  auto c = s.GetCached("k");
  ASSERT_NE(c.bytes, nullptr);
  EXPECT_EQ(c.bytes, s.Get("k"));  // the stored bytes themselves
  EXPECT_EQ(c.parsed, nullptr);
  EXPECT_EQ(s.SizeForTest(), 11u);

  auto parsed = std::make_shared<const ParsedRecord>();
  s.KeepParsed("k", c.bytes, parsed, 30);
  EXPECT_EQ(s.GetCached("k").parsed, parsed);
  EXPECT_EQ(s.SizeForTest(), 41u);
  // One that cannot fit beside its own record is not kept: nothing changes.
  s.KeepParsed("k", c.bytes, std::make_shared<const ParsedRecord>(), 90);
  EXPECT_EQ(s.GetCached("k").parsed, parsed);
  EXPECT_EQ(s.SizeForTest(), 41u);

  s.Set("k", "abcdefghij");
  EXPECT_EQ(s.GetCached("k").parsed, nullptr);
  EXPECT_EQ(s.SizeForTest(), 11u);
  s.KeepParsed("k", c.bytes, parsed, 30);  // read from bytes the key no longer holds
  EXPECT_EQ(s.GetCached("k").parsed, nullptr);
  EXPECT_EQ(s.SizeForTest(), 11u);

  s.KeepParsed("k", s.GetCached("k").bytes, parsed, 30);
  EXPECT_EQ(s.SizeForTest(), 41u);
  s.Delete("k");
  EXPECT_EQ(s.SizeForTest(), 0u);

  // In a full store a parsed form makes room as a record would (the record
  // just read is spared once), or every hit would read its head again.
  s.Set("a", std::string(39, 'a'));
  s.Set("b", std::string(39, 'b'));
  EXPECT_EQ(s.SizeForTest(), 80u);
  auto b = s.GetCached("b");
  s.KeepParsed("b", b.bytes, parsed, 30);
  EXPECT_EQ(s.GetCached("b").parsed, parsed);
  EXPECT_EQ(s.Get("a"), nullptr);
  EXPECT_EQ(s.SizeForTest(), 70u);
}

TEST(MemoryStoreTest, AbsentEmptyAndDelete) {
  MemoryStore s;
  EXPECT_EQ(s.Get("none"), nullptr);
  EXPECT_EQ(s.GetStream("none"), nullptr);
  s.Delete("none");
  s.Set("empty", "");
  auto e = s.Get("empty");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, "");
  EXPECT_EQ(s.SizeForTest(), 5u);
}

TEST(MemoryStoreTest, RecordOverTheLimitIsNotStoredAndRemovesTheOlderOne) {
  MemoryStore s(MemoryStoreOptions{.TotalBytesMax = 1000, .RecordBytesMax = 100});
  const std::string key = "k";
  struct Case {
    const char* name;
    std::function<void()> store_newer;
  } cases[] = {
      {"Set", [&] { s.Set(key, std::string(100, 'n')); }},
      {"SetStream", [&] {
         http::BytesBody src(std::string(100, 'n'));
         s.SetStream(key, src);
       }},
      {"SetStream that fails", [&] {
         testing::FailingBody src("partial");
         s.SetStream(key, src);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Set(key, "older");
    ASSERT_NE(s.Get(key), nullptr);
    c.store_newer();  // 100 bytes plus the key is one over the limit
    EXPECT_EQ(s.Get(key), nullptr);
    EXPECT_EQ(s.SizeForTest(), 0u);
  }
  s.Set(key, std::string(99, 'y'));  // exactly the limit with the key
  EXPECT_NE(s.Get(key), nullptr);
}

// A record whose length is known up front.
class Sized final : public SizedRecordStream {
 public:
  explicit Sized(std::string bytes) : body_(bytes), size_(bytes.size()) {}
  uint64_t size() const override { return size_; }
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    return body_.Read(buf);
  }
  int reads = 0;

 private:
  http::BytesBody body_;
  uint64_t size_;
};

TEST(MemoryStoreTest, OversizedRecordOfKnownLengthIsRefusedUnread) {
  MemoryStore s(MemoryStoreOptions{.TotalBytesMax = 1000, .RecordBytesMax = 100});
  s.Set("k", "older");
  Sized big(std::string(100, 'n'));
  s.SetStream("k", big);
  EXPECT_EQ(big.reads, 0);
  EXPECT_EQ(s.Get("k"), nullptr);
  Sized fits(std::string(99, 'n'));
  s.SetStream("k", fits);
  EXPECT_EQ(*s.Get("k"), std::string(99, 'n'));
}

TEST(MemoryStoreTest, EvictsToStayWithinTheBudget) {
  // Each record is 39 bytes plus a 1-byte key: two fit in 100 bytes.
  MemoryStore s(MemoryStoreOptions{.TotalBytesMax = 100, .RecordBytesMax = 100});
  const std::string rec(39, 'r');
  s.Set("a", rec);
  s.Set("b", rec);
  s.Set("c", rec);
  EXPECT_EQ(s.Get("a"), nullptr);  // the oldest goes first
  EXPECT_NE(s.Get("b"), nullptr);  // read: spared once
  EXPECT_NE(s.Get("c"), nullptr);  // read: spared once
  s.Set("d", rec);
  // Both b and c were read; the hand passes over them once, then takes b.
  EXPECT_EQ(s.Get("b"), nullptr);
  EXPECT_NE(s.Get("c"), nullptr);
  EXPECT_NE(s.Get("d"), nullptr);
  EXPECT_LE(s.SizeForTest(), 100u);
  // Replacing a record counts it once.
  s.Set("d", rec);
  EXPECT_EQ(s.SizeForTest(), 80u);
}

// The record stores' contract over the memory store. Its limits lie above
// every size the contract stores; a bounded store evicts whole records.
class MemoryStoreFactory {
 public:
  static constexpr bool kEvictsRecords = true;
  static constexpr bool kCachesReads = true;

  std::shared_ptr<RecordStore> Open() { return openWith(MemoryStoreOptions{}); }
  std::shared_ptr<RecordStore> OpenBounded(uint64_t bytes) {
    return openWith(MemoryStoreOptions{.TotalBytesMax = bytes, .RecordBytesMax = bytes});
  }
  void Settle() {}
  std::string Check() {
    for (const auto& [store, limit] : stores_) {
      if (store->SizeForTest() > limit) {
        return "holds " + std::to_string(store->SizeForTest()) + " bytes of " + std::to_string(limit);
      }
    }
    return "";
  }

 private:
  std::shared_ptr<RecordStore> openWith(MemoryStoreOptions o) {
    stores_.emplace_back(std::make_shared<MemoryStore>(o), o.TotalBytesMax);
    return stores_.back().first;
  }

  std::vector<std::pair<std::shared_ptr<MemoryStore>, uint64_t>> stores_;
};

}  // namespace
}  // namespace velkor::cache

namespace velkor::cache::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, RecordStoreContract, ::velkor::cache::MemoryStoreFactory);
}  // namespace velkor::cache::testing
