// The bf16 convolution models of the convolution units: plain (any kernel, packed weights
// through the weight decompressor), small-channel, transposed, and a reduction chain. Input
// channels go four at a time through the IP's MAC group; the groups of one output element and
// kernel tap are summed in the wide MAC accumulator and normalised to fp32 once, then written
// or added (the IP's fp32 adder; host single precision for the transposed form) into the
// accumulator memory. An access outside a memory throws std::out_of_range and the words
// written before it stay.
#pragma once

#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/bf16_pixel_memo.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

// Each accumulator write is traced with the word now stored. An untraced instruction takes and
// leaves its pixels' values in `memo` when given.
void ExecuteBf16ConvPw(const axo::Convolution& instr, DumpTransaction& log,
                       WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                       const axo::Arch& arch, Bf16PixelMemo* memo = nullptr);
// data_row_merge lanes per tap, channels / data_row_merge taps per pass, all from one weight
// word per output channel. A data_row_merge below 1, or a kernel_width of 0, throws
// std::invalid_argument. An untraced instruction takes and leaves its pixels' values in `memo`
// when given.
void ExecuteBf16ConvSmallCh(const axo::Convolution& instr, DumpTransaction& log,
                            WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                            const axo::Arch& arch, Bf16PixelMemo* memo = nullptr);
void ExecuteBf16ConvTransposed(const axo::Convolution& instr, DumpTransaction& log,
                               WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                               const axo::Arch& arch);
// The members in unit order; geometry of the last, input and weight addresses of each; the
// members' totals joined with the reduction add before one normalisation; nothing traced. An
// empty chain throws std::invalid_argument.
void ExecuteBf16ConvPwReductionInterconnect(const std::vector<axo::Convolution>& chain,
                                            WeightMemory& weight_mem, DataMemory& data_mem,
                                            AccMemory& acc_mem, const axo::Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::sim
