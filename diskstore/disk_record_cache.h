// DiskRecordCache: the caching layer's RecordStore over a DiskStore. A cache
// key becomes the store key keyToFilename(key), the MD5 digest of the key in
// hexadecimal. The store's errors are swallowed here: a failing read is "not
// found", and a failing write or erase is dropped without a word.
//
// A write that fails leaves no record under the key at all (the key's older
// record is erased), so an older record never answers in the place of the
// newer one that could not be stored.
// The parsed forms of records ride along in the read cache as its
// attachments; this class is the only one that attaches to its store.
// Thread-safety: no state of its own; the DiskStore orders the operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/record_store.h"
#include "diskstore/disk_store.h"

namespace velkor::diskstore {

class DiskRecordCache final : public cache::RecordStore {
 public:
  explicit DiskRecordCache(std::shared_ptr<DiskStore> store) : store_(std::move(store)) {}

  // The record's bytes, shared with the read cache (they never change); a
  // zero-length file is a found, empty record.
  std::shared_ptr<const std::string> Get(const std::string& key) override;
  // Stores the record and flushes it to the device before returning.
  void Set(const std::string& key, std::string_view record) override;
  void Delete(const std::string& key) override;
  // A read-cache hit reads the cached bytes in place; a miss reads the file.
  std::unique_ptr<http::BodyReader> GetStream(const std::string& key) override;
  void SetStream(const std::string& key, http::BodyReader& source) override;
  // The read cache's copy of the record, with the parsed form kept with it.
  Cached GetCached(const std::string& key) override;
  void KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                  std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) override;

  const std::shared_ptr<DiskStore>& store() const { return store_; }

 private:
  void write(const std::string& key, http::BodyReader& source);

  std::shared_ptr<DiskStore> store_;
};

}  // namespace velkor::diskstore
