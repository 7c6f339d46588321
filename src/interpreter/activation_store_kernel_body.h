// The generic activation store's loop, written once over vectors of kBytes bytes of 64-bit lanes
// and included by each instruction set's translation unit inside its own unnamed namespace (after
// <cstdint>, <cstring> and activation_store_kernel_internal.h, with `kBytes` defined; the unit
// defines MulSignificand after it, in its own instructions). Every
// lane computes exactly what the scalar steps compute for its element: the 64-bit arithmetic
// wraps in unsigned lanes as the scalar steps wrap, shifts stay below 64 and every comparison is
// signed.

constexpr int kLanes = kBytes / 8;
using I64 = std::int64_t __attribute__((vector_size(kBytes)));
using U64 = std::uint64_t __attribute__((vector_size(kBytes)));
using I32 = std::int32_t __attribute__((vector_size(kBytes / 2)));
using U32 = std::uint32_t __attribute__((vector_size(kBytes / 2)));
using I8 = std::int8_t __attribute__((vector_size(kBytes / 8)));
using U8 = std::uint8_t __attribute__((vector_size(kBytes / 8)));

// a * s modulo 2^64 in each lane, s sign-extended.
U64 MulSignificand(U64 a, std::int32_t s);

// The 32-bit lanes of the narrow form: kBytes / 4 elements per vector.
constexpr int kNarrowLanes = kBytes / 4;
using W8 = std::int8_t __attribute__((vector_size(kBytes / 4)));
using W8U = std::uint8_t __attribute__((vector_size(kBytes / 4)));
using I32W = std::int32_t __attribute__((vector_size(kBytes)));
using U32W = std::uint32_t __attribute__((vector_size(kBytes)));

// The exact products of the even and of the odd 32-bit lanes of c by s (every lane of `s` the
// same), as 64-bit lanes.
void MulWide(I32W c, I32W s, U64* even, U64* odd);
// Lane 2i the low 32 bits of even[i], lane 2i + 1 those of odd[i].
I32W JoinLow(U64 even, U64 odd);
// The low byte of each 32-bit lane.
W8 NarrowBytes(I32W v);

inline I64 Splat(std::int64_t v) { return I64{} + v; }

inline I64 Clamp(I64 v, std::int64_t lo, std::int64_t hi) {
  const I64 low = Splat(lo);
  const I64 high = Splat(hi);
  v = v < low ? low : v;
  return v > high ? high : v;
}

// The arithmetic right shift by `n` (0..63) from logical shifts: floor(v / 2^n).
inline I64 ShiftRight(I64 v, int n) {
  const I64 sign = v < 0;
  return reinterpret_cast<I64>(reinterpret_cast<U64>(v ^ sign) >> n) ^ sign;
}

// The step's result saturated to the signed 9-bit range.
inline I64 Apply(const act_kernel::Step& s, I64 x) {
  const U64 centred = reinterpret_cast<U64>(x) - static_cast<std::uint64_t>(s.in_zp);
  U64 sum;
  if (s.equal) {
    sum = centred + static_cast<std::uint64_t>(s.out_zp);
  } else {
    const U64 product = MulSignificand(centred << s.left, static_cast<std::int32_t>(s.significand));
    const I64 rounded = ShiftRight(reinterpret_cast<I64>(product), s.right) +
                        reinterpret_cast<I64>((product >> (s.right - 1)) & 1);
    sum = reinterpret_cast<U64>(rounded) + static_cast<std::uint64_t>(s.out_zp);
  }
  return Clamp(reinterpret_cast<I64>(sum), -256, 255);
}

inline I64 Tail(const act_kernel::Plane& p, I64 v) {
  if (p.gate == act_kernel::Gate::kClip) {
    v = v > p.upper ? Splat(p.upper) : v;
    v = v < 0 ? Splat(0) : v;
  } else if (p.gate == act_kernel::Gate::kHardSwish) {
    I64 factor = v + p.three;
    factor = factor > p.six ? Splat(p.six) : factor;
    factor = factor < 0 ? Splat(0) : factor;
    v = reinterpret_cast<I64>(reinterpret_cast<U64>(v) * reinterpret_cast<U64>(factor));
  }
  const I64 positive = Apply(p.positive, v);
  if (!p.leaky) return positive;
  return v <= 0 ? Apply(p.negative, v) : positive;
}

// kLanes elements from `input` and `residual` (bytes) into `output` (bytes).
inline void Lanes(const act_kernel::Plane& p, const std::int32_t* input,
                  const std::uint8_t* residual, std::uint8_t* output) {
  U32 acc;
  std::memcpy(&acc, input, sizeof(acc));
  acc += static_cast<std::uint32_t>(p.bias);
  const I64 biased = __builtin_convertvector(reinterpret_cast<I32>(acc), I64);
  I64 v = Apply(p.into, biased);
  I64 y;
  if (residual == nullptr) {
    y = Tail(p, v);
  } else {
    I64 x;
    if (p.residual_signed) {
      I8 bytes;
      std::memcpy(&bytes, residual, sizeof(bytes));
      x = __builtin_convertvector(bytes, I64);
    } else {
      U8 bytes;
      std::memcpy(&bytes, residual, sizeof(bytes));
      x = __builtin_convertvector(bytes, I64);
    }
    const I64 r = Apply(p.residual_step, x);
    y = p.before ? Tail(p, v + r) : Tail(p, v) + r;
  }
  const I64 clamped = p.output_signed ? Clamp(y, -128, 127) : Clamp(y, 0, 255);
#if defined(__AVX2__) && !defined(__AVX512F__)
  // The low byte of each lane (x86 is little-endian) in one byte shuffle, where the conversion
  // would go lane by lane.
  using Bytes = std::int8_t __attribute__((vector_size(kBytes)));
  const Bytes b = reinterpret_cast<Bytes>(clamped);
  const I8 narrow = __builtin_shufflevector(b, b, 0, 8, 16, 24);
#else
  const I8 narrow = __builtin_convertvector(clamped, I8);
#endif
  std::memcpy(output, &narrow, sizeof(narrow));
}

inline I32W Splat32(std::int32_t v) { return I32W{} + v; }

inline I32W Clamp32(I32W v, std::int32_t lo, std::int32_t hi) {
  const I32W low = Splat32(lo);
  const I32W high = Splat32(hi);
  v = v < low ? low : v;
  return v > high ? high : v;
}

// A narrow step's constants in vectors, made once for a plane: the loop then neither loads nor
// broadcasts them element by element. For equal scales `add` is the output zero point.
struct NarrowVectors {
  I32W lo, hi, in_zp, add, significand;
  U64 offset;
  int left = 0, right = 1;
  bool equal = false;
};

inline NarrowVectors VectorsOf(const act_kernel::NarrowStep& s) {
  NarrowVectors v;
  v.lo = Splat32(s.lo);
  v.hi = Splat32(s.hi);
  v.in_zp = Splat32(s.in_zp);
  v.add = Splat32(s.equal ? s.out_zp : s.add);
  v.significand = Splat32(s.significand);
  v.offset = U64{} + s.offset;
  v.left = s.left;
  v.right = s.right;
  v.equal = s.equal;
  return v;
}

// The narrow step's result, saturated to the signed 9-bit range.
inline I32W ApplyNarrow(const NarrowVectors& s, I32W x) {
  x = x < s.lo ? s.lo : x;
  x = x > s.hi ? s.hi : x;
  U32W g = reinterpret_cast<U32W>(x) - reinterpret_cast<U32W>(s.in_zp);
  if (!s.equal) {
    U64 even, odd;
    MulWide(reinterpret_cast<I32W>(g), s.significand, &even, &odd);
    even = ((even << s.left) + s.offset) >> s.right;
    odd = ((odd << s.left) + s.offset) >> s.right;
    g = reinterpret_cast<U32W>(JoinLow(even, odd));
  }
  return Clamp32(reinterpret_cast<I32W>(g + reinterpret_cast<U32W>(s.add)), -256, 255);
}

// Everything the narrow lanes use, made once for a plane.
struct NarrowPlane {
  NarrowVectors into, residual, negative, positive;
  I32W upper, three, six;
  I32W bias;
  act_kernel::Gate gate = act_kernel::Gate::kNone;
  bool has_residual = false, residual_signed = false, before = false, leaky = false;
  bool output_signed = false;
};

inline NarrowPlane NarrowPlaneOf(const act_kernel::Plane& p) {
  NarrowPlane k;
  k.into = VectorsOf(p.narrow_into);
  k.residual = VectorsOf(p.narrow_residual);
  k.negative = VectorsOf(p.narrow_negative);
  k.positive = VectorsOf(p.narrow_positive);
  k.upper = Splat32(p.upper32 > 0 ? p.upper32 : 0);
  k.three = Splat32(p.three32);
  k.six = Splat32(p.six32);
  k.bias = Splat32(p.bias);
  k.gate = p.gate;
  k.has_residual = p.residual != nullptr;
  k.residual_signed = p.residual_signed;
  k.before = p.before;
  k.leaky = p.leaky;
  k.output_signed = p.output_signed;
  return k;
}

inline I32W TailNarrow(const NarrowPlane& p, I32W v) {
  if (p.gate == act_kernel::Gate::kClip) {
    v = v < 0 ? Splat32(0) : v;
    v = v > p.upper ? p.upper : v;
  } else if (p.gate == act_kernel::Gate::kHardSwish) {
    I32W factor = v + p.three;
    factor = factor > p.six ? p.six : factor;
    factor = factor < 0 ? Splat32(0) : factor;
    v = v * factor;
  }
  const I32W positive = ApplyNarrow(p.positive, v);
  if (!p.leaky) return positive;
  return v <= 0 ? ApplyNarrow(p.negative, v) : positive;
}

// kNarrowLanes elements in 32-bit lanes.
inline void NarrowLanes(const NarrowPlane& p, const std::int32_t* input,
                        const std::uint8_t* residual, std::uint8_t* output) {
  U32W acc;
  std::memcpy(&acc, input, sizeof(acc));
  acc += reinterpret_cast<U32W>(p.bias);
  const I32W v = ApplyNarrow(p.into, reinterpret_cast<I32W>(acc));
  I32W y;
  if (!p.has_residual) {
    y = TailNarrow(p, v);
  } else {
    I32W x;
    if (p.residual_signed) {
      W8 bytes;
      std::memcpy(&bytes, residual, sizeof(bytes));
      x = __builtin_convertvector(bytes, I32W);
    } else {
      W8U bytes;
      std::memcpy(&bytes, residual, sizeof(bytes));
      x = __builtin_convertvector(bytes, I32W);
    }
    const I32W r = ApplyNarrow(p.residual, x);
    y = p.before ? TailNarrow(p, v + r) : TailNarrow(p, v) + r;
  }
  const W8 narrow = NarrowBytes(p.output_signed ? Clamp32(y, -128, 127) : Clamp32(y, 0, 255));
  std::memcpy(output, &narrow, sizeof(narrow));
}

inline void StoreNarrow(const act_kernel::Plane& plane) {
  const NarrowPlane p = NarrowPlaneOf(plane);
  const auto* residual = static_cast<const std::uint8_t*>(plane.residual);
  auto* output = static_cast<std::uint8_t*>(plane.output);
  const std::int32_t* input = plane.input;
  const std::int64_t count = plane.count;
  const std::int64_t whole = count / kNarrowLanes * kNarrowLanes;
  for (std::int64_t i = 0; i < whole; i += kNarrowLanes) {
    NarrowLanes(p, input + i, residual != nullptr ? residual + i : nullptr, output + i);
  }
  const std::int64_t rest = count - whole;
  if (rest == 0) return;
  std::int32_t last[kNarrowLanes] = {};
  std::uint8_t bytes[kNarrowLanes] = {};
  std::uint8_t out[kNarrowLanes];
  std::memcpy(last, input + whole, static_cast<std::size_t>(rest) * sizeof(std::int32_t));
  if (residual != nullptr) std::memcpy(bytes, residual + whole, static_cast<std::size_t>(rest));
  NarrowLanes(p, last, residual != nullptr ? bytes : nullptr, out);
  std::memcpy(output + whole, out, static_cast<std::size_t>(rest));
}

inline void Store(const act_kernel::Plane& plane) {
  if (plane.narrow) {
    StoreNarrow(plane);
    return;
  }
  // A copy, which the byte stores cannot alias: its fields stay in registers.
  const act_kernel::Plane p = plane;
  const auto* residual = static_cast<const std::uint8_t*>(p.residual);
  auto* output = static_cast<std::uint8_t*>(p.output);
  const std::int64_t whole = p.count / kLanes * kLanes;
  for (std::int64_t i = 0; i < whole; i += kLanes) {
    Lanes(p, p.input + i, residual != nullptr ? residual + i : nullptr, output + i);
  }
  const std::int64_t rest = p.count - whole;
  if (rest == 0) return;
  // The last elements through zero-filled lanes, of which only theirs are stored.
  std::int32_t input[kLanes] = {};
  std::uint8_t bytes[kLanes] = {};
  std::uint8_t out[kLanes];
  std::memcpy(input, p.input + whole, static_cast<std::size_t>(rest) * sizeof(std::int32_t));
  if (residual != nullptr) std::memcpy(bytes, residual + whole, static_cast<std::size_t>(rest));
  Lanes(p, input, residual != nullptr ? bytes : nullptr, out);
  std::memcpy(output + whole, out, static_cast<std::size_t>(rest));
}
