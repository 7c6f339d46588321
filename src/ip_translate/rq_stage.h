// One requantisation stage of an activation pipeline lane, shared by the generations' models.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nyra::sim::model {

// One requantisation stage of one lane, for shifts below 64, with the shift resolved once:
// the product of x and the multiplier modulo 2^64, shifted left by a positive shift, then
// rounded off at 26 − shift fraction bits (at most 63) for a negative one, halves up.
class RqStage {
 public:
  RqStage() = default;
  RqStage(int32_t m, int shift)
      : m_(static_cast<uint64_t>(int64_t{m})),
        left_(shift > 0 ? shift : 0),
        right_(std::min(26 + (shift < 0 ? -shift : 0), 63)) {}
  // Whether a stage takes `shift`.
  static bool Takes(int shift) { return shift < 64; }
  int64_t operator()(int64_t x) const {
    const uint64_t p = (static_cast<uint64_t>(x) * m_) << left_;
    return static_cast<int64_t>(p + (uint64_t{1} << (right_ - 1))) >> right_;
  }
  uint64_t m() const { return m_; }
  int left() const { return left_; }
  int right() const { return right_; }

 private:
  uint64_t m_ = 0;
  int left_ = 0;
  int right_ = 26;
};

// Whether every input of the requantisation of slot 0 (and 2) of a RunPipeline position fits in
// 32 bits signed, for the pattern `sel`, the function bits `t` and one lane's activation offset
// and clip bound: the accumulator and data inputs leave [-256, 255] each, the offset and the clip
// move that range, and the product of bit value 4 multiplies it by one of them. The generic and
// the second-generation IPs' pipelines take this form.
inline bool RequantizedInputFits(uint32_t sel, uint32_t t, int32_t offset, int32_t clip_max) {
  const uint32_t second = sel >> 2;
  const int64_t input_lo = (sel & 1) != 0 ? -256 : 0, input_hi = (sel & 1) != 0 ? 255 : 0;
  const int64_t left_lo = input_lo - (second == 1 ? 256 : 0);
  const int64_t left_hi = input_hi + (second == 1 ? 255 : 0);
  int64_t lo = left_lo, hi = left_hi;
  if ((t & 1) != 0) {
    lo += offset;
    hi += offset;
  }
  if ((t & 2) != 0) {
    lo = std::min<int64_t>(0, clip_max);
    hi = std::max<int64_t>(0, clip_max);
  }
  if ((t & 4) != 0) {
    const int64_t f_lo = second == 2 ? -256 : left_lo, f_hi = second == 2 ? 255 : left_hi;
    const int64_t corners[4] = {lo * f_lo, lo * f_hi, hi * f_lo, hi * f_hi};
    lo = *std::min_element(corners, corners + 4);
    hi = *std::max_element(corners, corners + 4);
  }
  return lo >= std::numeric_limits<int32_t>::min() && hi <= std::numeric_limits<int32_t>::max();
}

// Eight requantisations of one stage at once on the vector registers of one instruction set, for
// inputs x + add whose x each fit in 32 bits signed: the product (x + add) × m modulo 2^64 is the
// signed 32 × 32-bit product x × m plus `add_m` = add × m modulo 2^64, which the processors
// multiply in one instruction where the compiler's 64-bit vector product takes several. Each
// instruction set's form is compiled for it alone, so a pipeline body templated on it calls it
// from that instruction set's functions only.
namespace rq_vectors {

typedef int64_t V8q __attribute__((vector_size(64)));
typedef uint64_t U8q __attribute__((vector_size(64)));
typedef int64_t V4q __attribute__((vector_size(32)));
typedef uint64_t U4q __attribute__((vector_size(32)));

// The vectors of a block of N positions of a pipeline body: N = 8 fills AVX-512's registers,
// N = 4 AVX2's, whose compiler keeps a vector of eight 64-bit words in memory wherever the body
// branches.
template <size_t N>
struct Block {
  typedef int64_t Q __attribute__((vector_size(8 * N)));
  typedef uint64_t UQ __attribute__((vector_size(8 * N)));
  typedef int32_t D __attribute__((vector_size(4 * N)));
  typedef uint32_t UD __attribute__((vector_size(4 * N)));
  typedef int8_t S __attribute__((vector_size(N)));
  typedef uint8_t B __attribute__((vector_size(N)));
};

// add × m modulo 2^64, the constant a stage's narrow form adds to its products.
inline uint64_t AddTimesM(int64_t add, const RqStage& s) {
  return static_cast<uint64_t>(add) * s.m();
}

// out = s(x + add) from the products p = x × m. The vectors go by reference: this function has
// no instruction set of its own, and a 512-bit vector passed by value would change its ABI.
template <typename UQ, typename Q>
inline __attribute__((always_inline)) void Finish(const UQ& p, const RqStage& s, uint64_t add_m,
                                                  Q& out) {
  const UQ shifted = (p + add_m) << s.left();
  out = (Q)(shifted + (uint64_t{1} << (s.right() - 1))) >> s.right();
}

// The arguments of a pipeline body, one lane's row: the run's pattern as the generation reads it
// (`Kind`), the lane's entries (`Lane`), where the operands lie, and the outputs.
template <typename Kind, typename Lane>
struct PipelineRow {
  const Kind* k;
  const Lane* e;
  const int32_t* acc;   // the row's accumulator words, when the pattern reads them
  const uint8_t* data;  // the row's data bytes, when the pattern reads them
  uint8_t* lane;        // the lane's data memory
  const uint32_t* outputs;
  size_t output_count;
  size_t out_row;    // added to every output address
  size_t positions;  // in blocks, the last one possibly shorter
};

// The low bytes of the first n values of v at offset + every output address of `lane`, output
// after output.
template <typename Q>
inline __attribute__((always_inline)) void StoreBytes(const Q& v, size_t n, const uint32_t* outputs,
                                                      size_t output_count, uint8_t* lane,
                                                      size_t offset) {
  constexpr size_t kN = sizeof(Q) / 8;
  const auto bytes = __builtin_convertvector(v, typename Block<kN>::B);
  if (n == kN) {
    for (size_t j = 0; j < output_count; ++j) {
      std::memcpy(lane + outputs[j] + offset, &bytes, sizeof bytes);
    }
    return;
  }
  for (size_t j = 0; j < output_count; ++j) std::memcpy(lane + outputs[j] + offset, &bytes, n);
}

// The last step of every pipeline body: v limited to a signed or unsigned byte, then stored as
// StoreBytes does.
template <typename Ops, typename Q>
inline __attribute__((always_inline)) void StoreOutputBytes(Q& v, bool is_signed, size_t n,
                                                            const uint32_t* outputs,
                                                            size_t output_count, uint8_t* lane,
                                                            size_t offset) {
  if (is_signed) {
    Ops::Clamp(v, -128, 127);
  } else {
    Ops::Clamp(v, 0, 255);
  }
  if constexpr (requires(uint32_t bytes) { Ops::LowBytes(v, bytes); }) {
    uint32_t bytes;
    Ops::LowBytes(v, bytes);
    // A whole block as one word: the copy of a count the compiler does not know goes byte by
    // byte through memory.
    if (n >= sizeof bytes) {
      for (size_t j = 0; j < output_count; ++j) {
        std::memcpy(lane + outputs[j] + offset, &bytes, sizeof bytes);
      }
      return;
    }
    const size_t count = n;
    for (size_t j = 0; j < output_count; ++j) {
      std::memcpy(lane + outputs[j] + offset, &bytes, count);
    }
  } else {
    StoreBytes(v, n, outputs, output_count, lane, offset);
  }
}

#if defined(__x86_64__)

struct Avx2 {
  // Positions a pipeline body takes at once: four 64-bit words fill a register.
  static constexpr size_t kPositions = 4;
  __attribute__((target("avx2"))) static inline void RqNarrow(const V4q& x, const RqStage& s,
                                                              uint64_t add_m, V4q& out) {
    const __m256i m = _mm256_set1_epi64x(static_cast<int64_t>(s.m()));
    Finish((U4q)_mm256_mul_epi32((__m256i)x, m), s, add_m, out);
  }
  __attribute__((target("avx2"))) static inline void Clamp(V4q& y, int64_t low, int64_t high) {
    const __m256i lo = _mm256_set1_epi64x(low), hi = _mm256_set1_epi64x(high);
    __m256i a = (__m256i)y;
    a = _mm256_blendv_epi8(a, lo, _mm256_cmpgt_epi64(lo, a));
    y = (V4q)_mm256_blendv_epi8(a, hi, _mm256_cmpgt_epi64(a, hi));
  }
  __attribute__((target("avx2"))) static inline void Min(V4q& y, int64_t high) {
    const __m256i hi = _mm256_set1_epi64x(high);
    y = (V4q)_mm256_blendv_epi8((__m256i)y, hi, _mm256_cmpgt_epi64((__m256i)y, hi));
  }
  __attribute__((target("avx2"))) static inline void Below(const V4q& x, int64_t bound,
                                                           const V4q& a, V4q& y) {
    const __m256i b = _mm256_set1_epi64x(bound);
    y = (V4q)_mm256_blendv_epi8((__m256i)y, (__m256i)a, _mm256_cmpgt_epi64(b, (__m256i)x));
  }
  // The low bytes of the four words in order, as the bytes of one 32-bit word: one shuffle
  // where the plain conversion goes through memory byte by byte.
  __attribute__((target("avx2"))) static inline void LowBytes(const V4q& v, uint32_t& bytes) {
    const __m256i pick =
        _mm256_setr_epi8(0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 8, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i b = _mm256_shuffle_epi8((__m256i)v, pick);
    bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(
        _mm_unpacklo_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1))));
  }
  // The same on eight positions, as two halves.
  // y limited to [low, high] and to at most `high`, lane by lane. AVX2 has no 64-bit minimum or
  // maximum, and the compiler splits the plain vector forms into scalar compares; a compare and
  // a blend per half stay in the vector registers.
  __attribute__((target("avx2"))) static inline void Clamp(V8q& y, int64_t low, int64_t high) {
    const __m256i lo = _mm256_set1_epi64x(low), hi = _mm256_set1_epi64x(high);
    __m256i a = (__m256i)__builtin_shufflevector(y, y, 0, 1, 2, 3);
    __m256i b = (__m256i)__builtin_shufflevector(y, y, 4, 5, 6, 7);
    a = _mm256_blendv_epi8(a, lo, _mm256_cmpgt_epi64(lo, a));
    b = _mm256_blendv_epi8(b, lo, _mm256_cmpgt_epi64(lo, b));
    a = _mm256_blendv_epi8(a, hi, _mm256_cmpgt_epi64(a, hi));
    b = _mm256_blendv_epi8(b, hi, _mm256_cmpgt_epi64(b, hi));
    y = __builtin_shufflevector((V4q)a, (V4q)b, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  __attribute__((target("avx2"))) static inline void Min(V8q& y, int64_t high) {
    const __m256i hi = _mm256_set1_epi64x(high);
    __m256i a = (__m256i)__builtin_shufflevector(y, y, 0, 1, 2, 3);
    __m256i b = (__m256i)__builtin_shufflevector(y, y, 4, 5, 6, 7);
    a = _mm256_blendv_epi8(a, hi, _mm256_cmpgt_epi64(a, hi));
    b = _mm256_blendv_epi8(b, hi, _mm256_cmpgt_epi64(b, hi));
    y = __builtin_shufflevector((V4q)a, (V4q)b, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  // y = x < bound ? a : y, lane by lane, for the same reason.
  __attribute__((target("avx2"))) static inline void Below(const V8q& x, int64_t bound,
                                                           const V8q& a, V8q& y) {
    const __m256i b = _mm256_set1_epi64x(bound);
    const __m256i x0 = (__m256i)__builtin_shufflevector(x, x, 0, 1, 2, 3);
    const __m256i x1 = (__m256i)__builtin_shufflevector(x, x, 4, 5, 6, 7);
    const __m256i a0 = (__m256i)__builtin_shufflevector(a, a, 0, 1, 2, 3);
    const __m256i a1 = (__m256i)__builtin_shufflevector(a, a, 4, 5, 6, 7);
    __m256i y0 = (__m256i)__builtin_shufflevector(y, y, 0, 1, 2, 3);
    __m256i y1 = (__m256i)__builtin_shufflevector(y, y, 4, 5, 6, 7);
    y0 = _mm256_blendv_epi8(y0, a0, _mm256_cmpgt_epi64(b, x0));
    y1 = _mm256_blendv_epi8(y1, a1, _mm256_cmpgt_epi64(b, x1));
    y = __builtin_shufflevector((V4q)y0, (V4q)y1, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  __attribute__((target("avx2"))) static inline void RqNarrow(const V8q& x, const RqStage& s,
                                                              uint64_t add_m, V8q& out) {
    // The halves by shuffles, which keep them in registers.
    const __m256i m = _mm256_set1_epi64x(static_cast<int64_t>(s.m()));
    const V4q low = (V4q)_mm256_mul_epi32((__m256i)__builtin_shufflevector(x, x, 0, 1, 2, 3), m);
    const V4q high = (V4q)_mm256_mul_epi32((__m256i)__builtin_shufflevector(x, x, 4, 5, 6, 7), m);
    Finish((U8q)__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7), s, add_m, out);
  }
};

// The zero-masking product: the plain one starts from an undefined register, which GCC's
// uninitialised-use warning reports.
struct Avx512 {
  static constexpr size_t kPositions = 8;
  // The plain vector forms: AVX-512 has the 64-bit minimum and maximum.
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static inline void Clamp(V8q& y, int64_t low,
                                                                                int64_t high) {
    y = y < low ? V8q{} + low : y;
    y = y > high ? V8q{} + high : y;
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static inline void Min(V8q& y,
                                                                              int64_t high) {
    y = y > high ? V8q{} + high : y;
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static inline void Below(const V8q& x,
                                                                                int64_t bound,
                                                                                const V8q& a,
                                                                                V8q& y) {
    y = x < bound ? a : y;
  }
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static inline void RqNarrow(const V8q& x,
                                                                                   const RqStage& s,
                                                                                   uint64_t add_m,
                                                                                   V8q& out) {
    __m512i v;
    std::memcpy(&v, &x, sizeof v);
    v = _mm512_maskz_mul_epi32(0xff, v, _mm512_set1_epi64(static_cast<int64_t>(s.m())));
    U8q p;
    std::memcpy(&p, &v, sizeof p);
    Finish(p, s, add_m, out);
  }
};

#endif

}  // namespace rq_vectors

}  // namespace nyra::sim::model
