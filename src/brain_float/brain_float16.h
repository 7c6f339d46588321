// Bit-exact bf16 and fp32 arithmetic of the axo IP on raw bit patterns.
// Host floating point only carries bits here; every result follows the IP's own rounding.
#pragma once

#include <cstdint>

namespace nyra {

// Bit copies between a float and its 32-bit pattern.
uint32_t ToBinary(float value);
float ToFloat(uint32_t bits);

// fp32 -> bf16. With rounding off the mantissa is truncated, with rounding on it is rounded to
// nearest, ties to even. Sub-normals become signed zero (or the smallest normal on a carry);
// every NaN becomes 0xFFC0.
uint16_t Fp32ToBf16(float value, bool rounding);

// bf16 -> fp32. Sub-normals read as signed zero; every NaN becomes 0xFFC00000.
float Bf16ToFp32(uint16_t value);

// bf16 -> 8-bit integer with the IP's saturation; the first set rounding flag of
// round_down, round_up, round_nearest_even wins, no flag rounds toward -infinity.
int Bf16ToInt8(uint16_t value, bool is_signed, bool round_nearest_even, bool round_up,
               bool round_down);

// The IP's fp32 adder and multiplier (double rounding in the adder, -infinity multiplied as
// a finite -2^128).
uint32_t Fp32Add(uint32_t a, uint32_t b, bool rounding);
uint32_t Fp32Mul(uint32_t a, uint32_t b, bool rounding);

// The IP's bf16 adder and multiplier.
uint16_t BF16Add(uint16_t a, uint16_t b, bool rounding);
uint16_t Bf16Mul(uint16_t a, uint16_t b, bool rounding);

// Converts a MAC accumulator (mantissa, exponent) into a float, truncating; a + b selects the
// accumulator width (the kernels pass 5 and 3).
float NormalizeToFp32(int32_t mantissa, int32_t exponent, int32_t a, int32_t b);

}  // namespace nyra
