// The bf16 pooling, channel maximum and int8/bf16 conversion runs of the activation units.
// Max pooling and conversion compare every result with the location's reference tensor when
// reference buffers are given: a difference is reported on standard error and throws
// std::runtime_error "Output mismatch found during execution", the elements before it written.
// Every memory access outside a lane or past a lane's end throws std::out_of_range.
#pragma once

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/reference_index.h"
#include "ip_translate/orvik2c/tile_move_execute.h"
#include "ir/location.h"

namespace nyra::sim {
inline namespace orvik2c {

// Two-dimensional max pooling of bf16 lanes with padding; the result never falls below 0xFF7F
// and always goes to the data memory.
void ExecuteBf16MaxPool(const axo::RunMaxPoolBf16& instr, DumpTransaction& log,
                        DataMemory& data_mem, const ReferenceBuffers& buffers,
                        const debug::Location& location, const ReferenceShapes& shapes, int lanes);

// The maximum over the channel groups of each position, written to every bf16 lane. Lanes past
// input_width in the last group count as -infinity; no input channel gives +0.
void ExecuteBf16RunMax(const axo::RunMaxBf16& instr, DumpTransaction& log, DataMemory& data_mem,
                       WeightMemory& weight_mem, const ReferenceBuffers& buffers,
                       const debug::Location& location, int lanes);

// int8 to bf16 ((q + zero point) x scale) or bf16 to int8 (v x scale + zero point, saturated)
// with the per-lane tables of the conversion setup; ch_half moves the 8-bit side to the upper
// half of the lanes.
void ExecuteRunConversion(const axo::RunConversion& instr, DumpTransaction& log,
                          const ActState& state, DataMemory& data_mem, WeightMemory& weight_mem,
                          int lanes, const debug::Location& location,
                          const ReferenceBuffers& buffers, const ReferenceShapes& shapes);

}  // namespace orvik2c
}  // namespace nyra::sim
