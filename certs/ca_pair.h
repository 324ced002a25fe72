// The interception CA: its certificate and private key, read once at start-up
// and used only to sign the certificates minted for tunnel hosts.
//
// A CaPair is immutable once made and shared as std::shared_ptr<const CaPair>
// by the certificate store and every minting. The private key is never logged
// and never copied into an error text; the PEM text it was read from is wiped
// from memory after parsing.
// Thread-safety: a const CaPair may be read from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "base/handles.h"
#include "base/result.h"

namespace velkor::certs {

struct CaPair {
  X509Ptr cert;             // the CA certificate, decoded from cert_der
  std::string cert_der;     // its DER bytes exactly as read; second element of every chain
  EvpPkeyPtr key;           // the CA key as read; signs through OpenSSL's EVP interface only
  std::string subject_der;  // the encoded subject name, copied unchanged into each leaf
  // The CA's key identifier: its subject key identifier extension, or the
  // SHA-1 of its public key bits when the certificate has none. Leaves carry
  // it as their authority key identifier.
  std::string key_id;
};

// Where the CA pair lives: VELKOR_CA_CERT_FILE and VELKOR_CA_KEY_FILE, each
// defaulting to a file in $HOME/.velkor/ (ca.pem and ca-key.pem).
struct CaPaths {
  std::string cert_file;
  std::string key_file;
};
CaPaths DefaultCaPaths();

// The warning start-up prints when the key file's mode lets its group or
// other users read it ("" when it does not, or when the file cannot be
// examined: loading it reports that).
std::string KeyFileExposure(const std::string& key_file);

// Builds a CaPair from a DER certificate and its private key. Fails when the
// certificate cannot be decoded or does not belong to the key.
Result<std::shared_ptr<const CaPair>> MakeCaPair(std::string cert_der, EvpPkeyPtr key);

// Reads the first certificate block of cert_file and the private key of
// key_file (PKCS #1 RSA, PKCS #8 RSA, EC or Ed25519, unencrypted PEM). Any
// failure is one line naming the file and the problem. A key that cannot sign
// certificates (an unsupported type or curve) is refused here, so the daemon
// does not start with a CA that can mint nothing.
Result<std::shared_ptr<const CaPair>> LoadCaPair(const std::string& cert_file, const std::string& key_file);

// A self-signed CA certificate for `key`, as velkor-ca makes it: basic
// constraints CA (critical), key usage keyCertSign and cRLSign (critical), a
// subject key identifier, a random serial, valid from an hour ago for
// ValidDays, signed with the digest SignatureDigest names for the key
// (SHA-256 for RSA and P-256).
struct CaCertificateOptions {
  std::string CommonName = "velkor interception CA";
  std::string Organization = "velkor";
  int ValidDays = 3650;
  bool SubjectKeyId = true;  // tests turn it off to model CAs made without one
};
Result<X509Ptr> NewCaCertificate(EVP_PKEY* key, const CaCertificateOptions& options);
// A CA pair made of `key` and a new certificate for it.
Result<std::shared_ptr<const CaPair>> NewCaPair(EvpPkeyPtr key, const CaCertificateOptions& options);

}  // namespace velkor::certs
