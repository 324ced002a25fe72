#include "http/headers.h"

#include <algorithm>
#include <array>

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

// Writes `name` in canonical form in place; a name holding a character that
// is not a token character (a space, say) cannot be a real header name and
// is left as it is.
void canonicalizeInPlace(std::string& name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return;
  }
  bool upper = true;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (upper && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    if (!upper && u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    upper = (c == '-');
  }
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out);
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

Headers::Entry* Headers::find(std::string_view name) {
  for (auto& e : entries_) {
    if (EqualsIgnoreCase(e.first, name)) return &e;
  }
  return nullptr;
}

const Headers::Entry* Headers::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.first, name)) return &e;
  }
  return nullptr;
}

const std::string& Headers::Get(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr || e->second.empty()) return EmptyString();
  return e->second.front();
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
  const Entry* e = find(name);
  return e == nullptr ? EmptyValues() : e->second;
}

bool Headers::Has(std::string_view name) const { return find(name) != nullptr; }

void Headers::Set(std::string_view name, std::string value) {
  Entry* e = find(name);
  if (e == nullptr) {
    append(name, std::move(value));
    return;
  }
  e->second.clear();
  e->second.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  Entry* e = find(name);
  if (e == nullptr) {
    append(name, std::move(value));
    return;
  }
  e->second.push_back(std::move(value));
}

void Headers::append(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalName(name), ValueList(std::move(value)));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); }),
                 entries_.end());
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
