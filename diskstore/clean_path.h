// Lexical path cleaning and joining for the disk store's file layout.
// Pure functions on text; they never touch the file system.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::diskstore {

// The shortest path naming the same file by lexical rules alone: repeated
// separators become one, "." elements go, ".." removes the element before it
// (a ".." at the root stays at the root, a leading ".." of a relative path
// stays), and a trailing separator goes. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(const std::vector<std::string>& elements);

}  // namespace velkor::diskstore
