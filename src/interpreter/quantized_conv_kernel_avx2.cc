// The exact integer convolution for AVX2: 8 output channels per vector, vpmaddwd pair products
// added in 32-bit lanes, or in the byte form vpmaddubsw quads of products. Built with AVX2 enabled
// and run only where the processor has it (nyra::cpu::KernelIsa).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "interpreter/quantized_conv_kernel_internal.h"

namespace nyra::execute::quantized_ops::conv_kernel {
namespace {

// dst[l * dst_stride + i] = src[i * src_stride + l] for i, l < 8.
inline void Transpose8x8Lanes(const std::int32_t* src, std::int64_t src_stride, std::int32_t* dst,
                              std::int64_t dst_stride) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * src_stride));
  }
  __m256i t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4h + k], k < 4: columns k and k + 4 of rows 4h to 4h + 3, in the low and high halves.
  __m256i u[8];
  for (int h = 0; h < 2; ++h) {
    u[4 * h] = _mm256_unpacklo_epi64(t[4 * h], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k * dst_stride),
                        _mm256_permute2x128_si256(u[k], u[4 + k], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (k + 4) * dst_stride),
                        _mm256_permute2x128_si256(u[k], u[4 + k], 0x31));
  }
}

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
  static void Transpose8x8(const std::int32_t* src, std::int64_t src_stride, std::int32_t* dst,
                           std::int64_t dst_stride) {
    Transpose8x8Lanes(src, src_stride, dst, dst_stride);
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
  static void AddResidual(std::int32_t* sums, const std::int8_t* w, std::int32_t shift,
                          std::uint32_t value) {
    const Reg lanes = _mm256_srai_epi32(_mm256_sll_epi32(Load(w), _mm_cvtsi32_si128(shift)), 24);
    const Reg products = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int>(value)));
    Reg* at = reinterpret_cast<Reg*>(sums);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), products));
  }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static void Store(std::int32_t* p, Reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static void Transpose8x8(const std::int32_t* src, std::int64_t src_stride, std::int32_t* dst,
                           std::int64_t dst_stride) {
    Transpose8x8Lanes(src, src_stride, dst, dst_stride);
  }
};

#include "interpreter/quantized_conv_kernel_body.h"

}  // namespace bytes

#include "interpreter/quantized_conv_tiles_body.h"

}  // namespace

// Sixteen rows of sixteen bytes turned round: four rounds of interleaving rows i and i + 8
// byte by byte take row k, column p to row p, column k.
inline void TransposeSixteenBytes(__m128i (&x)[16]) {
  for (int round = 0; round < 4; ++round) {
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; ++i) x[i] = t[i];
  }
}

void ClampSixteenChannelsAvx2(const std::uint8_t* src, std::int64_t channel_step,
                              std::int64_t count, std::uint8_t flip, std::uint8_t low,
                              std::uint8_t* dst, std::int64_t stride) {
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i lows = _mm_set1_epi8(static_cast<char>(low));
  const __m128i highest = _mm_set1_epi8(127);
  std::int64_t p = 0;
  for (; p + 16 <= count; p += 16) {
    // Sixteen positions of each channel, clamped, then turned round.
    __m128i x[16];
    for (int k = 0; k < 16; ++k) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k * channel_step + p));
      x[k] = _mm_min_epu8(_mm_subs_epu8(_mm_xor_si128(v, flips), lows), highest);
    }
    TransposeSixteenBytes(x);
    for (int i = 0; i < 16; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (p + i) * stride), x[i]);
    }
  }
  for (; p < count; ++p) {
    for (int k = 0; k < 16; ++k) {
      const int v = (src[k * channel_step + p] ^ flip) - low;
      dst[p * stride + k] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 127 ? 127 : v);
    }
  }
}

void CentreSixteenChannelsAvx2(const std::uint8_t* src, std::int64_t channel_step,
                               std::int64_t count, bool is_signed, std::int16_t zero,
                               std::int16_t* dst, std::int64_t stride) {
  const __m256i zeros = _mm256_set1_epi16(zero);
  std::int64_t p = 0;
  for (; p + 16 <= count; p += 16) {
    // Sixteen positions of each channel turned round, then each position's sixteen bytes
    // widened and centred.
    __m128i x[16];
    for (int k = 0; k < 16; ++k) {
      x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k * channel_step + p));
    }
    TransposeSixteenBytes(x);
    for (int i = 0; i < 16; ++i) {
      const __m256i wide = is_signed ? _mm256_cvtepi8_epi16(x[i]) : _mm256_cvtepu8_epi16(x[i]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (p + i) * stride),
                          _mm256_sub_epi16(wide, zeros));
    }
  }
  for (; p < count; ++p) {
    for (int k = 0; k < 16; ++k) {
      const std::uint8_t b = src[k * channel_step + p];
      const int v = is_signed ? static_cast<std::int8_t>(b) : b;
      dst[p * stride + k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v - zero));
    }
  }
}

void RunAvx2(const Job& job) { RunJob(job); }
void RunAvx2Bytes(const Job& job) { bytes::RunJob(job); }
void RunDepthwiseAvx2(const DepthwiseJob& job) { Depthwise(job); }
void InputTilesFourAvx2(const FourTilesJob& job, std::int64_t ty, std::int16_t* across) {
  InputTilesFour(job, ty, across);
}
void OutputTilesFourAvx2(const FourTilesJob& job, std::int64_t o, std::uint32_t* y) {
  OutputTilesFour(job, o, y);
}

}  // namespace nyra::execute::quantized_ops::conv_kernel
