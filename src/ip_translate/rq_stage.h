// One requantisation stage of an activation pipeline lane, shared by the generations' models.
#pragma once

#include <algorithm>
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

// add × m modulo 2^64, the constant a stage's narrow form adds to its products.
inline uint64_t AddTimesM(int64_t add, const RqStage& s) {
  return static_cast<uint64_t>(add) * s.m();
}

// out = s(x + add) from the products p = x × m. The vectors go by reference: this function has
// no instruction set of its own, and a 512-bit vector passed by value would change its ABI.
inline __attribute__((always_inline)) void Finish(const U8q& p, const RqStage& s, uint64_t add_m,
                                                  V8q& out) {
  const U8q shifted = (p + add_m) << s.left();
  out = (V8q)(shifted + (uint64_t{1} << (s.right() - 1))) >> s.right();
}

#if defined(__x86_64__)

struct Avx2 {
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
