// velkor: a forward HTTP/HTTPS proxy that intercepts every CONNECT tunnel and
// caches what it forwards. No arguments, no configuration file: the only
// setting is the CA pair (VELKOR_CA_CERT_FILE, VELKOR_CA_KEY_FILE).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/log.h"
#include "cache/caching_forwarder.h"
#include "cache/memory_store.h"
#include "cmd/velkor/hooks.h"
#include "diskstore/startup.h"
#include "proxy/ca_pair.h"
#include "proxy/certificate_store.h"
#include "proxy/proxy_service.h"
#include "server/http_server.h"
#include "upstream/upstream_client.h"

namespace {

// Every connection thread keeps glibc's cache of the blocks it freed, given
// back only when the thread ends, so each idle keep-alive connection would
// pin its own: about 9 KiB, a third of what one costs. Limiting that cache
// to blocks of up to 64 bytes keeps the part that makes allocation fast
// (measured: no loss on cached answers) and drops most of the pinned
// memory. glibc takes the limit only from the environment it reads at
// start-up, so the daemon starts itself again, once, with it set. A limit
// the user set is kept; when the new start fails the daemon goes on as it is.
void WithSmallPerThreadMallocCache(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string before = current != nullptr ? current : "";
  if (before.find("glibc.malloc.tcache_max") != std::string::npos) return;
  std::string tunables = before.empty() ? "" : before + ":";
  tunables += "glibc.malloc.tcache_max=64";
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  if (current != nullptr) {
    ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

int main(int /*argc*/, char** argv) {
  using namespace velkor;  // NOLINT(build/namespaces)
  WithSmallPerThreadMallocCache(argv);

  // Writes to a client that has gone must fail with EPIPE, not kill the
  // daemon; TLS writes go through write(2), which raises the signal.
  std::signal(SIGPIPE, SIG_IGN);
  upstream::InitCurlOnce();

  proxy::CaPaths paths = proxy::DefaultCaPaths();
  auto ca = proxy::LoadCaPair(paths.cert_file, paths.key_file);
  if (!ca.ok()) {
    std::fprintf(stderr, "velkor: %s\n", ca.error().text.c_str());
    return 1;
  }
  auto certs = std::make_shared<proxy::CertificateStore>(*ca);

  std::shared_ptr<cache::RecordStore> store = diskstore::OpenDiskRecordCache(std::getenv("HOME"));
  if (!store) store = std::make_shared<cache::MemoryStore>();
  auto upstream = std::make_shared<upstream::UpstreamClient>();
  auto forwarder = std::make_shared<cache::CachingForwarder>(store, true, upstream);

  proxy::ProxyService service(forwarder, certs);
  daemon::InstallHooks(service);

  server::HttpServer server(service);
  if (!server.Listen("", 8080).ok()) return 0;
  (void)server.Serve();
  // Connections still in progress end with the process.
  FlushLog();
  std::_Exit(0);
}
