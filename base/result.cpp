#include "base/result.h"

#include <cctype>
#include <cstring>

namespace velkor {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Error::NetOp(const std::string& op, int errnum) {
  Error e{ErrorCode::kNetOp, op + ": " + ErrnoText(errnum), errnum, nullptr};
  return e;
}

Error Error::Sys(const std::string& op, int errnum) {
  return Error{ErrorCode::kOther, op + ": " + ErrnoText(errnum), errnum, nullptr};
}

Error Error::Wrap(const std::string& prefix, Error inner) {
  std::string text = prefix + ": " + inner.text;
  return Error{ErrorCode::kWrapped, std::move(text), 0, std::make_shared<const Error>(std::move(inner))};
}

}  // namespace velkor
