#include "redisstore/redis_record_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cache/record.h"
#include "cache/record_store_contract.h"
#include "cache/test_support.h"
#include "redisstore/test_env.h"

namespace velkor::redisstore {
namespace {

using cache::testing::FailingBody;
using cache::testing::PatternBody;
using testing::Ask;
using testing::ClientOf;

std::string Pattern(size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternBody::At(i) + salt);
  return s;
}

// Small pieces, so that records of many pieces stay small in the tests.
// A time limit far above what any call needs, so that a loaded machine (or a
// sanitizer's slowness) does not turn the hits a test expects into misses;
// the daemon's 200 ms is tested where failures are.
RedisStoreOptions Small() {
  RedisStoreOptions o;
  o.CallTimeout = std::chrono::seconds(3);
  o.PieceBytes = 4096;
  o.InlineBytes = 1024;
  return o;
}

class RedisRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::SharedCluster();
    ASSERT_NE(cluster_, nullptr) << "redis-server did not start a cluster";
    key_ = std::string("GET http://example.com/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // An instance of its own: its own connections and local cache.
  std::unique_ptr<RedisRecordStore> Instance(RedisStoreOptions o = Small()) {
    return std::make_unique<RedisRecordStore>(ClientOf(*cluster_), o);
  }
  uint16_t Owner() const { return cluster_->MasterOf(KeySlot(RedisRecordStore::HeadKey(key_))); }
  // The piece keys of the key on its master, with their expiry in ms (-1: none).
  std::vector<std::pair<std::string, long long>> Pieces() {
    auto c = testing::Connect(Owner());
    std::vector<std::pair<std::string, long long>> out;
    std::string pattern = RedisRecordStore::PiecePrefix(key_);
    // The tag's braces are glob characters only as "[", "*", "?", "\": fine.
    auto* r = static_cast<redisReply*>(redisCommand(c.get(), "KEYS %b*", pattern.data(), pattern.size()));
    for (size_t i = 0; r != nullptr && i < r->elements; ++i) {
      std::string k(r->element[i]->str, r->element[i]->len);
      out.emplace_back(k, std::stoll(Ask(Owner(), {"PTTL", k})));
    }
    if (r) freeReplyObject(r);
    return out;
  }

  testing::RedisServers* cluster_ = nullptr;
  std::string key_;
};

TEST_F(RedisRecordStoreTest, RecordsOfEverySizeComeBackWhole) {
  auto a = Instance();
  auto b = Instance();
  // Around the inline limit (1024) and the piece size (4096).
  for (size_t size : {0u, 1u, 1024u, 1025u, 4096u, 8192u, 8193u, 30001u}) {
    SCOPED_TRACE(size);
    std::string rec = Pattern(size, static_cast<char>(size % 3));
    a->Set(key_, rec);
    auto got = b->Get(key_);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, rec);
    auto stream = b->GetStream(key_);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(*http::ReadAll(*stream), rec);
    PatternBody source(size);
    b->SetStream(key_, source);
    EXPECT_EQ(*a->Get(key_), Pattern(size));
  }
  // Only the last generation's pieces remain without an expiry.
  size_t persistent = 0;
  for (const auto& [k, ttl] : Pieces()) persistent += ttl == -1;
  EXPECT_EQ(persistent, 8u);  // 30001 bytes in 4096-byte pieces
  a->Delete(key_);
  EXPECT_EQ(b->Get(key_), nullptr);
  EXPECT_EQ(b->GetStream(key_), nullptr);
  for (const auto& [k, ttl] : Pieces()) EXPECT_GT(ttl, 0) << k;
}

TEST_F(RedisRecordStoreTest, LargeRecordsStreamPieceByPiece) {
  RedisStoreOptions o;  // 1 MiB pieces, as the daemon uses
  o.CallTimeout = std::chrono::seconds(3);
  o.LocalRecordBytes = 1 << 20;  // too large for the local cache
  auto a = Instance(o);
  auto b = Instance(o);
  const uint64_t size = (6ULL << 20) + 12345;
  PatternBody source(size);
  a->SetStream(key_, source);
  auto stream = b->GetStream(key_);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(b->PiecesReadForTest(), 1u);  // only the first piece before the first read
  std::string buf(64 << 10, '\0');
  uint64_t at = 0;
  bool same = true;
  for (;;) {
    auto got = stream->Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(got.ok()) << got.error().text;
    if (*got == 0) break;
    for (size_t i = 0; i < *got && same; ++i) same = buf[i] == PatternBody::At(at + i);
    at += *got;
    // Never more than the piece being read (ceil of what was read).
    EXPECT_LE(b->PiecesReadForTest(), at / (1 << 20) + 1);
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(at, size);
  EXPECT_EQ(b->PiecesReadForTest(), 7u);
  EXPECT_EQ(b->LocalBytesForTest(), 0u);
}

TEST_F(RedisRecordStoreTest, AnotherInstancesReplaceOrDeleteIsNeverAnsweredFromTheLocalCache) {
  auto a = Instance();
  auto b = Instance();
  for (size_t size : {100u, 20000u}) {  // inline, and in pieces
    SCOPED_TRACE(size);
    a->Set(key_, Pattern(size, 1));
    ASSERT_EQ(*b->Get(key_), Pattern(size, 1));
    ASSERT_GT(b->LocalBytesForTest(), 0u);  // b holds it now
    auto cached = b->GetCached(key_);
    ASSERT_NE(cached.bytes, nullptr);
    auto parsed = std::make_shared<const cache::ParsedRecord>();
    b->KeepParsed(key_, cached.bytes, parsed, 10);
    EXPECT_EQ(b->GetCached(key_).parsed, parsed);

    a->Set(key_, Pattern(size, 2));
    EXPECT_EQ(b->GetCached(key_).bytes, nullptr);
    EXPECT_EQ(*b->Get(key_), Pattern(size, 2));
    EXPECT_EQ(*http::ReadAll(*b->GetStream(key_)), Pattern(size, 2));
    a->Delete(key_);
    EXPECT_EQ(b->GetCached(key_).bytes, nullptr);
    EXPECT_EQ(b->Get(key_), nullptr);
    EXPECT_EQ(b->GetStream(key_), nullptr);
  }
}

TEST_F(RedisRecordStoreTest, AReaderKeepsItsVersionWhileAWriterReplacesIt) {
  auto writer = Instance();
  auto reader = Instance();
  const std::string v1 = Pattern(40000, 1), v2 = Pattern(40000, 2);
  writer->Set(key_, v1);
  auto stream = reader->GetStream(key_);
  ASSERT_NE(stream, nullptr);
  char buf[1000];
  ASSERT_TRUE(stream->Read(std::span<char>(buf, sizeof buf)).ok());
  writer->Set(key_, v2);
  std::string rest = *http::ReadAll(*stream);
  EXPECT_EQ(std::string(buf, sizeof buf) + rest, v1);
  EXPECT_EQ(*reader->Get(key_), v2);

  // When the replaced pieces are gone before the reader gets to them, the
  // stream fails: what it gave is a prefix of the old version, nothing of
  // the new one.
  RedisStoreOptions quick = Small();
  quick.ReplacedTtl = std::chrono::milliseconds(1);
  auto fast_writer = Instance(quick);
  auto fresh = Instance();  // the first reader holds v2 in memory, whole
  auto late = fresh->GetStream(key_);
  ASSERT_NE(late, nullptr);
  fast_writer->Set(key_, v1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the replaced pieces' 1 ms expiry
  std::string got;
  Status end;
  for (;;) {
    auto n = late->Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) {
      end = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_FALSE(end.ok());
  EXPECT_LT(got.size(), v2.size());
  EXPECT_EQ(got, v2.substr(0, got.size()));
}

TEST_F(RedisRecordStoreTest, FailedWritesLeaveNoRecordAndTheirPiecesExpire) {
  auto a = Instance();
  auto b = Instance();
  a->Set(key_, Pattern(20000, 1));
  // The source breaks after three pieces: the older record must not answer
  // for the newer one, and the pieces written so far expire.
  FailingBody broken(Pattern(3 * 4096 + 100));
  a->SetStream(key_, broken);
  EXPECT_EQ(b->Get(key_), nullptr);
  auto pieces = Pieces();
  EXPECT_GE(pieces.size(), 3u);
  for (const auto& [k, ttl] : pieces) EXPECT_GT(ttl, 0) << k;

  // A writer whose pieces expired before it switched the head (a writer too
  // slow, or one that died and a head switched by nobody): nothing appears.
  RedisStoreOptions slow = Small();
  slow.PendingTtl = std::chrono::milliseconds(1);
  auto s = Instance(slow);
  class SlowBody final : public http::BodyReader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      if (left_ == 0) return size_t{0};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // longer than the pieces' expiry
      size_t n = std::min<size_t>(buf.size(), left_);
      std::fill_n(buf.data(), n, 'z');
      left_ -= n;
      return n;
    }

   private:
    size_t left_ = 3 * 4096;
  } body;
  a->Set(key_, Pattern(20000, 1));
  s->SetStream(key_, body);
  EXPECT_EQ(b->Get(key_), nullptr);
}

TEST_F(RedisRecordStoreTest, ConcurrentWritersAndReadersSeeWholeVersions) {
  std::vector<std::string> versions;
  for (int v = 0; v < 4; ++v) versions.push_back(Pattern(9000 + static_cast<size_t>(v) * 3000, static_cast<char>(v)));
  auto seed = Instance();
  seed->Set(key_, versions[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      auto s = Instance();
      for (int i = 0; i < 40; ++i) s->Set(key_, versions[static_cast<size_t>((i + w) % 4)]);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      auto s = Instance();
      while (!stop.load()) {
        auto stream = s->GetStream(key_);
        if (!stream) continue;
        auto got = http::ReadAll(*stream);
        if (!got.ok()) continue;  // pieces gone mid-read: a failure, not a mixture
        ++reads;
        if (std::find(versions.begin(), versions.end(), *got) == versions.end()) ++torn;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(RedisRecordStoreFailureTest, AStoreThatCannotBeReachedIsAlwaysAMiss) {
  auto gone = testing::RedisServers::Single();
  ASSERT_NE(gone, nullptr);
  auto client = ClientOf(*gone);
  gone.reset();  // nothing listens there now
  RedisRecordStore s(client, Small());
  s.Set("k", "record");
  PatternBody body(50000);
  s.SetStream("k", body);
  EXPECT_EQ(s.Get("k"), nullptr);
  EXPECT_EQ(s.GetStream("k"), nullptr);
  EXPECT_EQ(s.GetCached("k").bytes, nullptr);
  s.Delete("k");
}

// The daemon's opening of the store: a value it cannot use is refused with
// a text naming it and nothing written; a usable one writes its line and
// gives the store (the contract below shows such a store serving).
TEST(OpenRedisRecordStoreTest, WritesItsLineOrSaysWhy) {
  testing::RedisServers* cluster = testing::SharedCluster();
  ASSERT_NE(cluster, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto written = [&] {
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  auto bad = OpenRedisRecordStore("redis://127.0.0.1", fds[1]);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("VELKOR_REDIS=\"redis://127.0.0.1\": ", 0), 0u) << bad.error().text;
  EXPECT_EQ(written(), "");

  auto good = OpenRedisRecordStore(cluster->Url(), fds[1]);
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(written(), "redis cache:  " + cluster->Url() + "\n");
  EXPECT_NE(dynamic_cast<RedisRecordStore*>(good->get()), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The record stores' contract over the Redis store, on the shared test
// cluster: records of up to 1 KiB inline in their heads, pieces of 64 KiB,
// and a local cache of 1 MiB for records of up to 32 KiB. A bounded store
// bounds its local cache (a quarter of it for one record): Redis keeps the
// records themselves.
class RedisStoreFactory {
 public:
  static constexpr bool kEvictsRecords = false;
  static constexpr bool kCachesReads = true;

  std::shared_ptr<cache::RecordStore> Open() { return open(1 << 20, 32 << 10); }
  std::shared_ptr<cache::RecordStore> OpenBounded(uint64_t bytes) { return open(bytes, bytes / 4); }
  void Settle() {}
  std::string Check() {
    for (const auto& [store, limit] : stores_) {
      if (store->LocalBytesForTest() > limit) {
        return "a local cache of " + std::to_string(store->LocalBytesForTest()) + " bytes over " +
               std::to_string(limit);
      }
    }
    return "";
  }

 private:
  std::shared_ptr<cache::RecordStore> open(uint64_t local_bytes, uint64_t local_record_bytes) {
    testing::RedisServers* cluster = testing::SharedCluster();
    if (cluster == nullptr) return nullptr;
    RedisStoreOptions o = Small();
    o.PieceBytes = 64 << 10;
    o.LocalBytes = local_bytes;
    o.LocalRecordBytes = local_record_bytes;
    stores_.emplace_back(std::make_shared<RedisRecordStore>(ClientOf(*cluster), o), local_bytes);
    return stores_.back().first;
  }

  std::vector<std::pair<std::shared_ptr<RedisRecordStore>, uint64_t>> stores_;
};

}  // namespace
}  // namespace velkor::redisstore

namespace velkor::cache::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Redis, RecordStoreContract, ::velkor::redisstore::RedisStoreFactory);
}  // namespace velkor::cache::testing
