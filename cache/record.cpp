#include "cache/record.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "http/parse.h"
#include "http/status.h"
#include "http/stream.h"

namespace velkor::cache {
namespace {

constexpr size_t kRecordReadBuffer = 4096;

bool IsChunked(const std::vector<std::string>& te) { return !te.empty() && te[0] == "chunked"; }

// One line per value, names in byte order, skipping names that cannot be
// written so that they read back and, when asked, the framing fields.
void WriteFields(const http::Headers& h, bool exclude_framing, std::string& out) {
  if (exclude_framing) {
    http::AppendHeaderLines(h, out, [](std::string_view name) {
      return !http::IsToken(name) || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
    });
  } else {
    http::AppendHeaderLines(h, out, [](std::string_view name) { return !http::IsToken(name); });
  }
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// A byte stream over a store's record stream, for the buffered reader.
class RecordStream final : public http::Stream {
 public:
  explicit RecordStream(std::unique_ptr<http::BodyReader> body) : body_(std::move(body)) {}
  Result<size_t> ReadSome(char* buf, size_t n) override { return body_->Read(std::span<char>(buf, n)); }
  Status WriteAll(const char*, size_t) override { return Error::Msg("record stream is read-only"); }
  void Close() { body_->Close(); }

 private:
  std::unique_ptr<http::BodyReader> body_;
};

// The body of a stored response: closing it closes the store's stream at
// once, and the end of a chunked body hands its trailers to the response.
class StoredBody final : public http::BodyReader {
 public:
  StoredBody(std::unique_ptr<http::BodyReader> inner, http::Response* owner, std::shared_ptr<RecordStream> stream)
      : inner_(std::move(inner)), owner_(owner), stream_(std::move(stream)) {}
  ~StoredBody() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    auto got = inner_->Read(buf);
    if (got.ok() && *got == 0 && !buf.empty()) ended();
    return got;
  }
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override {
    auto got = inner_->ReadView(max);
    if (got.ok() && got->empty()) ended();
    return got;
  }
  bool Ready() override { return inner_->Ready(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    inner_->Close();
    stream_->Close();
  }
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

 private:
  void ended() {
    if (const http::Headers* trailers = inner_->Trailers()) owner_->trailers = *trailers;
  }

  std::unique_ptr<http::BodyReader> inner_;
  http::Response* owner_;  // the response that holds this body
  std::shared_ptr<RecordStream> stream_;
  bool closed_ = false;
};

// A stored response read through the store's stream of the record.
std::unique_ptr<http::Response> loadFromStream(std::unique_ptr<http::BodyReader> body, const http::Request& request) {
  auto stream = std::make_shared<RecordStream>(std::move(body));
  auto reader = std::make_shared<http::BufferedReader>(stream.get(), kRecordReadBuffer, stream);
  auto resp = http::ReadResponse(reader, request.method);
  if (!resp.ok()) {
    stream->Close();
    return nullptr;
  }
  std::unique_ptr<http::Response> out = std::move(*resp);
  http::Response* owner = out.get();
  out->body = std::make_unique<StoredBody>(std::move(out->body), owner, std::move(stream));
  return out;
}

// The head of a record held in memory, read as loadFromStream reads it. A
// record that does not read, or whose body is not a plain slice of the bytes
// (chunked, or shorter than declared), gets only its kind: loadFromStream
// serves those as it always has.
std::shared_ptr<const ParsedRecord> parseHead(const std::shared_ptr<const std::string>& bytes,
                                              const std::string& method) {
  auto p = std::make_shared<ParsedRecord>();
  p->request_method = method;
  http::MemoryStream stream(bytes);
  auto reader = std::make_shared<http::BufferedReader>(&stream, kRecordReadBuffer);
  auto resp = http::ReadResponse(reader, method);
  if (!resp.ok()) {
    p->kind = ParsedRecord::Kind::kUnreadable;
    return p;
  }
  http::Response& r = **resp;
  p->kind = ParsedRecord::Kind::kStream;
  if (!r.transfer_encoding.empty()) return p;
  p->body_offset = stream.pos() - reader->Buffered().size();
  const size_t available = bytes->size() - p->body_offset;
  if (http::BodyForbidden(r.status, method)) {
    p->body_size = 0;
  } else if (r.content_length >= 0) {
    if (static_cast<uint64_t>(r.content_length) > available) return p;
    p->body_size = static_cast<size_t>(r.content_length);
  } else {
    p->body_size = available;  // the body runs to the end of the record
  }
  p->kind = ParsedRecord::Kind::kSlice;
  p->proto_major = r.proto_major;
  p->proto_minor = r.proto_minor;
  p->status = r.status;
  p->status_text = r.status_text;
  p->headers = std::move(r.headers);
  p->content_length = r.content_length;
  p->close = r.close;
  return p;
}

std::unique_ptr<http::Response> responseFromParsed(const ParsedRecord& p, std::shared_ptr<const std::string> bytes) {
  auto out = std::make_unique<http::Response>();
  out->proto_major = p.proto_major;
  out->proto_minor = p.proto_minor;
  out->status = p.status;
  out->status_text = p.status_text;
  // Room for the fields the caller adds (the hit mark, the session number)
  // without moving the copied ones again.
  auto& entries = out->headers.mutable_entries();
  entries.reserve(p.headers.entries().size() + 4);
  entries.insert(entries.end(), p.headers.entries().begin(), p.headers.entries().end());
  out->content_length = p.content_length;
  out->close = p.close;
  out->request_method = p.request_method;
  out->body = std::make_unique<http::BytesBody>(std::move(bytes), p.body_offset, p.body_size);
  return out;
}

uint64_t StringHeap(const std::string& s) {
  // Short strings live inside the object itself.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

}  // namespace

uint64_t ParsedRecord::Footprint() const {
  uint64_t n = sizeof(ParsedRecord) + StringHeap(request_method) + StringHeap(status_text) +
               headers.entries().capacity() * sizeof(http::Headers::Entry);
  for (const auto& [name, values] : headers.entries()) {
    n += StringHeap(name);
    if (values.size() > 1) n += values.size() * sizeof(std::string);
    for (const auto& v : values) n += StringHeap(v);
  }
  return n;
}

Result<RecordFrame> FrameRecord(const http::Response& answer, std::string_view request_method, uint64_t body_size,
                                const http::Headers* trailers_in) {
  const http::Headers& trailers = trailers_in != nullptr ? *trailers_in : answer.trailers;
  RecordFrame f;
  f.with_body = request_method != "HEAD";
  const bool chunked = IsChunked(answer.transfer_encoding);
  std::string& h = f.head;

  // Status line. The reason is the status text less a leading copy of the
  // code; an answer without one (HTTP/2 has none) gets the standard phrase.
  std::string code = std::to_string(answer.status);
  std::string_view reason = answer.status_text;
  if (reason.size() > code.size() && reason.substr(0, code.size()) == code && reason[code.size()] == ' ') {
    reason.remove_prefix(code.size() + 1);
  }
  if (reason.empty()) reason = http::ReasonPhrase(answer.status);
  char line[64];
  std::snprintf(line, sizeof line, "HTTP/%d.%d %03d ", answer.proto_major, answer.proto_minor, answer.status);
  h += line;
  h += http::CleanHeaderValue(reason);
  h += "\r\n";

  // Framing lines. Without a declared length or the chunked coding the body
  // runs to the end of the record, which "Connection: close" says.
  bool proto_11 = answer.proto_major > 1 || (answer.proto_major == 1 && answer.proto_minor >= 1);
  bool close = answer.close ||
               (answer.content_length < 0 && !chunked && proto_11 && !answer.uncompressed);
  if (close && !http::HasToken(answer.headers.Get("Connection"), "close")) h += "Connection: close\r\n";
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
    if (!trailers.empty()) {
      std::vector<std::string> names;
      for (const auto& e : trailers.entries()) {
        // Names that cannot be written are left out of the section below,
        // so the list leaves them out too.
        if (!http::IsToken(e.first)) continue;
        std::string name = http::CanonicalName(e.first);
        if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
          return Error::Msg("invalid Trailer key " + name);
        }
        names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      h += "Trailer: ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) h += ',';
        h += names[i];
      }
      h += "\r\n";
    }
  } else if (answer.content_length > 0) {
    h += "Content-Length: " + std::to_string(answer.content_length) + "\r\n";
  }

  WriteFields(answer.headers, true, h);
  if (answer.content_length == 0 && !chunked && BodyAllowedForStatus(answer.status)) h += "Content-Length: 0\r\n";
  h += "\r\n";

  if (!f.with_body) return f;
  if (chunked) {
    if (body_size > 0) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(body_size));
      h += size;
      f.tail = "\r\n";
    }
    f.tail += "0\r\n";
    WriteFields(trailers, false, f.tail);
    f.tail += "\r\n";
    return f;
  }
  if (answer.content_length >= 0 && static_cast<uint64_t>(answer.content_length) != body_size) {
    return Error::Msg("ContentLength=" + std::to_string(answer.content_length) + " with Body length " +
                      std::to_string(body_size));
  }
  return f;
}

Result<std::string> writeRecord(const http::Response& answer, std::string_view request_method, std::string_view body) {
  auto f = FrameRecord(answer, request_method, body.size());
  if (!f.ok()) return f.error();
  std::string out = std::move(f->head);
  if (f->with_body) {
    out.append(body);
    out += f->tail;
  }
  return out;
}

std::unique_ptr<http::Response> loadRecord(RecordStore& store, const std::string& key, const http::Request& request) {
  RecordStore::Cached cached = store.GetCached(key);
  if (cached.bytes) {
    std::shared_ptr<const ParsedRecord> parsed = std::move(cached.parsed);
    if (parsed == nullptr || parsed->request_method != request.method) {
      parsed = parseHead(cached.bytes, request.method);
      store.KeepParsed(key, cached.bytes, parsed, parsed->Footprint());
    }
    switch (parsed->kind) {
      case ParsedRecord::Kind::kSlice:
        return responseFromParsed(*parsed, std::move(cached.bytes));
      case ParsedRecord::Kind::kUnreadable:
        return nullptr;
      case ParsedRecord::Kind::kStream:
        break;
    }
    // Read as a stream, as from a file.
    return loadFromStream(std::make_unique<http::BytesBody>(std::move(cached.bytes)), request);
  }
  auto body = store.GetStream(key);
  if (!body) return nullptr;
  return loadFromStream(std::move(body), request);
}

std::unique_ptr<http::Response> gatewayTimeoutResponse(const http::Request& request) {
  static const auto kBytes = std::make_shared<const std::string>("HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  auto stream = std::make_shared<http::MemoryStream>(kBytes);
  auto reader = std::make_shared<http::BufferedReader>(stream.get(), kRecordReadBuffer, stream);
  auto resp = http::ReadResponse(reader, request.method);
  // The bytes are fixed and well formed.
  return resp.ok() ? std::move(*resp) : nullptr;
}

namespace {

// The hop-by-hop names of a 304: the fixed ones and those its "Connection"
// lists, in canonical form: the 304's own field where it is still there, and
// the values the upstream client took off it. A set, since an answer may
// list many.
std::set<std::string> hopByHopNames(const http::Headers& not_modified, const std::vector<std::string>& connection) {
  std::set<std::string> hop = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                               "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade"};
  auto listed = [&hop](std::string_view conn) {
    size_t start = 0;
    while (start <= conn.size()) {
      size_t comma = conn.find(',', start);
      if (comma == std::string_view::npos) comma = conn.size();
      std::string_view piece = conn.substr(start, comma - start);
      start = comma + 1;
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) hop.insert(http::CanonicalName(piece));
    }
  };
  listed(not_modified.Get("Connection"));
  for (const auto& value : connection) listed(value);
  return hop;
}

}  // namespace

std::vector<std::string> endToEndNames(const http::Headers& not_modified, const std::vector<std::string>& connection) {
  const std::set<std::string> hop = hopByHopNames(not_modified, connection);
  std::vector<std::string> out;
  for (const auto& e : not_modified.entries()) {
    if (!hop.contains(e.first)) out.push_back(e.first);
  }
  return out;
}

void MergeNotModified(http::Response& stored, const http::Response& not_modified) {
  // Each end-to-end field of the 304 replaces the stored one of its name
  // and comes after the stored fields it leaves, in the 304's order. The
  // stored fields go in one pass, however many the 304 names.
  const std::vector<std::string> names = endToEndNames(not_modified.headers, not_modified.connection);
  if (names.empty()) return;
  const std::set<std::string> hop = hopByHopNames(not_modified.headers, not_modified.connection);
  stored.headers.DelIf([&](const std::string& name) {
    return not_modified.headers.Has(name) && !hop.contains(http::CanonicalName(name));
  });
  for (const auto& name : names) {
    for (const auto& v : not_modified.headers.Values(name)) stored.headers.Add(name, v);
  }
}

}  // namespace velkor::cache
