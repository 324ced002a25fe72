// The daemon's share of open descriptors. Every client connection, waiting
// ones included, holds one, and so does each pooled upstream connection;
// the soft limit a login shell hands down (often 1,024) would refuse
// clients long before the hard limit the system allows.
#pragma once

#include <sys/resource.h>

namespace velkor::daemon {

// Raises the soft limit on open descriptors to the hard limit. Returns the
// soft limit in force afterwards (the old one when raising was refused).
rlim_t RaiseDescriptorLimit();

}  // namespace velkor::daemon
