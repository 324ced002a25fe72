#include "cmd/velkor/hooks.h"

#include "base/log.h"

namespace velkor::daemon {

std::string ErrorLine(const std::string& where, proxy::ErrorKind kind, const Error* cause) {
  return "ERR: " + where + ": " + proxy::ErrorKindText(kind) + " [" + (cause ? cause->text : "%!s(<nil>)") + "]";
}

std::string ResponseLine(const http::Request& r, const std::string& counter, bool cached) {
  // One line per answer: built in one buffer.
  std::string line;
  line.reserve(64 + r.method.size() + r.url.host.size() + r.url.path.size() + r.url.query.size() + counter.size());
  line += "Responce: ";
  line += r.method;
  line += ' ';
  r.url.AppendRedacted(line);
  line += ' ';
  line += counter;
  line += cached ? " cached" : " direct";
  return line;
}

void OnError(proxy::RequestContext&, const std::string& where, proxy::ErrorKind kind, const Error* cause) {
  LogLine(ErrorLine(where, kind, cause));
}

std::pair<proxy::TunnelDecision, std::string> OnConnect(proxy::RequestContext&, const std::string& host) {
  return {proxy::TunnelDecision::kIntercept, host};
}

void OnResponse(proxy::RequestContext& ctx, http::Request& r, http::Response& resp) {
  // The counter as it is now, which may already count requests that arrived
  // after this one: that is the value users see.
  std::string counter = std::to_string(ctx.service.session_counter());
  resp.headers.Set("X-Session-No", counter);
  bool cached = !resp.headers.Get("X-From-Cache").empty();
  LogLine(ResponseLine(r, counter, cached));
}

void InstallHooks(proxy::ProxyService& service) {
  service.SetErrorHook(OnError);
  service.SetConnectHook(OnConnect);
  service.SetResponseHook(OnResponse);
}

}  // namespace velkor::daemon
