// The bf16 runs of the activation units: bilinear scaling of a bf16 tile, and the pipeline that
// takes accumulator results through scale, bias, sign flips, a second operand, an offset, the
// approximated functions, a multiplier and a residual add. Both write bf16 results into the
// data memory and compare each with the location's reference tensor when reference buffers are
// given: a difference is reported on standard error and throws std::runtime_error "Output
// mismatch found during execution", the elements before it written. Every access outside a
// memory, a table or a reference throws std::out_of_range.
#pragma once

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

// Writes nothing with fewer than two channels. `isa` chooses the vector forms of the sums, which
// give the same words on every instruction set.
void ExecuteRunScaleBf16(const ActState& state, const axo::RunScale& instr, DumpTransaction& log,
                         DataMemory& data_mem, const ReferenceBuffers& buffers, int channels,
                         const debug::Location& location, ReferenceShapes shapes,
                         cpu::Isa isa = cpu::KernelIsa());
// Writes nothing with fewer than two channels. `isa` chooses the vector forms of the untraced,
// unchecked run, which give the same words on every instruction set.
void ExecuteBf16RunPipeline(const axo::RunPipelineBf16& instr, DumpTransaction& log,
                            ActState& state, AccMemory& acc_mem, DataMemory& data_mem,
                            const ReferenceBuffers& buffers, const debug::Location& location,
                            const ReferenceShapes& shapes, int channels,
                            cpu::Isa isa = cpu::KernelIsa());

// The matrix path's activation run: blocks of channels / 2 bf16 values from the accumulator
// (or the weight memory), through scale, bias, sign flips, a second input from the data
// memory, an offset, the approximated functions, a multiplier and a residual add, into the
// data memory (or the weight memory when dest_mem_type is not 0). Checked against the
// location's reference tensor when reference buffers hold it.
void ExecuteMatMulRunPipeline(const axo::MatMulRunPipeline& instr, DumpTransaction& log,
                              ActState& state, AccMemory& acc_mem, DataMemory& data_mem,
                              WeightMemory& weight_mem, const ReferenceBuffers& buffers,
                              const debug::Location& location, const ReferenceShapes& shapes,
                              int lanes);

}  // namespace orvik2c
}  // namespace nyra::sim
