// RecordStore's contract, written once and run over every store: a typed
// test suite that each store's test binary instantiates with a factory of
// its own, so that cache/ names no store. Test code only.
//
// A factory is default-constructible, made afresh for every test, owns
// whatever its stores need (a directory, connections) and outlives them:
//
//   struct MyStoreFactory {
//     // Whether a record pushed out by the budget of OpenBounded leaves
//     // the store (false: only the store's copies in memory go, the record
//     // stays where the store keeps it).
//     static constexpr bool kEvictsRecords = true;
//     // Whether a record just read is held in memory, so that GetCached
//     // hands it out until it changes.
//     static constexpr bool kCachesReads = true;
//     // A new store without records, as the daemon would use it.
//     std::shared_ptr<cache::RecordStore> Open();
//     // A new store that keeps about `bytes` of records, evicting past it.
//     std::shared_ptr<cache::RecordStore> OpenBounded(uint64_t bytes);
//     // Waits until the work its stores do in the background is done.
//     void Settle();
//     // What is wrong with its stores' own books; "" when nothing.
//     std::string Check();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyStore, RecordStoreContract, MyStoreFactory);
//
// (instantiated inside namespace velkor::cache::testing, where the suite's
// registration lives). What a case needs to ask of every store, beyond the
// interface (figures its books keep, say), becomes another member of the
// factory.
//
// The sizes below cross the thresholds stores have (records kept inline or
// in pieces, held in memory or not): a factory sets its store's thresholds
// among them, so that both sides of each are stored and read.
// Keys carry the test's name and the process id: a store whose records
// outlive the test (a shared Redis) sees every test's keys as new.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cache/record.h"
#include "cache/record_store.h"
#include "cache/test_support.h"
#include "http/body.h"

namespace velkor::cache::testing {

// Record sizes around 1 KiB, 32 KiB and 64 KiB, and one of several MiB.
inline constexpr size_t kContractSizes[] = {0,     1,     1023,  1024,  1025,  32767,
                                            32768, 32769, 65535, 65536, 65537, (3u << 20) + 1};

// `size` bytes that differ with `salt`, so that one version never reads as
// another of the same length.
inline std::string ContractBytes(size_t size, int salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + i / 977 + static_cast<size_t>(salt) * 17) & 0xff);
  }
  return s;
}

// A source that hands its bytes over in short, uneven reads, as a socket
// does, whatever room the store offers.
class UnevenSource final : public SizedRecordStream {
 public:
  explicit UnevenSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> Read(std::span<char> buf) override {
    static constexpr size_t kSteps[] = {1, 7, 4096, 333, 65537, 10};
    size_t n = std::min({buf.size(), bytes_.size() - at_, kSteps[reads_++ % std::size(kSteps)]});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
  size_t reads_ = 0;
};

// The same source without a length known up front: stores that make room
// or refuse ahead for a SizedRecordStream must take this one too.
class UnsizedSource final : public http::BodyReader {
 public:
  explicit UnsizedSource(std::string bytes) : inner_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

 private:
  UnevenSource inner_;
};

// How a record is handed to the store.
enum class Handing { kSet, kSetStream, kSetSizedStream };

inline const char* HandingName(Handing h) {
  switch (h) {
    case Handing::kSet:
      return "Set";
    case Handing::kSetStream:
      return "SetStream";
    case Handing::kSetSizedStream:
      return "SetStream of known length";
  }
  return "?";
}

inline void Store(RecordStore& store, const std::string& key, const std::string& record, Handing how) {
  switch (how) {
    case Handing::kSet:
      store.Set(key, record);
      return;
    case Handing::kSetStream: {
      UnsizedSource source(record);
      store.SetStream(key, source);
      return;
    }
    case Handing::kSetSizedStream: {
      UnevenSource source(record);
      store.SetStream(key, source);
      return;
    }
  }
}

// Reads a stream to its end in reads of uneven sizes; false and `why` on
// an error.
inline bool ReadStream(http::BodyReader& stream, std::string* out, std::string* why = nullptr) {
  static constexpr size_t kSteps[] = {4096, 1, 100000, 17};
  std::vector<char> buf(100000);
  for (size_t i = 0;; ++i) {
    auto got = stream.Read(std::span<char>(buf.data(), kSteps[i % std::size(kSteps)]));
    if (!got.ok()) {
      if (why != nullptr) *why = got.error().text;
      return false;
    }
    if (*got == 0) return true;
    out->append(buf.data(), *got);
  }
}

// The whole record the store streams under `key`; "<absent>" when there
// is none, "<error: ...>" when the stream fails.
inline std::string Streamed(RecordStore& store, const std::string& key) {
  auto stream = store.GetStream(key);
  if (stream == nullptr) return "<absent>";
  std::string got, why;
  if (!ReadStream(*stream, &got, &why)) return "<error: " + why + ">";
  stream->Close();
  return got;
}

// A version of a record that tells who wrote it: an HTTP answer whose
// "X-Version" names the writer and its sequence number, with a body whose
// length and bytes follow from them.
inline std::string VersionBody(int writer, int seq) {
  static constexpr size_t kBodySizes[] = {100, 1500, 40000, 70000, 150000};
  const int salt = writer * 1000 + seq;
  return ContractBytes(kBodySizes[static_cast<size_t>(writer + seq) % std::size(kBodySizes)], salt);
}

inline std::string VersionRecord(int writer, int seq) {
  std::string body = VersionBody(writer, seq);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Version: " + std::to_string(writer) + "." + std::to_string(seq) + "\r\n\r\n" + body;
}

// Parses "w.s" into writer and sequence; false when it does not read.
inline bool ParseVersion(const std::string& text, int* writer, int* seq) {
  int consumed = 0;
  return std::sscanf(text.c_str(), "%d.%d%n", writer, seq, &consumed) == 2 &&
         static_cast<size_t>(consumed) == text.size();
}

// "" when `record` is one whole version, else what is wrong with it.
inline std::string CheckVersionRecord(const std::string& record) {
  const std::string tag = "\r\nX-Version: ";
  size_t at = record.find(tag);
  if (at == std::string::npos) return "no version in " + std::to_string(record.size()) + " bytes";
  size_t end = record.find("\r\n", at + tag.size());
  int writer = 0, seq = 0;
  if (end == std::string::npos || !ParseVersion(record.substr(at + tag.size(), end - at - tag.size()), &writer, &seq)) {
    return "unreadable version";
  }
  if (record != VersionRecord(writer, seq)) {
    return "torn or mixed record of version " + std::to_string(writer) + "." + std::to_string(seq);
  }
  return "";
}

template <class Factory>
class RecordStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = factory_.Open();
    ASSERT_NE(store_, nullptr) << "the factory opened no store";
  }
  void TearDown() override {
    factory_.Settle();
    EXPECT_EQ(factory_.Check(), "");
  }

  // A cache key of this test.
  std::string Key(const std::string& name) const {
    return "GET http://contract.example/" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           std::to_string(::getpid()) + "/" + name;
  }

  Factory factory_;
  std::shared_ptr<RecordStore> store_;
};

TYPED_TEST_SUITE_P(RecordStoreContract);

// Get gives what Set stored, under that key alone, until Delete; an absent
// key is nullptr for Get and GetStream and deleting it changes nothing; an
// empty record is found, empty. Keys that differ anywhere, in letter case,
// in their last byte, by bytes no URL holds, or are very long, are
// different keys.
TYPED_TEST_P(RecordStoreContract, GetGivesWhatSetStoredUntilDeleted) {
  RecordStore& s = *this->store_;
  const std::string base = this->Key("k");
  const std::vector<std::string> keys = {
      base,
      base + "X",
      base + "x",
      "HEAD " + base.substr(4),
      base + std::string("\0\xff\r\n ", 6),
      base + "/" + std::string(16 << 10, 'p'),
      base + "/" + std::string(16 << 10, 'p') + "q",
  };
  for (const auto& key : keys) {
    EXPECT_EQ(s.Get(key), nullptr);
    EXPECT_EQ(s.GetStream(key), nullptr);
    s.Delete(key);
    EXPECT_EQ(s.Get(key), nullptr);
  }
  for (size_t i = 0; i < keys.size(); ++i) s.Set(keys[i], "record " + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = s.Get(keys[i]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, "record " + std::to_string(i));
    EXPECT_EQ(Streamed(s, keys[i]), "record " + std::to_string(i));
  }
  // Deleting one key leaves the others, and a second delete is harmless.
  s.Delete(keys[1]);
  s.Delete(keys[1]);
  EXPECT_EQ(s.Get(keys[1]), nullptr);
  EXPECT_EQ(s.GetStream(keys[1]), nullptr);
  EXPECT_EQ(s.GetCached(keys[1]).bytes, nullptr);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i == 1) continue;
    SCOPED_TRACE(i);
    auto got = s.Get(keys[i]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, "record " + std::to_string(i));
  }

  // An empty record is a record, by every way in and out.
  for (Handing how : {Handing::kSet, Handing::kSetStream, Handing::kSetSizedStream}) {
    SCOPED_TRACE(HandingName(how));
    Store(s, keys[0], "", how);
    for (int read = 0; read < 2; ++read) {  // a first read, then one the store may hold in memory
      auto got = s.Get(keys[0]);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, "");
      EXPECT_EQ(Streamed(s, keys[0]), "");
    }
    s.Delete(keys[0]);
    EXPECT_EQ(s.Get(keys[0]), nullptr);
  }
}

// A record of any size comes back byte for byte, however it was handed
// over and whether it is read whole or as a stream, first from where the
// store keeps it and then from wherever a read put it.
TYPED_TEST_P(RecordStoreContract, RecordsOfAnySizeComeBackWhole) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("sized");
  int salt = 0;
  for (size_t size : kContractSizes) {
    for (Handing how : {Handing::kSet, Handing::kSetStream, Handing::kSetSizedStream}) {
      SCOPED_TRACE(std::to_string(size) + " bytes by " + HandingName(how));
      const std::string record = ContractBytes(size, ++salt);
      Store(s, key, record, how);
      for (int read = 0; read < 2; ++read) {
        EXPECT_TRUE(Streamed(s, key) == record) << Streamed(s, key).size() << " bytes streamed";
        auto got = s.Get(key);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(*got == record) << got->size() << " bytes read";
      }
    }
  }
}

// Set replaces the whole record: nothing of a longer older one is left
// behind a shorter newer one, nothing of the older one shows in any way
// of reading, and whatever a store held in memory goes with it.
TYPED_TEST_P(RecordStoreContract, ReplacementIsWhole) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("replaced");
  struct Case {
    size_t older, newer;
  } cases[] = {{70000, 10}, {10, 70000}, {1025, 1024}, {1024, 1025}, {40000, 40000}, {300000, 0}, {0, 300000}};
  int salt = 0;
  for (const auto& c : cases) {
    for (Handing how : {Handing::kSet, Handing::kSetStream}) {
      SCOPED_TRACE(std::to_string(c.older) + " then " + std::to_string(c.newer) + " bytes by " + HandingName(how));
      const std::string older = ContractBytes(c.older, ++salt);
      const std::string newer = ContractBytes(c.newer, ++salt);
      Store(s, key, older, how);
      ASSERT_NE(s.Get(key), nullptr);  // read once: held in memory where the store does
      (void)Streamed(s, key);
      Store(s, key, newer, how);
      auto got = s.Get(key);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(*got == newer) << got->size() << " bytes read";
      EXPECT_TRUE(Streamed(s, key) == newer);
      auto cached = s.GetCached(key);
      if (cached.bytes != nullptr) {
        EXPECT_TRUE(*cached.bytes == newer) << cached.bytes->size() << " bytes held";
      }
    }
  }
}

// A source that fails stores nothing, and the key's older record is gone
// too: it must not answer in the place of the newer one that could not be
// stored. Failures come at the start, inside a first block, and past the
// thresholds of kContractSizes.
TYPED_TEST_P(RecordStoreContract, AFailedStreamStoresNothingAndDropsTheOlderRecord) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("failed");
  for (size_t fail_at : {size_t{0}, size_t{10}, size_t{1500}, size_t{70000}, size_t{200000}}) {
    SCOPED_TRACE(fail_at);
    s.Set(key, "older record");
    ASSERT_NE(s.Get(key), nullptr);
    FailingBody broken(ContractBytes(fail_at, 3));
    s.SetStream(key, broken);
    EXPECT_EQ(s.Get(key), nullptr);
    EXPECT_EQ(s.GetStream(key), nullptr);
    EXPECT_EQ(s.GetCached(key).bytes, nullptr);
    // The key takes records again.
    s.Set(key, "newer record");
    auto got = s.Get(key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, "newer record");
  }
}

// A reader keeps the version it began with: bytes that Get handed out, and
// a stream opened before the change and read after it, hold the older
// record whole while the key is replaced (either way) or deleted, and the
// store then answers with the newer state.
TYPED_TEST_P(RecordStoreContract, AReaderKeepsItsBytesWhileTheRecordChanges) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("changing");
  enum class Change { kSet, kSetStream, kDelete };
  struct Case {
    const char* name;
    Change change;
  } changes[] = {
      {"replaced by Set", Change::kSet},
      {"replaced by SetStream", Change::kSetStream},
      {"deleted", Change::kDelete},
  };
  int salt = 0;
  for (size_t size : {size_t{100}, size_t{1500}, size_t{200000}}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + c.name);
      const std::string older = ContractBytes(size, ++salt);
      const std::string newer = ContractBytes(size + 1, ++salt);
      s.Set(key, older);
      // The stream first, while no read has put the record in memory.
      auto stream = s.GetStream(key);
      ASSERT_NE(stream, nullptr);
      std::string streamed(50, '\0');
      auto first = stream->Read(std::span<char>(streamed.data(), streamed.size()));
      ASSERT_TRUE(first.ok());
      streamed.resize(*first);
      auto held = s.Get(key);
      ASSERT_NE(held, nullptr);

      switch (c.change) {
        case Change::kSet:
          s.Set(key, newer);
          break;
        case Change::kSetStream: {
          UnsizedSource source(newer);
          s.SetStream(key, source);
          break;
        }
        case Change::kDelete:
          s.Delete(key);
          break;
      }
      EXPECT_TRUE(*held == older) << held->size() << " bytes held";
      std::string why;
      EXPECT_TRUE(ReadStream(*stream, &streamed, &why)) << why;
      EXPECT_TRUE(streamed == older) << streamed.size() << " bytes streamed";
      stream->Close();
      if (c.change == Change::kDelete) {
        EXPECT_EQ(s.Get(key), nullptr);
      } else {
        auto now = s.Get(key);
        ASSERT_NE(now, nullptr);
        EXPECT_TRUE(*now == newer);
      }
    }
  }
}

// A reader keeps its version while the record is evicted: a store over its
// budget lets go of the record (or of its copy in memory), but the bytes
// handed out and a stream already open are the record's, whole. Whatever
// the store still finds afterwards is the record it stored under that key.
TYPED_TEST_P(RecordStoreContract, AReaderKeepsItsBytesWhileTheRecordIsEvicted) {
  constexpr uint64_t kBudget = 64 << 10;
  constexpr size_t kRecord = 8000;
  auto bounded = this->factory_.OpenBounded(kBudget);
  ASSERT_NE(bounded, nullptr);
  RecordStore& s = *bounded;
  const std::string victim = this->Key("victim");
  const std::string record = ContractBytes(kRecord, 1);
  s.Set(victim, record);
  auto stream = s.GetStream(victim);
  ASSERT_NE(stream, nullptr);
  std::string streamed(50, '\0');
  auto first = stream->Read(std::span<char>(streamed.data(), streamed.size()));
  ASSERT_TRUE(first.ok());
  streamed.resize(*first);
  auto held = s.Get(victim);
  ASSERT_NE(held, nullptr);

  // Three times the budget in newer records, each answered twice as the
  // caching layer answers (the second time from a parsed head the store
  // may keep, which counts against its budget too). A bounded store may
  // let go of any record, the newest too: what it answers must be right.
  auto answer_of = [](int i) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 7900\r\n\r\n" + ContractBytes(7900, 100 + i);
  };
  std::vector<std::string> others;
  int answered = 0;
  for (int i = 0; i < 3 * static_cast<int>(kBudget / kRecord); ++i) {
    others.push_back(this->Key("other" + std::to_string(i)));
    s.Set(others.back(), answer_of(i));
    auto request = MakeRequest("GET", others.back().substr(4));
    for (int read = 0; read < 2; ++read) {
      auto answer = loadRecord(s, others.back(), *request);
      if (answer == nullptr) continue;
      ++answered;
      auto body = http::ReadAll(*answer->body);
      EXPECT_TRUE(body.ok() && *body == ContractBytes(7900, 100 + i)) << others.back();
    }
  }
  EXPECT_GT(answered, 0);
  this->factory_.Settle();

  EXPECT_TRUE(*held == record);
  std::string why;
  EXPECT_TRUE(ReadStream(*stream, &streamed, &why)) << why;
  EXPECT_TRUE(streamed == record) << streamed.size() << " bytes streamed";
  stream->Close();
  auto after = s.Get(victim);
  if (TypeParam::kEvictsRecords) {
    EXPECT_EQ(after, nullptr) << "the least recently used record outlived the budget";
  } else {
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(*after == record);
  }
  for (size_t i = 0; i < others.size(); ++i) {
    auto got = s.Get(others[i]);
    if (got != nullptr) {
      EXPECT_TRUE(*got == answer_of(static_cast<int>(i))) << others[i];
    }
  }
  // The key takes a record again.
  s.Set(victim, record);
  auto again = s.Get(victim);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(*again == record);
}

// A parsed form kept with a record (KeepParsed) rides with exactly the
// bytes it was read from: GetCached hands it out only beside them, never
// beside a newer record, and one kept for bytes the key no longer holds is
// dropped. What GetCached hands out is always the record as stored.
TYPED_TEST_P(RecordStoreContract, AParsedFormRidesOnlyWithItsOwnBytes) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("parsed");
  const std::string older = VersionRecord(0, 0), newer = VersionRecord(0, 1);  // small: held in memory
  auto parsed = std::make_shared<const ParsedRecord>();

  s.KeepParsed(key, std::make_shared<const std::string>(older), parsed, 100);  // no record: nothing kept
  EXPECT_EQ(s.GetCached(key).bytes, nullptr);
  EXPECT_EQ(s.Get(key), nullptr);

  s.Set(key, older);
  ASSERT_NE(s.Get(key), nullptr);
  auto held = s.GetCached(key);
  if (TypeParam::kCachesReads) {
    ASSERT_NE(held.bytes, nullptr) << "a record just read is not held";
  }
  if (held.bytes == nullptr) return;  // nothing held, nothing to keep beside it
  EXPECT_TRUE(*held.bytes == older);
  EXPECT_EQ(held.parsed, nullptr);
  s.KeepParsed(key, held.bytes, parsed, 100);
  auto kept = s.GetCached(key);
  if (kept.parsed != nullptr) {
    EXPECT_EQ(kept.parsed, parsed);
    EXPECT_EQ(kept.bytes, held.bytes);
  }

  s.Set(key, newer);
  auto replaced = s.GetCached(key);
  EXPECT_EQ(replaced.parsed, nullptr) << "the older record's parsed form rides with the newer one";
  if (replaced.bytes != nullptr) {
    EXPECT_TRUE(*replaced.bytes == newer);
  }
  // Kept for the older bytes, after the key moved on: nothing happens.
  s.KeepParsed(key, held.bytes, parsed, 100);
  (void)s.Get(key);
  auto after = s.GetCached(key);
  EXPECT_NE(after.parsed, parsed);
  if (after.bytes != nullptr) {
    EXPECT_TRUE(*after.bytes == newer);
  }

  s.Delete(key);
  EXPECT_EQ(s.GetCached(key).bytes, nullptr);
  EXPECT_EQ(s.GetCached(key).parsed, nullptr);
}

// Writers of one key at once, by Set and by SetStream, with deletes among
// them, while readers read it every way the caching layer does (Get,
// GetStream, and loadRecord, which keeps parsed heads beside held bytes):
// every read is one whole version, head and body of the same record, and
// when the writers are done the key holds one whole record, the last
// version of one of them. Meant to run under ThreadSanitizer too.
TYPED_TEST_P(RecordStoreContract, ConcurrentWritersOfOneKeyEndWithOneWholeRecord) {
  RecordStore& s = *this->store_;
  const std::string key = this->Key("contended");
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  constexpr int kWrites = 12;  // each writer's first round; every fourth is a delete
  s.Set(key, VersionRecord(kWriters, 0));

  std::mutex mu;
  std::vector<std::string> problems;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    if (problems.size() < 10) problems.push_back(std::move(what));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto request = MakeRequest("GET", key.substr(4));
      for (int i = 0; !stop.load(); ++i) {
        switch ((i + r) % 3) {
          case 0:
            if (auto got = s.Get(key)) {
              if (auto why = CheckVersionRecord(*got); !why.empty()) note("Get: " + why);
              reads.fetch_add(1);
            }
            break;
          case 1:
            if (auto stream = s.GetStream(key)) {
              std::string got, why;
              if (!ReadStream(*stream, &got, &why)) {
                note("GetStream failed: " + why);
              } else if (auto bad = CheckVersionRecord(got); !bad.empty()) {
                note("GetStream: " + bad);
              }
              reads.fetch_add(1);
            }
            break;
          default:
            if (auto answer = loadRecord(s, key, *request)) {
              int writer = 0, seq = 0;
              auto body = http::ReadAll(*answer->body, 1 << 20);
              if (!ParseVersion(answer->headers.Get("X-Version"), &writer, &seq)) {
                note("loadRecord: unreadable version");
              } else if (!body.ok() || *body != VersionBody(writer, seq) ||
                         answer->content_length != static_cast<int64_t>(VersionBody(writer, seq).size())) {
                note("loadRecord: the head of " + answer->headers.Get("X-Version") + " with another body");
              }
              reads.fetch_add(1);
            }
            break;
        }
      }
    });
  }

  // Every writer's last version comes after every delete.
  std::barrier round(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 1; seq <= kWrites; ++seq) {
        if (seq % 4 == 0) {
          s.Delete(key);
        } else {
          Store(s, key, VersionRecord(w, seq), seq % 2 == 0 ? Handing::kSet : Handing::kSetStream);
        }
      }
      round.arrive_and_wait();
      Store(s, key, VersionRecord(w, kWrites + 1), w % 2 == 0 ? Handing::kSet : Handing::kSetStream);
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();

  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(reads.load(), 0);
  auto last = s.Get(key);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(CheckVersionRecord(*last), "");
  bool a_last_version = false;
  for (int w = 0; w < kWriters; ++w) a_last_version |= *last == VersionRecord(w, kWrites + 1);
  EXPECT_TRUE(a_last_version) << "the key ended with an earlier version of a writer";
  EXPECT_TRUE(Streamed(s, key) == *last);
}

REGISTER_TYPED_TEST_SUITE_P(RecordStoreContract, GetGivesWhatSetStoredUntilDeleted, RecordsOfAnySizeComeBackWhole,
                            ReplacementIsWhole, AFailedStreamStoresNothingAndDropsTheOlderRecord,
                            AReaderKeepsItsBytesWhileTheRecordChanges, AReaderKeepsItsBytesWhileTheRecordIsEvicted,
                            AParsedFormRidesOnlyWithItsOwnBytes, ConcurrentWritersOfOneKeyEndWithOneWholeRecord);

}  // namespace velkor::cache::testing
