#include "diskstore/disk_record_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cache/record.h"
#include "cache/record_store_contract.h"
#include "cache/test_support.h"
#include "diskstore/key_filename.h"
#include "diskstore/startup.h"
#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::Exists;
using testing::FileContent;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadAllOf;
using testing::ScopedUmask;
using testing::Source;
using testing::TempDir;

class DiskRecordCacheTest : public ::testing::Test {
 protected:
  DiskRecordCacheTest() { Reopen(); }
  void Reopen(uint64_t budget = 104857600, bool daemon = false) {
    Options o = daemon ? DaemonStoreOptions(base_) : Options{};
    o.BasePath = base_;
    o.CacheSizeMax = budget;
    records_ = std::make_unique<DiskRecordCache>(DiskStore::New(o));
  }
  std::string FileOf(const std::string& key) const { return base_ + "/" + keyToFilename(key); }

  TempDir home_;
  std::string base_ = home_.path() + "/tmp/cache/";
  std::unique_ptr<DiskRecordCache> records_;
};

const std::string kRecord = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(DiskRecordCacheTest, RecordsLieInOneFlatDirectoryUnderTheirDigest) {
  const std::string key = "http://example.com/a?b=c";
  EXPECT_EQ(records_->Get(key), nullptr);
  records_->Set(key, kRecord);
  EXPECT_EQ(ListDir(base_), std::vector<std::string>{keyToFilename(key)});
  std::string on_disk;
  ASSERT_TRUE(FileContent(FileOf(key), &on_disk));
  EXPECT_EQ(on_disk, kRecord);

  auto got = records_->Get(key);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, kRecord);
  auto again = records_->Get(key);  // now from the read cache
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, kRecord);
  // The bytes read are the bytes cached, shared rather than copied.
  EXPECT_EQ(again.get(), got.get());
  EXPECT_EQ(records_->store()->CachedForTest(keyToFilename(key)).get(), got.get());

  records_->Set(key, "second");
  EXPECT_EQ(ListDir(base_), std::vector<std::string>{keyToFilename(key)});
  EXPECT_EQ(*records_->Get(key), "second");

  records_->Delete("never stored");
  records_->Delete(key);
  EXPECT_EQ(records_->Get(key), nullptr);
  EXPECT_TRUE(ListDir(base_).empty());
}

TEST_F(DiskRecordCacheTest, ZeroLengthRecordIsFoundEmpty) {
  records_->Set("k", "");
  struct stat st;
  ASSERT_EQ(::stat(FileOf("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  for (int i = 0; i < 2; ++i) {  // from the file, then from the read cache
    SCOPED_TRACE(i);
    auto got = records_->Get("k");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(DiskRecordCacheTest, DirectoryAtTheRecordsPath) {
  ASSERT_EQ(testing::ListDir(base_).size(), 0u);
  ASSERT_TRUE(std::filesystem::create_directories(FileOf("k")));
  EXPECT_EQ(records_->Get("k"), nullptr);
  EXPECT_EQ(records_->GetStream("k"), nullptr);
  records_->Delete("k");
  EXPECT_TRUE(std::filesystem::is_directory(FileOf("k")));
  records_->Set("k", kRecord);
  EXPECT_TRUE(std::filesystem::is_directory(FileOf("k")));
  EXPECT_EQ(records_->Get("k"), nullptr);
  EXPECT_EQ(ListDir(base_), std::vector<std::string>{keyToFilename("k")});  // no temporary file left
}

TEST_F(DiskRecordCacheTest, RemovedCacheDirectoryIsMadeAgainByTheNextSet) {
  struct Case {
    const char* name;
    mode_t umask;
    bool remove_parent_too;
    bool daemon;  // the daemon's store: closed to others whatever the mask
  } cases[] = {
      {"umask 0", 0, false, false},
      {"umask 022", 022, false, false},
      {"umask 077, parent removed too", 077, true, false},
      {"daemon, umask 0", 0, false, true},
      {"daemon, umask 022, parent removed too", 022, true, true},
      {"daemon, umask 077", 077, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUmask mask(c.umask);
    Reopen(104857600, c.daemon);
    records_->Set("cached", "in memory too");
    ASSERT_EQ(*records_->Get("cached"), "in memory too");
    records_->Set("on disk only", "on disk");

    std::filesystem::remove_all(c.remove_parent_too ? home_.path() + "/tmp" : base_);
    EXPECT_EQ(records_->Get("on disk only"), nullptr);
    auto cached = records_->Get("cached");  // the read cache still answers
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, "in memory too");

    records_->Set("new", kRecord);
    EXPECT_EQ(ModeOf(base_), c.daemon ? 0700u : 0777u & ~c.umask);
    if (c.remove_parent_too) {
      EXPECT_EQ(ModeOf(home_.path() + "/tmp"), 0777u & ~c.umask);
    }
    EXPECT_EQ(ModeOf(FileOf("new")), c.daemon ? 0600u : 0666u & ~c.umask);
    ASSERT_NE(records_->Get("new"), nullptr);
    EXPECT_EQ(*records_->Get("new"), kRecord);
  }
}

TEST_F(DiskRecordCacheTest, FailedStreamedWriteLeavesNoRecordAtAll) {
  records_->Set("k", "older record");
  ASSERT_NE(records_->Get("k"), nullptr);  // and in the read cache
  for (size_t fail_at : {0, 5}) {
    SCOPED_TRACE(fail_at);
    Source broken("a newer record that breaks off", fail_at, 2);
    records_->SetStream("k", broken);
    EXPECT_EQ(records_->Get("k"), nullptr);
    EXPECT_EQ(records_->GetStream("k"), nullptr);
    EXPECT_TRUE(ListDir(base_).empty());  // neither the older file nor a temporary one
  }
  Source whole("a newer record", std::string::npos, 3);
  records_->SetStream("k", whole);
  ASSERT_NE(records_->Get("k"), nullptr);
  EXPECT_EQ(*records_->Get("k"), "a newer record");
}

TEST_F(DiskRecordCacheTest, GetStreamReadsMissesAndHits) {
  const std::string big(300000, 'b');
  records_->Set("k", big);
  for (int i = 0; i < 2; ++i) {  // a miss through the file, then a hit in memory
    SCOPED_TRACE(i);
    auto s = records_->GetStream("k");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadAllOf(*s), big);
    s->Close();
  }
  EXPECT_NE(records_->store()->CachedForTest(keyToFilename("k")), nullptr);
  EXPECT_EQ(records_->GetStream("absent"), nullptr);
}

TEST_F(DiskRecordCacheTest, RecordsOutliveTheStore) {
  records_->Set("http://example.com/", kRecord);
  Reopen();  // as after a restart: a new store with an empty read cache
  ASSERT_EQ(records_->store()->CacheEntriesForTest(), 0u);
  auto got = records_->Get("http://example.com/");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, kRecord);
}

// Hits answered from a head kept beside the cached bytes while the record is
// rewritten and deleted: every answer must be one whole version, its head
// and its body from the same record. Versions differ in length, so a head
// of one with the bytes of another shows. Meant to run under
// ThreadSanitizer too.
TEST_F(DiskRecordCacheTest, KeptHeadsAnswerWithTheirOwnBytesWhileRecordsChange) {
  auto body_of = [](int version) {
    return std::string(static_cast<size_t>(10 + version % 97), char('a' + version % 26));
  };
  auto record_of = [&](int version) {
    std::string body = body_of(version);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nX-Version: " + std::to_string(version) + "\r\n\r\n" + body;
  };
  const std::string key = "http://example.com/changing";
  records_->Set(key, record_of(0));
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      auto req = cache::testing::MakeRequest("GET", key);
      while (!done.load()) {
        auto resp = cache::loadRecord(*records_, key, *req);
        if (resp == nullptr) continue;  // deleted just now
        const int version = std::stoi(resp->headers.Get("X-Version"));
        auto body = http::ReadAll(*resp->body);
        if (!body.ok() || *body != body_of(version) ||
            resp->content_length != static_cast<int64_t>(body_of(version).size())) {
          bad.fetch_add(1);
        }
        answers.fetch_add(1);
      }
    });
  }
  // Each write is flushed to the device, which gives the readers time to
  // read (and keep the head of) most versions several times.
  for (int version = 1; version <= 150; ++version) {
    if (version % 10 == 0) records_->Delete(key);
    records_->Set(key, record_of(version));
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(answers.load(), 150);
  EXPECT_EQ(bad.load(), 0);
  Status st = records_->store()->CheckInvariantsForTest();
  EXPECT_TRUE(st.ok()) << st.error().text;
}

// The record stores' contract over the daemon's disk store, with a read
// cache of 1 MiB instead of 100: the contract's largest records are read
// from their files every time, the others from memory once read. A bounded
// store has a disk budget of that many bytes (and a read cache of half of
// it), kept by its own thread.
class DiskStoreFactory {
 public:
  static constexpr bool kEvictsRecords = true;
  static constexpr bool kCachesReads = true;

  std::shared_ptr<cache::RecordStore> Open() { return open(0); }
  std::shared_ptr<cache::RecordStore> OpenBounded(uint64_t bytes) { return open(bytes); }
  void Settle() {
    for (const auto& d : stores_) d->WaitBudgetForTest();
  }
  std::string Check() {
    for (const auto& d : stores_) {
      if (Status st = d->CheckInvariantsForTest(); !st.ok()) return st.error().text;
      if (d->options().DiskSizeMax > 0 && d->DiskBytesForTest() > d->options().DiskSizeMax) {
        return "files of " + std::to_string(d->DiskBytesForTest()) + " bytes over the budget";
      }
      for (const auto& name : ListDir(d->options().BasePath)) {
        if (DiskStore::IsTempName(name)) return "temporary file left: " + name;
      }
    }
    return "";
  }

 private:
  std::shared_ptr<cache::RecordStore> open(uint64_t disk_max) {
    Options o = DaemonStoreOptions(home_ / std::to_string(stores_.size()));
    o.CacheSizeMax = disk_max > 0 ? disk_max / 2 : 1 << 20;
    o.DiskSizeMax = disk_max;
    stores_.push_back(DiskStore::New(std::move(o)));
    stores_.back()->StartBudgetKeeper();
    return std::make_shared<DiskRecordCache>(stores_.back());
  }

  TempDir home_;
  std::vector<std::shared_ptr<DiskStore>> stores_;
};

}  // namespace
}  // namespace velkor::diskstore

namespace velkor::cache::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Disk, RecordStoreContract, ::velkor::diskstore::DiskStoreFactory);
}  // namespace velkor::cache::testing
