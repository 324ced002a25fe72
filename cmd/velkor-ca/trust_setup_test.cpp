// Runs the built `velkor-ca env` and `velkor-ca install` with environments
// of the test's making, without a shell between the test and the tool, so
// that hostile paths reach the tool as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "certs/ca_pair.h"
#include "cmd/velkor-ca/trust_setup.h"

namespace velkor::ca_tool {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// argv[0] is run with exactly `env`.
ToolRun Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : envs) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun r;
  // The outputs are small: stderr after stdout cannot fill a pipe.
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A self-signed root of another authority, as PEM.
std::string OtherRootPem(const std::string& name) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  certs::CaCertificateOptions o;
  o.CommonName = name;
  auto ca = certs::NewCaPair(std::move(key), o);
  EXPECT_TRUE(ca.ok());
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), (*ca)->cert.get());
  char* d = nullptr;
  long n = BIO_get_mem_data(b.get(), &d);
  return std::string(d, static_cast<size_t>(n));
}

// The subjects' common names of every certificate in a PEM file.
std::vector<std::string> CommonNames(const std::string& path) {
  std::vector<std::string> names;
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (in == nullptr) return names;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(c);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    names.push_back(cn);
  }
  ERR_clear_error();
  return names;
}

class TrustSetupTest : public ::testing::Test {
 protected:
  TrustSetupTest() {
    std::string tmpl = fs::temp_directory_path() / "velkor-ca-trust-XXXXXX";
    tmp_ = mkdtemp(tmpl.data());
    // A directory whose name a shell would split, expand and execute if the
    // tool printed it unquoted, or quoted naively.
    dir_ = tmp_ + "/it's a \"CA\" $(touch " + tmp_ + "/pwned) `touch " + tmp_ + "/pwned2`;x";
    fs::create_directories(dir_);
    roots_ = tmp_ + "/roots.pem";
    Write(roots_, OtherRootPem("system root one") + OtherRootPem("system root two"));
    env_ = {{"HOME", tmp_}, {"PATH", "/usr/bin:/bin"}, {"VELKOR_CA_CERT_FILE", dir_ + "/ca.pem"},
            {"VELKOR_CA_KEY_FILE", dir_ + "/ca-key.pem"}, {"SSL_CERT_FILE", roots_}};
    ToolRun made = Exec({VELKOR_CA_BIN}, env_);
    EXPECT_EQ(made.status, 0) << made.err;
  }
  ~TrustSetupTest() override { fs::remove_all(tmp_); }

  // The variables the export lines set, as bash sees them after eval.
  std::map<std::string, std::string> Evaluated(const std::string& exports) {
    Write(tmp_ + "/exports", exports);
    std::string script = "eval \"$(cat \"$1\")\"; for v in " + std::string(kVars) + "; do printf '%s=%s\\0' \"$v\" \"${!v}\"; done";
    ToolRun r = Exec({"/bin/bash", "-c", script, "bash", tmp_ + "/exports"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> vars;
    std::stringstream ss(r.out);
    for (std::string item; std::getline(ss, item, '\0');) {
      size_t eq = item.find('=');
      vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return vars;
  }

  static constexpr const char* kVars =
      "SSL_CERT_FILE CURL_CA_BUNDLE REQUESTS_CA_BUNDLE PIP_CERT GIT_SSL_CAINFO CARGO_HTTP_CAINFO NODE_EXTRA_CA_CERTS "
      "HTTP_PROXY HTTPS_PROXY http_proxy https_proxy";

  std::string tmp_, dir_, roots_;
  std::map<std::string, std::string> env_;
};

TEST_F(TrustSetupTest, EnvExportsEveryStoreAtABundleOfTheRootsAndTheCa) {
  ToolRun env = Exec({VELKOR_CA_BIN, "env"}, env_);
  ASSERT_EQ(env.status, 0) << env.err;
  const std::string bundle = dir_ + "/bundle.pem";
  std::map<std::string, std::string> vars = Evaluated(env.out);
  for (const char* v : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "PIP_CERT", "GIT_SSL_CAINFO",
                        "CARGO_HTTP_CAINFO"}) {
    EXPECT_EQ(vars[v], bundle) << v;
  }
  EXPECT_EQ(vars["NODE_EXTRA_CA_CERTS"], dir_ + "/ca.pem") << "Node adds the CA to its own roots";
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    EXPECT_EQ(vars[v], "http://127.0.0.1:8080") << v;
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/pwned")) << "the path was executed by the shell";
  EXPECT_FALSE(fs::exists(tmp_ + "/pwned2")) << "the path was executed by the shell";

  // The system's roots are kept, and the CA is added to them.
  EXPECT_EQ(CommonNames(bundle),
            (std::vector<std::string>{"system root one", "system root two", "velkor interception CA"}));
  struct stat st;
  ASSERT_EQ(stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Run again in the environment the first run made (SSL_CERT_FILE now
  // names the bundle): the same exports, the bundle untouched, not grown by
  // a copy of itself.
  const std::string first = Read(bundle);
  const ino_t inode = Inode(bundle);
  std::map<std::string, std::string> again_env = env_;
  again_env["SSL_CERT_FILE"] = bundle;
  ToolRun again = Exec({VELKOR_CA_BIN, "env"}, again_env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, env.out);
  EXPECT_EQ(Read(bundle), first);
  EXPECT_EQ(Inode(bundle), inode) << "an unchanged bundle is not rewritten";

  // The roots change: the bundle is replaced whole (a new file renamed
  // over it) and nothing temporary is left beside it.
  Write(roots_, OtherRootPem("system root three"));
  ToolRun changed = Exec({VELKOR_CA_BIN, "env"}, again_env);
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(CommonNames(bundle), (std::vector<std::string>{"system root three", "velkor interception CA"}));
  EXPECT_NE(Inode(bundle), inode);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 3u) << "ca.pem, ca-key.pem, bundle.pem";
}

TEST_F(TrustSetupTest, EnvRefusesRatherThanDistrustingEverythingElse) {
  struct Case {
    const char* name;
    std::string roots;  // SSL_CERT_FILE; "" leaves the value of the fixture
    std::string ca;     // VELKOR_CA_CERT_FILE; "" likewise
    const char* says;
  };
  Write(tmp_ + "/not-pem", "hello\n");
  const Case cases[] = {
      {"roots missing", tmp_ + "/no-such-roots.pem", "", "cannot read the system's roots"},
      {"roots hold no certificate", tmp_ + "/not-pem", "", "holds no certificate"},
      {"no CA yet", "", tmp_ + "/nowhere/ca.pem", "make the CA first"},
      {"CA file not a certificate", "", tmp_ + "/not-pem", "no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = env_;
    if (!c.roots.empty()) env["SSL_CERT_FILE"] = c.roots;
    if (!c.ca.empty()) env["VELKOR_CA_CERT_FILE"] = c.ca;
    ToolRun r = Exec({VELKOR_CA_BIN, "env"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no export line on a failure: an eval must change nothing";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/bundle.pem"));
  }
  ToolRun extra = Exec({VELKOR_CA_BIN, "env", "--now"}, env_);
  EXPECT_EQ(extra.status, 2);
  EXPECT_NE(extra.err.find("takes no arguments"), std::string::npos) << extra.err;
}

TEST_F(TrustSetupTest, InstallWithoutRootSaysWhatToRun) {
  // As "nobody": the tool must not try, and must say how to do it as root.
  ToolRun r = Exec({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELKOR_CA_BIN, "install"},
               env_);
  if (r.status == 127 || r.err.find("setpriv:") != std::string::npos) GTEST_SKIP() << "no setpriv: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sudo VELKOR_CA_CERT_FILE=" + ShellQuote(dir_ + "/ca.pem") + " velkor-ca install"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("update-ca-certificates"), std::string::npos) << r.err;
}

TEST(ShellQuoteTest, RoundTripsThroughAShell) {
  for (std::string s : {std::string(""), std::string("plain"), std::string("a b"), std::string("it's"),
                        std::string("''"), std::string("$(id) `id` \"$HOME\" \\n !x *"), std::string("new\nline")}) {
    SCOPED_TRACE(s);
    ToolRun r = Exec({"/bin/sh", "-c", "eval \"x=$1\"; printf %s \"$x\"", "sh", ShellQuote(s)}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s);
  }
}

}  // namespace
}  // namespace velkor::ca_tool
