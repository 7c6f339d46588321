// The 16-bit matrix-vector product of the int8 convolution models' fast forms. Weights and
// inputs held as 16-bit values make every product exact in 32 bits, and the compiler turns
// the sums into multiply-add vector instructions.
#pragma once

#include <cstdint>

namespace nyra::sim {

// Adds to out[r] the sum over c < cols of w[r * cols + c] * in[c] for every r < rows, each
// product exact and the sums wrapping modulo 2^32 as the models' 32-bit sums do. Built for several
// vector widths; the widest the processor runs is picked when the library loads, and all give
// the same words.
void MatVecAdd16(const int16_t* w, const int16_t* in, uint32_t rows, uint32_t cols, uint32_t* out);

}  // namespace nyra::sim
