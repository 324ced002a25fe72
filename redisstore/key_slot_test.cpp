#include "redisstore/key_slot.h"

#include <gtest/gtest.h>

#include "redisstore/test_env.h"

namespace velkor::redisstore {
namespace {

TEST(KeySlotTest, CrcMatchesTheXmodemCheckValues) {
  struct Case {
    const char* input;
    uint16_t want;
  } cases[] = {
      {"", 0x0000},
      {"123456789", 0x31C3},  // the published check value of CRC-16/XMODEM
      {"A", 0x58E5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Crc16Xmodem(c.input), c.want);
  }
}

TEST(KeySlotTest, HashTagsAsTheServerComputesThem) {
  auto* cluster = testing::SharedCluster();
  ASSERT_NE(cluster, nullptr) << "redis-server did not start a cluster";
  const uint16_t port = cluster->ports().front();
  // Tag rules: only the first "{", the first "}" after it, and an empty tag
  // means the whole key.
  const std::string keys[] = {"foo",           "123456789",         "{user1000}.following", "{user1000}.followers",
                              "foo{}{bar}",    "foo{{bar}}zap",     "foo{bar}{zap}",        "{}",
                              "a{b",           "}{x}",              std::string("\xff\x00z", 3),
                              "velkor:{0123456789abcdef0123456789abcdef}:7"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::to_string(KeySlot(k)), testing::Ask(port, {"CLUSTER", "KEYSLOT", k}));
  }
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
}

}  // namespace
}  // namespace velkor::redisstore
