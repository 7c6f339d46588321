// The bf16 value type with the IP's operators, its quantisation helpers, the IP's square root,
// exponential and reciprocal, and the MAC accumulator and fp40 formats of the MAC array.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "brain_float/brain_float16.h"

namespace nyra::brain_float {

// One bf16 number as its raw 16-bit pattern; arrays of it are read as arrays of uint16.
class bf16 {
 public:
  // Rounding of Int8/UInt8; any value other than these behaves like kTowardMinusInfinity.
  enum rounding_type_t : int {
    kTowardPlusInfinity = 1,
    kTowardMinusInfinity = 2,
    kNearestEven = 4,
  };

  constexpr bf16() = default;
  bf16(float value, bool rounding) : raw_(Fp32ToBf16(value, rounding)) {}

  static constexpr bf16 FromRaw(uint16_t raw) {
    bf16 value;
    value.raw_ = raw;
    return value;
  }
  // Packs sign, the low 8 bits of the exponent field and the low 7 bits of the mantissa.
  static constexpr bf16 FromImpl(bool sign, uint16_t exponent, uint8_t mantissa) {
    return FromRaw(static_cast<uint16_t>((static_cast<uint16_t>(sign) << 15) |
                                         ((exponent << 7) & 0x7F80) | (mantissa & 0x7F)));
  }

  constexpr uint16_t Raw() const { return raw_; }
  operator float() const { return Bf16ToFp32(raw_); }

  int8_t Int8(rounding_type_t type) const;
  uint8_t UInt8(rounding_type_t type) const;

  // Flips the sign bit, NaN and infinities included.
  constexpr bf16 operator-() const { return FromRaw(static_cast<uint16_t>(raw_ + 0x8000)); }
  bf16& operator+=(bf16 other);
  bf16& operator-=(bf16 other);
  bf16& operator*=(bf16 other);
  // Multiplication by the IP's approximated reciprocal, never an exact division.
  bf16& operator/=(bf16 other);

  // Encoding comparisons on the raw patterns, not numeric ones: +0 != -0, a NaN equals itself
  // and every negative number is above every positive one. The numeric maximum is `max`.
  friend constexpr bool operator==(bf16 a, bf16 b) { return a.raw_ == b.raw_; }
  friend constexpr bool operator<(bf16 a, bf16 b) { return a.raw_ < b.raw_; }
  friend constexpr bool operator<=(bf16 a, bf16 b) { return a.raw_ <= b.raw_; }
  friend constexpr bool operator>(bf16 a, bf16 b) { return a.raw_ > b.raw_; }
  friend constexpr bool operator>=(bf16 a, bf16 b) { return a.raw_ >= b.raw_; }

 private:
  uint16_t raw_ = 0;
};

static_assert(sizeof(bf16) == 2);

inline bf16 operator+(bf16 a, bf16 b) { return a += b; }
inline bf16 operator-(bf16 a, bf16 b) { return a -= b; }
inline bf16 operator*(bf16 a, bf16 b) { return a *= b; }
inline bf16 operator/(bf16 a, bf16 b) { return a /= b; }

// Writes the value's float as a double with the stream's current format.
std::ostream& operator<<(std::ostream& os, bf16 value);

constexpr bf16 BF16_NAN = bf16::FromRaw(0xFFC0);
constexpr bf16 BF16_PLUS_INFINITY = bf16::FromRaw(0x7F80);
constexpr bf16 BF16_MINUS_INFINITY = bf16::FromRaw(0xFF80);
constexpr bf16 BF16_PLUS_ZERO = bf16::FromRaw(0x0000);
constexpr bf16 BF16_MINUS_ZERO = bf16::FromRaw(0x8000);
constexpr bf16 BF16_PLUS_ONE = bf16::FromRaw(0x3F80);
constexpr bf16 BF16_SQRT_2 = bf16::FromRaw(0x3FB5);
constexpr bf16 BF16_MIN_VAL = bf16::FromRaw(0xFF7F);

// Quantisation: (x * scale + zero_point) rounded to nearest even and saturated.
int8_t ToInt8(bf16 x, bf16 scale, bf16 zero_point, bool is_signed);
// Exact conversion of a 9-bit signed fixed-point integer (bit 8 is the sign).
bf16 Fix2Float(int16_t x);
// (Fix2Float(x) + offset) * scale.
bf16 ToBf16(int16_t x, bf16 scale, bf16 offset);

// Piece-wise linear table lookup: segment index from x * scale + zero_point, then a * x + b.
bf16 LutApprox_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
                const std::vector<bf16>& b);
// Square root, 2^(x * log2(e)) and reciprocal: the exponent part exactly by powers of two,
// the mantissa part through the given table.
bf16 sqrt_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
           const std::vector<bf16>& b);
bf16 exp_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
          const std::vector<bf16>& b);
bf16 inv_(bf16 x, bf16 scale, bf16 zero_point, const std::vector<bf16>& a,
          const std::vector<bf16>& b);
// The same with the built-in tables.
bf16 sqrt(bf16 x);
bf16 exp(bf16 x);
bf16 inv(bf16 x);
// Numeric maximum on the sign bits and patterns (equal patterns give b).
bf16 max(bf16 a, bf16 b);

// The MAC array's accumulator: value mantissa * 2^(exponent - 141) for the kernels' widths.
struct fp32Mac {
  int32_t mantissa = 0;
  int32_t exponent = 0;

  // Sum within one MAC chain; propagates the NaN marker.
  void Accumulate(const fp32Mac& other);
  // Sum of partial sums of different chains through the reduction interconnect.
  void ReductAdd(const fp32Mac& other);
  float Normalize(int32_t a, int32_t b) const { return NormalizeToFp32(mantissa, exponent, a, b); }
};

// Mantissa pattern a group returns when one of its inputs is NaN.
constexpr int32_t kMacNanMarker = static_cast<int32_t>(0xFFC00000u);

// Returns (exponent, mantissa) of the reduction interconnect's sum of (m1, e1) and (m2, e2).
std::pair<int16_t, int32_t> ReductAdd_(int32_t m1, int16_t e1, int32_t m2, int16_t e2);

// Exact dot product of N bf16 pairs, aligned to the largest exponent sum of the group.
template <int N, bool kCheckNan>
fp32Mac MacGroupDot(const uint16_t* x, const uint16_t* w) {
  int32_t products[N];
  int sums[N];
  int largest = 0;
  bool saw_nan = false;
  for (int i = 0; i < N; ++i) {
    const int ex = (x[i] >> 7) & 0xFF;
    const int ew = (w[i] >> 7) & 0xFF;
    if constexpr (kCheckNan) {
      saw_nan |= (x[i] & 0x7FFF) > 0x7F80 || (w[i] & 0x7FFF) > 0x7F80;
    }
    if (ex != 0 && ew != 0) {
      const int32_t p = ((x[i] & 0x7F) | 0x80) * ((w[i] & 0x7F) | 0x80);
      products[i] = ((x[i] ^ w[i]) & 0x8000) ? -p : p;
      sums[i] = ex + ew;
    } else {
      products[i] = 0;
      sums[i] = 0;
    }
    if (sums[i] > largest) largest = sums[i];
  }
  if constexpr (kCheckNan) {
    if (saw_nan) return fp32Mac{kMacNanMarker, 0};
  }
  int32_t sum = 0;
  for (int i = 0; i < N; ++i) {
    const int distance = largest - sums[i];
    if (distance < 16) sum += products[i] >> distance;
  }
  if (sum == 0) return fp32Mac{0, 0};
  return fp32Mac{sum, largest - 127};
}

// Exact fp40 pattern of an int32 (sign bit 39, exponent bits 31-38, mantissa bits 0-30).
uint64_t int32ToFp40Converter(int32_t value);
// fp40 pattern times fp32 pattern, rounded to nearest even into an fp32 pattern.
uint32_t fp40Mul(uint64_t f, uint32_t g);

// A 40-bit float in the low 40 bits of a uint64; holds every int32 exactly.
class fp40 {
 public:
  explicit fp40(int32_t value) : bits_(int32ToFp40Converter(value)) {}
  uint64_t Bits() const { return bits_; }
  float operator*(float g) const { return ToFloat(fp40Mul(bits_, ToBinary(g))); }

 private:
  uint64_t bits_;
};

}  // namespace nyra::brain_float
