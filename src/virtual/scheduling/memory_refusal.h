// The refusal of a subgraph whose buffers its memories cannot hold at once in the order and
// placement the scheduler and the allocator find. The compile driver may then compile fewer
// images of the batch at a time, which holds fewer buffers at once.
#pragma once

#include <stdexcept>

namespace nyra::compile::schedule {

class MemoryRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nyra::compile::schedule
