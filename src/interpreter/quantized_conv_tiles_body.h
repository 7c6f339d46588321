// The transforms of the exact convolution's 4x4 tiles (Winograd's F(4x4, 3x3) in integers),
// written once over the compiler's vectors and included by the generic and the AVX2 translation
// unit inside their own unnamed namespace (after <cstdint>, <cstring> and
// quantized_conv_kernel_internal.h), each built for its instruction set. Everything wraps
// modulo 2^16 or 2^32, so the result does not depend on the vectors' width.

// Sixteen 16-bit and eight 32-bit values in one vector; without AVX2 the compiler splits them
// into halves.
using SixteenU16 = std::uint16_t __attribute__((vector_size(32)));
using EightU32 = std::uint32_t __attribute__((vector_size(32)));
using FourU32 = std::uint32_t __attribute__((vector_size(16)));
using FourI32 = std::int32_t __attribute__((vector_size(16)));
// The same at any address: loaded and stored whole, where a copy through memcpy into an array of
// vectors goes by halves through the stack and stalls the loads that follow.
using SixteenU16At = std::uint16_t __attribute__((vector_size(32), aligned(2), may_alias));
using EightU32At = std::uint32_t __attribute__((vector_size(32), aligned(4), may_alias));
using FourU32At = std::uint32_t __attribute__((vector_size(16), aligned(4), may_alias));
using FourI32At = std::int32_t __attribute__((vector_size(16), aligned(4), may_alias));

inline void Load(SixteenU16& v, const std::int16_t* p) {
  v = *reinterpret_cast<const SixteenU16At*>(p);
}
inline void Load(std::uint16_t& v, const std::int16_t* p) { v = static_cast<std::uint16_t>(*p); }
inline void Store(std::int16_t* p, const SixteenU16& v) { *reinterpret_cast<SixteenU16At*>(p) = v; }
inline void Store(std::int16_t* p, const std::uint16_t& v) { *p = static_cast<std::int16_t>(v); }
inline void Load(EightU32& v, const std::uint32_t* p) {
  v = *reinterpret_cast<const EightU32At*>(p);
}
inline void Load(std::uint32_t& v, const std::uint32_t* p) { v = *p; }
inline void Store(std::uint32_t* p, const EightU32& v) { *reinterpret_cast<EightU32At*>(p) = v; }
inline void Store(std::uint32_t* p, const std::uint32_t& v) { *p = v; }

// The six rows of B^T, {{4, 0, -5, 0, 1, 0}, {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
// {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}}, applied to six values (or
// vectors of them) modulo 2^16: the final values fit in 16 bits, so the steps between need not.
template <typename V>
inline void BRows(const V (&d)[6], V (&t)[6]) {
  const V p = d[4] - 4 * d[2];
  const V q = d[3] - 4 * d[1];
  const V r = d[4] - d[2];
  const V s = 2 * (d[3] - d[1]);
  t[0] = 4 * d[0] - 5 * d[2] + d[4];
  t[1] = p + q;
  t[2] = p - q;
  t[3] = r + s;
  t[4] = r - s;
  t[5] = 4 * d[1] - 5 * d[3] + d[5];
}

// BRows on six rows of `count` values each, `d` values a row apart in `from` and `t` in `to`:
// the transform's step down the columns or along the rows of a window, sixteen channels a step.
template <typename V>
inline void SixAt(const std::int16_t* __restrict from, std::int64_t d, std::int16_t* __restrict to,
                  std::int64_t t) {
  V v[6], y[6];
  for (int k = 0; k < 6; ++k) Load(v[k], from + k * d);
  BRows(v, y);
  for (int k = 0; k < 6; ++k) Store(to + k * t, y[k]);
}

inline void TransformSix(const std::int16_t* __restrict from, std::int64_t d,
                         std::int16_t* __restrict to, std::int64_t t, std::int64_t count) {
  std::int64_t c = 0;
  for (; c + 16 <= count; c += 16) SixAt<SixteenU16>(from + c, d, to + c, t);
  for (; c < count; ++c) SixAt<std::uint16_t>(from + c, d, to + c, t);
}

// B^T x B of every tile of one row of tiles (FourTilesJob): down each window's columns into
// `across`, then along its rows into the planes.
inline void InputTilesFour(const FourTilesJob& j, std::int64_t ty, std::int16_t* across) {
  const std::int64_t channels = j.channels;
  const std::int64_t step = j.plane_tiles * channels;
  for (std::int64_t tx = 0; tx < j.tiles_w; ++tx) {
    const std::int16_t* at = j.input + ((4 * ty - j.input_row) * j.columns + 4 * tx) * channels;
    const std::int64_t tile = ty * j.tiles_w + tx;
    for (int col = 0; col < 6; ++col) {
      TransformSix(at + col * channels, j.columns * channels, across + col * channels, 6 * channels,
                   channels);
    }
    for (int row = 0; row < 6; ++row) {
      TransformSix(across + row * 6 * channels, channels,
                   j.transformed + (row * 6 * j.plane_tiles + tile) * channels, step, channels);
    }
  }
}

// Ab^T's four rows, Ab^T = {{6, 4, 4, 1, 1, 0}, {0, 4, -4, 2, -2, 0}, {0, 4, 4, 4, 4, 0},
// {0, 4, -4, 8, -8, 24}}, applied to six values (or vectors of them) modulo 2^32.
template <typename V>
inline void AbRows(const V (&v)[6], V (&y)[4]) {
  const V sum12 = v[1] + v[2];
  const V sum34 = v[3] + v[4];
  const V diff12 = v[1] - v[2];
  const V diff34 = v[3] - v[4];
  y[0] = 6 * v[0] + 4 * sum12 + sum34;
  y[1] = 4 * diff12 + 2 * diff34;
  y[2] = 4 * (sum12 + sum34);
  y[3] = 4 * diff12 + 8 * diff34 + 24 * v[5];
}

// Ab^T m Ab of one tile or of eight side by side: y[4 i + k] is 576 times output row i and column
// k, from m[6 r + s] at `m` + (6 r + s) `plane_stride`.
template <typename V>
inline void TileFour(const std::uint32_t* m, std::int64_t plane_stride, V (&y)[16]) {
  V c[6][4];
  for (int r = 0; r < 6; ++r) {
    V row[6];
    for (int s = 0; s < 6; ++s) Load(row[s], m + (6 * r + s) * plane_stride);
    AbRows(row, c[r]);
  }
  for (int k = 0; k < 4; ++k) {
    const V column[6] = {c[0][k], c[1][k], c[2][k], c[3][k], c[4][k], c[5][k]};
    V out[4];
    AbRows(column, out);
    for (int i = 0; i < 4; ++i) y[4 * i + k] = out[i];
  }
}

// 9^-1 modulo 2^32: 576 y times it is 64 y modulo 2^32.
constexpr std::uint32_t kInverseOfNine = 954437177u;

// The outputs from their 576-fold sums.
inline void DivideBack(EightU32& v) {
  using EightI32 = std::int32_t __attribute__((vector_size(32)));
  v = reinterpret_cast<EightU32>(reinterpret_cast<EightI32>(v * kInverseOfNine) >> 6);
}
inline void DivideBack(std::uint32_t& v) {
  v = static_cast<std::uint32_t>(static_cast<std::int32_t>(v * kInverseOfNine) >> 6);
}

// One output row from its tiles' outputs of that row, column k of every tile from `at` +
// k `tiles` on: four whole tiles a step, their columns turned round into the row's sixteen
// values, then tile by tile, the last one's columns as far as the row goes.
inline void TileRowFour(const std::int32_t* __restrict at, std::int64_t tiles, std::int64_t out_w,
                        std::int32_t* __restrict row) {
  std::int64_t tx = 0;
  for (; 4 * tx + 16 <= out_w; tx += 4) {
    FourI32 v[4];
    for (int k = 0; k < 4; ++k) v[k] = *reinterpret_cast<const FourI32At*>(at + k * tiles + tx);
    const FourI32 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
    const FourI32 t1 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
    const FourI32 t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
    const FourI32 t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
    const FourI32 r[4] = {
        __builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
        __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
    for (int i = 0; i < 4; ++i) *reinterpret_cast<FourI32At*>(row + 4 * tx + 4 * i) = r[i];
  }
  for (; 4 * tx < out_w; ++tx) {
    const std::int64_t columns = out_w - 4 * tx < 4 ? out_w - 4 * tx : 4;
    for (std::int64_t k = 0; k < columns; ++k) row[4 * tx + k] = at[k * tiles + tx];
  }
}

// The outputs of output channel `o` (FourTilesJob): Ab^T m Ab of every tile, eight tiles a step,
// divided back into y[(4 i + k) tiles + t], output row i and column k of tile t, then written
// out row by row.
inline void OutputTilesFour(const FourTilesJob& j, std::int64_t o, std::uint32_t* __restrict y) {
  const std::uint32_t* m = j.sums + o * j.tiles;
  const std::int64_t tiles = j.tiles;
  std::int64_t t = 0;
  for (; t + 8 <= tiles; t += 8) {
    EightU32 v[16];
    TileFour(m + t, j.plane_stride, v);
    for (int e = 0; e < 16; ++e) {
      DivideBack(v[e]);
      Store(y + e * tiles + t, v[e]);
    }
  }
  for (; t < tiles; ++t) {
    std::uint32_t v[16];
    TileFour(m + t, j.plane_stride, v);
    for (int e = 0; e < 16; ++e) {
      DivideBack(v[e]);
      Store(y + e * tiles + t, v[e]);
    }
  }
  const auto* outputs = reinterpret_cast<const std::int32_t*>(y);
  std::int32_t* out = j.output + o * j.out_h * j.out_w;
  for (std::int64_t oh = 0; oh < j.out_h; ++oh) {
    TileRowFour(outputs + (oh % 4) * 4 * tiles + oh / 4 * j.tiles_w, tiles, j.out_w,
                out + oh * j.out_w);
  }
}
