// The vector forms of the bit-exact bf16 kernels built with AVX2 and run only where the processor
// has it (nyra::cpu::KernelIsa).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "brain_float/brain_float16_simd.h"

namespace nyra::brain_float::simd {
namespace {

// Eight lanes, one 32-byte register per value.
#define NYRA_SIMD_LANES 8
// Equal to the 32-byte vector, so each comparison, maximum or minimum runs as one piece; like the
// lane count, it must be set before the body is included.
#define NYRA_SIMD_COMPARE_BYTES 32
// Exactly 8 also turns on the path by sevens in ConvRows: a piece of 14 columns runs as two
// sevens, not 8, 4 and 2.
#define NYRA_BF16_CONV_COLUMNS 8
#include "brain_float/brain_float16_simd_body.h"

}  // namespace

// One NaN array on either side sends the whole job through the NaN form, which never uses
// ConvSpread.
void ConvAvx2(const ConvJob& job) { RunConv(job); }
void DepthwiseAvx2(const DepthwiseJob& job) { RunDepthwise(job); }
void SmallChannelsAvx2(const SmallChannelJob& job) { RunSmallChannels(job); }
void MatMulAvx2(const MatMulJob& job) { RunMatMul(job); }
// A count of 13 runs as one vector of 8, then 5 values padded with zeros, of which only 5 are
// stored.
void ElementsAvx2(const ElementJob& job) { RunElements(job); }
void ToBf16Avx2(const float* in, std::uint16_t* out, long count) { RunToBf16(in, out, count); }
void AddBf16Avx2(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out, long count) {
  RunAddBf16(a, b, out, count);
}
// Takes no count: all three arrays must hold 16 lanes, done here as two vectors of 8.
void AddLanesAvx2(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanes(a, b, out);
}
void AddLanesFastAvx2(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanesFast(a, b, out);
}
// Where `exact` is 0, `out` still holds the float-based value, which may differ from the adder's.
void AddLanesFromFloatAvx2(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out,
                           std::int32_t* exact) {
  RunAddLanesFromFloat(a, b, out, exact);
}
void AddBf16LanesFromFloatAvx2(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,
                               std::int32_t* exact) {
  RunAddBf16LanesFromFloat(a, b, out, exact);
}
void NormalizeLanesAvx2(const std::int32_t* mantissa, const std::int32_t* exponent,
                        std::uint32_t* out) {
  RunNormalizeLanes(mantissa, exponent, out);
}

}  // namespace nyra::brain_float::simd
