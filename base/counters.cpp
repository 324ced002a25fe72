#include "base/counters.h"

namespace velkor::counters {

Figures g;

}  // namespace velkor::counters
