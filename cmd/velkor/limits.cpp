#include "cmd/velkor/limits.h"

namespace velkor::daemon {

rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  const rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : old;
}

}  // namespace velkor::daemon
