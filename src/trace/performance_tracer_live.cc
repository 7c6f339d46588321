// The trace's memory names and the main library's compiled buffer liveness tracer.
#include "trace/performance_tracer_live.h"

#include "trace/buffer_live_tracer.h"

namespace nyra::compile {

// Supplies the memory names that the liveness trace prints as node labels and in its bank labels,
// and holds the tracer's one explicit instantiation.
std::ostream& operator<<(std::ostream& os, Memory m) {
  switch (m) {
    case Memory::DATA_MEM:
      return os << "DATA_M";
    case Memory::WEIGHT_MEM:
      return os << "WEIGHT_M";
    case Memory::CODE_MEM:
      return os << "CODE_M";
    case Memory::ACC_MEM:
      return os << "ACC_M";
    case Memory::DDR_MEM:
      return os << "DDR_DATA_M";
  }
  return os << "???";
}

}  // namespace nyra::compile

// Matches the extern declaration in buffer_live_tracer.h, whose includers link to this copy; it
// stays at global scope, like the template.
template class performance_tracer_live<nyra::compile::schedule::Instance,
                                       std::tuple<nyra::compile::Memory, int>,
                                       nyra::compile::Memory, true>;
