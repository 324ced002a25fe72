#include "diskstore/disk_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::Exists;
using testing::FileContent;
using testing::ListDir;
using testing::ModeOf;
using testing::Put;
using testing::ReadAllOf;
using testing::ScopedUmask;
using testing::Source;
using testing::TempDir;
using testing::WriteFile;

std::shared_ptr<DiskStore> Store(const std::string& base, uint64_t budget = 0) {
  Options o;
  o.BasePath = base;
  o.CacheSizeMax = budget;
  return DiskStore::New(std::move(o));
}

// Every name in the tree below `dir` that looks like a temporary file.
std::vector<std::string> TempFilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (DiskStore::IsTempName(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

TEST(DiskStoreTest, ConstructionFillsDefaultsAndTouchesNoFile) {
  ASSERT_FALSE(Exists("kelpo"));
  auto d = DiskStore::New(Options{});
  EXPECT_EQ(d->options().BasePath, "kelpo");
  EXPECT_EQ(d->options().CacheSizeMax, 0u);
  EXPECT_EQ(d->options().PathPerm, 0777u);
  EXPECT_EQ(d->options().FilePerm, 0666u);
  EXPECT_TRUE(d->options().TempDir.empty());
  ASSERT_TRUE(d->options().Transform);
  EXPECT_TRUE(d->options().Transform("any").empty());
  EXPECT_EQ(d->CompleteFilename("k"), "kelpo/k");
  EXPECT_FALSE(Exists("kelpo"));

  Options set;
  set.BasePath = "/b";
  set.PathPerm = 0700;
  set.FilePerm = 0600;
  auto e = DiskStore::New(set);
  EXPECT_EQ(e->options().PathPerm, 0700u);
  EXPECT_EQ(e->options().FilePerm, 0600u);
}

TEST(DiskStoreTest, PathLayout) {
  struct Case {
    const char* name;
    std::string base;
    TransformFunction transform;
    const char* key;
    const char* want_dir;
    const char* want_file;
  } cases[] = {
      {"flat", "/h/tmp/cache/", nullptr, "0123abcd", "/h/tmp/cache", "/h/tmp/cache/0123abcd"},
      {"doubled separator", "/h//tmp/cache/", nullptr, "k", "/h/tmp/cache", "/h/tmp/cache/k"},
      {"relative", "kelpo", nullptr, "k", "kelpo", "kelpo/k"},
      {"dot segments", "./a/./b/../c/", nullptr, "k", "a/c", "a/c/k"},
      {"leading dot-dot", "../up", nullptr, "k", "../up", "../up/k"},
      {"working directory", ".", nullptr, "k", ".", "k"},
      {"root", "/", nullptr, "k", "/", "/k"},
      {"transform", "/b",
       [](const std::string& k) {
         return std::vector<std::string>{k.substr(0, 2), "", k.substr(2, 2)};
       },
       "abcdef", "/b/ab/cd", "/b/ab/cd/abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.BasePath = c.base;
    o.Transform = c.transform;
    auto d = DiskStore::New(o);
    EXPECT_EQ(d->pathFor(c.key), c.want_dir);
    EXPECT_EQ(d->CompleteFilename(c.key), c.want_file);
  }
}

TEST(DiskStoreTest, WriteThenReadGivesExactBytes) {
  std::string binary("a\0b\r\n\xff\x00z", 8);
  std::string big(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 977);
  struct Case {
    const char* name;
    std::string value;
    bool sync;
  } cases[] = {
      {"empty", "", true},
      {"one byte", "x", false},
      {"binary", binary, true},
      {"larger than the copy buffer", big, false},
  };
  ScopedUmask mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto d = Store(t / "base");
    ASSERT_TRUE(Put(*d, "key", c.value, c.sync).ok());
    auto r = d->Read("key");
    ASSERT_TRUE(r.status.ok()) << r.status.error().text;
    EXPECT_EQ(r.value, c.value);
    std::string on_disk;
    ASSERT_TRUE(FileContent(t / "base/key", &on_disk));
    EXPECT_EQ(on_disk, c.value);  // no header, length or checksum added
    EXPECT_EQ(ModeOf(t / "base/key"), 0644u);
    EXPECT_EQ(ModeOf(t / "base"), 0755u);
    EXPECT_EQ(ListDir(t / "base"), std::vector<std::string>{"key"});
  }
}

TEST(DiskStoreTest, RewriteReplacesTheWholeValueAndKeepsPermissionBits) {
  TempDir t;
  auto d = Store(t.path());
  ASSERT_TRUE(Put(*d, "k", std::string(5000, 'a')).ok());
  ASSERT_EQ(::chmod((t / "k").c_str(), 0640), 0);
  ASSERT_TRUE(Put(*d, "k", "short", true).ok());
  std::string on_disk;
  ASSERT_TRUE(FileContent(t / "k", &on_disk));
  EXPECT_EQ(on_disk, "short");
  EXPECT_EQ(ModeOf(t / "k"), 0640u);
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"k"});
}

TEST(DiskStoreTest, TempDirWritesGetExactlyFilePerm) {
  ScopedUmask mask(077);
  TempDir t;
  Options o;
  o.BasePath = t / "base";
  o.TempDir = t / "spool/tmp";
  o.FilePerm = 0644;
  auto d = DiskStore::New(o);
  ASSERT_TRUE(Put(*d, "k", "v", true).ok());
  EXPECT_EQ(ModeOf(t / "base/k"), 0644u);  // a change of mode, which the mask does not reduce
  EXPECT_TRUE(ListDir(t / "spool/tmp").empty());
  EXPECT_EQ(d->Read("k").value, "v");
}

// A store of private data gives its directories and files exactly the
// bits asked for, whatever the file-creation mask, a rewrite included.
TEST(DiskStoreTest, ExactPermGivesExactlyPathPermAndFilePerm) {
  for (mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    ScopedUmask mask(umask);
    TempDir t;
    Options o;
    o.BasePath = t / "home/tmp/cache";
    o.PathPerm = 0700;
    o.FilePerm = 0600;
    o.ExactPerm = true;
    auto d = DiskStore::New(o);
    ASSERT_TRUE(Put(*d, "k", "v", true).ok());
    EXPECT_EQ(ModeOf(t / "home/tmp/cache"), 0700u);
    EXPECT_EQ(ModeOf(t / "home/tmp/cache/k"), 0600u);
    EXPECT_EQ(ModeOf(t / "home/tmp"), 0777u & ~umask);  // a parent, made as "mkdir -p" would
    ASSERT_EQ(::chmod((t / "home/tmp/cache/k").c_str(), 0644), 0);
    ASSERT_TRUE(Put(*d, "k", "again", true).ok());
    EXPECT_EQ(ModeOf(t / "home/tmp/cache/k"), 0600u);
    EXPECT_EQ(d->Read("k").value, "again");
  }
}

// A symbolic link put in a key's place is never followed: a read does not
// give what it points to, a write replaces the link and leaves its target
// alone, and an erase removes the link.
TEST(DiskStoreTest, LinksInAKeysPlaceAreNotFollowed) {
  TempDir t;
  WriteFile(t / "secret", "another user's file");
  std::filesystem::create_directories(t / "base");
  auto d = Store(t / "base", 1 << 20);
  ASSERT_EQ(::symlink((t / "secret").c_str(), (t / "base/k").c_str()), 0);
  auto r = d->Read("k");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.value, "");

  ASSERT_TRUE(Put(*d, "k", "record").ok());
  std::string content;
  ASSERT_TRUE(FileContent(t / "secret", &content));
  EXPECT_EQ(content, "another user's file");
  EXPECT_EQ(d->Read("k").value, "record");

  ASSERT_EQ(::symlink((t / "secret").c_str(), (t / "base/gone").c_str()), 0);
  EXPECT_TRUE(d->Erase("gone").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(t / "base/gone"));
  EXPECT_TRUE(Exists(t / "secret"));
}

// What an earlier version left readable by others is tightened: files to
// FilePerm, directories to PathPerm; links are not followed, and what is
// already as tight is left as it is.
TEST(DiskStoreTest, TightenModesClosesLooserFilesAndDirectories) {
  TempDir t;
  std::filesystem::create_directories(t / "base/sub");
  WriteFile(t / "base/a", "record a");
  WriteFile(t / "base/b", "record b");
  WriteFile(t / "base/sub/c", "record c");
  WriteFile(t / "outside", "not the store's");
  ASSERT_EQ(::chmod((t / "base/a").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((t / "base/b").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((t / "base/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "base/sub/c").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((t / "outside").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "base/link").c_str()), 0);
  Options o;
  o.BasePath = t / "base";
  o.PathPerm = 0700;
  o.FilePerm = 0600;
  o.ExactPerm = true;
  auto d = DiskStore::New(o);
  EXPECT_EQ(d->TightenModes(), 3u);
  EXPECT_EQ(ModeOf(t / "base/a"), 0600u);
  EXPECT_EQ(ModeOf(t / "base/b"), 0400u);  // tighter already
  EXPECT_EQ(ModeOf(t / "base/sub"), 0700u);
  EXPECT_EQ(ModeOf(t / "base/sub/c"), 0600u);
  EXPECT_EQ(ModeOf(t / "outside"), 0644u);
  EXPECT_EQ(d->TightenModes(), 0u);
  std::stop_source stop;
  stop.request_stop();
  ASSERT_EQ(::chmod((t / "base/a").c_str(), 0644), 0);
  EXPECT_EQ(d->TightenModes(stop.get_token()), 0u);
}

TEST(DiskStoreTest, FailedWritesKeepTheOldValueAndLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void(const TempDir&)> setup;
    std::function<void(Options&)> options;
    size_t fail_at;
    std::string want_prefix;
    std::string want_suffix;
  } cases[] = {
      {"empty key", "", nullptr, nullptr, std::string::npos, "empty key", ""},
      {"key with a separator", "a/b", nullptr, nullptr, std::string::npos, "bad key", ""},
      {"dot key", "..", nullptr, nullptr, std::string::npos, "bad key", ""},
      {"temporary-file name", ".velkor-tmp-x", nullptr, nullptr, std::string::npos, "bad key", ""},
      {"base under a file", "k", [](const TempDir& t) { WriteFile(t / "file", "x"); },
       [](Options& o) { o.BasePath += "/../file/base"; }, std::string::npos, "ensure path: mkdir ",
       "/file: not a directory"},
      {"temp dir under a file", "old", [](const TempDir& t) { WriteFile(t / "file", "x"); },
       [](Options& o) { o.TempDir = o.BasePath + "/../file/tmp"; }, std::string::npos,
       "create key file: temp mkdir: mkdir ", "/file: not a directory"},
      {"directory at the key's path", "d", [](const TempDir& t) { ::mkdir((t / "base/d").c_str(), 0755); }, nullptr,
       std::string::npos, "rename: rename ", ": is a directory"},
      {"source fails at once", "old", nullptr, nullptr, 0, "i/o copy: source broke", ""},
      {"source fails midway", "old", nullptr, nullptr, 9, "i/o copy: source broke", ""},
      {"compression writer", "old", nullptr,
       [](Options& o) {
         auto c = std::make_shared<testing::FakeCompression>();
         c->fail_writer = true;
         o.Compression = c;
       },
       std::string::npos, "compression writer: no writer", ""},
      {"compression close", "old", nullptr,
       [](Options& o) {
         auto c = std::make_shared<testing::FakeCompression>();
         c->fail_close = true;
         o.Compression = c;
       },
       std::string::npos, "compression close: flush failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ::mkdir((t / "base").c_str(), 0755);
    WriteFile(t / "base/old", "the old value");
    if (c.setup) c.setup(t);
    Options o;
    o.BasePath = t / "base";
    if (c.options) c.options(o);
    auto d = DiskStore::New(o);
    auto index = std::make_shared<testing::FakeIndex>();

    Source src("the new, longer value", c.fail_at, 3);
    Status st = d->WriteStream(c.key, src, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text.substr(0, c.want_prefix.size()), c.want_prefix) << st.error().text;
    if (!c.want_suffix.empty()) {
      ASSERT_GE(st.error().text.size(), c.want_suffix.size());
      EXPECT_EQ(st.error().text.substr(st.error().text.size() - c.want_suffix.size()), c.want_suffix)
          << st.error().text;
    }
    std::string old;
    ASSERT_TRUE(FileContent(t / "base/old", &old));
    EXPECT_EQ(old, "the old value");
    EXPECT_TRUE(TempFilesBelow(t.path()).empty());
  }
}

TEST(DiskStoreTest, SourceFailingAtEveryStepNeverTearsTheValue) {
  TempDir t;
  auto d = Store(t.path());
  const std::string older = "0123456789abcdefghij";
  const std::string newer = "NEW-VALUE-THAT-IS-LONGER-THAN-THE-OLD";
  ASSERT_TRUE(Put(*d, "k", older).ok());
  for (size_t n = 0; n <= newer.size(); ++n) {
    SCOPED_TRACE(n);
    Source src(newer, n == newer.size() ? std::string::npos : n, 4);
    Status st = d->WriteStream("k", src, false);
    EXPECT_EQ(st.ok(), n == newer.size());
    auto r = d->Read("k");
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.value, n == newer.size() ? newer : older);
    EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"k"});
  }
}

TEST(DiskStoreTest, ReadAndEraseFailures) {
  TempDir t;
  auto d = Store(t.path());
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0755), 0);
  ASSERT_TRUE(Put(*d, "file", "v").ok());

  struct Case {
    const char* key;
    std::string read_err;
    int read_errno;
    std::string erase_err;
  } cases[] = {
      {"missing", "stat " + (t / "missing") + ": no such file or directory", ENOENT,
       "stat " + (t / "missing") + ": no such file or directory"},
      {"dir", "file does not exist", ENOENT, "bad key"},
      {"a/b", "bad key", 0, "bad key"},
      {"", "bad key", 0, "bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = d->Read(c.key);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().text, c.read_err);
    EXPECT_EQ(r.status.error().sys_errno, c.read_errno);
    EXPECT_TRUE(r.value.empty());
    auto s = d->ReadStream(c.key);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.read_err);
    auto shared = d->ReadShared(c.key);
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error().text, c.read_err);
    Status e = d->Erase(c.key);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text, c.erase_err);
  }
  EXPECT_TRUE(Exists(t / "dir"));  // "bad key" leaves the directory in place
  EXPECT_TRUE(d->Erase("file").ok());
  EXPECT_FALSE(Exists(t / "file"));
  EXPECT_EQ(d->Read("file").status.error().sys_errno, ENOENT);
}

// An erase right after a read that found nothing skips looking again only
// while no file has been created since; whatever was written in between,
// by this store or by another one of the process, is still removed.
TEST(DiskStoreTest, EraseAfterAMissRemovesWhatWasWrittenSince) {
  enum class Writer { kSameStore, kSameDirectory, kOtherDirectory };
  struct Case {
    const char* name;
    Writer writer;
  } cases[] = {
      {"written since by the same store", Writer::kSameStore},
      {"written since by another store of the directory", Writer::kSameDirectory},
      {"erased in another store, which holds the key", Writer::kOtherDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(::mkdir((t / "other").c_str(), 0755), 0);
    auto reader = Store(t.path());
    auto writer = c.writer == Writer::kSameStore        ? reader
                  : c.writer == Writer::kSameDirectory ? Store(t.path())
                                                       : Store(t / "other");
    const bool other_dir = c.writer == Writer::kOtherDirectory;
    if (other_dir) {
      ASSERT_TRUE(Put(*writer, "k", "v").ok());
    }
    ASSERT_EQ(reader->Read("k").status.error().sys_errno, ENOENT);
    if (!other_dir) {
      ASSERT_TRUE(Put(*writer, "k", "v").ok());
    }
    EXPECT_TRUE((other_dir ? *writer : *reader).Erase("k").ok());
    EXPECT_FALSE(Exists(other_dir ? t / "other/k" : t / "k"));
  }
  // With nothing written since the miss, the erase reports the absent file
  // as a lookup would.
  TempDir t;
  auto d = Store(t.path());
  ASSERT_FALSE(d->Read("gone").status.ok());
  Status e = d->Erase("gone");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text, "stat " + (t / "gone") + ": no such file or directory");
  EXPECT_EQ(e.error().sys_errno, ENOENT);
}

TEST(DiskStoreTest, ErasePrunesEmptiedTransformDirectoriesButNeverTheBase) {
  TempDir t;
  Options o;
  o.BasePath = t / "base";
  o.Transform = [](const std::string& k) { return std::vector<std::string>{"ab", k.substr(0, 1)}; };
  auto d = DiskStore::New(o);
  ASSERT_TRUE(Put(*d, "x1", "1").ok());
  ASSERT_TRUE(Put(*d, "x2", "2").ok());
  ASSERT_TRUE(Put(*d, "y1", "3").ok());
  ASSERT_TRUE(Exists(t / "base/ab/x/x1"));

  ASSERT_TRUE(d->Erase("x1").ok());
  EXPECT_TRUE(Exists(t / "base/ab/x/x2"));  // a directory that holds anything stays
  ASSERT_TRUE(d->Erase("x2").ok());
  EXPECT_FALSE(Exists(t / "base/ab/x"));
  EXPECT_TRUE(Exists(t / "base/ab/y/y1"));
  ASSERT_TRUE(d->Erase("y1").ok());
  EXPECT_FALSE(Exists(t / "base/ab"));
  EXPECT_TRUE(Exists(t / "base"));
  ASSERT_TRUE(Put(*d, "x3", "4").ok());  // and the directories come back for a write
  EXPECT_EQ(d->Read("x3").value, "4");
}

TEST(DiskStoreTest, IndexIsToldOfKeysWritesAndErases) {
  TempDir t;
  WriteFile(t / "b", "1");
  WriteFile(t / "a", "2");
  WriteFile(t / DiskStore::NewTempNameForTest(), "half a value");
  ::mkdir((t / "sub").c_str(), 0755);

  auto index = std::make_shared<testing::FakeIndex>();
  Options o;
  o.BasePath = t.path();
  o.Index = index;
  auto without_less = DiskStore::New(o);
  EXPECT_TRUE(index->calls().empty());  // Initialize needs IndexLess too

  o.IndexLess = [](const std::string& x, const std::string& y) { return x < y; };
  auto d = DiskStore::New(o);
  ASSERT_TRUE(Put(*d, "c", "3").ok());
  Source broken("xyz", 1);
  ASSERT_FALSE(d->WriteStream("e", broken, false).ok());
  ASSERT_TRUE(d->Erase("a").ok());
  ASSERT_FALSE(d->Erase("never").ok());
  EXPECT_EQ(index->calls(), (std::vector<std::string>{"init a b", "insert c", "delete a", "delete never"}));
}

TEST(DiskStoreTest, KeysPrefixWalksTheTreeAndStopsWhenCanceled) {
  TempDir t;
  for (const char* k : {"apple", "apricot", "banana"}) WriteFile(t / k, k);
  ::mkdir((t / "sub").c_str(), 0755);
  WriteFile(t / "sub/apex", "x");
  WriteFile(t / DiskStore::NewTempNameForTest(), "x");
  auto d = Store(t.path());

  auto collect = [](KeyStream s) {
    std::vector<std::string> out;
    for (;;) {
      auto k = s.Next();
      EXPECT_TRUE(k.ok());
      if (!k.ok() || !k->has_value()) break;
      out.push_back(**k);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(collect(d->KeysPrefix("ap")), (std::vector<std::string>{"apex", "apple", "apricot"}));
  EXPECT_EQ(collect(d->Keys()), (std::vector<std::string>{"apex", "apple", "apricot", "banana"}));
  EXPECT_TRUE(collect(d->KeysPrefix("zz")).empty());

  std::stop_source stop;
  KeyStream s = d->Keys(stop.get_token());
  auto first = s.Next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  stop.request_stop();
  auto next = s.Next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text, "canceled");
  auto after = s.Next();  // the walk is over
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST(DiskStoreTest, CompressionWrapsFileContentAndReads) {
  TempDir t;
  auto comp = std::make_shared<testing::FakeCompression>();
  for (uint64_t budget : {0, 1024}) {
    SCOPED_TRACE(budget);
    Options o;
    o.BasePath = t.path();
    o.CacheSizeMax = budget;
    o.Compression = comp;
    auto d = DiskStore::New(o);
    ASSERT_TRUE(Put(*d, "k", "hello").ok());
    std::string raw;
    ASSERT_TRUE(FileContent(t / "k", &raw));
    EXPECT_EQ(raw, std::string("X:") + "\x32\x3f\x36\x36\x35");
    EXPECT_EQ(d->Read("k").value, "hello");
    EXPECT_EQ(d->Read("k").value, "hello");  // a hit goes through the reader too
    auto shared = d->ReadShared("k");
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(**shared, "hello");
    if (budget > 0) {
      auto cached = d->CachedForTest("k");
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(*cached, raw);  // the cache holds the bytes as they are on disk
      // ... which are not the value: nothing is handed out as the value.
      EXPECT_EQ(d->CachedValue("k").value, nullptr);
    }
    comp->fail_reader = true;
    auto s = d->ReadStream("k");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "no reader");
    comp->fail_reader = false;
  }
}

TEST(DiskStoreTest, ReaderOfTheOldFileKeepsReadingItAcrossARewrite) {
  TempDir t;
  auto d = Store(t.path());
  const std::string older(100000, 'o');
  const std::string newer(70000, 'n');
  ASSERT_TRUE(Put(*d, "k", older).ok());
  auto s = d->ReadStream("k");
  ASSERT_TRUE(s.ok());
  char buf[1000];
  auto got = (*s)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(Put(*d, "k", newer).ok());
  std::string rest = ReadAllOf(**s);
  EXPECT_EQ(std::string(buf, *got) + rest, older);
  EXPECT_EQ(d->Read("k").value, newer);
}

TEST(DiskStoreTest, SweepRemovesOnlyLeftoversOfEarlierProcesses) {
  TempDir t;
  Options o;
  o.BasePath = t / "base";
  o.TempDir = t / "spool";
  o.Transform = [](const std::string& k) { return std::vector<std::string>{k.substr(0, 1)}; };
  ::mkdir((t / "base").c_str(), 0755);
  ::mkdir((t / "base/a").c_str(), 0755);
  ::mkdir((t / "spool").c_str(), 0755);
  const std::string ours = DiskStore::NewTempNameForTest();  // a write of this process, still going on
  const std::vector<std::string> leftovers = {"base/.velkor-tmp-0123456789abcdef-1",
                                              "base/a/.velkor-tmp-fedcba9876543210-77", "spool/.velkor-tmp-0-0"};
  const std::vector<std::string> kept = {"base/a/abc", "base/.hidden", "base/" + ours, "spool/other",
                                         "base/velkor-tmp-x"};
  for (const auto& f : leftovers) WriteFile(t / f, "x");
  for (const auto& f : kept) WriteFile(t / f, "x");
  ::mkdir((t / "base/.velkor-tmp-dir").c_str(), 0755);  // not a file: left alone

  auto d = DiskStore::New(o);
  d->StartTempSweep();
  d->StartTempSweep();  // once is enough; a second call does nothing
  d->WaitTempSweepForTest();
  for (const auto& f : leftovers) EXPECT_FALSE(Exists(t / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(Exists(t / f)) << f;
  EXPECT_TRUE(Exists(t / "base/.velkor-tmp-dir"));
  EXPECT_EQ(d->SweepTempFiles(), 0u);
}

TEST(DiskStoreTest, StoppedSweepEndsEarly) {
  TempDir t;
  for (int i = 0; i < 10; ++i) WriteFile(t / (".velkor-tmp-0-" + std::to_string(i)), "x");
  auto d = Store(t.path());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(d->SweepTempFiles(stop.get_token()), 0u);
  EXPECT_EQ(d->SweepTempFiles(), 10u);
}

}  // namespace
}  // namespace velkor::diskstore
