// The exact integer convolution for AVX2: 8 output channels per vector, vpmaddwd pair products
// added in 32-bit lanes, or in the byte form vpmaddubsw quads of products. Built with AVX2 enabled
// and run only where the processor has it (nyra::cpu::KernelIsa).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "interpreter/quantized_conv_kernel_internal.h"

namespace nyra::execute::quantized_ops::conv_kernel {
namespace {

struct Ops {
  static constexpr int kLanes = kAvx2Form.lanes;
  static constexpr int kPixels = kAvx2Form.pixels;
  static constexpr int kDepth = 2;
  using Input = std::int16_t;
  using Weight = std::int16_t;
  static const Input* InputOf(const Job& j) { return j.input; }
  static const Weight* WeightsOf(const Job& j) { return j.weights; }
  using Reg = __m256i;
  static Reg Zero() { return _mm256_setzero_si256(); }
  static Reg Load(const std::int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg Broadcast(const std::int16_t* p) {
    std::int32_t pair;
    std::memcpy(&pair, p, sizeof(pair));
    return _mm256_set1_epi32(pair);
  }
  static Reg MulAddPairs(Reg w, Reg x) { return _mm256_madd_epi16(w, x); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static void Store(std::int32_t* p, Reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
};

#include "interpreter/quantized_conv_kernel_body.h"

// The byte form: four channels a step, each lane's four products summed by vpmaddubsw into two
// pairs (exact, see kAvx2ByteForm) and by vpmaddwd into 32 bits.
namespace bytes {

struct Ops {
  static constexpr int kLanes = kAvx2ByteForm.lanes;
  static constexpr int kPixels = kAvx2ByteForm.pixels;
  static constexpr int kDepth = 4;
  using Input = std::uint8_t;
  using Weight = std::int8_t;
  static const Input* InputOf(const Job& j) { return j.byte_input; }
  static const Weight* WeightsOf(const Job& j) { return j.byte_weights; }
  using Reg = __m256i;
  static Reg Zero() { return _mm256_setzero_si256(); }
  static Reg Load(const std::int8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg Broadcast(const std::uint8_t* p) {
    std::int32_t quad;
    std::memcpy(&quad, p, sizeof(quad));
    return _mm256_set1_epi32(quad);
  }
  static Reg MulAddPairs(Reg w, Reg x) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(x, w), _mm256_set1_epi16(1));
  }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static void Store(std::int32_t* p, Reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
};

#include "interpreter/quantized_conv_kernel_body.h"

}  // namespace bytes

}  // namespace

void RunAvx2(const Job& job) { RunJob(job); }
void RunAvx2Bytes(const Job& job) { bytes::RunJob(job); }
void RunDepthwiseAvx2(const DepthwiseJob& job) { Depthwise(job); }

}  // namespace nyra::execute::quantized_ops::conv_kernel
