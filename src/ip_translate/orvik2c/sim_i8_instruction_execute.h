// The int8 convolution models of the convolution units: plain (any kernel, packed weights
// through the weight decompressor), small-channel, transposed, and a reduction chain summed
// across consecutive convolution units. They write only the accumulator memory; sums are
// 32-bit two's complement and wrap. An access outside a memory throws std::out_of_range and the
// words written before it stay.
#pragma once

#include <cstdint>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/kept_pair_tiles.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/make_weight_decompress.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

// How the plain and small-channel convolutions run: kAny takes the fastest form that leaves
// the same words (its vector kernels on the instruction set `isa`), kStep the element-by-element
// form, which checks every access and traces every write, and which a traced instruction or one
// whose footprint leaves the memories always takes.
enum class ConvForm { kAny, kStep };

// Every accumulator write is traced with the value now stored. With `tiles`, the whole-tile form
// reads the input tile kept there for the instruction, or keeps the one it converts: the caller
// drops the tiles whose rows it writes before the next instruction reads them.
void ExecuteI8ConvPw(const axo::Convolution& instr, DumpTransaction& log, WeightMemory& weight_mem,
                     DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                     ConvForm form = ConvForm::kAny, cpu::Isa isa = cpu::KernelIsa(),
                     KeptPairTiles* tiles = nullptr);
// The input channels duplicated into data_row_merge-lane groups, one kernel tap per group.
// A data_row_merge below 1, or a kernel_width of 0, throws std::invalid_argument.
void ExecuteI8ConvSmallCh(const axo::Convolution& instr, DumpTransaction& log,
                          WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                          const axo::Arch& arch, ConvForm form = ConvForm::kAny,
                          cpu::Isa isa = cpu::KernelIsa());
void ExecuteI8ConvTransposed(const axo::Convolution& instr, DumpTransaction& log,
                             WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                             const axo::Arch& arch);
// The members in unit order; the geometry is the last member's, the input and weight addresses
// each member's own, weights always in the horizontal layout; nothing is traced. An empty
// chain throws std::invalid_argument; a small-channel last member is fatal.
void ExecuteI8ConvPwReductionInterconnect(std::vector<axo::Convolution> chain,
                                          WeightMemory& weight_mem, DataMemory& data_mem,
                                          AccMemory& acc_mem, const axo::Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::sim
