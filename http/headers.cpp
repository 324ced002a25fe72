#include "http/headers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <tuple>

namespace velkor::http {

namespace {

constexpr std::array<bool, 256> TokenChars() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

const ValueList& EmptyValues() {
  static const ValueList empty;
  return empty;
}

}  // namespace

namespace detail {
constinit const std::array<bool, 256> kTokenChars = TokenChars();
}  // namespace detail

namespace {

// The canonical form of a token character: upper case at the start of the
// name and after a hyphen, lower case elsewhere.
inline char canonicalChar(unsigned char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return static_cast<char>(c);
}

// Writes the canonical form of `name` to `out` (name.size() bytes), in one
// pass; false, with `out` partly written, when the name holds a character
// that is not a token character (it cannot be a real header name and is
// kept as it is).
bool writeCanonical(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!IsTokenChar(c)) return false;
    out[i] = canonicalChar(c, upper);
    upper = (c == '-');
  }
  return true;
}

// The same for a name already stored.
void canonicalizeInPlace(std::string& name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return;
  }
  bool upper = true;
  for (char& c : name) {
    c = canonicalChar(static_cast<unsigned char>(c), upper);
    upper = (c == '-');
  }
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out(name.size(), '\0');
  if (!writeCanonical(name, out.data())) out.assign(name);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly looked up in the canonical spelling they are stored in.
  if (a == b) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The index's hash: the name, lower-cased, read in pieces of seven bytes as
// the coefficients of a polynomial evaluated at a secret point modulo the
// prime 2^61-1, then spread over the table by multiplying with a secret odd
// number (the top bits give the slot). Two different names collide only at
// the roots of their difference polynomial, so for names chosen without
// the secrets a collision is as unlikely as 1 in 2^55; the secrets are
// drawn once per process.
constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

struct HashSecrets {
  uint64_t point;
  uint64_t spread;
};

const HashSecrets& Secrets() {
  static const HashSecrets secrets = [] {
    std::random_device rd;
    auto draw = [&rd] { return (uint64_t{rd()} << 32) ^ uint64_t{rd()}; };
    HashSecrets s;
    s.point = draw() % (kPrime - 2) + 2;
    s.spread = draw() | 1;
    return s;
  }();
  return secrets;
}

uint64_t MulMod(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  uint64_t r = (static_cast<uint64_t>(p) & kPrime) + static_cast<uint64_t>(p >> 61);
  return r >= kPrime ? r - kPrime : r;
}

// Lower-cases the ASCII capitals among the bytes of `v`, eight at a time:
// a byte gets 0x20 added when its top bit is clear and its value lies in
// 'A'..'Z'. No byte's sum carries into the next.
uint64_t LowerAsciiBytes(uint64_t v) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  constexpr uint64_t kTop = 0x8080808080808080;
  const uint64_t low = v & kLow7;
  const uint64_t at_least_a = low + 0x3f3f3f3f3f3f3f3f;  // top bit set from 'A' (0x41) up
  const uint64_t beyond_z = low + 0x2525252525252525;    // top bit set from '[' (0x5b) up
  const uint64_t capital = at_least_a & ~beyond_z & ~v & kTop;
  return v | (capital >> 2);
}

// `n` (at most 7) bytes of `p` as the low bytes of a number, first byte lowest.
uint64_t LoadPiece(const char* p, size_t n) {
  unsigned char bytes[8] = {};
  if (n == 7) {
    std::memcpy(bytes, p, 7);  // the usual case, without a call
  } else {
    std::memcpy(bytes, p, n);
  }
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v >>= 8;  // the bytes in the low 56 bits
  return v;
}

uint64_t NameHash(std::string_view name) {
  const HashSecrets& k = Secrets();
  uint64_t h = 0;
  const char* p = name.data();
  size_t left = name.size();
  while (left > 0) {
    const size_t n = left < 7 ? left : 7;
    const uint64_t piece = LowerAsciiBytes(LoadPiece(p, n));  // below 2^56
    h = MulMod(h, k.point) + piece;  // the sum stays below 2^62
    if (h >= kPrime) h -= kPrime;
    p += n;
    left -= n;
  }
  // The length ends the polynomial, so that names which differ only in
  // their last piece's zero padding differ here.
  h = MulMod(h, k.point) + name.size();
  return h * k.spread;
}

// The slot where a name's search starts: the top bits of its hash.
size_t SlotOf(uint64_t hash, size_t table_size) {
  // table_size is a power of two, at least 2^6 and at most 2^32.
  return static_cast<size_t>(hash >> (64 - std::countr_zero(table_size)));
}

constexpr uint64_t kPositionBits = 0xffffffff;
uint64_t SlotValue(uint64_t hash, size_t pos) { return (hash & ~kPositionBits) | (pos + 1); }
size_t PositionIn(uint64_t slot) { return static_cast<size_t>(slot & kPositionBits) - 1; }

}  // namespace

size_t Headers::find(std::string_view name) const {
  if (!slots_.empty()) {
    size_t slot;
    return findInIndex(name, NameHash(name), &slot);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (EqualsIgnoreCase(entries_[i].first, name)) return i;
  }
  return kNone;
}

size_t Headers::findInIndex(std::string_view name, uint64_t hash, size_t* slot) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash & ~kPositionBits;
  for (size_t s = SlotOf(hash, slots_.size());; s = (s + 1) & mask) {
    const uint64_t v = slots_[s];
    if (v == 0) {
      *slot = s;
      return kNone;
    }
    if ((v & ~kPositionBits) == tag && EqualsIgnoreCase(entries_[PositionIn(v)].first, name)) {
      *slot = s;
      return PositionIn(v);
    }
  }
}

void Headers::ensureIndex() {
  if (slots_.empty() && entries_.size() > kScanMax) buildIndex();
}

void Headers::buildIndex() {
  size_t size = 64;
  while (size < 2 * (entries_.size() + 1)) size *= 2;
  slots_.assign(size, 0);
  indexed_ = 0;
  repeated_ = false;
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    const uint64_t hash = NameHash(entries_[pos].first);
    size_t slot;
    if (findInIndex(entries_[pos].first, hash, &slot) != kNone) {
      repeated_ = true;  // the first one stays the one found, as in a search
      continue;
    }
    slots_[slot] = SlotValue(hash, pos);
    ++indexed_;
  }
}

void Headers::resizeIndex(size_t size) {
  std::vector<uint64_t> old(size, 0);
  old.swap(slots_);
  const size_t mask = size - 1;
  for (uint64_t v : old) {
    if (v == 0) continue;
    size_t s = SlotOf(v, size);
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = v;
  }
}

void Headers::indexInsert(size_t pos, uint64_t hash) {
  if (2 * (indexed_ + 1) > slots_.size()) resizeIndex(2 * slots_.size());
  const size_t mask = slots_.size() - 1;
  size_t s = SlotOf(hash, slots_.size());
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = SlotValue(hash, pos);
  ++indexed_;
}

void Headers::indexErase(size_t slot, size_t pos) {
  // Linear probing's deletion: members of the run after the hole that
  // could no longer be found past it move into it.
  const size_t mask = slots_.size() - 1;
  size_t hole = slot;
  for (size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const size_t home = SlotOf(slots_[s], slots_.size());
    // Whether `home` lies cyclically in (hole, s]: then it stays.
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (!stays) {
      slots_[hole] = slots_[s];
      hole = s;
    }
  }
  slots_[hole] = 0;
  --indexed_;
  for (uint64_t& v : slots_) {
    if (v != 0 && PositionIn(v) > pos) --v;
  }
}

const std::string& Headers::Get(std::string_view name) const {
  const size_t pos = find(name);
  if (pos == kNone || entries_[pos].second.empty()) return EmptyString();
  return entries_[pos].second.front();
}

ValueList::ValueList(std::initializer_list<std::string> values) {
  for (const auto& v : values) push_back(v);
}

void ValueList::push_back(std::string value) {
  if (size_ == 0) {
    one_ = std::move(value);
  } else {
    if (size_ == 1) {
      many_.reserve(2);
      many_.push_back(std::move(one_));
      one_.clear();
    }
    many_.push_back(std::move(value));
  }
  ++size_;
}

const ValueList& Headers::Values(std::string_view name) const {
  const size_t pos = find(name);
  return pos == kNone ? EmptyValues() : entries_[pos].second;
}

bool Headers::Has(std::string_view name) const { return find(name) != kNone; }

ValueList* Headers::MutableValues(std::string_view name) {
  ensureIndex();
  const size_t pos = find(name);
  return pos == kNone ? nullptr : &entries_[pos].second;
}

size_t Headers::findForChange(std::string_view name, uint64_t* hash) {
  ensureIndex();
  if (slots_.empty()) return find(name);
  size_t slot;
  *hash = NameHash(name);
  return findInIndex(name, *hash, &slot);
}

void Headers::Set(std::string_view name, std::string value) {
  uint64_t hash = 0;
  const size_t pos = findForChange(name, &hash);
  if (pos == kNone) {
    append(name, std::move(value), hash);
    return;
  }
  ValueList& values = entries_[pos].second;
  values.clear();
  values.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  uint64_t hash = 0;
  const size_t pos = findForChange(name, &hash);
  if (pos == kNone) {
    append(name, std::move(value), hash);
    return;
  }
  entries_[pos].second.push_back(std::move(value));
}

// `hash` is the name's, when the set has an index.
void Headers::append(std::string_view name, std::string value, uint64_t hash) {
  // The name is written once, in canonical form, straight into its entry.
  Entry& e = entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.size(), '\0'),
                                   std::forward_as_tuple(std::move(value)));
  if (!writeCanonical(name, e.first.data())) e.first.assign(name);
  if (slots_.empty()) {
    ensureIndex();  // with the new name, once the set outgrows a search
    return;
  }
  indexInsert(entries_.size() - 1, hash);
}

void Headers::Del(std::string_view name) {
  ensureIndex();
  if (slots_.empty() || repeated_) {
    // A small set, or one holding a name twice: every copy goes.
    const size_t before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); }),
                   entries_.end());
    if (!slots_.empty() && entries_.size() != before) buildIndex();
    return;
  }
  size_t slot;
  const size_t pos = findInIndex(name, NameHash(name), &slot);
  if (pos == kNone) return;
  indexErase(slot, pos);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void Headers::Canonicalize() {
  for (auto& e : entries_) canonicalizeInPlace(e.first);
}

std::vector<std::string> Headers::SortedNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.first);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Calls `f` with each piece of a comma list, trimmed of spaces and tabs,
// skipping empty pieces; stops early when `f` returns true.
template <typename F>
bool AnyListPiece(std::string_view value, F&& f) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty() && f(piece)) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  return AnyListPiece(value, [&](std::string_view piece) { return EqualsIgnoreCase(piece, token); });
}

bool HasToken(std::span<const std::string> values, std::string_view token) {
  for (const auto& v : values) {
    if (HasToken(v, token)) return true;
  }
  return false;
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out;
  AppendCleanHeaderValue(out, v);
  return out;
}

void AppendCleanHeaderValue(std::string& out, std::string_view v) {
  // Control characters other than the tab have no place in a field value:
  // an upstream's (libcurl passes them on) would make a line that clients
  // refuse and that the cache could not read back from its record. They
  // become spaces, and count as such when the ends are trimmed.
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || IsFieldControlChar(c); };
  while (!v.empty() && blank(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && blank(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  size_t at = out.size();
  out.append(v);
  for (size_t i = at; i < out.size(); ++i) {
    if (IsFieldControlChar(static_cast<unsigned char>(out[i]))) out[i] = ' ';
  }
}

void AppendHeaderLines(const Headers& h, std::string& out, bool (*skip)(std::string_view name)) {
  // Names are unique in a header set, so the order is fully determined.
  constexpr size_t kOnStack = 32;
  const Headers::Entry* on_stack[kOnStack];
  std::vector<const Headers::Entry*> on_heap;
  const Headers::Entry** sorted = on_stack;
  if (h.entries().size() > kOnStack) {
    on_heap.resize(h.entries().size());
    sorted = on_heap.data();
  }
  size_t n = 0;
  size_t bytes = 0;
  for (const auto& e : h.entries()) {
    if (skip != nullptr && skip(e.first)) continue;
    sorted[n++] = &e;
    for (const auto& v : e.second) bytes += e.first.size() + v.size() + 4;
  }
  std::sort(sorted, sorted + n, [](const auto* a, const auto* b) { return a->first < b->first; });
  out.reserve(out.size() + bytes);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& v : sorted[i]->second) {
      out += sorted[i]->first;
      out += ": ";
      AppendCleanHeaderValue(out, v);
      out += "\r\n";
    }
  }
}

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  AnyListPiece(value, [&](std::string_view piece) {
    out.emplace_back(piece);
    return false;
  });
  return out;
}

}  // namespace velkor::http
