#include "upstream/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

namespace velkor::upstream {
namespace {

std::string opensslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// The CA file and directory libcurl was built to use when none is given.
std::pair<std::optional<std::string>, std::optional<std::string>> curlDefaults() {
  std::optional<std::string> file, dir;
#if LIBCURL_VERSION_NUM >= 0x075400
  CurlEasyPtr easy(curl_easy_init());
  if (easy) {
    char* v = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &v) == CURLE_OK && v != nullptr && *v != '\0') file = v;
    v = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &v) == CURLE_OK && v != nullptr && *v != '\0') dir = v;
  }
#else
  file = X509_get_default_cert_file();
  dir = X509_get_default_cert_dir();
#endif
  return {file, dir};
}

}  // namespace

TrustStore::TrustStore(std::optional<std::string> file, std::optional<std::string> dir)
    : file_(std::move(file)), dir_(std::move(dir)) {}

Result<X509_STORE*> TrustStore::Get() {
  MutexLock lock(mu_);
  if (!store_) {
    if (Status s = loadWithLock(); !s.ok()) return s.error();
  }
  return store_.get();
}

Status TrustStore::loadWithLock() {
  auto [file, dir] = curlDefaults();
  if (file_) file = file_;
  if (dir_) dir = dir_;
  X509StorePtr store(X509_STORE_new());
  if (!store) return Error::Of(ErrorCode::kTls, "cannot create a certificate store");
  ERR_clear_error();
  if (file && X509_STORE_load_file(store.get(), file->c_str()) != 1) {
    return Error::Of(ErrorCode::kTls, "error setting certificate file: " + *file + " (" + opensslErrors() + ")");
  }
  if (dir && X509_STORE_load_path(store.get(), dir->c_str()) != 1) {
    return Error::Of(ErrorCode::kTls, "error setting certificate path: " + *dir + " (" + opensslErrors() + ")");
  }
  // libcurl accepts a chain that ends at any trusted certificate, not only
  // at a self-signed root, unless told otherwise; the store keeps that.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  store_ = std::move(store);
  return Status::Ok();
}

Status InstallTrustStore(TrustStore& trust, void* ssl_ctx) {
  auto store = trust.Get();
  if (!store.ok()) return store.error();
  // The context takes a reference of its own; the store outlives it.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *store);
  return Status::Ok();
}

}  // namespace velkor::upstream
