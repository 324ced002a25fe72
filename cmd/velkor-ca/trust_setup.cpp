#include "cmd/velkor-ca/trust_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>

#include "base/handles.h"
#include "base/result.h"
#include "certs/ca_pair.h"

namespace velkor::ca_tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kProxyUrl = "http://127.0.0.1:8080";
// The first line of every bundle names where its roots came from, so that a
// later run whose SSL_CERT_FILE names the bundle itself (the environment of
// an earlier `eval`) takes the roots from the same place instead of
// copying the bundle into itself.
constexpr std::string_view kRootsMarker = "# velkor trust bundle; system roots from: ";
constexpr const char* kSystemStoreFile = "/usr/local/share/ca-certificates/velkor.crt";

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Sys("read " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::Sys("read " + path, errno);
  return ss.str();
}

// The CA's certificate, parsed and written out again as PEM: whatever else
// the file holds (comments, a key by mistake) stays out of any trust store.
Result<std::string> caCertificatePem(const std::string& cert_file) {
  BioPtr in(BIO_new_file(cert_file.c_str(), "r"));
  if (in == nullptr) return Error::Sys("open " + cert_file, errno);
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return Error::Msg(cert_file + ": no PEM certificate: " + OpenSslErrors());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || PEM_write_bio_X509(out.get(), cert.get()) != 1) return Error::Msg("PEM: " + OpenSslErrors());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Replaces `path` with `content` by renaming a synced temporary file over
// it: a reader sees the old bundle or the new one, never half of one.
Status writeAtomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmpl = path + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Error::Sys("create a temporary file beside " + path, errno);
  bool ok = fchmod(fd, mode) == 0;
  int err = errno;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    return Error::Sys("write " + path, err);
  }
  return Status::Ok();
}

// Where the bundle goes: beside the CA when that directory is ours to write
// (the usual $HOME/.velkor/), else in $HOME/.velkor/ (a CA of the system
// service, readable but not writable by its users).
Result<std::string> bundlePath(const std::string& cert_file) {
  std::string dir = fs::path(cert_file).parent_path().string();
  if (dir.empty()) dir = ".";
  if (access(dir.c_str(), W_OK | X_OK) == 0) return dir + "/bundle.pem";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error::Msg(dir + " is not writable and HOME is not set");
  std::string own = std::string(home) + "/.velkor";
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir " + own, errno);
  return own + "/bundle.pem";
}

// The file of system roots to keep: SSL_CERT_FILE's when set (unless it is
// the bundle itself: then the one the bundle was made from), else Debian's.
Result<std::string> rootsFile(const std::string& bundle) {
  const char* env = std::getenv("SSL_CERT_FILE");
  std::string roots = env != nullptr && env[0] != '\0' ? env : kSystemRoots;
  if (sameFile(roots, bundle)) {
    roots = kSystemRoots;
    if (auto text = readFile(bundle); text.ok() && text->starts_with(kRootsMarker)) {
      size_t end = text->find('\n');
      roots = text->substr(kRootsMarker.size(), end == std::string::npos ? std::string::npos : end - kRootsMarker.size());
    }
  }
  if (roots.find('\n') != std::string::npos) return Error::Msg("the roots file's name holds a line break");
  return roots;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "velkor-ca: %s\n", text.c_str());
  return 1;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

int RunEnv() {
  certs::CaPaths paths = certs::DefaultCaPaths();
  if (paths.cert_file.empty()) return fail("no home directory; set HOME or VELKOR_CA_CERT_FILE");
  std::error_code ec;
  const std::string cert_file = fs::absolute(paths.cert_file, ec).string();
  if (ec) return fail(paths.cert_file + ": " + ec.message());
  auto ca = caCertificatePem(cert_file);
  if (!ca.ok()) return fail(ca.error().text + " (make the CA first: velkor-ca)");
  auto bundle = bundlePath(cert_file);
  if (!bundle.ok()) return fail(bundle.error().text);
  auto roots_path = rootsFile(*bundle);
  if (!roots_path.ok()) return fail(roots_path.error().text);
  auto roots = readFile(*roots_path);
  // Without the system's roots, trusting velkor would distrust everything
  // else: better no bundle than that one.
  if (!roots.ok()) {
    return fail("cannot read the system's roots: " + roots.error().text +
                " (set SSL_CERT_FILE to the file of roots to keep)");
  }
  if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(*roots_path + " holds no certificate: not a file of roots to keep");
  }

  std::string content = std::string(kRootsMarker) + *roots_path + "\n" + *roots;
  if (!content.ends_with('\n')) content += '\n';
  content += "# velkor interception CA: " + cert_file + "\n" + *ca;
  // Rewritten only when the CA or the roots changed, so that a shell
  // profile running this at every login does not churn the file.
  auto current = readFile(*bundle);
  if (!current.ok() || *current != content) {
    if (Status s = writeAtomically(*bundle, content, 0644); !s.ok()) return fail(s.error().text);
  }

  const std::string b = ShellQuote(*bundle);
  std::string out;
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "PIP_CERT", "GIT_SSL_CAINFO",
                           "CARGO_HTTP_CAINFO"}) {
    out += std::string("export ") + name + "=" + b + "\n";
  }
  // Node.js adds these to its own roots rather than replacing them.
  out += "export NODE_EXTRA_CA_CERTS=" + ShellQuote(cert_file) + "\n";
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    out += std::string("export ") + name + "=" + ShellQuote(kProxyUrl) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int RunInstall() {
  certs::CaPaths paths = certs::DefaultCaPaths();
  if (paths.cert_file.empty()) return fail("no home directory; set HOME or VELKOR_CA_CERT_FILE");
  std::error_code ec;
  const std::string cert_file = fs::absolute(paths.cert_file, ec).string();
  if (ec) return fail(paths.cert_file + ": " + ec.message());
  if (geteuid() != 0) {
    // sudo gives root's HOME: the CA must be named for it.
    std::fprintf(stderr,
                 "velkor-ca: adding the CA to the system's store needs root; run\n"
                 "  sudo VELKOR_CA_CERT_FILE=%s %s install\n"
                 "or do by hand what it does:\n"
                 "  sudo cp %s %s && sudo update-ca-certificates\n",
                 ShellQuote(cert_file).c_str(), "velkor-ca", ShellQuote(cert_file).c_str(), kSystemStoreFile);
    return 1;
  }
  auto ca = caCertificatePem(cert_file);
  if (!ca.ok()) return fail(ca.error().text + " (make the CA first: velkor-ca)");
  std::string dir = fs::path(kSystemStoreFile).parent_path().string();
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir + ": " + ec.message());
  if (Status s = writeAtomically(kSystemStoreFile, *ca, 0644); !s.ok()) return fail(s.error().text);

  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Debian's tool at its own place; elsewhere whatever PATH finds.
    execl("/usr/sbin/update-ca-certificates", "update-ca-certificates", static_cast<char*>(nullptr));
    execlp("update-ca-certificates", "update-ca-certificates", static_cast<char*>(nullptr));
    std::fprintf(stderr, "velkor-ca: cannot run update-ca-certificates: %s\n", std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(std::string("copied the CA to ") + kSystemStoreFile +
                ", but update-ca-certificates failed; the system's store does not trust it yet");
  }
  std::printf("velkor-ca: the system's store trusts %s now (as %s)\n", cert_file.c_str(), kSystemStoreFile);
  return 0;
}

}  // namespace velkor::ca_tool
