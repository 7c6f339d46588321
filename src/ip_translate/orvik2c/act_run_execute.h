// The int8 runs of the activation units: the requantising pipeline, bilinear scaling and max
// pooling, over the unit's parameter tables. The pipeline and the scaling compare every result
// byte with the reference tensor of the location when reference buffers are given: a
// difference is reported on standard error and throws std::runtime_error "Output mismatch found
// during execution", the elements before it written. Every access outside a memory, a table or
// a reference throws std::out_of_range.
#pragma once

#include <cstdint>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/reference_index.h"
#include "ip_translate/orvik2c/tile_move_execute.h"
#include "ir/location.h"

namespace nyra::sim {
inline namespace orvik2c {

// The IP's requantisation: (x * m, shifted left by a positive s) rounded and shifted right by
// 26 - s (s negative) or 26, at most 63 places.
int64_t Rq(int64_t x, int32_t m, int8_t s);
// Limits to -256 .. 255.
int64_t Clamp9(int64_t y);

void ExecuteI8RunPipeline(const axo::RunPipeline& instr, DumpTransaction& log,
                          const ActState& state, const AccMemory& acc_mem, DataMemory& data_mem,
                          const ReferenceBuffers& buffers, const debug::Location& location,
                          const ReferenceShapes& shapes, int channels,
                          cpu::Isa isa = cpu::KernelIsa());
// A scale precision above 14 throws std::invalid_argument.
void ExecuteI8RunScale(const axo::RunScale& instr, DumpTransaction& log, const ActState& state,
                       DataMemory& data_mem, const ReferenceBuffers& buffers,
                       const debug::Location& location, const ReferenceShapes& shapes,
                       int channels);
void ExecuteI8RunMaxPool(const axo::RunMaxPool& instr, DumpTransaction& log, DataMemory& data_mem,
                         int channels);

}  // namespace orvik2c
}  // namespace nyra::sim
