#include "diskstore/key_filename.h"

#include <openssl/evp.h>

#include "base/handles.h"

namespace velkor::diskstore {

namespace {

// Fetched once: an implicit fetch on every digest goes through the
// library's shared tables and reference counts, which threads hashing side
// by side then contend on. Never freed, since the library's own clean-up at
// exit may run first.
const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

std::string keyToFilename(std::string_view key) {
  // One context per thread, reused, so hashing allocates nothing.
  thread_local EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 ||
      len != 16) {
    // Only a crypto library without MD5 (a FIPS-only build) gets here. The
    // empty name is refused by every store operation, so the disk store then
    // keeps nothing instead of mapping keys to wrong files.
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace velkor::diskstore
