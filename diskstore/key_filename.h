// keyToFilename: the file name of a cache key, the MD5 digest of the key's
// bytes as 32 lowercase hexadecimal digits. Any key, however long and
// whatever bytes it holds, maps to a plain name of fixed length, so keys can
// never reach outside the cache directory. MD5 serves as a spreading
// function here, not as a security measure.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

namespace velkor::diskstore {

// "" only when the crypto library offers no MD5.
std::string keyToFilename(std::string_view key);

}  // namespace velkor::diskstore
