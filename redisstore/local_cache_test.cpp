#include "redisstore/local_cache.h"

#include <gtest/gtest.h>

namespace velkor::redisstore {
namespace {

std::shared_ptr<const std::string> Bytes(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(LocalCacheTest, StaysWithinBudgetEvictingLeastRecentlyUsed) {
  LocalCache c(/*budget=*/1000, /*record_max=*/600);
  c.Insert("a", "g1", Bytes(299));  // 300 with the key
  c.Insert("b", "g1", Bytes(299));
  c.Insert("c", "g1", Bytes(299));
  ASSERT_TRUE(c.Find("a"));  // "b" is now the least recently used
  c.Insert("d", "g1", Bytes(299));
  EXPECT_TRUE(c.Find("a"));
  EXPECT_FALSE(c.Find("b"));
  EXPECT_TRUE(c.Find("c"));
  EXPECT_TRUE(c.Find("d"));
  EXPECT_EQ(c.Bytes(), 900u);
  // Too large for one record: not kept, and the older entry goes.
  c.Insert("a", "g2", Bytes(601));
  EXPECT_FALSE(c.Find("a"));
  EXPECT_EQ(c.Bytes(), 600u);
}

TEST(LocalCacheTest, ParsedFormsCountAndFollowTheirBytes) {
  LocalCache c(1000, 1000);
  auto bytes = Bytes(99);
  c.Insert("k", "g1", bytes);
  c.Insert("other", "g1", Bytes(495));
  auto parsed = std::make_shared<const cache::ParsedRecord>();
  c.Attach("k", Bytes(99), parsed, 50);  // other bytes than the entry's: ignored
  EXPECT_EQ(c.Find("k")->parsed, nullptr);
  // Room is made by evicting others, never the entry itself.
  c.Attach("k", bytes, parsed, 800);
  auto hit = c.Find("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->parsed, parsed);
  EXPECT_FALSE(c.Find("other"));
  EXPECT_EQ(c.Bytes(), 900u);
  // A generation replaced meanwhile is not dropped by the older one's check.
  c.Insert("k", "g2", Bytes(10));
  c.DropGeneration("k", "g1");
  EXPECT_EQ(c.Find("k")->gen, "g2");
  c.DropGeneration("k", "g2");
  EXPECT_FALSE(c.Find("k"));
  EXPECT_EQ(c.Bytes(), 0u);
}

}  // namespace
}  // namespace velkor::redisstore
