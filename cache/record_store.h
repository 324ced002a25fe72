// RecordStore: where the caching layer keeps its records, by cache key.
// None of the operations reports a failure: a store keeps its failures to
// itself, and a Get that fails counts as not found.
//
// Records are immutable once stored and replaced whole. Get hands out shared
// bytes that readers keep while the store evicts or replaces them. The
// streamed forms serve records too large to hold in memory whole.
// Thread-safety: implementations are called from many tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"

namespace velkor::cache {

struct ParsedRecord;

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The record under `key`, or nullptr when there is none. A found empty
  // record is a pointer to an empty string.
  virtual std::shared_ptr<const std::string> Get(const std::string& key) = 0;
  // Stores or replaces the record under `key`.
  virtual void Set(const std::string& key, std::string_view record) = 0;
  // Removes the record; nothing happens for an absent key.
  virtual void Delete(const std::string& key) = 0;

  // The record as a stream, or nullptr when there is none. The stream reads
  // one whole version of the record, whatever writes happen meanwhile.
  virtual std::unique_ptr<http::BodyReader> GetStream(const std::string& key) = 0;
  // Stores everything `source` delivers as the record under `key`. When the
  // source fails, nothing is stored and the key's older record is deleted,
  // so it cannot answer in the place of the newer one.
  virtual void SetStream(const std::string& key, http::BodyReader& source) = 0;

  // The record when the store holds it in memory, with the parsed form kept
  // beside it (KeepParsed), if any. Never reads a file: empty `bytes` says
  // that the record is not in memory, not that it is absent.
  struct Cached {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const ParsedRecord> parsed;
  };
  virtual Cached GetCached(const std::string& /*key*/) { return {}; }
  // Keeps `parsed`, read from `bytes` as GetCached handed them out, beside
  // those bytes for as long as the store keeps them in memory; `size` counts
  // against the store's memory, which makes room for it as for a record.
  // Nothing happens when the key holds other bytes by now.
  virtual void KeepParsed(const std::string& /*key*/, const std::shared_ptr<const std::string>& /*bytes*/,
                          std::shared_ptr<const ParsedRecord> /*parsed*/, uint64_t /*size*/) {}
};

}  // namespace velkor::cache
