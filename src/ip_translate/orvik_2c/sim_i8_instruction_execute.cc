// The int8 convolution models. Each runs a fast form, which gathers one tap's weight matrix and
// the inputs into flat arrays, when the whole footprint of the instruction lies inside the
// memories, and otherwise the element-by-element form with checked accesses, which throws where
// the first access falls outside. Both give the same words. The plain and small-channel fast
// forms write no trace: a traced instruction runs their element-by-element form, which writes
// the trace word by word.
#include "ip_translate/orvik_2c/sim_i8_instruction_execute.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ip_translate/orvik_2c/int16_dot.h"

namespace nyra::sim {
// Multiplies weight matrices with input pixels tap by tap and gathers 32-bit sums in the
// accumulator memory. Each Execute function works out in 64-bit arithmetic how far the instruction
// reaches into each memory, asks LanesCover whether that fits, and hands the same arguments to a
// fast or a checked body. Sums are carried as uint32_t and wrap modulo 2^32, so the two bodies may
// add in different orders and still end with equal words. Unless the instruction accumulates, the
// first contribution to an output word must replace the old value and later ones add to it.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// The 32-bit value of a data byte.
uint32_t InputValue(uint8_t byte, bool is_signed) {
  // The int8_t step makes the sign extend: signed, byte 0xFF becomes 0xFFFFFFFF, which is -1
  // modulo 2^32; unsigned, it stays 255.
  return is_signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)))
                   : uint32_t{byte};
}

// Multiplies as unsigned because the input may be a zero point of any 32-bit value, and a signed
// product could overflow, which is undefined. The low 32 bits are the same: weight -2 times 3
// gives 0xFFFFFFFA, read back as -6.
uint32_t Mul(int8_t weight, uint32_t input) {
  return static_cast<uint32_t>(static_cast<int32_t>(weight)) * input;
}

bool Vertical(const axo::Arch& arch) {
  return arch.weight_loading_direction == axo::Arch::Vertical;
}

// (bank, index) of weight (n, c) in a tap's block.
struct WeightPlace {
  // The index counts from the start of the tap's block; callers add the block's base when they
  // read weight memory.
  uint32_t bank;
  uint32_t index;
};
// Here n is the output lane and c the input lane. Weight (2, 5) lies in bank 2 at index 5 when
// loading is vertical, and in bank 5 at index 2 otherwise.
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
  // The field is read as signed, so 0xFFFFFF80 is -128 and fits, while 40000 does not. The fast
  // forms cut the zero point to int16_t without a further test and depend on this one.
  const auto v = static_cast<int32_t>(zero_point);
  return v >= INT16_MIN && v <= INT16_MAX;
}

// Stores `value` (set) or adds it, and traces the word now stored.
template <bool kChecked>
void Update(AccMemory& acc, uint32_t bank, uint32_t addr, uint32_t value, bool set,
            DumpTransaction* log) {
  // The word is located before anything is stored or logged, so an access that throws leaves
  // neither a changed word nor a trace entry for it.
  int32_t& word = LaneAt<kChecked>(acc, bank, addr);
  word = static_cast<int32_t>(set ? value : static_cast<uint32_t>(word) + value);
  if (log != nullptr) log->DoIt(static_cast<int>(bank), addr, word, Target::Acc);
}

// Whether the position (y, x) lies inside the input tile.
bool Inside(int64_t y, int64_t x, const axo::Convolution& c) {
  // Coordinates are signed and 64 bits wide because padding takes them below zero: with top_pad 1,
  // the first output row and kernel row give y = -1, which is outside.
  return y >= 0 && y < int64_t{c.input_height} && x >= 0 && x < int64_t{c.input_width};
}

// Input rows start input_stride apart although only input_width bytes of each are read, so stride
// and width are passed separately.
int64_t InputEnd(const axo::Convolution& c) {
  return BlockEnd(c.input_addr, c.input_height, c.input_width, c.input_stride);
}

// Output rows are packed without gaps, so the output width also serves as the stride.
int64_t OutputEnd(const axo::Convolution& c) {
  return BlockEnd(c.output_addr, c.output_height, c.output_width, c.output_width);
}

// ---- Plain convolution.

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
  // Lane ch of pixel (y, x) goes to (y * in_width + x) * lanes + ch. One pixel's lanes are thus
  // adjacent, which is the input vector MatVecAdd16 reads.
  std::vector<int16_t> tile(size_t{c.input_height} * in_width * row_size);
  // The width test keeps the body from indexing into an empty tile when the input has no columns.
  for (uint32_t ch = 0; ch < lanes && in_width > 0; ++ch) {
    for (uint32_t y = 0; y < c.input_height; ++y) {
      const uint8_t* src = &data_mem[ch][c.input_addr + size_t{y} * c.input_stride];
      int16_t* dst = &tile[size_t{y} * in_width * row_size + ch];
      for (size_t x = 0; x < in_width; ++x) dst[x * row_size] = Input16(src[x], c.signed_input);
    }
  }
  // One vector serves every position outside the tile, with each lane holding the zero point. The
  // narrowing loses nothing because the caller has checked ZeroPointFits16.
  const std::vector<int16_t> padding(row_size,
                                     static_cast<int16_t>(static_cast<int32_t>(c.zero_point)));
  const size_t pixels = size_t{c.output_height} * c.output_width;
  std::vector<uint32_t> sums(pixels * row_size, 0);
  uint32_t taps_done = 0;
  const auto add_to_accumulators = [&] {
    // With no taps the accumulators must keep their words; storing the zero sums would clear them
    // when accumulate is off. With no pixels, output_addr need not be a valid index, so no pointer
    // is formed from it.
    if (taps_done == 0 || pixels == 0) return;
    for (uint32_t n = 0; n < lanes; ++n) {
      int32_t* words = &acc_mem[n][c.output_addr];
      for (size_t p = 0; p < pixels; ++p) {
        const uint32_t sum = sums[p * row_size + n];
        // Storing the total equals letting the first tap set and the rest add. For tap sums 5 and
        // 7 over an old word of 100, the result is 12, or 112 with accumulate.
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
          // If tap 2 fails, taps 0 and 1 are written before the exception goes on; if tap 0 fails,
          // nothing is. Decompress runs before any product of its tap is added, so the sums hold
          // whole taps only.
          add_to_accumulators();
          throw;
        }
      }
      // Bank by bank, reading each bank's row of the tap in order: weight (n, ch) lies at
      // Place(vertical, n, ch).
      const uint32_t base = c.weight_addr + tap * lanes;
      for (uint32_t bank = 0; bank < lanes; ++bank) {
        // An unpacked row holds just the current tap and is read from index 0, whereas weight
        // memory holds all taps, and this one starts at base.
        const int8_t* src =
            dec != nullptr ? dec->decompressed[bank].data() : &weight_mem[bank][base];
        // Row n of w must hold the weights of output lane n, so a bank fills a row when vertical
        // and a column otherwise. With 4 lanes, bank 2 and index 3 go to w[11] when vertical (n 2,
        // ch 3) and to w[14] otherwise (n 3, ch 2).
        int16_t* dst = vertical ? &w[bank * row_size] : &w[bank];
        const size_t step = vertical ? 1 : row_size;
        for (uint32_t index = 0; index < lanes; ++index) dst[index * step] = src[index];
      }
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          // For example oy 2, y_stride 2, ky 1 and top_pad 1 read input row 4.
          const int64_t y = int64_t{oy} * c.y_stride + ky - c.top_pad;
          const int64_t x = int64_t{ox} * c.x_stride + kx - c.left_pad;
          const int16_t* in =
              Inside(y, x, c)
                  ? &tile[(static_cast<size_t>(y) * in_width + static_cast<size_t>(x)) * row_size]
                  : padding.data();
          const size_t p = size_t{oy} * c.output_width + ox;
          // MatVecAdd16 adds to its output, so the same row of sums gathers this pixel's products
          // over all taps.
          MatVecAdd16(w.data(), in, lanes, lanes, &sums[p * row_size]);
        }
      }
      // Counted only once every output has taken the tap, which is what add_to_accumulators relies
      // on.
      ++taps_done;
    }
  }
  add_to_accumulators();
}

// Updates the accumulators after each tap, so a trace shows every output word once per tap with
// its running value. If an access throws, the updates already made stay.
void ConvPwChecked(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                   const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical,
                   sparse::WeightDecompressor* dec) {
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < c.kernel_width; ++kx) {
      const uint32_t tap = ky * c.kernel_width + kx;
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, false, tap);
      const uint32_t base = c.weight_addr + tap * lanes;
      // Only tap 0 may overwrite: in a 3x3 kernel without accumulate it stores, and taps 1 to 8
      // add.
      const bool set_first = ky == 0 && kx == 0 && !c.accumulate;
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          const int64_t y = int64_t{oy} * c.y_stride + ky - c.top_pad;
          const int64_t x = int64_t{ox} * c.x_stride + kx - c.left_pad;
          const bool inside = Inside(y, x, c);
          // The 0 is never used as an address, because an outside position takes the zero point
          // instead of reading data memory.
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

void ExecuteI8ConvPw(axo::Convolution instr, DumpTransaction& log, WeightMemory& weight_mem,
                     DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch) {
  auto dec =
      MakeWeightDecompress(instr, weight_mem, instr.weight_addr, arch.weight_decompress_groups);
  // A null d makes both forms read plain weights from weight_mem. Otherwise d only borrows from
  // dec, which must stay alive until the chosen form returns.
  sparse::WeightDecompressor* d = dec ? dec->get() : nullptr;
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const bool vertical = Vertical(arch);
  // Counted in 64 bits so that a huge kernel cannot wrap to a small end address and pass the
  // coverage test.
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  // With a decompressor the forms read its buffers, so only the number of banks is tested here.
  // Otherwise the end of the last tap counts: weight_addr 100, a 3x3 kernel and 64 lanes give 100
  // + 9 * 64 = 676. Without taps no weight is read and the end is 0.
  const bool weights_fit =
      d != nullptr
          ? weight_mem.size() >= lanes
          : LanesCover(weight_mem, lanes, taps == 0 ? 0 : instr.weight_addr + taps * lanes);
  const bool fits = weights_fit && LanesCover(data_mem, lanes, InputEnd(instr)) &&
                    LanesCover(acc_mem, lanes, OutputEnd(instr));
  if (fits && !log.enabled() && ZeroPointFits16(instr.zero_point)) {
    ConvPwFast(instr, weight_mem, data_mem, acc_mem, lanes, vertical, d);
  } else {
    ConvPwChecked(instr, log, weight_mem, data_mem, acc_mem, lanes, vertical, d);
  }
}

namespace {

// Lanes are split into groups of `merge`, and each group reads a different kernel position. One
// matrix-vector product therefore covers all kernel positions of an output pixel, and each
// accumulator word is written once.
void ConvSmallChFast(const axo::Convolution& c, const WeightMemory& weight_mem,
                     const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, uint32_t merge,
                     bool vertical) {
  const uint32_t groups = lanes / merge;
  // Lanes left over when merge does not divide the lane count take no part: 64 lanes with merge 3
  // give 21 groups and 63 used lanes.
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
        // Groups walk the kernel row by row: with kernel_width 2, group 3 reads ky 1, kx 1. The
        // division needs a nonzero kernel_width, which ExecuteI8ConvSmallCh ensures before
        // calling.
        const uint32_t ky = g / c.kernel_width;
        const uint32_t kx = g % c.kernel_width;
        const int64_t y = int64_t{oy} * c.y_stride - c.top_pad + ky;
        const int64_t x = int64_t{ox} * c.x_stride - c.left_pad + kx;
        int16_t* group = &in[size_t{g} * merge];
        if (Inside(y, x, c)) {
          // All lanes of a group share this address and differ only in the bank they read.
          const auto addr = static_cast<uint32_t>(c.input_addr + y * c.input_stride + x);
          for (uint32_t r = 0; r < merge; ++r) {
            group[r] = Input16(data_mem[g * merge + r][addr], c.signed_input);
          }
        } else {
          std::fill(group, group + merge, zero_point);
        }
      }
      // MatVecAdd16 adds to what it finds, so without this reset a pixel would also carry the sums
      // of the pixels before it.
      std::fill(sums.begin(), sums.end(), 0);
      MatVecAdd16(w.data(), in.data(), lanes, used, sums.data());
      const uint32_t out = c.output_addr + oy * c.output_width + ox;
      for (uint32_t n = 0; n < lanes; ++n) {
        // The sum is already complete here, so every word is set or added to just once, with no
        // first-tap case as in the plain convolution.
        Update<false>(acc_mem, n, out, sums[n], !c.accumulate, nullptr);
      }
    }
  }
}

// Forms one complete sum per output lane before touching the accumulator, so a failed read leaves
// that word as it was and a trace has one entry per output word.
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

void ExecuteI8ConvSmallCh(axo::Convolution instr, DumpTransaction& log, WeightMemory& weight_mem,
                          DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch) {
  // Must come before the cast and the divisions: 0 would divide by zero, and a negative value
  // would turn into a huge unsigned one.
  if (arch.data_row_merge < 1) {
    throw std::invalid_argument(
        "small-channel convolution needs a data_row_merge of at least 1, "
        "got " +
        std::to_string(arch.data_row_merge));
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const auto merge = static_cast<uint32_t>(arch.data_row_merge);
  // Refused only when the loops would really divide by kernel_width. With no output pixels or no
  // groups, a zero width does no harm and the call goes on.
  if (instr.kernel_width == 0 && lanes / merge > 0 && instr.output_height > 0 &&
      instr.output_width > 0) {
    throw std::invalid_argument("small-channel convolution with kernel_width 0");
  }
  const uint32_t used = lanes / merge * merge;
  // Data banks beyond `used` are never read and need not exist. The weights are a single block of
  // `lanes` entries per bank, since the kernel positions share it, so its end is weight_addr +
  // lanes.
  const bool fits = LanesCover(data_mem, used, InputEnd(instr)) &&
                    LanesCover(weight_mem, lanes, int64_t{instr.weight_addr} + lanes) &&
                    LanesCover(acc_mem, lanes, OutputEnd(instr)) &&
                    ZeroPointFits16(instr.zero_point);
  if (fits && !log.enabled()) {
    ConvSmallChFast(instr, weight_mem, data_mem, acc_mem, lanes, merge, Vertical(arch));
  } else {
    ConvSmallChChecked(instr, log, weight_mem, data_mem, acc_mem, lanes, merge, Vertical(arch));
  }
}

namespace {

// Runs from inputs to outputs: each input pixel, times the tap's weights, is added at the output
// position it lands on. Both forms share the loops and pass the log to Update, so a traced
// instruction may take either one.
template <bool kChecked>
void ConvTransposed(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                    const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, bool vertical) {
  // The fast form gathers the tap's weights once; the checked form reads them in place.
  std::vector<int32_t> w(kChecked ? 0 : size_t{lanes} * lanes);
  // Held in 32 bits because an input minus the zero point need not fit in 16; this is why the
  // caller makes no ZeroPointFits16 test.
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
        // For example ky 2, iy 1, y_stride 2 and top_pad 1 land on output row 3. Contributions
        // that land outside the output are dropped.
        const int64_t oy = int64_t{ky} + int64_t{iy} * c.y_stride - c.top_pad;
        if (oy < 0) continue;
        for (uint32_t ix = 0; ix < c.input_width; ++ix) {
          const int64_t ox = int64_t{kx} + int64_t{ix} * c.x_stride - c.left_pad;
          if (oy >= c.output_height || ox < 0 || ox >= c.output_width) continue;
          // True for the first contribution to reach an output word. Row oy is also reached by ky
          // - y_stride with iy + 1, which the outer tap loop visits earlier, unless ky < y_stride
          // or iy is the last row; columns work alike. With y_stride 2, ky 2 and iy 0 hit the row
          // that ky 0 and iy 1 already set, so they add.
          const bool set = (ky < c.y_stride || iy == c.input_height - 1) &&
                           (kx < c.x_stride || ix == c.input_width - 1) && !c.accumulate;
          const uint32_t addr = c.input_addr + iy * c.input_stride + ix;
          const auto out = static_cast<uint32_t>(c.output_addr + oy * c.output_width + ox);
          if constexpr (!kChecked) {
            for (uint32_t ch = 0; ch < lanes; ++ch) {
              // Here the zero point is subtracted from every input rather than standing in for
              // padding. The difference wraps in unsigned arithmetic, and the product keeps the
              // correct low 32 bits.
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

void ExecuteI8ConvTransposed(axo::Convolution instr, DumpTransaction& log, WeightMemory& weight_mem,
                             DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  // Tracing plays no part in the choice, because both forms log each update.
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

// Sums the products of every chain member into one word before updating the accumulator. The last
// member supplies the kernel, strides, padding, input sign, zero point and output place; the
// others contribute only their input_addr and weight_addr.
template <bool kChecked>
void ConvChain(const std::vector<axo::Convolution>& chain, const WeightMemory& weight_mem,
               const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes) {
  const axo::Convolution& l = chain.back();
  for (uint32_t ky = 0; ky < l.kernel_height; ++ky) {
    for (uint32_t kx = 0; kx < l.kernel_width; ++kx) {
      // Already scaled by the lane count, so it is an offset into a weight bank and not a tap
      // number.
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
              // The start address is the member's own, but the row stride is the last member's.
              const auto addr =
                  inside ? static_cast<uint32_t>(q.input_addr + y * l.input_stride + x) : 0;
              for (uint32_t ch = 0; ch < lanes; ++ch) {
                // The bank is the input lane and the index the output lane, whatever weight
                // loading direction the architecture names.
                const int8_t weight = LaneAt<kChecked>(weight_mem, ch, q.weight_addr + tap + n);
                const uint32_t input =
                    inside ? InputValue(LaneAt<kChecked>(data_mem, ch, addr), l.signed_input)
                           : l.zero_point;
                s += Mul(weight, input);
              }
            }
            // The set happens once per output word, after all members are summed; setting per
            // member would keep only the last one's share.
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
  // Tested first because back() on an empty vector is undefined.
  if (chain.empty()) throw std::invalid_argument("reduction chain without members");
  const axo::Convolution& c = chain.back();
  // A failed CHECK ends the process, unlike the exception above, which a caller can catch.
  CHECK(!c.is_small) << "Cannot be called with small ch convolution";
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const int64_t taps = int64_t{c.kernel_height} * c.kernel_width;
  bool fits = LanesCover(acc_mem, lanes, OutputEnd(c));
  for (const axo::Convolution& q : chain) {
    // Tests each member with the last member's tile shape at its own input address, which is
    // exactly what ConvChain reads. One member that does not fit sends the whole chain through the
    // checked form.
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
