#include "certs/certificate_store.h"

#include <algorithm>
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
}

std::shared_ptr<const TlsCredential> CertificateStore::lookupWithoutLock(const std::string& host) {
  ReaderLock l(mu_);
  auto it = entries_.find(host);
  return it != entries_.end() ? it->second : nullptr;
}

std::shared_ptr<const TlsCredential> CertificateStore::mintWithoutLock(const std::string& host) {
  if (ca_ == nullptr) return nullptr;
  // Waiting for a slot, and the minting itself (a signature, at worst a key
  // generation), may take milliseconds: another worker serves meanwhile.
  BlockingScope busy;
  {
    MutexLock l(minting_mu_);
    l.Await(slot_free_, [this]() NO_THREAD_SAFETY_ANALYSIS { return running_ < max_mintings_; });
    ++running_;
  }
  // The slot comes free on every way out, a throw (out of memory) included.
  struct SlotRelease {
    CertificateStore* store;
    ~SlotRelease() {
      {
        MutexLock l(store->minting_mu_);
        --store->running_;
      }
      store->slot_free_.notify_one();
    }
  } release{this};
  Result<std::shared_ptr<const TlsCredential>> minted = mint_(*ca_, {host});
  if (minted.ok()) counters::g.certificates_minted.Add();
  return minted.ok() ? std::move(minted).value() : nullptr;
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
  {
    MutexLock l(minting_mu_);
    auto [it, started] = under_way_.try_emplace(host, nullptr);
    if (!started) {
      minting = it->second;
      BlockingScope waiting;
      l.Await(minted_, [&minting] { return minting->done; });
      return minting->credential;
    }
    it->second = minting = std::make_shared<Minting>();
  }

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
