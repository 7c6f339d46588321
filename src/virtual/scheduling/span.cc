// Construction and printing of cycle spans.
#include "virtual/scheduling/span.h"

#include <glog/logging.h>

#include <cstdlib>

namespace nyra::compile::schedule {

void Span::FailReversed(int64_t s, int64_t e) {
  CHECK(s <= e);
  // Only called with s > e, where the check has ended the process already.
  std::abort();
}

std::ostream& operator<<(std::ostream& os, const Span& span) {
  return os << "[" << span.start << "," << span.end << "]";
}

}  // namespace nyra::compile::schedule
