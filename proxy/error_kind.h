// The closed set of failure classes the proxy service reports to its error
// hook, and the where-labels that go with them.
#pragma once

namespace velkor::proxy {

enum class ErrorKind {
  kHttpVersionNotSupported,
  kHijackingNotSupported,
  kTlsSignHost,
  kResponseWrite,
  kTlsHandshake,
  kRequestRead,
  kAbsoluteUrlAfterConnect,
  kRoundTrip,
  kPanic,
  kUnsupportedTransferEncoding,  // only ever the cause of a failed write
  kRemoteConnect,  // never raised: every tunnel is intercepted
};

inline const char* ErrorKindText(ErrorKind k) {
  switch (k) {
    case ErrorKind::kHttpVersionNotSupported: return "http version not supported";
    case ErrorKind::kHijackingNotSupported: return "hijacking not supported";
    case ErrorKind::kTlsSignHost: return "TLS sign host";
    case ErrorKind::kResponseWrite: return "response write";
    case ErrorKind::kTlsHandshake: return "TLS handshake";
    case ErrorKind::kRequestRead: return "request read";
    case ErrorKind::kAbsoluteUrlAfterConnect: return "absolute URL after CONNECT";
    case ErrorKind::kRoundTrip: return "round trip";
    case ErrorKind::kPanic: return "panic";
    case ErrorKind::kUnsupportedTransferEncoding: return "unsupported transfer encoding";
    case ErrorKind::kRemoteConnect: return "remote connect";
  }
  return "";
}

}  // namespace velkor::proxy
