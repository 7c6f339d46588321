// One reduction block of the bf16 MAC array over many operand pairs.
#include "ip_translate/orvik2c/bf16_mac_block.h"

#include <emmintrin.h>
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/cpu_isa.h"
#include "base/small_channels_params_base.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "ip_translate/byte_transpose.h"
#include "ip_translate/orvik2c/bf16_lane_pairs.h"
#include "ip_translate/orvik2c/make_weight_decompress.h"
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"

namespace nyra::sim {
inline namespace orvik2c {

void MacBlockValues(const std::vector<uint16_t>& data, uint32_t rows,
                    const std::vector<uint16_t>& weights, uint32_t columns, uint32_t values,
                    int32_t a, int32_t b, std::vector<float>& out) {
  CHECK_GE(data.size(), size_t{rows} * values);
  CHECK_GE(weights.size(), size_t{columns} * values);
  out.resize(size_t{rows} * columns);
  if (rows == 0 || columns == 0) return;
  // The interpreter's kernels reduce blocks of 32 values and convert with widths 5 and 3.
  if (values == 32 && a == 5 && b == 3) {
    const auto* x = reinterpret_cast<const brain_float::bf16*>(data.data());
    const auto* w = reinterpret_cast<const brain_float::bf16*>(weights.data());
    const int r = static_cast<int>(rows), c = static_cast<int>(columns);
    if (brain_float::fast::MatMul(cpu::KernelIsa(), out.data(), x, w, r, 32, c, 32, r, c, {},
                                  {1, 1})) {
      return;
    }
  }
  const uint32_t groups = values / 4;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* d = &data[size_t{r} * values];
    for (uint32_t c = 0; c < columns; ++c) {
      const uint16_t* w = &weights[size_t{c} * values];
      brain_float::fp32Mac total;
      for (uint32_t g = 0; g < groups; ++g) {
        const brain_float::fp32Mac group = brain_float::MacGroupDot<4, true>(d + 4 * g, w + 4 * g);
        if (g == 0) {
          total = group;
        } else {
          total.Accumulate(group);
        }
      }
      out[size_t{r} * columns + c] = total.Normalize(a, b);
    }
  }
}

namespace {

// Whether the vector forms compute words of `lanes` lanes bit for bit: whole MAC groups, one
// block of at most 32 values per word and the widths 5 and 3 of the conversion to fp32.
bool VectorLanes(const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  return arch.channels >= 8 && lanes % 8 == 0 && lanes <= 64 && MacParameterA(arch) == 5 &&
         MacParameterB(arch) == 3;
}

// The data words of the `count` consecutive addresses from `addr` as the MAC array reads them,
// into words[0 .. count × lanes / 2): byte l of each word is lane l's byte (so value v joins
// lanes 2v and 2v + 1), for `lanes` a multiple of 8. Each lane holds `size` bytes. Whole
// blocks of sixteen lanes over at least sixteen addresses inside the lanes go through the byte
// transpose of `isa` (the last sixteen addresses once more where their count is not a multiple
// of sixteen); otherwise eight lanes of sixteen addresses at a time, transposed in three rounds
// of byte, pair and quad interleaves.
void LayOutWords(cpu::Isa isa, const uint8_t* const* lane, uint32_t lanes, size_t size, size_t addr,
                 size_t count, uint16_t* words) {
  auto* out = reinterpret_cast<uint8_t*>(words);
  constexpr uint32_t kMostLanes = 64;
  constexpr size_t kAddresses = 64;  // a round of the transpose
  if (lanes % 16 == 0 && lanes <= kMostLanes && count >= 16 && addr + count <= size) {
    std::array<const uint8_t*, kMostLanes> from;
    std::array<uint8_t*, kAddresses> to;
    const auto transpose = [&](size_t first, size_t n) {
      for (uint32_t l = 0; l < lanes; ++l) from[l] = lane[l] + addr + first;
      for (size_t j = 0; j < n; ++j) to[j] = out + (first + j) * lanes;
      TransposeBytes(from.data(), lanes, n, to.data(), isa);
    };
    const size_t whole = count / 16 * 16;
    for (size_t k = 0; k < whole; k += kAddresses) transpose(k, std::min(kAddresses, whole - k));
    if (whole < count) transpose(count - 16, 16);
    return;
  }
  for (size_t k = 0; k < count; k += 16) {
    const size_t n = std::min<size_t>(16, count - k);
    const bool whole = addr + k + 16 <= size;
    for (uint32_t g = 0; g < lanes; g += 8) {
      __m128i a[8];
      for (int i = 0; i < 8; ++i) {
        const uint8_t* from = lane[g + i] + addr + k;
        if (whole) {
          a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        } else {
          alignas(16) uint8_t part[16] = {};
          std::memcpy(part, from, n);
          a[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
        }
      }
      // Lanes 2i and 2i + 1 of addresses 0-7 (b[2i]) and 8-15 (b[2i + 1]), byte by byte.
      __m128i b[8];
      for (int i = 0; i < 4; ++i) {
        b[2 * i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
      }
      // Lanes 0-3 (c) and 4-7 (e) of addresses 4q .. 4q + 3.
      __m128i c[4], e[4];
      for (int h = 0; h < 2; ++h) {
        c[2 * h] = _mm_unpacklo_epi16(b[h], b[2 + h]);
        c[2 * h + 1] = _mm_unpackhi_epi16(b[h], b[2 + h]);
        e[2 * h] = _mm_unpacklo_epi16(b[4 + h], b[6 + h]);
        e[2 * h + 1] = _mm_unpackhi_epi16(b[4 + h], b[6 + h]);
      }
      // Lanes 0-7 of addresses 2p and 2p + 1.
      alignas(16) uint8_t d[8][16];
      for (int q = 0; q < 4; ++q) {
        _mm_store_si128(reinterpret_cast<__m128i*>(d[2 * q]), _mm_unpacklo_epi32(c[q], e[q]));
        _mm_store_si128(reinterpret_cast<__m128i*>(d[2 * q + 1]), _mm_unpackhi_epi32(c[q], e[q]));
      }
      for (size_t j = 0; j < n; ++j) {
        std::memcpy(out + (k + j) * lanes + g, &d[j / 2][(j % 2) * 8], 8);
      }
    }
  }
}

// Whether one of the `count` bf16 values at `in` is a NaN.
bool HasNan(const uint16_t* in, size_t count) {
  // Four at a time: a magnitude above 0x7F80 carries into its value's top bit when 0x7F is added.
  uint64_t marks = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t four;
    std::memcpy(&four, in + i, sizeof four);
    marks |= (four & 0x7FFF7FFF7FFF7FFFull) + 0x007F007F007F007Full;
  }
  bool nan = (marks & 0x8000800080008000ull) != 0;
  for (; i < count; ++i) nan |= (in[i] & 0x7FFF) > 0x7F80;
  return nan;
}

// Whether one of the values [from, values) of one of the `positions` positions of `in` (`values`
// values each) is a NaN.
bool HasNanPast(const uint16_t* in, size_t positions, uint32_t values, uint32_t from) {
  for (size_t p = 0; p < positions; ++p) {
    if (HasNan(in + p * values + from, values - from)) return true;
  }
  return false;
}

// The positions of a laid-out window that hold words of the input, rows [r0, r1) and columns
// [q0, q1); every other one holds the zero words of the padding.
struct Inside {
  uint32_t r0 = 0, r1 = 0, q0 = 0, q1 = 0;
};

// The kernel over the positions of `in` (`height` × `width` words of `values` values) inside
// `inside`, leaving out the kernel positions over padding, into lanes [0, w.kernel_lanes) of
// `out` (`add_first` as Conv2dLaidOut); false, having written nothing, where that would not
// give the values of the whole window: with a NaN weight, or no padding to leave out.
//
// Why it is exact. With no NaN weight, a kernel position over zero data words gives +0 in every
// lane (each MAC group is zero). The IP's fp32 adder reads its first operand only up to its
// class: every zero pattern and subnormal alike, every NaN alike, others as they are; adding +0
// turns a pattern into its class's own one (+0, the NaN, or itself). So an add of +0 followed
// by another add changes nothing and is left out; a first kernel position over padding stores
// +0, which the outputs hold instead (zeroed here when not adding); and an output whose last
// kernel position lies over padding ends with that add of +0, which is made here.
bool PaddedLanes(cpu::Isa isa, float* out, const uint16_t* in, Bf16ConvWeights& w, uint32_t values,
                 uint32_t height, uint32_t width, uint32_t kh, uint32_t kw, uint32_t out_h,
                 uint32_t out_w, const ir::Strides& strides, bool add_first, const Inside& inside,
                 bool live_only, brain_float::ConvInputScratch& scratch,
                 std::vector<uint16_t>& compact) {
  const Inside& b = inside;
  if (!w.nan_free || b.r0 >= b.r1 || b.q0 >= b.q1 || b.r1 > height || b.q1 > width ||
      (b.r0 == 0 && b.q0 == 0 && b.r1 == height && b.q1 == width)) {
    return false;
  }
  const uint32_t kept = live_only ? w.live_values : values;
  const uint32_t rows = b.r1 - b.r0, columns = b.q1 - b.q0;
  const uint16_t* input = in + (size_t{b.r0} * width + b.q0) * values;
  if (kept != values || columns != width) {
    compact.resize(size_t{rows} * columns * kept);
    for (uint32_t r = 0; r < rows; ++r) {
      const uint16_t* from = in + (size_t{b.r0 + r} * width + b.q0) * values;
      uint16_t* to = &compact[size_t{r} * columns * kept];
      if (kept == values) {
        std::memcpy(to, from, size_t{columns} * values * sizeof(uint16_t));
        continue;
      }
      for (uint32_t q = 0; q < columns; ++q) {
        std::memcpy(to + size_t{q} * kept, from + size_t{q} * values, kept * sizeof(uint16_t));
      }
    }
    input = compact.data();
  }
  const size_t plane = size_t{out_h} * out_w;
  const auto outside = [&](uint32_t r, uint32_t q) {
    return r < b.r0 || r >= b.r1 || q < b.q0 || q >= b.q1;
  };
  const auto sy = static_cast<uint32_t>(strides.h), sx = static_cast<uint32_t>(strides.w);
  if (!add_first) {
    for (uint32_t oy = 0; oy < out_h; ++oy) {
      for (uint32_t ox = 0; ox < out_w; ++ox) {
        if (!outside(oy * sy, ox * sx)) continue;
        for (uint32_t l = 0; l < w.kernel_lanes; ++l) out[l * plane + size_t{oy} * out_w + ox] = 0;
      }
    }
  }
  CHECK(brain_float::fast::Conv2dLaidOutPadded(
      isa, out, input, live_only ? w.live_weights.data() : w.weights.data(), static_cast<int>(kept),
      static_cast<int>(rows), static_cast<int>(columns), static_cast<int>(w.kernel_lanes),
      static_cast<int>(kh), static_cast<int>(kw), static_cast<int>(out_h), static_cast<int>(out_w),
      strides, static_cast<int>(b.r0), static_cast<int>(b.q0), add_first,
      live_only ? &w.live_decoded : &w.decoded, &scratch));
  for (uint32_t oy = 0; oy < out_h; ++oy) {
    for (uint32_t ox = 0; ox < out_w; ++ox) {
      if (!outside(oy * sy + kh - 1, ox * sx + kw - 1)) continue;
      for (uint32_t l = 0; l < w.kernel_lanes; ++l) {
        float& v = out[l * plane + size_t{oy} * out_w + ox];
        v = ToFloat(Fp32Add(ToBinary(v), 0, true));
      }
    }
  }
  return true;
}

// The values of the computed lanes of `w` at the out_h × out_w outputs of the laid-out input `in`
// (`height` × `width` words of `values` values), [lane][output], into `out`, which holds zeros
// (or, with `add_first`, what the first kernel position adds to). The last lane, when the kernel
// leaves it out, has zero exponents in every weight: each MAC group is then zero, or the NaN mark
// when one of its data values is a NaN. Without NaNs every kernel position gives +0 and so does
// their sum; with one the kernel computes it over zero weights, which give the same groups (no
// zero-exponent pattern is a NaN).
// When the values past w.live_values hold no NaN, the kernel reads only the first live_values of
// each word (copied to `live`): their MAC groups have zero exponents in every weight, so each is
// zero, and a chain that has taken one zero group (the last live one) is left as it is by more.
// With `inside`, the kernel positions over the padding are left out where PaddedLanes allows.
void ComputedLanes(cpu::Isa isa, float* out, const uint16_t* in, Bf16ConvWeights& w,
                   uint32_t values, uint32_t height, uint32_t width, uint32_t kh, uint32_t kw,
                   uint32_t out_h, uint32_t out_w, const ir::Strides& strides, bool add_first,
                   brain_float::ConvInputScratch& scratch, std::vector<uint16_t>& live,
                   const Inside* inside = nullptr) {
  const size_t positions = size_t{height} * width;
  const uint32_t kept = w.live_values;
  const bool live_only = kept > 0 && kept < values && !HasNanPast(in, positions, values, kept);
  if (inside != nullptr && PaddedLanes(isa, out, in, w, values, height, width, kh, kw, out_h, out_w,
                                       strides, add_first, *inside, live_only, scratch, live)) {
    // Computed without the padding's kernel positions.
  } else if (live_only) {
    live.resize(positions * kept);
    for (size_t p = 0; p < positions; ++p) {
      std::memcpy(&live[p * kept], in + p * values, kept * sizeof(uint16_t));
    }
    CHECK(brain_float::fast::Conv2dLaidOut(
        isa, out, live.data(), w.live_weights.data(), static_cast<int>(kept),
        static_cast<int>(height), static_cast<int>(width), static_cast<int>(w.kernel_lanes),
        static_cast<int>(kh), static_cast<int>(kw), static_cast<int>(out_h),
        static_cast<int>(out_w), strides, add_first, &w.live_decoded, &scratch));
  } else {
    CHECK(brain_float::fast::Conv2dLaidOut(
        isa, out, in, w.weights.data(), static_cast<int>(values), static_cast<int>(height),
        static_cast<int>(width), static_cast<int>(w.kernel_lanes), static_cast<int>(kh),
        static_cast<int>(kw), static_cast<int>(out_h), static_cast<int>(out_w), strides, add_first,
        &w.decoded, &scratch));
  }
  if (w.kernel_lanes == w.computed) return;
  CHECK_EQ(w.kernel_lanes + 1, w.computed);
  CHECK(!add_first);
  const size_t plane = size_t{out_h} * out_w;
  float* last = out + size_t{w.kernel_lanes} * plane;
  if (!HasNan(in, size_t{height} * width * values)) {
    std::fill_n(last, plane, 0.0f);
    return;
  }
  constexpr int kLanes = 4;  // the fewest the kernel takes
  const std::vector<uint16_t> zeros(size_t{kh} * kw * kLanes * values, 0);
  std::vector<float> four(kLanes * plane, 0.0f);
  CHECK(brain_float::fast::Conv2dLaidOut(
      isa, four.data(), in, zeros.data(), static_cast<int>(values), static_cast<int>(height),
      static_cast<int>(width), kLanes, static_cast<int>(kh), static_cast<int>(kw),
      static_cast<int>(out_h), static_cast<int>(out_w), strides, false));
  std::copy_n(four.data(), plane, last);
}

constexpr uint32_t kUnread = Bf16PixelMemo::kNone - 1;   // a window position no pixel reads
constexpr uint32_t kPending = Bf16PixelMemo::kNone - 2;  // not named yet

// Whether `id` is a word id or an entry the memo gave out.
bool Given(uint32_t id) { return id < kPending; }

// Names the items of a grid, row after row, `columns` a row: ids[i] is kUnread for an item that
// is not looked up, and is given the item's word id or entry otherwise. An earlier tile kept the
// items it met first in this order, so an item's id is often the one after its left
// neighbour's, or, where that tile kept whole rows of its own, a row's step below the one above:
// those are tried first, `is(i, id)`. The items are hashed first, `hash(i)`, and the slots they
// probe fetched ahead, `prefetch(hash)`, so that those whose guesses fail are found or added,
// `find(i, hash)`, without waiting for the table one by one.
template <typename Is, typename Hash, typename Prefetch, typename Find>
void NameGrid(uint32_t* ids, size_t count, size_t columns, Bf16ConvScratch& s, const Is& is,
              const Hash& hash, const Prefetch& prefetch, const Find& find) {
  s.hashes.resize(count);
  uint64_t* const hashes = s.hashes.data();
  for (size_t i = 0; i < count; ++i) {
    if (ids[i] == kUnread) continue;
    hashes[i] = hash(i);
    prefetch(hashes[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (ids[i] == kUnread) continue;
    const uint32_t left = i > 0 && Given(ids[i - 1]) ? ids[i - 1] + 1 : Bf16PixelMemo::kNone;
    if (left != Bf16PixelMemo::kNone && is(i, left)) {
      ids[i] = left;
      continue;
    }
    if (i >= 2 * columns && Given(ids[i - columns]) && Given(ids[i - 2 * columns])) {
      const int64_t above = 2 * int64_t{ids[i - columns]} - ids[i - 2 * columns];
      if (above >= 0 && above < kPending && above != left && is(i, static_cast<uint32_t>(above))) {
        ids[i] = static_cast<uint32_t>(above);
        continue;
      }
    }
    ids[i] = find(i, hashes[i]);
  }
}

// The pixels of a plain convolution through the memo: each pixel's window words (kernel
// positions in order, then its accumulator word when the convolution adds to it) are its key, as
// their memo word ids, under the instruction's weight set;
// the pixels not found are laid side by side, kernel row by kernel row, as one strip of
// kernel-high rows that the vector form reads with a column stride of the kernel's width, so
// that it computes each of them once (missed pixels that fill a rectangle of the tile are
// computed from the part of the window it reads); the found and the computed values are then
// written in place.
void MemoConv(cpu::Isa isa, const axo::Convolution& c, Bf16ConvWeights& w,
              const std::vector<uint16_t>& window, uint64_t rows, uint64_t columns, uint32_t values,
              uint32_t lanes, Bf16PixelMemo& memo, AccMemory& acc_mem, const Inside* inside) {
  Bf16ConvScratch& s = memo.scratch();
  const uint32_t computed = w.computed, set = w.set;
  const uint32_t* const source = w.source.data();
  const uint32_t kh = c.kernel_height, kw = c.kernel_width, taps = kh * kw;
  const uint32_t out_h = c.output_height, out_w = c.output_width;
  const size_t row_words = size_t{kw} * values;
  const size_t pixels = size_t{out_h} * out_w;
  // The window positions some pixel reads: those in a row and a column that a kernel position
  // reaches (every one unless a stride passes the kernel).
  s.read_rows.assign(rows, 0);
  s.read_columns.assign(columns, 0);
  for (uint64_t oy = 0; oy < out_h; ++oy) {
    for (uint32_t ky = 0; ky < kh; ++ky) s.read_rows[oy * c.y_stride + ky] = 1;
  }
  for (uint64_t ox = 0; ox < out_w; ++ox) {
    for (uint32_t kx = 0; kx < kw; ++kx) s.read_columns[ox * c.x_stride + kx] = 1;
  }
  s.ids.resize(rows * columns);
  uint32_t* const ids = s.ids.data();
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t q = 0; q < columns; ++q) {
      ids[r * columns + q] = s.read_rows[r] != 0 && s.read_columns[q] != 0 ? kPending : kUnread;
    }
  }
  NameGrid(
      ids, rows * columns, columns, s,
      [&](size_t q, uint32_t id) { return memo.IsWord(id, &window[q * values], values); },
      [&](size_t q) { return Bf16PixelMemo::WordHash(&window[q * values], values); },
      [&](uint64_t hash) { memo.PrefetchWord(hash); },
      [&](size_t q, uint64_t hash) {
        return memo.WordId(&window[q * values], values, Bf16PixelMemo::kNone, hash);
      });
  // A convolution that adds to the accumulators keys its pixels by what they hold as well: each
  // pixel's lanes, as fp32 patterns, are one more word, named in a table of their own.
  const bool adding = c.accumulate;
  const uint32_t key_length = taps + (adding ? 1 : 0);
  const uint32_t acc_values = 2 * lanes;
  if (adding) {
    s.acc.resize(pixels * acc_values);
    // Sixteen pixels' words at a time, so that the words being filled stay in the first level
    // cache while every lane adds its values to them.
    constexpr size_t kPixelBlock = 16;
    for (size_t p0 = 0; p0 < pixels; p0 += kPixelBlock) {
      const size_t p1 = std::min(pixels, p0 + kPixelBlock);
      for (uint32_t oc = 0; oc < lanes; ++oc) {
        const int32_t* from = &acc_mem[oc][c.output_addr];
        for (size_t p = p0; p < p1; ++p) {
          std::memcpy(&s.acc[p * acc_values + 2 * oc], from + p, sizeof(int32_t));
        }
      }
    }
    s.acc_ids.assign(pixels, kPending);
    NameGrid(
        s.acc_ids.data(), pixels, out_w, s,
        [&](size_t p, uint32_t id) {
          return memo.IsAccWord(id, &s.acc[p * acc_values], acc_values);
        },
        [&](size_t p) { return Bf16PixelMemo::WordHash(&s.acc[p * acc_values], acc_values); },
        [&](uint64_t hash) { memo.PrefetchAccWord(hash); },
        [&](size_t p, uint64_t hash) {
          return memo.AccWordId(&s.acc[p * acc_values], acc_values, Bf16PixelMemo::kNone, hash);
        });
  }
  s.key.resize(pixels * key_length);
  uint32_t* const keys = s.key.data();
  for (uint32_t oy = 0; oy < out_h; ++oy) {
    for (uint32_t ox = 0; ox < out_w; ++ox) {
      const size_t p = size_t{oy} * out_w + ox;
      uint32_t* key = &keys[p * key_length];
      for (uint32_t ky = 0; ky < kh; ++ky) {
        const uint32_t* row =
            &ids[(uint64_t{oy} * c.y_stride + ky) * columns + uint64_t{ox} * c.x_stride];
        for (uint32_t kx = 0; kx < kw; ++kx) *key++ = row[kx];
      }
      if (adding) *key = s.acc_ids[p];
    }
  }
  // The pixel's memo entry, and whether it was added now (its values computed below).
  s.entry.assign(pixels, kPending);
  s.added.assign(pixels, 0);
  NameGrid(
      s.entry.data(), pixels, out_w, s,
      [&](size_t p, uint32_t e) { return memo.FoundAt(e, set, &keys[p * key_length], key_length); },
      [&](size_t p) { return Bf16PixelMemo::KeyHash(set, &keys[p * key_length], key_length); },
      [&](uint64_t hash) { memo.PrefetchEntry(hash); },
      [&](size_t p, uint64_t hash) {
        bool added = false;
        const uint32_t e = memo.FindOrAdd(set, &keys[p * key_length], key_length, added,
                                          Bf16PixelMemo::kNone, hash);
        s.added[p] = e == Bf16PixelMemo::kNone || added ? 1 : 0;
        return e;
      });
  s.miss.resize(pixels);  // the pixel's place among the missed, when computed
  s.missed.clear();       // the missed pixels
  s.miss_entry.clear();   // the memo entry of each missed pixel, or kNone
  for (size_t p = 0; p < pixels; ++p) {
    if (s.added[p] == 0) continue;
    s.miss[p] = static_cast<uint32_t>(s.miss_entry.size());
    s.miss_entry.push_back(s.entry[p]);
    s.missed.push_back(static_cast<uint32_t>(p));
    s.entry[p] = Bf16PixelMemo::kNone;
  }
  const size_t n = s.miss_entry.size();
  // [computed lane][missed pixel], from what the accumulators hold when adding (every lane is
  // computed then). Not cleared: without adding, the kernel stores every kernel lane at its first
  // kernel position and ComputedLanes writes the lane it leaves out.
  s.out.resize(computed * n);
  const float* const out = s.out.data();
  if (adding) {
    for (uint32_t oc = 0; oc < computed; ++oc) {
      const int32_t* from = &acc_mem[oc][c.output_addr];
      float* to = &s.out[size_t{oc} * n];
      for (size_t j = 0; j < n; ++j) std::memcpy(&to[j], &from[s.missed[j]], sizeof(float));
    }
  }
  // The rectangle of pixels the missed ones lie in: rows y0..y1, columns x0..x1.
  size_t y0 = pixels, y1 = 0, x0 = pixels, x1 = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t y = s.missed[j] / out_w, x = s.missed[j] % out_w;
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
  }
  const size_t box_h = n > 0 ? y1 - y0 + 1 : 0, box_w = n > 0 ? x1 - x0 + 1 : 0;
  // The part of the window the rectangle reads.
  const uint64_t box_rows = n > 0 ? (box_h - 1) * uint64_t{c.y_stride} + kh : 0;
  const uint64_t box_columns = n > 0 ? (box_w - 1) * uint64_t{c.x_stride} + kw : 0;
  if (n > 0 && box_h * box_w == n && box_rows * box_columns <= n * taps) {
    // The missed pixels fill the rectangle (the whole tile, often): they are computed from the
    // part of the window it reads, each word decoded once, where the strip would repeat a word
    // for every kernel position that reads it. The values come out [computed lane][pixel] in
    // the rectangle's rows, the order of the missed pixels.
    const uint16_t* input = window.data();
    // The part of the rectangle's window that holds input words.
    std::optional<Inside> box_inside;
    if (inside != nullptr) {
      const auto clip = [](uint64_t v, uint64_t from, uint64_t extent) {
        return static_cast<uint32_t>(std::min(v > from ? v - from : 0, extent));
      };
      const uint64_t r = y0 * c.y_stride, q = x0 * c.x_stride;
      box_inside = Inside{clip(inside->r0, r, box_rows), clip(inside->r1, r, box_rows),
                          clip(inside->q0, q, box_columns), clip(inside->q1, q, box_columns)};
    }
    if (box_rows != rows || box_columns != columns) {
      s.strip.resize(box_rows * box_columns * values);
      for (uint64_t r = 0; r < box_rows; ++r) {
        const uint64_t at = ((y0 * c.y_stride + r) * columns + x0 * c.x_stride) * values;
        std::memcpy(&s.strip[r * box_columns * values], &window[at],
                    box_columns * values * sizeof(uint16_t));
      }
      input = s.strip.data();
    }
    ComputedLanes(isa, s.out.data(), input, w, values, static_cast<uint32_t>(box_rows),
                  static_cast<uint32_t>(box_columns), kh, kw, static_cast<uint32_t>(box_h),
                  static_cast<uint32_t>(box_w),
                  ir::Strides{static_cast<int32_t>(c.y_stride), static_cast<int32_t>(c.x_stride)},
                  adding, s.decoded, s.live, box_inside ? &*box_inside : nullptr);
  } else if (n > 0) {
    s.strip.resize(n * taps * values);
    for (size_t j = 0; j < n; ++j) {
      const uint32_t oy = s.missed[j] / c.output_width, ox = s.missed[j] % c.output_width;
      for (uint32_t ky = 0; ky < kh; ++ky) {
        const uint64_t at =
            ((uint64_t{oy} * c.y_stride + ky) * columns + uint64_t{ox} * c.x_stride) * values;
        std::memcpy(&s.strip[(ky * n + j) * row_words], &window[at], row_words * sizeof(uint16_t));
      }
    }
    ComputedLanes(isa, s.out.data(), s.strip.data(), w, values, kh, static_cast<uint32_t>(n * kw),
                  kh, kw, 1, static_cast<uint32_t>(n), ir::Strides{1, static_cast<int32_t>(kw)},
                  adding, s.decoded, s.live);
  }
  if (n > 0) {
    s.kept.clear();
    s.kept_columns.clear();
    for (size_t j = 0; j < n; ++j) {
      if (s.miss_entry[j] == Bf16PixelMemo::kNone) continue;
      s.kept.push_back(s.miss_entry[j]);
      s.kept_columns.push_back(static_cast<uint32_t>(j));
    }
    memo.KeepValues(s.kept.data(), s.kept_columns.data(), s.kept.size(), out, n, computed);
  }
  // Every pixel's computed lanes, found or computed now; pixels whose values lie side by side
  // (kept side by side, or computed in a row) are written as runs, lane by lane.
  const auto at = [&](size_t p) {
    return s.entry[p] != Bf16PixelMemo::kNone ? memo.Values(s.entry[p])
                                              : Bf16PixelMemo::ValuesAt{&out[s.miss[p]], n};
  };
  // The first output lane of each computed lane is written from the values; the others, whose
  // values are the same, are copies of it.
  s.acc_lanes.resize(lanes);
  int32_t* const* const lane = s.acc_lanes.data();
  s.firsts.clear();
  s.first_of.assign(computed, Bf16PixelMemo::kNone);
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    s.acc_lanes[oc] = &acc_mem[oc][c.output_addr];
    if (s.first_of[source[oc]] == Bf16PixelMemo::kNone) {
      s.first_of[source[oc]] = oc;
      s.firsts.push_back(oc);
    }
  }
  for (size_t p0 = 0; p0 < pixels;) {
    const Bf16PixelMemo::ValuesAt start = at(p0);
    size_t p1 = p0 + 1;
    for (const float* before = start.first; p1 < pixels; ++p1) {
      const Bf16PixelMemo::ValuesAt here = at(p1);
      if (here.stride != start.stride || here.first != before + 1) break;
      before = here.first;
    }
    // Runs are short (a tile row at most): fixed-size pieces, without a call per lane, the last
    // one ending with the run (it may cover values the one before copied).
    const size_t length = p1 - p0;
    for (const uint32_t oc : s.firsts) {
      int32_t* to = lane[oc] + p0;
      const float* from = start.first + source[oc] * start.stride;
      if (length >= 8) {
        size_t i = 0;
        for (; i + 8 <= length; i += 8) std::memcpy(to + i, from + i, 8 * sizeof(float));
        if (i < length) std::memcpy(to + length - 8, from + length - 8, 8 * sizeof(float));
      } else if (length >= 4) {
        std::memcpy(to, from, 4 * sizeof(float));
        std::memcpy(to + length - 4, from + length - 4, 4 * sizeof(float));
      } else {
        for (size_t i = 0; i < length; ++i) std::memcpy(to + i, from + i, sizeof(float));
      }
    }
    p0 = p1;
  }
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    const uint32_t first = s.first_of[source[oc]];
    if (first != oc) std::memcpy(lane[oc], lane[first], pixels * sizeof(int32_t));
  }
}

// words[i] = Fp32Add(words[i], +0, true) for i < n: the word itself for +0 and every normal
// number (the adder's two roundings find no bit below the significand), so only the others go
// through the adder.
void AddZero(int32_t* words, size_t n) {
  // A run of +0 and normal numbers alone (the common case) is looked over without branches.
  uint32_t others = 0;
  for (size_t p = 0; p < n; ++p) {
    const auto bits = static_cast<uint32_t>(words[p]);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    others |=
        static_cast<uint32_t>(bits != 0) & static_cast<uint32_t>(exponent == 0 || exponent == 0xFF);
  }
  if (others == 0) return;
  for (size_t p = 0; p < n; ++p) {
    const auto bits = static_cast<uint32_t>(words[p]);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (bits == 0 || (exponent != 0 && exponent != 0xFF)) continue;
    words[p] = static_cast<int32_t>(Fp32Add(bits, 0, true));
  }
}

// words[i] = Fp32Add(words[i], values[i], true) for i < n, the stored word first: sixteen at a
// time on the vector adder of `isa` (the adder the kernels add with), the rest one by one.
void AddValues(cpu::Isa isa, int32_t* words, const float* values, size_t n) {
  constexpr size_t kLanes = 16;  // what the vector adder takes at a time
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    uint32_t a[kLanes], b[kLanes], sum[kLanes];
    std::memcpy(a, words + i, sizeof a);
    std::memcpy(b, values + i, sizeof b);
    brain_float::fast::AddLanesFast(isa, a, b, sum);
    std::memcpy(words + i, sum, sizeof sum);
  }
  for (; i < n; ++i) {
    words[i] =
        static_cast<int32_t>(Fp32Add(static_cast<uint32_t>(words[i]), ToBinary(values[i]), true));
  }
}

// An adding convolution of one kernel position with w.adding, over a window without NaNs: the
// lanes w.adding_lanes through the kernel, adding to what they hold; every other lane has zero
// exponents in every weight, so its one kernel position gives +0, and it takes the IP's fp32 sum
// of what it holds and +0. That sum is the word itself for +0 and every normal number (the
// adder's two roundings find no bit below the significand): only the others go through it.
void AddingLanes(cpu::Isa isa, const axo::Convolution& c, Bf16ConvWeights& w,
                 const std::vector<uint16_t>& window, uint64_t rows, uint64_t columns,
                 uint32_t values, uint32_t lanes, Bf16ConvScratch& s, AccMemory& acc_mem) {
  const size_t pixels = size_t{c.output_height} * c.output_width;
  Bf16ConvWeights& part = *w.adding;
  s.out.resize(part.computed * pixels);
  for (uint32_t j = 0; j < part.computed; ++j) {
    std::memcpy(&s.out[j * pixels], &acc_mem[w.adding_lanes[j]][c.output_addr], pixels * 4);
  }
  ComputedLanes(isa, s.out.data(), window.data(), part, values, static_cast<uint32_t>(rows),
                static_cast<uint32_t>(columns), 1, 1, c.output_height, c.output_width,
                ir::Strides{static_cast<int32_t>(c.y_stride), static_cast<int32_t>(c.x_stride)},
                true, s.decoded, s.live);
  s.added.assign(lanes, 0);
  for (uint32_t j = 0; j < part.computed; ++j) {
    std::memcpy(&acc_mem[w.adding_lanes[j]][c.output_addr], &s.out[j * pixels], pixels * 4);
    s.added[w.adding_lanes[j]] = 1;
  }
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    if (s.added[oc] != 0) continue;
    AddZero(&acc_mem[oc][c.output_addr], pixels);
  }
}

// The pixels of a plain convolution computed without the memo, from the window of `rows` x
// `columns` words (as MemoConv takes it), into the accumulators; an adding convolution computes
// every lane from what they hold.
void DirectConv(cpu::Isa isa, const axo::Convolution& c, Bf16ConvWeights& w,
                const std::vector<uint16_t>& window, uint64_t rows, uint64_t columns,
                uint32_t values, uint32_t lanes, Bf16ConvScratch& s, AccMemory& acc_mem,
                const Inside* inside) {
  const size_t pixels = size_t{c.output_height} * c.output_width;
  if (c.accumulate && w.adding != nullptr && !HasNan(window.data(), rows * columns * values)) {
    AddingLanes(isa, c, w, window, rows, columns, values, lanes, s, acc_mem);
    return;
  }
  s.out.resize(w.computed * pixels);  // written whole, as in MemoConv
  std::vector<float>& out = s.out;
  if (c.accumulate) {
    for (uint32_t oc = 0; oc < lanes; ++oc) {
      std::memcpy(&out[oc * pixels], &acc_mem[oc][c.output_addr], pixels * 4);
    }
  }
  ComputedLanes(isa, out.data(), window.data(), w, values, static_cast<uint32_t>(rows),
                static_cast<uint32_t>(columns), c.kernel_height, c.kernel_width, c.output_height,
                c.output_width,
                ir::Strides{static_cast<int32_t>(c.y_stride), static_cast<int32_t>(c.x_stride)},
                c.accumulate, s.decoded, s.live, inside);
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    std::memcpy(&acc_mem[oc][c.output_addr], &out[size_t{w.source[oc]} * pixels], pixels * 4);
  }
}

// Whether the memo pays for the pixels of `c`: not for an adding convolution of one kernel
// position, whose pixel's accumulator word (2 x lanes values) costs more to name and compare
// than the products of its one window word.
bool MemoPays(const axo::Convolution& c) {
  return !c.accumulate || uint64_t{c.kernel_height} * c.kernel_width > 1;
}

}  // namespace

namespace {

// The weight-memory rows and lanes every word of the instruction's weights is read from: the
// packed weight words themselves, or every row the decompressor may read (block headers
// included). False when they are not all inside the memory, or the block headers cannot be read.
bool WeightRows(const axo::Convolution& c, const WeightMemory& weight_mem,
                const sparse::WeightDecompressor* dec, uint32_t lanes, uint64_t taps,
                Bf16ConvWeights& w) {
  const uint64_t base = c.weight_addr;
  uint64_t end = base;
  if (dec == nullptr) {
    w.read_lanes = lanes;
    end = base + taps * lanes;
  } else {
    w.read_lanes = static_cast<uint32_t>(weight_mem.size());
    if (c.pack_is_aligned) {
      end = base + taps * (c.pack_block_info & 0x3F);
    } else {
      try {
        for (uint64_t k = 0; k < taps; ++k) {
          const std::vector<std::pair<uint64_t, uint64_t>> info = dec->GetUnalignedGroupInfo(k);
          for (size_t g = 0; g < info.size(); ++g) {
            // Group 0's block follows its header row, the k-th one.
            const uint64_t start = base + info[g].first + (g == 0 ? k + 1 : 0);
            end = std::max(end, start + info[g].second);
          }
        }
      } catch (const std::out_of_range&) {
        return false;
      }
    }
  }
  if (w.read_lanes > weight_mem.size()) return false;
  for (uint32_t l = 0; l < w.read_lanes; ++l) {
    if (weight_mem[l].size() < end) return false;
  }
  w.first_row = base;
  w.rows = end - base;
  return true;
}

// Whether the memory still holds the words `w` was gathered from.
bool SameWords(const Bf16ConvWeights& w, const WeightMemory& weight_mem) {
  for (uint32_t l = 0; l < w.read_lanes; ++l) {
    if (std::memcmp(&weight_mem[l][w.first_row], &w.words[l * w.rows], w.rows) != 0) return false;
  }
  return true;
}

// w.adding and w.adding_lanes of the weights `w` of an adding convolution of one kernel position
// (every lane computed), when leaving out the lanes whose weights all have zero exponents saves
// vectors of the kernel (sixteen lanes, at least four): the others, and zero lanes after them
// up to four, in lane order.
void AddingPart(uint32_t lanes, uint32_t values, Bf16ConvWeights& w) {
  std::vector<uint32_t> kept;
  std::vector<uint32_t> zero;
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    const uint16_t* t = &w.weights[size_t{oc} * values];
    const bool live = std::any_of(t, t + values, [](uint16_t v) { return (v & 0x7F80) != 0; });
    (live ? kept : zero).push_back(oc);
  }
  for (size_t k = 0; kept.size() < 4 && k < zero.size(); ++k) kept.push_back(zero[k]);
  std::sort(kept.begin(), kept.end());
  const auto vectors = [](size_t n) { return (std::max<size_t>(n, 4) + 15) / 16; };
  if (kept.size() < 4 || vectors(kept.size()) >= vectors(lanes)) return;
  auto part = std::make_unique<Bf16ConvWeights>();
  const auto count = static_cast<uint32_t>(kept.size());
  part->weights.resize(size_t{count} * values);
  for (uint32_t j = 0; j < count; ++j) {
    std::memcpy(&part->weights[size_t{j} * values], &w.weights[size_t{kept[j]} * values],
                values * sizeof(uint16_t));
  }
  part->source.resize(count);
  for (uint32_t j = 0; j < count; ++j) part->source[j] = j;
  part->computed = part->kernel_lanes = count;
  part->nan_free = w.nan_free;
  // The zero lanes raise no group: the kept lanes read the same values.
  part->live_values = w.live_values;
  if (part->live_values < values) {
    part->live_weights.resize(size_t{count} * part->live_values);
    for (uint32_t j = 0; j < count; ++j) {
      std::memcpy(&part->live_weights[size_t{j} * part->live_values],
                  &part->weights[size_t{j} * values], part->live_values * sizeof(uint16_t));
    }
  }
  w.adding_lanes = std::move(kept);
  w.adding = std::move(part);
}

// Gathers the instruction's weights into `w` (and its memo weight set when `memo` is given);
// false for weights the decompressor cannot read.
bool GatherWeights(const axo::Convolution& c, const WeightMemory& weight_mem,
                   sparse::WeightDecompressor* dec, uint32_t lanes, uint64_t taps,
                   Bf16PixelMemo* memo, Bf16ConvWeights& w) {
  const uint32_t values = lanes / 2;
  std::vector<uint16_t> weights(taps * lanes * values);
  try {
    for (uint32_t tap = 0; tap < taps; ++tap) {
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, true, tap);
      const uint32_t base = c.weight_addr + tap * lanes;
      uint16_t* to = &weights[tap * lanes * values];
      for (uint32_t v = 0; v < values; ++v) {
        const int8_t* lo =
            dec == nullptr ? &weight_mem[2 * v][base] : dec->decompressed[2 * v].data();
        const int8_t* hi =
            dec == nullptr ? &weight_mem[2 * v + 1][base] : dec->decompressed[2 * v + 1].data();
        for (uint32_t oc = 0; oc < lanes; ++oc) {
          to[size_t{oc} * values + v] = static_cast<uint16_t>(static_cast<uint8_t>(hi[oc]) << 8 |
                                                              static_cast<uint8_t>(lo[oc]));
        }
      }
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  w.set = memo == nullptr ? Bf16PixelMemo::kNone
                          : memo->WeightSet(weights.data(), weights.size(),
                                            static_cast<uint32_t>(taps), lanes, c.accumulate);
  // Without accumulation, output lanes whose weight words agree at every kernel position take
  // equal values (as the lanes past a layer's channels, all zero): one of them is computed, when
  // that saves vectors of the kernel, and copied to the others.
  w.source.resize(lanes);
  for (uint32_t oc = 0; oc < lanes; ++oc) w.source[oc] = oc;
  w.computed = w.kernel_lanes = lanes;
  if (!c.accumulate) {
    std::vector<uint32_t> firsts;
    std::vector<uint64_t> hashes;
    const auto same = [&](uint32_t a, uint32_t b) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint16_t* t = &weights[tap * lanes * values];
        if (std::memcmp(t + size_t{a} * values, t + size_t{b} * values, values * 2) != 0) {
          return false;
        }
      }
      return true;
    };
    for (uint32_t oc = 0; oc < lanes; ++oc) {
      // Four words at a time (values is a multiple of 4).
      uint64_t hash = 14695981039346656037ull;
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint16_t* t = &weights[(tap * lanes + oc) * values];
        for (uint32_t v = 0; v < values; v += 4) {
          uint64_t four;
          std::memcpy(&four, t + v, sizeof four);
          hash = (hash ^ four) * 0xFF51AFD7ED558CCDull;
          hash ^= hash >> 32;
        }
      }
      size_t j = 0;
      while (j < firsts.size() && !(hashes[j] == hash && same(firsts[j], oc))) ++j;
      if (j == firsts.size()) {
        firsts.push_back(oc);
        hashes.push_back(hash);
      }
      w.source[oc] = static_cast<uint32_t>(j);
    }
    // A lane class whose weights all have zero exponents goes last, and the kernel leaves it out
    // when at least four lanes are left to it.
    const auto zero_exponents = [&](uint32_t oc) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint16_t* t = &weights[(tap * lanes + oc) * values];
        for (uint32_t v = 0; v < values; ++v) {
          if ((t[v] & 0x7F80) != 0) return false;
        }
      }
      return true;
    };
    size_t zero = 0;
    while (zero < firsts.size() && !zero_exponents(firsts[zero])) ++zero;
    const bool drop = zero < firsts.size() && firsts.size() > 4;
    if (drop) {
      const uint32_t last = static_cast<uint32_t>(firsts.size() - 1);
      for (uint32_t& j : w.source) j = j == zero ? last : j > zero ? j - 1 : j;
      firsts.push_back(firsts[zero]);
      firsts.erase(firsts.begin() + static_cast<std::ptrdiff_t>(zero));
    }
    const size_t kernel_classes = firsts.size() - (drop ? 1 : 0);
    // The kernel takes at least four lanes and computes sixteen at a time.
    const auto vectors = [](size_t n) { return (std::max<size_t>(n, 4) + 15) / 16; };
    if (vectors(kernel_classes) < vectors(lanes)) {
      w.computed = static_cast<uint32_t>(std::max<size_t>(firsts.size(), 4));
      w.kernel_lanes = drop ? w.computed - 1 : w.computed;
      std::vector<uint16_t> kept(taps * w.kernel_lanes * values);
      for (uint64_t tap = 0; tap < taps; ++tap) {
        for (uint32_t j = 0; j < w.kernel_lanes; ++j) {
          const uint32_t oc = firsts[j < firsts.size() ? j : 0];
          std::memcpy(&kept[(tap * w.kernel_lanes + j) * values],
                      &weights[(tap * lanes + oc) * values], values * 2);
        }
      }
      weights.swap(kept);
    } else {
      for (uint32_t oc = 0; oc < lanes; ++oc) w.source[oc] = oc;
    }
  }
  w.weights = std::move(weights);
  w.nan_free = !HasNan(w.weights.data(), w.weights.size());
  // The MAC groups (four values) up to the last one with a nonzero weight exponent at some kernel
  // position and kernel lane, and one group more.
  const uint32_t groups = values / 4;
  uint32_t used = 0;
  for (uint64_t tap = 0; tap < taps; ++tap) {
    for (uint32_t j = 0; j < w.kernel_lanes; ++j) {
      const uint16_t* t = &w.weights[(tap * w.kernel_lanes + j) * values];
      for (uint32_t g = used; g < groups; ++g) {
        for (uint32_t v = 4 * g; v < 4 * g + 4; ++v) {
          if ((t[v] & 0x7F80) != 0) used = g + 1;
        }
      }
    }
  }
  w.live_values = values % 4 == 0 ? 4 * std::min(used + 1, groups) : values;
  if (w.live_values < values) {
    w.live_weights.resize(taps * w.kernel_lanes * w.live_values);
    for (uint64_t r = 0; r < taps * w.kernel_lanes; ++r) {
      std::memcpy(&w.live_weights[r * w.live_values], &w.weights[r * values],
                  w.live_values * sizeof(uint16_t));
    }
  }
  if (c.accumulate && taps == 1) AddingPart(lanes, values, w);
  return true;
}

// Whether the memory holds the words `kept` was gathered from, in the same lanes. Equal words
// give equal rows: the block headers of unaligned packing, which fix how many rows the weights
// take, lie among them.
bool Holds(const Bf16ConvWeights& kept, const WeightMemory& weight_mem, bool packed,
           uint32_t lanes) {
  const size_t read_lanes = packed ? weight_mem.size() : lanes;
  if (kept.read_lanes != read_lanes || read_lanes > weight_mem.size()) return false;
  for (uint32_t l = 0; l < kept.read_lanes; ++l) {
    if (weight_mem[l].size() < kept.first_row + kept.rows) return false;
  }
  return SameWords(kept, weight_mem);
}

// The instruction's weights: kept in `memo` from an earlier instruction that read the same words
// with the same fields, or gathered now (and kept there when `memo` is given and has room;
// otherwise in `local`). Packed weights are decompressed only when they are gathered. Null for
// weights the decompressor cannot read.
Bf16ConvWeights* WeightsOf(const axo::Convolution& c, const WeightMemory& weight_mem,
                           const axo::Arch& arch, uint32_t lanes, uint64_t taps,
                           Bf16PixelMemo* memo, std::unique_ptr<Bf16ConvWeights>& local) {
  const Bf16ConvWeights::Fields fields = {c.weight_addr,
                                          c.kernel_height,
                                          c.kernel_width,
                                          lanes,
                                          static_cast<uint64_t>(c.pack_mode),
                                          uint64_t{c.pack_is_aligned},
                                          uint64_t{c.pack_block_info},
                                          static_cast<uint64_t>(arch.weight_decompress_groups),
                                          uint64_t{c.accumulate}};
  if (memo != nullptr) {
    const bool packed = c.pack_mode == axo::PackMode::Index || c.pack_mode == axo::PackMode::Mask;
    for (const std::unique_ptr<Bf16ConvWeights>& kept : memo->WeightsFor(fields)) {
      if (memo->SeenSinceWrite(*kept) || Holds(*kept, weight_mem, packed, lanes)) {
        memo->MarkSeen(*kept);
        memo->CountWeightHit();
        return kept.get();
      }
    }
  }
  auto dec = MakeWeightDecompress(c, weight_mem, c.weight_addr, arch.weight_decompress_groups);
  sparse::WeightDecompressor* const d = dec ? dec->get() : nullptr;
  auto w = std::make_unique<Bf16ConvWeights>();
  w->fields = fields;
  const bool keep = memo != nullptr && WeightRows(c, weight_mem, d, lanes, taps, *w);
  if (!GatherWeights(c, weight_mem, d, lanes, taps, memo, *w)) {
    return nullptr;
  }
  if (keep) {
    w->words.resize(size_t{w->read_lanes} * w->rows);
    for (uint32_t l = 0; l < w->read_lanes; ++l) {
      std::memcpy(&w->words[l * w->rows], &weight_mem[l][w->first_row], w->rows);
    }
    memo->MarkSeen(*w);
    if (Bf16ConvWeights* kept = memo->KeepWeights(w)) return kept;
  }
  local = std::move(w);
  return local.get();
}

}  // namespace

bool Bf16ConvPwVector(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                      const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                      Bf16PixelMemo* memo) {
  constexpr uint32_t kMaxStride = 1u << 16;
  if (!VectorLanes(arch) || c.y_stride < 1 || c.x_stride < 1 || c.y_stride > kMaxStride ||
      c.x_stride > kMaxStride) {
    return false;
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const uint32_t values = lanes / 2;
  const uint64_t taps = uint64_t{c.kernel_height} * c.kernel_width;
  const uint64_t pixels = uint64_t{c.output_height} * c.output_width;
  // The window: row r, column q is input row r - top_pad, column q - left_pad. A window far
  // larger than the reads (strides beyond the kernel) is left to the step form.
  const uint64_t rows = (uint64_t{c.output_height} - 1) * c.y_stride + c.kernel_height;
  const uint64_t columns = (uint64_t{c.output_width} - 1) * c.x_stride + c.kernel_width;
  if (taps > 0 && pixels > 0 &&
      (rows * columns > 4 * pixels * taps || rows * columns > INT32_MAX)) {
    return false;
  }
  std::unique_ptr<Bf16ConvWeights> local;
  Bf16ConvWeights* const w = WeightsOf(c, weight_mem, arch, lanes, taps, memo, local);
  if (w == nullptr) return false;
  if (taps == 0 || pixels == 0) return true;
  Bf16ConvScratch own;
  Bf16ConvScratch& s = memo != nullptr ? memo->scratch() : own;
  if (memo != nullptr &&
      (w->set == Bf16PixelMemo::kNone || !MemoPays(c) || memo->Fruitless(w->set))) {
    memo = nullptr;
  }
  // Only the words LayOutWords does not write below are zeroed: the rows outside the input and,
  // in the others, the columns outside it.
  s.window.resize(rows * columns * values);
  const std::vector<uint16_t>& window = s.window;
  // The lanes' storage, looked up once (the stores below could otherwise be taken to move it).
  s.data_lanes.resize(lanes);
  const uint8_t** const lane = s.data_lanes.data();
  size_t size = SIZE_MAX;
  for (uint32_t l = 0; l < lanes; ++l) {
    lane[l] = data_mem[l].data();
    size = std::min(size, data_mem[l].size());
  }
  // Each window row's words inside the input come from consecutive addresses.
  const uint64_t q0 = std::min<uint64_t>(c.left_pad, columns);
  const uint64_t q1 = std::min<uint64_t>(uint64_t{c.left_pad} + c.input_width, columns);
  for (uint64_t r = 0; r < rows; ++r) {
    uint16_t* const row = &s.window[r * columns * values];
    const int64_t iy = static_cast<int64_t>(r) - int64_t{c.top_pad};
    if (q0 >= q1 || iy < 0 || iy >= int64_t{c.input_height}) {
      std::fill_n(row, columns * values, uint16_t{0});
      continue;
    }
    std::fill_n(row, q0 * values, uint16_t{0});
    std::fill(row + q1 * values, row + columns * values, uint16_t{0});
    const auto addr = static_cast<size_t>(c.input_addr + iy * c.input_stride);
    LayOutWords(isa, lane, lanes, size, addr, q1 - q0, row + q0 * values);
  }
  // The window positions that hold input words.
  const auto last_row = std::min<uint64_t>(uint64_t{c.top_pad} + c.input_height, rows);
  const Inside inside{static_cast<uint32_t>(std::min<uint64_t>(c.top_pad, last_row)),
                      static_cast<uint32_t>(last_row), static_cast<uint32_t>(q0),
                      static_cast<uint32_t>(std::max(q0, q1))};
  if (memo != nullptr) {
    MemoConv(isa, c, *w, window, rows, columns, values, lanes, *memo, acc_mem, &inside);
  } else {
    DirectConv(isa, c, *w, window, rows, columns, values, lanes, s, acc_mem, &inside);
  }
  return true;
}

namespace {

// Whether every lane of the words at the `count` addresses from `addr` holds the byte of its lane
// in the first tap's slice (lane l mod `merge`), as a duplicating tile load leaves them.
bool RepeatsFirstSlice(const DataMemory& data_mem, uint32_t lanes, uint32_t merge, size_t addr,
                       size_t count) {
  for (uint32_t l = merge; l < lanes; ++l) {
    if (std::memcmp(&data_mem[l][addr], &data_mem[l % merge][addr], count) != 0) return false;
  }
  return true;
}

// The small-channel convolution of 64 lanes, 8 lanes (four bf16 channels) a tap, on the
// interpreter's small-channel kernel, when its input words repeat their first tap's slice in
// every tap: tap t then reads the four channels of its input position, as the kernel's tap t of
// one sub-kernel from the top-left tap, at row t / kernel_width and column t mod kernel_width,
// chaining its taps' MAC groups in the same order and writing each value once. The sub-kernel
// takes the kernel rows that reach the last tap with a nonzero weight (at most 8 taps); the taps
// past them take zero weights in both forms. An instruction that adds to its accumulators (the
// last kernel row of the first layer, alone) adds each value to its word through the fp32 adder,
// the stored word first, as the step form does. False, having written nothing, where it does not
// apply.
//
// The output lanes past the last one with a nonzero weight (the lanes past a layer's channels)
// are left to the kernel only when the input holds a NaN: otherwise each of their MAC groups is
// zero and their value +0 (which an adding instruction adds as AddZero does).
bool DuplicatedSmallCh(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                       const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes,
                       uint32_t merge) {
  constexpr uint32_t kLanes = 64, kMerge = 8, kTaps = kLanes / kMerge, kChannels = kMerge / 2;
  constexpr uint32_t kMostExtent = 1u << 14, kMostStride = kTaps, kFewestLanes = 4;
  const uint32_t kw = c.kernel_width;
  if (lanes != kLanes || merge != kMerge || kw < 1 || kw > kTaps || c.y_stride < 1 ||
      c.x_stride < 1 || c.y_stride > kMostStride || c.x_stride > kMostStride ||
      c.input_height > kMostExtent || c.input_width > kMostExtent ||
      c.output_height > kMostExtent || c.output_width > kMostExtent || c.top_pad > kMostExtent ||
      c.left_pad > kMostExtent) {
    return false;
  }
  const uint32_t height = c.input_height, width = c.input_width;
  const size_t pixels = size_t{c.output_height} * c.output_width;
  if (pixels == 0 || height == 0 || width == 0) return false;
  // The taps up to the last with a nonzero weight byte, in whole kernel rows: the taps past them
  // take zero weights in both forms.
  uint32_t live = 0;
  for (uint32_t l = 0; l < kLanes; ++l) {
    const int8_t* w = &weight_mem[l][c.weight_addr];
    if (std::any_of(w, w + kLanes, [](int8_t b) { return b != 0; })) live = l / kMerge + 1;
  }
  const uint32_t kh = std::max<uint32_t>((live + kw - 1) / kw, 1);
  if (kh * kw > kTaps) return false;
  const uint32_t kernel = kh * kw;
  const SmallChannelsParametersBase plan(static_cast<int>(kh), static_cast<int>(kw), 0, kChannels,
                                         kLanes, kLanes / 2, kLanes, kMerge);
  if (plan.num_sub_kernels != 1) return false;
  const SmallChannelsParametersBase::SubKernel& sub = plan.sub_kernels.at(0);
  if (sub.row != 0 || sub.col != 0 || sub.width != static_cast<int>(kw) ||
      sub.last_row != static_cast<int>(kh) - 1) {
    return false;
  }
  if (c.input_stride == width) {
    if (!RepeatsFirstSlice(data_mem, lanes, merge, c.input_addr, size_t{height} * width)) {
      return false;
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) {
      if (!RepeatsFirstSlice(data_mem, lanes, merge, c.input_addr + size_t{y} * c.input_stride,
                             width)) {
        return false;
      }
    }
  }
  // The first slice's channels as planes.
  const size_t plane = size_t{height} * width;
  std::vector<uint16_t> in(kChannels * plane);
  for (uint32_t k = 0; k < kChannels; ++k) {
    const uint8_t* low = &data_mem[2 * k][0];
    const uint8_t* high = &data_mem[2 * k + 1][0];
    if (c.input_stride == width) {
      JoinLanePair(isa, low + c.input_addr, high + c.input_addr, &in[k * plane], plane);
      continue;
    }
    for (uint32_t y = 0; y < height; ++y) {
      const size_t row = c.input_addr + size_t{y} * c.input_stride;
      JoinLanePair(isa, low + row, high + row, &in[k * plane + size_t{y} * width], width);
    }
  }
  // The lanes the kernel computes: up to the last with a nonzero weight byte.
  uint32_t computed = 0;
  for (uint32_t l = 0; l < kernel * kMerge; ++l) {
    const int8_t* w = &weight_mem[l][c.weight_addr];
    for (uint32_t oc = kLanes; oc > computed; --oc) {
      if (w[oc - 1] != 0) {
        computed = oc;
        break;
      }
    }
  }
  computed = std::max(computed, kFewestLanes);
  if (computed < kLanes && HasNan(in.data(), kChannels * plane)) computed = kLanes;
  // [output channel][channel][tap]
  std::vector<uint16_t> weights(size_t{computed} * kChannels * kernel);
  for (uint32_t t = 0; t < kernel; ++t) {
    for (uint32_t k = 0; k < kChannels; ++k) {
      const int8_t* low = &weight_mem[t * kMerge + 2 * k][c.weight_addr];
      const int8_t* high = &weight_mem[t * kMerge + 2 * k + 1][c.weight_addr];
      for (uint32_t oc = 0; oc < computed; ++oc) {
        weights[(size_t{oc} * kChannels + k) * kernel + t] = static_cast<uint16_t>(
            static_cast<uint8_t>(high[oc]) << 8 | static_cast<uint8_t>(low[oc]));
      }
    }
  }
  std::vector<float> out(computed * pixels);
  const auto* x = reinterpret_cast<const brain_float::bf16*>(in.data());
  const auto* w = reinterpret_cast<const brain_float::bf16*>(weights.data());
  const auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  const ir::Shape in_shape({1, i32(kChannels), i32(height), i32(width)}, ir::layout::NCHW);
  const ir::Shape weight_shape({i32(computed), i32(kChannels), i32(kh), i32(kw)}, ir::layout::OIHW);
  const ir::Shape out_shape({1, i32(computed), i32(c.output_height), i32(c.output_width)},
                            ir::layout::NCHW);
  if (!brain_float::fast::Conv2dSmallCh(isa, out.data(), x, w, in_shape, weight_shape, out_shape,
                                        ir::Dilations{1, 1},
                                        ir::Padding{i32(c.top_pad), 0, i32(c.left_pad), 0},
                                        ir::Strides{i32(c.y_stride), i32(c.x_stride)}, 1)) {
    return false;
  }
  if (c.accumulate) {
    for (uint32_t oc = 0; oc < computed; ++oc) {
      AddValues(isa, &acc_mem[oc][c.output_addr], &out[oc * pixels], pixels);
    }
    for (uint32_t oc = computed; oc < kLanes; ++oc) AddZero(&acc_mem[oc][c.output_addr], pixels);
    return true;
  }
  for (uint32_t oc = 0; oc < computed; ++oc) {
    std::memcpy(&acc_mem[oc][c.output_addr], &out[oc * pixels], pixels * sizeof(float));
  }
  for (uint32_t oc = computed; oc < kLanes; ++oc) {
    std::fill_n(&acc_mem[oc][c.output_addr], pixels, 0);
  }
  return true;
}

}  // namespace

bool Bf16ConvSmallChVector(cpu::Isa isa, const axo::Convolution& c, const WeightMemory& weight_mem,
                           const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch,
                           Bf16PixelMemo* memo) {
  if (!VectorLanes(arch) || arch.data_row_merge < 8 || arch.data_row_merge % 8 != 0 ||
      arch.channels % arch.data_row_merge != 0) {
    return false;
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const auto merge = static_cast<uint32_t>(arch.data_row_merge);
  if (DuplicatedSmallCh(isa, c, weight_mem, data_mem, acc_mem, lanes, merge)) return true;
  const uint32_t values = lanes / 2;
  const uint32_t taps = lanes / merge;
  const uint64_t pixels = uint64_t{c.output_height} * c.output_width;
  if (pixels == 0) return true;
  if (pixels > INT32_MAX) return false;
  std::vector<uint16_t> in(pixels * values, 0);
  const uint32_t tap_values = merge / 2;
  // Tap t's values come from the merge lanes from t × merge: the words of the consecutive input
  // addresses a tap reads in one row are laid out together (LayOutWords) and copied into each
  // pixel's word; where those addresses pass a lane's end the values are read one by one.
  std::vector<const uint8_t*> lane_at(lanes);
  size_t size = SIZE_MAX;
  for (uint32_t l = 0; l < lanes; ++l) {
    lane_at[l] = data_mem[l].data();
    size = std::min(size, data_mem[l].size());
  }
  // Input words that repeat their first tap's slice in every tap (as a duplicating tile load
  // leaves them) are laid out once, the first slice at each input position: every tap's values
  // at a position are those.
  const uint32_t in_h = c.input_height, in_w = c.input_width;
  bool repeated = taps > 1 && in_h > 0 && in_w > 0 &&
                  BlockEnd(c.input_addr, in_h, in_w, c.input_stride) <= static_cast<int64_t>(size);
  // Rows that follow each other are compared at once.
  const bool one_run = c.input_stride == in_w;
  for (uint32_t y = 0; y < (one_run ? 1 : in_h) && repeated; ++y) {
    repeated = RepeatsFirstSlice(data_mem, lanes, merge, c.input_addr + size_t{y} * c.input_stride,
                                 one_run ? size_t{in_h} * in_w : in_w);
  }
  std::vector<uint16_t> first_slices(repeated ? size_t{in_h} * in_w * tap_values : 0);
  for (uint32_t y = 0; y < in_h && repeated; ++y) {
    LayOutWords(isa, lane_at.data(), merge, size, c.input_addr + size_t{y} * c.input_stride, in_w,
                &first_slices[size_t{y} * in_w * tap_values]);
  }
  std::vector<uint16_t> laid;
  for (uint32_t y = 0; y < c.output_height; ++y) {
    for (uint32_t t = 0; t < taps; ++t) {
      const int64_t iy = int64_t{y} * c.y_stride - int64_t{c.top_pad} + t / c.kernel_width;
      if (iy < 0 || iy >= int64_t{c.input_height}) continue;
      if (repeated) {
        const uint16_t* row = &first_slices[static_cast<size_t>(iy) * in_w * tap_values];
        for (uint32_t x = 0; x < c.output_width; ++x) {
          const int64_t ix = int64_t{x} * c.x_stride - int64_t{c.left_pad} + t % c.kernel_width;
          if (ix < 0 || ix >= int64_t{in_w}) continue;
          std::memcpy(&in[(size_t{y} * c.output_width + x) * values + t * tap_values],
                      row + static_cast<size_t>(ix) * tap_values, tap_values * sizeof(uint16_t));
        }
        continue;
      }
      const int64_t first = -int64_t{c.left_pad} + t % c.kernel_width;
      const int64_t lo = std::max<int64_t>(first, 0);
      const int64_t hi = std::min<int64_t>(first + int64_t{c.output_width - 1} * c.x_stride,
                                           int64_t{c.input_width} - 1);
      if (lo > hi) continue;
      const auto row = static_cast<size_t>(c.input_addr + iy * c.input_stride);
      const auto count = static_cast<size_t>(hi - lo + 1);
      const bool inside = row + static_cast<size_t>(lo) + count <= size;
      if (inside) {
        laid.resize(count * tap_values);
        LayOutWords(isa, &lane_at[t * merge], merge, size, row + static_cast<size_t>(lo), count,
                    laid.data());
      }
      for (uint32_t x = 0; x < c.output_width; ++x) {
        const int64_t ix = int64_t{x} * c.x_stride - int64_t{c.left_pad} + t % c.kernel_width;
        if (ix < 0 || ix >= int64_t{c.input_width}) continue;
        uint16_t* word = &in[(size_t{y} * c.output_width + x) * values + t * tap_values];
        if (inside) {
          std::memcpy(word, &laid[static_cast<size_t>(ix - lo) * tap_values],
                      tap_values * sizeof(uint16_t));
          continue;
        }
        const size_t addr = row + static_cast<size_t>(ix);
        for (uint32_t v = 0; v < tap_values; ++v) {
          const uint32_t k = t * tap_values + v;
          word[v] = static_cast<uint16_t>(static_cast<uint8_t>(data_mem[2 * k + 1][addr]) << 8 |
                                          static_cast<uint8_t>(data_mem[2 * k][addr]));
        }
      }
    }
  }
  if (memo != nullptr) {
    // The composed words are the window of a 1x1 convolution of the same weight words, one word
    // per output pixel: its pixels are found and kept as that convolution's.
    axo::Convolution one = c;
    one.kernel_height = one.kernel_width = 1;
    one.y_stride = one.x_stride = 1;
    one.top_pad = one.left_pad = 0;
    one.pack_mode = axo::PackMode::None;
    one.pack_is_aligned = false;
    one.pack_block_info = 0;
    std::unique_ptr<Bf16ConvWeights> local;
    Bf16ConvWeights* const w = WeightsOf(one, weight_mem, arch, lanes, 1, memo, local);
    if (w != nullptr && w->set != Bf16PixelMemo::kNone) {
      if (MemoPays(one) && !memo->Fruitless(w->set)) {
        MemoConv(isa, one, *w, in, c.output_height, c.output_width, values, lanes, *memo, acc_mem,
                 nullptr);
      } else {
        DirectConv(isa, one, *w, in, c.output_height, c.output_width, values, lanes,
                   memo->scratch(), acc_mem, nullptr);
      }
      return true;
    }
  }
  // The weight words, composed here only: the memo gathers its own.
  std::vector<uint16_t> weights(size_t{lanes} * values);
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    for (uint32_t v = 0; v < values; ++v) {
      weights[size_t{oc} * values + v] = static_cast<uint16_t>(
          static_cast<uint8_t>(weight_mem[2 * v + 1][c.weight_addr + oc]) << 8 |
          static_cast<uint8_t>(weight_mem[2 * v][c.weight_addr + oc]));
    }
  }
  std::vector<float> out(size_t{lanes} * pixels, 0.0f);
  if (c.accumulate) {
    for (uint32_t oc = 0; oc < lanes; ++oc) {
      std::memcpy(&out[oc * pixels], &acc_mem[oc][c.output_addr], pixels * 4);
    }
  }
  CHECK(brain_float::fast::Conv2dLaidOut(isa, out.data(), in.data(), weights.data(),
                                         static_cast<int>(values), 1, static_cast<int>(pixels),
                                         static_cast<int>(lanes), 1, 1, 1, static_cast<int>(pixels),
                                         ir::Strides{1, 1}, c.accumulate));
  for (uint32_t oc = 0; oc < lanes; ++oc) {
    std::memcpy(&acc_mem[oc][c.output_addr], &out[oc * pixels], pixels * 4);
  }
  return true;
}

}  // namespace orvik2c
}  // namespace nyra::sim
