// The bf16 MAC array's value of one data word against one weight word, for many pairs at once:
// the products of the words' bf16 values taken four at a time, the groups added in the wide
// accumulator and the total converted to fp32 with the array's widths. The convolution and
// matrix models reduce to it, one tap or one reduction block at a time, or run whole
// instructions on the interpreter's vector kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/bf16_pixel_memo.h"
#include "ip_translate/orvik2c/lane_access.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

// The words of `rows` data and `columns` weight operands, `values` bf16 values each
// (`values` / 4 MAC groups), row after row. out[r × columns + c] = the fp32 value of data word
// r against weight word c, converted with widths a and b. With 32 values and the widths 5 and
// 3 the products run on the vector kernels of the interpreter, bit for bit the MAC array's.
void MacBlockValues(const std::vector<uint16_t>& data, uint32_t rows,
                    const std::vector<uint16_t>& weights, uint32_t columns, uint32_t values,
                    int32_t a, int32_t b, std::vector<float>& out);

// The plain bf16 convolution of an untraced instruction whose footprint lies inside the
// memories (weights in `weight_mem`, through the decompressor of its packing), on the vector form
// of `isa`: the input window it reads is laid out once, zero where the instruction reads zero (so
// padding positions add the same normalised values), with the weight words of every kernel
// position; every accumulator takes its kernel positions' values in the same order through the
// IP's fp32 adder as the step form, from what it holds when accumulating. Returns false, having
// written nothing, for words the vector form does not take (lane counts other than 8 to 64 in
// steps of 8, other conversion widths), a zero stride, a window far larger than its reads, or
// weights the decompressor cannot read (the step form then makes its writes up to its error).
//
// With `memo`, a convolution takes the values of pixels the memo holds for the same weight and
// window words (and, when it accumulates, the same accumulator words), and leaves there those it
// computes.
bool Bf16ConvPwVector(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                      const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                      Bf16PixelMemo* memo = nullptr);

// The small-channel bf16 convolution of an untraced instruction whose footprint lies inside the
// memories, on the vector form of `isa`: every output pixel's taps, each its own slice of
// data_row_merge lanes of the word at its input position (zero outside the tile), make one word
// of all lanes whose MAC groups the step form chains in the same order, so the instruction is a
// 1x1 convolution of those words against the weight words, with the same accumulator adds.
// Returns false, having written nothing, for words the vector form does not take (as
// Bf16ConvPwVector, and a data_row_merge that is not a multiple of 8 dividing the lanes). With
// `memo`, the composed words' pixels are found and kept there as those of that 1x1 convolution.
// An instruction of 64 lanes and 8 lanes a tap that overwrites its accumulators, whose input
// words repeat their first tap's lanes in every tap (as a duplicating tile load leaves them),
// runs instead on the interpreter's small-channel kernel, past the memo.
bool Bf16ConvSmallChVector(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                           const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                           Bf16PixelMemo* memo = nullptr);

}  // namespace orvik2c
}  // namespace nyra::sim
