#include "certs/ca_pair.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "certs/mint.h"

namespace velkor::certs {
namespace {

constexpr off_t kMaxPemFile = 1 << 20;  // a CA pair's PEM files are a few KiB

// Wipes a buffer that held key material when it goes out of scope.
struct Wiped {
  std::string data;
  ~Wiped() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

// Never prompts on a terminal for an encrypted key: the daemon runs unattended.
int noPassphrase(char*, int, int, void*) { return -1; }

std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// "<what> <path>: <problem>", the single line start-up prints.
Error fileError(const std::string& what, const std::string& path, const std::string& problem) {
  return Error::Msg(what + " " + path + ": " + problem);
}

Status readPemFile(const std::string& what, const std::string& path, const char* env_name, std::string& out) {
  if (path.empty()) return Error::Msg(what + ": no file given (set " + env_name + " or HOME)");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::string problem = ErrnoText(err);
    if (err == ENOENT) problem += " (run velkor-ca to create a CA pair, or set " + std::string(env_name) + ")";
    return fileError(what, path, problem);
  }
  struct stat st;
  Status status = Status::Ok();
  if (fstat(fd, &st) != 0) {
    status = fileError(what, path, ErrnoText(errno));
  } else if (S_ISDIR(st.st_mode)) {
    status = fileError(what, path, "is a directory, not a PEM file");
  } else if (S_ISREG(st.st_mode) && st.st_size > kMaxPemFile) {
    status = fileError(what, path, "larger than 1 MiB, not a PEM file");
  } else {
    // One buffer, allocated once, so no reallocation leaves a copy of a key
    // behind. Pipes (a key handed over by a password manager) read to EOF.
    out.assign(static_cast<size_t>(kMaxPemFile) + 1, '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = fileError(what, path, ErrnoText(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (status.ok() && got > static_cast<size_t>(kMaxPemFile)) {
      status = fileError(what, path, "larger than 1 MiB, not a PEM file");
    }
    out.resize(got);  // shrinking keeps the buffer in place
  }
  close(fd);
  if (status.ok() && out.find_first_not_of(" \t\r\n") == std::string::npos) {
    status = fileError(what, path, "file is empty");
  }
  return status;
}

// Whether the text holds a "-----BEGIN ... PRIVATE KEY-----" line; OpenSSL's
// decoders only report "unsupported" when there is none.
bool hasPrivateKeyBlock(const std::string& pem) {
  static const std::string kBegin = "-----BEGIN ";
  static const std::string kEnd = "PRIVATE KEY-----";
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    size_t eol = pem.find('\n', at);
    std::string line = pem.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() >= kBegin.size() + kEnd.size() && line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) == 0) {
      return true;
    }
  }
  return false;
}

bool noStartLine() {
  unsigned long e = ERR_peek_last_error();  // NOLINT(runtime/int): OpenSSL's type
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// The DER bytes of the first certificate block, exactly as encoded in it.
Result<std::string> firstCertificateDer(const std::string& path, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return fileError("CA certificate", path, "out of memory");
  unsigned char* data = nullptr;
  long len = 0;  // NOLINT(runtime/int): OpenSSL's type
  char* name = nullptr;
  ERR_clear_error();
  if (PEM_bytes_read_bio(&data, &len, &name, PEM_STRING_X509, bio.get(), noPassphrase, nullptr) != 1) {
    if (noStartLine()) {
      ERR_clear_error();
      return fileError("CA certificate", path, "no PEM certificate block (-----BEGIN CERTIFICATE-----)");
    }
    return fileError("CA certificate", path, "malformed PEM certificate block: " + OpenSslErrors());
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  OPENSSL_free(name);
  return der;
}

Result<EvpPkeyPtr> privateKey(const std::string& path, const std::string& pem) {
  if (pem.find("ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return fileError("CA key", path, "the key is encrypted with a passphrase; velkor needs an unencrypted PEM key");
  }
  if (!hasPrivateKeyBlock(pem)) return fileError("CA key", path, "no PEM private key block");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return fileError("CA key", path, "out of memory");
  ERR_clear_error();
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (key == nullptr) {
    // OpenSSL's texts name what failed, never the key's content.
    return fileError("CA key", path, "malformed private key: " + OpenSslErrors());
  }
  return key;
}

}  // namespace

CaPaths DefaultCaPaths() {
  std::string home = homeDir();
  std::string dir = home.empty() ? "" : home + "/.velkor/";
  return CaPaths{envOr("VELKOR_CA_CERT_FILE", dir.empty() ? "" : dir + "ca.pem"),
                 envOr("VELKOR_CA_KEY_FILE", dir.empty() ? "" : dir + "ca-key.pem")};
}

std::string KeyFileExposure(const std::string& key_file) {
  struct stat st;
  if (key_file.empty() || stat(key_file.c_str(), &st) != 0) return "";
  const mode_t readable = st.st_mode & (S_IRGRP | S_IROTH);
  if (readable == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "CA key " + key_file + " can be read by " +
         (readable == (S_IRGRP | S_IROTH) ? "its group and all other users"
          : readable == S_IRGRP           ? "its group"
                                          : "all other users") +
         " (mode " + mode + "); whoever reads it can impersonate any site to velkor's clients: chmod 600 " +
         key_file;
}

Result<std::shared_ptr<const CaPair>> MakeCaPair(std::string cert_der, EvpPkeyPtr key) {
  if (key == nullptr) return Error::Msg("no private key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  ERR_clear_error();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (cert == nullptr) return Error::Msg("malformed certificate: " + OpenSslErrors());
  if (p != reinterpret_cast<const unsigned char*>(cert_der.data()) + cert_der.size()) {
    return Error::Msg("malformed certificate: trailing bytes after it");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::Msg("the key does not belong to the certificate");
  }

  auto pair = std::make_shared<CaPair>();
  unsigned char* subject = nullptr;
  int subject_len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &subject);
  if (subject_len <= 0) return Error::Msg("certificate subject: " + OpenSslErrors());
  pair->subject_der.assign(reinterpret_cast<const char*>(subject), static_cast<size_t>(subject_len));
  OPENSSL_free(subject);

  if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.get()); skid != nullptr) {
    pair->key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                        static_cast<size_t>(ASN1_STRING_length(skid)));
  } else {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_pubkey_digest(cert.get(), EVP_sha1(), digest, &len) != 1) {
      return Error::Msg("certificate key identifier: " + OpenSslErrors());
    }
    pair->key_id.assign(reinterpret_cast<const char*>(digest), len);
  }
  pair->cert = std::move(cert);
  pair->cert_der = std::move(cert_der);
  pair->key = std::move(key);
  return std::shared_ptr<const CaPair>(std::move(pair));
}

Result<std::shared_ptr<const CaPair>> LoadCaPair(const std::string& cert_file, const std::string& key_file) {
  std::string cert_pem;
  if (Status s = readPemFile("CA certificate", cert_file, "VELKOR_CA_CERT_FILE", cert_pem); !s) return s.error();
  Result<std::string> der = firstCertificateDer(cert_file, cert_pem);
  if (!der) return der.error();
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509Ptr probe(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (probe == nullptr) return fileError("CA certificate", cert_file, "malformed certificate: " + OpenSslErrors());
  }

  Wiped key_pem;
  if (Status s = readPemFile("CA key", key_file, "VELKOR_CA_KEY_FILE", key_pem.data); !s) return s.error();
  Result<EvpPkeyPtr> key = privateKey(key_file, key_pem.data);
  if (!key) return key.error();
  if (Result<const EVP_MD*> md = SignatureDigest(key->get()); !md) {
    return fileError("CA key", key_file, md.error().text);
  }

  Result<std::shared_ptr<const CaPair>> pair = MakeCaPair(std::move(der).value(), std::move(key).value());
  if (!pair) return fileError("CA key", key_file, pair.error().text + " in " + cert_file);
  return pair;
}

Result<X509Ptr> NewCaCertificate(EVP_PKEY* key, const CaCertificateOptions& options) {
  if (Result<const EVP_MD*> md = SignatureDigest(key); !md) return md.error();
  auto fail = [](const std::string& what) { return Error::Of(ErrorCode::kTls, what + ": " + OpenSslErrors()); };

  X509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("new certificate");

  // A random serial keeps two CAs made with the same name apart in trust
  // stores that index by issuer and serial.
  BignumPtr serial_bn(BN_new());
  if (serial_bn == nullptr || BN_rand(serial_bn.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    return fail("serial number");
  }
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(serial_bn.get(), nullptr));
  if (serial == nullptr || X509_set_serialNumber(cert.get(), serial.get()) != 1) return fail("serial number");

  X509NamePtr name(X509_NAME_new());
  auto add = [&](const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
  };
  if (name == nullptr || !add("O", options.Organization) || !add("CN", options.CommonName) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return fail("subject name");
  }
  // An hour back, so a client whose clock is a little behind still accepts it.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), options.ValidDays, 0, nullptr) == nullptr) {
    return fail("validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return fail("public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  struct {
    int nid;
    const char* value;
    bool wanted;
  } const extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE", true},
      {NID_key_usage, "critical,keyCertSign,cRLSign", true},
      {NID_subject_key_identifier, "hash", options.SubjectKeyId},
  };
  for (const auto& e : extensions) {
    if (!e.wanted) continue;
    X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, e.nid, e.value));
    if (ext == nullptr || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return fail(std::string("extension ") + OBJ_nid2sn(e.nid));
    }
  }
  if (Status s = SignCertificate(cert.get(), key); !s) return s.error();
  return cert;
}

Result<std::shared_ptr<const CaPair>> NewCaPair(EvpPkeyPtr key, const CaCertificateOptions& options) {
  if (key == nullptr) return Error::Msg("no private key");
  Result<X509Ptr> cert = NewCaCertificate(key.get(), options);
  if (!cert) return cert.error();
  unsigned char* der = nullptr;
  int len = i2d_X509(cert->get(), &der);
  if (len <= 0) return Error::Of(ErrorCode::kTls, "encode certificate: " + OpenSslErrors());
  std::string cert_der(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return MakeCaPair(std::move(cert_der), std::move(key));
}

}  // namespace velkor::certs
