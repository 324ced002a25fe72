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

#include "proxy/ca_pair.h"
#include "proxy/mint.h"

namespace velkor::proxy {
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
  ToolRun VelkorCa(const std::string& extra_env = "", const std::string& umask = "022") {
    std::string cmd = "umask " + umask + " && env -i HOME='" + home_ + "' PATH=/usr/bin:/bin " + extra_env + " '" +
                      VELKOR_CA_BIN + "' 2>&1";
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
  // verify as server certificates.
  static void ExpectWorkingCa(const std::string& cert_file, const std::string& key_file) {
    Result<std::shared_ptr<const CaPair>> ca = LoadCaPair(cert_file, key_file);
    ASSERT_TRUE(ca.ok()) << ca.error().text;
    const CaPair& pair = **ca;
    EXPECT_EQ(EVP_PKEY_get_base_id(pair.key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pair.key.get()), 4096);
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
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << "PKCS #1 form";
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

TEST_F(VelkorCaTest, ArgumentsAreNotTaken) {
  std::string cmd = std::string("'") + VELKOR_CA_BIN + "' --force >/dev/null 2>&1";
  int status = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.velkor"));
}

}  // namespace
}  // namespace velkor::proxy
