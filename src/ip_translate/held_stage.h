// One requantisation stage of an activation pipeline and the 9-bit saturation after it, in
// 32-bit words: the form that lets a pipeline's vector body take eight positions an AVX2
// register, sixteen an AVX-512 one.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ip_translate/rq_stage.h"

namespace nyra::sim::model {

// Saturate9(s(x + in) + out_zp) for inputs x of [x_lo, x_hi], where x + in and every
// result of the stage fit in 32 bits and the stage's product does not wrap modulo 2^64 on that
// range. The stage is then floor((c × M + H) / D) for c = x + in, M = m × 2^left, D =
// 2^right, H = D / 2, monotonic in c: beyond the c at which it saturates on either side every
// result equals that one's, so x is held to a range around the unsaturated ones. On the held
// range the sum c × M + H + K × D, with K = -(the smallest quotient there), lies in [0, 2^64),
// so a logical shift gives the quotient plus K, and `add` = out_zp - K modulo 2^32 brings it back.
class HeldStage {
 public:
  using Wide = __int128;

  // The held form of `s` on [x_lo, x_hi] (32-bit values), or nothing where it does not apply.
  static std::optional<HeldStage> Of(const RqStage& s, int64_t in, int64_t out_zp, int64_t x_lo,
                                     int64_t x_hi) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (x_lo > x_hi || x_lo < kMin || x_hi > kMax) return std::nullopt;
    if (in < kMin || in > kMax || out_zp < kMin || out_zp > kMax) return std::nullopt;
    const int32_t m32 = static_cast<int32_t>(static_cast<int64_t>(s.m()));
    const Wide m = Wide{m32} * (Wide{1} << s.left());
    const int right = s.right();
    const Wide d = Wide{1} << right;
    const Wide h = d / 2;
    const Wide c_lo = Wide{x_lo} + in, c_hi = Wide{x_hi} + in;
    // The scalar stage wraps its product modulo 2^64 where c × M + H leaves 64 bits signed; the
    // ends of the range bound it.
    constexpr Wide kTop = Wide{1} << 63;
    for (const Wide c : {c_lo, c_hi}) {
      const Wide sum = c * m + h;
      if (sum < -kTop || sum >= kTop) return std::nullopt;
    }
    const auto quotient = [&](Wide c) { return (c * m + h) >> right; };
    const auto result = [&](Wide c) { return std::clamp<Wide>(quotient(c) + out_zp, -256, 255); };
    Wide held_lo = c_lo, held_hi = c_hi;
    if (m == 0) {
      held_hi = c_lo;
    } else {
      // Past b, on either side, the stage saturates: |quotient| then exceeds 256 + |out_zp|.
      const double magnitude = static_cast<double>(m < 0 ? -m : m);
      const double b =
          (std::abs(static_cast<double>(out_zp)) + 258.0) * static_cast<double>(d) / magnitude +
          2.0;
      if (b < 0x1p40) {
        const Wide bound = static_cast<Wide>(b);
        if (-bound > c_lo && -bound < c_hi && result(-bound) == result(c_lo)) held_lo = -bound;
        if (bound > c_lo && bound < c_hi && result(bound) == result(c_hi)) held_hi = bound;
      }
    }
    if (held_lo < kMin || held_hi > kMax) return std::nullopt;
    const Wide q_lo = std::min(quotient(held_lo), quotient(held_hi));
    const Wide q_hi = std::max(quotient(held_lo), quotient(held_hi));
    if (q_hi - q_lo >= Wide{1} << 32 || (q_hi - q_lo + 1) * d > Wide{1} << 64) return std::nullopt;
    if (q_lo + out_zp < kMin || q_hi + out_zp > kMax) return std::nullopt;
    HeldStage stage;
    stage.lo_ = static_cast<int32_t>(held_lo - in);
    stage.hi_ = static_cast<int32_t>(held_hi - in);
    stage.in_ = static_cast<int32_t>(in);
    stage.m_ = m32;
    stage.left_ = s.left();
    stage.right_ = right;
    stage.offset_ = static_cast<uint64_t>(h - q_lo * d);
    stage.add_ = static_cast<uint32_t>(static_cast<int64_t>(out_zp + q_lo));
    return stage;
  }

  // The scalar steps of the vector form, for one input of the range.
  int32_t operator()(int32_t x) const {
    const int32_t c = std::clamp(x, lo_, hi_) + in_;
    const uint64_t sum = (static_cast<uint64_t>(int64_t{c} * m_) << left_) + offset_;
    const auto q = static_cast<uint32_t>(sum >> right_);
    return std::clamp(static_cast<int32_t>(q + add_), -256, 255);
  }

  HeldStage() = default;

  int32_t lo() const { return lo_; }
  int32_t hi() const { return hi_; }
  int32_t in() const { return in_; }
  int32_t m() const { return m_; }
  int left() const { return left_; }
  int right() const { return right_; }
  uint64_t offset() const { return offset_; }
  uint32_t add() const { return add_; }

 private:
  int32_t lo_ = 0, hi_ = 0;  // the held range of x
  int32_t in_ = 0;
  int32_t m_ = 0;
  int left_ = 0, right_ = 26;
  uint64_t offset_ = 0;  // H + K × D modulo 2^64
  uint32_t add_ = 0;     // out_zp - K modulo 2^32
};

#if defined(__x86_64__)
// A held stage's constants in AVX2 registers, set once for the many blocks of a lane.
struct HeldAvx2Stage {
  __m256i lo, hi, in, m, offset, add;
  __m128i left, right;

  __attribute__((target("avx2"))) void Set(const HeldStage& s) {
    lo = _mm256_set1_epi32(s.lo());
    hi = _mm256_set1_epi32(s.hi());
    in = _mm256_set1_epi32(s.in());
    m = _mm256_set1_epi32(s.m());
    offset = _mm256_set1_epi64x(static_cast<int64_t>(s.offset()));
    add = _mm256_set1_epi32(static_cast<int32_t>(s.add()));
    left = _mm_cvtsi32_si128(s.left());
    right = _mm_cvtsi32_si128(s.right());
  }
};

// The held stage of eight inputs at once in one AVX2 register.
__attribute__((target("avx2"))) inline __m256i HeldAvx2(__m256i x, const HeldAvx2Stage& s) {
  x = _mm256_min_epi32(_mm256_max_epi32(x, s.lo), s.hi);
  const __m256i c = _mm256_add_epi32(x, s.in);
  __m256i even = _mm256_mul_epi32(c, s.m);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(c, 32), s.m);
  even = _mm256_srl_epi64(_mm256_add_epi64(_mm256_sll_epi64(even, s.left), s.offset), s.right);
  odd = _mm256_srl_epi64(_mm256_add_epi64(_mm256_sll_epi64(odd, s.left), s.offset), s.right);
  const __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i v = _mm256_add_epi32(q, s.add);
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-256)), _mm256_set1_epi32(255));
}

__attribute__((target("avx2"))) inline __m256i HeldAvx2(__m256i x, const HeldStage& s) {
  HeldAvx2Stage v;
  v.Set(s);
  return HeldAvx2(x, v);
}

// A held stage's constants in AVX-512 registers.
struct HeldAvx512Stage {
  __m512i lo, hi, in, m, offset, add;
  __m128i left, right;

  __attribute__((target("avx512f,avx512bw,avx512vl"))) void Set(const HeldStage& s) {
    lo = _mm512_set1_epi32(s.lo());
    hi = _mm512_set1_epi32(s.hi());
    in = _mm512_set1_epi32(s.in());
    m = _mm512_set1_epi32(s.m());
    offset = _mm512_set1_epi64(static_cast<int64_t>(s.offset()));
    add = _mm512_set1_epi32(static_cast<int32_t>(s.add()));
    left = _mm_cvtsi32_si128(s.left());
    right = _mm_cvtsi32_si128(s.right());
  }
};

// The held stage of sixteen inputs at once in one AVX-512 register. The zero-masking forms of
// the bounds, shifts and products: the plain ones start from an undefined register, which
// GCC's uninitialised-use warning reports.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i HeldAvx512(
    __m512i x, const HeldAvx512Stage& s) {
  constexpr __mmask8 kAll = 0xff;
  constexpr __mmask16 kWords = 0xffff;
  x = _mm512_maskz_min_epi32(kWords, _mm512_maskz_max_epi32(kWords, x, s.lo), s.hi);
  const __m512i c = _mm512_add_epi32(x, s.in);
  __m512i even = _mm512_maskz_mul_epi32(kAll, c, s.m);
  __m512i odd = _mm512_maskz_mul_epi32(kAll, _mm512_maskz_srli_epi64(kAll, c, 32), s.m);
  even = _mm512_maskz_srl_epi64(
      kAll, _mm512_add_epi64(_mm512_maskz_sll_epi64(kAll, even, s.left), s.offset), s.right);
  odd = _mm512_maskz_srl_epi64(
      kAll, _mm512_add_epi64(_mm512_maskz_sll_epi64(kAll, odd, s.left), s.offset), s.right);
  const __m512i q = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_maskz_slli_epi64(kAll, odd, 32));
  const __m512i v = _mm512_add_epi32(q, s.add);
  return _mm512_maskz_min_epi32(kWords, _mm512_maskz_max_epi32(kWords, v, _mm512_set1_epi32(-256)),
                                _mm512_set1_epi32(255));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i HeldAvx512(__m512i x,
                                                                               const HeldStage& s) {
  HeldAvx512Stage v;
  v.Set(s);
  return HeldAvx512(x, v);
}

// The first n (at most eight) 32-bit words at p, zero past them: a row's last block of positions
// is read without reading past the row.
__attribute__((target("avx2"))) inline __m256i LeadingWordsAvx2(const int32_t* p, size_t n) {
  if (n == 8) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  alignas(32) int32_t cut[8] = {};
  std::memcpy(cut, p, n * sizeof(int32_t));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(cut));
}
#endif

// The held forms of the stages met so far, by stage, zero points and range: the stages of a
// pipeline's lanes change with each block of output channels, and working out a held form costs
// about as much as running a row of a few dozen positions through it. A direct-mapped table, so
// a lookup is one hash and one compare; a stage that meets another's place works it out again.
class HeldStageCache {
 public:
  const std::optional<HeldStage>& For(const RqStage& s, int64_t in, int64_t out_zp, int64_t x_lo,
                                      int64_t x_hi) {
    const Key key{s.m(), s.left(), s.right(), in, out_zp, x_lo, x_hi};
    uint64_t hash = key.m * 0x9e3779b97f4a7c15ull;
    for (const int64_t v : {int64_t{key.left} << 8 | key.right, in, out_zp, x_lo, x_hi}) {
      hash = (hash ^ static_cast<uint64_t>(v)) * 0xff51afd7ed558ccdull;
    }
    Entry& e = entries_[(hash >> 40) % kEntries];
    if (!e.filled || !(e.key == key)) {
      e.key = key;
      e.filled = true;
      e.stage = HeldStage::Of(s, in, out_zp, x_lo, x_hi);
    }
    return e.stage;
  }

 private:
  struct Key {
    uint64_t m;
    int left, right;
    int64_t in, out_zp, x_lo, x_hi;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key{};
    bool filled = false;
    std::optional<HeldStage> stage;
  };
  static constexpr size_t kEntries = 4096;
  std::array<Entry, kEntries> entries_{};
};

}  // namespace nyra::sim::model
