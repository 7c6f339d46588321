// The exact integer convolution for AVX-512 (F, BW, VL): 16 output channels per vector,
// vpmaddwd pair products added in 32-bit lanes. Built with those instruction sets enabled and run
// only where the processor has them (nyra::cpu::KernelIsa).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "interpreter/quantized_conv_kernel_internal.h"

namespace nyra::execute::quantized_ops::conv_kernel {
namespace {

struct Ops {
  static constexpr int kLanes = kAvx512Form.lanes;
  static constexpr int kPixels = kAvx512Form.pixels;
  static constexpr int kDepth = 2;
  using Input = std::int16_t;
  using Weight = std::int16_t;
  static const Input* InputOf(const Job& j) { return j.input; }
  static const Weight* WeightsOf(const Job& j) { return j.weights; }
  using Reg = __m512i;
  static Reg Zero() { return _mm512_setzero_si512(); }
  static Reg Load(const std::int16_t* p) { return _mm512_loadu_si512(p); }
  static Reg Broadcast(const std::int16_t* p) {
    std::int32_t pair;
    std::memcpy(&pair, p, sizeof(pair));
    return _mm512_set1_epi32(pair);
  }
  static Reg MulAddPairs(Reg w, Reg x) { return _mm512_madd_epi16(w, x); }
  static Reg Add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  static void Store(std::int32_t* p, Reg v) { _mm512_storeu_si512(p, v); }
};

#include "interpreter/quantized_conv_kernel_body.h"

}  // namespace

void RunAvx512(const Job& job) { RunJob(job); }
void RunDepthwiseAvx512(const DepthwiseJob& job) { Depthwise(job); }

}  // namespace nyra::execute::quantized_ops::conv_kernel
