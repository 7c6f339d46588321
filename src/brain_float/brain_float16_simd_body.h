// The vector forms of the bit-exact bf16 kernels, written once on integer and float vectors of
// NYRA_SIMD_LANES 32-bit lanes (the compiler's vector extension; 16 unless the translation unit
// sets fewer, so that a value fits its instruction set's registers) and included by each
// instruction set's translation unit inside its own unnamed namespace, after <cstdint>,
// <cstring>, <optional>, <vector> (and <atomic> for the AVX2 form) and brain_float16_simd.h. Every
// step is an integer operation on the same bit fields the scalar rules read, so each lane gives the
// scalar kernel's pattern whatever the lane count; outputs are shared out among threads whole.

#define NYRA_SIMD_INLINE inline __attribute__((always_inline))

#ifndef NYRA_SIMD_LANES
#define NYRA_SIMD_LANES 16
#endif
// Lanes of this form's vectors; the jobs' padded channels and columns are whole multiples of it.
inline constexpr int kVectorLanes = NYRA_SIMD_LANES;
inline constexpr int kVectorBytes = 4 * kVectorLanes;
static_assert(simd::kLanes % kVectorLanes == 0);

typedef std::int32_t VI __attribute__((vector_size(kVectorBytes)));
typedef std::uint32_t VU __attribute__((vector_size(kVectorBytes)));
typedef float VF __attribute__((vector_size(kVectorBytes)));
typedef std::int16_t VH __attribute__((vector_size(kVectorBytes / 2)));

constexpr std::int32_t kNanMarker = static_cast<std::int32_t>(0xFFC00000u);

NYRA_SIMD_INLINE VI Splat(std::int32_t s) { return VI{} + s; }
NYRA_SIMD_INLINE VU SplatU(std::uint32_t s) { return VU{} + s; }
NYRA_SIMD_INLINE VI Select(VI mask, VI a, VI b) { return (a & mask) | (b & ~mask); }
NYRA_SIMD_INLINE VU SelectU(VI mask, VU a, VU b) { return (a & (VU)mask) | (b & ~(VU)mask); }
NYRA_SIMD_INLINE VI LoadH(const std::int16_t* p) {
  VH h;
  std::memcpy(&h, p, sizeof(h));
  return __builtin_convertvector(h, VI);
}
NYRA_SIMD_INLINE VU LoadU(const void* p) {
  VU v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
NYRA_SIMD_INLINE void StoreU(void* p, VU v) { std::memcpy(p, &v, sizeof(v)); }

// Lane comparisons: -1 where the relation holds, 0 elsewhere. They are made on pieces of
// NYRA_SIMD_COMPARE_BYTES bytes, the widest vectors the translation unit's instruction set
// compares: on wider ones the compilers compare lane by lane in scalar code.
#ifndef NYRA_SIMD_COMPARE_BYTES
#define NYRA_SIMD_COMPARE_BYTES 64
#endif
inline constexpr int kCompareBytes =
    NYRA_SIMD_COMPARE_BYTES < kVectorBytes ? NYRA_SIMD_COMPARE_BYTES : kVectorBytes;
#define NYRA_SIMD_COMPARISON(name, op)                                       \
  template <typename V>                                                      \
  NYRA_SIMD_INLINE VI name(V a, V b) {                                       \
    typedef decltype(a[0] + 0) Element;                                      \
    typedef Element Piece __attribute__((vector_size(kCompareBytes)));       \
    typedef std::int32_t Result __attribute__((vector_size(kCompareBytes))); \
    constexpr int kPieces = kVectorBytes / kCompareBytes;                    \
    Piece x[kPieces], y[kPieces];                                            \
    Result r[kPieces];                                                       \
    std::memcpy(x, &a, kVectorBytes);                                        \
    std::memcpy(y, &b, kVectorBytes);                                        \
    for (int i = 0; i < kPieces; ++i) r[i] = (Result)(x[i] op y[i]);         \
    VI out;                                                                  \
    std::memcpy(&out, r, kVectorBytes);                                      \
    return out;                                                              \
  }
NYRA_SIMD_COMPARISON(Eq, ==)
NYRA_SIMD_COMPARISON(Ne, !=)
NYRA_SIMD_COMPARISON(Gt, >)
NYRA_SIMD_COMPARISON(Lt, <)
NYRA_SIMD_COMPARISON(Ge, >=)
NYRA_SIMD_COMPARISON(Le, <=)
#undef NYRA_SIMD_COMPARISON

// Lane maxima and minima, in the same pieces (the compilers give them single instructions).
#define NYRA_SIMD_EXTREMUM(name, op)                                        \
  NYRA_SIMD_INLINE VI name(VI a, VI b) {                                    \
    typedef std::int32_t Piece __attribute__((vector_size(kCompareBytes))); \
    constexpr int kPieces = kVectorBytes / kCompareBytes;                   \
    Piece x[kPieces], y[kPieces];                                           \
    std::memcpy(x, &a, kVectorBytes);                                       \
    std::memcpy(y, &b, kVectorBytes);                                       \
    for (int i = 0; i < kPieces; ++i) x[i] = x[i] op y[i] ? x[i] : y[i];    \
    VI out;                                                                 \
    std::memcpy(&out, x, kVectorBytes);                                     \
    return out;                                                             \
  }
NYRA_SIMD_EXTREMUM(Max, >)
NYRA_SIMD_EXTREMUM(Min, <)
#undef NYRA_SIMD_EXTREMUM
NYRA_SIMD_INLINE VI Add(VI a, VI b) { return (VI)((VU)a + (VU)b); }
NYRA_SIMD_INLINE VI Sub(VI a, VI b) { return (VI)((VU)a - (VU)b); }
// Shift counts are kept within 0..31.
NYRA_SIMD_INLINE VI ShiftRight(VI a, VI n) { return a >> Min(Max(n, Splat(0)), Splat(31)); }
NYRA_SIMD_INLINE VI ShiftLeft(VI a, VI n) {
  return (VI)((VU)a << (VU)Min(Max(n, Splat(0)), Splat(31)));
}

// Position of the highest set bit of lanes in 1 .. 2^24 - 1: the float conversion is exact there.
NYRA_SIMD_INLINE VI HighBit24(VI v) {
  const VF f = __builtin_convertvector(v, VF);
  VI bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return ((bits >> 23) & 0xFF) - 127;
}
// The same for lanes in 1 .. 2^26 - 1.
NYRA_SIMD_INLINE VI HighBit26(VI v) {
  return Select(Ge(v, Splat(1 << 24)), HighBit24(v >> 2) + 2, HighBit24(v));
}

// A MAC accumulator per lane (mantissa, exponent).
struct Mac {
  VI m;
  VI e;
};

NYRA_SIMD_INLINE Mac ZeroMac() { return Mac{VI{}, VI{}}; }

// MacGroupDot of `count` (0..4) pairs per lane; lanes past `count` are zero on both sides.
NYRA_SIMD_INLINE Mac GroupDot(const VI* as, const VI* ae, const VI* bs, const VI* be, int count) {
  VI sums[4] = {};
  VI largest = VI{};
#pragma GCC unroll 4
  for (int i = 0; i < count; ++i) {
    sums[i] = ae[i] + be[i];
    largest = Max(largest, sums[i]);
  }
  // largest starts at 0 and takes every sum, so no distance is negative; a distance of 16 or
  // more drops the product whatever the shift gives, so the count only has to stay below 32.
  VI m = VI{};
#pragma GCC unroll 4
  for (int i = 0; i < count; ++i) {
    const VI distance = largest - sums[i];
    const VI product = as[i] * bs[i];
    m = Add(m, (product >> Min(distance, Splat(31))) & Lt(distance, Splat(16)));
  }
  const VI e = Select(Eq(m, Splat(0)), VI{}, largest - 127);
  return Mac{m, e};
}

// Lanes whose group saw a NaN get the marker {0xFFC00000, 0}.
NYRA_SIMD_INLINE void MarkNan(Mac& mac, VI nan) {
  mac.m = Select(nan, Splat(kNanMarker), mac.m);
  mac.e = Select(nan, VI{}, mac.e);
}

// fp32Mac::Accumulate.
// The three cases of the scalar rule are one: the mantissa of the larger exponent (the
// other's when they are equal) plus the other shifted right by the distance, or nothing past 15;
// the exponent is then the larger one.
NYRA_SIMD_INLINE void Accumulate(Mac& c, const Mac& o) {
  const VI nan = Eq(o.m, Splat(kNanMarker));
  const VI d = o.e - c.e;
  const VI below = Lt(d, Splat(0));
  const VI distance = Max(d, -d);
  const VI big = Select(below, c.m, o.m);
  const VI small = Select(below, o.m, c.m);
  const VI sum = Add(big, (small >> Min(distance, Splat(31))) & Lt(distance, Splat(16)));
  const VI e = Select(Eq(sum, Splat(0)), VI{}, Max(c.e, o.e));
  c.m = Select(nan, Splat(kNanMarker), sum);
  c.e = Select(nan, c.e, e);
}

// fp32Mac::ReductAdd (exponents compared as 16-bit values).
NYRA_SIMD_INLINE void ReductAdd(Mac& p, const Mac& o) {
  const VI e1 = (o.e << 16) >> 16;
  const VI e2 = (p.e << 16) >> 16;
  const VI first_larger = Gt(e1, e2);
  const VI big = Select(first_larger, o.m, p.m);
  const VI small = Select(first_larger, p.m, o.m);
  const VI difference = Select(first_larger, e1 - e2, e2 - e1);
  const VI sum = Add(big, ShiftRight(small, difference));
  p.m = Select(Ge(difference, Splat(16)), big, sum);
  p.e = Max(e1, e2);
}

// fp32Mac::Normalize(5, 3): the MAC value as an fp32 pattern, truncated.
NYRA_SIMD_INLINE VU Normalize(const Mac& c) {
  const VU mag = SelectU(Lt(c.m, Splat(0)), VU{} - (VU)c.m, (VU)c.m);
  const VI low = (VI)(mag & 0xFFFFFFu);
  const VI none = Eq(low, Splat(0));
  const VI k = Select(none, Splat(255), 23 - HighBit24(Select(none, Splat(1), low)));
  const VI field = c.e - k + 9;
  const VU sign = (VU)c.m & 0x80000000u;
  const VU shifted = SelectU(Lt(k, Splat(32)), (VU)ShiftLeft((VI)mag, k), VU{}) & 0x7FFFFFu;
  VU r = sign | ((VU)field << 23) | shifted;
  r = SelectU(Gt(field, Splat(255)), sign | 0x7F800000u, r);
  r = SelectU(Lt(field, Splat(0)), sign, r);
  return SelectU(Eq(c.m, Splat(0)), VU{}, r);
}

// Normalize from the float unit's conversion where that is exact: a mantissa of magnitude below
// 2^24 converts exactly, its float's fraction is the truncated mantissa the rule packs, and its
// exponent field, less 127 and plus the MAC exponent less 14, is the rule's field; adding the
// exponents on the pattern gives the rule's result wherever that field lies in 0..255. Other lanes
// take Normalize. With kBelow24Bits the caller knows every mantissa's magnitude to lie below 2^24
// (see kNarrowBlock), and only the field is tested.
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
// kValue in every lane, read from memory where it is used. Where the vector registers are all
// taken, the compiler would otherwise build the constant in a general register and broadcast it
// at each use, two vector operations where the load folded into its user takes none; the address
// is made opaque so that the constant is not rebuilt from its known value.
template <std::int32_t kValue>
NYRA_SIMD_INLINE __m256i MemoryLanes() {
  alignas(32) static constexpr std::int32_t kLanesOfValue[8] = {kValue, kValue, kValue, kValue,
                                                                kValue, kValue, kValue, kValue};
  const std::int32_t* lanes = kLanesOfValue;
  asm("" : "+r"(lanes));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}
#endif

template <bool kBelow24Bits = false>
NYRA_SIMD_INLINE VU NormalizeFast(const Mac& c) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
  const __m256i m = (__m256i)c.m;
  const __m256i offset = _mm256_sub_epi32((__m256i)c.e, MemoryLanes<141>());
  const __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(m));
  const __m256i field = _mm256_add_epi32(_mm256_srli_epi32(_mm256_slli_epi32(bits, 1), 24), offset);
  const __m256i zero = _mm256_cmpeq_epi32(m, _mm256_setzero_si256());
  __m256i outside = _mm256_andnot_si256(MemoryLanes<0xFF>(), field);
  if constexpr (!kBelow24Bits) {
    outside =
        _mm256_or_si256(outside, _mm256_and_si256(_mm256_abs_epi32(m), MemoryLanes<~0xFFFFFF>()));
  }
  const __m256i bad = _mm256_andnot_si256(zero, outside);
  if (!_mm256_testz_si256(bad, bad)) return Normalize(c);
  return (VU)_mm256_andnot_si256(zero, _mm256_add_epi32(bits, _mm256_slli_epi32(offset, 23)));
#else
  return Normalize(c);
#endif
}

// Blocks of at most this many channels give chains whose mantissas stay below 2^24 in magnitude:
// a group adds at most 4 * 255 * 255 < 2^18, and each Accumulate at most one group's sum to the
// chain's magnitude (the NaN marker's magnitude is 2^22).
inline constexpr int kNarrowBlock = 64;

NYRA_SIMD_INLINE VI IsNanFp32(VU x) { return Gt((x & 0x7FFFFFFFu), SplatU(0x7F800000u)); }

// Fp32Add with rounding on, lane by lane. The 51-bit frame of the sum is held as a high part
// (multiples of 2^25) and the 25 bits below it; the smaller operand's bits below 2^25 only
// arise for exponent distances of 2 or more, where no cancellation reaches them.
NYRA_SIMD_INLINE VU Fp32Add(VU a, VU b) {
  const VI ea = (VI)((a >> 23) & 0xFFu);
  const VI eb = (VI)((b >> 23) & 0xFFu);
  const VU sa = a & 0x80000000u;
  const VU sb = b & 0x80000000u;
  const VI sig_a = (VI)((a & 0x7FFFFFu) | 0x800000u);
  const VI sig_b = (VI)((b & 0x7FFFFFu) | 0x800000u);
  const VI a_big = Ge(ea, eb);
  const VI exponent = Select(a_big, ea, eb);
  const VI x = Select(a_big, sig_a, sig_b);
  const VI y = Select(a_big, sig_b, sig_a);
  const VU sx = SelectU(a_big, sa, sb);
  const VU sy = SelectU(a_big, sb, sa);
  const VI d = Min(Select(a_big, ea - eb, eb - ea), Splat(26));
  const VI near = Le(d, Splat(1));
  const VI y_high = Select(near, ShiftLeft(y, 1 - d), ShiftRight(y, d - 1));
  const VI y_low = Select(near, VI{}, ShiftLeft(y & (ShiftLeft(Splat(1), d - 1) - 1), 26 - d));
  const VI subtract = (VI)Ne(sx, sy);
  const VI borrow = Ne(y_low, Splat(0));
  VI high = Select(subtract, x + x - y_high - (borrow & 1), x + x + y_high);
  const VI low = Select(subtract, Select(borrow, Splat(1 << 25) - y_low, VI{}), y_low);
  const VI negative = Lt(high, Splat(0));
  const VU sign = SelectU(negative, sy, sx);
  high = Select(negative, -high, high);
  const VI zero = Eq(high, Splat(0)) & Eq(low, Splat(0));
  const VI top = HighBit26(Select(Eq(high, Splat(0)), Splat(1), high));
  VI r = Select(Ge(top, Splat(24)), ShiftRight(high, top - 24),
                ShiftLeft(high, 24 - top) | ShiftRight(low, top + 1));
  const VI guard = Select(Eq(top, Splat(25)), high & 1, ShiftRight(low, top) & 1);
  const VI sticky = Select(Eq(top, Splat(25)), Ne(low, Splat(0)),
                           Ne((low & (ShiftLeft(Splat(1), top) - 1)), Splat(0)));
  VI e = exponent + top - 25;
  r = r + (guard & ((sticky & 1) | (r & 1)));
  const VI carry = Ne((r & (1 << 25)), Splat(0));
  const VI wide = Ne((r & (1 << 24)), Splat(0));
  const VI dropped = r & 1;
  VI r1 = r >> 1;
  r1 = r1 + (dropped & r1 & 1);
  const VI overflow = Eq(r1, Splat(0x1000000));
  r1 = Select(overflow, Splat(0x800000), r1);
  const VI e1 = e + 1 + (overflow & 1);
  r = Select(carry, r >> 2, Select(wide, r1, r));
  e = Select(carry, e + 2, Select(wide, e1, e));
  VU packed = sign | ((VU)e << 23) | ((VU)r & 0x7FFFFFu);
  packed = SelectU(Ge(e, Splat(255)), sign | 0x7F800000u, packed);
  packed = SelectU(Le(e, Splat(0)), sign, packed);
  packed = SelectU(zero, VU{}, packed);
  // An operand with a zero exponent field counts as zero.
  packed = SelectU(Eq(eb, Splat(0)), SelectU(Eq(ea, Splat(0)), VU{}, a), packed);
  packed = SelectU(Eq(ea, Splat(0)) & Ne(eb, Splat(0)), b, packed);
  const VI opposite_infinities = (Eq(a, SplatU(0x7F800000u)) & Eq(b, SplatU(0xFF800000u))) |
                                 (Eq(a, SplatU(0xFF800000u)) & Eq(b, SplatU(0x7F800000u)));
  const VI nan = IsNanFp32(a) | IsNanFp32(b) | opposite_infinities;
  return SelectU(nan, SplatU(0xFFC00000u), packed);
}

// Fp32Add(a, b) lane by lane from the float unit's sum, in the lanes where that is exact; `exact`
// is -1 there. Those are the lanes with a zero exponent field on either side (the adder then
// gives the other operand, or zero) against a finite operand, and the lanes whose exponent fields
// lie in 25..254 with the rounded sum's in 27..253, clear of sub-normals and of the limits. There
// the adder's two roundings (to 25 bits, ties to even; then to 24, the dropped bit taken as a
// tie) differ from one rounding to nearest only for an odd sum whose error, exact from the two-sum
// steps, lies strictly between a quarter and a half of its last place: the adder then takes the
// even neighbour on the side of the exact sum.
NYRA_SIMD_INLINE VU Fp32AddFromFloat(VU a, VU b, VI& exact) {
  VF fa, fb;
  std::memcpy(&fa, &a, sizeof(fa));
  std::memcpy(&fb, &b, sizeof(fb));
  const VF s = fa + fb;
  const VF bv = s - fa;
  const VF error = (fa - (s - bv)) + (fb - bv);
  VU sum, e;
  std::memcpy(&sum, &s, sizeof(sum));
  std::memcpy(&e, &error, sizeof(e));
  const VI ea = (VI)((a >> 23) & 0xFFu);
  const VI eb = (VI)((b >> 23) & 0xFFu);
  const VI es = (VI)((sum >> 23) & 0xFFu);
  const VI magnitude = (VI)(e & 0x7FFFFFFFu);
  const VI between = Gt(magnitude, (es - 25) << 23) & Lt(magnitude, (es - 24) << 23);
  const VI odd = Ne((VI)(sum & 1u), Splat(0));
  // +1 or -1 on the pattern: away from zero when the error has the sum's sign.
  const VI step = ((VI)(e ^ sum) >> 31) | 1;
  VU r = (VU)((VI)sum + (step & between & odd));
  const VI zero_a = Eq(ea, Splat(0));
  const VI zero_b = Eq(eb, Splat(0));
  r = SelectU(zero_a, SelectU(zero_b, VU{}, b), r);
  r = SelectU(zero_b & ~zero_a, a, r);
  const VI finite_a = Lt(ea, Splat(255));
  const VI finite_b = Lt(eb, Splat(255));
  const VI normal = Ge(ea, Splat(25)) & finite_a & Ge(eb, Splat(25)) & finite_b &
                    Ge(es, Splat(27)) & Le(es, Splat(253));
  exact = normal | (zero_a & finite_b) | (zero_b & finite_a);
  return r;
}

// True when every lane of `mask` (-1 or 0 in each lane) is -1: on the mask registers or sign bits
// where the instruction set has them, a lane at a time elsewhere.
NYRA_SIMD_INLINE bool AllLanes(VI mask) {
#if defined(__AVX512F__)
  if constexpr (kVectorBytes == 64) {
    __m512i m;
    std::memcpy(&m, &mask, sizeof(m));
    return _mm512_test_epi32_mask(m, m) == 0xFFFF;
  }
#endif
#if defined(__AVX__)
  if constexpr (kVectorBytes == 32) {
    __m256 m;
    std::memcpy(&m, &mask, sizeof(m));
    return _mm256_movemask_ps(m) == 0xFF;
  }
#endif
#if defined(__SSE2__)
  if constexpr (kVectorBytes == 16) {
    __m128 m;
    std::memcpy(&m, &mask, sizeof(m));
    return _mm_movemask_ps(m) == 0xF;
  }
#endif
  std::int32_t lanes[kVectorLanes];
  std::memcpy(lanes, &mask, sizeof(lanes));
  std::int32_t all = -1;
  for (int l = 0; l < kVectorLanes; ++l) all &= lanes[l];
  return all == -1;
}

// Fp32Add with rounding on: from the float unit's sum when every lane allows it, else through
// the adder's own steps. On the AVX2 registers the usual case, both operands and the sum with
// exponent fields clear of zero and of the limits (as Fp32AddFromFloat requires), is tested first
// and taken in the fewest steps.
NYRA_SIMD_INLINE VU Fp32AddFast(VU a, VU b) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
  {
    const __m256 fa = _mm256_castsi256_ps((__m256i)a);
    const __m256 fb = _mm256_castsi256_ps((__m256i)b);
    const __m256 s = _mm256_add_ps(fa, fb);
    const __m256 bv = _mm256_sub_ps(s, fa);
    const __m256 error =
        _mm256_add_ps(_mm256_sub_ps(fa, _mm256_sub_ps(s, bv)), _mm256_sub_ps(fb, bv));
    const __m256i sum = _mm256_castps_si256(s);
    const __m256i fields = MemoryLanes<0x7F800000>();
    const __m256i xa = _mm256_and_si256((__m256i)a, fields);
    const __m256i xb = _mm256_and_si256((__m256i)b, fields);
    const __m256i xs = _mm256_and_si256(sum, fields);
    // Negative in a lane where a field of the operands or the sum leaves 27..253: every field
    // then lies in the range the sum needs, inside the operands' 25..254, on the least and the
    // largest of the three fields (lanes with operand fields of 25, 26 or 254 take the steps
    // below, which give the same result).
    const __m256i least = _mm256_min_epi32(_mm256_min_epi32(xa, xb), xs);
    const __m256i largest = _mm256_max_epi32(_mm256_max_epi32(xa, xb), xs);
    const __m256i outside = _mm256_or_si256(_mm256_sub_epi32(least, MemoryLanes<(27 << 23)>()),
                                            _mm256_sub_epi32(MemoryLanes<(253 << 23)>(), largest));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(outside)) == 0) {
      // Where the sum is odd: the sum plus (2 - 2^-23) times its error, rounded once. With the
      // error at most a quarter of the last place, that product lies less than half a place away
      // and the sum stays; above a quarter (the next float up lies 2^-23 of it higher) and below a
      // half, it lies more than half a place and less than one away, so the rounding gives the
      // neighbour on the error's side, even since the sum is odd: the adder's result either way.
      const __m256 moved =
          _mm256_fmadd_ps(error, _mm256_castsi256_ps(MemoryLanes<0x3FFFFFFF>()), s);
      const __m256 odd = _mm256_castsi256_ps(_mm256_slli_epi32(sum, 31));
      return (VU)_mm256_castps_si256(_mm256_blendv_ps(s, moved, odd));
    }
  }
#endif
  VI exact;
  const VU sum = Fp32AddFromFloat(a, b, exact);
  return AllLanes(exact) ? sum : Fp32Add(a, b);
}

// ---- Convolution ----

// Output columns the plain convolution computes together: the weight lanes of a group are
// loaded once for all of them, and their chains run side by side. A translation unit whose
// registers do not hold that many chains sets NYRA_BF16_CONV_COLUMNS lower; the AVX2 one, whose
// spread form takes the columns one after the other, sets it higher, so that each kernel position
// and block is set up once for more of them.
#ifndef NYRA_BF16_CONV_COLUMNS
#define NYRA_BF16_CONV_COLUMNS 4
#endif
inline constexpr int kConvColumns = NYRA_BF16_CONV_COLUMNS;

#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
// The AVX2 registers' forms of a whole group of four channels without NaNs, for one column
// whose input operands are broadcast from the widened arrays (`xs`, `xe`) and the weight lanes
// `ws` (significands in the low halves of the lanes, zero above) and `we`. The product is
// _mm256_madd_epi16 of the broadcast significand and the weight's: the weight's upper halves
// are zero, so the pair sum is the exact product. The variable shifts give the sign for counts
// of 32 or more, which the distance masks drop in any case, so the counts need no clamping; and
// the largest exponent sum is taken over the four sums alone: when no product is live every
// significand product is zero, the group's sum is zero and its exponent 0 whatever it is.
NYRA_SIMD_INLINE Mac GroupDotAvx2(const std::int32_t* xs, const std::int32_t* xe, const __m256i* ws,
                                  const __m256i* we) {
  const __m256i sixteen = _mm256_set1_epi32(16);
  __m256i sums[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) sums[i] = _mm256_add_epi32(_mm256_set1_epi32(xe[i]), we[i]);
  const __m256i largest =
      _mm256_max_epi32(_mm256_max_epi32(sums[0], sums[1]), _mm256_max_epi32(sums[2], sums[3]));
  __m256i m[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m256i distance = _mm256_sub_epi32(largest, sums[i]);
    const __m256i product = _mm256_madd_epi16(_mm256_set1_epi32(xs[i]), ws[i]);
    m[i] = _mm256_and_si256(_mm256_srav_epi32(product, distance),
                            _mm256_cmpgt_epi32(sixteen, distance));
  }
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(m[0], m[1]), _mm256_add_epi32(m[2], m[3]));
  const __m256i e = _mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()),
                                        _mm256_sub_epi32(largest, _mm256_set1_epi32(127)));
  return Mac{(VI)sum, (VI)e};
}

// fp32Mac::Accumulate of a group, which never holds the NaN marker (its sum stays below 2^18).
NYRA_SIMD_INLINE void AccumulateGroupAvx2(Mac& chain, const Mac& group) {
  const __m256i cm = (__m256i)chain.m, ce = (__m256i)chain.e;
  const __m256i om = (__m256i)group.m, oe = (__m256i)group.e;
  const __m256i d = _mm256_sub_epi32(oe, ce);
  const __m256i below = _mm256_cmpgt_epi32(_mm256_setzero_si256(), d);
  const __m256i distance = _mm256_abs_epi32(d);
  const __m256i big = _mm256_blendv_epi8(om, cm, below);
  const __m256i small = _mm256_blendv_epi8(cm, om, below);
  const __m256i sum =
      _mm256_add_epi32(big, _mm256_and_si256(_mm256_srav_epi32(small, distance),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(16), distance)));
  chain.m = (VI)sum;
  chain.e = (VI)_mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()),
                                    _mm256_max_epi32(ce, oe));
}

// ColumnGroups of a whole group without NaNs on the AVX2 registers.
template <int kCols>
NYRA_SIMD_INLINE void ColumnGroupsAvx2(const simd::ConvJob& j, long w_at, long stride, long in_at,
                                       long in_step, int first, Mac* chains) {
  __m256i ws[4], we[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const long at = w_at + i * stride;
    ws[i] = _mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.significand + at)));
    we[i] = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.exponent + at)));
  }
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    const long at = in_at + c * in_step;
    const Mac group =
        GroupDotAvx2(j.input.wide_significand + at, j.input.wide_exponent + at, ws, we);
    if (first == 0) {
      chains[c] = group;
    } else {
      AccumulateGroupAvx2(chains[c], group);
    }
  }
}

// The largest and the sum of the first three or all four of a group's lanes, as a tree.
template <int kChannels>
NYRA_SIMD_INLINE __m256i LargestOf(const __m256i* v) {
  static_assert(kChannels == 3 || kChannels == 4);
  const __m256i low = _mm256_max_epi32(v[0], v[1]);
  if constexpr (kChannels == 3) return _mm256_max_epi32(low, v[2]);
  return _mm256_max_epi32(low, _mm256_max_epi32(v[2], v[3]));
}
template <int kChannels>
NYRA_SIMD_INLINE __m256i SumOf(const __m256i* v) {
  static_assert(kChannels == 3 || kChannels == 4);
  const __m256i low = _mm256_add_epi32(v[0], v[1]);
  if constexpr (kChannels == 3) return _mm256_add_epi32(low, v[2]);
  return _mm256_add_epi32(low, _mm256_add_epi32(v[2], v[3]));
}

// The significand of input channel `i` of a group in every lane, as the weight lanes of its form
// take it. From the widened significands (32 bits each), the channel's alone. From the 16-bit
// significands, the pair of channels i & ~1 and i | 1 in the low and high halves of each lane:
// the weight lanes of those forms hold an even channel's significands in the low halves and an odd
// channel's in the high halves (zero in the other halves), so that _mm256_madd_epi16's pair sum is
// the one product, and one broadcast serves both channels of the pair.
NYRA_SIMD_INLINE __m256i InputSignificands(const std::int32_t* xs, int i) {
  return _mm256_set1_epi32(xs[i]);
}
NYRA_SIMD_INLINE __m256i InputSignificands(const std::int16_t* xs, int i) {
  std::int32_t pair;
  std::memcpy(&pair, xs + (i & ~1), sizeof(pair));
  return _mm256_set1_epi32(pair);
}

// GroupDotAvx2 of a group whose live products all lie less than 16 binades below its largest
// exponent sum (the caller has bounded the spread of its exponents): no product is dropped, so
// the shifted products need no masks (a product with a zero operand is zero whatever it is
// shifted by). The weight lanes are read from `w`: per channel the significands, then the
// exponent codes less 127, so that the largest sum is the group's exponent. The input
// significands `xs` are read by InputSignificands. With kZeroExponent false a zero sum keeps the
// largest exponent sum instead of taking 0 (see FreeCloseChainAvx2).
template <int kChannels = 4, typename Significand = std::int32_t, bool kZeroExponent = true>
NYRA_SIMD_INLINE Mac GroupDotNearAvx2(const Significand* xs, const std::int32_t* xe,
                                      const __m256i* w) {
  __m256i sums[kChannels];
#pragma GCC unroll 4
  for (int i = 0; i < kChannels; ++i) {
    sums[i] = _mm256_add_epi32(_mm256_set1_epi32(xe[i]), _mm256_load_si256(w + 2 * i + 1));
  }
  const __m256i largest = LargestOf<kChannels>(sums);
  __m256i m[kChannels];
#pragma GCC unroll 4
  for (int i = 0; i < kChannels; ++i) {
    const __m256i product =
        _mm256_madd_epi16(InputSignificands(xs, i), _mm256_load_si256(w + 2 * i));
    m[i] = _mm256_srav_epi32(product, _mm256_sub_epi32(largest, sums[i]));
  }
  const __m256i sum = SumOf<kChannels>(m);
  if constexpr (!kZeroExponent) return Mac{(VI)sum, (VI)largest};
  const __m256i e = _mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()), largest);
  return Mac{(VI)sum, (VI)e};
}

#endif

// One group of ConvBlockChains: kCount channels (or `count` when kCount is 0) from weight
// position w_at and input position in_at of the first column, the next columns in_step apart.
template <bool kNan, int kCols, int kCount>
NYRA_SIMD_INLINE void ColumnGroups(const simd::ConvJob& j, long w_at, long stride, long in_at,
                                   long in_step, int first, Mac* chains, int count = kCount) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
  if constexpr (!kNan && kCount == 4) {
    if (j.input.wide_significand != nullptr) {
      ColumnGroupsAvx2<kCols>(j, w_at, stride, in_at, in_step, first, chains);
      return;
    }
  }
#endif
  if constexpr (kCount != 0) count = kCount;
  VI bs[4] = {}, be[4] = {};
  VI w_nan = VI{};
#pragma GCC unroll 4
  for (int i = 0; i < count; ++i) {
    const long at = w_at + i * stride;
    bs[i] = LoadH(j.weights.significand + at);
    be[i] = LoadH(j.weights.exponent + at);
    if constexpr (kNan) w_nan |= LoadH(j.weights.nan + at);
  }
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    const long at = in_at + c * in_step;
    VI as[4] = {}, ae[4] = {};
    bool x_nan = false;
#pragma GCC unroll 4
    for (int i = 0; i < count; ++i) {
      as[i] = Splat(j.input.significand[at + i]);
      ae[i] = Splat(j.input.exponent[at + i]);
      if constexpr (kNan) x_nan |= j.input.nan[at + i] != 0;
    }
    Mac group = GroupDot(as, ae, bs, be, count);
    if constexpr (kNan) MarkNan(group, x_nan ? Splat(-1) : w_nan);
    if (first == 0) {
      chains[c] = group;
    } else {
      Accumulate(chains[c], group);
    }
  }
}

// ConvBlockChain of block `b` and kernel position (kh, kw) for kCols output columns whose input
// columns start at ix0, stride_w apart, all inside the input.
template <bool kNan, int kCols>
NYRA_SIMD_INLINE void ConvBlockChains(const simd::ConvJob& j, int b, int iy, int ix0, int kh,
                                      int kw, int oc0, Mac* chains) {
  const int start = j.block_start[b];
  const int size = j.block_size[b];
  for (int c = 0; c < kCols; ++c) chains[c] = ZeroMac();
  if (size <= 0) return;
  const long stride = j.padded_out_c;
  const long w_at =
      ((static_cast<long>(kh) * j.kernel_w + kw) * j.channels + start) * j.padded_out_c + oc0;
  const long in_at = (static_cast<long>(iy) * j.width + ix0) * j.channels + start;
  const long in_step = static_cast<long>(j.stride_w) * j.channels;
  int first = 0;
  // Whole groups with a count known here keep their lanes in registers.
  for (; first + 4 <= size; first += 4) {
    ColumnGroups<kNan, kCols, 4>(j, w_at + first * stride, stride, in_at + first, in_step, first,
                                 chains);
  }
  if (first < size) {
    ColumnGroups<kNan, kCols, 0>(j, w_at + first * stride, stride, in_at + first, in_step, first,
                                 chains, size - first);
  }
}

// Block chain of ConvJob block `b` at input position (iy, ix) and kernel position (kh, kw) for
// the kVectorLanes output channels from oc0: groups of four channels, the first taken, the others
// accumulated.
template <bool kNan>
NYRA_SIMD_INLINE Mac ConvBlockChain(const simd::ConvJob& j, int b, int iy, int ix, int kh, int kw,
                                    int oc0) {
  Mac chain;
  ConvBlockChains<kNan, 1>(j, b, iy, ix, kh, kw, oc0, &chain);
  return chain;
}

#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
// GroupDotAvx2 with the operands read as GroupDotNearAvx2 reads them.
template <int kChannels = 4, typename Significand = std::int32_t>
NYRA_SIMD_INLINE Mac GroupDotFarAvx2(const Significand* xs, const std::int32_t* xe,
                                     const __m256i* w) {
  const __m256i sixteen = _mm256_set1_epi32(16);
  __m256i sums[kChannels];
#pragma GCC unroll 4
  for (int i = 0; i < kChannels; ++i) {
    sums[i] = _mm256_add_epi32(_mm256_set1_epi32(xe[i]), _mm256_load_si256(w + 2 * i + 1));
  }
  const __m256i largest = LargestOf<kChannels>(sums);
  __m256i m[kChannels];
#pragma GCC unroll 4
  for (int i = 0; i < kChannels; ++i) {
    const __m256i distance = _mm256_sub_epi32(largest, sums[i]);
    const __m256i product =
        _mm256_madd_epi16(InputSignificands(xs, i), _mm256_load_si256(w + 2 * i));
    m[i] = _mm256_and_si256(_mm256_srav_epi32(product, distance),
                            _mm256_cmpgt_epi32(sixteen, distance));
  }
  const __m256i sum = SumOf<kChannels>(m);
  const __m256i e = _mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()), largest);
  return Mac{(VI)sum, (VI)e};
}

// AccumulateGroupAvx2 in the form with the fewest steps: both mantissas aligned to the larger
// exponent (one of them shifted by 0), each dropped when shifted by 16 or more.
NYRA_SIMD_INLINE void AccumulateChainAvx2(Mac& chain, const Mac& group) {
  __m256i sixteen = _mm256_set1_epi32(16);
  // Kept opaque: the compiler would otherwise test `16 > d` as `min(d, 15) == d`, two steps.
  asm("" : "+x"(sixteen));
  const __m256i ce = (__m256i)chain.e, oe = (__m256i)group.e;
  const __m256i e = _mm256_max_epi32(ce, oe);
  const __m256i dc = _mm256_sub_epi32(e, ce);
  const __m256i dg = _mm256_sub_epi32(e, oe);
  const __m256i sum = _mm256_add_epi32(
      _mm256_and_si256(_mm256_srav_epi32((__m256i)chain.m, dc), _mm256_cmpgt_epi32(sixteen, dc)),
      _mm256_and_si256(_mm256_srav_epi32((__m256i)group.m, dg), _mm256_cmpgt_epi32(sixteen, dg)));
  chain.m = (VI)sum;
  chain.e = (VI)_mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()), e);
}

// AccumulateChainAvx2 of the group {0, 0} where the chain is only normalised afterwards, which
// gives +0 for a zero mantissa whatever its exponent: a chain below exponent 0 is moved up to it,
// dropped 16 or more below, and one at or above it stays as it is.
NYRA_SIMD_INLINE void AccumulateZeroAvx2(Mac& chain) {
  const __m256i e = _mm256_max_epi32((__m256i)chain.e, _mm256_setzero_si256());
  const __m256i d = _mm256_sub_epi32(e, (__m256i)chain.e);
  chain.m = (VI)_mm256_and_si256(_mm256_srav_epi32((__m256i)chain.m, d),
                                 _mm256_cmpgt_epi32(_mm256_set1_epi32(16), d));
  chain.e = (VI)e;
}

// The chain of `count` groups (kCount when it is not 0) that all take GroupDotNearAvx2.
template <int kCount, typename Significand>
NYRA_SIMD_INLINE Mac NearChainAvx2(const Significand* xs, const std::int32_t* xe, const __m256i* w,
                                   int count) {
  if constexpr (kCount != 0) count = kCount;
  Mac chain = GroupDotNearAvx2(xs, xe, w);
#pragma GCC unroll 8
  for (int g = 1; g < count; ++g) {
    AccumulateChainAvx2(chain, GroupDotNearAvx2(xs + 4 * g, xe + 4 * g, w + 8 * g));
  }
  return chain;
}

// AccumulateChainAvx2 where neither mantissa can be shifted by 16 or more while it is not zero:
// where the chain and the group, when live, lie less than 16 binades apart and at or above 0,
// the exponent of a zero (0) lies at or below every live exponent. A live side then moves by
// less than 16 and a zero one stays zero whatever it is shifted by, so neither needs its drop
// mask.
NYRA_SIMD_INLINE void AccumulateCloseAvx2(Mac& chain, const Mac& group) {
  const __m256i ce = (__m256i)chain.e, oe = (__m256i)group.e;
  const __m256i e = _mm256_max_epi32(ce, oe);
  const __m256i sum =
      _mm256_add_epi32(_mm256_srav_epi32((__m256i)chain.m, _mm256_sub_epi32(e, ce)),
                       _mm256_srav_epi32((__m256i)group.m, _mm256_sub_epi32(e, oe)));
  chain.m = (VI)sum;
  chain.e = (VI)_mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()), e);
}

// NearChainAvx2 of the eight groups of a block whose live products all lie within 15 binades of
// one another, with exponent sums of 127 or more (see ConvSpread::Close): every live group lies
// less than 16 binades from every other and at or above 0, and so does every live chain (its
// exponent is a live group's), so that each accumulation takes AccumulateCloseAvx2.
template <typename Significand>
NYRA_SIMD_INLINE Mac CloseChainAvx2(const Significand* xs, const std::int32_t* xe,
                                    const __m256i* w) {
  Mac chain = GroupDotNearAvx2(xs, xe, w);
#pragma GCC unroll 8
  for (int g = 1; g < 8; ++g) {
    AccumulateCloseAvx2(chain, GroupDotNearAvx2(xs + 4 * g, xe + 4 * g, w + 8 * g));
  }
  return chain;
}

// CloseChainAvx2 without the rule that gives a zero sum the exponent 0, neither in the groups nor
// in the chain, where that gives the same chain; `exact` is false where it may not, and the caller
// then takes CloseChainAvx2. In a close block every live group's exponent is at or above 0 and a
// live chain's is a live group's; a group without live products sums to 0 below every live
// exponent. An accumulation adds the side of the larger exponent unshifted: where that side's
// mantissa is not zero, the rule changes nothing (a zero group below a live chain leaves it as it
// is; a zero chain, whatever its exponent, below a group gives the group's own mantissa and
// exponent, as the rule's 0 would), and the chain keeps the rule's mantissa, and its exponent
// where the mantissa is not zero. So the chain is exact wherever no accumulation met a zero
// mantissa on its unshifted side (the chain's side where the exponents are equal), which the
// unsigned least of those mantissas shows. The exponent of a zero result is left as it is: the
// chain is only normalised, which gives +0 for it.
template <typename Significand>
NYRA_SIMD_INLINE Mac FreeCloseChainAvx2(const Significand* xs, const std::int32_t* xe,
                                        const __m256i* w, bool& exact) {
  Mac chain = GroupDotNearAvx2<4, Significand, false>(xs, xe, w);
  __m256i least = _mm256_set1_epi32(-1);
#pragma GCC unroll 8
  for (int g = 1; g < 8; ++g) {
    const Mac group = GroupDotNearAvx2<4, Significand, false>(xs + 4 * g, xe + 4 * g, w + 8 * g);
    const __m256i ce = (__m256i)chain.e, oe = (__m256i)group.e;
    const __m256i e = _mm256_max_epi32(ce, oe);
    const __m256i unshifted =
        _mm256_blendv_epi8((__m256i)chain.m, (__m256i)group.m, _mm256_cmpgt_epi32(oe, ce));
    least = _mm256_min_epu32(least, unshifted);
    chain.m = (VI)_mm256_add_epi32(_mm256_srav_epi32((__m256i)chain.m, _mm256_sub_epi32(e, ce)),
                                   _mm256_srav_epi32((__m256i)group.m, _mm256_sub_epi32(e, oe)));
    chain.e = (VI)e;
  }
  exact =
      _mm256_testz_si256(_mm256_cmpeq_epi32(least, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
  return chain;
}

// CloseChainAvx2 for the few chains FreeCloseChainAvx2 cannot take, kept out of line so that the
// code and registers of the usual chain stay its own.
__attribute__((noinline)) Mac CloseChainOutOfLineAvx2(const std::int16_t* xs,
                                                      const std::int32_t* xe, const __m256i* w) {
  return CloseChainAvx2(xs, xe, w);
}

// Whether no live product of the group of four channels whose input and weight distances below
// their group's largest (see ConvSpread) are at `x` and `w` lies 16 or more binades below the
// group's largest exponent sum: every distance is below 16, so the four byte sums carry into no
// other byte, and each sum is below 16.
NYRA_SIMD_INLINE bool GroupNear(const std::uint8_t* x, const std::uint8_t* w) {
  std::uint32_t a, b;
  std::memcpy(&a, x, 4);
  std::memcpy(&b, w, 4);
  return (((a | b) | (a + b)) & 0xF0F0F0F0u) == 0;
}
// GroupNear of the `count` (a multiple of 4) channels from `x` and `w`, thirty-two at a time (a
// whole block), then four at a time. The byte sums wrap without carrying into other bytes, and a
// distance of 16 or more is seen on its own.
NYRA_SIMD_INLINE bool ChannelsNear(const std::uint8_t* x, const std::uint8_t* w, int count) {
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xF0));
  int c = 0;
  for (; c + 32 <= count; c += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + c));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_add_epi8(a, b));
    if (!_mm256_testz_si256(any, high)) return false;
  }
  for (; c < count; c += 4) {
    if (!GroupNear(x + c, w + c)) return false;
  }
  return true;
}

// What the AVX2 form of the plain convolution reads beside the job when neither side has NaNs:
// the weight lanes widened as GroupDotNearAvx2 reads them (made by each thread for the vector of
// output channels its items take, see LanesOf), and how many binades the exponent field of each
// input channel at each position lies below the largest of its group of four channels (0 for a
// zero field). With the weights' distances (simd::Decoded::channel_below): a live product's
// exponent sum lies below the group's largest at most by its input's distance plus its weight's,
// since the largest is at most the largest input exponent plus the largest weight exponent of
// the lane. Where each channel's two distances add up to less than 16, no live product of the
// group lies 16 or more binades below its largest, and the group need not test for it.
struct ConvSpread {
  struct alignas(32) Lanes {
    std::int32_t lane[8];
  };
  // Storage kept by each calling thread from call to call and grown, never shrunk: a call then
  // neither allocates nor takes fresh pages. Only the calling thread's job reads it, and a job
  // ends before its thread starts another.
  struct Storage {
    std::vector<std::uint8_t> input, block_below, block_lowest;
  };
  static Storage& ThreadStorage() {
    thread_local Storage storage;
    return storage;
  }
  // The weight lanes of kKeptVectors vectors of output channels from a multiple of it, kept by each
  // thread that runs items of a job: their lanes (at most about a megabyte) stay in the thread's
  // caches while its items take the vectors' rows one after the other, where the lanes of the
  // whole layer (up to tens of megabytes) would be written to memory and read back. The weights
  // of that many vectors fill whole cache lines of a row, so that each line is read once.
  static constexpr long kKeptVectors = 64 / (2 * kVectorLanes);
  struct VectorLanes {
    std::uint64_t job = 0;     // ConvSpread::id of the job they belong to, 0 for none
    long first = -1;           // the first vector kept
    std::vector<Lanes> lanes;  // [vector - first][kh][kw][channel]
  };
  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{0};
    return ++next;
  }

  std::uint8_t* input = nullptr;  // [y][x][channel]
  // Over each whole block of simd::kBlockChannels channels from a multiple of it, as
  // simd::Decoded keeps them for the weights: how many binades each input channel's exponent field
  // lies below the block's largest at its position (0 for a zero field), [y][x][channel], and the
  // block's smallest live field, [y][x][block] (255 where none is live). `blocks` is 0 where the
  // weights have no such distances.
  std::uint8_t* block_below = nullptr;
  std::uint8_t* block_lowest = nullptr;
  int blocks = 0;
  const simd::ConvJob* job = nullptr;
  std::uint64_t id = 0;  // unique to this job
  int vectors = 0;
  long rows = 0;  // kh * kw * channels

  // The distances below their group's largest of the sixteen exponent codes at `e` (four
  // groups; 0 for a zero code) into `to`: the largest of each group is taken by exchanging the
  // codes within pairs and then the pairs within the group.
  static void FourGroupsBelow(const std::int16_t* e, std::uint8_t* to) {
    const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e));
    const __m256i zero = _mm256_cmpeq_epi16(codes, _mm256_set1_epi16(simd::kZeroExponent));
    const __m256i pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2,
                                           3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i halves = _mm256_setr_epi8(4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11, 4,
                                            5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    // A zero code lies below every field, so the largest is a field wherever one is live.
    __m256i largest = _mm256_max_epi16(codes, _mm256_shuffle_epi8(codes, pairs));
    largest = _mm256_max_epi16(largest, _mm256_shuffle_epi8(largest, halves));
    const __m256i below = _mm256_andnot_si256(zero, _mm256_sub_epi16(largest, codes));
    // Bytes 0..7 and 16..23 hold the words of the two halves.
    const __m256i bytes = _mm256_packus_epi16(below, below);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
  }

  // block_below and block_lowest of the 32 exponent codes at `e` into `below` and `lowest`.
  static void BlockBelow(const std::int16_t* e, std::uint8_t* below, std::uint8_t* lowest) {
    const __m256i zero = _mm256_set1_epi16(simd::kZeroExponent);
    const __m256i top = _mm256_set1_epi16(255);
    __m256i codes[2], dead[2];
    __m256i high = _mm256_setzero_si256(), low = top;
    for (int h = 0; h < 2; ++h) {
      codes[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 16 * h));
      dead[h] = _mm256_cmpeq_epi16(codes[h], zero);
      // A zero code counts as field 0 for the largest and as 255 for the smallest.
      high = _mm256_max_epi16(high, _mm256_andnot_si256(dead[h], codes[h]));
      low = _mm256_min_epi16(low, _mm256_blendv_epi8(codes[h], top, dead[h]));
    }
    const __m128i high8 =
        _mm_max_epi16(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
    const __m128i low8 =
        _mm_min_epi16(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
    // _mm_minpos_epu16 gives the least word in the low 16 bits and its index above them.
    const int largest =
        255 -
        (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_sub_epi16(_mm_set1_epi16(255), high8))) & 0xFFFF);
    *lowest = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(low8)));
    const __m256i top_field = _mm256_set1_epi16(static_cast<std::int16_t>(largest));
    const __m256i d0 = _mm256_andnot_si256(dead[0], _mm256_sub_epi16(top_field, codes[0]));
    const __m256i d1 = _mm256_andnot_si256(dead[1], _mm256_sub_epi16(top_field, codes[1]));
    // The pack takes the 128-bit halves in the order d0 low, d1 low, d0 high, d1 high.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(d0, d1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(below), bytes);
  }

  // Whether every live product of a block lies within 15 binades of every other, with an
  // exponent sum of 127 or more, by the block distances and smallest fields of its input column
  // (`x`, `x_lowest`) and weights (`w`, `w_lowest`): a lane's live products lie at most the largest
  // input field plus the lane's largest weight field, and each at most its input's distance plus
  // its weight's below that, which the byte test keeps below 16 as ChannelsNear does.
  static bool Close(const std::uint8_t* x, int x_lowest, const std::uint8_t* w, int w_lowest) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_add_epi8(a, b));
    return _mm256_testz_si256(any, _mm256_set1_epi8(static_cast<char>(0xF0))) &&
           x_lowest + w_lowest >= 127;
  }

  // Whether the job has what this form needs: weight distances for vectors of its lanes, and
  // blocks that start on a group of four.
  static bool Applies(const simd::ConvJob& j) {
    if (j.input.wide_significand == nullptr || j.input.nan != nullptr || j.weights.nan != nullptr ||
        j.in_chain != nullptr || j.weights.channel_below == nullptr ||
        j.weights.spread_lanes != kVectorLanes) {
      return false;
    }
    for (int b = 0; b < j.block_count; ++b) {
      if (j.block_start[b] % 4 != 0) return false;
    }
    return true;
  }

  explicit ConvSpread(const simd::ConvJob& j)
      : job(&j),
        id(NextId()),
        vectors(j.padded_out_c / kVectorLanes),
        rows(static_cast<long>(j.kernel_h) * j.kernel_w * j.channels) {
    const long positions = static_cast<long>(j.height) * j.width;
    Storage& storage = ThreadStorage();
    const auto input_size = static_cast<std::size_t>(positions * j.channels);
    if (storage.input.size() < input_size) storage.input.resize(input_size);
    input = storage.input.data();
    blocks = j.weights.block_below != nullptr ? j.channels / simd::kBlockChannels : 0;
    if (blocks > 0) {
      const auto lowest_size = static_cast<std::size_t>(positions * blocks);
      if (storage.block_below.size() < input_size) storage.block_below.resize(input_size);
      if (storage.block_lowest.size() < lowest_size) storage.block_lowest.resize(lowest_size);
      block_below = storage.block_below.data();
      block_lowest = storage.block_lowest.data();
    }
    threads::ForEachItem(j.height, j.team, [&](std::int64_t y) {
      for (long p = y * j.width; p < (y + 1) * j.width; ++p) {
        const std::int16_t* e = j.input.exponent + p * j.channels;
        std::uint8_t* to = input + p * j.channels;
        int c = 0;
        for (int b = 0; b < blocks; ++b) {
          const long at = b * simd::kBlockChannels;
          BlockBelow(e + at, block_below + p * j.channels + at, block_lowest + p * blocks + b);
        }
        for (; c + 16 <= j.channels; c += 16) FourGroupsBelow(e + c, to + c);
        for (; c < j.channels; c += 4) {
          const int end = c + 4 < j.channels ? c + 4 : j.channels;
          int high = 0;
          for (int i = c; i < end; ++i) high = e[i] > high ? e[i] : high;
          for (int i = c; i < end; ++i) {
            to[i] = static_cast<std::uint8_t>(e[i] == simd::kZeroExponent ? 0 : high - e[i]);
          }
        }
      }
    });
  }

  // The lanes of vector `v`, [kh][kw][channel]: the significands (their 16 bits in the low halves
  // of the lanes for an even channel, in the high halves for an odd one, zero in the other
  // halves; see InputSignificands), then the exponent codes less 127. Made on the calling thread,
  // with those of the other vectors kept beside it, when it last made others.
  const Lanes* LanesOf(long v) const {
    thread_local VectorLanes kept;
    const long first = v - v % kKeptVectors;
    const long at = (v - first) * rows * 2;
    if (kept.job == id && kept.first == first) return kept.lanes.data() + at;
    const long count = vectors - first < kKeptVectors ? vectors - first : kKeptVectors;
    if (kept.lanes.size() < static_cast<std::size_t>(kKeptVectors * rows * 2)) {
      kept.lanes.resize(static_cast<std::size_t>(kKeptVectors * rows * 2));
    }
    const simd::ConvJob& j = *job;
    // The rows lie a whole padded row of output channels apart, too far for the hardware to see
    // the stride within a page: each row is asked for kAhead rows before it is read.
    constexpr long kAhead = 8;
    const std::int16_t* significand = j.weights.significand + first * kVectorLanes;
    const std::int16_t* exponent = j.weights.exponent + first * kVectorLanes;
    const long step = j.padded_out_c;
    __m256i* to = reinterpret_cast<__m256i*>(kept.lanes.data());
    for (long r = 0; r < rows; ++r) {
      if (r + kAhead < rows) {
        _mm_prefetch(reinterpret_cast<const char*>(significand + (r + kAhead) * step), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(exponent + (r + kAhead) * step), _MM_HINT_T0);
      }
      const bool odd = (r % j.channels) % 2 != 0;
      for (long q = 0; q < count; ++q) {
        const long from = r * step + q * kVectorLanes;
        __m256i* lanes = to + (q * rows + r) * 2;
        const __m256i low = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(significand + from)));
        lanes[0] = odd ? _mm256_slli_epi32(low, 16) : low;
        lanes[1] = _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(
                                        reinterpret_cast<const __m128i*>(exponent + from))),
                                    _mm256_set1_epi32(127));
      }
    }
    kept.job = id;
    kept.first = first;
    return kept.lanes.data() + at;
  }
};

// The chain of a column's `first` channels (whole groups) that are not known to be close (see
// ConvSpread::Close): each group takes GroupDotNearAvx2 where the distances of its input's and
// weights' channels show no far product, and GroupDotFarAvx2 otherwise. Kept out of line: the
// columns it takes are few, and the code of the close chain that the others take stays small.
__attribute__((noinline)) Mac SpreadColumnAvx2(const std::int16_t* xs, const std::int32_t* xe,
                                               const std::uint8_t* x_near, const __m256i* w,
                                               const std::uint8_t* w_below, int first) {
  if (ChannelsNear(x_near, w_below, first)) {
    // Blocks of 32 channels, the usual ones, with the count known here.
    return first == 32 ? NearChainAvx2<8>(xs, xe, w, 8) : NearChainAvx2<0>(xs, xe, w, first / 4);
  }
  Mac chain = GroupNear(x_near, w_below) ? GroupDotNearAvx2(xs, xe, w) : GroupDotFarAvx2(xs, xe, w);
  for (int g = 1; g < first / 4; ++g) {
    const Mac group = GroupNear(x_near + 4 * g, w_below + 4 * g)
                          ? GroupDotNearAvx2(xs + 4 * g, xe + 4 * g, w + 8 * g)
                          : GroupDotFarAvx2(xs + 4 * g, xe + 4 * g, w + 8 * g);
    AccumulateChainAvx2(chain, group);
  }
  return chain;
}

// ConvBlockChains (without NaNs) on the widened weight lanes: each whole group takes
// GroupDotNearAvx2 where the distances of its input column's and weights' channels show no far
// product, and GroupDotFarAvx2 otherwise.
template <int kCols>
NYRA_SIMD_INLINE void SpreadBlockChainsAvx2(const simd::ConvJob& j, const ConvSpread& spread,
                                            const void* vector_lanes, int b, int iy, int ix0,
                                            int kh, int kw, int oc0, Mac* chains) {
  const int start = j.block_start[b];
  const int size = j.block_size[b];
  if (size < 4) {
    ConvBlockChains<false, kCols>(j, b, iy, ix0, kh, kw, oc0, chains);
    return;
  }
  const long k = static_cast<long>(kh) * j.kernel_w + kw;
  const int v = oc0 / kVectorLanes;
  const __m256i* w = static_cast<const __m256i*>(vector_lanes) + (k * j.channels + start) * 2;
  const long position = static_cast<long>(iy) * j.width + ix0;
  const long in_at = position * j.channels + start;
  const long in_step = static_cast<long>(j.stride_w) * j.channels;
  // The groups start on even channels (see Applies): each pair of significands lies in one group.
  const std::int16_t* xs = j.input.significand + in_at;
  const std::int32_t* xe = j.input.wide_exponent + in_at;
  const std::uint8_t* x_below = spread.input + in_at;
  const std::uint8_t* w_below = j.weights.channel_below +
                                (v * static_cast<long>(j.kernel_h) * j.kernel_w + k) * j.channels +
                                start;
  const int first = size / 4 * 4;
  // A whole block from a multiple of its size has its block distances.
  const bool whole =
      size == simd::kBlockChannels && start % size == 0 && start / size < spread.blocks;
  const long block_at = whole ? (v * static_cast<long>(j.kernel_h) * j.kernel_w + k) : 0;
  const std::uint8_t* x_block = whole ? spread.block_below + in_at : nullptr;
  const std::uint8_t* x_lowest =
      whole ? spread.block_lowest + position * spread.blocks + start / size : nullptr;
  const long lowest_step = static_cast<long>(j.stride_w) * spread.blocks;
  const std::uint8_t* w_block =
      whole ? j.weights.block_below + block_at * j.channels + start : nullptr;
  const int w_lowest = whole ? j.weights.block_lowest[block_at * spread.blocks + start / size] : 0;
  // One column at a time, so that its chain stays in registers; the weight lanes are memory
  // operands, read again for each column from the first level cache.
#pragma GCC unroll 1
  for (int c = 0; c < kCols; ++c) {
    const long at = c * in_step;
    if (whole && ConvSpread::Close(x_block + at, x_lowest[c * lowest_step], w_block, w_lowest)) {
      bool exact;
      chains[c] = FreeCloseChainAvx2(xs + at, xe + at, w, exact);
      if (!exact) chains[c] = CloseChainOutOfLineAvx2(xs + at, xe + at, w);
      continue;
    }
    chains[c] = SpreadColumnAvx2(xs + at, xe + at, x_below + at, w, w_below, first);
  }
  if (first < size) {
    const long stride = j.padded_out_c;
    const long w_at = (k * j.channels + start) * j.padded_out_c + oc0;
    ColumnGroups<false, kCols, 0>(j, w_at + first * stride, stride, in_at + first, in_step, first,
                                  chains, size - first);
  }
}
#else
struct ConvSpread {
  static bool Applies(const simd::ConvJob&) { return false; }
  explicit ConvSpread(const simd::ConvJob&) {}
  const void* LanesOf(long) const { return nullptr; }
};
#endif

// What an item of the plain convolution reads beside the job: the spreads (null where the AVX2
// form does not take them) and the weight lanes of the item's vector of output channels, looked
// up once for the item.
struct ItemSpread {
  const ConvSpread* spread = nullptr;
  const void* lanes = nullptr;
};

// ConvBlockChains, through SpreadBlockChainsAvx2 where `spread` is given (AVX2 only).
template <bool kNan, int kCols>
NYRA_SIMD_INLINE void SpreadBlockChains(const simd::ConvJob& j, const ItemSpread& spread, int b,
                                        int iy, int ix0, int kh, int kw, int oc0, Mac* chains) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
  if (!kNan && spread.spread != nullptr) {
    SpreadBlockChainsAvx2<kCols>(j, *spread.spread, spread.lanes, b, iy, ix0, kh, kw, oc0, chains);
    return;
  }
#else
  (void)spread;
#endif
  ConvBlockChains<kNan, kCols>(j, b, iy, ix0, kh, kw, oc0, chains);
}

// Output columns ow .. ow + kCols - 1 of row oh of the plain convolution, for the kVectorLanes
// output channels from oc0 (`lanes` of them real). Kernel positions whose input columns are not all
// inside the input take the columns inside, two or one at a time.
template <bool kNan, int kCols>
NYRA_SIMD_INLINE void ConvColumns(const simd::ConvJob& j, int oh, int ow, int oc0, int lanes,
                                  float* out, long plane, const ItemSpread& spread) {
  VU acc[kCols];
  for (int c = 0; c < kCols; ++c) {
    std::uint32_t tile[kVectorLanes] = {};
    for (int l = 0; l < lanes; ++l) std::memcpy(&tile[l], out + l * plane + ow + c, 4);
    acc[c] = LoadU(tile);
  }
  for (int b = 0; b < j.block_count; ++b) {
    for (int kh = 0; kh < j.kernel_h; ++kh) {
      const int iy = oh * j.stride_h - j.pad_t + kh * j.dilation_h;
      if (iy < 0 || iy >= j.height) continue;
      for (int kw = 0; kw < j.kernel_w; ++kw) {
        const bool first = !j.add_first && b == 0 && kh == 0 && kw == 0;
        const int ix0 = ow * j.stride_w - j.pad_l + kw * j.dilation_w;
        if (ix0 >= 0 && ix0 + (kCols - 1) * j.stride_w < j.width) {
          Mac chains[kCols];
          SpreadBlockChains<kNan, kCols>(j, spread, b, iy, ix0, kh, kw, oc0, chains);
          if (j.block_size[b] <= kNarrowBlock) {
            for (int c = 0; c < kCols; ++c) {
              const VU v = NormalizeFast<true>(chains[c]);
              acc[c] = first ? v : Fp32AddFast(acc[c], v);
            }
            continue;
          }
          for (int c = 0; c < kCols; ++c) {
            const VU v = NormalizeFast(chains[c]);
            acc[c] = first ? v : Fp32AddFast(acc[c], v);
          }
          continue;
        }
        // All columns but the first or the last inside the input: the others in one pass.
        if constexpr (kCols > 2) {
          const int from = ix0 < 0 ? 1 : 0;
          const int ix = ix0 + from * j.stride_w;
          if (ix >= 0 && ix + (kCols - 2) * j.stride_w < j.width) {
            Mac rest[kCols - 1];
            SpreadBlockChains<kNan, kCols - 1>(j, spread, b, iy, ix, kh, kw, oc0, rest);
            for (int t = 0; t < kCols - 1; ++t) {
              const VU v = NormalizeFast(rest[t]);
              acc[from + t] = first ? v : Fp32AddFast(acc[from + t], v);
            }
            continue;
          }
        }
        // The columns inside the input are consecutive: two at a time while two are left.
        for (int c = 0; c < kCols; ++c) {
          const int ix = ix0 + c * j.stride_w;
          if (ix < 0 || ix >= j.width) continue;
          if (kCols > 2 && c + 1 < kCols && ix + j.stride_w < j.width) {
            Mac pair[2];
            SpreadBlockChains<kNan, 2>(j, spread, b, iy, ix, kh, kw, oc0, pair);
            for (int t = 0; t < 2; ++t) {
              const VU v = NormalizeFast(pair[t]);
              acc[c + t] = first ? v : Fp32AddFast(acc[c + t], v);
            }
            ++c;
            continue;
          }
          Mac single;
          SpreadBlockChains<kNan, 1>(j, spread, b, iy, ix, kh, kw, oc0, &single);
          const VU v = NormalizeFast(single);
          acc[c] = first ? v : Fp32AddFast(acc[c], v);
        }
      }
    }
  }
  for (int c = 0; c < kCols; ++c) {
    std::uint32_t tile[kVectorLanes];
    StoreU(tile, acc[c]);
    for (int l = 0; l < lanes; ++l) std::memcpy(out + l * plane + ow + c, &tile[l], 4);
  }
}

// Pieces each output row of a convolution is cut into along its columns so that a team of
// `team` threads has some sixteen items per thread to share out, at least eight columns a piece.
inline int RowPieces(long rows, int width, int team) {
  if (team <= 1 || rows <= 0) return 1;
  const long wanted = (16L * team + rows - 1) / rows;
  const long most = (width + 7) / 8;
  const long pieces = wanted < most ? wanted : most;
  return pieces > 1 ? static_cast<int>(pieces) : 1;
}

template <bool kNan>
void ConvRows(const simd::ConvJob& j) {
  std::optional<ConvSpread> spread_storage;
  if (!kNan && ConvSpread::Applies(j)) spread_storage.emplace(j);
  const ConvSpread* spread = spread_storage ? &*spread_storage : nullptr;
  const int vectors = j.padded_out_c / kVectorLanes;
  const int rows = vectors * j.out_h;
  const int pieces = RowPieces(rows, j.out_w, j.team);
  const long plane = static_cast<long>(j.out_h) * j.out_w;
  threads::ForEachItem(static_cast<long>(rows) * pieces, j.team, [&](std::int64_t item) {
    const int piece = static_cast<int>(item % pieces);
    const int t = static_cast<int>(item / pieces);
    const int oh = t % j.out_h;
    const int oc0 = (t / j.out_h) * kVectorLanes;
    const int lanes = j.out_c - oc0 < kVectorLanes ? j.out_c - oc0 : kVectorLanes;
    float* out = j.output + static_cast<long>(oc0) * plane + static_cast<long>(oh) * j.out_w;
    const int ow_end = static_cast<int>(static_cast<long>(j.out_w) * (piece + 1) / pieces);
    int ow = static_cast<int>(static_cast<long>(j.out_w) * piece / pieces);
    ItemSpread item_spread;
    if (spread != nullptr) item_spread = {spread, spread->LanesOf(oc0 / kVectorLanes)};
    if (kConvColumns > 1 && j.in_chain == nullptr) {
      // Rows of 7, 14 and 28 columns in sevens rather than in eights, fours, twos and ones: each
      // kernel position and block is then set up, and its weights read, once for seven columns.
      if (kConvColumns == 8 && (ow_end - ow) % 8 != 0 && (ow_end - ow) % 7 == 0) {
        for (; ow + 7 <= ow_end; ow += 7) {
          ConvColumns<kNan, 7>(j, oh, ow, oc0, lanes, out, plane, item_spread);
        }
      }
      for (; ow + kConvColumns <= ow_end; ow += kConvColumns) {
        ConvColumns<kNan, kConvColumns>(j, oh, ow, oc0, lanes, out, plane, item_spread);
      }
      // Four and then two of the columns left together (rows of 7 and 14 leave three and two of
      // four, seven and six of eight).
      if (kConvColumns > 4 && ow + 4 <= ow_end) {
        ConvColumns<kNan, 4>(j, oh, ow, oc0, lanes, out, plane, item_spread);
        ow += 4;
      }
      if (kConvColumns > 2 && ow + 2 <= ow_end) {
        ConvColumns<kNan, 2>(j, oh, ow, oc0, lanes, out, plane, item_spread);
        ow += 2;
      }
    }
    for (; ow < ow_end; ++ow) {
      std::uint32_t tile[kVectorLanes] = {};
      for (int l = 0; l < lanes; ++l) std::memcpy(&tile[l], out + l * plane + ow, 4);
      VU acc = LoadU(tile);
      if (j.in_chain != nullptr) {
        // The reduction interconnect: kernel positions outermost, chain ends innermost.
        for (int kh = 0; kh < j.kernel_h; ++kh) {
          const int iy = oh * j.stride_h - j.pad_t + kh * j.dilation_h;
          if (iy < 0 || iy >= j.height) continue;
          for (int kw = 0; kw < j.kernel_w; ++kw) {
            const int ix = ow * j.stride_w - j.pad_l + kw * j.dilation_w;
            if (ix < 0 || ix >= j.width) continue;
            Mac partial = ZeroMac();
            for (int b = 0; b < j.block_count; ++b) {
              const Mac mac = ConvBlockChain<kNan>(j, b, iy, ix, kh, kw, oc0);
              if (j.in_chain[b] != 0) {
                ReductAdd(partial, mac);
              } else {
                partial = mac;
              }
              if (j.chain_end[b] == 0) continue;
              const VU v = Normalize(partial);
              acc = kh == 0 && kw == 0 && b == j.first_end ? v : Fp32AddFast(acc, v);
              partial = ZeroMac();
            }
          }
        }
      } else {
        // The plain convolution: blocks outermost.
        for (int b = 0; b < j.block_count; ++b) {
          for (int kh = 0; kh < j.kernel_h; ++kh) {
            const int iy = oh * j.stride_h - j.pad_t + kh * j.dilation_h;
            if (iy < 0 || iy >= j.height) continue;
            for (int kw = 0; kw < j.kernel_w; ++kw) {
              const int ix = ow * j.stride_w - j.pad_l + kw * j.dilation_w;
              if (ix < 0 || ix >= j.width) continue;
              Mac chain;
              SpreadBlockChains<kNan, 1>(j, item_spread, b, iy, ix, kh, kw, oc0, &chain);
              const VU v = NormalizeFast(chain);
              acc = !j.add_first && b == 0 && kh == 0 && kw == 0 ? v : Fp32AddFast(acc, v);
            }
          }
        }
      }
      StoreU(tile, acc);
      for (int l = 0; l < lanes; ++l) std::memcpy(out + l * plane + ow, &tile[l], 4);
    }
  });
}

// ---- Depthwise convolution ----

template <bool kNan>
void DepthwiseRows(const simd::DepthwiseJob& j) {
  const int total = j.channels * j.out_h;
  const int tap_groups = (j.kernel_w + j.taps_per_group - 1) / j.taps_per_group;
  threads::ForEachItem(total, j.team, [&](std::int64_t item) {
    const int t = static_cast<int>(item);
    const int oh = t % j.out_h;
    const int c = t / j.out_h;
    const long plane = static_cast<long>(j.rows) * j.columns;
    const std::int16_t* xs = j.input.significand + c * plane;
    const std::int16_t* xe = j.input.exponent + c * plane;
    const std::int16_t* xn = kNan ? j.input.nan + c * plane : nullptr;
    const long w_at = static_cast<long>(c) * j.kernel_h * j.kernel_w;
    float* out = j.output + (static_cast<long>(c) * j.out_h + oh) * j.out_w;
    for (int ow0 = 0; ow0 < j.out_w; ow0 += kVectorLanes) {
      VU acc = VU{};
      for (int kh = 0; kh < j.kernel_h; ++kh) {
        const long row = static_cast<long>(oh * j.stride_h + kh) * j.columns;
        for (int g = 0; g < tap_groups; ++g) {
          const int first = g * j.taps_per_group;
          const int count =
              j.kernel_w - first < j.taps_per_group ? j.kernel_w - first : j.taps_per_group;
          VI as[4], ae[4], bs[4], be[4];
          VI nan = VI{};
          bool w_nan = false;
          for (int i = 0; i < count; ++i) {
            std::int16_t s[kVectorLanes], e[kVectorLanes], n[kVectorLanes];
            for (int l = 0; l < kVectorLanes; ++l) {
              const long at = row + static_cast<long>(ow0 + l) * j.stride_w + first + i;
              s[l] = xs[at];
              e[l] = xe[at];
              if constexpr (kNan) n[l] = xn[at];
            }
            as[i] = LoadH(s);
            ae[i] = LoadH(e);
            const long wi = w_at + kh * j.kernel_w + first + i;
            bs[i] = Splat(j.weights.significand[wi]);
            be[i] = Splat(j.weights.exponent[wi]);
            if constexpr (kNan) {
              nan |= LoadH(n);
              w_nan |= j.weights.nan[wi] != 0;
            }
          }
          Mac group = GroupDot(as, ae, bs, be, count);
          if constexpr (kNan) MarkNan(group, w_nan ? Splat(-1) : nan);
          const VU v = Normalize(group);
          acc = kh == 0 && g == 0 ? v : Fp32AddFast(acc, v);
        }
      }
      std::uint32_t tile[kVectorLanes];
      StoreU(tile, acc);
      for (int l = 0; l < kVectorLanes && ow0 + l < j.out_w; ++l) {
        std::memcpy(out + ow0 + l, &tile[l], 4);
      }
    }
  });
}

// ---- Small-channel convolution ----

#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
// What the AVX2 form of the small-channel convolution reads beside the job when neither side has
// NaNs: the weight lanes widened as GroupDotNearAvx2 reads them with the 16-bit input significands
// (odd channels in the high halves, see InputSignificands), [vector][tap][channel] with one
// more tap of zero weights for the groups whose position lies outside their rectangle, and the
// spreads of exponent fields of the input's four channels at each position and of each tap's
// weights (the largest over the lanes), as ConvSpread keeps them for the plain convolution.
struct SmallChannelSpread {
  struct Storage {
    std::vector<std::uint8_t> input, weights;
    std::vector<ConvSpread::Lanes> lanes;
    std::vector<int> tap;
    std::vector<long> tap_at;
  };
  static Storage& ThreadStorage() {
    thread_local Storage storage;
    return storage;
  }

  const std::uint8_t* input = nullptr;    // [row][column]
  const std::uint8_t* weights = nullptr;  // [vector][tap]
  const ConvSpread::Lanes* lanes = nullptr;
  int taps = 0;  // kernel positions; tap `taps` is the zero one
  // Per sub-kernel and group (8 a sub-kernel): the kernel position's tap, -1 for a position
  // outside the rectangle, and its offset in input positions from the column's top-left one.
  const int* tap = nullptr;
  const long* tap_at = nullptr;
  // Whether every weight of the fourth channel is zero (inputs of three channels or fewer): its
  // products are then zero and its exponent sums negative, so the groups leave it out.
  bool three = false;

  static bool Applies(const simd::SmallChannelJob& j) {
    return j.input.wide_significand != nullptr && j.input.nan == nullptr &&
           j.weights.nan == nullptr;
  }

  // The spread of four exponent codes, zero fields left out.
  static std::uint8_t Spread(const std::int16_t* e, long step) {
    int low = 255, high = 0;
    for (int c = 0; c < 4; ++c) {
      const int f = e[c * step];
      if (f == simd::kZeroExponent) continue;
      low = f < low ? f : low;
      high = f > high ? f : high;
    }
    return static_cast<std::uint8_t>(high > low ? high - low : 0);
  }

  explicit SmallChannelSpread(const simd::SmallChannelJob& j) {
    Storage& storage = ThreadStorage();
    const long positions = static_cast<long>(j.rows) * j.columns;
    if (storage.input.size() < static_cast<std::size_t>(positions)) {
      storage.input.resize(static_cast<std::size_t>(positions));
    }
    std::uint8_t* x = storage.input.data();
    threads::ForEachItem(j.rows, j.team, [&](std::int64_t r) {
      for (long p = r * j.columns; p < (r + 1) * j.columns; ++p) {
        x[p] = Spread(j.input.exponent + p * 4, 1);
      }
    });
    input = x;
    const int vectors = j.padded_out_c / kVectorLanes;
    int kernel_h = 0;
    for (int s = 0; s < j.sub_kernel_count; ++s) {
      kernel_h = j.sub_last_row[s] + 1 > kernel_h ? j.sub_last_row[s] + 1 : kernel_h;
    }
    taps = kernel_h * j.kernel_w;
    const auto lane_count = static_cast<std::size_t>(vectors) * (taps + 1) * 4 * 2;
    if (storage.lanes.size() < lane_count) storage.lanes.resize(lane_count);
    if (storage.weights.size() < static_cast<std::size_t>(vectors) * (taps + 1)) {
      storage.weights.resize(static_cast<std::size_t>(vectors) * (taps + 1));
    }
    std::uint8_t* w_spread = storage.weights.data();
    ConvSpread::Lanes* to_lanes = storage.lanes.data();
    for (long v = 0; v < vectors; ++v) {
      for (long t = 0; t <= taps; ++t) {
        __m256i* to = reinterpret_cast<__m256i*>(to_lanes + (v * (taps + 1) + t) * 8);
        std::uint8_t spread = 0;
        if (t == taps) {
          for (int c = 0; c < 4; ++c) {
            to[2 * c] = _mm256_setzero_si256();
            to[2 * c + 1] = _mm256_set1_epi32(simd::kZeroExponent - 127);
          }
        } else {
          for (int c = 0; c < 4; ++c) {
            const long at = (t * 4 + c) * j.padded_out_c + v * kVectorLanes;
            const __m256i low = _mm256_cvtepu16_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.significand + at)));
            to[2 * c] = c % 2 != 0 ? _mm256_slli_epi32(low, 16) : low;
            to[2 * c + 1] = _mm256_sub_epi32(
                _mm256_cvtepi16_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.exponent + at))),
                _mm256_set1_epi32(127));
          }
          for (int l = 0; l < kVectorLanes; ++l) {
            const std::uint8_t lane = Spread(
                j.weights.exponent + t * 4 * j.padded_out_c + v * kVectorLanes + l, j.padded_out_c);
            spread = lane > spread ? lane : spread;
          }
        }
        w_spread[v * (taps + 1) + t] = spread;
      }
    }
    weights = w_spread;
    lanes = to_lanes;
    const auto groups = static_cast<std::size_t>(j.sub_kernel_count) * 8;
    if (storage.tap.size() < groups) storage.tap.resize(groups);
    if (storage.tap_at.size() < groups) storage.tap_at.resize(groups);
    for (int s = 0; s < j.sub_kernel_count; ++s) {
      for (int g = 0; g < 8; ++g) {
        const int ky = j.sub_row[s] + g / j.sub_width[s];
        const int kx = j.sub_col[s] + g % j.sub_width[s];
        const auto at = static_cast<std::size_t>(s) * 8 + static_cast<std::size_t>(g);
        storage.tap[at] = ky <= j.sub_last_row[s] ? ky * j.kernel_w + kx : -1;
        storage.tap_at[at] = static_cast<long>(ky) * j.columns + kx;
      }
    }
    tap = storage.tap.data();
    tap_at = storage.tap_at.data();
    three = true;
    for (long r = 0; r < static_cast<long>(taps) * 4 && three; ++r) {
      if (r % 4 != 3) continue;
      for (int l = 0; l < j.padded_out_c; ++l) {
        if (j.weights.exponent[r * j.padded_out_c + l] != simd::kZeroExponent) {
          three = false;
          break;
        }
      }
    }
  }
};
#else
struct SmallChannelSpread {
  static bool Applies(const simd::SmallChannelJob&) { return false; }
  explicit SmallChannelSpread(const simd::SmallChannelJob&) {}
};
#endif

template <bool kNan>
void SmallChannelRows(const simd::SmallChannelJob& j) {
  std::optional<SmallChannelSpread> spread_storage;
  if (!kNan && SmallChannelSpread::Applies(j)) spread_storage.emplace(j);
  const SmallChannelSpread* spread = spread_storage ? &*spread_storage : nullptr;
#if !(defined(__AVX2__) && NYRA_SIMD_LANES == 8)
  (void)spread;
#endif
  const int vectors = j.padded_out_c / kVectorLanes;
  const int rows = vectors * j.out_h;
  const int pieces = RowPieces(rows, j.out_w, j.team);
  const long plane = static_cast<long>(j.out_h) * j.out_w;
  threads::ForEachItem(static_cast<long>(rows) * pieces, j.team, [&](std::int64_t item) {
    const int piece = static_cast<int>(item % pieces);
    const int t = static_cast<int>(item / pieces);
    const int oh = t % j.out_h;
    const int oc0 = (t / j.out_h) * kVectorLanes;
    const int lanes = j.out_c - oc0 < kVectorLanes ? j.out_c - oc0 : kVectorLanes;
    float* out = j.output + static_cast<long>(oc0) * plane + static_cast<long>(oh) * j.out_w;
    const int ow_end = static_cast<int>(static_cast<long>(j.out_w) * (piece + 1) / pieces);
    for (int ow = static_cast<int>(static_cast<long>(j.out_w) * piece / pieces); ow < ow_end;
         ++ow) {
      std::uint32_t tile[kVectorLanes] = {};
      for (int l = 0; l < lanes; ++l) std::memcpy(&tile[l], out + l * plane + ow, 4);
      VU acc = LoadU(tile);
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
      if constexpr (!kNan) {
        if (spread != nullptr) {
          const int v = oc0 / kVectorLanes;
          const __m256i* w = reinterpret_cast<const __m256i*>(spread->lanes) +
                             static_cast<long>(v) * (spread->taps + 1) * 8;
          const std::uint8_t* w_spread =
              spread->weights + static_cast<long>(v) * (spread->taps + 1);
          // The chain of sub-kernel s on the first kChannels lanes. A group whose position lies
          // outside the rectangle has zero weights: its value is {0, 0}, whatever the input.
          const long corner = static_cast<long>(oh * j.stride_h) * j.columns + ow * j.stride_w;
          const auto chain_of = [&]<int kChannels>(int s) {
            const int* taps = spread->tap + 8L * s;
            const long* taps_at = spread->tap_at + 8L * s;
            Mac chain;
#pragma GCC unroll 8
            for (int tap = 0; tap < 8; ++tap) {
              const int t = taps[tap];
              if (t < 0) {
                // The positions outside the rectangle come last, and after one the chain's
                // exponent is at or above 0, where the others leave it as it is.
                AccumulateZeroAvx2(chain);
                break;
              }
              const long p = corner + taps_at[tap];
              const std::int16_t* xs = j.input.significand + p * 4;
              const std::int32_t* xe = j.input.wide_exponent + p * 4;
              const Mac group = spread->input[p] + w_spread[t] < 16
                                    ? GroupDotNearAvx2<kChannels>(xs, xe, w + 8L * t)
                                    : GroupDotFarAvx2<kChannels>(xs, xe, w + 8L * t);
              if (tap == 0) {
                chain = group;
              } else {
                AccumulateChainAvx2(chain, group);
              }
            }
            return chain;
          };
          for (int s = 0; s < j.sub_kernel_count; ++s) {
            const Mac chain = spread->three ? chain_of.template operator()<3>(s)
                                            : chain_of.template operator()<4>(s);
            // Eight groups of four products give a mantissa below 2^24 (see kNarrowBlock).
            const VU v_out = NormalizeFast<true>(chain);
            acc = j.sub_store[s] != 0 ? v_out : Fp32AddFast(acc, v_out);
          }
          StoreU(tile, acc);
          for (int l = 0; l < lanes; ++l) std::memcpy(out + l * plane + ow, &tile[l], 4);
          continue;
        }
      }
#endif
      for (int s = 0; s < j.sub_kernel_count; ++s) {
        Mac chain = ZeroMac();
        for (int tap = 0; tap < 8; ++tap) {
          const int ky = j.sub_row[s] + tap / j.sub_width[s];
          const int kx = j.sub_col[s] + tap % j.sub_width[s];
          const bool live = ky <= j.sub_last_row[s];
          const long in_at =
              (static_cast<long>(oh * j.stride_h + ky) * j.columns + ow * j.stride_w + kx) * 4;
          const long w_at = (static_cast<long>(ky) * j.kernel_w + kx) * 4 * j.padded_out_c + oc0;
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
          if constexpr (!kNan) {
            if (j.input.wide_significand != nullptr) {
              __m256i ws[4], we[4];
#pragma GCC unroll 4
              for (int c = 0; c < 4; ++c) {
                const long at = w_at + c * j.padded_out_c;
                ws[c] = live ? _mm256_cvtepu16_epi32(_mm_loadu_si128(
                                   reinterpret_cast<const __m128i*>(j.weights.significand + at)))
                             : _mm256_setzero_si256();
                we[c] = live ? _mm256_cvtepi16_epi32(_mm_loadu_si128(
                                   reinterpret_cast<const __m128i*>(j.weights.exponent + at)))
                             : _mm256_set1_epi32(simd::kZeroExponent);
              }
              const Mac group = GroupDotAvx2(j.input.wide_significand + in_at,
                                             j.input.wide_exponent + in_at, ws, we);
              if (tap == 0) {
                chain = group;
              } else {
                AccumulateGroupAvx2(chain, group);
              }
              continue;
            }
          }
#endif
          VI as[4], ae[4], bs[4], be[4];
          VI nan = VI{};
          bool x_nan = false;
#pragma GCC unroll 4
          for (int c = 0; c < 4; ++c) {
            as[c] = Splat(j.input.significand[in_at + c]);
            ae[c] = Splat(j.input.exponent[in_at + c]);
            if (live) {
              bs[c] = LoadH(j.weights.significand + w_at + c * j.padded_out_c);
              be[c] = LoadH(j.weights.exponent + w_at + c * j.padded_out_c);
            } else {
              bs[c] = VI{};
              be[c] = Splat(simd::kZeroExponent);
            }
            if constexpr (kNan) {
              x_nan |= j.input.nan[in_at + c] != 0;
              if (live) nan |= LoadH(j.weights.nan + w_at + c * j.padded_out_c);
            }
          }
          Mac group = GroupDot(as, ae, bs, be, 4);
          if constexpr (kNan) MarkNan(group, x_nan ? Splat(-1) : nan);
          if (tap == 0) {
            chain = group;
          } else {
            Accumulate(chain, group);
          }
        }
        const VU v = Normalize(chain);
        acc = j.sub_store[s] != 0 ? v : Fp32AddFast(acc, v);
      }
      StoreU(tile, acc);
      for (int l = 0; l < lanes; ++l) std::memcpy(out + l * plane + ow, &tile[l], 4);
    }
  });
}

// ---- Matrix product ----

// Rows of the input each item of the matrix product takes: the weight lanes of a group are
// loaded once for all of them, and their chains run side by side. A translation unit whose
// registers do not hold that many chains sets NYRA_BF16_MATMUL_ROWS lower.
#ifndef NYRA_BF16_MATMUL_ROWS
#define NYRA_BF16_MATMUL_ROWS 4
#endif
inline constexpr int kMatMulRows = NYRA_BF16_MATMUL_ROWS;

// The chains of k-block `kb` for input rows row .. row + kRows - 1 and the kVectorLanes columns
// from c0: groups of four k, the first taken, the others accumulated (KBlockChain of each row).
template <bool kNan, int kRows>
NYRA_SIMD_INLINE void KBlockChains(const simd::MatMulJob& j, int row, int kb, int c0, Mac* chains) {
  const long k_padded = static_cast<long>(j.k_blocks) * 32;
  const long w_at = static_cast<long>(kb) * 32 * j.padded_columns + c0;
  for (int g = 0; g < 8; ++g) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
    if constexpr (!kNan) {
      if (j.input.wide_significand != nullptr) {
        __m256i ws[4], we[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          const long at = w_at + (4 * g + i) * j.padded_columns;
          ws[i] = _mm256_cvtepu16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.significand + at)));
          we[i] = _mm256_cvtepi16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.weights.exponent + at)));
        }
#pragma GCC unroll 4
        for (int r = 0; r < kRows; ++r) {
          const long in_at = (row + r) * k_padded + kb * 32 + 4 * g;
          const Mac group =
              GroupDotAvx2(j.input.wide_significand + in_at, j.input.wide_exponent + in_at, ws, we);
          if (g == 0) {
            chains[r] = group;
          } else {
            AccumulateGroupAvx2(chains[r], group);
          }
        }
        continue;
      }
    }
#endif
    VI bs[4], be[4];
    VI w_nan = VI{};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const long at = w_at + (4 * g + i) * j.padded_columns;
      bs[i] = LoadH(j.weights.significand + at);
      be[i] = LoadH(j.weights.exponent + at);
      if constexpr (kNan) w_nan |= LoadH(j.weights.nan + at);
    }
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      const long in_at = (row + r) * k_padded + kb * 32 + 4 * g;
      VI as[4], ae[4];
      bool x_nan = false;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        as[i] = Splat(j.input.significand[in_at + i]);
        ae[i] = Splat(j.input.exponent[in_at + i]);
        if constexpr (kNan) x_nan |= j.input.nan[in_at + i] != 0;
      }
      Mac group = GroupDot(as, ae, bs, be, 4);
      if constexpr (kNan) MarkNan(group, x_nan ? Splat(-1) : w_nan);
      if (g == 0) {
        chains[r] = group;
      } else {
        Accumulate(chains[r], group);
      }
    }
  }
}

// Output rows row .. row + kRows - 1 of the kVectorLanes columns from c0 (`lanes` of them real).
template <bool kNan, int kRows>
NYRA_SIMD_INLINE void MatMulTile(const simd::MatMulJob& j, int row, int c0, int lanes) {
  VU acc[kRows];
  for (int r = 0; r < kRows; ++r) {
    std::uint32_t tile[kVectorLanes] = {};
    for (int l = 0; l < lanes; ++l) {
      std::memcpy(&tile[l],
                  j.output + (row + r) * j.out_row_stride + (c0 + l) * j.out_column_stride, 4);
    }
    acc[r] = LoadU(tile);
  }
  Mac chains[kRows] = {};
  if (j.order == nullptr) {
    for (int kb = 0; kb < j.k_blocks; ++kb) {
      KBlockChains<kNan, kRows>(j, row, kb, c0, chains);
      for (int r = 0; r < kRows; ++r) {
        const VU v = Normalize(chains[r]);
        acc[r] = kb == 0 ? v : Fp32AddFast(acc[r], v);
      }
    }
  } else {
    bool first = true;
    Mac partial[kRows];
    for (int r = 0; r < kRows; ++r) partial[r] = ZeroMac();
    for (int q = 0; q < j.order_count; ++q) {
      KBlockChains<kNan, kRows>(j, row, j.order[q], c0, chains);
      for (int r = 0; r < kRows; ++r) ReductAdd(partial[r], chains[r]);
      if (j.is_last[q] == 0) continue;
      for (int r = 0; r < kRows; ++r) {
        const VU v = Normalize(partial[r]);
        acc[r] = first ? v : Fp32AddFast(acc[r], v);
        partial[r] = ZeroMac();
      }
      first = false;
    }
  }
  for (int r = 0; r < kRows; ++r) {
    std::uint32_t tile[kVectorLanes];
    StoreU(tile, acc[r]);
    for (int l = 0; l < lanes; ++l) {
      std::memcpy(j.output + (row + r) * j.out_row_stride + (c0 + l) * j.out_column_stride,
                  &tile[l], 4);
    }
  }
}

// Items are blocks of kMatMulRows rows by kVectorLanes columns, the rows of one column strip next
// to each other so that the strip's weights stay in cache; a last block of fewer rows runs row by
// row.
template <bool kNan>
void MatMulRows(const simd::MatMulJob& j) {
  const int vectors = j.padded_columns / kVectorLanes;
  const int row_blocks = (j.rows + kMatMulRows - 1) / kMatMulRows;
  const long total = static_cast<long>(vectors) * row_blocks;
  threads::ForEachItem(total, j.team, [&](std::int64_t item) {
    const long t = static_cast<long>(item);
    const int row = static_cast<int>(t % row_blocks) * kMatMulRows;
    const int c0 = static_cast<int>(t / row_blocks) * kVectorLanes;
    const int lanes = j.columns - c0 < kVectorLanes ? j.columns - c0 : kVectorLanes;
    if (row + kMatMulRows <= j.rows) {
      MatMulTile<kNan, kMatMulRows>(j, row, c0, lanes);
      return;
    }
    for (int r = row; r < j.rows; ++r) MatMulTile<kNan, 1>(j, r, c0, lanes);
  });
}

// ---- Element-wise ----

// Fp32ToBf16 with rounding on; the pattern in the low 16 bits of each lane. Adding 0x7FFF and
// the last kept bit rounds to nearest, ties to even, and lets a carry lift the exponent (the
// largest binade to infinity); a zero exponent field keeps no mantissa, NaN becomes 0xFFC0.
NYRA_SIMD_INLINE VI ToBf16(VU x) {
  const VU rounded = (x + 0x7FFFu + ((x >> 16) & 1u)) >> 16;
  const VU packed = SelectU(Eq(x & 0x7F800000u, VU{}), rounded & 0xFF80u, rounded);
  return (VI)SelectU(IsNanFp32(x), SplatU(0xFFC0u), packed);
}

// Fp32Add(x, bias) converted with Fp32ToBf16 (rounding on). A bias with an exponent field inside
// the range whose sums Fp32AddFast takes first goes through it; any other (a zero one, for a road
// without a bias) through the float unit's sum where every lane allows it, else the adder's steps.
NYRA_SIMD_INLINE VI BiasToBf16(VU x, std::uint32_t bias) {
  const std::uint32_t field = (bias >> 23) & 0xFFu;
  if (field >= 27 && field <= 253) return ToBf16(Fp32AddFast(x, SplatU(bias)));
  VI exact;
  const VU sum = Fp32AddFromFloat(x, SplatU(bias), exact);
  return ToBf16(AllLanes(exact) ? sum : Fp32Add(x, SplatU(bias)));
}

// BF16Add with rounding on; operands and result are patterns in the low 16 bits of each lane.
NYRA_SIMD_INLINE VI Bf16Add(VI a, VI b) {
  const VI ea = (a >> 7) & 0xFF;
  const VI eb = (b >> 7) & 0xFF;
  VI sig_a = Select(Ne(ea, Splat(0)), ((a & 0x7F) | 0x80) << 10, VI{});
  VI sig_b = Select(Ne(eb, Splat(0)), ((b & 0x7F) | 0x80) << 10, VI{});
  // The operand with the smaller exponent is aligned, by at most 10 places; an operand with a
  // zero exponent field leaves the other as it is.
  const VI b_live = Ne(eb, Splat(0));
  const VI a_below = b_live & Lt(ea, eb);
  sig_a = Select(a_below, ShiftRight(sig_a, Min(eb - ea, Splat(10))), sig_a);
  sig_b = Select(b_live & ~a_below, ShiftRight(sig_b, Min(ea - eb, Splat(10))), sig_b);
  VI exponent = Select(a_below, eb, ea);
  const VI sum = Select(Ne(((a >> 15) & 1), Splat(0)), -sig_a, sig_a) +
                 Select(Ne(((b >> 15) & 1), Splat(0)), -sig_b, sig_b);
  const VI negative = Lt(sum, Splat(0));
  const VI magnitude = Select(negative, -sum, sum);
  // The leading one moved to bit 18.
  const VI k = 18 - HighBit24(Select(Eq(magnitude, Splat(0)), Splat(1), magnitude));
  const VI m = ShiftLeft(magnitude, k);
  exponent = exponent - k;
  VI r = m >> 10;
  const VI guard = (m >> 9) & 1;
  const VI sticky = Ne((m & 0x1FF), Splat(0));
  const VI last = (m >> 10) & 1;
  r = r + (guard & ((sticky & 1) | last));
  // Renormalisation truncates the bits it drops.
  const VI two = Ne((r & (1 << 9)), Splat(0));
  const VI one = Ne((r & (1 << 8)), Splat(0));
  exponent = exponent + Select(two, Splat(2), one & 1);
  r = Select(two, r >> 2, Select(one, r >> 1, r));
  const VI sign = negative & 0x8000;
  VI packed = sign | (exponent << 7) | (r & 0x7F);
  packed = Select(Ge(exponent, Splat(255)), sign | 0x7F80, packed);
  packed = Select(Le(exponent, Splat(0)), sign, packed);
  packed = Select(Eq(magnitude, Splat(0)), VI{}, packed);
  // Specials, the later ones first in the scalar order: -inf, +inf, inf - inf, NaN.
  const VI minus_inf = Splat(0xFF80);
  const VI plus_inf = Splat(0x7F80);
  packed = Select(Eq(a, minus_inf) | Eq(b, minus_inf), minus_inf, packed);
  packed = Select(Eq(a, plus_inf) | Eq(b, plus_inf), plus_inf, packed);
  const VI opposite = (Eq(a, plus_inf) & Eq(b, minus_inf)) | (Eq(a, minus_inf) & Eq(b, plus_inf));
  const VI nan = (Gt((a & 0x7FFF), Splat(0x7F80))) | (Gt((b & 0x7FFF), Splat(0x7F80))) | opposite;
  return Select(nan, Splat(0xFFC0), packed);
}

// BF16Add(a, b) lane by lane from the float unit's sum of the widened operands, in the lanes
// where that is exact; `exact` is -1 there. Those are the lanes with a zero exponent field on
// either side against a finite operand (the adder gives the other one, or +0), and the lanes whose
// exponent fields lie in 1..254 with the sum's in 2..253. The adder aligns the smaller operand by
// at most 10 places, as if its exponent were no more than 10 below the other's: with that
// exponent the float sum is the exact sum, which the adder rounds to nine significant bits (to
// nearest, ties to even) and then truncates to eight.
NYRA_SIMD_INLINE VI Bf16AddFromFloat(VI a, VI b, VI& exact) {
  const VI ea = (a >> 7) & 0xFF;
  const VI eb = (b >> 7) & 0xFF;
  const VI zero_a = Eq(ea, Splat(0));
  const VI zero_b = Eq(eb, Splat(0));
  const VI floor = Max(ea, eb) - 10;
  const VI aligned_a = Select(~zero_a & Lt(ea, floor), (a & 0x807F) | (floor << 7), a);
  const VI aligned_b = Select(~zero_b & Lt(eb, floor), (b & 0x807F) | (floor << 7), b);
  const VU wa = (VU)aligned_a << 16;
  const VU wb = (VU)aligned_b << 16;
  VF fa, fb;
  std::memcpy(&fa, &wa, sizeof(fa));
  std::memcpy(&fb, &wb, sizeof(fb));
  const VF s = fa + fb;
  VU sum;
  std::memcpy(&sum, &s, sizeof(sum));
  VI r = (VI)((sum + 0x3FFFu + ((sum >> 15) & 1u)) >> 16);
  const VI es = (VI)((sum >> 23) & 0xFFu);
  r = Select(zero_a, Select(zero_b, VI{}, b), r);
  r = Select(zero_b & ~zero_a, a, r);
  const VI finite_a = Lt(ea, Splat(255));
  const VI finite_b = Lt(eb, Splat(255));
  const VI normal = ~zero_a & finite_a & ~zero_b & finite_b & Ge(es, Splat(2)) & Le(es, Splat(253));
  exact = normal | (zero_a & finite_b) | (zero_b & finite_a);
  return r;
}

// BF16Add with rounding on: from the float unit's sum when every lane allows it, else through the
// adder's own steps.
NYRA_SIMD_INLINE VI Bf16AddFast(VI a, VI b) {
  VI exact;
  const VI sum = Bf16AddFromFloat(a, b, exact);
  return AllLanes(exact) ? sum : Bf16Add(a, b);
}

NYRA_SIMD_INLINE VI LoadPatterns(const std::uint16_t* p) {
  VH h;
  std::memcpy(&h, p, sizeof(h));
  return __builtin_convertvector(h, VI) & 0xFFFF;
}
NYRA_SIMD_INLINE void StorePatterns(std::uint16_t* p, VI v) {
  const VH h = __builtin_convertvector(v, VH);
  std::memcpy(p, &h, sizeof(h));
}

// kLanes values of the element-wise road from `input` (and `residual`, when not null).
NYRA_SIMD_INLINE VI ElementLanes(const simd::ElementJob& j, const float* input,
                                 const std::uint16_t* residual) {
  VI v = BiasToBf16(LoadU(input), j.bias);
  if (residual != nullptr && j.residual_first) v = Bf16AddFast(v, LoadPatterns(residual));
  if (j.table != nullptr) {
#if defined(__AVX2__) && NYRA_SIMD_LANES == 8
    // One gather of the table's 32-bit words, two entries each: entry p lies in word p / 2, in its
    // low half for an even p and in its high half for an odd one, so every word read lies inside
    // the table.
    const __m256i p = (__m256i)v;
    const __m256i words =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(j.table), _mm256_srli_epi32(p, 1), 4);
    const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(1)), 4);
    v = (VI)_mm256_and_si256(_mm256_srlv_epi32(words, shift), _mm256_set1_epi32(0xFFFF));
#else
    alignas(64) std::int32_t lanes[kVectorLanes];
    std::memcpy(lanes, &v, sizeof(lanes));
    for (int l = 0; l < kVectorLanes; ++l) lanes[l] = j.table[lanes[l]];
    std::memcpy(&v, lanes, sizeof(lanes));
#endif
  }
  if (residual != nullptr && !j.residual_first) v = Bf16AddFast(v, LoadPatterns(residual));
  return v;
}

inline void RunElements(const simd::ElementJob& job) {
  // A copy the stores cannot reach, so that its fields stay in registers through the loop.
  const simd::ElementJob j = job;
  long i = 0;
  for (; i + kVectorLanes <= j.count; i += kVectorLanes) {
    StorePatterns(j.output + i,
                  ElementLanes(j, j.input + i, j.residual != nullptr ? j.residual + i : nullptr));
  }
  if (i == j.count) return;
  // The last values through whole lanes, zeros past them.
  const long rest = j.count - i;
  float input[kVectorLanes] = {};
  std::uint16_t residual[kVectorLanes] = {};
  std::uint16_t out[kVectorLanes];
  std::memcpy(input, j.input + i, static_cast<std::size_t>(rest) * sizeof(float));
  if (j.residual != nullptr) {
    std::memcpy(residual, j.residual + i, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
  }
  StorePatterns(out, ElementLanes(j, input, j.residual != nullptr ? residual : nullptr));
  std::memcpy(j.output + i, out, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
}

inline void RunAddBf16(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,
                       long count) {
  long i = 0;
  for (; i + kVectorLanes <= count; i += kVectorLanes) {
    StorePatterns(out + i, Bf16AddFast(LoadPatterns(a + i), LoadPatterns(b + i)));
  }
  if (i == count) return;
  const long rest = count - i;
  std::uint16_t x[kVectorLanes] = {}, y[kVectorLanes] = {}, r[kVectorLanes];
  std::memcpy(x, a + i, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
  std::memcpy(y, b + i, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
  StorePatterns(r, Bf16AddFast(LoadPatterns(x), LoadPatterns(y)));
  std::memcpy(out + i, r, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
}

inline void RunToBf16(const float* in, std::uint16_t* out, long count) {
  long i = 0;
  for (; i + kVectorLanes <= count; i += kVectorLanes)
    StorePatterns(out + i, ToBf16(LoadU(in + i)));
  if (i == count) return;
  const long rest = count - i;
  float x[kVectorLanes] = {};
  std::uint16_t r[kVectorLanes];
  std::memcpy(x, in + i, static_cast<std::size_t>(rest) * sizeof(float));
  StorePatterns(r, ToBf16(LoadU(x)));
  std::memcpy(out + i, r, static_cast<std::size_t>(rest) * sizeof(std::uint16_t));
}

// ---- Entries ----

inline void RunConv(const simd::ConvJob& j) {
  if (j.input.nan != nullptr || j.weights.nan != nullptr) {
    ConvRows<true>(j);
  } else {
    ConvRows<false>(j);
  }
}

inline void RunDepthwise(const simd::DepthwiseJob& j) {
  if (j.input.nan != nullptr || j.weights.nan != nullptr) {
    DepthwiseRows<true>(j);
  } else {
    DepthwiseRows<false>(j);
  }
}

inline void RunSmallChannels(const simd::SmallChannelJob& j) {
  if (j.input.nan != nullptr || j.weights.nan != nullptr) {
    SmallChannelRows<true>(j);
  } else {
    SmallChannelRows<false>(j);
  }
}

inline void RunMatMul(const simd::MatMulJob& j) {
  if (j.input.nan != nullptr || j.weights.nan != nullptr) {
    MatMulRows<true>(j);
  } else {
    MatMulRows<false>(j);
  }
}

// The test entries take simd::kLanes lanes, in vectors of this form's width.
inline void RunAddLanes(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  for (int l = 0; l < simd::kLanes; l += kVectorLanes) {
    StoreU(out + l, Fp32Add(LoadU(a + l), LoadU(b + l)));
  }
}

inline void RunAddLanesFast(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  for (int l = 0; l < simd::kLanes; l += kVectorLanes) {
    StoreU(out + l, Fp32AddFast(LoadU(a + l), LoadU(b + l)));
  }
}

inline void RunAddLanesFromFloat(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out,
                                 std::int32_t* exact) {
  for (int l = 0; l < simd::kLanes; l += kVectorLanes) {
    VI mask;
    StoreU(out + l, Fp32AddFromFloat(LoadU(a + l), LoadU(b + l), mask));
    std::memcpy(exact + l, &mask, sizeof(mask));
  }
}

inline void RunAddBf16LanesFromFloat(const std::uint16_t* a, const std::uint16_t* b,
                                     std::uint16_t* out, std::int32_t* exact) {
  for (int l = 0; l < simd::kLanes; l += kVectorLanes) {
    VI mask;
    StorePatterns(out + l, Bf16AddFromFloat(LoadPatterns(a + l), LoadPatterns(b + l), mask));
    std::memcpy(exact + l, &mask, sizeof(mask));
  }
}

inline void RunNormalizeLanes(const std::int32_t* mantissa, const std::int32_t* exponent,
                              std::uint32_t* out) {
  for (int l = 0; l < simd::kLanes; l += kVectorLanes) {
    Mac mac;
    std::memcpy(&mac.m, mantissa + l, sizeof(mac.m));
    std::memcpy(&mac.e, exponent + l, sizeof(mac.e));
    StoreU(out + l, Normalize(mac));
  }
}
