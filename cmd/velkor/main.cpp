// velkor: a forward HTTP/HTTPS proxy that intercepts every CONNECT tunnel and
// caches what it forwards. No arguments, no configuration file: the
// settings are the CA pair (VELKOR_CA_CERT_FILE, VELKOR_CA_KEY_FILE), the
// disk cache's budget (VELKOR_CACHE_MAX, e.g. "20G"; unbounded when unset),
// for a fleet that shares one cache VELKOR_REDIS, and, with
// VELKOR_METRICS_ADDR set, a second listener serving /metrics.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <systemd/sd-daemon.h>

#include "base/log.h"
#include "cache/caching_forwarder.h"
#include "cache/memory_store.h"
#include "certs/ca_pair.h"
#include "certs/certificate_store.h"
#include "cmd/velkor/hooks.h"
#include "cmd/velkor/limits.h"
#include "cmd/velkor/termination.h"
#include "diskstore/startup.h"
#include "diskstore/usage.h"
#include "metrics/counting_forwarder.h"
#include "metrics/metrics.h"
#include "proxy/proxy_service.h"
#include "redisstore/redis_record_store.h"
#include "server/http_server.h"
#include "upstream/upstream_client.h"

int main() {
  using namespace velkor;  // NOLINT(build/namespaces)

  // No core file and no ptrace by other processes of the same user: the
  // process holds the CA key, which impersonates every site to our clients.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // Before any thread starts: they all inherit the blocked signals.
  (void)daemon::FlushLogOnTermination();

  // Writes to a client that has gone must fail with EPIPE, not kill the
  // daemon; TLS writes go through write(2), which raises the signal.
  std::signal(SIGPIPE, SIG_IGN);
  (void)daemon::RaiseDescriptorLimit();
  upstream::InitCurlOnce();

  // A malformed address stops the start, as a missing CA does: running
  // without the metrics someone asked for would go unnoticed. Empty is
  // unset, as for the CA's variables.
  std::string metrics_address;
  if (const char* m = std::getenv("VELKOR_METRICS_ADDR"); m != nullptr && m[0] != '\0') {
    auto parsed = metrics::ParseListenAddress(m);
    if (!parsed.ok()) {
      std::fprintf(stderr, "velkor: VELKOR_METRICS_ADDR: %s\n", parsed.error().text.c_str());
      return 1;
    }
    metrics_address = *parsed;
  }

  auto disk_max = diskstore::DiskBudgetSetting(std::getenv("VELKOR_CACHE_MAX"));
  if (!disk_max.ok()) {
    std::fprintf(stderr, "velkor: VELKOR_CACHE_MAX: %s\n", disk_max.error().text.c_str());
    return 1;
  }

  certs::CaPaths paths = certs::DefaultCaPaths();
  auto ca = certs::LoadCaPair(paths.cert_file, paths.key_file);
  if (!ca.ok()) {
    std::fprintf(stderr, "velkor: %s\n", ca.error().text.c_str());
    return 1;
  }
  if (std::string exposed = certs::KeyFileExposure(paths.key_file); !exposed.empty()) {
    std::fprintf(stderr, "velkor: %s\n", exposed.c_str());
  }
  auto cert_store = std::make_shared<certs::CertificateStore>(*ca);

  const char* home = std::getenv("HOME");
  // VELKOR_REDIS (a cluster's seed nodes) shares the cache between
  // instances; otherwise the disk store, and memory when it cannot be made.
  // An empty value counts as unset.
  std::shared_ptr<cache::RecordStore> store;
  bool on_disk = false;
  if (const char* redis = std::getenv("VELKOR_REDIS"); redis != nullptr && *redis != '\0') {
    auto opened = redisstore::OpenRedisRecordStore(redis, STDERR_FILENO);
    if (!opened.ok()) {
      // A fleet member that silently kept a private cache would divide the
      // hit rate unnoticed: a wrong setting stops the start.
      std::fprintf(stderr, "velkor: %s\n", opened.error().text.c_str());
      return 1;
    }
    store = std::move(*opened);
  } else {
    auto opened = diskstore::OpenDiskRecordCache(home, STDERR_FILENO, *disk_max);
    if (opened.ok()) {
      store = std::move(*opened);
      on_disk = true;
    } else if (!opened.error().text.empty()) {
      // No home directory is no news; a directory left unused is.
      std::fprintf(stderr, "%s; records are kept in memory\n", opened.error().text.c_str());
    }
  }
  if (!store) store = std::make_shared<cache::MemoryStore>();
  std::shared_ptr<http::Forwarder> upstream = std::make_shared<upstream::UpstreamClient>();
  // The counting decorators only when metrics are asked for: without them
  // the daemon serves exactly as it always did.
  if (!metrics_address.empty()) upstream = std::make_shared<metrics::UpstreamFailureCounter>(upstream);
  std::shared_ptr<http::Forwarder> forwarder = std::make_shared<cache::CachingForwarder>(store, true, upstream);
  if (!metrics_address.empty()) forwarder = std::make_shared<metrics::ClientBytesCounter>(forwarder);

  proxy::ProxyService service(forwarder, cert_store);
  daemon::InstallHooks(service);

  std::unique_ptr<metrics::MetricsListener> metrics_listener;
  if (!metrics_address.empty()) {
    metrics::StoreUsageFn usage;
    if (on_disk) {
      // The directory OpenDiskRecordCache opened, measured at each scrape.
      usage = [dir = std::string(home) + "/tmp/cache/"]() -> std::optional<metrics::StoreUsage> {
        diskstore::DirectoryUsage u = diskstore::MeasureUsage(dir);
        return metrics::StoreUsage{u.records, u.bytes};
      };
    }
    auto started = metrics::MetricsListener::Start(metrics_address, std::move(usage));
    if (!started.ok()) {
      std::fprintf(stderr, "velkor: VELKOR_METRICS_ADDR: %s\n", started.error().text.c_str());
      return 1;
    }
    metrics_listener = std::move(*started);
  }

  server::HttpServer server(service);
  if (Status listening = server.Listen("", 8080); !listening.ok()) {
    // A proxy that never served has failed: a service manager or a script
    // must not take this for a clean start and stop.
    const Error& e = listening.error();
    FlushLog();
    std::fprintf(stderr, "velkor: cannot listen on :8080: %s\n",
                 e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.text.c_str());
    return 1;
  }
  // Under systemd (Type=notify) the service counts as started only now that
  // clients can connect; elsewhere NOTIFY_SOCKET is unset and this does nothing.
  sd_notify(0, "READY=1");
  (void)server.Serve();
  // Connections still in progress end with the process.
  FlushLog();
  std::_Exit(0);
}
