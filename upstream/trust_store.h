// TrustStore: the roots that upstream certificates are verified against,
// read once and shared by every TLS connection of one client. libcurl makes
// a new TLS context for each new connection and, left to itself, reads and
// parses the whole CA bundle into it each time: with a system bundle of some
// 140 certificates that was most of the cost of a first request to a new
// host. The store is handed to each new context instead (see
// InstallTrustStore), so verification sees the same roots with the same
// flags, read once.
//
// The file and directory are those libcurl would use: the ones given, else
// libcurl's built-in defaults. The file is read in full at the first use;
// certificates of the directory are looked up by subject hash when a chain
// needs them and kept once found. A bundle changed on disk is seen after a
// restart. A failed load is not kept: the next connection tries again.
//
// Thread-safety: Get may be called from many threads at once; the store it
// returns is safe for concurrent verifications (OpenSSL locks it).
#pragma once

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

#include "base/handles.h"
#include "base/mutex.h"
#include "base/result.h"

namespace velkor::upstream {

using X509StorePtr = OwnedPtr<X509_STORE, X509_STORE_free>;

class TrustStore final {
 public:
  // Unset means libcurl's built-in default for that one.
  TrustStore(std::optional<std::string> file, std::optional<std::string> dir);

  // The loaded store, owned by this object (which must outlive its uses);
  // loads it at the first call. A file or directory that cannot be used is
  // a kTls error naming it.
  Result<X509_STORE*> Get();

 private:
  Status loadWithLock() REQUIRES(mu_);

  const std::optional<std::string> file_;
  const std::optional<std::string> dir_;
  Mutex mu_;
  X509StorePtr store_ GUARDED_BY(mu_);
};

// Installs the store in a TLS context that libcurl is setting up (called
// from its CURLOPT_SSL_CTX_FUNCTION); on failure the context is left alone
// and the caller fails the connection.
Status InstallTrustStore(TrustStore& trust, void* ssl_ctx);

}  // namespace velkor::upstream
