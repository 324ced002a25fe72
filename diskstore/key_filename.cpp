// MD5's one-call form is deprecated in OpenSSL 3 in favour of the EVP
// interface, whose context set-up per call costs half as much again as the
// digest of a key this short; every hit computes one. The one-call form
// hashes directly, cannot fail, and keeps working.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "diskstore/key_filename.h"

#include <openssl/md5.h>

namespace velkor::diskstore {

std::string keyToFilename(std::string_view key) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace velkor::diskstore
