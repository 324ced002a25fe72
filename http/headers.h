// Header set: names in canonical form ("Content-Type"), each with an ordered
// list of values, names kept in order of first insertion. Lookups compare
// names without regard to letter case.
//
// A client decides how many fields a message has (up to the header-block
// limit, some 80,000 short ones), so no operation searches the whole set:
// beyond a few dozen names, lookups go through an index of positions keyed
// by the name without regard to case. Its hash is keyed with a random
// secret of the process, so that a client cannot pick names that all fall
// into one slot.
// Thread-safety: a value type; not shared between tasks. Const operations
// change nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::http {

// First letter and every letter after a hyphen upper case, the rest lower
// case. A name holding a character that is not a token character (a space,
// say) is returned unchanged, as it cannot be a real header name.
std::string CanonicalName(std::string_view name);

// The values of one header name, in order. Nearly every name has one value:
// it is kept inline, so a header set allocates no list per field. The values
// lie side by side in memory either way.
class ValueList {
 public:
  using value_type = std::string;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using size_type = size_t;

  ValueList() = default;
  explicit ValueList(std::string value) : one_(std::move(value)), size_(1) {}
  ValueList(std::initializer_list<std::string> values);
  ValueList(const ValueList&) = default;
  ValueList& operator=(const ValueList&) = default;
  // A list moved from is empty, as a vector moved from is.
  ValueList(ValueList&& other) noexcept
      : one_(std::move(other.one_)), many_(std::move(other.many_)), size_(std::exchange(other.size_, 0)) {}
  ValueList& operator=(ValueList&& other) noexcept {
    one_ = std::move(other.one_);
    many_ = std::move(other.many_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string* data() const { return size_ <= 1 ? &one_ : many_.data(); }
  std::string* data() { return size_ <= 1 ? &one_ : many_.data(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const std::string& operator[](size_t i) const { return data()[i]; }
  std::string& operator[](size_t i) { return data()[i]; }
  const std::string& front() const { return data()[0]; }
  const std::string& back() const { return data()[size_ - 1]; }
  std::string& back() { return data()[size_ - 1]; }

  void push_back(std::string value);
  void clear() {
    one_.clear();
    many_.clear();
    size_ = 0;
  }

  friend bool operator==(const ValueList& a, const ValueList& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const ValueList& a, const std::vector<std::string>& b) { return std::ranges::equal(a, b); }

 private:
  std::string one_;                // the value while there is at most one
  std::vector<std::string> many_;  // every value once there are two or more
  size_t size_ = 0;
};

class Headers {
 public:
  using Entry = std::pair<std::string, ValueList>;

  // The first value, or "" when the name is absent.
  const std::string& Get(std::string_view name) const;
  // Every value, in stored order; empty when absent.
  const ValueList& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string value);
  // Appends a value after the existing ones.
  void Add(std::string_view name, std::string value);
  // Removes the name with its values. The later names move up by one place
  // (the order is kept), so this costs a pass over them when the name is
  // present; an absent name costs a lookup.
  void Del(std::string_view name);
  // Removes every name for which `drop` returns true, in one pass.
  template <typename Pred>
  void DelIf(Pred drop);
  // The values of a name, to change in place; nullptr when absent.
  ValueList* MutableValues(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  // For putting many entries in place at once. The index is made again
  // from the entries by the next change through Add, Set, Del or
  // MutableValues; until then lookups search the entries one by one. A
  // reference kept from here must not be used to change names after such
  // a change: call mutable_entries() again.
  std::vector<Entry>& mutable_entries() {
    dropIndex();
    return entries_;
  }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    dropIndex();
  }
  void reserve(size_t n) { entries_.reserve(n); }
  // Names in ascending byte order.
  std::vector<std::string> SortedNames() const;
  // Writes every name in canonical form, as Add and Set store them; for
  // entries put in place through mutable_entries().
  void Canonicalize();

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Up to this many names a lookup compares them one by one, which costs
  // less than hashing; the index is made when a set grows beyond it.
  static constexpr size_t kScanMax = 32;

  // The position of the name in entries_ (the first, should a name put in
  // place through mutable_entries() appear twice), or kNone.
  size_t find(std::string_view name) const;
  // The same through the index, given the name's hash; `slot` is where
  // the search ended: the name's slot, or the free one that ended it.
  size_t findInIndex(std::string_view name, uint64_t hash, size_t* slot) const;
  // The position of `name` before an Add or Set, with its hash when the
  // index is in use (0 otherwise), so that appending needs no second hash.
  size_t findForChange(std::string_view name, uint64_t* hash);
  void append(std::string_view name, std::string value, uint64_t hash);
  // Makes the index when the set has outgrown a plain search and has none.
  void ensureIndex();
  // Indexes every entry, hashing each name.
  void buildIndex();
  // Moves the slots into a table of `size` slots, from their hashes.
  void resizeIndex(size_t size);
  // Puts `pos` with its hash into the index, which has room for it.
  void indexInsert(size_t pos, uint64_t hash);
  // Takes the entry in `slot` (at `pos`) out of the index before it is
  // erased; the positions after it move down by one.
  void indexErase(size_t slot, size_t pos);
  void dropIndex() {
    slots_.clear();
    indexed_ = 0;
    repeated_ = false;
  }

  std::vector<Entry> entries_;
  // Open addressing with linear probing. A slot is 0 when free; otherwise
  // its low half is a position in entries_ plus one, its high half the top
  // half of the name's hash, which places it in the table and lets most
  // comparisons fail without reading the entry. Empty while there is no
  // index; at most half full otherwise.
  std::vector<uint64_t> slots_;
  size_t indexed_ = 0;     // names in slots_
  bool repeated_ = false;  // entries_ holds a name twice (put in place so)
};

template <typename Pred>
void Headers::DelIf(Pred drop) {
  const size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return drop(e.first); }),
                 entries_.end());
  if (entries_.size() != before) {
    dropIndex();
    ensureIndex();
  }
}

namespace detail {
extern const std::array<bool, 256> kTokenChars;
}  // namespace detail

// A character allowed in a header name (an HTTP token).
inline bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }
// A valid header name: one or more token characters.
inline bool IsToken(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return !s.empty();
}
// A control character that a header value cannot hold: any but the tab.
inline bool IsFieldControlChar(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
// A valid header value: no control character but the tab.
inline bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (IsFieldControlChar(c)) return false;
  }
  return true;
}
// True when `values` lists `token` (comma lists, letter case ignored).
bool HasToken(std::span<const std::string> values, std::string_view token);
// The same for one value.
bool HasToken(std::string_view value, std::string_view token);
// A value as written on the wire: control characters other than the tab
// (CR and LF among them) become spaces, and spaces and tabs at either end
// go.
std::string CleanHeaderValue(std::string_view v);
// The same, appended to `out`.
void AppendCleanHeaderValue(std::string& out, std::string_view v);

// Appends "Name: value" CR LF for every value: names in ascending byte
// order, values as CleanHeaderValue gives them. Names for which `skip`
// returns true are left out.
void AppendHeaderLines(const Headers& h, std::string& out, bool (*skip)(std::string_view name) = nullptr);

// Splits a comma list, trimming spaces and tabs, skipping empty pieces.
std::vector<std::string> SplitList(std::string_view value);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

}  // namespace velkor::http
