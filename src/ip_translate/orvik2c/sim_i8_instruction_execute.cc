// The int8 convolution models. Each runs a fast form, which gathers one tap's weight matrix and
// the inputs into flat arrays, when the whole footprint of the instruction lies inside the
// memories, and otherwise the element-by-element form with checked accesses, which throws where
// the first access falls outside. Both give the same words. The plain and small-channel fast
// forms write no trace: a traced instruction runs their element-by-element form, which writes
// the trace word by word.
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"

#include <emmintrin.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/functional_model_frame.h"
#include "ip_translate/lane_convolution.h"
#include "ip_translate/lane_winograd.h"
#include "ip_translate/lane_winograd4.h"
#include "ip_translate/orvik2c/int16_dot.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// The 32-bit value of a data byte.
uint32_t InputValue(uint8_t byte, bool is_signed) {
  return is_signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)))
                   : uint32_t{byte};
}

uint32_t Mul(int8_t weight, uint32_t input) {
  return static_cast<uint32_t>(static_cast<int32_t>(weight)) * input;
}

bool Vertical(const axo::Arch& arch) {
  return arch.weight_loading_direction == axo::Arch::Vertical;
}

// (bank, index) of weight (n, c) in a tap's block.
struct WeightPlace {
  uint32_t bank;
  uint32_t index;
};
WeightPlace Place(bool vertical, uint32_t n, uint32_t c) {
  return vertical ? WeightPlace{n, c} : WeightPlace{c, n};
}

// The fast forms hold weights and inputs as 16-bit values for MatVecAdd16: a data byte always
// fits, and so does a zero point between -2^15 and 2^15 - 1 (read as a signed 32-bit value); a
// larger one sends the instruction through the checked form.
int16_t Input16(uint8_t byte, bool is_signed) {
  return is_signed ? int16_t{static_cast<int8_t>(byte)} : int16_t{byte};
}

bool ZeroPointFits16(uint32_t zero_point) {
  const auto v = static_cast<int32_t>(zero_point);
  return v >= INT16_MIN && v <= INT16_MAX;
}

// Stores `value` (set) or adds it, and traces the word now stored.
template <bool kChecked>
void Update(AccMemory& acc, uint32_t bank, uint32_t addr, uint32_t value, bool set,
            DumpTransaction* log) {
  int32_t& word = LaneAt<kChecked>(acc, bank, addr);
  word = static_cast<int32_t>(set ? value : static_cast<uint32_t>(word) + value);
  if (log != nullptr) log->DoIt(static_cast<int>(bank), addr, word, Target::Acc);
}

// Whether the position (y, x) lies inside the input tile.
bool Inside(int64_t y, int64_t x, const axo::Convolution& c) {
  return y >= 0 && y < int64_t{c.input_height} && x >= 0 && x < int64_t{c.input_width};
}

int64_t InputEnd(const axo::Convolution& c) {
  return BlockEnd(c.input_addr, c.input_height, c.input_width, c.input_stride);
}

int64_t OutputEnd(const axo::Convolution& c) {
  return BlockEnd(c.output_addr, c.output_height, c.output_width, c.output_width);
}

// ---- The whole-tile form.

// Where the pairs of a whole-tile convolution come from: pair p of the summed inputs is lanes
// 2p and 2p + 1 of kernel position (ky, kx) of the tile.
struct PairSource {
  uint32_t ky;
  uint32_t kx;
  size_t tile_pair;
};

// The weights of a whole-tile run: the pairs, which `pairs()` gives (filling them the first time
// it is asked), and where `bytes` is set the weight bytes themselves, which the cheaper exact
// forms read instead: weight (o, i) of kernel position t at bytes[i][t × lanes + o]. Both give
// the same pair words.
struct TileWeights {
  std::function<const int32_t*()> pairs;
  const int8_t* const* bytes = nullptr;
};

// The untraced in-memory form of the plain convolution, for an even lane count and a column
// stride above 0: the input tile converted once into 16-bit lane pairs (model::PairTile), and
// every output row summed over the first `count` weight pairs (pair p of output o at
// pairs[p × lanes + o], its inputs read from `sources[p]`) in registers and stored once: set,
// or added to the words when accumulating. Sums modulo 2^32 do not depend on their order, so
// the words are those of the step form. With `tiles`, the tile is the one kept there for `c`, or
// the conversion is kept there; `sources` must then read every kernel position. With
// `whole_kernel`, the pairs are those of every kernel position in turn (pair t × lanes / 2 + q
// of kernel position t, row by row): a 3x3, stride-1 kernel then takes one of the cheaper exact
// forms where it pays, the wider one (4x4 blocks) before the 2x2 one, the sums kept pixel by
// pixel, its weights transformed from the bytes where `weights` has them.
void ConvWholeTile(const axo::Convolution& c, const DataMemory& data_mem, AccMemory& acc_mem,
                   uint32_t lanes, const TileWeights& weights, size_t count,
                   const std::vector<PairSource>& sources, cpu::Isa isa, KeptPairTiles* tiles,
                   bool whole_kernel) {
  if (c.output_height == 0 || c.output_width == 0 || count == 0) return;
  const size_t width = c.output_width;
  const RowGather geometry{int64_t{c.output_width}, int64_t{c.input_height},
                           int64_t{c.input_width},  int64_t{c.x_stride},
                           int64_t{c.left_pad},     static_cast<int32_t>(c.zero_point),
                           c.signed_input,          PaddedWidth(width)};
  uint32_t last_ky = 0, last_kx = 0;
  for (size_t p = 0; p < count; ++p) {
    last_ky = std::max(last_ky, sources[p].ky);
    last_kx = std::max(last_kx, sources[p].kx);
  }
  // The rows inside the tile that some output row reads.
  const int64_t y1 = std::min<int64_t>(
      c.input_height, int64_t{c.output_height - 1} * c.y_stride + last_ky - int64_t{c.top_pad} + 1);
  const auto row_at = [&](int64_t y) { return size_t{c.input_addr} + size_t(y) * c.input_stride; };
  std::optional<model::PairTile> own;
  std::optional<model::PairTile>& kept = tiles != nullptr ? tiles->For(c) : own;
  if (!kept) {
    kept.emplace(data_mem, lanes, geometry, int64_t{last_kx} + 1, 0, y1, row_at,
                 [](int64_t) { return true; });
  }
  const model::PairTile& tile = *kept;
  const size_t oh = c.output_height;
  const auto zero_point = static_cast<int32_t>(c.zero_point);
  const bool minimal = whole_kernel && c.kernel_height == 3 && c.kernel_width == 3 &&
                       c.x_stride == 1 && c.y_stride == 1;
  const bool wide = minimal && Winograd4Exact(lanes, zero_point, c.signed_input) &&
                    Winograd4Pays(lanes, oh, width, tiles != nullptr);
  if (wide || (minimal && WinogradExact(lanes, zero_point, c.signed_input) &&
               WinogradPays(lanes, oh, width))) {
    // Kept by the thread from call to call: every word read is written first.
    thread_local std::vector<int32_t> sums;
    if (sums.size() < oh * width * lanes) sums.resize(oh * width * lanes);
    const int64_t y0 = -int64_t{c.top_pad};
    // A kept tile serves the next convolutions over it: its transform too.
    const auto sums_of = [&](const auto& u, const auto* kept_inputs) {
      if (kept_inputs != nullptr) {
        WinogradSums(u, kept_inputs->inputs(), oh, width, sums.data(), lanes, true, isa);
        return;
      }
      WinogradSums(
          u, [&](int64_t y, size_t q) { return tile.Row(y, 0, q); }, PaddedWidth(width) + 2, y0, oh,
          width, sums.data(), lanes, true, isa);
    };
    // Input i of kernel position t of every output, as the forms' byte constructor reads it.
    const auto lane = [&](size_t t, size_t i) {
      return reinterpret_cast<const uint8_t*>(weights.bytes[i] + t * lanes);
    };
    const auto weights_of = [&](auto form) {
      using Weights = typename decltype(form)::type;
      return weights.bytes != nullptr ? Weights(typename Weights::FromBytes{}, lane, lanes, isa)
                                      : Weights(weights.pairs(), lanes, isa);
    };
    if (wide) {
      sums_of(weights_of(std::type_identity<Winograd4Weights>{}),
              tiles != nullptr ? &tile.Winograd4(y0, oh, width, lanes, isa) : nullptr);
    } else {
      sums_of(weights_of(std::type_identity<WinogradWeights>{}),
              tiles != nullptr ? &tile.Winograd(y0, oh, width, lanes, isa) : nullptr);
    }
    AddPixelMajor(sums.data(), lanes, oh * width, lanes, acc_mem, c.output_addr, !c.accumulate,
                  isa);
    return;
  }
  // Runs of sources that read consecutive pairs at one kernel position: their rows lie one
  // step apart (the pair pitch, or 0 where all read the padding), so each run costs two row
  // look-ups per output row.
  struct SourceRun {
    size_t first;
    size_t count;
  };
  std::vector<SourceRun> runs;
  for (size_t p = 0; p < count; ++p) {
    const PairSource& s = sources[p];
    if (!runs.empty()) {
      const PairSource& prev = sources[p - 1];
      if (prev.ky == s.ky && prev.kx == s.kx && prev.tile_pair + 1 == s.tile_pair) {
        ++runs.back().count;
        continue;
      }
    }
    runs.push_back(SourceRun{p, 1});
  }
  // The rows of every output row, then one sum over the whole tile, whose pixels the kernel
  // takes in blocks across output rows.
  // Left unset: the runs cover every pair of every output row.
  const auto rows = std::make_unique_for_overwrite<const int16_t*[]>(count * c.output_height);
  for (uint32_t oy = 0; oy < c.output_height; ++oy) {
    const int16_t** row = rows.get() + size_t{oy} * count;
    for (const SourceRun& run : runs) {
      const PairSource& s = sources[run.first];
      const int64_t y = int64_t{oy} * c.y_stride + s.ky - int64_t{c.top_pad};
      const int16_t* first = tile.Row(y, s.kx, s.tile_pair);
      row[run.first] = first;
      if (run.count == 1) continue;
      const ptrdiff_t step = tile.Row(y, s.kx, s.tile_pair + 1) - first;
      for (size_t j = 1; j < run.count; ++j) {
        row[run.first + j] = first + static_cast<ptrdiff_t>(j) * step;
      }
    }
  }
  std::vector<int32_t*> out(lanes);
  for (uint32_t o = 0; o < lanes; ++o) out[o] = acc_mem[o].data() + c.output_addr;
  PairPixelsAdd16(weights.pairs(), count, rows.get(), width, c.output_height, lanes, out.data(),
                  !c.accumulate, isa);
}

inline int32_t Pair16(int8_t low, int8_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(int16_t{low}) |
                              uint32_t{static_cast<uint16_t>(int16_t{high})} << 16);
}

// ---- Plain convolution.

// The plain convolution's whole-tile form, the weights of each kernel position gathered (or
// unpacked) in turn into pairs: pair t × lanes / 2 + q of output n holds weights (n, 2q) and
// (n, 2q + 1) of kernel position t. When unpacking a kernel position's weights fails, the
// accumulators first take the kernel positions before it, as the step form leaves them.
void ConvPwWholeTile(const axo::Convolution& c, const WeightMemory& weight_mem,
                     const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical,
                     sparse::WeightDecompressor* dec, cpu::Isa isa, KeptPairTiles* tiles) {
  const uint32_t taps = c.kernel_height * c.kernel_width;
  const uint32_t half = lanes / 2;
  // Left unset: the run reads only the pairs of the kernel positions gathered before it.
  const auto pairs = std::make_unique_for_overwrite<int32_t[]>(size_t{taps} * half * lanes);
  std::vector<PairSource> sources;
  sources.reserve(size_t{taps} * half);
  // The banks' rows: of the weight memory, or of each unpacked kernel position (the unpacking
  // replaces them).
  std::vector<const int8_t*> banks(lanes);
  for (uint32_t b = 0; b < lanes && dec == nullptr; ++b) banks[b] = weight_mem[b].data();
  // The pairs of kernel position t. Weight (n, ch) of the kernel position lies at
  // Place(vertical, n, ch): bank n index ch when vertical, bank ch index n otherwise, from
  // `base` on.
  const auto gather = [&](uint32_t t, size_t base) {
    int32_t* tap_pairs = &pairs[size_t{t} * half * lanes];
    if (vertical) {
      for (uint32_t q = 0; q < half; ++q) {
        for (uint32_t n = 0; n < lanes; ++n) {
          tap_pairs[size_t{q} * lanes + n] =
              Pair16(banks[n][base + 2 * q], banks[n][base + 2 * q + 1]);
        }
      }
    } else {
      InterleaveBankPairs(banks.data(), base, half, lanes, tap_pairs, isa);
    }
  };
  // Read in place, the weights are gathered only when a form asks for the pairs; the rows of the
  // weight memory serve the forms that read the bytes where the banks hold each output's
  // weights of an input side by side.
  bool gathered = dec != nullptr;
  const auto pairs_of = [&]() -> const int32_t* {
    for (uint32_t t = 0; t < taps && !gathered; ++t) gather(t, size_t{c.weight_addr} + t * lanes);
    gathered = true;
    return pairs.get();
  };
  std::vector<const int8_t*> bytes;
  if (dec == nullptr && !vertical) {
    bytes.resize(lanes);
    for (uint32_t b = 0; b < lanes; ++b) bytes[b] = banks[b] + c.weight_addr;
  }
  const TileWeights weights{pairs_of, bytes.empty() ? nullptr : bytes.data()};
  // Only the whole kernel's run reads the tile of `c`: a run cut short by an unpacking error
  // reads fewer rows and converts its own.
  const auto run = [&](KeptPairTiles* kept, bool whole_kernel) {
    ConvWholeTile(c, data_mem, acc_mem, lanes, weights, sources.size(), sources, isa, kept,
                  whole_kernel);
  };
  for (uint32_t t = 0; t < taps; ++t) {
    if (dec != nullptr) {
      try {
        dec->Decompress(c.pack_is_aligned, false, t);
      } catch (...) {
        run(nullptr, false);
        throw;
      }
      for (uint32_t b = 0; b < lanes; ++b) banks[b] = dec->decompressed[b].data();
      gather(t, 0);
    }
    for (uint32_t q = 0; q < half; ++q) {
      sources.push_back(PairSource{t / c.kernel_width, t % c.kernel_width, q});
    }
  }
  run(tiles, true);
}

// The untraced in-memory form. The input tile is gathered once into 16-bit rows of all lanes,
// pixel by pixel, and the sums of all taps are kept pixel by pixel beside the accumulators,
// which take them at the end: every word ends as the element-by-element form leaves it. When
// unpacking a tap's weights fails, the accumulators first take the taps done, as they would
// have one by one.
void ConvPwFast(const axo::Convolution& c, const WeightMemory& weight_mem,
                const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical,
                sparse::WeightDecompressor* dec) {
  const size_t row_size = lanes;
  const size_t in_width = c.input_width;
  std::vector<int16_t> tile(size_t{c.input_height} * in_width * row_size);
  for (uint32_t ch = 0; ch < lanes && in_width > 0; ++ch) {
    for (uint32_t y = 0; y < c.input_height; ++y) {
      const uint8_t* src = &data_mem[ch][c.input_addr + size_t{y} * c.input_stride];
      int16_t* dst = &tile[size_t{y} * in_width * row_size + ch];
      for (size_t x = 0; x < in_width; ++x) dst[x * row_size] = Input16(src[x], c.signed_input);
    }
  }
  const std::vector<int16_t> padding(row_size,
                                     static_cast<int16_t>(static_cast<int32_t>(c.zero_point)));
  const size_t pixels = size_t{c.output_height} * c.output_width;
  std::vector<uint32_t> sums(pixels * row_size, 0);
  uint32_t taps_done = 0;
  const auto add_to_accumulators = [&] {
    if (taps_done == 0 || pixels == 0) return;
    for (uint32_t n = 0; n < lanes; ++n) {
      int32_t* words = &acc_mem[n][c.output_addr];
      for (size_t p = 0; p < pixels; ++p) {
        const uint32_t sum = sums[p * row_size + n];
        words[p] = static_cast<int32_t>(c.accumulate ? static_cast<uint32_t>(words[p]) + sum : sum);
      }
    }
  };
  std::vector<int16_t> w(row_size * row_size);
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < c.kernel_width; ++kx) {
      const uint32_t tap = ky * c.kernel_width + kx;
      if (dec != nullptr) {
        try {
          dec->Decompress(c.pack_is_aligned, false, tap);
        } catch (...) {
          add_to_accumulators();
          throw;
        }
      }
      // Bank by bank, reading each bank's row of the tap in order: weight (n, ch) lies at
      // Place(vertical, n, ch).
      const uint32_t base = c.weight_addr + tap * lanes;
      for (uint32_t bank = 0; bank < lanes; ++bank) {
        const int8_t* src =
            dec != nullptr ? dec->decompressed[bank].data() : &weight_mem[bank][base];
        int16_t* dst = vertical ? &w[bank * row_size] : &w[bank];
        const size_t step = vertical ? 1 : row_size;
        for (uint32_t index = 0; index < lanes; ++index) dst[index * step] = src[index];
      }
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          const int64_t y = int64_t{oy} * c.y_stride + ky - c.top_pad;
          const int64_t x = int64_t{ox} * c.x_stride + kx - c.left_pad;
          const int16_t* in =
              Inside(y, x, c)
                  ? &tile[(static_cast<size_t>(y) * in_width + static_cast<size_t>(x)) * row_size]
                  : padding.data();
          const size_t p = size_t{oy} * c.output_width + ox;
          MatVecAdd16(w.data(), in, lanes, lanes, &sums[p * row_size]);
        }
      }
      ++taps_done;
    }
  }
  add_to_accumulators();
}

void ConvPwChecked(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                   const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical,
                   sparse::WeightDecompressor* dec) {
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < c.kernel_width; ++kx) {
      const uint32_t tap = ky * c.kernel_width + kx;
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, false, tap);
      const uint32_t base = c.weight_addr + tap * lanes;
      const bool set_first = ky == 0 && kx == 0 && !c.accumulate;
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          const int64_t y = int64_t{oy} * c.y_stride + ky - c.top_pad;
          const int64_t x = int64_t{ox} * c.x_stride + kx - c.left_pad;
          const bool inside = Inside(y, x, c);
          const auto addr =
              inside ? static_cast<uint32_t>(c.input_addr + y * c.input_stride + x) : 0;
          for (uint32_t n = 0; n < lanes; ++n) {
            uint32_t g = 0;
            for (uint32_t ch = 0; ch < lanes; ++ch) {
              const WeightPlace p = Place(vertical, n, ch);
              const int8_t weight = dec != nullptr ? dec->decompressed.at(p.bank).at(p.index)
                                                   : weight_mem.at(p.bank).at(base + p.index);
              const uint32_t input =
                  inside ? InputValue(data_mem.at(ch).at(addr), c.signed_input) : c.zero_point;
              g += Mul(weight, input);
            }
            Update<true>(acc_mem, n, c.output_addr + oy * c.output_width + ox, g, set_first, &log);
          }
        }
      }
    }
  }
}

}  // namespace

void ExecuteI8ConvPw(const axo::Convolution& instr, DumpTransaction& log, WeightMemory& weight_mem,
                     DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch, ConvForm form,
                     cpu::Isa isa, KeptPairTiles* tiles) {
  auto dec =
      MakeWeightDecompress(instr, weight_mem, instr.weight_addr, arch.weight_decompress_groups);
  sparse::WeightDecompressor* d = dec ? dec->get() : nullptr;
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const bool vertical = Vertical(arch);
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  const bool weights_fit =
      d != nullptr
          ? weight_mem.size() >= lanes
          : LanesCover(weight_mem, lanes, taps == 0 ? 0 : instr.weight_addr + taps * lanes);
  const bool fits = weights_fit && LanesCover(data_mem, lanes, InputEnd(instr)) &&
                    LanesCover(acc_mem, lanes, OutputEnd(instr));
  if (form == ConvForm::kAny && fits && !log.enabled() && ZeroPointFits16(instr.zero_point)) {
    if (lanes % 2 == 0 && instr.x_stride > 0) {
      ConvPwWholeTile(instr, weight_mem, data_mem, acc_mem, lanes, vertical, d, isa, tiles);
    } else {
      ConvPwFast(instr, weight_mem, data_mem, acc_mem, lanes, vertical, d);
    }
  } else {
    ConvPwChecked(instr, log, weight_mem, data_mem, acc_mem, lanes, vertical, d);
  }
}

namespace {

void ConvSmallChFast(const axo::Convolution& c, const WeightMemory& weight_mem,
                     const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, uint32_t merge,
                     bool vertical) {
  const uint32_t groups = lanes / merge;
  const uint32_t used = groups * merge;
  // Weight (n, b) of lane b's group tap, gathered once; inputs of one pixel, lane by lane.
  std::vector<int16_t> w(size_t{lanes} * used);
  for (uint32_t n = 0; n < lanes; ++n) {
    for (uint32_t b = 0; b < used; ++b) {
      w[size_t{n} * used + b] =
          vertical ? weight_mem[n][c.weight_addr + b] : weight_mem[b][c.weight_addr + n];
    }
  }
  std::vector<int16_t> in(used);
  std::vector<uint32_t> sums(lanes);
  const auto zero_point = static_cast<int16_t>(static_cast<int32_t>(c.zero_point));
  for (uint32_t oy = 0; oy < c.output_height; ++oy) {
    for (uint32_t ox = 0; ox < c.output_width; ++ox) {
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t ky = g / c.kernel_width;
        const uint32_t kx = g % c.kernel_width;
        const int64_t y = int64_t{oy} * c.y_stride - c.top_pad + ky;
        const int64_t x = int64_t{ox} * c.x_stride - c.left_pad + kx;
        int16_t* group = &in[size_t{g} * merge];
        if (Inside(y, x, c)) {
          const auto addr = static_cast<uint32_t>(c.input_addr + y * c.input_stride + x);
          for (uint32_t r = 0; r < merge; ++r) {
            group[r] = Input16(data_mem[g * merge + r][addr], c.signed_input);
          }
        } else {
          std::fill(group, group + merge, zero_point);
        }
      }
      std::fill(sums.begin(), sums.end(), 0);
      MatVecAdd16(w.data(), in.data(), lanes, used, sums.data());
      const uint32_t out = c.output_addr + oy * c.output_width + ox;
      for (uint32_t n = 0; n < lanes; ++n) {
        Update<false>(acc_mem, n, out, sums[n], !c.accumulate, nullptr);
      }
    }
  }
}

// The widened bytes of one lane: sign-extended or zero-extended 16-bit words.
__m128i Widen(__m128i bytes, bool is_signed, bool spread) {
  if (spread) {
    // Words of two bytes, the column's byte low.
    return is_signed ? _mm_srai_epi16(_mm_slli_epi16(bytes, 8), 8)
                     : _mm_and_si128(bytes, _mm_set1_epi16(0xFF));
  }
  return is_signed ? _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8)
                   : _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// The bytes a[n × stride] and b[n × stride] of the first columns n, eight at a time, for a
// stride of 1 or 2, handed to `put(n, a words, b words)` as 16-bit words; returns the columns
// done. A block reads no byte past the row's last column: at a stride of 2 it reads 16 bytes,
// so it runs only where a column follows it.
template <typename Put>
size_t GatherWords(const uint8_t* a, const uint8_t* b, size_t stride, size_t count, bool is_signed,
                   Put put) {
  size_t n = 0;
  if (stride == 1) {
    for (; n + 8 <= count; n += 8) {
      put(n, Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + n)), is_signed, false),
          Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + n)), is_signed, false));
    }
  } else if (stride == 2) {
    for (; n + 8 < count; n += 8) {
      put(n, Widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * n)), is_signed, true),
          Widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * n)), is_signed, true));
    }
  }
  return n;
}

// The output columns lo..hi - 1 of kernel column kx that read inside an input row of the
// tile; the others read the zero point. The column stride is above 0.
struct ColumnSpan {
  int64_t lo = 0, hi = 0;
};
ColumnSpan InsideColumns(const RowGather& g, int64_t kx) {
  if (g.iw <= 0 || g.ow <= 0) return {};
  const int64_t first = g.left_pad - kx;  // lowest x_stride × ox that reads column 0
  const int64_t lo = first <= 0 ? 0 : (first + g.x_stride - 1) / g.x_stride;
  const int64_t last = g.iw - 1 + g.left_pad - kx;
  const int64_t hi = last < 0 ? 0 : std::min(g.ow, last / g.x_stride + 1);
  return {std::min(lo, hi), hi};
}

// The columns of kernel column kx (`columns`, InsideColumns) of input row y: none outside the
// tile.
ColumnSpan InsideOfRow(const RowGather& g, const ColumnSpan& columns, int64_t y) {
  return y < 0 || y >= g.ih ? ColumnSpan{} : columns;
}

// Lanes a and b of input row y at columns ox × x_stride + kx − left_pad of every output column
// ox < ow, as GatherRow puts a pair of inputs into a 16-bit row: at row[2 ox] and the entry
// after it, both lanes' inputs of a column as one 32-bit word, the zero point outside the tile.
// The column stride is above 0.
void GatherPairRow(const RowGather& g, const DataMemory& data, size_t row_offset,
                   const ColumnSpan& inside_columns, int64_t kx, size_t a_lane, size_t b_lane,
                   int16_t* row) {
  const auto zero = static_cast<uint16_t>(static_cast<int16_t>(g.zero_point));
  const uint32_t outside = zero | uint32_t{zero} << 16;
  const auto put = [row](int64_t ox, uint32_t word) {
    std::memcpy(row + 2 * ox, &word, sizeof(word));
  };
  const auto [lo, hi] = inside_columns;
  for (int64_t ox = 0; ox < lo; ++ox) put(ox, outside);
  if (hi > lo) {
    const size_t at = row_offset + static_cast<size_t>(lo * g.x_stride + kx - g.left_pad);
    const uint8_t* a = data[a_lane].data() + at;
    const uint8_t* b = data[b_lane].data() + at;
    const auto count = static_cast<size_t>(hi - lo);
    const auto stride = static_cast<size_t>(g.x_stride);
    int16_t* const inside = row + 2 * lo;
    const size_t n = GatherWords(
        a, b, stride, count, g.signed_input, [inside](size_t at, __m128i low, __m128i high) {
          int16_t* dst = inside + 2 * at;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(low, high));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi16(low, high));
        });
    for (size_t k = n; k < count; ++k) {
      const auto va = static_cast<uint16_t>(Input16(a[k * stride], g.signed_input));
      const auto vb = static_cast<uint16_t>(Input16(b[k * stride], g.signed_input));
      put(lo + static_cast<int64_t>(k), va | uint32_t{vb} << 16);
    }
  }
  for (int64_t ox = hi; ox < g.ow; ++ox) put(ox, outside);
}

// One lane of input row y at columns ox × x_stride + kx − left_pad of every output column
// ox < ow into t[ox], the zero point outside the tile and on to t[padded_width - 1].
void GatherLaneRow(const RowGather& g, const DataMemory& data, size_t row_offset,
                   const ColumnSpan& inside_columns, int64_t kx, size_t lane, int16_t* t) {
  const auto zero = static_cast<int16_t>(g.zero_point);
  const auto [lo, hi] = inside_columns;
  std::fill(t, t + lo, zero);
  if (hi > lo) {
    const uint8_t* a =
        data[lane].data() + row_offset + static_cast<size_t>(lo * g.x_stride + kx - g.left_pad);
    const auto count = static_cast<size_t>(hi - lo);
    const auto stride = static_cast<size_t>(g.x_stride);
    int16_t* const inside = t + lo;
    const size_t n =
        GatherWords(a, a, stride, count, g.signed_input, [inside](size_t at, __m128i v, __m128i) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(inside + at), v);
        });
    for (size_t k = n; k < count; ++k) inside[k] = Input16(a[k * stride], g.signed_input);
  }
  std::fill(t + hi, t + g.padded_width, zero);
}

// The small-channel convolution's row form: lane b of group g = b / merge reads kernel position
// g, so each output row gathers each lane from its own input row and column offset (GatherRow)
// and sums all of them at once. A lane whose weights are 0 for every output adds exact zeros,
// so it is neither gathered nor summed: the lanes of a group past the input channels it
// duplicates, and the groups past the kernel, mostly hold zero weights. The others go two to a
// pair in lane order, a pair of one group gathered at once, a pair across two groups lane by
// lane. Sums modulo 2^32 do not depend on their order, so the words are those of the step form.
void ConvSmallChRows(const axo::Convolution& c, const WeightMemory& weight_mem,
                     const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, uint32_t merge,
                     bool vertical, cpu::Isa isa) {
  if (c.output_height == 0 || c.output_width == 0) return;
  const uint32_t used = lanes / merge * merge;
  // Weight (n, b) at bank n index b when vertical, bank b index n otherwise.
  const auto weight = [&](uint32_t n, uint32_t b) {
    return vertical ? weight_mem[n][c.weight_addr + b] : weight_mem[b][c.weight_addr + n];
  };
  // Whether some output's weight of lane b is not 0: an or of every bank's row, 16 bytes at a
  // time, when vertical; bank b's row against zeros otherwise.
  std::vector<uint8_t> nonzero(lanes, 0);
  const std::vector<int8_t> none(lanes, 0);
  for (uint32_t bank = 0; bank < lanes; ++bank) {
    const int8_t* row = &weight_mem[bank][c.weight_addr];
    if (!vertical) {
      if (bank < used) nonzero[bank] = std::memcmp(row, none.data(), lanes) != 0;
      continue;
    }
    uint32_t b = 0;
    for (; b + 16 <= used; b += 16) {
      __m128i* at = reinterpret_cast<__m128i*>(nonzero.data() + b);
      _mm_storeu_si128(at,
                       _mm_or_si128(_mm_loadu_si128(at),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + b))));
    }
    for (; b < used; ++b) nonzero[b] |= static_cast<uint8_t>(row[b]);
  }
  std::vector<uint32_t> live;
  live.reserve(used);
  for (uint32_t b = 0; b < used; ++b) {
    if (nonzero[b] != 0) live.push_back(b);
  }
  // Pair q holds live lanes 2q (low) and 2q + 1 (high); a last lane alone takes the weight 0
  // against its own inputs.
  const size_t count = (live.size() + 1) / 2;
  const auto high_lane = [&](size_t q) { return live[std::min(2 * q + 1, live.size() - 1)]; };
  std::vector<int32_t> pairs(count * lanes);
  if (vertical) {
    for (size_t q = 0; q < count; ++q) {
      const bool alone = 2 * q + 1 == live.size();
      for (uint32_t n = 0; n < lanes; ++n) {
        pairs[q * lanes + n] = Pair16(weight(n, live[2 * q]), alone ? 0 : weight(n, high_lane(q)));
      }
    }
  } else {
    for (size_t q = 0; q < count; ++q) {
      const bool alone = 2 * q + 1 == live.size();
      InterleaveWeightPairs(&weight_mem[live[2 * q]][c.weight_addr],
                            alone ? none.data() : &weight_mem[high_lane(q)][c.weight_addr], lanes,
                            pairs.data() + q * lanes, isa);
    }
  }
  const size_t width = c.output_width;
  const RowGather geometry{int64_t{c.output_width}, int64_t{c.input_height},
                           int64_t{c.input_width},  int64_t{c.x_stride},
                           int64_t{c.left_pad},     static_cast<int32_t>(c.zero_point),
                           c.signed_input,          PaddedWidth(width)};
  // Every output row's inputs gathered, a pair at a time, then one sum over the whole tile.
  const size_t pitch = geometry.padded_width * 2;
  const size_t entries = count * pitch;
  std::vector<int16_t> x(entries * c.output_height);
  std::vector<const int16_t*> rows(count * c.output_height);
  std::vector<int16_t> low(geometry.padded_width), high(geometry.padded_width);
  // The kernel row and column of each live lane, and the output columns each kernel column
  // reads inside the tile.
  std::vector<int64_t> ky(live.size()), kx(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    ky[i] = live[i] / merge / c.kernel_width;
    kx[i] = live[i] / merge % c.kernel_width;
  }
  std::vector<ColumnSpan> columns(c.kernel_width);
  for (uint32_t k = 0; k < c.kernel_width; ++k) columns[k] = InsideColumns(geometry, k);
  const auto offset_of = [&](int64_t y) {
    return size_t{c.input_addr} + size_t(y) * c.input_stride;
  };
  for (uint32_t oy = 0; oy < c.output_height; ++oy) {
    int16_t* row_inputs = x.data() + size_t{oy} * entries;
    const int16_t** row = rows.data() + size_t{oy} * count;
    const int64_t y0 = int64_t{oy} * c.y_stride - int64_t{c.top_pad};
    for (size_t q = 0; q < count; ++q) {
      const size_t i = 2 * q, j = std::min(2 * q + 1, live.size() - 1);
      const uint32_t a = live[i], b = high_lane(q);
      int16_t* dst = row_inputs + q * pitch;
      row[q] = dst;
      const int64_t ya = y0 + ky[i], yb = y0 + ky[j];
      const ColumnSpan at_a = InsideOfRow(geometry, columns[kx[i]], ya);
      if (a / merge == b / merge) {
        GatherPairRow(geometry, data_mem, offset_of(ya), at_a, kx[i], a, b, dst);
        continue;
      }
      GatherLaneRow(geometry, data_mem, offset_of(ya), at_a, kx[i], a, low.data());
      GatherLaneRow(geometry, data_mem, offset_of(yb), InsideOfRow(geometry, columns[kx[j]], yb),
                    kx[j], b, high.data());
      for (size_t n = 0; n < geometry.padded_width; n += 8) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low.data() + n));
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high.data() + n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * n), _mm_unpacklo_epi16(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * n + 8), _mm_unpackhi_epi16(l, h));
      }
    }
  }
  std::vector<int32_t*> out(lanes);
  for (uint32_t o = 0; o < lanes; ++o) out[o] = acc_mem[o].data() + c.output_addr;
  PairPixelsAdd16(pairs.data(), count, rows.data(), width, c.output_height, lanes, out.data(),
                  !c.accumulate, isa);
}

void ConvSmallChChecked(const axo::Convolution& c, DumpTransaction& log,
                        const WeightMemory& weight_mem, const DataMemory& data_mem,
                        AccMemory& acc_mem, uint32_t lanes, uint32_t merge, bool vertical) {
  const uint32_t groups = lanes / merge;
  for (uint32_t oy = 0; oy < c.output_height; ++oy) {
    for (uint32_t ox = 0; ox < c.output_width; ++ox) {
      for (uint32_t n = 0; n < lanes; ++n) {
        uint32_t s = 0;
        for (uint32_t g = 0; g < groups; ++g) {
          const uint32_t ky = g / c.kernel_width;
          const uint32_t kx = g % c.kernel_width;
          const int64_t y = int64_t{oy} * c.y_stride - c.top_pad + ky;
          const int64_t x = int64_t{ox} * c.x_stride - c.left_pad + kx;
          const bool inside = Inside(y, x, c);
          const auto addr =
              inside ? static_cast<uint32_t>(c.input_addr + y * c.input_stride + x) : 0;
          for (uint32_t r = 0; r < merge; ++r) {
            const uint32_t b = g * merge + r;
            const uint32_t input =
                inside ? InputValue(data_mem.at(b).at(addr), c.signed_input) : c.zero_point;
            const int8_t weight = vertical ? weight_mem.at(n).at(c.weight_addr + b)
                                           : weight_mem.at(b).at(c.weight_addr + n);
            s += Mul(weight, input);
          }
        }
        Update<true>(acc_mem, n, c.output_addr + oy * c.output_width + ox, s, !c.accumulate, &log);
      }
    }
  }
}

}  // namespace

void ExecuteI8ConvSmallCh(const axo::Convolution& instr, DumpTransaction& log,
                          WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                          const axo::Arch& arch, ConvForm form, cpu::Isa isa) {
  if (arch.data_row_merge < 1) {
    throw std::invalid_argument(
        "small-channel convolution needs a data_row_merge of at least 1, "
        "got " +
        std::to_string(arch.data_row_merge));
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const auto merge = static_cast<uint32_t>(arch.data_row_merge);
  if (instr.kernel_width == 0 && lanes / merge > 0 && instr.output_height > 0 &&
      instr.output_width > 0) {
    throw std::invalid_argument("small-channel convolution with kernel_width 0");
  }
  const uint32_t used = lanes / merge * merge;
  const bool fits = LanesCover(data_mem, used, InputEnd(instr)) &&
                    LanesCover(weight_mem, lanes, int64_t{instr.weight_addr} + lanes) &&
                    LanesCover(acc_mem, lanes, OutputEnd(instr)) &&
                    ZeroPointFits16(instr.zero_point);
  if (form == ConvForm::kAny && fits && !log.enabled()) {
    if (merge % 2 == 0 && used > 0 && instr.x_stride > 0 && instr.kernel_width > 0) {
      ConvSmallChRows(instr, weight_mem, data_mem, acc_mem, lanes, merge, Vertical(arch), isa);
    } else {
      ConvSmallChFast(instr, weight_mem, data_mem, acc_mem, lanes, merge, Vertical(arch));
    }
  } else {
    ConvSmallChChecked(instr, log, weight_mem, data_mem, acc_mem, lanes, merge, Vertical(arch));
  }
}

namespace {

template <bool kChecked>
void ConvTransposed(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                    const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical) {
  // The fast form gathers the tap's weights once; the checked form reads them in place.
  std::vector<int32_t> w(kChecked ? 0 : size_t{lanes} * lanes);
  std::vector<uint32_t> in(kChecked ? 0 : lanes);
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < c.kernel_width; ++kx) {
      const uint32_t base = c.weight_addr + (ky * c.kernel_width + kx) * lanes;
      if constexpr (!kChecked) {
        for (uint32_t n = 0; n < lanes; ++n) {
          for (uint32_t ch = 0; ch < lanes; ++ch) {
            const WeightPlace p = Place(vertical, n, ch);
            w[size_t{n} * lanes + ch] = weight_mem[p.bank][base + p.index];
          }
        }
      }
      for (uint32_t iy = 0; iy < c.input_height; ++iy) {
        const int64_t oy = int64_t{ky} + int64_t{iy} * c.y_stride - c.top_pad;
        if (oy < 0) continue;
        for (uint32_t ix = 0; ix < c.input_width; ++ix) {
          const int64_t ox = int64_t{kx} + int64_t{ix} * c.x_stride - c.left_pad;
          if (oy >= c.output_height || ox < 0 || ox >= c.output_width) continue;
          const bool set = (ky < c.y_stride || iy == c.input_height - 1) &&
                           (kx < c.x_stride || ix == c.input_width - 1) && !c.accumulate;
          const uint32_t addr = c.input_addr + iy * c.input_stride + ix;
          const auto out = static_cast<uint32_t>(c.output_addr + oy * c.output_width + ox);
          if constexpr (!kChecked) {
            for (uint32_t ch = 0; ch < lanes; ++ch) {
              in[ch] = InputValue(data_mem[ch][addr], c.signed_input) - c.zero_point;
            }
          }
          for (uint32_t n = 0; n < lanes; ++n) {
            uint32_t s = 0;
            for (uint32_t ch = 0; ch < lanes; ++ch) {
              if constexpr (kChecked) {
                const WeightPlace p = Place(vertical, n, ch);
                const int8_t weight = weight_mem.at(p.bank).at(base + p.index);
                s += Mul(weight,
                         InputValue(data_mem.at(ch).at(addr), c.signed_input) - c.zero_point);
              } else {
                s += static_cast<uint32_t>(w[size_t{n} * lanes + ch]) * in[ch];
              }
            }
            Update<kChecked>(acc_mem, n, out, s, set, &log);
          }
        }
      }
    }
  }
}

}  // namespace

void ExecuteI8ConvTransposed(const axo::Convolution& instr, DumpTransaction& log,
                             WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                             const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  const bool fits =
      LanesCover(weight_mem, lanes, taps == 0 ? 0 : instr.weight_addr + taps * lanes) &&
      LanesCover(data_mem, lanes, InputEnd(instr)) && LanesCover(acc_mem, lanes, OutputEnd(instr));
  if (fits) {
    ConvTransposed<false>(instr, log, weight_mem, data_mem, acc_mem, lanes, Vertical(arch));
  } else {
    ConvTransposed<true>(instr, log, weight_mem, data_mem, acc_mem, lanes, Vertical(arch));
  }
}

namespace {

template <bool kChecked>
void ConvChain(const std::vector<axo::Convolution>& chain, const WeightMemory& weight_mem,
               const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes) {
  const axo::Convolution& l = chain.back();
  for (uint32_t ky = 0; ky < l.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < l.kernel_width; ++kx) {
      const uint32_t tap = (ky * l.kernel_width + kx) * lanes;
      const bool set_first = ky == 0 && kx == 0 && !l.accumulate;
      for (uint32_t oy = 0; oy < l.output_height; ++oy) {
        for (uint32_t ox = 0; ox < l.output_width; ++ox) {
          const int64_t y = int64_t{oy} * l.y_stride + ky - l.top_pad;
          const int64_t x = int64_t{ox} * l.x_stride + kx - l.left_pad;
          const bool inside = Inside(y, x, l);
          for (uint32_t n = 0; n < lanes; ++n) {
            uint32_t s = 0;
            for (const axo::Convolution& q : chain) {
              const auto addr =
                  inside ? static_cast<uint32_t>(q.input_addr + y * l.input_stride + x) : 0;
              for (uint32_t ch = 0; ch < lanes; ++ch) {
                const int8_t weight = LaneAt<kChecked>(weight_mem, ch, q.weight_addr + tap + n);
                const uint32_t input =
                    inside ? InputValue(LaneAt<kChecked>(data_mem, ch, addr), l.signed_input)
                           : l.zero_point;
                s += Mul(weight, input);
              }
            }
            Update<kChecked>(acc_mem, n, l.output_addr + oy * l.output_width + ox, s, set_first,
                             nullptr);
          }
        }
      }
    }
  }
}

}  // namespace

void ExecuteI8ConvPwReductionInterconnect(std::vector<axo::Convolution> chain,
                                          WeightMemory& weight_mem, DataMemory& data_mem,
                                          AccMemory& acc_mem, const axo::Arch& arch) {
  if (chain.empty()) throw std::invalid_argument("reduction chain without members");
  const axo::Convolution& c = chain.back();
  CHECK(!c.is_small) << "Cannot be called with small ch convolution";
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const int64_t taps = int64_t{c.kernel_height} * c.kernel_width;
  bool fits = LanesCover(acc_mem, lanes, OutputEnd(c));
  for (const axo::Convolution& q : chain) {
    axo::Convolution geometry = c;
    geometry.input_addr = q.input_addr;
    fits = fits && LanesCover(data_mem, lanes, InputEnd(geometry)) &&
           LanesCover(weight_mem, lanes, taps == 0 ? 0 : q.weight_addr + taps * lanes);
  }
  if (fits) {
    ConvChain<false>(chain, weight_mem, data_mem, acc_mem, lanes);
  } else {
    ConvChain<true>(chain, weight_mem, data_mem, acc_mem, lanes);
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
