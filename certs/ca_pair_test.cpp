#include "certs/ca_pair.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace velkor::certs {
namespace {

EvpPkeyPtr RsaKey() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }
EvpPkeyPtr EcKey(const char* curve) { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

enum class KeyForm { kTraditional, kPkcs8, kEncryptedPkcs8, kEncryptedTraditional };

std::string KeyPem(EVP_PKEY* key, KeyForm form) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  int ok = 0;
  switch (form) {
    case KeyForm::kTraditional:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::kPkcs8:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::kEncryptedPkcs8:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
      break;
    case KeyForm::kEncryptedTraditional:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
      break;
  }
  EXPECT_EQ(ok, 1);
  return BioText(bio.get());
}

std::string CertPem(const CaPair& ca) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509(bio.get(), ca.cert.get()), 1);
  return BioText(bio.get());
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "velkor-ca-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name)) << content;
    return Path(name);
  }

 private:
  std::string path_;
};

class CaPairFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = NewCaPair(RsaKey(), CaCertificateOptions{}).value();
    other_ = NewCaPair(EcKey("P-256"), CaCertificateOptions{}).value();
  }
  static void TearDownTestSuite() {
    rsa_.reset();
    other_.reset();
  }
  static inline std::shared_ptr<const CaPair> rsa_;
  static inline std::shared_ptr<const CaPair> other_;
  TempDir dir_;
};

TEST_F(CaPairFiles, AcceptsTheKeyForms) {
  struct Case {
    const char* name;
    std::shared_ptr<const CaPair> ca;
    KeyForm form;
    const char* pem_label;
  };
  auto ed25519 = NewCaPair(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), CaCertificateOptions{});
  ASSERT_TRUE(ed25519.ok());
  const Case cases[] = {
      {"RSA PKCS #1", rsa_, KeyForm::kTraditional, "-----BEGIN RSA PRIVATE KEY-----"},
      {"RSA PKCS #8", rsa_, KeyForm::kPkcs8, "-----BEGIN PRIVATE KEY-----"},
      {"EC SEC 1", other_, KeyForm::kTraditional, "-----BEGIN EC PRIVATE KEY-----"},
      {"EC PKCS #8", other_, KeyForm::kPkcs8, "-----BEGIN PRIVATE KEY-----"},
      {"Ed25519 PKCS #8", *ed25519, KeyForm::kPkcs8, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key_pem = KeyPem(c.ca->key.get(), c.form);
    ASSERT_NE(key_pem.find(c.pem_label), std::string::npos) << key_pem.substr(0, 40);
    std::string cert_file = dir_.Write("ca.pem", CertPem(*c.ca));
    std::string key_file = dir_.Write("ca-key.pem", key_pem);
    Result<std::shared_ptr<const CaPair>> loaded = LoadCaPair(cert_file, key_file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    EXPECT_EQ((*loaded)->cert_der, c.ca->cert_der);
    EXPECT_EQ((*loaded)->subject_der, c.ca->subject_der);
    EXPECT_EQ((*loaded)->key_id, c.ca->key_id);
    EXPECT_EQ(EVP_PKEY_eq((*loaded)->key.get(), c.ca->key.get()), 1);
  }
}

TEST_F(CaPairFiles, UsesTheFirstCertificateBlockBytesUnchanged) {
  // Text around the blocks, the CA first and another certificate after it,
  // the way bundles and files with comments look.
  std::string cert_file =
      dir_.Write("ca.pem", "velkor test CA\n" + CertPem(*rsa_) + "\nsome notes\n" + CertPem(*other_));
  std::string key_file = dir_.Write("ca-key.pem", KeyPem(rsa_->key.get(), KeyForm::kTraditional));
  Result<std::shared_ptr<const CaPair>> loaded = LoadCaPair(cert_file, key_file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ((*loaded)->cert_der, rsa_->cert_der);
}

TEST_F(CaPairFiles, ErrorsNameTheFileAndTheProblemOnOneLine) {
  const std::string cert_pem = CertPem(*rsa_);
  const std::string key_pem = KeyPem(rsa_->key.get(), KeyForm::kTraditional);
  const std::string secp256k1_key = KeyPem(EcKey("secp256k1").get(), KeyForm::kPkcs8);
  std::string bad_block = cert_pem;
  bad_block.replace(bad_block.find('\n') + 1, 8, "AAAAAAAA");
  struct Case {
    const char* name;
    std::optional<std::string> cert;  // nullopt: no such file
    std::optional<std::string> key;
    char blamed;  // 'c' the certificate file, 'k' the key file
    const char* want;
  } const cases[] = {
      {"missing certificate", std::nullopt, key_pem, 'c', "no such file or directory (run velkor-ca"},
      {"missing key", cert_pem, std::nullopt, 'k', "no such file or directory"},
      {"empty certificate", "", key_pem, 'c', "file is empty"},
      {"certificate not PEM", "garbage\x01\x02", key_pem, 'c', "no PEM certificate block"},
      {"certificate file holds only a key", key_pem, key_pem, 'c', "no PEM certificate block"},
      {"certificate block corrupted", bad_block, key_pem, 'c', "malformed"},
      {"key not PEM", cert_pem, "garbage", 'k', "no PEM private key block"},
      {"key file holds only a certificate", cert_pem, cert_pem, 'k', "no PEM private key block"},
      {"key block corrupted", cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 'k',
       "malformed private key"},
      {"key of another certificate", CertPem(*other_), key_pem, 'k', "does not belong to the certificate"},
      {"encrypted PKCS #8 key", cert_pem, KeyPem(rsa_->key.get(), KeyForm::kEncryptedPkcs8), 'k', "encrypted"},
      {"encrypted PKCS #1 key", cert_pem, KeyPem(rsa_->key.get(), KeyForm::kEncryptedTraditional), 'k',
       "encrypted"},
      {"curve that cannot sign", cert_pem, secp256k1_key, 'k', "secp256k1"},
  };
  // A line of the key's base64 body: it must never show up in a message.
  const std::string key_line = key_pem.substr(key_pem.find('\n') + 1, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.Path("ca.pem"));
    std::filesystem::remove(dir_.Path("ca-key.pem"));
    if (c.cert) dir_.Write("ca.pem", *c.cert);
    if (c.key) dir_.Write("ca-key.pem", *c.key);
    Result<std::shared_ptr<const CaPair>> loaded = LoadCaPair(dir_.Path("ca.pem"), dir_.Path("ca-key.pem"));
    ASSERT_FALSE(loaded.ok());
    const std::string& text = loaded.error().text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    std::string blamed = c.blamed == 'c' ? "CA certificate " + dir_.Path("ca.pem") + ": "
                                         : "CA key " + dir_.Path("ca-key.pem") + ": ";
    EXPECT_EQ(text.rfind(blamed, 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find(key_line), std::string::npos) << "key material in the message";
  }
}

TEST_F(CaPairFiles, DirectoriesAndUnreadableFilesAreRefused) {
  std::string key_file = dir_.Write("ca-key.pem", KeyPem(rsa_->key.get(), KeyForm::kTraditional));
  std::filesystem::create_directory(dir_.Path("dir.pem"));
  Result<std::shared_ptr<const CaPair>> loaded = LoadCaPair(dir_.Path("dir.pem"), key_file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().text.find("is a directory"), std::string::npos) << loaded.error().text;

  if (geteuid() == 0) return;  // root reads files whatever their mode
  std::string cert_file = dir_.Write("ca.pem", CertPem(*rsa_));
  chmod(key_file.c_str(), 0);
  loaded = LoadCaPair(cert_file, key_file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().text.find("permission denied"), std::string::npos) << loaded.error().text;
}

TEST_F(CaPairFiles, ReadsTheKeyFromAPipe) {
  // As with VELKOR_CA_KEY_FILE=<(command printing the key).
  std::string cert_file = dir_.Write("ca.pem", CertPem(*rsa_));
  std::string fifo = dir_.Path("key-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string key_pem = KeyPem(rsa_->key.get(), KeyForm::kTraditional);
  std::thread writer([&] { std::ofstream(fifo) << key_pem; });
  Result<std::shared_ptr<const CaPair>> loaded = LoadCaPair(cert_file, fifo);
  writer.join();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(EVP_PKEY_eq((*loaded)->key.get(), rsa_->key.get()), 1);
}

TEST(MakeCaPair, RefusesMismatchAndGarbage) {
  auto ca = NewCaPair(EcKey("P-256"), CaCertificateOptions{});
  ASSERT_TRUE(ca.ok());
  EXPECT_FALSE(MakeCaPair((*ca)->cert_der, EcKey("P-256")).ok());
  EXPECT_FALSE(MakeCaPair("not DER", EcKey("P-256")).ok());
  EXPECT_FALSE(MakeCaPair((*ca)->cert_der + "x", EcKey("P-256")).ok());
}

TEST(NewCaCertificate, IsASelfSignedCaForCertificateSigning) {
  EvpPkeyPtr key = RsaKey();
  Result<X509Ptr> cert = NewCaCertificate(key.get(), CaCertificateOptions{});
  ASSERT_TRUE(cert.ok()) << cert.error().text;
  X509* x = cert->get();
  EXPECT_EQ(X509_check_ca(x), 1);
  int critical = -1;
  OwnedPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr)));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_NE(X509_get0_subject_key_id(x), nullptr);
  EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);
  EXPECT_EQ(X509_verify(x, key.get()), 1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)), -1);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(x)), 1);
  char cn[128] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "velkor interception CA");
}

class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    const char* v = getenv(name);
    if (v != nullptr) old_ = v;
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  void Set(const char* value) {
    if (value != nullptr) setenv(name_, value, 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultCaPaths, VariablesOverrideTheHomeDefaults) {
  EnvVar home("HOME"), cert("VELKOR_CA_CERT_FILE"), key("VELKOR_CA_KEY_FILE");
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    const char* want_cert;
    const char* want_key;
  } const cases[] = {
      {"defaults", nullptr, nullptr, "/home/u/.velkor/ca.pem", "/home/u/.velkor/ca-key.pem"},
      {"both set", "/etc/c.pem", "/etc/k.pem", "/etc/c.pem", "/etc/k.pem"},
      {"one set", "/etc/c.pem", nullptr, "/etc/c.pem", "/home/u/.velkor/ca-key.pem"},
      {"empty is unset", "", "", "/home/u/.velkor/ca.pem", "/home/u/.velkor/ca-key.pem"},
  };
  home.Set("/home/u");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cert.Set(c.cert);
    key.Set(c.key);
    CaPaths paths = DefaultCaPaths();
    EXPECT_EQ(paths.cert_file, c.want_cert);
    EXPECT_EQ(paths.key_file, c.want_key);
  }
}

}  // namespace
}  // namespace velkor::certs
