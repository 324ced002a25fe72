// Owning pointers for OpenSSL and curl handles: one alias per handle type,
// each a unique_ptr with the library's free function as its deleter.
// Wrap results of *_new and get1 calls, never get0 ones.
#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velkor {

template <auto Fn>
struct FnDeleter {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Fn(p);
  }
};

template <class T, auto Fn>
using OwnedPtr = std::unique_ptr<T, FnDeleter<Fn>>;

using X509Ptr = OwnedPtr<X509, X509_free>;
using X509NamePtr = OwnedPtr<X509_NAME, X509_NAME_free>;
using X509ExtPtr = OwnedPtr<X509_EXTENSION, X509_EXTENSION_free>;
using EvpPkeyPtr = OwnedPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OwnedPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OwnedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BioPtr = OwnedPtr<BIO, BIO_free_all>;
using BignumPtr = OwnedPtr<BIGNUM, BN_free>;
// For intermediate values of a private-key operation: cleared when freed.
using SecretBignumPtr = OwnedPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OwnedPtr<BN_CTX, BN_CTX_free>;
using BnMontCtxPtr = OwnedPtr<BN_MONT_CTX, BN_MONT_CTX_free>;
using Asn1IntegerPtr = OwnedPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = OwnedPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetStringPtr = OwnedPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using GeneralNamesPtr = OwnedPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using SslCtxPtr = OwnedPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OwnedPtr<SSL, SSL_free>;

using CurlEasyPtr = OwnedPtr<CURL, curl_easy_cleanup>;
using CurlMultiPtr = OwnedPtr<CURLM, curl_multi_cleanup>;
using CurlSharePtr = OwnedPtr<CURLSH, curl_share_cleanup>;
using CurlSlistPtr = OwnedPtr<curl_slist, curl_slist_free_all>;

// Drains OpenSSL's error queue of this thread into one text, "" when empty.
std::string OpenSslErrors();

}  // namespace velkor
