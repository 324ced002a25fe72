#include "diskstore/disk_record_cache.h"

#include <algorithm>
#include <cstring>

#include "diskstore/key_filename.h"

namespace velkor::diskstore {

std::shared_ptr<const std::string> DiskRecordCache::Get(const std::string& key) {
  // Records are immutable, so the bytes the read cache holds are handed out
  // as they are, without a copy.
  auto r = store_->ReadShared(keyToFilename(key));
  if (!r.ok()) return nullptr;
  return std::move(*r);
}

void DiskRecordCache::Set(const std::string& key, std::string_view record) {
  http::ViewBody source(record);
  write(key, source);
}

void DiskRecordCache::SetStream(const std::string& key, http::BodyReader& source) { write(key, source); }

void DiskRecordCache::write(const std::string& key, http::BodyReader& source) {
  const std::string name = keyToFilename(key);
  if (!store_->WriteStream(name, source, /*sync=*/true).ok()) {
    // The write kept the older record in place (and in the read cache). It
    // must not answer for a key whose newer answer could not be stored.
    (void)store_->Erase(name);
  }
}

void DiskRecordCache::Delete(const std::string& key) {
  (void)store_->Erase(keyToFilename(key));  // a key without a file is no failure to anyone
}

std::unique_ptr<http::BodyReader> DiskRecordCache::GetStream(const std::string& key) {
  auto r = store_->ReadStream(keyToFilename(key));
  if (!r.ok()) return nullptr;
  return std::move(*r);
}

cache::RecordStore::Cached DiskRecordCache::GetCached(const std::string& key) {
  auto c = store_->CachedValue(keyToFilename(key));
  // Attachments of this store are only ever parsed records (KeepParsed).
  return Cached{std::move(c.value), std::static_pointer_cast<const cache::ParsedRecord>(c.attachment)};
}

void DiskRecordCache::KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                                 std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) {
  store_->Attach(keyToFilename(key), bytes, std::move(parsed), size);
}

}  // namespace velkor::diskstore
