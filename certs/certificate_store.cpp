#include "certs/certificate_store.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/counters.h"
#include "runtime/blocking.h"

namespace velkor::certs {

CertificateStore::CertificateStore(std::shared_ptr<const CaPair> ca) : CertificateStore(std::move(ca), Options{}) {}

CertificateStore::CertificateStore(std::shared_ptr<const CaPair> ca, Options options)
    : ca_(std::move(ca)),
      capacity_(options.Capacity),
      mint_(std::move(options.Mint)),
      max_mintings_(options.MaxMintings) {
  if (!mint_) {
    keys_ = std::make_unique<KeyPool>(options.KeyPoolSize);
    KeyPool* keys = keys_.get();
    mint_ = [keys](const CaPair& ca, const std::vector<std::string>& hosts) {
      return mintCertificate(ca, hosts, *keys);
    };
  }
  if (max_mintings_ <= 0) max_mintings_ = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  if (capacity_ > 0) ring_.resize(static_cast<size_t>(capacity_));
  for (int i = 0; i < max_mintings_; ++i) minters_.emplace_back([this] { runMinter(); });
}

CertificateStore::~CertificateStore() {
  {
    MutexLock l(minting_mu_);
    stopping_ = true;
  }
  orders_.notify_all();
  for (auto& t : minters_) t.join();
}

std::shared_ptr<const TlsCredential> CertificateStore::lookupWithoutLock(const std::string& host) {
  ReaderLock l(mu_);
  auto it = entries_.find(host);
  return it != entries_.end() ? it->second : nullptr;
}

void CertificateStore::runMinter() {
  pthread_setname_np(pthread_self(), "velkor-mint");
  // Below the workers: a minting (a signature, at worst a key generation)
  // gets the processor once the clients already being served have had it.
  // Only this thread's nice value changes, by kMintingNice from what it
  // inherited; should that be refused, it mints at the workers' priority.
  const auto self = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(19, nice + kMintingNice));
  for (;;) {
    MintOrder* order = nullptr;
    {
      MutexLock l(minting_mu_);
      // At most max_mintings_ at once, a caller's own minting included.
      l.Await(orders_, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return (stopping_ && queue_.empty()) ||
               (!queue_.empty() && busy_minters_ + (minting_here_ ? 1 : 0) < max_mintings_);
      });
      if (queue_.empty()) return;  // stopping, nothing left to mint
      order = queue_.front();
      queue_.pop_front();
      ++busy_minters_;
    }
    std::shared_ptr<const TlsCredential> credential = mintHere(*order->host);
    MutexLock l(minting_mu_);
    --busy_minters_;
    if (!queue_.empty()) orders_.notify_one();  // another thread may take the next
    order->credential = std::move(credential);
    order->done = true;
    order->wake->Notify();
    order_done_.notify_all();
  }
}

bool CertificateStore::awaitWithoutLock(const WakeFd& wake, std::condition_variable& cv,
                                        const std::function<bool()>& done) {
  for (;;) {
    {
      MutexLock l(minting_mu_);
      if (done()) return true;
    }
    if (wake.Await(-1)) continue;
    // The poll failed (no memory for it): wait a moment holding the thread,
    // then try again. Not for long: what this waits for may be a fiber
    // suspended on this very worker, which only this thread can resume.
    BlockingScope waiting;
    MutexLock l(minting_mu_);
    if (l.AwaitFor(cv, std::chrono::milliseconds(10), [&done]() NO_THREAD_SAFETY_ANALYSIS { return done(); })) {
      return true;
    }
  }
}

std::shared_ptr<const TlsCredential> CertificateStore::mintHere(const std::string& host) {
  try {
    Result<std::shared_ptr<const TlsCredential>> minted = mint_(*ca_, {host});
    if (!minted.ok()) return nullptr;
    counters::g.certificates_minted.Add();
    return std::move(minted).value();
  } catch (...) {
    return nullptr;  // out of memory, say: this minting failed
  }
}

std::shared_ptr<const TlsCredential> CertificateStore::mintWithoutLock(const std::string& host) {
  if (ca_ == nullptr) return nullptr;
  bool here = false;
  {
    MutexLock l(minting_mu_);
    // With nothing else being minted, the caller mints at once: a handoff
    // to a minting thread and back costs a first contact two thread
    // wake-ups. Mintings that come while others are under way (a burst,
    // a flood) go to the minting threads.
    here = queue_.empty() && busy_minters_ == 0 && !minting_here_;
    if (here) minting_here_ = true;
  }
  if (here) {
    struct Done {
      CertificateStore* store;
      ~Done() {
        {
          MutexLock l(store->minting_mu_);
          store->minting_here_ = false;
        }
        store->orders_.notify_one();  // a minting thread may take the next
      }
    } done{this};
    return mintHere(host);
  }
  WakeFd wake;
  if (wake.fd() < 0) return mintHere(host);  // no descriptor to wait on
  MintOrder order;
  order.host = &host;
  order.wake = &wake;
  {
    MutexLock l(minting_mu_);
    queue_.push_back(&order);
  }
  orders_.notify_one();
  // On a worker's fiber the wait suspends the fiber, holding no thread.
  awaitWithoutLock(wake, order_done_, [&order]() NO_THREAD_SAFETY_ANALYSIS { return order.done; });
  MutexLock l(minting_mu_);
  return std::move(order.credential);
}

void CertificateStore::storeWithLock(const std::string& host, std::shared_ptr<const TlsCredential> credential) {
  const size_t slot = static_cast<size_t>(next_slot_);
  if (static_cast<int64_t>(entries_.size()) >= capacity_) entries_.erase(ring_[slot]);
  entries_.emplace(host, std::move(credential));
  ring_[slot] = host;
  if (++next_slot_ >= capacity_) next_slot_ = 0;
}

std::shared_ptr<const TlsCredential> CertificateStore::certificateFor(const std::string& host) {
  if (host.empty()) return nullptr;
  if (capacity_ <= 0) return mintWithoutLock(host);  // nothing kept, nothing to share

  if (auto hit = lookupWithoutLock(host)) return hit;

  // Join the minting of this host if one is under way, else start it.
  std::shared_ptr<Minting> minting;
  std::optional<WakeFd> joiner_wake;  // made only by a caller that joins
  {
    MutexLock l(minting_mu_);
    auto it = under_way_.find(host);
    if (it == under_way_.end()) {
      under_way_.emplace(host, minting = std::make_shared<Minting>());
    } else if (joiner_wake.emplace(); joiner_wake->fd() >= 0) {
      minting = it->second;
      minting->wakers.push_back(&*joiner_wake);
    } else {
      joiner_wake.reset();  // no descriptor to wait on: this caller mints the host itself
    }
  }
  if (joiner_wake) {
    // Waits with the fiber suspended: the minting's own caller may be a
    // fiber suspended on this same worker.
    awaitWithoutLock(*joiner_wake, minted_, [&minting]() NO_THREAD_SAFETY_ANALYSIS { return minting->done; });
    MutexLock l(minting_mu_);
    return minting->credential;
  }
  if (minting == nullptr) return mintWithoutLock(host);

  // Those who joined are told on every way out, a throw included (they then
  // get nothing, as for a failed minting).
  struct Finish {
    CertificateStore* store;
    const std::string& host;
    Minting& minting;
    std::shared_ptr<const TlsCredential> credential;
    ~Finish() {
      {
        MutexLock l(store->minting_mu_);
        minting.credential = credential;
        minting.done = true;
        store->under_way_.erase(host);
        for (const WakeFd* waker : minting.wakers) waker->Notify();
      }
      store->minted_.notify_all();
    }
  } finish{this, host, *minting, nullptr};

  // A minting that ended between the lookup above and the registration has
  // stored its credential by now: it stores before it leaves under_way_.
  finish.credential = lookupWithoutLock(host);
  if (finish.credential == nullptr) {
    finish.credential = mintWithoutLock(host);
    if (finish.credential != nullptr) {  // a failure stores nothing: nothing evicted, slot unchanged
      WriterLock l(mu_);
      storeWithLock(host, finish.credential);
    }
  }
  return finish.credential;
}

}  // namespace velkor::certs
