// Micro-benchmarks of the per-request work around the cache, without
// sockets: parsing a browser-like proxy request, and writing an answer of a
// dozen fields through writeResponse into the tunnel's writer; and what a
// hostile header block of 80,000 distinct names costs the parser; and the
// server side of a tunnel's TLS handshake.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "certs/ca_pair.h"
#include "certs/key_pool.h"
#include "certs/mint.h"
#include "http/parse.h"
#include "proxy/tunnel.h"
#include "proxy/write_response.h"

namespace velkor {
namespace {

const std::string kRequest =
    "GET http://bench.test/assets/app.3f9a1c.js?v=2 HTTP/1.1\r\n"
    "Host: bench.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://bench.test/index.html\r\n"
    "Connection: keep-alive\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "If-None-Match: \"5f2b-1a2b3c4d\"\r\n"
    "\r\n";

void BM_ReadRequest(benchmark::State& state) {
  const auto bytes = std::make_shared<const std::string>(kRequest);
  for (auto _ : state) {
    auto stream = std::make_shared<http::MemoryStream>(bytes);
    auto reader = std::make_shared<http::BufferedReader>(stream.get(), 4096, stream);
    auto req = http::ReadRequest(reader);
    if (!req.ok()) {
      state.SkipWithError(req.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRequest);

// A request whose header block is all but the 1 MiB limit: 80,000 distinct
// names ("H00000" to "H79999"), with values of `value_bytes` bytes. With 3
// the block fits (1,040,000 bytes of fields) and the request is read; with
// 4 it does not, and the parser refuses it once the limit is reached, after
// some 74,900 fields.
std::string ManyNamesRequest(int value_bytes) {
  std::string req = "GET http://bench.test/flood HTTP/1.1\r\nHost: bench.test\r\n";
  const std::string value(static_cast<size_t>(value_bytes), 'v');
  char name[16];
  for (int i = 0; i < 80000; ++i) {
    std::snprintf(name, sizeof name, "H%05d", i);
    req.append(name).append(": ").append(value).append("\r\n");
  }
  return req + "\r\n";
}

// Arg 1: the block fits and is read; arg 0: it is refused as too large.
void BM_ReadRequest80kNames(benchmark::State& state) {
  const bool fits = state.range(0) == 1;
  const auto bytes = std::make_shared<const std::string>(ManyNamesRequest(fits ? 3 : 4));
  for (auto _ : state) {
    auto stream = std::make_shared<http::MemoryStream>(bytes);
    auto reader = std::make_shared<http::BufferedReader>(stream.get(), 4096, stream);
    auto req = http::ReadRequest(reader);
    if (req.ok() != fits) {
      state.SkipWithError(req.ok() ? "read a block over the limit" : req.error().text.c_str());
      break;
    }
    if (fits && (*req)->headers.entries().size() != 80000) {
      state.SkipWithError("fields lost");
      break;
    }
    benchmark::DoNotOptimize(req);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_ReadRequest80kNames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Counts what it is given and keeps nothing.
class DiscardStream final : public http::Stream {
 public:
  Result<size_t> ReadSome(char*, size_t) override { return size_t{0}; }
  Status WriteAll(const char*, size_t n) override {
    written += n;
    return Status::Ok();
  }
  using http::Stream::WriteAll;
  uint64_t written = 0;
};

std::unique_ptr<http::Response> Answer() {
  auto r = std::make_unique<http::Response>();
  r->status_text = "OK";
  r->headers.Set("Cache-Control", "max-age=3600");
  r->headers.Set("Content-Type", "application/javascript");
  r->headers.Set("Date", "Tue, 15 Dec 2026 22:10:28 GMT");
  r->headers.Set("Etag", "\"5f2b-1a2b3c4d\"");
  r->headers.Set("Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT");
  r->headers.Set("Accept-Ranges", "bytes");
  r->headers.Set("Server", "nginx");
  r->headers.Set("Vary", "Accept-Encoding");
  r->headers.Add("Set-Cookie", "a=1; Path=/");
  r->headers.Add("Set-Cookie", "b=2; Path=/");
  r->headers.Set("X-From-Cache", "1");
  r->headers.Set("X-Session-No", "1234");
  r->content_length = 1024;
  r->body = std::make_unique<http::BytesBody>(std::string(1024, 'b'));
  r->transfer_encoding = {"chunked"};
  return r;
}

void BM_WriteAnswerInTunnel(benchmark::State& state) {
  // Answers are made outside the timing, a batch at a time, since writing
  // one takes its fields and body.
  constexpr int kBatch = 64;
  std::vector<std::unique_ptr<http::Response>> answers(kBatch);
  DiscardStream out;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    for (auto& a : answers) a = Answer();
    state.ResumeTiming();
    for (auto& a : answers) {
      proxy::TunnelResponseWriter w(out);
      auto st = proxy::writeResponse(w, *a, "GET");
      if (!st.ok()) {
        state.SkipWithError(st.error().text.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_answer"] = static_cast<double>(out.written) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteAnswerInTunnel);

// The server side of an intercepted connection's TLS, as a tunnel sets it
// up (TunnelTls::NewServerSsl with a minted leaf and the default EC CA):
// a full handshake with a client that verifies the chain, then a 1 KiB
// answer, over an in-memory pair of BIOs. Client and server take turns on
// one thread; the time reported (manual time) is the server's calls alone.
void BM_TunnelServerHandshake(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static const auto ca = certs::NewCaPair(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
                                          certs::CaCertificateOptions{});
  if (!ca.ok()) {
    state.SkipWithError("no CA");
    return;
  }
  auto key = certs::GenerateLeafKey();
  auto cred = key.ok() ? certs::MintCertificateWithKey(**ca, {"bench.test:443"}, std::move(key).value())
                       : Result<std::shared_ptr<const certs::TlsCredential>>(key.error());
  if (!cred.ok()) {
    state.SkipWithError(cred.error().text.c_str());
    return;
  }
  proxy::TunnelTls tls;
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), (*ca)->cert.get());
  const std::string answer(1024, 'a');
  char buf[4096];
  // Server time by step: setting the connection up, the handshake, the
  // answer (with the session ticket), the close-notify.
  double steps[4] = {};
  for (auto _ : state) {
    double server_s = 0;
    int step = 0;
    auto timed = [&](auto&& f) {
      const auto t0 = Clock::now();
      auto r = f();
      const double d = std::chrono::duration<double>(Clock::now() - t0).count();
      server_s += d;
      steps[step] += d;
      return r;
    };
    SslPtr server = timed([&] { return tls.NewServerSsl(**cred); });
    step = 1;
    SslPtr client(SSL_new(client_ctx.get()));
    BIO* sb = nullptr;
    BIO* cb = nullptr;
    if (server == nullptr || client == nullptr || BIO_new_bio_pair(&sb, 0, &cb, 0) != 1) {
      state.SkipWithError("setup");
      return;
    }
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    SSL_set_tlsext_host_name(client.get(), "bench.test");
    SSL_set1_host(client.get(), "bench.test");
    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 16 && !(client_done && server_done); ++round) {
      if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
      if (!server_done) server_done = timed([&] { return SSL_do_handshake(server.get()); }) == 1;
    }
    size_t put = 0;
    step = 2;
    if (!client_done || !server_done ||
        timed([&] { return SSL_write_ex(server.get(), answer.data(), answer.size(), &put); }) != 1) {
      state.SkipWithError("handshake failed");
      return;
    }
    size_t got = 0;
    size_t total = 0;
    while (total < answer.size() && SSL_read_ex(client.get(), buf, sizeof buf, &got) == 1) total += got;
    if (total != answer.size()) {
      state.SkipWithError("answer lost");
      return;
    }
    step = 3;
    timed([&] { return SSL_shutdown(server.get()); });
    state.SetIterationTime(server_s);
  }
  const char* names[] = {"setup_us", "handshake_us", "answer_us", "close_us"};
  for (int i = 0; i < 4; ++i) {
    state.counters[names[i]] = benchmark::Counter(steps[i] * 1e6 / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_TunnelServerHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
