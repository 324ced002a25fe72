#include "diskstore/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "diskstore/disk_record_cache.h"
#include "diskstore/key_filename.h"
#include "diskstore/test_util.h"

namespace velkor::diskstore {
namespace {

using testing::Exists;
using testing::ListDir;
using testing::ModeOf;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// Collects what the start-up writes to its descriptor.
class Captured {
 public:
  Captured() : path_(dir_ / "out") { fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  ~Captured() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const {
    std::string s;
    testing::FileContent(path_, &s);
    return s;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
};

TEST(StartupTest, ChoosesTheDiskStoreOnlyWhenItsDirectoryCanBeMade) {
  struct Case {
    const char* name;
    // Gives the HOME value to use inside the temporary directory `t`.
    std::function<std::string(const TempDir& t)> home;
    bool disk;
  } cases[] = {
      {"plain home", [](const TempDir& t) { return t.path(); }, true},
      {"home ending in a separator", [](const TempDir& t) { return t.path() + "/"; }, true},
      {"home not made yet", [](const TempDir& t) { return t / "new/home"; }, true},
      {"cache directory exists",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "tmp/cache");
         return t.path();
       },
       true},
      {"file at the cache directory",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "tmp");
         WriteFile(t / "tmp/cache", "x");
         return t.path();
       },
       false},
      {"file at a parent",
       [](const TempDir& t) {
         WriteFile(t / "tmp", "x");
         return t.path();
       },
       false},
      {"home is a file",
       [](const TempDir& t) {
         WriteFile(t / "home", "x");
         return t / "home";
       },
       false},
  };
  ScopedUmask mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string home = c.home(t);
    Captured out;
    auto opened = OpenDiskRecordCache(home.c_str(), out.fd());
    ASSERT_EQ(opened.ok(), c.disk);
    if (!c.disk) {
      EXPECT_EQ(opened.error().text, "");  // nothing to tell
      EXPECT_EQ(out.text(), "");
      continue;
    }
    std::shared_ptr<cache::RecordStore> store = *opened;
    // The line shows the plain concatenation, a doubled separator included.
    EXPECT_EQ(out.text(), "disk cache created:  " + home + "/tmp/cache/\n");
    auto* disk = dynamic_cast<DiskRecordCache*>(store.get());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->store()->options().CacheSizeMax, 104857600u);
    // The files lie in the cleaned path.
    const std::string dir = std::filesystem::path(home + "/tmp/cache").lexically_normal().string();
    // Closed to other users, whether made now or found looser.
    EXPECT_EQ(ModeOf(dir), 0700u);
    store->Set("http://example.com/", "record");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{keyToFilename("http://example.com/")});
    EXPECT_EQ(ModeOf(dir + "/" + keyToFilename("http://example.com/")), 0600u);
    auto got = store->Get("http://example.com/");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, "record");
    disk->store()->WaitTempSweepForTest();
  }
}

// Records that an earlier version left readable by every account of the
// machine: the directory is closed before the store is handed out, the
// records in the background; a link in the directory is not followed.
TEST(StartupTest, LooserDirectoryOfTheOwnUserIsTightened) {
  ScopedUmask mask(022);
  TempDir t;
  std::filesystem::create_directories(t / "tmp/cache");
  ASSERT_EQ(::chmod((t / "tmp/cache").c_str(), 0755), 0);
  const std::string record = t / "tmp/cache/0123456789abcdef0123456789abcdef";
  WriteFile(record, "an intercepted page");
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  WriteFile(t / "elsewhere", "not a record");
  ASSERT_EQ(::chmod((t / "elsewhere").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "tmp/cache/fedcba9876543210fedcba9876543210").c_str()), 0);
  Captured out;
  auto store = OpenDiskRecordCache(t.path().c_str(), out.fd());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(ModeOf(t / "tmp/cache"), 0700u);
  dynamic_cast<DiskRecordCache&>(**store).store()->WaitTempSweepForTest();
  EXPECT_EQ(ModeOf(record), 0600u);
  EXPECT_EQ(ModeOf(t / "elsewhere"), 0644u);
  EXPECT_EQ(out.text(), "disk cache created:  " + t.path() + "/tmp/cache/\n");
}

// A cache directory of another user could be read by that user, or filled
// with records other clients would be served: the memory store is used,
// and the failure says why. (Needs the right to give a directory away.)
TEST(StartupTest, DirectoryOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir t;
  std::filesystem::create_directories(t / "tmp/cache");
  WriteFile(t / "tmp/cache/0123456789abcdef0123456789abcdef", "planted");
  const uid_t other = 65534;
  ASSERT_EQ(::chown((t / "tmp/cache").c_str(), other, other), 0);
  ASSERT_EQ(::chmod((t / "tmp/cache").c_str(), 0777), 0);
  Captured out;
  auto opened = OpenDiskRecordCache(t.path().c_str(), out.fd());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text,
            "disk cache not used: " + t.path() + "/tmp/cache/ belongs to another user (uid 65534)");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(ModeOf(t / "tmp/cache"), 0777u);  // left as it is
}

TEST(StartupTest, NoHomeDirectoryMeansTheMemoryStoreSilently) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(home == nullptr ? "unset" : "empty");
    Captured out;
    auto opened = OpenDiskRecordCache(home, out.fd());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "");
    EXPECT_EQ(out.text(), "");
  }
}

TEST(StartupTest, LeftoverTemporaryFilesAreRemovedInTheBackground) {
  TempDir t;
  std::filesystem::create_directories(t / "tmp/cache");
  const std::string leftover = t / "tmp/cache/.velkor-tmp-00000000deadbeef-3";
  WriteFile(leftover, "half a record from a run that was killed");
  WriteFile(t / "tmp/cache/0123456789abcdef0123456789abcdef", "a record");
  Captured out;
  auto store = OpenDiskRecordCache(t.path().c_str(), out.fd());
  ASSERT_TRUE(store.ok());
  auto* disk = dynamic_cast<DiskRecordCache*>(store->get());
  ASSERT_NE(disk, nullptr);
  disk->store()->WaitTempSweepForTest();
  EXPECT_FALSE(Exists(leftover));
  EXPECT_EQ(ListDir(t / "tmp/cache"), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

}  // namespace
}  // namespace velkor::diskstore
