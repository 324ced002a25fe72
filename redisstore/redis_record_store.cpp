#include "redisstore/redis_record_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "redisstore/endpoints.h"
#include "redisstore/local_cache.h"

namespace velkor::redisstore {

namespace {

constexpr size_t kHeadLine = 72;  // "VK1 " gen(32) ' ' size(16) ' ' pieces(8) ' ' keylen(8) '\n'
constexpr size_t kGenChars = 32;
constexpr size_t kGenPrefix = 4 + kGenChars;  // what a hit compares: "VK1 " and the generation

// Switches a key's head to a new generation, atomically: every piece of
// the new generation must still be there (a slow writer's pieces may have
// expired); they become persistent, the pieces of the generation replaced
// get an expiry, and the head is set. When a piece is missing, the head is
// deleted instead: the older record must not answer in the place of the
// newer one. Gives 1 when switched, 0 when deleted.
// KEYS[1] head; ARGV: new head, piece prefix, generation, piece count,
// expiry of the replaced pieces (ms).
constexpr char kSwitchScript[] = R"lua(
local head, prefix, gen, n, ttl = KEYS[1], ARGV[2], ARGV[3], tonumber(ARGV[4]), ARGV[5]
local function expire_old()
  local old = redis.call('GETRANGE', head, 0, 71)
  if #old == 72 and string.sub(old, 1, 4) == 'VK1 ' then
    local og = string.sub(old, 5, 36)
    local on = tonumber(string.sub(old, 55, 62), 16) or 0
    if og ~= gen then
      for i = 0, on - 1 do redis.call('PEXPIRE', prefix .. og .. ':' .. i, ttl) end
    end
  end
end
for i = 0, n - 1 do
  if redis.call('EXISTS', prefix .. gen .. ':' .. i) == 0 then
    expire_old()
    redis.call('DEL', head)
    return 0
  end
end
for i = 0, n - 1 do redis.call('PERSIST', prefix .. gen .. ':' .. i) end
expire_old()
redis.call('SET', head, ARGV[1])
return 1
)lua";

// Deletes a key's head; its pieces get an expiry, so that readers already
// streaming them can finish. KEYS[1] head; ARGV: piece prefix, expiry (ms).
constexpr char kDeleteScript[] = R"lua(
local head, prefix, ttl = KEYS[1], ARGV[1], ARGV[2]
local old = redis.call('GETRANGE', head, 0, 71)
if #old == 72 and string.sub(old, 1, 4) == 'VK1 ' then
  local og = string.sub(old, 5, 36)
  local on = tonumber(string.sub(old, 55, 62), 16) or 0
  for i = 0, on - 1 do redis.call('PEXPIRE', prefix .. og .. ':' .. i, ttl) end
end
return redis.call('DEL', head)
)lua";

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 0xf];
  }
  return s;
}

// A new generation: 128 random bits, so two writers never pick the same.
std::string NewGeneration() {
  unsigned char b[kGenChars / 2];
  if (RAND_bytes(b, sizeof(b)) != 1) return "";
  return Hex(b, sizeof(b));
}

std::string Tag(const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    // Cannot happen with a working OpenSSL; a fixed tag would still be a
    // correct (if crowded) layout, since the head names its cache key.
    return "0";
  }
  return Hex(md, 16);
}

std::string MakeHead(const std::string& gen, uint64_t size, uint32_t pieces, const std::string& key) {
  char line[kHeadLine + 1];
  std::snprintf(line, sizeof(line), "VK1 %s %016llx %08x %08x\n", gen.c_str(), static_cast<unsigned long long>(size),
                pieces, static_cast<unsigned>(key.size()));
  return std::string(line, kHeadLine) + key;
}

struct Head {
  std::string gen;
  uint64_t size = 0;
  uint32_t pieces = 0;
  std::string_view inline_body;
};

template <class T>
bool ParseHex(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The head of `key`, or nullopt when `bytes` is no head of it (another
// format, or another cache key under the same tag).
std::optional<Head> ParseHead(std::string_view bytes, const std::string& key) {
  if (bytes.size() < kHeadLine || bytes.substr(0, 4) != "VK1 " || bytes[kHeadLine - 1] != '\n') return std::nullopt;
  Head h;
  uint32_t key_len = 0;
  h.gen = std::string(bytes.substr(4, kGenChars));
  if (!ParseHex(bytes.substr(37, 16), &h.size) || !ParseHex(bytes.substr(54, 8), &h.pieces) ||
      !ParseHex(bytes.substr(63, 8), &key_len)) {
    return std::nullopt;
  }
  if (key_len != key.size() || bytes.substr(kHeadLine, key_len) != key) return std::nullopt;
  std::string_view rest = bytes.substr(kHeadLine + key_len);
  if (h.pieces == 0) {
    if (rest.size() != h.size) return std::nullopt;
    h.inline_body = rest;
  } else if (!rest.empty() || h.size == 0) {
    return std::nullopt;
  }
  return h;
}

std::string PieceKey(const std::string& prefix, const std::string& gen, uint64_t i) {
  return prefix + gen + ":" + std::to_string(i);
}

// Reads from `source` until `buf` holds `target` bytes or the source ends.
Result<bool> Fill(http::BodyReader& source, std::string& buf, size_t target) {
  while (buf.size() < target) {
    size_t had = buf.size();
    buf.resize(target);
    auto got = source.Read(std::span<char>(buf.data() + had, target - had));
    if (!got.ok()) return got.error();
    buf.resize(had + *got);
    if (*got == 0) return true;  // the end
  }
  return false;
}

}  // namespace

struct RedisRecordStore::Shared {
  Shared(std::shared_ptr<ClusterClient> c, RedisStoreOptions o)
      : client(std::move(c)), opts(o), local(o.LocalBytes, o.LocalRecordBytes) {}
  Clock::time_point deadline() const { return Clock::now() + opts.CallTimeout; }

  // Whether the key's head still names generation `gen`: nullopt when Redis
  // could not say.
  std::optional<bool> sameGeneration(const std::string& key, const std::string& gen, Clock::time_point deadline) {
    const std::string head = HeadKey(key);
    auto r = client->Command(head, {"GETRANGE", head, "0", std::to_string(kGenPrefix - 1)}, deadline);
    if (!r.ok() || (*r)->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string_view((*r)->str, (*r)->len) == "VK1 " + gen;
  }

  // The local copy of the key when it is still the current generation.
  std::optional<LocalCache::Hit> localHit(const std::string& key, bool* failed, Clock::time_point deadline) {
    *failed = false;
    auto hit = local.Find(key);
    if (!hit) return std::nullopt;
    auto same = sameGeneration(key, hit->gen, deadline);
    if (!same) {
      *failed = true;
      return std::nullopt;
    }
    if (!*same) {
      local.DropGeneration(key, hit->gen);
      return std::nullopt;
    }
    return hit;
  }

  const std::shared_ptr<ClusterClient> client;
  const RedisStoreOptions opts;
  LocalCache local;
  std::atomic<uint64_t> pieces_read{0};
};

namespace {

// A record of pieces, read one piece at a time as the reader asks: the
// piece at hand is the only part of the record held, unless the record is
// small enough for the local cache, which gets a copy at the end.
class PieceReader final : public http::BodyReader {
 public:
  PieceReader(std::shared_ptr<RedisRecordStore::Shared> s, std::string key, Head head, ReplyPtr first)
      : s_(std::move(s)),
        key_(std::move(key)),
        prefix_(RedisRecordStore::PiecePrefix(key_)),
        head_(std::move(head)),
        piece_(std::move(first)),
        next_(1) {
    if (head_.size <= s_->local.record_max()) copy_.reserve(head_.size);
    copying_ = head_.size <= s_->local.record_max();
  }

  bool CanView() const override { return true; }

  Result<std::string_view> ReadView(size_t max) override {
    if (at_ == len()) {
      if (next_ >= head_.pieces) return finish();
      if (auto s = fetch(); !s.ok()) return s.error();
    }
    size_t take = std::min(max, len() - at_);
    std::string_view v(piece_->str + at_, take);
    at_ += take;
    if (copying_) copy_.append(v);
    return v;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    auto v = ReadView(buf.size());
    if (!v.ok()) return v.error();
    if (!v->empty()) std::memcpy(buf.data(), v->data(), v->size());  // the end's view has no data pointer
    return v->size();
  }

 private:
  size_t len() const { return piece_ ? piece_->len : 0; }

  Status fetch() {
    const std::string k = PieceKey(prefix_, head_.gen, next_);
    auto r = s_->client->Command(k, {"GET", k}, s_->deadline());
    if (!r.ok()) return Error::Wrap("record piece " + std::to_string(next_), r.error());
    if ((*r)->type != REDIS_REPLY_STRING || (*r)->len == 0 || delivered() + (*r)->len > head_.size) {
      // Expired or evicted since the head was read: the record cannot be
      // served whole, and nothing of another version may follow.
      return Error::Msg("record piece " + std::to_string(next_) + " is gone");
    }
    done_ += len();
    piece_ = std::move(*r);
    at_ = 0;
    ++next_;
    s_->pieces_read.fetch_add(1);
    return Status::Ok();
  }

  uint64_t delivered() const { return done_ + len(); }

  Result<std::string_view> finish() {
    if (delivered() != head_.size) return Error::Msg("record shorter than its head says");
    if (copying_) {
      copying_ = false;
      s_->local.Insert(key_, head_.gen, std::make_shared<const std::string>(std::move(copy_)));
    }
    return std::string_view();
  }

  std::shared_ptr<RedisRecordStore::Shared> s_;
  std::string key_;
  std::string prefix_;
  Head head_;
  ReplyPtr piece_;
  uint64_t next_;
  size_t at_ = 0;
  uint64_t done_ = 0;  // bytes of the pieces before the one at hand
  bool copying_ = false;
  std::string copy_;
};

}  // namespace

RedisRecordStore::RedisRecordStore(std::shared_ptr<ClusterClient> client, RedisStoreOptions options)
    : s_(std::make_shared<Shared>(std::move(client), options)) {}

RedisRecordStore::~RedisRecordStore() = default;

std::string RedisRecordStore::HeadKey(const std::string& key) { return "velkor:{" + Tag(key) + "}"; }

std::string RedisRecordStore::PiecePrefix(const std::string& key) { return HeadKey(key) + ":"; }

Clock::time_point RedisRecordStore::deadline() const { return s_->deadline(); }

uint64_t RedisRecordStore::PiecesReadForTest() const { return s_->pieces_read.load(); }

uint64_t RedisRecordStore::LocalBytesForTest() const { return s_->local.Bytes(); }

std::unique_ptr<http::BodyReader> RedisRecordStore::GetStream(const std::string& key) {
  // One time limit for the whole lookup, up to the first piece.
  const Clock::time_point limit = deadline();
  bool failed = false;
  if (auto hit = s_->localHit(key, &failed, limit)) return std::make_unique<http::BytesBody>(std::move(hit->bytes));
  if (failed) return nullptr;
  const std::string head_key = HeadKey(key);
  auto r = s_->client->Command(head_key, {"GET", head_key}, limit);
  if (!r.ok() || (*r)->type != REDIS_REPLY_STRING) return nullptr;
  auto head = ParseHead(std::string_view((*r)->str, (*r)->len), key);
  if (!head) return nullptr;
  if (head->pieces == 0) {
    auto bytes = std::make_shared<const std::string>(head->inline_body);
    s_->local.Insert(key, head->gen, bytes);
    return std::make_unique<http::BytesBody>(std::move(bytes));
  }
  // The first piece before the stream is handed out: a record whose pieces
  // are gone is a miss, not a failure after the answer began.
  const std::string first_key = PieceKey(PiecePrefix(key), head->gen, 0);
  auto first = s_->client->Command(first_key, {"GET", first_key}, limit);
  if (!first.ok() || (*first)->type != REDIS_REPLY_STRING || (*first)->len == 0 || (*first)->len > head->size) {
    return nullptr;
  }
  s_->pieces_read.fetch_add(1);
  return std::make_unique<PieceReader>(s_, key, std::move(*head), std::move(*first));
}

std::shared_ptr<const std::string> RedisRecordStore::Get(const std::string& key) {
  bool failed = false;
  if (auto hit = s_->localHit(key, &failed, deadline())) return std::move(hit->bytes);
  if (failed) return nullptr;
  auto stream = GetStream(key);
  if (!stream) return nullptr;
  auto all = http::ReadAll(*stream, SIZE_MAX);
  if (!all.ok()) return nullptr;
  return std::make_shared<const std::string>(std::move(*all));
}

cache::RecordStore::Cached RedisRecordStore::GetCached(const std::string& key) {
  bool failed = false;
  auto hit = s_->localHit(key, &failed, deadline());
  if (!hit) return {};
  return Cached{std::move(hit->bytes), std::move(hit->parsed)};
}

void RedisRecordStore::KeepParsed(const std::string& key, const std::shared_ptr<const std::string>& bytes,
                                  std::shared_ptr<const cache::ParsedRecord> parsed, uint64_t size) {
  s_->local.Attach(key, bytes, std::move(parsed), size);
}

void RedisRecordStore::Set(const std::string& key, std::string_view record) {
  http::ViewBody source(record);
  write(key, source, record.size() <= s_->opts.LocalRecordBytes ? &record : nullptr);
}

void RedisRecordStore::SetStream(const std::string& key, http::BodyReader& source) { write(key, source, nullptr); }

void RedisRecordStore::Delete(const std::string& key) {
  s_->local.Drop(key);
  deleteHead(key, deadline());
}

void RedisRecordStore::deleteHead(const std::string& key, Clock::time_point deadline) {
  const std::string head = HeadKey(key);
  const std::string prefix = PiecePrefix(key);
  const std::string ttl = std::to_string(s_->opts.ReplacedTtl.count());
  (void)s_->client->Command(head, {"EVAL", kDeleteScript, "1", head, prefix, ttl}, deadline);
}

bool RedisRecordStore::write(const std::string& key, http::BodyReader& source, const std::string_view* whole) {
  const RedisStoreOptions& o = s_->opts;
  s_->local.Drop(key);
  const std::string gen = NewGeneration();
  const std::string head_key = HeadKey(key);
  const std::string prefix = PiecePrefix(key);
  auto fail = [&] {
    deleteHead(key, deadline());
    return false;
  };
  if (gen.empty()) return fail();

  std::string buf;
  auto ended = Fill(source, buf, static_cast<size_t>(o.InlineBytes) + 1);
  if (!ended.ok()) return fail();
  uint64_t size = buf.size();
  uint32_t pieces = 0;
  std::string head;
  if (*ended) {
    head = MakeHead(gen, size, 0, key);
    head += buf;
  } else {
    const std::string ttl = std::to_string(o.PendingTtl.count());
    size = 0;
    for (;;) {
      ended = Fill(source, buf, static_cast<size_t>(o.PieceBytes));
      if (!ended.ok()) return fail();
      if (!buf.empty()) {
        const std::string k = PieceKey(prefix, gen, pieces);
        auto r = s_->client->Command(k, {"SET", k, buf, "PX", ttl}, deadline());
        if (!r.ok() || (*r)->type != REDIS_REPLY_STATUS) return fail();
        ++pieces;
        size += buf.size();
        buf.clear();
      }
      if (*ended) break;
    }
    head = MakeHead(gen, size, pieces, key);
  }
  auto r = s_->client->Command(head_key,
                               {"EVAL", kSwitchScript, "1", head_key, head, prefix, gen, std::to_string(pieces),
                                std::to_string(o.ReplacedTtl.count())},
                               deadline());
  if (!r.ok()) return fail();
  if ((*r)->type != REDIS_REPLY_INTEGER || (*r)->integer != 1) return false;  // the script deleted the head
  if (whole != nullptr) s_->local.Insert(key, gen, std::make_shared<const std::string>(*whole));
  return true;
}

Result<std::shared_ptr<cache::RecordStore>> OpenRedisRecordStore(const std::string& value, int line_fd) {
  auto seeds = ParseRedisUrl(value);
  if (!seeds.ok()) return Error::Of(ErrorCode::kMalformed, "VELKOR_REDIS=\"" + value + "\": " + seeds.error().text);
  ClusterOptions copts;
  copts.Seeds = std::move(*seeds);
  auto client = std::make_shared<ClusterClient>(std::move(copts));
  client->StartWarmUp(std::chrono::seconds(5));
  std::shared_ptr<cache::RecordStore> store = std::make_shared<RedisRecordStore>(std::move(client));
  std::string line = "redis cache:  " + value + "\n";
  (void)!::write(line_fd, line.data(), line.size());
  return store;
}

}  // namespace velkor::redisstore
