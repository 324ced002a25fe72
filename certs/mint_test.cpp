#include "certs/mint.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "certs/ca_pair.h"

namespace velkor::certs {
namespace {

EvpPkeyPtr RsaKey(size_t bits) { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)); }
EvpPkeyPtr EcKey(const char* curve) { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
EvpPkeyPtr Ed25519Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

std::shared_ptr<const CaPair> TestCa(EvpPkeyPtr key, CaCertificateOptions options = {}) {
  options.CommonName = "velkor test CA";
  Result<std::shared_ptr<const CaPair>> ca = NewCaPair(std::move(key), options);
  EXPECT_TRUE(ca.ok()) << (ca.ok() ? "" : ca.error().text);
  return ca.ok() ? *ca : nullptr;
}

// The leaf as a client sees it: decoded from the DER on the wire.
X509Ptr Decode(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(name, &out);
  std::string s(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return s;
}

std::string Octets(const ASN1_STRING* s) {
  return s == nullptr ? "<none>" : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                               static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string Pem(const std::string& der) {
  X509Ptr cert = Decode(der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::shared_ptr<const TlsCredential> Mint(const CaPair& ca, std::vector<std::string> hosts) {
  Result<std::shared_ptr<const TlsCredential>> cred = mintCertificate(ca, hosts);
  EXPECT_TRUE(cred.ok()) << (cred.ok() ? "" : cred.error().text);
  return cred.ok() ? *cred : nullptr;
}

std::vector<AltName> AltNamesOf(X509* cert, int* critical) {
  std::vector<AltName> out;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, critical, nullptr)));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) out.push_back(AltName{false, Octets(n->d.dNSName)});
    else if (n->type == GEN_IPADD) out.push_back(AltName{true, Octets(n->d.iPAddress)});
    else out.push_back(AltName{false, "<other type>"});
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "velkor-mint-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

struct ToolRun {
  int status;
  std::string output;
};

// Runs the openssl command line tool; OpenSSL's own verifier is the judge of
// whether clients will accept the chain.
ToolRun Openssl(const std::string& args) {
  std::string cmd = std::string(VELKOR_OPENSSL_BIN) + " " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The CAs velkor-ca makes: EC P-256 by default, RSA 4096 as the reference
// form of existing CAs.
struct CaKind {
  const char* name;
  size_t rsa_bits;  // 0: EC P-256
  int signature_nid;
  int signature_param_type;  // RSA names NULL parameters; ECDSA has none
};

class MintTest : public ::testing::TestWithParam<CaKind> {
 protected:
  void SetUp() override {
    // One CA per kind for the whole run: an RSA-4096 key takes seconds.
    static std::map<std::string, std::shared_ptr<const CaPair>> made;
    std::shared_ptr<const CaPair>& ca = made[GetParam().name];
    if (ca == nullptr) ca = TestCa(GetParam().rsa_bits > 0 ? RsaKey(GetParam().rsa_bits) : EcKey("P-256"));
    ca_ = ca;
    ASSERT_NE(ca_, nullptr);
  }
  std::shared_ptr<const CaPair> ca_;
};

}  // namespace

TEST(SerialText, SortsHostsWithOneAndEndsEachWithComma) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::string want;
  } const cases[] = {
      {"one sorts first", {"example.com:443"}, "1,example.com:443,"},
      {"digits sort before one's comma", {"0.0.0.0:443"}, "0.0.0.0:443,1,"},
      {"prefix of a host sorts first", {"10.0.0.1:443"}, "1,10.0.0.1:443,"},
      {"bytes, not case folded", {"b:1", "B:1", "a:1"}, "1,B:1,a:1,b:1,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerialText(c.hosts), c.want);
  }
}

TEST_P(MintTest, SerialIsSha1OfTheSerialTextAsUnsignedInteger) {
  for (const std::string host : {"example.com:443", "0.0.0.0:443", "example.com:8443"}) {
    SCOPED_TRACE(host);
    auto cred = Mint(*ca_, {host});
    ASSERT_NE(cred, nullptr);
    X509Ptr leaf = Decode(cred->chain_der[0]);
    ASSERT_NE(leaf, nullptr);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "serial must be non-negative";
    BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    unsigned char got[SHA_DIGEST_LENGTH];
    ASSERT_EQ(BN_bn2binpad(bn.get(), got, sizeof got), SHA_DIGEST_LENGTH);
    std::string text = SerialText({host});
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), want);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got), std::string(reinterpret_cast<char*>(want), sizeof want));
  }
  // The literal bytes for the common case, independent of SerialText.
  auto cred = Mint(*ca_, {"example.com:443"});
  ASSERT_NE(cred, nullptr);
  X509Ptr leaf = Decode(cred->chain_der[0]);
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr));
  char* hex = BN_bn2hex(bn.get());
  unsigned char want[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>("1,example.com:443,"), 18, want);
  BignumPtr want_bn(BN_bin2bn(want, sizeof want, nullptr));
  EXPECT_EQ(BN_cmp(bn.get(), want_bn.get()), 0) << hex;
  OPENSSL_free(hex);
}

TEST_P(MintTest, LeafFieldsAndExtensions) {
  auto cred = Mint(*ca_, {"example.com:443"});
  ASSERT_NE(cred, nullptr);
  ASSERT_EQ(cred->chain_der.size(), 2u);
  EXPECT_EQ(cred->chain_der[1], ca_->cert_der) << "the CA goes out unchanged";
  X509Ptr leaf = Decode(cred->chain_der[0]);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(X509_cmp(leaf.get(), cred->leaf.get()), 0) << "parsed leaf and DER disagree";
  EXPECT_EQ(X509_cmp(cred->ca.get(), ca_->cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(leaf.get(), cred->key.get()), 1);

  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), GetParam().signature_nid);
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, leaf.get());
  int param_type = 0;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, alg);
  EXPECT_EQ(param_type, GetParam().signature_param_type);
  // The signed part names the same algorithm as the signature.
  EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(leaf.get())->algorithm), GetParam().signature_nid);

  EXPECT_EQ(NameDer(X509_get_issuer_name(leaf.get())), ca_->subject_der);
  EXPECT_EQ(NameDer(X509_get_subject_name(leaf.get())), ca_->subject_der);
  EXPECT_EQ(NameDer(X509_get_subject_name(ca_->cert.get())), ca_->subject_der);

  const ASN1_TIME* not_before = X509_get0_notBefore(leaf.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(leaf.get());
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_UTCTIME);
  EXPECT_EQ(Octets(not_before), "700101000000Z");
  EXPECT_EQ(Octets(not_after), "380119000000Z");

  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);

  // Exactly these extensions, in this order, with this criticality.
  struct Ext {
    int nid;
    bool critical;
  } const want[] = {
      {NID_key_usage, true},          {NID_ext_key_usage, false},        {NID_basic_constraints, true},
      {NID_subject_key_identifier, false}, {NID_authority_key_identifier, false}, {NID_subject_alt_name, false},
  };
  ASSERT_EQ(X509_get_ext_count(leaf.get()), static_cast<int>(std::size(want)));
  for (int i = 0; i < X509_get_ext_count(leaf.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(leaf.get(), i);
    SCOPED_TRACE(OBJ_nid2sn(want[i].nid));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), want[i].nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, want[i].critical);
  }
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  OwnedPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);
  // Not a CA, no path length: the extension's value is an empty SEQUENCE.
  X509_EXTENSION* bc = X509_get_ext(leaf.get(), X509_get_ext_by_NID(leaf.get(), NID_basic_constraints, -1));
  EXPECT_EQ(Octets(X509_EXTENSION_get_data(bc)), std::string("\x30\x00", 2));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(X509_pubkey_digest(leaf.get(), EVP_sha1(), digest, &len), 1);
  EXPECT_EQ(Octets(X509_get0_subject_key_id(leaf.get())), std::string(reinterpret_cast<char*>(digest), len));
  EXPECT_EQ(Octets(X509_get0_authority_key_id(leaf.get())), Octets(X509_get0_subject_key_id(ca_->cert.get())));
  EXPECT_EQ(X509_get0_authority_issuer(leaf.get()), nullptr);
  EXPECT_EQ(X509_get0_authority_serial(leaf.get()), nullptr);

  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca_->cert.get())), 1);
}

TEST_P(MintTest, AltNamesFollowTheFirstColonRule) {
  struct Case {
    const char* host;
    bool ip;
    std::string value;
    const char* verify;  // openssl verify flag checking the name, or nullptr
  } const cases[] = {
      {"example.com:443", false, "example.com", "-verify_hostname example.com"},
      {"example.com:8443", false, "example.com", "-verify_hostname example.com"},
      {"10.0.0.1:443", true, std::string("\x0a\x00\x00\x01", 4), "-verify_ip 10.0.0.1"},
      {"intranet", false, "intranet", "-verify_hostname intranet"},
      {"[::1]:443", true, std::string(15, '\0') + "\x01", "-verify_ip ::1"},
      {"[2001:db8::8]:8443", true, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x08", nullptr},
      {"Example.COM:443", false, "Example.COM", nullptr},
      {"256.1.1.1:443", false, "256.1.1.1", nullptr},
      {"010.0.0.1:443", false, "010.0.0.1", nullptr},
      {"[not-an-address]:443", false, "[not-an-address]", nullptr},
      {":443", false, "", nullptr},
  };
  TempDir dir;
  std::string ca_file = dir.Write("ca.pem", Pem(ca_->cert_der));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto cred = Mint(*ca_, {c.host});
    ASSERT_NE(cred, nullptr);
    X509Ptr leaf = Decode(cred->chain_der[0]);
    int critical = -1;
    std::vector<AltName> names = AltNamesOf(leaf.get(), &critical);
    EXPECT_EQ(critical, 0);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].ip, c.ip);
    EXPECT_EQ(names[0].value, c.value);
    if (c.verify != nullptr) {
      std::string leaf_file = dir.Write("leaf.pem", Pem(cred->chain_der[0]));
      ToolRun r = Openssl("verify -x509_strict -purpose sslserver " + std::string(c.verify) + " -CAfile " + ca_file + " " +
                      leaf_file);
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }

  // The same name on two ports: two certificates, different serial numbers.
  auto a = Mint(*ca_, {"example.com:443"});
  auto b = Mint(*ca_, {"example.com:8443"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->leaf.get()), X509_get0_serialNumber(b->leaf.get())), 0);

  // Several hosts: one entry each, in list order; the added "1" is no host.
  auto many = Mint(*ca_, {"b.example:443", "10.1.2.3:443", "a.example"});
  ASSERT_NE(many, nullptr);
  int critical = -1;
  std::vector<AltName> names = AltNamesOf(many->leaf.get(), &critical);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].value, "b.example");
  EXPECT_TRUE(names[1].ip);
  EXPECT_EQ(names[2].value, "a.example");
}

TEST_P(MintTest, OpensslVerifiesTheLeafAgainstItsCaOnly) {
  auto cred = Mint(*ca_, {"example.com:443"});
  ASSERT_NE(cred, nullptr);
  TempDir dir;
  std::string ca_file = dir.Write("ca.pem", Pem(cred->chain_der[1]));
  std::string leaf_file = dir.Write("leaf.pem", Pem(cred->chain_der[0]));
  ToolRun ok = Openssl("verify -x509_strict -purpose sslserver -verify_hostname example.com -CAfile " + ca_file + " " +
                   leaf_file);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find(": OK"), std::string::npos) << ok.output;

  ToolRun wrong_name = Openssl("verify -purpose sslserver -verify_hostname other.example -CAfile " + ca_file + " " +
                           leaf_file);
  EXPECT_NE(wrong_name.status, 0) << wrong_name.output;

  auto other_ca = TestCa(RsaKey(2048));
  ASSERT_NE(other_ca, nullptr);
  std::string other_file = dir.Write("other.pem", Pem(other_ca->cert_der));
  ToolRun wrong_ca = Openssl("verify -purpose sslserver -CAfile " + other_file + " " + leaf_file);
  EXPECT_NE(wrong_ca.status, 0) << wrong_ca.output;
}

TEST(MintCaKinds, SignatureAlgorithmFollowsTheCaKey) {
  struct Case {
    const char* name;
    EvpPkeyPtr (*key)();
    int want_nid;
    bool subject_key_id;
  } const cases[] = {
      {"RSA", [] { return RsaKey(2048); }, NID_sha256WithRSAEncryption, true},
      {"RSA CA without subject key identifier", [] { return RsaKey(2048); }, NID_sha256WithRSAEncryption, false},
      {"P-224", [] { return EcKey("P-224"); }, NID_ecdsa_with_SHA256, true},
      {"P-256", [] { return EcKey("P-256"); }, NID_ecdsa_with_SHA256, true},
      {"P-384", [] { return EcKey("P-384"); }, NID_ecdsa_with_SHA384, true},
      {"P-521", [] { return EcKey("P-521"); }, NID_ecdsa_with_SHA512, true},
      {"Ed25519", [] { return Ed25519Key(); }, NID_ED25519, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaCertificateOptions options;
    options.SubjectKeyId = c.subject_key_id;
    auto ca = TestCa(c.key(), options);
    ASSERT_NE(ca, nullptr);
    auto cred = Mint(*ca, {"example.com:443"});
    ASSERT_NE(cred, nullptr);
    X509Ptr leaf = Decode(cred->chain_der[0]);
    EXPECT_EQ(X509_get_signature_nid(leaf.get()), c.want_nid);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_RSA) << "leaf keys are RSA whatever the CA";
    EXPECT_EQ(X509_verify(leaf.get(), ca->key.get()), 1);

    // Without a CA subject key identifier the leaf names the CA by the SHA-1
    // of its key bits, as the CA's would have been.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(X509_pubkey_digest(ca->cert.get(), EVP_sha1(), digest, &len), 1);
    EXPECT_EQ(Octets(X509_get0_authority_key_id(leaf.get())), std::string(reinterpret_cast<char*>(digest), len));

    std::string ca_file = dir.Write("ca.pem", Pem(ca->cert_der));
    std::string leaf_file = dir.Write("leaf.pem", Pem(cred->chain_der[0]));
    ToolRun r = Openssl("verify -purpose sslserver -verify_hostname example.com -CAfile " + ca_file + " " + leaf_file);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

TEST(MintCaKinds, UnsupportedCurveFailsTheMinting) {
  // A CA on secp256k1, signed by hand since velkor's own tools refuse it.
  EvpPkeyPtr key = EcKey("secp256k1");
  ASSERT_NE(key, nullptr);
  Result<X509Ptr> cert = NewCaCertificate(EcKey("P-256").get(), CaCertificateOptions{});
  ASSERT_TRUE(cert.ok());
  ASSERT_EQ(X509_set_pubkey(cert->get(), key.get()), 1);
  ASSERT_GT(X509_sign(cert->get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert->get(), &der);
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  Result<std::shared_ptr<const CaPair>> ca = MakeCaPair(cert_der, std::move(key));
  ASSERT_TRUE(ca.ok()) << ca.error().text;

  Result<std::shared_ptr<const TlsCredential>> cred = mintCertificate(**ca, {"example.com:443"});
  ASSERT_FALSE(cred.ok());
  EXPECT_NE(cred.error().text.find("secp256k1"), std::string::npos) << cred.error().text;
}

TEST_P(MintTest, EveryMintingHasItsOwnKeyAndTheSameSerial) {
  auto a = Mint(*ca_, {"example.com:443"});
  auto b = Mint(*ca_, {"example.com:443"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(EVP_PKEY_eq(a->key.get(), b->key.get()), 1);
  EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->leaf.get()), X509_get0_serialNumber(b->leaf.get())), 0);
}

TEST_P(MintTest, EmptySubjectMakesAltNamesCritical) {
  auto ca = NewCaPair(RsaKey(2048), CaCertificateOptions{"", "", 30, true});
  ASSERT_TRUE(ca.ok()) << ca.error().text;
  auto cred = Mint(**ca, {"example.com:443"});
  ASSERT_NE(cred, nullptr);
  int critical = -1;
  EXPECT_EQ(AltNamesOf(cred->leaf.get(), &critical).size(), 1u);
  EXPECT_EQ(critical, 1);
}

TEST_P(MintTest, NoHostIsAnError) {
  EXPECT_FALSE(mintCertificate(*ca_, {}).ok());
  EXPECT_FALSE(MintCertificateWithKey(*ca_, {}, RsaKey(2048)).ok());
}

INSTANTIATE_TEST_SUITE_P(CaKinds, MintTest,
                         ::testing::Values(CaKind{"EcP256", 0, NID_ecdsa_with_SHA256, V_ASN1_UNDEF},
                                           CaKind{"Rsa4096", 4096, NID_sha256WithRSAEncryption, V_ASN1_NULL}),
                         [](const ::testing::TestParamInfo<CaKind>& info) { return std::string(info.param.name); });

}  // namespace velkor::certs
