// The depthwise convolution models of the depthwise units, in int8 (32-bit integer
// accumulators) and bf16 (fp32 accumulators through the IP's MAC groups). The slow form takes
// one kernel tap per step, the fast form a group of taps of one kernel row (8 in int8, 4 in
// bf16). A step's contribution is set into the accumulator at the kernel's first step unless
// the instruction accumulates, and added otherwise; each step is traced with its contribution.
// An access outside a memory throws std::out_of_range and the words written before it stay.
#pragma once

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

// The bf16 MAC normalisation parameters: ceil(log2(channels / 2)) and
// ceil(log2(convolution_unit_count)), in single precision.
int32_t MacParameterA(const axo::Arch& arch);
int32_t MacParameterB(const axo::Arch& arch);

void ExecuteBf16ConvDwFast(const axo::DepthwiseConv& instr, DumpTransaction& log,
                           WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                           const axo::Arch& arch);
void ExecuteBf16ConvDwSlow(const axo::DepthwiseConv& instr, DumpTransaction& log,
                           WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                           const axo::Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::sim
