// The operations the generic and the first-generation IPs' functional models share: the
// convolution over lane-major memories, the depthwise convolution, the tile and weight moves
// and max pooling, each with the transaction trace of every element it writes. They are
// templates over the instruction record (both record sets name their fields alike) and over a
// check policy P whose `Range(what, first, count, size)` throws the generation's own text when
// entries [first, first + count) do not lie in an array of `size` entries. What a generation
// does alone (the transposed convolution, the reference comparison of loaded tiles, the
// activation unit, the reduction runs) stays in its own model; Apply dispatches a record to the
// model's own step or to the shared one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_isa.h"
#include "base/thread_team.h"
#include "ip_translate/byte_transpose.h"
#include "ip_translate/dump_transaction.h"
#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd.h"
#include "ip_translate/lane_winograd4.h"
#include "ip_translate/rq_stage.h"
#include "ip_translate/separable_max_pool.h"

namespace nyra::sim::model {

// The frames' transaction trace, named so also where the second generation's trace is
// declared.
using DumpTransaction = frames::DumpTransaction;

using Lanes8 = std::vector<std::vector<uint8_t>>;
using Lanes32 = std::vector<std::vector<int32_t>>;

// The memories and external buffers an instruction reads and writes, and the lane count.
struct Memories {
  Lanes8& data;
  Lanes8& weight;
  Lanes32& acc;
  std::vector<uint8_t>& data_buffer;
  const std::vector<uint8_t>& weight_buffer;  // only ever read
  int64_t channels;
};

template <typename T>
size_t Depth(const std::vector<std::vector<T>>& lanes) {
  return lanes.empty() ? 0 : lanes[0].size();
}

// Addresses are computed in 32 bits, as the IP's address units do.
inline int64_t Addr(int64_t value) { return static_cast<uint32_t>(value); }

inline int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

inline int32_t Byte(uint8_t b, bool is_signed) {
  return is_signed ? int32_t{static_cast<int8_t>(b)} : int32_t{b};
}

// Whether entries [first, first + count) lie in an array of `size` entries: what every check
// policy's Range tests before it throws.
inline bool InRange(int64_t first, int64_t count, size_t size) {
  return count <= 0 || (first >= 0 && first + count <= static_cast<int64_t>(size));
}

// Whether the ranges [first, first + count) at `firsts` are each either the same as or apart
// from every other: then writing them one after the other or element by element in turn
// leaves the same values.
template <typename Firsts>
bool SameOrApart(const Firsts& firsts, int64_t count) {
  for (size_t a = 0; a < firsts.size(); ++a) {
    for (size_t b = a + 1; b < firsts.size(); ++b) {
      const int64_t x = firsts[a], y = firsts[b];
      if (x != y && x < y + count && y < x + count) return false;
    }
  }
  return true;
}

// Calls element(w, lane) for every column w below `width` and lane below `lanes` of one row of
// an activation run, whose elements each read and write only their own lane: column by column
// and lane by lane in each column, or, with `by_lanes`, lane by lane and each lane over the
// columns in order, which leaves the same words in every lane.
template <typename Element>
void ForEachRowElement(bool by_lanes, size_t lanes, int64_t width, Element element) {
  if (by_lanes) {
    for (size_t c = 0; c < lanes; ++c) {
      for (int64_t w = 0; w < width; ++w) element(w, c);
    }
    return;
  }
  for (int64_t w = 0; w < width; ++w) {
    for (size_t c = 0; c < lanes; ++c) element(w, c);
  }
}

// Whether an activation run's rows, cut into blocks of `block` positions (eight unless given)
// that are each read whole before its outputs are written output after output, leave what
// position after position leaves: no later output address lies one to block - 1 places past an
// earlier one, and, when the run reads the data memory (`reads_data`, row h at in_addr + h ×
// in_width), no output of a row lands one to block - 1 places past the data the same row reads.
// Smaller blocks keep the order wherever larger ones do.
inline bool BlocksKeepTheOrder(const std::vector<uint32_t>& outputs, bool reads_data, int64_t rows,
                               int64_t out_stride, int64_t in_addr, int64_t in_width,
                               int64_t block = 8) {
  for (size_t a = 0; a < outputs.size(); ++a) {
    for (size_t b = a + 1; b < outputs.size(); ++b) {
      const int64_t d = int64_t{outputs[b]} - int64_t{outputs[a]};
      if (d >= 1 && d < block) return false;
    }
  }
  if (!reads_data) return true;
  for (int64_t h = 0; h < rows; ++h) {
    for (const uint32_t o : outputs) {
      const int64_t d = int64_t{o} + out_stride * h - (in_addr + in_width * h);
      if (d >= 1 && d < block) return false;
    }
  }
  return true;
}

// Whether rows 0..rows - 1 of `width` entries at first + h × stride lie in an array of `size`
// entries with no address past 32 bits, so that the rows are plain offsets.
inline bool RowsInside(int64_t first, int64_t stride, int64_t rows, int64_t width, size_t size) {
  for (int64_t h = 0; h < rows; ++h) {
    const int64_t at = first + h * stride;
    if (at != Addr(at) || !InRange(at, width, size)) return false;
  }
  return true;
}

// The rows of an activation run `i` as blocks take them: `count` rows of `positions` positions,
// row h's accumulator words at input0_addr + h × acc_step, its second input at input1_addr +
// h × data_step, its outputs at each output address + h × out_step. Rows that follow each other
// in every operand run as one. Empty unless the run has positions, every row of every operand
// it reads (`reads_acc`, `reads_data`) and of every output lies inside its memory
// (RowsInside), and the blocks keep the order of the reads and writes (BlocksKeepTheOrder).
struct BlockRows {
  size_t count;
  size_t positions;
  size_t acc_step;
  size_t data_step;
  size_t out_step;
};

template <typename I>
std::optional<BlockRows> RowsForBlocks(const I& i, bool reads_acc, bool reads_data,
                                       size_t acc_depth, size_t data_depth) {
  const int64_t rows = i.input0_height, width = i.input0_width;
  if (rows <= 0 || width <= 0) return std::nullopt;
  if (reads_acc && !RowsInside(i.input0_addr, width, rows, width, acc_depth)) return std::nullopt;
  if (reads_data && !RowsInside(i.input1_addr, i.input1_width, rows, width, data_depth)) {
    return std::nullopt;
  }
  for (const uint32_t o : i.output_addr) {
    if (!RowsInside(o, i.output_stride, rows, width, data_depth)) return std::nullopt;
  }
  if (!BlocksKeepTheOrder(i.output_addr, reads_data, rows, i.output_stride, i.input1_addr,
                          i.input1_width)) {
    return std::nullopt;
  }
  const bool one_row = rows > 1 && int64_t{i.output_stride} == width &&
                       (!reads_data || int64_t{i.input1_width} == width);
  return BlockRows{one_row ? 1 : static_cast<size_t>(rows),
                   static_cast<size_t>(one_row ? rows * width : width), static_cast<size_t>(width),
                   size_t{i.input1_width}, size_t{i.output_stride}};
}

// A block of positions (eight, or four on AVX2) of one lane's row of an activation run at once,
// on the compiler's vector extension, for the per-ISA functions of the models to compile for their
// targets: every step is the scalar step on 64-bit words (products modulo 2^64, the same shifts).
// The helpers take and give vectors by reference, which keeps them out of the calling convention of
// the including file's default instruction set.
namespace blocks {

#define NYRA_BLOCK_INLINE inline __attribute__((always_inline))

typedef int64_t V8q __attribute__((vector_size(64)));
typedef uint64_t U8q __attribute__((vector_size(64)));
typedef uint32_t U8d __attribute__((vector_size(32)));
typedef int32_t V8d __attribute__((vector_size(32)));
typedef int8_t V8s __attribute__((vector_size(8)));
typedef uint8_t V8b __attribute__((vector_size(8)));
using rq_vectors::Block;

// out = s(x).
template <typename Q>
NYRA_BLOCK_INLINE void Rq(const Q& x, const RqStage& s, Q& out) {
  using UQ = typename Block<sizeof(Q) / 8>::UQ;
  const UQ p = ((UQ)x * s.m()) << s.left();
  out = (Q)(p + (uint64_t{1} << (s.right() - 1))) >> s.right();
}

// The n (at most a block's) words at `at` plus `add` modulo 2^32, as signed 32-bit values; 0
// past n. A whole block is one load; a copy of run-time length would go through the stack and
// stall the load after it.
template <typename Q>
NYRA_BLOCK_INLINE void LoadWords(const int32_t* at, size_t n, uint32_t add, Q& out) {
  constexpr size_t kN = sizeof(Q) / 8;
  typename Block<kN>::UD words{};
  if (n == kN) {
    std::memcpy(&words, at, sizeof words);
  } else {
    std::memcpy(&words, at, n * sizeof(int32_t));
  }
  out = __builtin_convertvector((typename Block<kN>::D)(words + add), Q);
}

// The n (at most a block's) bytes at `at`, signed or not; 0 past n.
template <typename Q>
NYRA_BLOCK_INLINE void LoadBytes(const uint8_t* at, size_t n, bool is_signed, Q& out) {
  constexpr size_t kN = sizeof(Q) / 8;
  using B = typename Block<kN>::B;
  B bytes{};
  if (n == kN) {
    std::memcpy(&bytes, at, sizeof bytes);
  } else {
    std::memcpy(&bytes, at, n);
  }
  out = is_signed ? __builtin_convertvector((typename Block<kN>::S)bytes, Q)
                  : __builtin_convertvector(bytes, Q);
}

using rq_vectors::StoreBytes;
using rq_vectors::StoreOutputBytes;

#undef NYRA_BLOCK_INLINE

}  // namespace blocks

// Byte n of each of `count` rows of `pitch` bytes at `src` into lane n at `at` onward, for the
// lanes n below `lanes`: out[n][at + k] = src[k × pitch + n]. The rows lie inside src's
// buffer; no lane is read or written outside [at, at + count).
inline void RowsIntoLanes(const uint8_t* src, size_t pitch, size_t count, size_t lanes,
                          std::vector<uint8_t>* out, size_t at, cpu::Isa isa = cpu::KernelIsa()) {
  // Runs of kRun rows (whole blocks of 16) through the transpose, their row pointers in a
  // table that stays in the cache: a weight load moves thousands of words. The transpose asks
  // for the rows a few blocks ahead within a run, so a run takes a whole load of a few hundred
  // words.
  // The lane pointers on the stack up to kStackLanes lanes, so that a load allocates nothing.
  // The table also holds the next run's first rows, which the transpose asks for ahead, so the
  // stream does not stall at the start of each run.
  constexpr size_t kRun = 256;
  constexpr size_t kAhead = byte_transpose::kAhead;
  constexpr size_t kStackLanes = 128;
  std::array<const uint8_t*, kRun + kAhead> rows;
  std::array<uint8_t*, kStackLanes> stack_to;
  std::vector<uint8_t*> heap_to(lanes > kStackLanes ? lanes : 0);
  uint8_t** const to = lanes > kStackLanes ? heap_to.data() : stack_to.data();
  // The transpose asks for the rows kAhead after each block, which leaves the first blocks of a
  // load waiting for their rows one after the other: the first kPrefetchBytes of the rows are
  // asked for here, every cache line at once (the weight loads of a convolution take a few
  // kilobytes, all of them).
  constexpr size_t kPrefetchBytes = 16384;
  const size_t first = pitch == 0 ? count : std::min(count, kPrefetchBytes / pitch);
  const size_t span = first == 0 ? 0 : (first - 1) * pitch + lanes;
  for (size_t b = 0; b < span; b += 64) __builtin_prefetch(src + b, 0, 3);
  for (size_t k0 = 0; k0 < count; k0 += kRun) {
    const size_t run = std::min(kRun, count - k0);
    const size_t known = std::min(kRun + kAhead, count - k0);
    for (size_t k = 0; k < known; ++k) rows[k] = src + (k0 + k) * pitch;
    for (size_t n = 0; n < lanes; ++n) to[n] = out[n].data() + at + k0;
    TransposeBytes(rows.data(), run, lanes, to, isa, known);
  }
}

// Multiply-accumulates of one convolution step below which its output rows run on one thread:
// a step of fewer takes a few milliseconds alone, and threads that a loaded machine delays cost
// far more.
constexpr int64_t kParallelMacs = int64_t{1} << 24;

// The C × C weights at weight entry `addr` of every lane as w[oc × C + ic]: lane ic entry
// addr + oc when the weights are loaded horizontally, lane oc entry addr + ic when vertically.
// Output channel oc's weights start at w + oc × w_stride (C when not given).
template <typename P>
void GatherWeights(const Lanes8& weight, int64_t addr, size_t c, bool vertical, int32_t* w,
                   size_t w_stride = 0) {
  P::Range("weight memory", addr, static_cast<int64_t>(c), Depth(weight));
  const size_t stride = w_stride == 0 ? c : w_stride;
  for (size_t oc = 0; oc < c; ++oc) {
    for (size_t ic = 0; ic < c; ++ic) {
      const uint8_t b = vertical ? weight[oc][static_cast<size_t>(addr) + ic]
                                 : weight[ic][static_cast<size_t>(addr) + oc];
      w[oc * stride + ic] = static_cast<int8_t>(b);
    }
  }
}

// As GatherWeights for `taps` kernel positions at once, straight into pairs: input t × c + ic
// of output oc, for ic below `inputs` and oc below c, is lane ic entry addrs[t] + oc when
// horizontal, lane oc entry addrs[t] + ic when vertical. Each lane is read kernel position after
// kernel position, so in order where the positions follow each other. The caller has checked the
// entries against the memory's depth.
inline void GatherPairs(const Lanes8& weight, const size_t* addrs, size_t taps, size_t c,
                        size_t inputs, bool vertical, RowWeights& pairs) {
  if (vertical) {
    for (size_t oc = 0; oc < c; ++oc) {
      for (size_t t = 0; t < taps; ++t) {
        const uint8_t* lane = weight[oc].data() + addrs[t];
        for (size_t ic = 0; ic < inputs; ++ic) {
          pairs.Set(oc, t * c + ic, static_cast<int8_t>(lane[ic]));
        }
      }
    }
    return;
  }
  size_t ic = 0;
  if (c % 2 == 0) {
    // Two lanes at a time make whole pairs, a row of every output's pair: sixteen outputs a
    // vector, then one by one.
    const size_t stride = pairs.outputs();
    int32_t* words = pairs.words();
    for (; ic + 2 <= inputs; ic += 2) {
      for (size_t t = 0; t < taps; ++t) {
        const uint8_t* low = weight[ic].data() + addrs[t];
        const uint8_t* high = weight[ic + 1].data() + addrs[t];
        int32_t* row = words + (t * c + ic) / 2 * stride;
        size_t oc = 0;
#if defined(__x86_64__)
        for (; oc + 16 <= c; oc += 16) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + oc));
          const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + oc));
          const __m128i x0 = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
          const __m128i x1 = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
          const __m128i y0 = _mm_srai_epi16(_mm_unpacklo_epi8(y, y), 8);
          const __m128i y1 = _mm_srai_epi16(_mm_unpackhi_epi8(y, y), 8);
          auto* to = reinterpret_cast<__m128i*>(row + oc);
          _mm_storeu_si128(to, _mm_unpacklo_epi16(x0, y0));
          _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(x0, y0));
          _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(x1, y1));
          _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(x1, y1));
        }
#endif
        for (; oc < c; ++oc) {
          const auto l = static_cast<uint16_t>(int16_t{static_cast<int8_t>(low[oc])});
          const auto h = static_cast<uint16_t>(int16_t{static_cast<int8_t>(high[oc])});
          row[oc] = static_cast<int32_t>(l | uint32_t{h} << 16);
        }
      }
    }
  }
  for (; ic < inputs; ++ic) {
    for (size_t t = 0; t < taps; ++t) {
      const uint8_t* lane = weight[ic].data() + addrs[t];
      for (size_t oc = 0; oc < c; ++oc) pairs.Set(oc, t * c + ic, static_cast<int8_t>(lane[oc]));
    }
  }
}

#if defined(__x86_64__)
// The first blocks of 16 pairs of InterleavePair on AVX-512, each byte widened into its own
// 32-bit word and the second lane's shifted into the high half; returns the pairs done.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline size_t InterleavePairAvx512(
    const uint8_t* a, const uint8_t* b, size_t count, size_t step, bool is_signed, int16_t* out,
    size_t readable, size_t room) {
  size_t n = 0;
  // The zero-masking forms: the plain ones start from an undefined register, which GCC's
  // uninitialised-use warning reports.
  constexpr __mmask16 kAll = 0xffff;
  const __m512i low_half = _mm512_set1_epi32(0xffff);
  if (step == 1) {
    for (; n < count && n + 16 <= readable && n + 16 <= room; n += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
      const __m512i lo = is_signed ? _mm512_and_si512(_mm512_maskz_cvtepi8_epi32(kAll, x), low_half)
                                   : _mm512_maskz_cvtepu8_epi32(kAll, x);
      const __m512i hi =
          is_signed ? _mm512_maskz_cvtepi8_epi32(kAll, y) : _mm512_maskz_cvtepu8_epi32(kAll, y);
      _mm512_storeu_si512(out + 2 * n, _mm512_or_si512(lo, _mm512_maskz_slli_epi32(kAll, hi, 16)));
    }
    return n;
  }
  if (step != 2) return 0;
  // Word n of the 16-bit loads holds byte 2n in its low byte.
  for (; n < count && 2 * n + 32 <= readable && n + 16 <= room; n += 16) {
    const __m512i x = _mm512_maskz_cvtepu16_epi32(
        kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * n)));
    const __m512i y = _mm512_maskz_cvtepu16_epi32(
        kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * n)));
    const __m512i lo =
        is_signed
            ? _mm512_and_si512(
                  _mm512_maskz_srai_epi32(kAll, _mm512_maskz_slli_epi32(kAll, x, 24), 24), low_half)
            : _mm512_and_si512(x, _mm512_set1_epi32(0xff));
    const __m512i hi =
        is_signed ? _mm512_maskz_srai_epi32(kAll, _mm512_maskz_slli_epi32(kAll, y, 24), 8)
                  : _mm512_maskz_slli_epi32(kAll, _mm512_and_si512(y, _mm512_set1_epi32(0xff)), 16);
    _mm512_storeu_si512(out + 2 * n, _mm512_or_si512(lo, hi));
  }
  return n;
}
#endif

// Bytes a[n × step] and b[n × step] for n below `count`, signed or not, as the 16-bit pairs at
// out[2n], out[2n + 1]; `step` is 1 or 2. Bytes a[0..readable) and b[0..readable) may be read
// and pairs out[0..room) written (readable at least the last byte read plus one, room at least
// count): a block of columns is taken a vector at a time where its bytes and pairs lie inside,
// 16 pairs a vector on AVX-512 where `isa` allows, the pairs past `count` left holding what the
// block read.
inline void InterleavePair(const uint8_t* a, const uint8_t* b, size_t count, size_t step,
                           bool is_signed, int16_t* out, size_t readable, size_t room,
                           cpu::Isa isa = cpu::KernelIsa()) {
  size_t n = 0;
#if defined(__x86_64__)
  if (isa == cpu::Isa::kAvx512) {
    n = InterleavePairAvx512(a, b, count, step, is_signed, out, readable, room);
  }
  if (step == 2) {
    // The even bytes of 16, as eight 16-bit values.
    const __m128i low_bytes = _mm_set1_epi16(0xff);
    const auto even = [&](__m128i x) {
      return is_signed ? _mm_srai_epi16(_mm_slli_epi16(x, 8), 8) : _mm_and_si128(x, low_bytes);
    };
    for (; n < count && 2 * n + 16 <= readable && n + 8 <= room; n += 8) {
      const __m128i x = even(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * n)));
      const __m128i y = even(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * n)));
      auto* to = reinterpret_cast<__m128i*>(out + 2 * n);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(x, y));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(x, y));
    }
  }
  const __m128i zero = _mm_setzero_si128();
  // The 16-bit values of the low or high eight bytes of x.
  const auto low = [&](__m128i x) {
    return is_signed ? _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8) : _mm_unpacklo_epi8(x, zero);
  };
  const auto high = [&](__m128i x) {
    return is_signed ? _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8) : _mm_unpackhi_epi8(x, zero);
  };
  for (; step == 1 && n < count && n + 16 <= readable && n + 16 <= room; n += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
    const __m128i x0 = low(x), x1 = high(x), y0 = low(y), y1 = high(y);
    auto* to = reinterpret_cast<__m128i*>(out + 2 * n);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(x0, y0));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(x0, y0));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(x1, y1));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(x1, y1));
  }
#else
  static_cast<void>(readable);
  static_cast<void>(room);
  static_cast<void>(isa);
#endif
  for (; n < count; ++n) {
    const uint8_t x = a[n * step], y = b[n * step];
    out[2 * n] = is_signed ? int16_t{static_cast<int8_t>(x)} : int16_t{x};
    out[2 * n + 1] = is_signed ? int16_t{static_cast<int8_t>(y)} : int16_t{y};
  }
}

// Pairs past the last column of a PairTile's storage that InterleavePair may write.
constexpr size_t kPairSlack = 16;

// The input rows y0..y1 - 1 of a convolution's tile in 16 bits, converted once for all its
// kernel positions and output rows. For each column phase ph below the column stride s, row y
// and lane pair p it holds a row of `cols` pairs whose column j is lanes 2p and 2p + 1 at input
// column j × s + ph - left_pad: the lane's byte (signed or not) inside the tile, the zero point
// outside it and for a lane past the last. Kernel column kx of output column ox then reads
// column ox + kx / s of phase kx % s; kernel columns lie below `kernel_width` (or are 0), so
// phases from the kernel width on are never read and are not held. Rows that `row_ok(y)`
// refuses must never be read: they are left unset, and so is every row of phase ph, row y and
// pair p that `needed(ph, y, p)` refuses (the caller knows they are never read). The pairs are
// the same on every `isa`, which only sets the width of the conversion's vectors.
// The storage of PairTile rows, kept per thread from tile to tile: a tile takes a buffer of at
// least the entries it needs and gives it back when it ends, so that the next tile's rows land
// in memory that is already mapped, where a fresh allocation of that size would fault in and
// zero its pages again. A thread keeps at most two buffers, each as large as its largest tile.
inline std::vector<std::unique_ptr<std::vector<int16_t>>>& SpareRows() {
  thread_local std::vector<std::unique_ptr<std::vector<int16_t>>> spare;
  return spare;
}

struct GiveRows {
  void operator()(std::vector<int16_t>* rows) const {
    std::unique_ptr<std::vector<int16_t>> owned(rows);
    auto& spare = SpareRows();
    if (spare.size() < 2) spare.push_back(std::move(owned));
  }
};

inline std::unique_ptr<std::vector<int16_t>, GiveRows> TakeRows(size_t entries) {
  auto& spare = SpareRows();
  std::unique_ptr<std::vector<int16_t>> rows;
  if (spare.empty()) {
    rows = std::make_unique<std::vector<int16_t>>();
  } else {
    rows = std::move(spare.back());
    spare.pop_back();
  }
  if (rows->size() < entries) rows->resize(entries);
  return std::unique_ptr<std::vector<int16_t>, GiveRows>(rows.release());
}

struct EveryPairRow {
  bool operator()(int64_t, int64_t, size_t) const { return true; }
};

class PairTile {
 public:
  template <typename RowAt, typename RowOk, typename Needed = EveryPairRow>
  PairTile(const Lanes8& lanes, size_t lane_count, const RowGather& g, int64_t kernel_width,
           int64_t y0, int64_t y1, RowAt row_at, RowOk row_ok, const Needed& needed = {},
           cpu::Isa isa = cpu::KernelIsa())
      : PairTile(lane_count, g, kernel_width, y0, y1, false) {
    Convert(lanes, lane_count, g, row_at, row_ok, needed, isa);
  }

  // A tile whose pair rows are converted on demand (More), none at first, over the same
  // geometry as the constructor above.
  struct OnDemand {};
  PairTile(OnDemand, size_t lane_count, const RowGather& g, int64_t kernel_width, int64_t y0,
           int64_t y1)
      : PairTile(lane_count, g, kernel_width, y0, y1, true) {}

  // Converts the row of pair p at phase ph and input row y of an on-demand tile (`g` its
  // geometry, `at_row` the row's first entry in the lanes) unless it holds it already; a row
  // written here leaves every other row as it was.
  void More(const Lanes8& lanes, size_t lane_count, const RowGather& g, size_t at_row, int64_t ph,
            int64_t y, size_t p, cpu::Isa isa = cpu::KernelIsa()) {
    uint64_t& done = DoneWord(ph, y, p);
    const uint64_t bit = uint64_t{1} << (p % 64);
    if ((done & bit) != 0) return;
    done |= bit;
    ConvertPair(lanes, lane_count, g, at_row, InsideOf(g, ph), ph, y, p, isa);
  }

  // More for pairs p0..p1 - 1 of the row at phase ph and input row y, but for the pairs below
  // 64 that `skip` names (a bit each): a row that holds them all already is one test.
  // Only the test is inlined into the callers' loops; MoreEach, out of line, converts.
  void More(const Lanes8& lanes, size_t lane_count, const RowGather& g, size_t at_row, int64_t ph,
            int64_t y, size_t p0, size_t p1, uint64_t skip, cpu::Isa isa = cpu::KernelIsa()) {
    if (p1 <= p0) return;
    if (p1 <= 64) {
      const uint64_t range =
          (p1 == 64 ? ~uint64_t{0} : (uint64_t{1} << p1) - 1) & ~((uint64_t{1} << p0) - 1);
      if ((range & ~skip & ~DoneWord(ph, y, 0)) == 0) return;
    }
    MoreEach(lanes, lane_count, g, at_row, ph, y, p0, p1, skip, isa);
  }

 private:
  __attribute__((noinline)) void MoreEach(const Lanes8& lanes, size_t lane_count,
                                          const RowGather& g, size_t at_row, int64_t ph, int64_t y,
                                          size_t p0, size_t p1, uint64_t skip, cpu::Isa isa) {
    for (size_t p = p0; p < p1; ++p) {
      if (p < 64 && (skip >> p & 1) != 0) continue;
      More(lanes, lane_count, g, at_row, ph, y, p, isa);
    }
  }

 public:
  // The columns each pair row holds, and the column phases.
  size_t cols() const { return cols_; }
  int64_t phases() const { return phases_; }

  // The pairs below 64 whose rows were left unset (a bit each), for a caller that keeps the tile
  // for convolutions that may read them; 0 unless the caller says so.
  uint64_t skipped() const { return skipped_; }
  void Skipped(uint64_t pairs) { skipped_ = pairs; }

  // Pair p as kernel column kx reads it from input row y: all zero points outside rows y0..y1 - 1,
  // which hold every row inside the tile that is read.
  const int16_t* Row(int64_t y, int64_t kx, size_t p) const {
    if (y < y0_ || y >= y1_) return zero_.data();
    // A column stride of 1 has one phase (the division costs more than the rest of the call).
    if (stride_ == 1) return Start(0, y, p) + static_cast<size_t>(kx) * 2;
    return Start(kx % stride_, y, p) + static_cast<size_t>(kx / stride_) * 2;
  }

  // The tile's inputs through the transform of the cheaper form of 3x3 kernels (WinogradInputs),
  // for oh × ow outputs over all `lanes` whose first row reads input row y0 at kernel row 0, at a
  // column stride of 1: made at the first call, and kept for the calls of the same geometry for
  // as long as the tile lives (the tile does not change).
  const WinogradInputs& Winograd(int64_t y0, size_t oh, size_t ow, size_t lanes,
                                 cpu::Isa isa = cpu::KernelIsa()) const {
    return Transformed(winograd_, y0, oh, ow, lanes, isa);
  }

  // The same through the transform of the wider form (Winograd4Inputs).
  const Winograd4Inputs& Winograd4(int64_t y0, size_t oh, size_t ow, size_t lanes,
                                   cpu::Isa isa = cpu::KernelIsa()) const {
    return Transformed(winograd4_, y0, oh, ow, lanes, isa);
  }

  // Row(y, kx, p) of pairs p = first..first + count - 1 as one run.
  PairRun Run(int64_t y, int64_t kx, size_t first, size_t count) const {
    const bool inside = y >= y0_ && y < y1_;
    return PairRun{Row(y, kx, first), inside ? static_cast<ptrdiff_t>(cols_ * 2) : 0, count};
  }

 private:
  // The transform `kept` holds, made first where it holds none of this geometry.
  template <typename Inputs>
  const Inputs& Transformed(std::unique_ptr<Inputs>& kept, int64_t y0, size_t oh, size_t ow,
                            size_t lanes, cpu::Isa isa) const {
    if (!kept || !kept->Fits(y0, oh, ow, lanes)) {
      kept = std::make_unique<Inputs>([this](int64_t y, size_t q) { return Row(y, 0, q); }, cols_,
                                      y0, oh, ow, lanes, isa);
    }
    return *kept;
  }

  PairTile(size_t lane_count, const RowGather& g, int64_t kernel_width, int64_t y0, int64_t y1,
           bool on_demand)
      : y0_(y0),
        y1_(std::max(y0, y1)),
        stride_(g.x_stride),
        phases_(std::min<int64_t>(stride_, std::max<int64_t>(kernel_width, 1))),
        pairs_((lane_count + 1) / 2),
        cols_(g.padded_width +
              static_cast<size_t>(kernel_width > 0 ? (kernel_width - 1) / stride_ : 0)),
        zero_(cols_ * 2, static_cast<int16_t>(g.zero_point)),
        rows_(TakeRows((static_cast<size_t>(phases_ * (y1_ - y0_)) * pairs_ * cols_ + kPairSlack) *
                       2)),
        done_(on_demand ? static_cast<size_t>(phases_ * (y1_ - y0_)) * DoneWords() : 0,
              uint64_t{0}) {}

  // The words of a row's done bits, and the one that holds pair p's.
  size_t DoneWords() const { return (pairs_ + 63) / 64; }
  uint64_t& DoneWord(int64_t ph, int64_t y, size_t p) {
    return done_[static_cast<size_t>(ph * (y1_ - y0_) + (y - y0_)) * DoneWords() + p / 64];
  }

  // The columns of phase ph inside the tile, [from, to), and the entry of column `from` past
  // a row's first.
  struct Inside {
    size_t from;
    size_t to;
    int64_t offset;
  };
  Inside InsideOf(const RowGather& g, int64_t ph) const {
    const int64_t first = g.left_pad - ph;
    int64_t lo = first <= 0 ? 0 : (first + stride_ - 1) / stride_;
    const int64_t last = g.iw - 1 + g.left_pad - ph;
    const int64_t hi = last < 0 ? 0 : std::min(static_cast<int64_t>(cols_), last / stride_ + 1);
    lo = std::min(lo, hi);
    return Inside{static_cast<size_t>(lo), static_cast<size_t>(hi), lo * stride_ + ph - g.left_pad};
  }

  // The conversion of the rows `needed` names (see the constructor).
  template <typename RowAt, typename RowOk, typename Needed>
  void Convert(const Lanes8& lanes, size_t lane_count, const RowGather& g, RowAt row_at,
               RowOk row_ok, const Needed& needed, cpu::Isa isa) {
    for (int64_t ph = 0; ph < phases_; ++ph) {
      const Inside inside = InsideOf(g, ph);
      for (int64_t y = y0_; y < y1_; ++y) {
        if (!row_ok(y)) continue;
        const size_t at_row = row_at(y);
        for (size_t p = 0; p < pairs_; ++p) {
          // A pair that is never read: both lanes skipped.
          if (needed(ph, y, p)) ConvertPair(lanes, lane_count, g, at_row, inside, ph, y, p, isa);
        }
      }
    }
  }

  // Converts the row of pair p at phase ph and input row y, which starts at entry `at_row` of
  // the lanes; `in` is the phase's InsideOf.
  void ConvertPair(const Lanes8& lanes, size_t lane_count, const RowGather& g, size_t at_row,
                   const Inside& in, int64_t ph, int64_t y, size_t p, cpu::Isa isa) {
    const auto zero = static_cast<int16_t>(g.zero_point);
    const size_t cols = cols_;
    const size_t inside_from = in.from, inside_to = in.to;
    const size_t start = at_row + static_cast<size_t>(in.offset);
    const size_t ic = 2 * p;
    // Both lanes of a pair at once, where both are read at every column inside the tile, for
    // column strides 1 and 2.
    // The block writes may pass the row's inside columns, into the columns after them (set to
    // the zero point next) and the rows after it (set later, or never read), or into the slack
    // past the last row; not on an on-demand tile, whose later rows may hold their pairs.
    if (ic + 1 < lane_count && stride_ <= 2 && inside_to > inside_from) {
      int16_t* dst = Start(ph, y, p);
      const size_t depth = std::min(lanes[ic].size(), lanes[ic + 1].size());
      const size_t slack = done_.empty() ? kPairSlack : 0;
      InterleavePair(lanes[ic].data() + start, lanes[ic + 1].data() + start,
                     inside_to - inside_from, static_cast<size_t>(stride_), g.signed_input,
                     dst + 2 * inside_from, depth - start, cols - inside_from + slack, isa);
      // Both halves of a pair outside the tile hold the zero point: one fill of 16-bit values.
      std::fill(dst, dst + 2 * inside_from, zero);
      std::fill(dst + 2 * inside_to, dst + 2 * cols, zero);
      return;
    }
    for (size_t c = ic; c < ic + 2; ++c) {
      int16_t* dst = Start(ph, y, p) + c % 2;
      const size_t from = c < lane_count ? inside_from : cols;
      const size_t to = c < lane_count ? inside_to : cols;
      for (size_t n = 0; n < from; ++n) dst[n * 2] = zero;
      for (size_t n = to; n < cols; ++n) dst[n * 2] = zero;
      if (to <= from) continue;
      const uint8_t* src = lanes[c].data() + start;
      const size_t step = static_cast<size_t>(stride_);
      int16_t* inside = dst + from * 2;
      const size_t count = to - from;
      if (g.signed_input) {
        for (size_t n = 0; n < count; ++n) inside[n * 2] = static_cast<int8_t>(src[n * step]);
      } else {
        for (size_t n = 0; n < count; ++n) inside[n * 2] = src[n * step];
      }
    }
  }

  int16_t* Start(int64_t ph, int64_t y, size_t p) const {
    const auto row = static_cast<size_t>(ph * (y1_ - y0_) + (y - y0_));
    return rows_->data() + ((row * pairs_ + p) * cols_) * 2;
  }

  int64_t y0_;
  int64_t y1_;
  int64_t stride_;
  int64_t phases_;
  size_t pairs_;
  size_t cols_;
  std::vector<int16_t> zero_;
  std::unique_ptr<std::vector<int16_t>, GiveRows> rows_;
  std::vector<uint64_t> done_;  // on demand: a bit per pair row, set once it is converted
  uint64_t skipped_ = 0;
  mutable std::unique_ptr<WinogradInputs> winograd_;    // made by the first Winograd()
  mutable std::unique_ptr<Winograd4Inputs> winograd4_;  // made by the first Winograd4()
};

// The pair rows of a PairTile over input rows 0..rows - 1 that a convolution `i` which is not
// transposed reads over `lanes` lanes, for PairTile's `needed`: input row y is read by output
// row oy below the output height with kernel row ky when y = oy × y_stride + ky - top_pad. A
// small-channel convolution (`is_small`) reads lane group q of `merge` lanes (the caller has
// checked that `merge` is even, so pair p lies in group 2p / merge) only at its kernel position
// (q / kernel_width, q % kernel_width), so in one column phase and one kernel row, and no pair
// past the last whole group; every other convolution reads every pair of a row in every phase.
// The column stride is above 0. The rows read are marked once, output row by output row.
class ConvPairRows {
 public:
  template <typename I>
  ConvPairRows(const I& i, int64_t lanes, int64_t merge, int64_t rows)
      : rows_(std::max<int64_t>(rows, 0)), pairs_(static_cast<size_t>(lanes + 1) / 2) {
    const int64_t kw = i.kernel_width;
    const auto mark = [&](int64_t ph, int64_t ky, size_t p0, size_t p1) {
      for (int64_t oy = 0; oy < i.output_height; ++oy) {
        const int64_t y = oy * i.y_stride + ky - i.top_pad;
        if (y < 0 || y >= rows_) continue;
        uint8_t* row = read_.data() + static_cast<size_t>(ph * rows_ + y) * pairs_;
        std::fill(row + p0, row + p1, uint8_t{1});
      }
    };
    if (!i.is_small) {
      // Row strides no longer than the kernel leave no row unread.
      if (i.y_stride > 0 && i.y_stride <= i.kernel_height) return;
      phases_ = 1;
      read_.assign(static_cast<size_t>(rows_) * pairs_, 0);
      for (int64_t ky = 0; ky < i.kernel_height; ++ky) mark(0, ky, 0, pairs_);
      return;
    }
    phases_ = i.x_stride;
    read_.assign(static_cast<size_t>(phases_ * rows_) * pairs_, 0);
    const int64_t groups = merge > 0 ? lanes / merge : 0;
    for (int64_t q = 0; q < groups; ++q) {
      const int64_t ky = kw == 0 ? 0 : q / kw, kx = kw == 0 ? 0 : q % kw;
      const auto p0 = static_cast<size_t>(q * merge / 2);
      mark(kx % i.x_stride, ky, p0, std::min(pairs_, p0 + static_cast<size_t>(merge / 2)));
    }
  }

  bool operator()(int64_t ph, int64_t y, size_t p) const {
    if (phases_ == 0) return true;
    if (phases_ == 1) ph = 0;
    return read_[static_cast<size_t>(ph * rows_ + y) * pairs_ + p] != 0;
  }

 private:
  int64_t rows_;
  size_t pairs_;
  int64_t phases_ = 0;  // 0: every pair row is read; 1: the same rows in every phase
  std::vector<uint8_t> read_;
};

// A kept small-channel input tile over a region of the data memory rows that holds a
// convolution's input, converted on demand (PairTile::OnDemand): the convolution's input row y
// is the region's row y + dy, and its kernel column kx reads the region's tile at kx + dx.
struct TileRegion {
  std::optional<PairTile>* tile;  // empty: made here over the region
  RowGather geometry;             // the region's
  int64_t first = 0;              // the region's first data memory entry
  int64_t stride = 0;             // and its rows' stride
  int64_t reach = 0;              // the kernel width a new tile holds the columns of
  int64_t dy = 0;
  int64_t dx = 0;
};

// A convolution that is not transposed made ready for the whole-tile form (WholeTileConvolution):
// every check of the step-by-step form passed, its weights gathered as pairs of every kernel
// position (or lane group) and its input tile converted once (PairTile), so that later writes to
// the data and weight memories do not reach it. Output row oy reads its input pairs in the runs
// Fill gives, against pairs() in order.
class WholeTile {
 public:
  // The whole-tile form of `i` when it takes it: every access lies inside the memories, the
  // inputs fit 16 bits and each lane pair belongs to one kernel position; empty otherwise. A
  // convolution with no kernel position, which reads and writes nothing, gives an empty() form.
  // With `kept`, the input tile is the caller's: one it holds is read as it stands (the caller
  // keeps it only while it is the tile `i` would convert from the memories as they are), an empty
  // one receives the conversion; the form then reads `kept` for as long as it lives. Where
  // WinogradInto takes the convolution on one thread with weights loaded horizontally, it reads
  // them from the weight memory itself, which the caller leaves as it is until then.
  // With `region`, a small-channel convolution reads the region's tile, converting first the
  // pair rows it reads that the tile does not hold yet.
  template <typename I>
  static std::optional<WholeTile> Of(const Memories& m, const I& i, bool vertical, int64_t merge,
                                     std::optional<PairTile>* kept = nullptr,
                                     const TileRegion* region = nullptr) {
    const size_t c_count = static_cast<size_t>(m.channels);
    const int64_t c = m.channels;
    const int32_t zero_point = static_cast<int32_t>(i.zero_point);
    if (!NarrowInputs(zero_point) || i.x_stride == 0 || c <= 0) return std::nullopt;
    if (i.is_small ? merge % 2 != 0 : c % 2 != 0) return std::nullopt;
    const int64_t oh = i.output_height, ow = i.output_width;
    const int64_t ih = i.input_height, iw = i.input_width;
    const int64_t taps = i.is_small ? 1 : int64_t{i.kernel_height} * i.kernel_width;
    WholeTile g;
    if (taps == 0) return g;  // no kernel position: nothing is read or written
    g.empty_ = false;
    const size_t data_depth = Depth(m.data);
    const size_t acc_depth = Depth(m.acc);
    const size_t weight_depth = Depth(m.weight);
    const auto data_at = [&](int64_t y) { return Addr(i.input_addr + y * i.input_stride); };
    const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
    const auto tap_addr = [&](int64_t t) { return Addr(i.weight_addr + t * c); };
    const auto row_ok = [&](int64_t y) { return InRange(data_at(y), iw, data_depth); };
    g.is_small_ = i.is_small;
    g.merge_ = merge;
    g.kernel_width_ = i.kernel_width;
    g.y_stride_ = i.y_stride;
    g.top_pad_ = i.top_pad;
    g.taps_ = taps;
    g.groups_ = i.is_small ? c / merge : 0;
    g.half_ = c_count / 2;
    const int64_t groups = g.groups_;
    // Every check of the step-by-step form.
    for (int64_t t = 0; t < taps; ++t) {
      if (!InRange(tap_addr(t), c, weight_depth)) return std::nullopt;
    }
    const int64_t row_taps = i.is_small ? groups : i.kernel_height;
    for (int64_t oy = 0; oy < oh; ++oy) {
      if (!InRange(acc_row(oy), ow, acc_depth)) return std::nullopt;
      for (int64_t r = 0; r < row_taps; ++r) {
        const int64_t y = oy * i.y_stride + (i.is_small ? g.ky_of(r) : r) - i.top_pad;
        if (y >= 0 && y < ih && !row_ok(y)) return std::nullopt;
      }
    }

    // Weights of output channel oc: input ic of kernel position t at oc × inputs + t × C + ic.
    g.inputs_ =
        i.is_small ? static_cast<size_t>(groups * merge) : static_cast<size_t>(taps) * c_count;
    g.oh_ = oh;
    g.ow_ = ow;
    g.parallel_ = oh > 1 && oh * ow * static_cast<int64_t>(c_count * g.inputs_) >= kParallelMacs &&
                  threads::FullTeam() > 1;
    // The accumulator rows must follow each other without wrapping, for the sums kept pixel by
    // pixel.
    const int64_t last = i.output_addr + oh * ow - 1;
    const bool minimal = !i.is_small && i.kernel_height == 3 && i.kernel_width == 3 &&
                         i.x_stride == 1 && i.y_stride == 1 && oh > 0 && ow > 0 &&
                         Addr(last) == last;
    const auto oh_count = static_cast<size_t>(oh), ow_count = static_cast<size_t>(ow);
    g.wide_ = minimal && Winograd4Exact(c_count, zero_point, i.signed_input) &&
              Winograd4Pays(c_count, oh_count, ow_count, kept != nullptr);
    g.winograd_ = g.wide_ || (minimal && WinogradExact(c_count, zero_point, i.signed_input) &&
                              WinogradPays(c_count, oh_count, ow_count));
    std::vector<size_t> addrs(static_cast<size_t>(taps));
    for (int64_t t = 0; t < taps; ++t) addrs[static_cast<size_t>(t)] = tap_addr(t);
    if (g.winograd_ && !g.parallel_ && !vertical) {
      // WinogradInto makes the form's weights straight from the weight lanes, while they are
      // fresh in the caches for its products.
      g.weight_ = &m.weight;
      g.addrs_ = std::move(addrs);
    } else {
      // GatherPairs writes every word: each kernel position's inputs (or the whole groups) in
      // full.
      g.pairs_.emplace(g.inputs_, c_count, RowWeights::Unset{});
      GatherPairs(m.weight, addrs.data(), addrs.size(), c_count, std::min(g.inputs_, c_count),
                  vertical, *g.pairs_);
      if (i.is_small) g.LeaveOutZeroPairs();
    }
    const size_t row_width = oh > 0 ? static_cast<size_t>(ow) : 0;
    const RowGather geometry{
        ow, ih, iw, i.x_stride, i.left_pad, zero_point, i.signed_input, PaddedWidth(row_width)};
    // The rows inside the tile that some output row reads.
    const int64_t last_ky =
        i.is_small ? (groups > 0 ? g.ky_of(groups - 1) : 0) : i.kernel_height - 1;
    const int64_t y1 = oh == 0 ? 0 : std::min(ih, (oh - 1) * i.y_stride + last_ky - i.top_pad + 1);
    const uint64_t unread = g.UnreadPairs();
    if (region != nullptr && i.is_small) {
      std::optional<PairTile>& shared = *region->tile;
      const RowGather& r = region->geometry;
      if (!shared) shared.emplace(PairTile::OnDemand{}, c_count, r, region->reach, 0, r.ih);
      const int64_t s = i.x_stride;
      const int64_t kw = std::max<int64_t>(i.kernel_width, 1);
      const auto reads = static_cast<int64_t>(PaddedWidth(row_width)) + (kw - 1 + region->dx) / s;
      if (region->dx < 0 || region->dy < 0 || shared->phases() < std::min(s, kw + region->dx) ||
          static_cast<int64_t>(shared->cols()) < reads) {
        return std::nullopt;
      }
      // The pair rows of lane group q, at its kernel position: ConvPairRows's, converted where
      // the tile does not hold them yet.
      const auto group = static_cast<size_t>(merge / 2);
      const size_t pairs = (c_count + 1) / 2;
      for (int64_t q = 0; q < groups; ++q) {
        const int64_t ky = g.ky_of(q), kx = i.kernel_width == 0 ? 0 : q % i.kernel_width;
        const int64_t ph = (kx + region->dx) % s;
        const size_t p0 = static_cast<size_t>(q) * group, p1 = std::min(pairs, p0 + group);
        for (int64_t oy = 0; oy < oh; ++oy) {
          const int64_t y = oy * i.y_stride + ky - i.top_pad;
          if (y < 0 || y >= y1) continue;
          const auto at =
              static_cast<size_t>(Addr(region->first + (y + region->dy) * region->stride));
          shared->More(m.data, c_count, r, at, ph, y + region->dy, p0, p1, unread);
        }
      }
      g.kept_ = region->tile;
      g.dy_ = region->dy;
      g.dx_ = region->dx;
      g.run_count_ = static_cast<size_t>(groups);
      return g;
    }
    std::optional<PairTile>& into = kept != nullptr ? *kept : g.own_;
    // A kept tile that left out a pair this convolution reads is converted again.
    if (into && (into->skipped() & ~unread) != 0) into.reset();
    if (!into) {
      const ConvPairRows rows(i, c, merge, y1);
      into.emplace(
          m.data, c_count, geometry, i.kernel_width, 0, y1, data_at, row_ok,
          [&](int64_t ph, int64_t y, size_t p) {
            return (p >= 64 || (unread >> p & 1) == 0) && rows(ph, y, p);
          },
          cpu::KernelIsa());
      into->Skipped(unread);
    }
    g.kept_ = kept;
    g.run_count_ = static_cast<size_t>(i.is_small ? groups : taps);
    return g;
  }

  // Whether WinogradInto takes the convolution: a 3x3, stride-1 kernel whose sums one of the
  // cheaper forms gives exactly (Winograd4Exact, WinogradExact) and faster (Winograd4Pays,
  // WinogradPays), into accumulator rows that follow each other.
  bool winograd() const { return winograd_; }
  // Whether the wider form (Winograd4Weights) is the one WinogradInto takes.
  bool wide() const { return wide_; }
  // The sums of every output through WinogradSums in the wider form where wide(), else in 2 × 2
  // blocks, output oc of pixel n (row by row) at sums[n × pitch + oc], set when `first`, else
  // added.
  void WinogradInto(int32_t* sums, size_t pitch, bool first, cpu::Isa isa) const {
    const size_t lanes = 2 * half_;
    const PairTile& t = tile();
    const auto oh = static_cast<size_t>(oh_), ow = static_cast<size_t>(ow_);
    // A kept tile serves the next convolutions over it: its transform too.
    const auto sums_of = [&](const auto& u, const auto* kept) {
      if (kept != nullptr) {
        WinogradSums(u, kept->inputs(), oh, ow, sums, pitch, first, isa);
        return;
      }
      WinogradSums(
          u, [&](int64_t y, size_t q) { return t.Row(y, 0, q); }, PaddedWidth(ow) + 2, -top_pad_,
          oh, ow, sums, pitch, first, isa);
    };
    // The form's weights from the pairs, or from the weight lanes where Of left them there:
    // input ic of kernel position t of output oc is lane ic entry addrs_[t] + oc.
    const auto lane = [&](size_t t, size_t ic) { return (*weight_)[ic].data() + addrs_[t]; };
    const auto weights = [&](auto form) {
      using Weights = typename decltype(form)::type;
      return weight_ != nullptr ? Weights(typename Weights::FromBytes{}, lane, lanes, isa)
                                : Weights(pairs_->data(), lanes, isa);
    };
    if (wide_) {
      const auto* in = kept_ != nullptr ? &t.Winograd4(-top_pad_, oh, ow, lanes, isa) : nullptr;
      sums_of(weights(std::type_identity<Winograd4Weights>{}), in);
    } else {
      const auto* in = kept_ != nullptr ? &t.Winograd(-top_pad_, oh, ow, lanes, isa) : nullptr;
      sums_of(weights(std::type_identity<WinogradWeights>{}), in);
    }
  }
  // Whether the convolution is large enough to share its output rows among threads, when there
  // are several.
  bool parallel() const { return parallel_; }

  // Whether the convolution has no kernel position: it reads and writes nothing.
  bool empty() const { return empty_; }
  // Runs of one output row.
  size_t run_count() const { return run_count_; }
  // The inputs of every output channel, over all runs.
  size_t inputs() const { return inputs_; }
  // The weights as pairs, kept unless WinogradInto takes the convolution on one thread with
  // weights loaded horizontally and reads them from the weight memory itself.
  const RowWeights& pairs() const { return *pairs_; }
  // Where output row oy reads its input pairs: a run of pairs per kernel position, or per lane
  // group of a small-channel convolution, run_count() of them at `runs`.
  void Fill(int64_t oy, PairRun* runs) const {
    // Kernel rows and columns counted rather than divided out of the position, output row after
    // output row.
    const int64_t y0 = oy * y_stride_ - top_pad_;
    if (is_small_) {
      const auto group = static_cast<size_t>(merge_ / 2);
      int64_t ky = 0, kx = 0;  // the kernel position of group q
      for (int64_t q = 0; q < groups_; ++q) {
        runs[q] = tile().Run(y0 + ky + dy_, kx + dx_, static_cast<size_t>(q) * group,
                             live_.empty() ? group : live_[static_cast<size_t>(q)]);
        if (kernel_width_ != 0 && ++kx == kernel_width_) {
          kx = 0;
          ++ky;
        }
      }
      return;
    }
    int64_t ky = 0, kx = 0;
    for (int64_t t = 0; t < taps_; ++t) {
      runs[t] = tile().Run(y0 + ky, kx, 0, half_);
      if (++kx == kernel_width_) {
        kx = 0;
        ++ky;
      }
    }
  }

 private:
  WholeTile() = default;

  // The lane pairs at the end of a small-channel convolution's groups whose weights are 0 for
  // every output add nothing to any sum (a group's lanes past the layer's channels hold such
  // weights): the runs leave them out, and pairs() holds the other pairs one after the other.
  // The pairs below 64 that the runs leave out, a bit each.
  uint64_t UnreadPairs() const {
    uint64_t unread = 0;
    const auto group = static_cast<size_t>(merge_ / 2);
    for (size_t q = 0; q < live_.size(); ++q) {
      for (size_t p = q * group + live_[q]; p < (q + 1) * group && p < 64; ++p) {
        unread |= uint64_t{1} << p;
      }
    }
    return unread;
  }

  void LeaveOutZeroPairs() {
    const auto group = static_cast<size_t>(merge_ / 2);
    const size_t outputs = pairs_->outputs();
    const int32_t* words = pairs_->data();
    const auto zero = [&](size_t p) {
      const int32_t* row = words + p * outputs;
      return std::all_of(row, row + outputs, [](int32_t w) { return w == 0; });
    };
    std::vector<size_t> live(static_cast<size_t>(groups_));
    size_t kept = 0;
    for (size_t q = 0; q < live.size(); ++q) {
      size_t n = group;
      while (n > 0 && zero(q * group + n - 1)) --n;
      live[q] = n;
      kept += n;
    }
    if (kept == live.size() * group) return;
    RowWeights compact(2 * kept, outputs, RowWeights::Unset{});
    int32_t* to = compact.words();
    for (size_t q = 0; q < live.size(); ++q) {
      to = std::copy(words + q * group * outputs, words + (q * group + live[q]) * outputs, to);
    }
    pairs_.emplace(std::move(compact));
    live_ = std::move(live);
  }
  // Kernel row of lane group q of a small-channel convolution.
  int64_t ky_of(int64_t q) const { return kernel_width_ == 0 ? 0 : q / kernel_width_; }

  const PairTile& tile() const { return kept_ != nullptr ? **kept_ : *own_; }

  std::optional<PairTile> own_;
  const std::optional<PairTile>* kept_ = nullptr;  // the caller's tile, when it keeps one
  std::optional<RowWeights> pairs_;                // unless WinogradInto reads the weight lanes
  const Lanes8* weight_ = nullptr;  // the weight lanes WinogradInto reads, where it does
  std::vector<size_t> addrs_;       // their entries of each kernel position
  std::vector<size_t> live_;        // pairs each group's run reads, where some are left out
  bool empty_ = true;
  bool is_small_ = false;
  int64_t merge_ = 0;
  int64_t kernel_width_ = 0;
  int64_t y_stride_ = 0;
  int64_t top_pad_ = 0;
  int64_t taps_ = 0;
  int64_t groups_ = 0;
  int64_t dy_ = 0;  // a small-channel convolution's rows and columns in the region's tile
  int64_t dx_ = 0;
  size_t half_ = 0;
  size_t inputs_ = 0;
  size_t run_count_ = 0;
  int64_t oh_ = 0;
  int64_t ow_ = 0;
  bool winograd_ = false;
  bool wide_ = false;
  bool parallel_ = false;
};

// The untraced form of a convolution that is not transposed, when every access lies inside the
// memories, the inputs fit 16 bits and each lane pair belongs to one kernel position: the input
// tile converted once (WholeTile), and every output row summed over all kernel positions in
// registers and written once. It leaves the accumulator words the step-by-step form leaves,
// since sums modulo 2^32 do not depend on their order. Returns false, having done nothing, for
// a convolution it does not take.
template <typename P, typename I>
bool WholeTileConvolution(const Memories& m, const I& i, DumpTransaction& trace, bool vertical,
                          int64_t merge, cpu::Isa isa = cpu::KernelIsa()) {
  if (trace.enabled()) return false;
  const std::optional<WholeTile> g = WholeTile::Of(m, i, vertical, merge);
  if (!g) return false;
  if (g->empty()) return true;
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t oh = i.output_height, ow = i.output_width;
  const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
  if (!g->parallel() && g->winograd()) {
    // Sums kept pixel by pixel, then set into or added to the rows, which follow each other.
    thread_local std::vector<int32_t> sums;
    if (sums.size() < static_cast<size_t>(oh * ow) * c_count) {
      sums.resize(static_cast<size_t>(oh * ow) * c_count);
    }
    g->WinogradInto(sums.data(), c_count, true, isa);
    AddPixelMajor(sums.data(), c_count, static_cast<size_t>(oh * ow), c_count, m.acc,
                  static_cast<size_t>(acc_row(0)), !i.accumulate, isa);
    return true;
  }
  const RowWeights& pairs = g->pairs();
  const size_t run_count = g->run_count();
  const size_t row_width = oh > 0 ? static_cast<size_t>(ow) : 0;
  // Narrow rows run two at a time (the accumulator rows, ow apart, never overlap).
  const bool two = TwoRowsAtOnce(row_width, pairs.count(), isa);
  const int64_t steps = two ? (oh + 1) / 2 : oh;
  const auto step_at = [&](int64_t step, std::vector<PairRun>& runs, std::vector<PairRun>& next) {
    if (!two) {
      g->Fill(step, runs.data());
      AccumulatePairRuns(pairs, runs.data(), run_count, row_width, m.acc,
                         static_cast<size_t>(acc_row(step)), c_count, !i.accumulate, isa);
      return;
    }
    const int64_t oy = 2 * step;
    const bool has_next = oy + 1 < oh;
    g->Fill(oy, runs.data());
    if (has_next) g->Fill(oy + 1, next.data());
    AccumulateTwoPairRuns(pairs, runs.data(), has_next ? next.data() : nullptr, run_count,
                          row_width, m.acc, static_cast<size_t>(acc_row(oy)),
                          has_next ? static_cast<size_t>(acc_row(oy + 1)) : 0, c_count,
                          !i.accumulate, isa);
  };
  // The rows are split statically: a team only while the machine has a CPU free for each thread.
  const int team = g->parallel() ? threads::BarrierTeam() : 1;
  if (team <= 1) {
    // One thread: no OpenMP region, whose start and end cost as much as a small convolution.
    std::vector<PairRun> runs(run_count);
    std::vector<PairRun> next(two ? run_count : 0);
    for (int64_t step = 0; step < steps; ++step) step_at(step, runs, next);
    return true;
  }
#pragma omp parallel num_threads(team)
  {
    std::vector<PairRun> runs(run_count);
    std::vector<PairRun> next(two ? run_count : 0);
#pragma omp for schedule(static)
    for (int64_t step = 0; step < steps; ++step) step_at(step, runs, next);
  }
  return true;
}

// A convolution that is not transposed, into the accumulator, step by step: the kernel
// positions one after the other, every output row at a time, tracing each row as it is
// written. A small-channel convolution (`is_small`) holds kernel position q in lane group q of
// `merge` lanes (the caller has checked `merge`) and applies all groups at once. `vertical` is
// the weight loading direction.
template <typename P, typename I>
void StepConvolution(const Memories& m, const I& i, DumpTransaction& trace, bool vertical,
                     int64_t merge) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t c = m.channels;
  const size_t data_depth = Depth(m.data);
  const size_t acc_depth = Depth(m.acc);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t ih = i.input_height, iw = i.input_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  std::vector<int32_t> weights(c_count * c_count);
  const auto data_at = [&](int64_t y, int64_t x) {
    return Addr(i.input_addr + y * i.input_stride + x);
  };
  const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
  // The gathered inputs of one output row, in 16 bits when they fit; the rows, when there are
  // any, have been checked.
  const size_t row_width = oh > 0 ? static_cast<size_t>(ow) : 0;
  const size_t padded_width = PaddedWidth(row_width);
  const bool narrow = NarrowInputs(zero_point);
  // X(ic, y, x): the input inside the tile, the zero point outside. gather_row puts lanes
  // from..to of input row y, at columns ox × x_stride + kx - left_pad of every output column
  // ox, at InputIndex(ic, ox) of x.
  const RowGather geometry{ow,          ih, iw, i.x_stride, i.left_pad, zero_point, i.signed_input,
                           padded_width};
  const auto row_at = [&](int64_t y) { return data_at(y, 0); };
  const auto gather_row = [&](int64_t y, int64_t kx, size_t from, size_t to, auto* x) {
    GatherRow(geometry, m.data, row_at, y, kx, from, to, x);
  };
  // The trace of one output row, column by column and lane by lane, as the writes happen.
  const auto trace_row = [&](int64_t oy) {
    for (int64_t ox = 0; ox < ow; ++ox) {
      const int64_t addr = acc_row(oy) + ox;
      for (size_t oc = 0; oc < c_count; ++oc) {
        trace.DoIt(static_cast<int32_t>(oc), static_cast<uint32_t>(addr),
                   m.acc[oc][static_cast<size_t>(addr)]);
      }
    }
  };
  // Rows reached from output row oy with kernel row ky: the data row inside the tile, and the
  // accumulator row.
  const auto check_rows = [&](int64_t oy, int64_t ky) {
    const int64_t y = oy * i.y_stride + ky - i.top_pad;
    if (y >= 0 && y < ih) P::Range("data memory", data_at(y, 0), iw, data_depth);
    P::Range("accumulator memory", acc_row(oy), ow, acc_depth);
  };
  // Without a trace the output rows are independent and run in parallel, when a kernel step
  // has enough work to pay for starting the threads (a tile of a few rows is faster alone,
  // above all on a loaded machine) and the machine has a CPU free for each thread (the rows are
  // split statically, so the region waits for its slowest thread).
  [[maybe_unused]] const int team =
      !trace.enabled() && oh > 1 &&
              oh * ow * static_cast<int64_t>(c_count * c_count) >= kParallelMacs
          ? threads::BarrierTeam()
          : 1;
  [[maybe_unused]] const bool parallel = team > 1;

  if (i.is_small) {
    GatherWeights<P>(m.weight, i.weight_addr, c_count, vertical, weights.data());
    const int64_t groups = c / merge;
    const size_t inputs = static_cast<size_t>(groups * merge);
    const auto ky_of = [&](int64_t q) { return i.kernel_width == 0 ? 0 : q / i.kernel_width; };
    const auto kx_of = [&](int64_t q) { return i.kernel_width == 0 ? 0 : q % i.kernel_width; };
    const RowWeights pairs(weights.data(), c_count, inputs, c_count);
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t q = 0; q < groups; ++q) check_rows(oy, ky_of(q));
      // Without a whole group the rows are still written.
      if (groups == 0) P::Range("accumulator memory", acc_row(oy), ow, acc_depth);
    }
#pragma omp parallel if (parallel) num_threads(team)
    {
      std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
      std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
      std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
      for (int64_t oy = 0; oy < oh; ++oy) {
        const auto step = [&](auto* x) {
          for (int64_t q = 0; q < groups; ++q) {
            gather_row(oy * i.y_stride + ky_of(q) - i.top_pad, kx_of(q),
                       static_cast<size_t>(q * merge), static_cast<size_t>(q * merge + merge), x);
          }
          AccumulateRow(weights.data(), c_count, inputs, x, row_width, m.acc,
                        static_cast<size_t>(acc_row(oy)), c_count, !i.accumulate, sum.data(),
                        cpu::KernelIsa(), &pairs);
        };
        if (narrow) {
          step(x16.data());
        } else {
          step(x32.data());
        }
        if (trace.enabled()) trace_row(oy);
      }
    }
    return;
  }

  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx = 0; kx < i.kernel_width; ++kx) {
      GatherWeights<P>(m.weight, Addr(i.weight_addr + (ky * i.kernel_width + kx) * c), c_count,
                       vertical, weights.data());
      for (int64_t oy = 0; oy < oh; ++oy) check_rows(oy, ky);
      const bool first = ky == 0 && kx == 0 && !i.accumulate;
      const RowWeights pairs(weights.data(), c_count, c_count, c_count);
#pragma omp parallel if (parallel) num_threads(team)
      {
        std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
        std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
        std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
        for (int64_t oy = 0; oy < oh; ++oy) {
          const auto step = [&](auto* x) {
            gather_row(oy * i.y_stride + ky - i.top_pad, kx, 0, c_count, x);
            AccumulateRow(weights.data(), c_count, c_count, x, row_width, m.acc,
                          static_cast<size_t>(acc_row(oy)), c_count, first, sum.data(),
                          cpu::KernelIsa(), &pairs);
          };
          if (narrow) {
            step(x16.data());
          } else {
            step(x32.data());
          }
          if (trace.enabled()) trace_row(oy);
        }
      }
    }
  }
}

// A convolution that is not transposed: the whole-tile form where it applies, else step by step.
template <typename P, typename I>
void Convolution(const Memories& m, const I& i, DumpTransaction& trace, bool vertical,
                 int64_t merge) {
  if (WholeTileConvolution<P>(m, i, trace, vertical, merge)) return;
  StepConvolution<P>(m, i, trace, vertical, merge);
}

// A depthwise convolution: lane n of the input with lane n of the weights into lane n of the
// accumulator. The unit reads at most six taps of a kernel row per pass.
template <typename P, typename I>
void DepthwiseConv(const Memories& m, const I& i, DumpTransaction& trace) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const size_t data_depth = Depth(m.data);
  const size_t acc_depth = Depth(m.acc);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t kw = i.kernel_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx0 = 0; kx0 < kw; kx0 += 6) {
      const int64_t kx1 = std::min(kx0 + 6, kw);
      const int64_t w_addr = Addr(i.weight_addr + ky * kw + kx0);
      P::Range("weight memory", w_addr, kx1 - kx0, Depth(m.weight));
      for (int64_t oy = 0; oy < oh; ++oy) {
        const int64_t y = oy * i.y_stride + ky - i.top_pad;
        const bool row_inside = y >= 0 && y < i.input_height;
        if (row_inside) {
          P::Range("data memory", Addr(i.input_addr + y * i.input_stride), i.input_width,
                   data_depth);
        }
        const int64_t acc_row = Addr(i.output_addr + oy * ow);
        P::Range("accumulator memory", acc_row, ow, acc_depth);
        for (int64_t ox = 0; ox < ow; ++ox) {
          const size_t target = static_cast<size_t>(acc_row + ox);
          for (size_t n = 0; n < c_count; ++n) {
            int32_t& acc = m.acc[n][target];
            for (int64_t kx = kx0; kx < kx1; ++kx) {
              const int64_t x = ox * i.x_stride + kx - i.left_pad;
              const int32_t wt =
                  static_cast<int8_t>(m.weight[n][static_cast<size_t>(w_addr + kx - kx0)]);
              const int32_t in = row_inside && x >= 0 && x < i.input_width
                                     ? Byte(m.data[n][static_cast<size_t>(
                                                Addr(i.input_addr + y * i.input_stride + x))],
                                            i.signed_input)
                                     : zero_point;
              const int64_t product = int64_t{wt} * in;
              acc = !i.accumulate && ky == 0 && kx == 0 ? Wrap32(product)
                                                        : Wrap32(int64_t{acc} + product);
            }
          }
        }
      }
      if (!trace.enabled()) continue;
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          const int64_t addr = Addr(i.output_addr + oy * ow) + ox;
          for (size_t n = 0; n < c_count; ++n) {
            trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(addr),
                       m.acc[n][static_cast<size_t>(addr)]);
          }
        }
      }
    }
  }
}

// A tile from the external data buffer into data memory, after the caller's checks of the
// reference. Pixel (h, w) reads its first `tile_depth` channels, lane ch taking channel ch (or
// ch mod `merge` when the load duplicates; the caller has checked `merge`) and 0 past the
// depth. `compare(h, w, ch, value, n)` compares the lanes below the depth, n counting them.
template <typename P, typename I, typename Compare>
void LoadTile(const Memories& m, const I& i, DumpTransaction& trace, int64_t merge, bool compare,
              Compare compare_value) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t c = m.channels;
  const int64_t depth = i.tile_depth;
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  // The external bytes one pixel reads: its first `depth` channels, at most one per lane (or
  // per lane of a merge group).
  const int64_t reads = std::min(depth, i.duplicate ? std::min(c, merge) : c);
  int64_t n = 0;
  // Without a trace or a comparison, a row whose reads all lie inside the buffer and whose
  // copies do not overlap is copied lane by lane.
  const bool by_lanes = !trace.enabled() && !compare;
  std::vector<int64_t> bases(by_lanes ? static_cast<size_t>(i.tile_width) : 0);
  std::vector<const uint8_t*> pixels(bases.size());
  std::vector<uint8_t*> lanes(by_lanes ? c_count : 0);
  std::vector<int64_t> rows(i.local_addr.size());
  for (int64_t h = 0; h < i.tile_height; ++h) {
    for (uint32_t o : i.local_addr) {
      P::Range("data memory", Addr(o + h * row_step), i.tile_width, Depth(m.data));
    }
    if (by_lanes) {
      bool inside = true;
      for (int64_t w = 0; w < i.tile_width; ++w) {
        bases[static_cast<size_t>(w)] = Addr((h * i.stride + w) * depth + i.ddr_offset);
        inside = inside && InRange(bases[static_cast<size_t>(w)], reads, m.data_buffer.size());
      }
      for (size_t k = 0; k < rows.size(); ++k) rows[k] = Addr(i.local_addr[k] + h * row_step);
      if (inside && SameOrApart(rows, i.tile_width)) {
        // The channels every pixel reads, channel ch into lane ch: the lanes below `reads`
        // take channel ch whether the load duplicates or not.
        const auto direct = static_cast<size_t>(reads);
        for (size_t w = 0; w < pixels.size(); ++w) pixels[w] = m.data_buffer.data() + bases[w];
        for (const int64_t row : rows) {
          for (size_t ch = 0; ch < direct; ++ch) lanes[ch] = m.data[ch].data() + row;
          TransposeBytes(pixels.data(), pixels.size(), direct, lanes.data());
        }
        // A duplicated lane holds the row of lane ch mod merge, which lies below `reads` where
        // it is inside the depth; the places are the same or apart, so that row is whole.
        for (size_t ch = direct; ch < c_count; ++ch) {
          const int64_t g =
              i.duplicate ? static_cast<int64_t>(ch) % merge : static_cast<int64_t>(ch);
          for (const int64_t row : rows) {
            uint8_t* dst = m.data[ch].data() + row;
            if (g >= depth) {
              std::fill(dst, dst + i.tile_width, uint8_t{0});
              continue;
            }
            const uint8_t* src = m.data[static_cast<size_t>(g)].data() + row;
            std::copy(src, src + i.tile_width, dst);
          }
        }
        continue;
      }
    }
    for (int64_t w = 0; w < i.tile_width; ++w) {
      const int64_t base = Addr((h * i.stride + w) * depth + i.ddr_offset);
      P::Range("external data buffer", base, reads, m.data_buffer.size());
      for (size_t ch = 0; ch < c_count; ++ch) {
        const int64_t g = i.duplicate ? static_cast<int64_t>(ch) % merge : static_cast<int64_t>(ch);
        const uint8_t value = g < depth ? m.data_buffer[static_cast<size_t>(base + g)] : 0;
        if (compare && static_cast<int64_t>(ch) < depth) {
          compare_value(h, w, static_cast<int64_t>(ch), value, n);
          ++n;
        }
        for (uint32_t o : i.local_addr) {
          m.data[ch][static_cast<size_t>(Addr(o + h * row_step) + w)] = value;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(h * row_step + w),
                     int32_t{value});
        }
      }
    }
  }
}

// A tile from data memory into the external data buffer, always C bytes per pixel there. The
// trace names each element by its data-memory address (`trace_local`) or by its place in the
// tile.
template <typename P, typename I>
void StoreTile(const Memories& m, const I& i, DumpTransaction& trace, bool trace_local) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t c = m.channels;
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  std::vector<const uint8_t*> lanes(c_count);
  std::vector<uint8_t*> pixels(static_cast<size_t>(i.tile_width));
  for (int64_t r = 0; r < i.tile_height; ++r) {
    const int64_t row = Addr(i.local_addr + r * row_step);
    P::Range("data memory", row, i.tile_width, Depth(m.data));
    // Without a trace, a row whose pixels all lie inside the buffer is copied pixel by pixel
    // from the lanes at once (the pixels of a row do not overlap).
    bool inside = !trace.enabled();
    for (int64_t x = 0; x < i.tile_width && inside; ++x) {
      inside = InRange(Addr(c * (r * i.stride + x) + i.ddr_offset), c, m.data_buffer.size());
    }
    if (inside) {
      for (size_t n = 0; n < c_count; ++n) lanes[n] = m.data[n].data() + row;
      for (size_t x = 0; x < pixels.size(); ++x) {
        pixels[x] = m.data_buffer.data() +
                    Addr(c * (r * i.stride + static_cast<int64_t>(x)) + i.ddr_offset);
      }
      TransposeBytes(lanes.data(), c_count, pixels.size(), pixels.data());
      continue;
    }
    for (int64_t x = 0; x < i.tile_width; ++x) {
      const int64_t out = Addr(c * (r * i.stride + x) + i.ddr_offset);
      P::Range("external data buffer", out, c, m.data_buffer.size());
      for (size_t n = 0; n < c_count; ++n) {
        const uint8_t byte = m.data[n][static_cast<size_t>(row + x)];
        m.data_buffer[static_cast<size_t>(out) + n] = byte;
        if (trace.enabled()) {
          const int64_t at = trace_local ? row + x : r * i.tile_width + x;
          trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(at), byte);
        }
      }
    }
  }
}

// `count` weight words per lane from the external weight buffer into weight memory.
template <typename P, typename I>
void LoadWeight(const Memories& m, const I& i, DumpTransaction& trace) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t c = m.channels;
  for (uint32_t o : i.dest_addr) P::Range("weight memory", o, i.count, Depth(m.weight));
  // Without a trace, when every word lies inside the buffer and the copies do not overlap, lane
  // by lane.
  bool inside = !trace.enabled() && SameOrApart(i.dest_addr, i.count);
  // Words whose addresses do not pass 32 bits lie at one pitch from each other, the last one the
  // furthest: they lie inside the buffer where it does.
  const int64_t end = int64_t{i.ddr_offset} + c * i.count;
  const bool unwrapped = i.count > 0 && end == Addr(end);
  if (unwrapped) {
    inside = inside && InRange(i.ddr_offset, c * i.count, m.weight_buffer.size());
  }
  for (int64_t k = 0; k < i.count && inside && !unwrapped; ++k) {
    inside = InRange(Addr(c * k + i.ddr_offset), c, m.weight_buffer.size());
  }
  if (inside) {
    // Unwrapped, blocks of 16 words of 16 lanes at once into the first place, and each other
    // place (the same as the first or apart from it) a copy of the first.
    if (unwrapped) {
      if (i.dest_addr.empty()) return;
      const auto count = static_cast<size_t>(i.count);
      const uint32_t first = i.dest_addr[0];
      RowsIntoLanes(m.weight_buffer.data() + i.ddr_offset, c_count, count, c_count, m.weight.data(),
                    first);
      for (uint32_t o : i.dest_addr) {
        if (o == first) continue;
        for (size_t n = 0; n < c_count; ++n) {
          std::memcpy(m.weight[n].data() + o, m.weight[n].data() + first, count);
        }
      }
      return;
    }
    for (size_t n = 0; n < c_count; ++n) {
      for (uint32_t o : i.dest_addr) {
        uint8_t* dst = m.weight[n].data() + o;
        const uint8_t* src = m.weight_buffer.data() + n;
        for (int64_t k = 0; k < i.count; ++k) dst[k] = src[Addr(c * k + i.ddr_offset)];
      }
    }
    return;
  }
  for (int64_t k = 0; k < i.count; ++k) {
    const int64_t in = Addr(c * k + i.ddr_offset);
    P::Range("external weight buffer", in, c, m.weight_buffer.size());
    for (size_t n = 0; n < c_count; ++n) {
      const uint8_t byte = m.weight_buffer[static_cast<size_t>(in) + n];
      for (uint32_t o : i.dest_addr) m.weight[n][size_t{o} + static_cast<size_t>(k)] = byte;
      if (trace.enabled()) trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(k), byte);
    }
  }
}

// The tables ScaleRows reads, from an activation state's three arrays per dimension: the
// source coordinate pairs, the weights and the shifts.
template <typename Sources, typename Weights, typename Shifts>
struct ScaleTables {
  const Sources& sources;
  const Weights& weights;
  const Shifts& shifts;
  std::pair<int16_t, int16_t> source(size_t d, size_t k) const { return sources[d][k]; }
  int16_t weight(size_t d, size_t k) const { return weights[d][k]; }
  int32_t shift(size_t d, size_t k) const { return shifts[d][k]; }
};
template <typename Sources, typename Weights, typename Shifts>
ScaleTables(const Sources&, const Weights&, const Shifts&) -> ScaleTables<Sources, Weights, Shifts>;

// The bilinear scaling of a RunScale whose tables the caller has checked: output (y, x) of
// every lane from the four input pixels of row table entry y and column table entry x, each
// step the rounded step from a towards b by weight × 2^-15, scaled up by 2^shift. `t` gives
// entry k of dimension d (0 the columns, 1 the rows): source(d, k) (the two coordinates),
// weight(d, k) and shift(d, k). `check(y, x, lane, value, n)` sees each value before it is
// written, n counting them.
template <typename P, typename I, typename Tables, typename Check>
void ScaleRows(const Memories& m, const I& i, DumpTransaction& trace, const Tables& t,
               Check check) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const int64_t h_count = i.output_height;
  const int64_t w_count = i.output_width;
  const auto lerp = [](int32_t a, int32_t b, int16_t weight, int32_t shift) {
    const int64_t step = int64_t{Wrap32(int64_t{b - a} * weight)} + (int64_t{1} << (14 - shift));
    return static_cast<int32_t>(a + (step >> (15 - shift)));
  };
  const size_t depth = Depth(m.data);
  const auto pixel = [&](int32_t r, int32_t k) {
    const int64_t a = Addr(i.input_addr + int64_t{r} * i.input_stride + k);
    P::Range("data memory", a, 1, depth);
    return static_cast<size_t>(a);
  };
  int64_t n = 0;
  for (int64_t y = 0; y < h_count; ++y) {
    for (uint32_t o : i.output_addr) P::Range("data memory", Addr(o + y * w_count), w_count, depth);
    const auto [r0, r1] = t.source(1, static_cast<size_t>(y));
    const int16_t wy = t.weight(1, static_cast<size_t>(y));
    const int32_t sy = t.shift(1, static_cast<size_t>(y));
    for (int64_t x = 0; x < w_count; ++x) {
      const auto [c0, c1] = t.source(0, static_cast<size_t>(x));
      const int16_t wx = t.weight(0, static_cast<size_t>(x));
      const int32_t sx = t.shift(0, static_cast<size_t>(x));
      const size_t pa = pixel(r0, c0), pb = pixel(r0, c1), pc = pixel(r1, c0), pd = pixel(r1, c1);
      for (size_t ch = 0; ch < c_count; ++ch, ++n) {
        const std::vector<uint8_t>& lane = m.data[ch];
        const int32_t top =
            lerp(Byte(lane[pa], i.signed_input), Byte(lane[pb], i.signed_input), wx, sx);
        const int32_t bottom =
            lerp(Byte(lane[pc], i.signed_input), Byte(lane[pd], i.signed_input), wx, sx);
        const int32_t value = lerp(top, bottom, wy, sy);
        const int32_t out =
            i.signed_input ? std::clamp(value, -128, 127) : std::clamp(value, 0, 255);
        check(y, x, static_cast<int64_t>(ch), out, n);
        const uint8_t byte = static_cast<uint8_t>(out);
        for (uint32_t o : i.output_addr) {
          m.data[ch][static_cast<size_t>(Addr(o + y * w_count) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(y * w_count + x), byte);
        }
      }
    }
  }
}

// The most entries of a max pooling's table of reads (TapsOfPool): records come from artifact
// bytes, and a larger pooling runs pixel by pixel.
constexpr uint64_t kMaxPoolTaps = uint64_t{1} << 20;

// The reads of a max pooling `i` over data memory of `depth` entries, when every one of them
// and every output row lies inside the memory: for output pixel p (row by row), whether its
// window reaches past the input (the pad value joins its maximum) and its inside entries,
// taps[first[p]] to taps[first[p + 1] - 1]; output row y of output o at rows[o × height + y].
// Empty when any does not, or when the table would pass kMaxPoolTaps entries.
struct PoolTaps {
  std::vector<uint8_t> padded;
  std::vector<size_t> first;
  std::vector<size_t> taps;
  std::vector<size_t> rows;
};

template <typename I>
std::optional<PoolTaps> TapsOfPool(const I& i, size_t depth) {
  const uint64_t pixels = uint64_t{i.output_height} * i.output_width;
  const uint64_t window = uint64_t{i.pool_height} * i.pool_width;
  if (pixels > kMaxPoolTaps || window > kMaxPoolTaps || pixels * window > kMaxPoolTaps ||
      uint64_t{i.output_height} * i.output_addr.size() > kMaxPoolTaps) {
    return std::nullopt;
  }
  const int64_t oh = i.output_height, ow = i.output_width;
  PoolTaps t;
  for (uint32_t o : i.output_addr) {
    for (int64_t y = 0; y < oh; ++y) {
      const int64_t row = Addr(o + y * ow);
      if (!InRange(row, ow, depth)) return std::nullopt;
      t.rows.push_back(static_cast<size_t>(row));
    }
  }
  t.padded.reserve(pixels);
  t.first.reserve(pixels + 1);
  t.taps.reserve(pixels * window);
  for (int64_t y = 0; y < oh; ++y) {
    for (int64_t x = 0; x < ow; ++x) {
      t.first.push_back(t.taps.size());
      bool padded = false;
      for (int64_t l = 0; l < int64_t{i.pool_height}; ++l) {
        const int64_t in_y = y * i.y_stride + l - i.top_pad;
        const int64_t m0 = x * i.x_stride - i.left_pad;
        for (int64_t k = m0; k < m0 + int64_t{i.pool_width}; ++k) {
          if (!(in_y >= 0 && in_y < i.input_height && k >= 0 && k < i.input_width)) {
            padded = true;
            continue;
          }
          const int64_t a = Addr(i.input_addr + in_y * i.input_stride + k);
          if (!InRange(a, 1, depth)) return std::nullopt;
          t.taps.push_back(static_cast<size_t>(a));
        }
      }
      t.padded.push_back(padded);
    }
  }
  t.first.push_back(t.taps.size());
  return t;
}

// Max pooling of one lane over the taps: each output pixel's reads, then its writes, in the
// order of the pixels.
template <typename Value>
void PoolLane(const PoolTaps& t, size_t outputs, size_t oh, size_t ow, int32_t start, int32_t pad,
              uint8_t* lane) {
  const size_t* taps = t.taps.data();
  size_t p = 0;
  for (size_t y = 0; y < oh; ++y) {
    for (size_t x = 0; x < ow; ++x, ++p) {
      int32_t best = t.padded[p] ? std::max(start, pad) : start;
      for (size_t n = t.first[p]; n < t.first[p + 1]; ++n) {
        best = std::max(best, int32_t{static_cast<Value>(lane[taps[n]])});
      }
      const uint8_t byte = static_cast<uint8_t>(best);
      for (size_t o = 0; o < outputs; ++o) lane[t.rows[o * oh + y] + x] = byte;
    }
  }
}

// Max pooling over data memory, the pad value outside the input. Untraced, and when every read
// and write lies inside the memory, lane by lane: a lane's outputs read only that lane, so each
// lane's reads and writes in the order of the pixels leave the same bytes; where no output is
// read, in the separable form (separable_max_pool.h), whose addresses are those of the
// pixel-by-pixel form as none passes the memory's depth.
template <typename P, typename I>
void RunMaxPool(const Memories& m, const I& i, DumpTransaction& trace) {
  const size_t c_count = static_cast<size_t>(m.channels);
  const size_t depth = Depth(m.data);
  const int32_t start = i.signed_input ? -128 : 0;
  const int32_t pad = Byte(static_cast<uint8_t>(i.pad_value & 0xff), i.signed_input);
  if (!trace.enabled() && c_count <= m.data.size()) {
    if (max_pool::Separable(i)) {
      const max_pool::Footprint f = max_pool::FootprintOf(i);
      if (f.write_last < static_cast<int64_t>(depth) &&
          (!f.reads || f.read_last < static_cast<int64_t>(depth))) {
        max_pool::PoolSeparable(i, m.data, c_count);
        return;
      }
    }
    if (const std::optional<PoolTaps> taps = TapsOfPool(i, depth)) {
      const size_t oh = i.output_height, ow = i.output_width;
      for (size_t ch = 0; ch < c_count; ++ch) {
        if (i.signed_input) {
          PoolLane<int8_t>(*taps, i.output_addr.size(), oh, ow, start, pad, m.data[ch].data());
        } else {
          PoolLane<uint8_t>(*taps, i.output_addr.size(), oh, ow, start, pad, m.data[ch].data());
        }
      }
      return;
    }
  }
  std::vector<int32_t> best(c_count);
  for (int64_t y = 0; y < int64_t{i.output_height}; ++y) {
    for (uint32_t o : i.output_addr) {
      P::Range("data memory", Addr(o + y * int64_t{i.output_width}), i.output_width, depth);
    }
    for (int64_t x = 0; x < int64_t{i.output_width}; ++x) {
      std::fill(best.begin(), best.end(), start);
      for (int64_t l = 0; l < int64_t{i.pool_height}; ++l) {
        const int64_t in_y = y * i.y_stride + l - i.top_pad;
        const int64_t m0 = x * i.x_stride - i.left_pad;
        for (int64_t k = m0; k < m0 + int64_t{i.pool_width}; ++k) {
          const bool inside = in_y >= 0 && in_y < i.input_height && k >= 0 && k < i.input_width;
          if (!inside) {
            for (int32_t& b : best) b = std::max(b, pad);
            continue;
          }
          const int64_t a = Addr(i.input_addr + in_y * i.input_stride + k);
          P::Range("data memory", a, 1, depth);
          for (size_t ch = 0; ch < c_count; ++ch) {
            best[ch] = std::max(best[ch], Byte(m.data[ch][static_cast<size_t>(a)], i.signed_input));
          }
        }
      }
      for (size_t ch = 0; ch < c_count; ++ch) {
        const uint8_t byte = static_cast<uint8_t>(best[ch]);
        for (uint32_t o : i.output_addr) {
          m.data[ch][static_cast<size_t>(Addr(o + y * int64_t{i.output_width}) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(y * i.output_width + x), byte);
        }
      }
    }
  }
}

// The memories and external buffers of a frame simulator `s` (simulator_frame.h).
template <typename S>
Memories MemoriesOf(S& s) {
  return {s.data_mem(),    s.weight_mem(),    s.acc_mem(),
          s.data_buffer(), s.weight_buffer(), s.arch().channels};
}

// The step of a record kind that both generations take alike, on the memories of `s` with the
// transaction trace of `unit`, through check policy P. `R` names the generation's record types
// DepthwiseConv, StoreTile, LoadWeight and RunMaxPool, and kStoreTracesLocal (a stored tile's
// trace names each element by its data-memory address rather than its place in the tile).
template <typename P, typename R, typename S, typename Unit, typename I>
void SharedStep(S& s, const Unit& unit, const I& i) {
  DumpTransaction trace = s.Transactions(unit);
  if constexpr (std::is_same_v<I, typename R::DepthwiseConv>) {
    DepthwiseConv<P>(MemoriesOf(s), i, trace);
  } else if constexpr (std::is_same_v<I, typename R::StoreTile>) {
    StoreTile<P>(MemoriesOf(s), i, trace, R::kStoreTracesLocal);
  } else if constexpr (std::is_same_v<I, typename R::LoadWeight>) {
    LoadWeight<P>(MemoriesOf(s), i, trace);
  } else {
    static_assert(std::is_same_v<I, typename R::RunMaxPool>,
                  "a record kind that neither the model nor the frame steps");
    RunMaxPool<P>(MemoriesOf(s), i, trace);
  }
}

// The functional step of one completed instruction `record` (its `instruction` variant and
// `location`) on `unit`: the model's own Execute where it declares one for the record's kind,
// given the record's location where it takes one (a Convolution also its trace switch, on), and
// SharedStep<P, R> for every other kind. A model thus declares only the steps that differ.
template <typename P, typename R, typename S, typename Unit, typename Record>
void Apply(S& s, const Unit& unit, const Record& record) {
  std::visit(
      [&](const auto& i) {
        if constexpr (requires { s.Execute(unit, i, record.location, false); }) {
          s.Execute(unit, i, record.location, false);
        } else if constexpr (requires { s.Execute(unit, i, record.location); }) {
          s.Execute(unit, i, record.location);
        } else if constexpr (requires { s.Execute(unit, i); }) {
          s.Execute(unit, i);
        } else {
          SharedStep<P, R>(s, unit, i);
        }
      },
      record.instruction);
}

}  // namespace nyra::sim::model
