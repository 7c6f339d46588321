// The vector forms of the bit-exact bf16 kernels built with AVX-512 (F, BW, VL) and run only where
// the processor has it (nyra::cpu::KernelIsa).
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

#include "brain_float/brain_float16_simd_body.h"

}  // namespace

// With 16 lanes ConvSpread::Applies is always false, so groups go through GroupDot, four output
// columns at a time.
void ConvAvx512(const ConvJob& job) { RunConv(job); }
// Columns are computed in whole vectors: an out_w of 20 reads input for 32 columns and stores 20,
// so the decoded planes must be readable that far.
void DepthwiseAvx512(const DepthwiseJob& job) { RunDepthwise(job); }
void SmallChannelsAvx512(const SmallChannelJob& job) { RunSmallChannels(job); }
// Ten rows run as two tiles of four, then two single rows.
void MatMulAvx512(const MatMulJob& job) { RunMatMul(job); }
// The table is read lane by lane here, not with a gather.
void ElementsAvx512(const ElementJob& job) { RunElements(job); }
void ToBf16Avx512(const float* in, std::uint16_t* out, long count) { RunToBf16(in, out, count); }
void AddBf16Avx512(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out, long count) {
  RunAddBf16(a, b, out, count);
}
void AddLanesAvx512(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanes(a, b, out);
}
// A single lane outside the exact range sends all 16 through Fp32Add, so the result is the same
// either way.
void AddLanesFastAvx512(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanesFast(a, b, out);
}
void AddLanesFromFloatAvx512(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out,
                             std::int32_t* exact) {
  RunAddLanesFromFloat(a, b, out, exact);
}
// `exact` takes 32 bits per lane although the patterns take 16.
void AddBf16LanesFromFloatAvx512(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,
                                 std::int32_t* exact) {
  RunAddBf16LanesFromFloat(a, b, out, exact);
}
void NormalizeLanesAvx512(const std::int32_t* mantissa, const std::int32_t* exponent,
                          std::uint32_t* out) {
  RunNormalizeLanes(mantissa, exponent, out);
}

}  // namespace nyra::brain_float::simd
