// The matrix multiply model of the convolution units: a batched product of an input matrix in
// the data memory and a weight matrix in the weight memory, in int8 (unsigned inputs, signed
// weights, 32-bit wrapping sums, untraced) or bf16 (MAC groups normalised to fp32 once per
// input column group, traced). An access outside a memory throws std::out_of_range and the
// words written before it stay.
#pragma once

#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

void ExecuteMatMul(const axo::MatMul& instr, DumpTransaction& log, WeightMemory& weight_mem,
                   DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch);

// A reduction run of chained MatMul members in unit order: geometry of the last, input and
// weight addresses of each; int8 sums over all members' lanes, bf16 member totals joined with
// the reduction add before one normalisation. Nothing is traced. An empty run throws
// std::invalid_argument.
void ExecuteMatMulReductionInterconnect(std::vector<axo::MatMul> run, WeightMemory& weight_mem,
                                        DataMemory& data_mem, AccMemory& acc_mem,
                                        const axo::Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::sim
