// The 16-bit matrix-vector product of the int8 convolution models' fast forms. Weights and
// inputs held as 16-bit values make every product exact in 32 bits, and pairs of them are added
// by the multiply-add vector instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu_isa.h"

namespace nyra::sim {
inline namespace orvik2c {

// Adds to out[r] the sum over c < cols of w[r * cols + c] * in[c] for every r < rows, each
// product exact and the sums wrapping modulo 2^32 as the models' 32-bit sums do. Runs the
// variant of cpu::KernelIsa(); all variants give the same words.
void MatVecAdd16(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out);

using MatVecAdd16Fn = void (*)(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols,
                               uint32_t* out);

// The variant of MatVecAdd16 written for `isa`; calling one that the processor cannot run
// (wider than cpu::ProcessorIsa()) faults.
MatVecAdd16Fn MatVecAdd16Variant(cpu::Isa isa);

// The convolutions' whole-tile step over `height` output rows of `width` columns: for every
// output o < outputs and pixel j = y × width + n,
//   out[o][j] = (first ? 0 : out[o][j]) + Σ_{p < count} lo(w[p × outputs + o]) × r_p[2n]
//                                         + hi(w[p × outputs + o]) × r_p[2n + 1]
// modulo 2^32, where r_p = rows[y × count + p] is pair p of output row y and lo and hi are the
// low and high 16 bits of a weight pair read as signed values. Each output's words of the
// tile follow each other. Runs the variant of `isa`; all variants give the same words.
void PairPixelsAdd16(const int32_t* w, size_t count, const int16_t* const* rows, size_t width,
                     size_t height, uint32_t outputs, int32_t* const* out, bool first,
                     cpu::Isa isa);

// dst[n] = the weight pair of low[n] (low 16 bits) and high[n] (high 16 bits), each sign-extended
// to 16 bits, for every n < count. Runs the variant of `isa`; all variants give the same words.
void InterleaveWeightPairs(const int8_t* low, const int8_t* high, size_t count, int32_t* dst,
                           cpu::Isa isa);

// InterleaveWeightPairs of every pair of banks: for q < pairs, dst[q × count + n] = the weight
// pair of banks[2q][offset + n] (low) and banks[2q + 1][offset + n] (high), for every n < count.
// Runs the variant of `isa`; all variants give the same words.
void InterleaveBankPairs(const int8_t* const* banks, size_t offset, size_t pairs, size_t count,
                         int32_t* dst, cpu::Isa isa);

}  // namespace orvik2c
}  // namespace nyra::sim
