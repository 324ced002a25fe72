#include "http/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "http/status.h"

namespace velkor::http {
namespace {

TEST(CanonicalNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-session-no", "X-Session-No"},
      {"etag", "Etag"},                 {"a--b", "A--B"},                     {"bad name", "bad name"},
      {"x-varied-accept-encoding", "X-Varied-Accept-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalName(c.in), c.want);
  }
}

TEST(HeadersTest, CaseInsensitiveOrderedValues) {
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  ASSERT_EQ(h.Values("set-cookie").size(), 2u);
  EXPECT_EQ(h.Values("set-cookie")[1], "b=2");
  EXPECT_EQ(h.entries()[0].first, "Set-Cookie");
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{"c=3"});
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(h.SortedNames(), std::vector<std::string>{"X-One"});
}

// A name's values live inline while there is one and in a list from the
// second on; every step between the two forms must keep them all, in order.
TEST(HeadersTest, ValuesSurviveGrowingCopyingMovingAndReplacing) {
  Headers h;
  h.Add("Via", "1");
  ValueList one_copy = h.Values("Via");
  h.Add("Via", "2");
  h.Add("Via", "3");
  EXPECT_EQ(one_copy, std::vector<std::string>{"1"});
  EXPECT_EQ(h.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.Values("Via").back(), "3");

  Headers copy = h;
  Headers moved = std::move(h);
  EXPECT_EQ(copy.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(moved.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));

  ValueList list{"a", "b"};
  ValueList taken = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a list moved from is empty
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));

  // Set after several values leaves exactly one, and the list grows again.
  moved.Set("via", "only");
  EXPECT_EQ(moved.Values("Via"), std::vector<std::string>{"only"});
  moved.Add("Via", "again");
  EXPECT_EQ(moved.Values("Via"), (std::vector<std::string>{"only", "again"}));
  EXPECT_TRUE(HasToken(moved.Values("Via"), "AGAIN"));
  EXPECT_FALSE(HasToken(moved.Values("Via"), "1"));
}

// A plain model of a header set: a list searched from the front, as sets
// of a few dozen names are.
struct ModelHeaders {
  std::vector<Headers::Entry> entries;
  Headers::Entry* find(std::string_view name) {
    for (auto& e : entries) {
      if (EqualsIgnoreCase(e.first, name)) return &e;
    }
    return nullptr;
  }
  void Add(std::string_view name, const std::string& v) {
    if (auto* e = find(name)) {
      e->second.push_back(v);
    } else {
      entries.emplace_back(CanonicalName(name), ValueList(v));
    }
  }
  void Set(std::string_view name, const std::string& v) {
    if (auto* e = find(name)) {
      e->second = ValueList(v);
    } else {
      entries.emplace_back(CanonicalName(name), ValueList(v));
    }
  }
  void Del(std::string_view name) {
    std::erase_if(entries, [&](const Headers::Entry& e) { return EqualsIgnoreCase(e.first, name); });
  }
};

// Sets large enough to be indexed behave exactly as small ones: the same
// fields in the same order after any mix of adding, replacing, removing
// (from the front, the middle and the end), growing past each resize,
// shrinking, copying and entries put in place by hand. Names come in any
// letter case.
TEST(HeadersTest, LargeSetsAgreeWithAPlainSearchThroughEveryChange) {
  struct Case {
    const char* name;
    int names;  // distinct names drawn from
    int steps;
  } cases[] = {
      {"stays small", 20, 400},
      {"crosses the index threshold both ways", 60, 3000},
      {"grows through several resizes", 3000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto name = [&] {
      std::string n = "x-field-" + std::to_string(pick(c.names));
      for (char& ch : n) {
        if (pick(3) == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return n;
    };
    Headers h;
    ModelHeaders model;
    for (int step = 0; step < c.steps; ++step) {
      const std::string n = name();
      const std::string v = "v" + std::to_string(step);
      switch (pick(12)) {
        case 0:
        case 1:
        case 2:
        case 3:
          h.Add(n, v);
          model.Add(n, v);
          break;
        case 4:
        case 5:
          h.Set(n, v);
          model.Set(n, v);
          break;
        case 6:
        case 7:
          h.Del(n);
          model.Del(n);
          break;
        case 8: {
          ValueList* got = h.MutableValues(n);
          auto* want = model.find(n);
          ASSERT_EQ(got != nullptr, want != nullptr) << n;
          if (got != nullptr) {
            got->back() += "+";
            want->second.back() += "+";
          }
          break;
        }
        case 9:
          if (pick(50) == 0) {
            // Entries put in place by hand, then written canonically.
            std::string lower = n;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (model.find(n) == nullptr) {
              h.mutable_entries().emplace_back(lower, ValueList(v));
              h.Canonicalize();
              model.entries.emplace_back(CanonicalName(lower), ValueList(v));
            }
          }
          break;
        case 10:
          if (pick(100) == 0) {
            Headers copy = h;
            h = std::move(copy);
          }
          break;
        default:
          ASSERT_EQ(h.Has(n), model.find(n) != nullptr) << n;
          break;
      }
      ASSERT_EQ(h.Get(n), model.find(n) == nullptr ? "" : model.find(n)->second.front()) << "step " << step;
      if (step % 97 == 0 || step == c.steps - 1) {
        ASSERT_EQ(h.entries(), model.entries) << "step " << step;
        for (const auto& [mn, mv] : model.entries) ASSERT_EQ(h.Values(mn), mv) << mn;
      }
    }
  }
}

// An indexed set finds a name whatever the letter case of each of its
// letters, wherever the letter falls in the name (names are hashed several
// bytes at a time), and keeps apart names that differ in a byte next to the
// letters ('@', '[', '`', '{') or with the top bit set.
TEST(HeadersTest, IndexedLookupsIgnoreTheCaseOfEveryLetterAtEveryPlace) {
  Headers h;
  std::vector<std::string> names;
  for (size_t len = 1; len <= 17; ++len) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string n(len, '0');
      n[static_cast<size_t>(letter - 'A') % len] = letter;
      if (std::find(names.begin(), names.end(), n) != names.end()) continue;
      names.push_back(n);
      h.Add(n, n);
    }
  }
  const std::string odd[] = {"x@y", "x`y", "x[y", "x{y", "x\xc1y", "x\xe1y", "x\xday", "x\xfay"};
  for (const auto& n : odd) h.Add(n, n);
  ASSERT_GT(h.entries().size(), 32u);  // past a plain search: the index answers
  for (const auto& n : names) {
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(h.Get(lower), n) << lower;
    EXPECT_EQ(h.Get(n), n) << n;
  }
  for (const auto& n : odd) EXPECT_EQ(h.Get(n), n) << n;
  EXPECT_FALSE(h.Has("x\x80y"));
}

// A name put in place twice by hand (two letter cases, made one by
// Canonicalize) is found at its first place, and a removal takes both, in
// a small set and in an indexed one.
TEST(HeadersTest, NamesPutInPlaceTwiceAreFoundFirstAndRemovedTogether) {
  for (int filler : {0, 100}) {
    SCOPED_TRACE(filler);
    Headers h;
    for (int i = 0; i < filler; ++i) h.Add("F" + std::to_string(i), "f");
    auto& e = h.mutable_entries();
    e.emplace_back("x-dup", ValueList("first"));
    e.emplace_back("X-DUP", ValueList("second"));
    h.Canonicalize();
    h.Add("Other", "o");  // any change makes the index again
    EXPECT_EQ(h.Get("x-dup"), "first");
    h.Del("X-Dup");
    EXPECT_FALSE(h.Has("X-Dup"));
    EXPECT_EQ(h.entries().size(), static_cast<size_t>(filler) + 1);
    EXPECT_EQ(h.Get("Other"), "o");
    if (filler > 0) {
      EXPECT_EQ(h.Get("F7"), "f");
    }
  }
}

// Removing many names in one pass keeps the order of the rest, and the
// set answers lookups afterwards.
TEST(HeadersTest, DelIfRemovesInOnePassAndKeepsOrder) {
  Headers h;
  for (int i = 0; i < 200; ++i) h.Add("N" + std::to_string(i), std::to_string(i));
  h.DelIf([](const std::string& name) { return std::stoi(name.substr(1)) % 3 != 0; });
  ASSERT_EQ(h.entries().size(), 67u);
  for (size_t i = 0; i < h.entries().size(); ++i) EXPECT_EQ(h.entries()[i].first, "N" + std::to_string(3 * i));
  EXPECT_EQ(h.Get("n99"), "99");
  EXPECT_FALSE(h.Has("N100"));
  h.Add("N100", "again");
  EXPECT_EQ(h.entries().back().first, "N100");
}

TEST(SplitListTest, TrimsAndSkipsEmpty) {
  EXPECT_EQ(SplitList(" a, b ,,\tc\t,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
}

// What goes on the wire must read back as a field value: no control
// character but the tab survives, and the ends are trimmed.
TEST(CleanHeaderValueTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"v", "v"},
      {" \tv w\t ", "v w"},
      {"a\tb", "a\tb"},
      {"a\r\nb", "a  b"},
      {"\r\nv\r\n", "v"},
      {"a\x01" "b\x7f", "a b"},
      {std::string("a\0b", 3), "a b"},
      {"\x02\x1f", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes past ASCII are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = CleanHeaderValue(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsFieldValue(got));
  }
  Headers h;
  h.Add("X-A", "one\x01two");
  std::string lines;
  AppendHeaderLines(h, lines);
  EXPECT_EQ(lines, "X-A: one two\r\n");
}

TEST(ReasonPhraseTest, KnownAndUnknown) {
  EXPECT_STREQ(ReasonPhrase(200), "OK");
  EXPECT_STREQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_STREQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_STREQ(ReasonPhrase(299), "");
  EXPECT_STREQ(ReasonPhrase(509), "");
}

}  // namespace
}  // namespace velkor::http
