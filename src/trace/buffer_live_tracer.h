// The main library's buffer liveness tracer: copies of buffers, located by (memory, bank), grouped
// by memory. Compiled once into the main library.
#pragma once

#include <tuple>

#include "trace/performance_tracer_live.h"
#include "virtual/memory.h"
#include "virtual/scheduling/instance.h"

extern template class performance_tracer_live<nyra::compile::schedule::Instance,
                                              std::tuple<nyra::compile::Memory, int>,
                                              nyra::compile::Memory, true>;

namespace nyra::compile {
using BufferLiveTracer =
    performance_tracer_live<schedule::Instance, std::tuple<Memory, int>, Memory, true>;
}  // namespace nyra::compile
