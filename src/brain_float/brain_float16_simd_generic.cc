// The vector forms of the bit-exact bf16 kernels in the baseline instruction set.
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

// Four lanes, one 16-byte register per value.
#define NYRA_SIMD_LANES 4
// Both macros have to stand before the include, which pastes the kernels into the unnamed
// namespace. The Run functions thus get internal linkage, and another source file can paste the
// same body with other settings without a clash at link time.
#define NYRA_SIMD_COMPARE_BYTES 16
#include "brain_float/brain_float16_simd_body.h"

}  // namespace

// These functions give the internal kernels names with external linkage and pass their arguments
// on unchanged, with no check of pointers or counts here.
void ConvGeneric(const ConvJob& job) { RunConv(job); }
void DepthwiseGeneric(const DepthwiseJob& job) { RunDepthwise(job); }
void SmallChannelsGeneric(const SmallChannelJob& job) { RunSmallChannels(job); }
void MatMulGeneric(const MatMulJob& job) { RunMatMul(job); }
void ElementsGeneric(const ElementJob& job) { RunElements(job); }
void ToBf16Generic(const float* in, std::uint16_t* out, long count) { RunToBf16(in, out, count); }
void AddBf16Generic(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,
                    long count) {
  RunAddBf16(a, b, out, count);
}
// Unlike the two array forms above, the lane forms take no count: the caller must bring arrays of
// the length the body works on.
void AddLanesGeneric(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanes(a, b, out);
}
void AddLanesFastGeneric(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  RunAddLanesFast(a, b, out);
}
void AddLanesFromFloatGeneric(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out,
                              std::int32_t* exact) {
  RunAddLanesFromFloat(a, b, out, exact);
}
void AddBf16LanesFromFloatGeneric(const std::uint16_t* a, const std::uint16_t* b,
                                  std::uint16_t* out, std::int32_t* exact) {
  RunAddBf16LanesFromFloat(a, b, out, exact);
}
void NormalizeLanesGeneric(const std::int32_t* mantissa, const std::int32_t* exponent,
                           std::uint32_t* out) {
  RunNormalizeLanes(mantissa, exponent, out);
}

}  // namespace nyra::brain_float::simd
