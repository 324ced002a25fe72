// EVP_PKEY_get1_RSA is deprecated in OpenSSL 3 but is the way to give a key
// the RSA form that certificates encode without OpenSSL's encoder (below).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "certs/key_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/counters.h"

namespace velkor::certs {

namespace {

// Called by OpenSSL while it searches for primes; 0 aborts the generation.
int keygenProgress(EVP_PKEY_CTX* ctx) {
  auto* cancel = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return cancel->load(std::memory_order_relaxed) ? 0 : 1;
}

// One throwaway signature.
void warmUp(EVP_PKEY* key) {
  static constexpr unsigned char kWarmUp[32] = {};
  unsigned char sig[512];
  size_t sig_len = sizeof sig;
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  if (md == nullptr || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), sig, &sig_len, kWarmUp, sizeof kWarmUp) != 1) {
    OpenSslErrors();
  }
}

}  // namespace

Result<EvpPkeyPtr> GenerateLeafKey(const std::atomic<bool>* cancel) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr e(BN_new());
  if (ctx == nullptr || e == nullptr || BN_set_word(e.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return Error::Of(ErrorCode::kTls, "leaf key setup: " + OpenSslErrors());
  }
  if (cancel != nullptr) {
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::atomic<bool>*>(cancel));
    EVP_PKEY_CTX_set_cb(ctx.get(), keygenProgress);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    if (cancel != nullptr && cancel->load()) {
      OpenSslErrors();
      return Error::Of(ErrorCode::kCanceled, "leaf key generation canceled");
    }
    return Error::Of(ErrorCode::kTls, "leaf key generation: " + OpenSslErrors());
  }
  EvpPkeyPtr generated(raw);
  // A key made by OpenSSL 3's provider is written into a certificate through
  // its encoder and read back through its decoder, which costs half a
  // millisecond per minting; the same key held as an RSA object is written
  // directly, to the same bytes. Its first signature (below) makes the
  // provider's copy that handshakes then sign with.
  EvpPkeyPtr key(EVP_PKEY_new());
  OwnedPtr<RSA, RSA_free> rsa(EVP_PKEY_get1_RSA(generated.get()));
  if (key == nullptr || rsa == nullptr || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
    OpenSslErrors();
    key = std::move(generated);
  } else {
    (void)rsa.release();  // owned by `key` now
  }
  // A key's first signature also sets up its Montgomery values and its
  // blinding values, about twice the cost of a later one; done here, the
  // pool's thread pays it instead of a client's first handshake. OpenSSL
  // keeps one set of blinding values for the thread that signed first and
  // one shared by all others, so a second signature on another thread
  // makes the set the request threads will use. A failure only forgoes
  // the gain.
  warmUp(key.get());
  try {
    std::thread([&key] { warmUp(key.get()); }).join();
  } catch (const std::exception&) {
    // No thread to be had: the first handshake pays for the shared set.
  }
  return key;
}

KeyPool::KeyPool(size_t size, Generator generate, std::chrono::milliseconds quiet)
    : size_(size),
      quiet_(quiet),
      generate_(generate ? std::move(generate) : Generator([this] { return GenerateLeafKey(&stopping_); })) {
  // OpenSSL must be set up before this object exists, so that its clean-up
  // at exit runs after a static pool has joined its thread.
  OPENSSL_init_crypto(0, nullptr);
  if (size_ > 0) {
    thread_ = std::thread([this] {
      try {
        fillWithoutLock();
      } catch (...) {
        // Out of memory: the pool stops filling and Take() generates inline.
      }
    });
  }
}

KeyPool::~KeyPool() {
  stopping_ = true;
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

EvpPkeyPtr share(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

}  // namespace

Result<EvpPkeyPtr> KeyPool::Take() {
  {
    MutexLock l(mu_);
    if (!ready_.empty()) {
      EvpPkeyPtr key = std::move(ready_.front());
      ready_.pop_front();
      counters::g.key_pool_ready.Set(static_cast<int64_t>(ready_.size()));
      last_take_ = std::chrono::steady_clock::now();
      room_.notify_one();
      if (size_ > 0) last_ = share(key.get());
      return key;
    }
    if (last_ != nullptr) {
      last_take_ = std::chrono::steady_clock::now();
      if (EvpPkeyPtr again = share(last_.get())) return again;
    }
  }
  // Nothing made yet (or no pool at all): the only time a caller waits for
  // a generation. The key is kept for the burst this may be the start of.
  Result<EvpPkeyPtr> key = generate_();
  if (key.ok() && size_ > 0) {
    MutexLock l(mu_);
    if (last_ == nullptr) last_ = share(key->get());
  }
  return key;
}

size_t KeyPool::ready() {
  MutexLock l(mu_);
  return ready_.size();
}

bool KeyPool::WaitUntilReady(size_t n, std::chrono::milliseconds timeout) {
  const size_t want = n < size_ ? n : size_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock l(mu_);
  std::unique_lock<std::mutex> ul(mu_.native(), std::adopt_lock);
  while (ready_.size() < want) {
    if (filled_.wait_until(ul, deadline) == std::cv_status::timeout && ready_.size() < want) {
      ul.release();
      return false;
    }
  }
  ul.release();  // MutexLock unlocks
  return true;
}

void KeyPool::fillWithoutLock() {
  // Keys made ahead are a convenience: this thread only gets the processor
  // when no request thread wants it (a handshake that signs a new leaf
  // must not share its core with a key being made for later). Its name
  // tells it apart in top, perf and the benchmarks.
  pthread_setname_np(pthread_self(), "velkor-keys");
  sched_param idle{};
  if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  }
  for (;;) {
    {
      MutexLock l(mu_);
      std::unique_lock<std::mutex> ul(mu_.native(), std::adopt_lock);
      for (;;) {
        while (!stop_ && ready_.size() >= size_) room_.wait(ul);
        if (stop_ || ready_.size() * 4 <= size_ || !last_take_) break;
        const auto refill_at = *last_take_ + quiet_;
        if (std::chrono::steady_clock::now() >= refill_at) break;
        room_.wait_until(ul, refill_at);
      }
      ul.release();
      if (stop_) return;
    }
    // Generated outside the lock: Take() must never wait for a generation.
    Result<EvpPkeyPtr> key = generate_();
    MutexLock l(mu_);
    if (key.ok()) {
      ready_.push_back(std::move(key).value());
      counters::g.key_pool_ready.Set(static_cast<int64_t>(ready_.size()));
      filled_.notify_all();
      continue;
    }
    // Generation failed (out of memory, no entropy): try again later rather
    // than spin; Take() still generates inline meanwhile.
    std::unique_lock<std::mutex> ul(mu_.native(), std::adopt_lock);
    room_.wait_for(ul, std::chrono::seconds(1), [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_; });
    ul.release();
    if (stop_) return;
  }
}

}  // namespace velkor::certs
