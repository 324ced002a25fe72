#include "upstream/h2_origin.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace velkor::upstream::testing {
namespace {

struct StreamState {
  H2Request req;
  H2Response resp;
  size_t sent = 0;
};

struct SessionState {
  Conn* conn = nullptr;
  std::function<H2Response(const H2Request&)> respond;
  std::map<int32_t, StreamState> streams;
};

ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* s = static_cast<SessionState*>(user);
  if (!s->conn->Write(std::string(reinterpret_cast<const char*>(data), len)).ok()) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(len);
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<SessionState*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->streams[frame->hd.stream_id] = StreamState{};
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<SessionState*>(user);
  auto it = s->streams.find(frame->hd.stream_id);
  if (it == s->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  H2Request& r = it->second.req;
  if (n == ":method") {
    r.method = v;
  } else if (n == ":path") {
    r.path = v;
  } else if (n == ":authority") {
    r.authority = v;
  } else if (!n.empty() && n[0] != ':') {
    r.headers.emplace_back(n, v);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<SessionState*>(user);
  auto it = s->streams.find(stream_id);
  if (it != s->streams.end()) it->second.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto* s = static_cast<SessionState*>(user);
  auto it = s->streams.find(stream_id);
  if (it == s->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  StreamState& st = it->second;
  size_t n = std::min(length, st.resp.body.size() - st.sent);
  std::memcpy(buf, st.resp.body.data() + st.sent, n);
  st.sent += n;
  if (st.sent == st.resp.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<SessionState*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = s->streams.find(frame->hd.stream_id);
  if (it == s->streams.end()) return 0;
  StreamState& st = it->second;
  st.resp = s->respond(st.req);
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(st.resp.status)}};
  for (const auto& [n, v] : st.resp.headers) {
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    fields.emplace_back(lower, v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &readBody;
  const bool no_body = st.req.method == "HEAD" || st.resp.body.empty();
  nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), no_body ? nullptr : &provider);
  return 0;
}

int onClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  static_cast<SessionState*>(user)->streams.erase(stream_id);
  return 0;
}

}  // namespace

TestOrigin::Handler ServeH2(std::function<H2Response(const H2Request&)> respond) {
  return [respond](Conn& conn) {
    SessionState state;
    state.conn = &conn;
    state.respond = respond;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &onSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onClose);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, &state);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    char buf[16 * 1024];
    for (;;) {
      if (nghttp2_session_send(session) != 0) break;
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      auto got = conn.reader().Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) break;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), *got) < 0) break;
    }
    nghttp2_session_del(session);
  };
}

}  // namespace velkor::upstream::testing
