// Runs the built velkor-ca with a temporary HOME and checks what it leaves.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "certs/ca_pair.h"
#include "certs/mint.h"

namespace velkor::certs {
namespace {

struct ToolRun {
  int status;
  std::string output;
};

class VelkorCaTest : public ::testing::Test {
 protected:
  VelkorCaTest() {
    std::string tmpl = std::filesystem::temp_directory_path() / "velkor-ca-home-XXXXXX";
    home_ = mkdtemp(tmpl.data());
  }
  ~VelkorCaTest() override { std::filesystem::remove_all(home_); }

  // A clean environment: only HOME, PATH and what the case adds.
  ToolRun VelkorCa(const std::string& extra_env = "", const std::string& umask = "022", const std::string& args = "") {
    std::string cmd = "umask " + umask + " && env -i HOME='" + home_ + "' PATH=/usr/bin:/bin " + extra_env + " '" +
                      VELKOR_CA_BIN + "' " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return {-1, "popen failed"};
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The CA must be usable by the daemon: loadable, and its leaves must
  // verify as server certificates. rsa_bits 0: an EC key on P-256.
  static void ExpectWorkingCa(const std::string& cert_file, const std::string& key_file, int rsa_bits = 0) {
    Result<std::shared_ptr<const CaPair>> ca = LoadCaPair(cert_file, key_file);
    ASSERT_TRUE(ca.ok()) << ca.error().text;
    const CaPair& pair = **ca;
    if (rsa_bits == 0) {
      EXPECT_EQ(EVP_PKEY_get_base_id(pair.key.get()), EVP_PKEY_EC);
      char group[32] = {0};
      size_t len = 0;
      EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pair.key.get(), "group", group, sizeof group, &len), 1);
      EXPECT_STREQ(group, "prime256v1");
      EXPECT_EQ(X509_get_signature_nid(pair.cert.get()), NID_ecdsa_with_SHA256);
    } else {
      EXPECT_EQ(EVP_PKEY_get_base_id(pair.key.get()), EVP_PKEY_RSA);
      EXPECT_EQ(EVP_PKEY_get_bits(pair.key.get()), rsa_bits);
      EXPECT_EQ(X509_get_signature_nid(pair.cert.get()), NID_sha256WithRSAEncryption);
    }
    // Subject, validity and constraints do not depend on the key kind.
    EXPECT_EQ(X509_NAME_oneline(X509_get_subject_name(pair.cert.get()), subject_, sizeof subject_),
              std::string("/O=velkor/CN=velkor interception CA"));
    EXPECT_EQ(X509_check_issued(pair.cert.get(), pair.cert.get()), X509_V_OK) << "self-signed";
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(pair.cert.get()), X509_get0_notAfter(pair.cert.get())), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_NEAR(secs, 3600, 2);  // an hour back, and the two ends taken a moment apart
    EXPECT_EQ(X509_check_ca(pair.cert.get()), 1);
    EXPECT_EQ(X509_get_key_usage(pair.cert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(pair.cert.get()), nullptr);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(pair.cert.get())), -1);

    Result<std::shared_ptr<const TlsCredential>> cred = mintCertificate(pair, {"example.com:443"});
    ASSERT_TRUE(cred.ok()) << cred.error().text;
    OwnedPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), pair.cert.get()), 1);
    OwnedPtr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), (*cred)->leaf.get(), nullptr), 1);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "example.com", 0);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }

  static inline char subject_[256];
  std::string home_;
};

TEST_F(VelkorCaTest, CreatesThePairAtTheDefaultPathsAndRefusesToOverwrite) {
  const std::string dir = home_ + "/.velkor";
  const std::string cert_file = dir + "/ca.pem";
  const std::string key_file = dir + "/ca-key.pem";
  ToolRun first = VelkorCa();
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(cert_file), 0644u);
  const std::string key_pem = Read(key_file);
  const std::string cert_pem = Read(cert_file);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS #8 form";
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  for (const std::string& want : {cert_file, std::string("--cacert"), std::string("update-ca-certificates"),
                                  std::string("/usr/local/share/ca-certificates"), std::string("browser")}) {
    EXPECT_NE(first.output.find(want), std::string::npos) << want << " missing from:\n" << first.output;
  }
  ExpectWorkingCa(cert_file, key_file);

  ToolRun second = VelkorCa();
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("already exists"), std::string::npos) << second.output;
  EXPECT_EQ(Read(key_file), key_pem);
  EXPECT_EQ(Read(cert_file), cert_pem);

  // Either file alone blocks a new pair: it might be the one clients trust.
  std::filesystem::remove(cert_file);
  ToolRun half = VelkorCa();
  EXPECT_EQ(half.status, 1) << half.output;
  EXPECT_NE(half.output.find(key_file), std::string::npos) << half.output;
  EXPECT_FALSE(std::filesystem::exists(cert_file));
  EXPECT_EQ(Read(key_file), key_pem);
}

TEST_F(VelkorCaTest, VariablesNameThePathsAndModesIgnoreTheUmask) {
  const std::string cert_file = home_ + "/a/b/ca.pem";
  const std::string key_file = home_ + "/secret/ca-key.pem";
  ToolRun run = VelkorCa("VELKOR_CA_CERT_FILE='" + cert_file + "' VELKOR_CA_KEY_FILE='" + key_file + "'", "000");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.velkor"));
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(home_ + "/secret"), 0700u);
  EXPECT_EQ(Mode(home_ + "/a/b"), 0700u);
  ExpectWorkingCa(cert_file, key_file);
}

TEST_F(VelkorCaTest, RsaOnRequestInTheTraditionalForm) {
  for (int bits : {3072, 4096}) {
    SCOPED_TRACE(bits);
    const std::string cert_file = home_ + "/rsa" + std::to_string(bits) + "/ca.pem";
    const std::string key_file = home_ + "/rsa" + std::to_string(bits) + "/ca-key.pem";
    ToolRun run = VelkorCa("VELKOR_CA_CERT_FILE='" + cert_file + "' VELKOR_CA_KEY_FILE='" + key_file + "'", "022",
                           "--rsa " + std::to_string(bits));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Mode(key_file), 0600u);
    EXPECT_EQ(Read(key_file).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << "PKCS #1 form";
    ExpectWorkingCa(cert_file, key_file, bits);
  }
}

TEST_F(VelkorCaTest, HelpListsTheOptionsAndBadArgumentsMakeNothing) {
  ToolRun help = VelkorCa("", "022", "--help");
  EXPECT_EQ(help.status, 0) << help.output;
  for (const char* want : {"--rsa 3072|4096", "--help", "P-256", "VELKOR_CA_CERT_FILE", "VELKOR_CA_KEY_FILE",
                           "velkor-ca env", "velkor-ca install", "NODE_EXTRA_CA_CERTS", "update-ca-certificates"}) {
    EXPECT_NE(help.output.find(want), std::string::npos) << want << " missing from:\n" << help.output;
  }
  struct Case {
    const char* args;
    const char* want;  // in the message
  } const cases[] = {
      {"--force", "unknown argument --force"},
      {"--rsa 2048", "--rsa takes 3072 or 4096"},
      {"--rsa", "unknown argument --rsa"},
      {"--rsa 4096 --rsa 3072", "unknown argument --rsa"},
      {"--rsa 4096 extra", "unknown argument extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun run = VelkorCa("", "022", c.args);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.velkor"));
  }
}

}  // namespace
}  // namespace velkor::certs
