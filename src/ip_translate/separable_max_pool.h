// The max pooling of the int8 simulators in its separable form: each output row takes the
// maximum of its window's rows column by column, then each output the maximum of its window's
// columns, sixteen outputs a vector at column strides 1 and 2. It serves every generation whose
// pooling record has the common fields (output_addr, the heights, widths, pads, strides,
// pad_value and signed_input) over lanes of data memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nyra::sim::max_pool {

// The bytes of one lane that a pooling reads and writes, both as closed address ranges (one that
// reads nothing has `reads` false). The record has at least one output row, column and address.
struct Footprint {
  bool reads = false;
  int64_t read_first = 0, read_last = 0, write_first = 0, write_last = 0;
};

template <typename I>
Footprint FootprintOf(const I& m) {
  Footprint f;
  const int64_t g_first = std::max<int64_t>(0, -int64_t{m.top_pad});
  const int64_t g_last = std::min<int64_t>(
      int64_t{m.output_height - 1} * m.y_stride + m.pool_height - 1 - int64_t{m.top_pad},
      int64_t{m.input_height} - 1);
  const int64_t c_first = std::max<int64_t>(0, -int64_t{m.left_pad});
  const int64_t c_last = std::min<int64_t>(
      int64_t{m.output_width - 1} * m.x_stride + m.pool_width - 1 - int64_t{m.left_pad},
      int64_t{m.input_width} - 1);
  f.reads = g_first <= g_last && c_first <= c_last;
  f.read_first = int64_t{m.input_addr} + int64_t{m.input_stride} * g_first + c_first;
  f.read_last = int64_t{m.input_addr} + int64_t{m.input_stride} * g_last + c_last;
  const auto [low, high] = std::minmax_element(m.output_addr.begin(), m.output_addr.end());
  f.write_first = *low;
  f.write_last = int64_t{*high} + int64_t{m.output_height} * m.output_width - 1;
  return f;
}

// Whether the separable form leaves the bytes of the position-by-position form for a pooling
// whose every read and write lies inside the lanes: it has outputs and a window of rows and
// columns (an empty window leaves the floor), a window row of keys far below any tile's width
// would not be that large, and its outputs lie apart from every byte it reads (a later
// position never reads an earlier one's output).
template <typename I>
bool Separable(const I& m) {
  if (m.output_height == 0 || m.output_width == 0 || m.output_addr.empty() || m.pool_height == 0 ||
      m.pool_width == 0 ||
      int64_t{m.output_width - 1} * m.x_stride + m.pool_width >= (int64_t{1} << 20)) {
    return false;
  }
  const Footprint f = FootprintOf(m);
  return !f.reads || f.write_last < f.read_first || f.write_first > f.read_last;
}

// The element-wise maximum of `n` keys, in place.
inline void MaxKeysInto(uint8_t* keys, const uint8_t* row, uint8_t flip, size_t n) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
  for (; i + 16 <= n; i += 16) {
    const __m128i r = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), f);
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + i), _mm_max_epu8(k, r));
  }
#endif
  for (; i < n; ++i) keys[i] = std::max(keys[i], static_cast<uint8_t>(row[i] ^ flip));
}

// keys = the keys of `n` bytes of a row.
inline void KeysOf(uint8_t* keys, const uint8_t* row, uint8_t flip, size_t n) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
  for (; i + 16 <= n; i += 16) {
    const __m128i r = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + i), r);
  }
#endif
  for (; i < n; ++i) keys[i] = static_cast<uint8_t>(row[i] ^ flip);
}

// Bytes past the last window that WindowMaxima may read, and past the last output it may write.
constexpr size_t kWindowSlack = 32;

#if defined(__x86_64__)
// out[x] = the largest of keys[x × stride + j] for j below pool_width, of every x below
// `count`, for a stride of 1 or 2: sixteen outputs a block, each window's keys taken from one
// load per j (at a stride of 2, the even bytes of two). The last block may read kWindowSlack
// keys past the last window and write 16 outputs past the last; those never land in memory.
inline void WindowMaxima(const uint8_t* keys, uint32_t stride, uint32_t pool_width, uint32_t count,
                         uint8_t flip, uint8_t* out) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
  for (size_t x = 0; x < count; x += 16) {
    __m128i best = _mm_setzero_si128();
    for (uint32_t j = 0; j < pool_width; ++j) {
      const uint8_t* at = keys + x * stride + j;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      if (stride == 2) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        v = _mm_packus_epi16(_mm_and_si128(v, low_bytes), _mm_and_si128(next, low_bytes));
      }
      best = _mm_max_epu8(best, v);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_xor_si128(best, f));
  }
}
#endif

// The pooling `m` that Separable takes and whose every read and write lies inside lanes
// 0..channels - 1 of `data_mem`, untraced. Bytes compare as keys that order as their values
// (signed bytes with the sign bit flipped), and the pad takes part wherever a window leaves
// the input. No output is read, so the order of the work leaves every byte as the
// position-by-position form does; the outputs are written in its order, so outputs that
// overlap keep the later position.
template <typename I, typename Lanes>
void PoolSeparable(const I& m, Lanes& data_mem, size_t channels) {
  const uint8_t flip = m.signed_input ? 0x80 : 0x00;
  const auto pad_key = static_cast<uint8_t>((m.pad_value & 0xFFu) ^ flip);
  const int64_t c0 = -int64_t{m.left_pad};
  const auto columns = static_cast<size_t>(int64_t{m.output_width - 1} * m.x_stride + m.pool_width);
  // The window columns inside the input, as indices into the column keys.
  const int64_t inside_first = std::max<int64_t>(0, c0);
  const int64_t inside_end = std::min<int64_t>(m.input_width, c0 + static_cast<int64_t>(columns));
  const size_t positions = size_t{m.output_height} * m.output_width;
  // Past the columns and the positions, the slack of the sixteen-output blocks.
#if defined(__x86_64__)
  const bool blocks = m.x_stride == 1 || m.x_stride == 2;
#else
  const bool blocks = false;
#endif
  // The columns outside the input (and the slack) hold the pad's key in every row; the rows
  // write only the columns inside.
  std::vector<uint8_t> keys(columns + (blocks ? kWindowSlack : 0), pad_key);
  std::vector<uint8_t> results(positions + (blocks ? 16 : 0));
  for (size_t i = 0; i < channels; ++i) {
    uint8_t* lane = data_mem[i].data();
    for (uint32_t y = 0; y < m.output_height; ++y) {
      const int64_t g0 = int64_t{y} * m.y_stride - int64_t{m.top_pad};
      const int64_t g1 = g0 + m.pool_height;
      const bool pads = g0 < 0 || g1 > m.input_height;
      if (inside_first < inside_end) {
        uint8_t* inside = keys.data() + (inside_first - c0);
        const auto n = static_cast<size_t>(inside_end - inside_first);
        const auto row = [&](int64_t g) {
          return lane + m.input_addr + int64_t{m.input_stride} * g + inside_first;
        };
        int64_t g = std::max<int64_t>(g0, 0);
        const int64_t end = std::min<int64_t>(g1, m.input_height);
        // The pad's key where the window leaves the input, else the first row's keys (the
        // window keeps inside the input, so it has a first row).
        if (pads) {
          std::fill_n(inside, n, pad_key);
        } else {
          KeysOf(inside, row(g++), flip, n);
        }
        for (; g < end; ++g) MaxKeysInto(inside, row(g), flip, n);
      }
      uint8_t* out = results.data() + size_t{y} * m.output_width;
#if defined(__x86_64__)
      if (blocks) {
        WindowMaxima(keys.data(), m.x_stride, m.pool_width, m.output_width, flip, out);
        continue;
      }
#endif
      for (uint32_t x = 0; x < m.output_width; ++x) {
        const uint8_t* window = keys.data() + size_t{x} * m.x_stride;
        uint8_t best = window[0];
        for (uint32_t j = 1; j < m.pool_width; ++j) best = std::max(best, window[j]);
        out[x] = best ^ flip;
      }
    }
    if (m.output_addr.size() == 1) {
      std::memcpy(lane + m.output_addr[0], results.data(), positions);
    } else {
      for (size_t p = 0; p < positions; ++p) {
        for (const uint32_t a : m.output_addr) lane[a + p] = results[p];
      }
    }
  }
}

}  // namespace nyra::sim::max_pool
