#include "http/headers.h"

#include <algorithm>

namespace velkor::http {
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

namespace {

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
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

const std::vector<std::string>& Headers::Values(std::string_view name) const {
  const Entry* e = find(name);
  return e == nullptr ? EmptyValues() : e->second;
}

bool Headers::Has(std::string_view name) const { return find(name) != nullptr; }

void Headers::Set(std::string_view name, std::string value) {
  Entry* e = find(name);
  if (e == nullptr) {
    entries_.emplace_back(CanonicalName(name), std::vector<std::string>{std::move(value)});
    return;
  }
  e->second.clear();
  e->second.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  Entry* e = find(name);
  if (e == nullptr) {
    entries_.emplace_back(CanonicalName(name), std::vector<std::string>{std::move(value)});
    return;
  }
  e->second.push_back(std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); }),
                 entries_.end());
}

std::vector<std::string> Headers::SortedNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.first);
  std::sort(names.begin(), names.end());
  return names;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    for (const auto& piece : SplitList(v)) {
      if (EqualsIgnoreCase(piece, token)) return true;
    }
  }
  return false;
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace velkor::http
