// The data memory holds a bf16 channel in two byte lanes: the low byte of each value in lane
// 2c, the high byte in lane 2c + 1, at the same address. These move a run of such values
// between the two lanes and one array of 16-bit patterns, look patterns up in a table of
// known results and multiply runs of patterns, on the vector registers of the instruction set
// given; every form gives the same words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu_isa.h"

namespace nyra::sim {
inline namespace orvik2c {

// out[i] = hi[i] << 8 | lo[i] for i < n. `out` overlaps neither input.
void JoinLanePair(cpu::Isa isa, const uint8_t* lo, const uint8_t* hi, uint16_t* out, size_t n);

// lo[i] = in[i] & 0xFF and hi[i] = in[i] >> 8 for i < n. The three ranges do not overlap.
void SplitLanePair(cpu::Isa isa, const uint16_t* in, uint8_t* lo, uint8_t* hi, size_t n);

// From the first of `values` on, replaces each pattern p by the low half of entries[p] for as
// long as entries[p] is not 0 (0: no result known), and returns how many it replaced: n when
// every one was known. `entries` holds a word for each of the 65536 patterns.
size_t LookUpKnown(cpu::Isa isa, const uint32_t* entries, uint16_t* values, size_t n);

// values[i] = Bf16Mul(values[i], factors[i], true) for i < n, the IP's bf16 multiplier with
// rounding on. The two ranges do not overlap.
void MulBf16Run(cpu::Isa isa, uint16_t* values, const uint16_t* factors, size_t n);

}  // namespace orvik2c
}  // namespace nyra::sim
