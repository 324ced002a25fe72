// velkor-ca: creates the interception CA pair for first use, where the daemon
// looks for it ($HOME/.velkor/ca.pem and ca-key.pem, or the files named by
// VELKOR_CA_CERT_FILE and VELKOR_CA_KEY_FILE), and says how to trust it;
// `velkor-ca env` and `velkor-ca install` make clients trust it in one step.
//
// The key is ECDSA on P-256 unless --rsa 3072 or --rsa 4096 asks for RSA: a
// P-256 signature costs a few hundredths of a millisecond where an RSA-4096
// one costs several, and every new host's certificate waits for one.
//
// Existing files are never overwritten: replacing a CA silently would break
// every client that trusts the old one. The key file is created with mode
// 0600 from the start, so the key is never readable by others, not even for
// a moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/handles.h"
#include "base/result.h"
#include "certs/ca_pair.h"
#include "cmd/velkor-ca/trust_setup.h"

namespace {

using velkor::Error;
using velkor::Result;
using velkor::Status;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0700.
Status makeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Msg(dir + ": exists and is not a directory");
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir " + dir, errno);
  return Status::Ok();
}

// rsa_bits 0: an EC key on P-256.
Result<velkor::EvpPkeyPtr> generateCaKey(int rsa_bits) {
  velkor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa_bits > 0 ? "RSA" : "EC", nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    return Error::Msg("key generation: " + velkor::OpenSslErrors());
  }
  if (rsa_bits > 0) {
    velkor::BignumPtr e(BN_new());
    if (e == nullptr || BN_set_word(e.get(), RSA_F4) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
      return Error::Msg("key generation: " + velkor::OpenSslErrors());
    }
  } else if (EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1) {
    return Error::Msg("key generation: " + velkor::OpenSslErrors());
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return Error::Msg("key generation: " + velkor::OpenSslErrors());
  return velkor::EvpPkeyPtr(key);
}

// Writes a new file that must not exist yet, through a BIO on its descriptor,
// and syncs it. On failure the half-written file is removed.
template <class WriteFn>
Status writeNewFile(const std::string& path, mode_t mode, WriteFn write) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::Sys("create " + path, errno);
  // The umask may only have narrowed the mode; make it exactly what we want.
  bool ok = fchmod(fd, mode) == 0;
  int saved_errno = errno;
  std::string problem;
  if (ok) {
    velkor::BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    ok = bio != nullptr && write(bio.get()) && BIO_flush(bio.get()) == 1;
    if (!ok) {
      saved_errno = errno;
      problem = velkor::OpenSslErrors();
    }
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok) return Status::Ok();
  unlink(path.c_str());
  if (!problem.empty()) return Error::Msg("write " + path + ": " + problem);
  return Error::Sys("write " + path, saved_errno);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int usage(FILE* out) {
  std::fprintf(out,
               "usage: velkor-ca [--rsa 3072|4096] [--help]\n"
               "       velkor-ca env\n"
               "       velkor-ca install\n"
               "Creates the CA pair that velkor signs its interception certificates with:\n"
               "  certificate  $VELKOR_CA_CERT_FILE, default $HOME/.velkor/ca.pem\n"
               "  private key  $VELKOR_CA_KEY_FILE, default $HOME/.velkor/ca-key.pem\n"
               "Existing files are never overwritten.\n"
               "Options:\n"
               "  (none)           an ECDSA P-256 key (PKCS #8 PEM); certificates signed with ecdsa-with-SHA256\n"
               "  --rsa 3072|4096  an RSA key of that size instead (PKCS #1 PEM), signing with sha256WithRSAEncryption\n"
               "  -h, --help       this text\n"
               "Subcommands, for a CA that exists:\n"
               "  env      writes bundle.pem beside the certificate (the system's roots, from $SSL_CERT_FILE\n"
               "           or /etc/ssl/certs/ca-certificates.crt, plus the CA) and prints export lines that\n"
               "           point SSL_CERT_FILE, CURL_CA_BUNDLE, REQUESTS_CA_BUNDLE, PIP_CERT, GIT_SSL_CAINFO and\n"
               "           CARGO_HTTP_CAINFO at it, NODE_EXTRA_CA_CERTS at the CA, and HTTP_PROXY, HTTPS_PROXY,\n"
               "           http_proxy and https_proxy at velkor: eval \"$(velkor-ca env)\"\n"
               "  install  as root: adds the CA to the system's store (%s,\n"
               "           then update-ca-certificates)\n",
               "/usr/local/share/ca-certificates/velkor.crt");
  return out == stdout ? 0 : 2;
}

void printTrustHelp(const std::string& cert_file, const std::string& key_file) {
  std::printf(
      "velkor-ca: created a CA for velkor's HTTPS interception\n"
      "  certificate: %s\n"
      "  private key: %s (mode 0600; keep it private, anyone holding it can impersonate any site to you)\n"
      "\n"
      "Clients must trust the certificate before they accept velkor's answers for HTTPS sites:\n"
      "  shell:    eval \"$(velkor-ca env)\"   (curl, Python, pip, git, cargo and Node.js in this shell)\n"
      "  curl:     curl --cacert %s -x http://127.0.0.1:8080 https://example.com/\n"
      "  system:   sudo VELKOR_CA_CERT_FILE=%s velkor-ca install\n"
      "            (copies it to /usr/local/share/ca-certificates/velkor.crt and runs update-ca-certificates;\n"
      "            apt, wget and most other tools then trust it)\n"
      "  browser:  import %s in the browser's certificate settings, as an authority trusted to identify websites\n"
      "            (Firefox: Settings > Privacy & Security > Certificates > View Certificates > Authorities > Import)\n",
      cert_file.c_str(), key_file.c_str(), cert_file.c_str(),
      velkor::ca_tool::ShellQuote(cert_file).c_str(), cert_file.c_str());
}

int run(int rsa_bits) {
  velkor::certs::CaPaths paths = velkor::certs::DefaultCaPaths();
  if (paths.cert_file.empty() || paths.key_file.empty()) {
    std::fprintf(stderr, "velkor-ca: no home directory; set HOME or VELKOR_CA_CERT_FILE and VELKOR_CA_KEY_FILE\n");
    return 1;
  }
  if (paths.cert_file == paths.key_file) {
    std::fprintf(stderr, "velkor-ca: certificate and key must be two files, both are %s\n", paths.cert_file.c_str());
    return 1;
  }
  for (const std::string* path : {&paths.cert_file, &paths.key_file}) {
    if (exists(*path)) {
      std::fprintf(stderr, "velkor-ca: %s already exists; not overwriting it (move it away to make a new CA)\n",
                   path->c_str());
      return 1;
    }
  }
  for (const std::string* path : {&paths.cert_file, &paths.key_file}) {
    if (Status s = makeDirs(dirOf(*path)); !s) {
      std::fprintf(stderr, "velkor-ca: %s\n", s.error().text.c_str());
      return 1;
    }
  }

  if (rsa_bits > 0) std::fprintf(stderr, "velkor-ca: generating a %d-bit RSA key...\n", rsa_bits);
  Result<velkor::EvpPkeyPtr> key = generateCaKey(rsa_bits);
  if (!key) {
    std::fprintf(stderr, "velkor-ca: %s\n", key.error().text.c_str());
    return 1;
  }
  Result<std::shared_ptr<const velkor::certs::CaPair>> ca =
      velkor::certs::NewCaPair(std::move(key).value(), velkor::certs::CaCertificateOptions{});
  if (!ca) {
    std::fprintf(stderr, "velkor-ca: certificate: %s\n", ca.error().text.c_str());
    return 1;
  }

  // RSA keys in PKCS #1 ("RSA PRIVATE KEY"), the form existing RSA CAs
  // have; EC keys in PKCS #8 ("PRIVATE KEY"), which names the curve.
  EVP_PKEY* ca_key = (*ca)->key.get();
  Status s = writeNewFile(paths.key_file, 0600, [&](BIO* bio) {
    if (rsa_bits > 0) {
      return PEM_write_bio_PrivateKey_traditional(bio, ca_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    return PEM_write_bio_PrivateKey(bio, ca_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!s) {
    std::fprintf(stderr, "velkor-ca: %s\n", s.error().text.c_str());
    return 1;
  }
  X509* cert = (*ca)->cert.get();
  s = writeNewFile(paths.cert_file, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
  if (!s) {
    // A key without its certificate is of no use and would block the next run.
    unlink(paths.key_file.c_str());
    std::fprintf(stderr, "velkor-ca: %s\n", s.error().text.c_str());
    return 1;
  }
  printTrustHelp(paths.cert_file, paths.key_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "env") == 0 || std::strcmp(argv[1], "install") == 0)) {
    if (argc > 2) {
      std::fprintf(stderr, "velkor-ca: %s takes no arguments\n", argv[1]);
      return usage(stderr);
    }
    return std::strcmp(argv[1], "env") == 0 ? velkor::ca_tool::RunEnv() : velkor::ca_tool::RunInstall();
  }
  int rsa_bits = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(stdout);
    if (arg == "--rsa" && i + 1 < argc && rsa_bits == 0) {
      std::string bits = argv[++i];
      if (bits == "3072" || bits == "4096") {
        rsa_bits = std::stoi(bits);
        continue;
      }
      std::fprintf(stderr, "velkor-ca: --rsa takes 3072 or 4096, not %s\n", bits.c_str());
      return 2;
    }
    std::fprintf(stderr, "velkor-ca: unknown argument %s\n", arg.c_str());
    return usage(stderr);
  }
  return run(rsa_bits);
}
