#include "diskstore/key_filename.h"

#include <openssl/evp.h>

namespace velkor::diskstore {

std::string keyToFilename(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    // Only a crypto library without MD5 (a FIPS-only build) gets here. The
    // empty name is refused by every store operation, so the disk store then
    // keeps nothing instead of mapping keys to wrong files.
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace velkor::diskstore
