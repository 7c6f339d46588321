// Construction and printing of cycle spans.
#include "virtual/scheduling/span.h"

#include <glog/logging.h>

namespace nyra::compile::schedule {

Span::Span(int64_t s, int64_t e, bool temporary) : start(s), end(e), temporary(temporary) {
  CHECK(s <= e);
}

std::ostream& operator<<(std::ostream& os, const Span& span) {
  return os << "[" << span.start << "," << span.end << "]";
}

}  // namespace nyra::compile::schedule
