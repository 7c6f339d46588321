// The empty state of a solution.
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule {

Solution::Solution() { non_conv_unit_of.set_empty_key(InstrId{0}); }

}  // namespace nyra::compile::schedule
