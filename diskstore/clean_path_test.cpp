#include "diskstore/clean_path.h"

#include <gtest/gtest.h>

#include "diskstore/key_filename.h"

namespace velkor::diskstore {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/u//tmp/cache/", "/home/u/tmp/cache"},
      {"/home/u/./tmp/./cache", "/home/u/tmp/cache"},
      {"/home/u/x/../tmp", "/home/u/tmp"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/b/../c", "../../a/c"},
      {"a/../../b", "../b"},
      {"kelpo", "kelpo"},
      {"kelpo/", "kelpo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(CleanPathTest, JoinSkipsEmptyElementsAndCleans) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {"flat", {"/h//tmp/cache/", "k"}, "/h/tmp/cache/k"},
      {"empties", {"", "/base", "", "ab", "", "key"}, "/base/ab/key"},
      {"all empty", {"", ""}, ""},
      {"dot dirs", {"base", ".", "..", "k"}, "k"},
      {"relative base", {"kelpo", "k"}, "kelpo/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinPath(c.in), c.want);
  }
}

TEST(KeyToFilenameTest, Md5InLowercaseHex) {
  struct Case {
    std::string key;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"http://example.com/", "a6bf1757fff057f266b697df9cf176fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keyToFilename(c.key), c.want);
  }
  // Any key, however long and whatever it holds, gives a plain name of 32.
  std::string odd = std::string(100000, '/') + std::string("\0\r\n../..", 8);
  std::string name = keyToFilename(odd);
  ASSERT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velkor::diskstore
