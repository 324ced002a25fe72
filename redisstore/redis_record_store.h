// RedisRecordStore: the caching layer's RecordStore in a Redis Cluster, so
// that several velkor instances share one cache.
//
// Layout. All keys of one cache key share the hash tag {T}, T the SHA-256
// of the cache key in hexadecimal (first 128 bits), so they live in one slot:
//   velkor:{T}            the head: a fixed 72-byte line (format version,
//                         generation, record size, piece count, key length),
//                         the cache key, and, for a record of at most
//                         InlineBytes, the record itself (no pieces)
//   velkor:{T}:<gen>:<i>  piece i of that generation, at most PieceBytes
// A write picks a new random generation, writes its pieces with an expiry
// (PendingTtl), then one script switches the head: it checks that every
// piece is still there, makes them persistent, gives the pieces of the
// generation it replaces an expiry of ReplacedTtl, and sets the head. A
// writer that dies half way leaves only pieces that expire; a reader sees
// the head before or after the switch, never a mixture, because pieces of a
// generation never change.
//
// Reading a replaced generation. A reader takes the head once and then reads
// that generation's pieces. They outlive the switch by ReplacedTtl (and
// Redis's eviction may take them earlier under memory pressure): the first
// piece is read before the stream is handed out, so a record whose pieces
// are gone by then is a clean miss; a piece missing later fails the stream
// with an error, which cuts the client's transfer short rather than letting
// it end with bytes of another version.
//
// Local read cache. Whole records up to LocalRecordBytes, LocalBytes in all,
// are kept in memory with their generation. A hit asks Redis for the first
// 36 bytes of the head (one small round trip) and answers from memory only
// when the generation is still the one cached: another instance's write or
// delete is never answered from here. Redis's own invalidation push
// messages would spare the round trip, but they need RESP3 push support
// that Debian's hiredis does not have.
//
// Failures. A lookup (GetCached, GetStream up to its first piece) is
// bounded by CallTimeout as a whole; so is each later piece a stream reads,
// and each command of a write (a write of many pieces takes as long as its
// pieces take). A store that fails or is too slow answers "not found" and
// writes nothing (a write that cannot finish deletes the head, best effort,
// so the older record does not answer for the newer one).
//
// Thread-safety: every operation may be called from many tasks at once.
// Ownership: shares the cluster client and the local cache with the streams
// it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cache/record_store.h"
#include "redisstore/cluster_client.h"

namespace velkor::redisstore {

struct RedisStoreOptions {
  std::chrono::milliseconds CallTimeout{200};
  uint64_t PieceBytes = 1 << 20;
  uint64_t InlineBytes = 64 << 10;
  std::chrono::milliseconds PendingTtl{std::chrono::minutes(10)};
  std::chrono::milliseconds ReplacedTtl{std::chrono::minutes(5)};
  uint64_t LocalBytes = 100ULL << 20;
  uint64_t LocalRecordBytes = 16ULL << 20;
};

class LocalCache;

class RedisRecordStore final : public cache::RecordStore {
 public:
  RedisRecordStore(std::shared_ptr<ClusterClient> client, RedisStoreOptions options = {});
  ~RedisRecordStore() override;

  std::shared_ptr<const std::string> Get(const std::string& key) override;
  void Set(const std::string& key, std::string_view record) override;
  void Delete(const std::string& key) override;
  std::unique_ptr<http::BodyReader> GetStream(const std::string& key) override;
  void SetStream(const std::string& key, http::BodyReader& source) override;
  // Asks Redis whether the cached generation is still the current one.
  Cached GetCached(const std::string& key) override;
  void KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                  std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) override;

  // The Redis keys of a cache key: its head, and the prefix of its pieces'
  // keys (the generation and ":<i>" follow).
  static std::string HeadKey(const std::string& key);
  static std::string PiecePrefix(const std::string& key);

  // For tests: the pieces read from Redis by this store's streams, and the
  // bytes in the local cache.
  uint64_t PiecesReadForTest() const;
  uint64_t LocalBytesForTest() const;

 // What the store shares with the streams it hands out (internal).
  struct Shared;

 private:
  // Writes everything from `source`; false when nothing was stored.
  // `whole`, when given, is the record, kept in the local cache.
  bool write(const std::string& key, http::BodyReader& source, const std::string_view* whole);
  void deleteHead(const std::string& key, Clock::time_point deadline);
  Clock::time_point deadline() const;

  std::shared_ptr<Shared> s_;
};

// The store of VELKOR_REDIS's value, or why the value cannot be used (a
// text naming it); nothing is written on failure. Otherwise writes
// "redis cache:  <value>\n" to `line_fd` and gives the store. Does not wait
// for the cluster: the slot map is read in the background, and until the
// cluster answers, requests are misses.
Result<std::shared_ptr<cache::RecordStore>> OpenRedisRecordStore(const std::string& value, int line_fd);

}  // namespace velkor::redisstore
