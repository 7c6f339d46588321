// The bf16 convolutions. Words are read into flat byte rows (one byte per lane) once per pixel;
// the plain and transposed forms gather a tap's weight words once when the whole footprint of
// the instruction lies inside the memories, and otherwise read every word where it is used,
// with checked accesses.
#include "ip_translate/orvik2c/sim_bf16_conv_execute.h"

#include <stdexcept>
#include <string>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "ip_translate/orvik2c/bf16_mac_block.h"
#include "ip_translate/orvik2c/make_weight_decompress.h"
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"

namespace nyra::sim {
// Runs bf16 convolutions from the data and weight memories into the accumulator memory. The entry
// points test the instruction's footprint once, then run one loop template with unchecked accesses
// when it fits or checked ones when it does not; two of them first offer an untraced, fitting
// instruction to a vector routine that reports whether it did the work. Inside the loops, lane
// bytes become groups of four bf16 pairs, the groups of an output element sum in a wide total, and
// that total is normalised and stored. Where taps are stored one by one, the accumulator memory
// carries the sum from tap to tap, so the tap that overwrites must come before those that add.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;
using brain_float::fp32Mac;

// One word: a byte per lane.
using Word = std::vector<uint8_t>;

// Gathers the byte at one address from `lanes` successive lanes, so `out` must have room for
// `lanes` bytes. With kChecked false the caller must already have shown that the address lies
// inside the memory.
template <bool kChecked, typename Lanes>
void ReadWord(const Lanes& mem, uint32_t lanes, uint32_t addr, uint8_t* out) {
  for (uint32_t l = 0; l < lanes; ++l)
    out[l] = static_cast<uint8_t>(LaneAt<kChecked>(mem, l, addr));
}

// Adds `groups` MAC groups whose lanes start at `first` to `total`: the first group of all
// (`*started` false) becomes the total, every further one is accumulated.
void AddGroups(fp32Mac& total, bool* started, const uint8_t* data, const uint8_t* weight,
               uint32_t first, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g) {
    uint16_t d[4];
    uint16_t w[4];
    for (uint32_t k = 0; k < 4; ++k) {
      // A group spans eight lanes: four values of two bytes, low byte in the even lane. With first
      // 16, g 1 and k 2 the value comes from lanes 28 and 29.
      const uint32_t l = first + 8 * g + 2 * k;
      d[k] = static_cast<uint16_t>(data[l + 1] << 8 | data[l]);
      w[k] = static_cast<uint16_t>(weight[l + 1] << 8 | weight[l]);
    }
    const fp32Mac r = brain_float::MacGroupDot<4, true>(d, w);
    // The first group is copied in rather than accumulated onto the default state. The flag
    // belongs to the caller because ConvSmallCh calls this once per tap on the same total, and a
    // flag reset between calls would drop the earlier taps.
    if (*started) {
      total.Accumulate(r);
    } else {
      total = r;
      *started = true;
    }
  }
}

// The MAC group total of one word pair, the zero state without groups.
fp32Mac GroupTotal(const uint8_t* data, const uint8_t* weight, uint32_t groups) {
  fp32Mac total;
  bool started = false;
  AddGroups(total, &started, data, weight, 0, groups);
  return total;
}

// The two arguments of Normalize, in its order: `a` from MacParameterA and `b` from MacParameterB.
// With 64 channels and 4 convolution units they are 5 and 2.
struct Widths {
  int32_t a;
  int32_t b;
};

// Writes the normalised total; `adding` with the IP's fp32 adder or, `host_add`, in single
// precision.
template <bool kChecked>
void Store(AccMemory& acc, uint32_t oc, uint32_t addr, const fp32Mac& total, Widths w, bool set,
           bool host_add, DumpTransaction* log) {
  // The sum leaves its wide form here, once per stored word, so whatever belongs to one element
  // and step must be in `total` before the call.
  const float v = total.Normalize(w.a, w.b);
  const uint32_t bits = ToBinary(v);
  // The checked access comes before the write, so an address outside the memory throws with this
  // word untouched and the earlier ones kept.
  int32_t& word = LaneAt<kChecked>(acc, oc, addr);
  if (set) {
    // Overwriting ignores the old word, so stale contents of the accumulator do not matter when
    // `set` is true.
    word = static_cast<int32_t>(bits);
  } else if (host_add) {
    // Accumulator words are int32 holding fp32 bit patterns, so the old word is turned back into a
    // float before the sum. Adding the integers would give a meaningless pattern.
    word = static_cast<int32_t>(ToBinary(ToFloat(static_cast<uint32_t>(word)) + v));
  } else {
    word = static_cast<int32_t>(Fp32Add(static_cast<uint32_t>(word), bits, true));
  }
  // The trace takes the word after the addition, not the contribution. The reduction chain passes
  // null and so leaves no trace.
  if (log != nullptr) log->DoIt(static_cast<int>(oc), addr, word, Target::Acc);
}

// Coordinates are signed 64-bit because padding makes them negative; in unsigned arithmetic, row
// -1 would wrap to a large positive row.
bool Inside(int64_t y, int64_t x, const axo::Convolution& c) {
  return y >= 0 && y < int64_t{c.input_height} && x >= 0 && x < int64_t{c.input_width};
}

// MacParameterB throws when the architecture has no convolution units. The entry points call this
// before entering their loops, so that failure comes before the loops write anything.
Widths WidthsOf(const axo::Arch& arch) { return {MacParameterA(arch), MacParameterB(arch)}; }

// Whether a whole-tile footprint fits: input block, output block and `weight_end`.
bool Fits(const axo::Convolution& c, const WeightMemory& weight_mem, const DataMemory& data_mem,
          const AccMemory& acc_mem, uint32_t lanes, int64_t weight_end) {
  // Output rows are packed without gaps, so the output width also serves as the output stride.
  // `weight_end` is one past the last weight address, or 0 when no weight address needs testing
  // here.
  return LanesCover(weight_mem, lanes, weight_end) &&
         LanesCover(data_mem, lanes,
                    BlockEnd(c.input_addr, c.input_height, c.input_width, c.input_stride)) &&
         LanesCover(acc_mem, lanes,
                    BlockEnd(c.output_addr, c.output_height, c.output_width, c.output_width));
}

// The general form, used when something lies outside the memories or when the lanes are not a
// multiple of 8. Taps are the outer loops: each tap passes over the whole output tile before the
// next one starts. A null `dec` means that weights are read unpacked.
template <bool kChecked>
void ConvPw(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
            const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, Widths widths,
            sparse::WeightDecompressor* dec) {
  // Lanes beyond the last whole group of eight add nothing: 20 lanes give 2 groups, and lanes 16
  // to 19 stay out of the sum.
  const uint32_t groups = lanes >> 3;
  Word data(lanes);
  Word weight(lanes);
  // The checked form gathers nothing ahead. Its weight words are read at the point of use, so a
  // bad weight address throws after the writes that precede it, not before the tap's first pixel.
  std::vector<uint8_t> tap_weights(kChecked ? 0 : size_t{lanes} * lanes);
  // The weight word of output channel oc for the current tap.
  const auto weight_word = [&](uint32_t base, uint32_t oc, uint8_t* out) {
    if (dec == nullptr) {
      ReadWord<kChecked>(weight_mem, lanes, base + oc, out);
      return;
    }
    // The decompressed table holds the current tap alone, so it is indexed by channel without
    // `base`.
    for (uint32_t l = 0; l < lanes; ++l) {
      out[l] = static_cast<uint8_t>(LaneAt<kChecked>(dec->decompressed, l, oc));
    }
  };
  for (uint32_t kh = 0; kh < c.kernel_height; ++kh) {
    for (uint32_t kw = 0; kw < c.kernel_width; ++kw) {
      const uint32_t tap = kh * c.kernel_width + kw;
      // This must precede the tap's weight reads, which take their bytes from the table it fills.
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, true, tap);
      // A tap owns one weight word per output channel. In a 3x3 kernel with 16 lanes, row 1 and
      // column 2 make tap 5, whose words start 80 past weight_addr.
      const uint32_t base = c.weight_addr + tap * lanes;
      if constexpr (!kChecked) {
        for (uint32_t oc = 0; oc < lanes; ++oc)
          weight_word(base, oc, &tap_weights[size_t{oc} * lanes]);
      }
      // Tap 0 replaces the old accumulator words unless the instruction accumulates; later taps
      // add to what tap 0 left.
      const bool set_first = kh == 0 && kw == 0 && !c.accumulate;
      for (uint32_t y = 0; y < c.output_height; ++y) {
        for (uint32_t x = 0; x < c.output_width; ++x) {
          // With top_pad 1 and stride 1, output row 0 meets kernel row 0 at input row -1, outside
          // the tile, and kernel row 1 at input row 0.
          const int64_t iy = int64_t{y} * c.y_stride + kh - int64_t{c.top_pad};
          const int64_t ix = int64_t{x} * c.x_stride + kw - int64_t{c.left_pad};
          if (Inside(iy, ix, c) && lanes > 0) {
            ReadWord<kChecked>(data_mem, lanes,
                               static_cast<uint32_t>(c.input_addr + iy * c.input_stride + ix),
                               data.data());
          } else {
            // Padding counts as zero input, but the pixel is still computed and stored. Skipping
            // it on tap 0 would leave the old accumulator word in place for later taps to add to.
            std::fill(data.begin(), data.end(), 0);
          }
          const uint32_t out = c.output_addr + y * c.output_width + x;
          for (uint32_t oc = 0; oc < lanes; ++oc) {
            const uint8_t* w = nullptr;
            if constexpr (kChecked) {
              weight_word(base, oc, weight.data());
              w = weight.data();
            } else {
              w = &tap_weights[size_t{oc} * lanes];
            }
            Store<kChecked>(acc_mem, oc, out, GroupTotal(data.data(), w, groups), widths, set_first,
                            false, &log);
          }
        }
      }
    }
  }
}

// The words of `lanes` lanes as bf16 values: value v has its low byte in lane 2v.
void PutWordValues(const uint8_t* word, uint32_t lanes, uint16_t* values) {
  // Sixteen lanes give eight values; value 3 is built from lane 6 (low byte) and lane 7 (high
  // byte).
  for (uint32_t v = 0; v < lanes / 2; ++v) {
    values[v] = static_cast<uint16_t>(word[2 * v + 1] << 8 | word[2 * v]);
  }
}

// ConvPw inside the memories: per tap, the data words of every output pixel (zero outside the
// tile) against the tap's weight words are one MAC block, whose values the accumulators take
// pixel by pixel and channel by channel, as ConvPw stores them.
void ConvPwInMemory(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                    const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, Widths widths,
                    sparse::WeightDecompressor* dec) {
  // Needs a multiple of 8 lanes, so that these lanes / 2 values form whole groups of four. ConvPw
  // handles other lane counts by dropping the remainder.
  const uint32_t values = lanes / 2;
  const uint32_t pixels = c.output_height * c.output_width;
  Word word(lanes);
  // One row of values per output pixel, in output order. The buffer is reused from tap to tap, so
  // the loop below must write every row each time.
  std::vector<uint16_t> data(size_t{pixels} * values);
  std::vector<uint16_t> weights(size_t{lanes} * values);
  std::vector<float> block;
  for (uint32_t kh = 0; kh < c.kernel_height; ++kh) {
    for (uint32_t kw = 0; kw < c.kernel_width; ++kw) {
      const uint32_t tap = kh * c.kernel_width + kw;
      if (dec != nullptr) dec->Decompress(c.pack_is_aligned, true, tap);
      const uint32_t base = c.weight_addr + tap * lanes;
      for (uint32_t oc = 0; oc < lanes; ++oc) {
        for (uint32_t l = 0; l < lanes; ++l) {
          // Plain indexing is allowed because the caller has tested the footprint, or for packed
          // weights the lane count of the weight memory, before choosing this form.
          word[l] = static_cast<uint8_t>(dec == nullptr ? weight_mem[l][base + oc]
                                                        : dec->decompressed[l][oc]);
        }
        PutWordValues(word.data(), lanes, &weights[size_t{oc} * values]);
      }
      for (uint32_t y = 0; y < c.output_height; ++y) {
        for (uint32_t x = 0; x < c.output_width; ++x) {
          const int64_t iy = int64_t{y} * c.y_stride + kh - int64_t{c.top_pad};
          const int64_t ix = int64_t{x} * c.x_stride + kw - int64_t{c.left_pad};
          uint16_t* out = &data[(size_t{y} * c.output_width + x) * values];
          if (!Inside(iy, ix, c)) {
            // Without this fill, a pixel that falls in the padding would keep the data word of the
            // previous tap.
            std::fill(out, out + values, uint16_t{0});
            continue;
          }
          ReadWord<false>(data_mem, lanes,
                          static_cast<uint32_t>(c.input_addr + iy * c.input_stride + ix),
                          word.data());
          PutWordValues(word.data(), lanes, out);
        }
      }
      // The block holds one value per pixel and channel, found at p * lanes + oc: with 16 lanes,
      // pixel 2 and channel 3 are at 35. The widths go in here, so the values need no further
      // normalising before they are stored.
      MacBlockValues(data, pixels, weights, lanes, values, widths.a, widths.b, block);
      const bool set_first = kh == 0 && kw == 0 && !c.accumulate;
      for (uint32_t p = 0; p < pixels; ++p) {
        const uint32_t out = c.output_addr + p;
        for (uint32_t oc = 0; oc < lanes; ++oc) {
          const uint32_t bits = ToBinary(block[size_t{p} * lanes + oc]);
          int32_t& target = acc_mem[oc][out];
          // Same choice as in Store: tap 0 overwrites unless accumulating, later taps go through
          // the fp32 adder. Storing by pixel and then by channel keeps the trace in ConvPw's
          // order.
          target = static_cast<int32_t>(
              set_first ? bits : Fp32Add(static_cast<uint32_t>(target), bits, true));
          log.DoIt(static_cast<int>(oc), out, target, Target::Acc);
        }
      }
    }
  }
}

}  // namespace

void ExecuteBf16ConvPw(const axo::Convolution& instr, DumpTransaction& log,
                       WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                       const axo::Arch& arch, Bf16PixelMemo* memo) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  // The decompressor's table has a row and a column per weight-memory lane.
  const bool packed =
      instr.pack_mode == axo::PackMode::Index || instr.pack_mode == axo::PackMode::Mask;
  // Packed weights do not follow the tap * lanes layout, so only the lane count is tested for
  // them. Without taps no weight word is read, and the end is 0 whatever weight_addr says.
  const bool weights_fit =
      packed ? weight_mem.size() >= lanes
             : LanesCover(weight_mem, lanes, taps == 0 ? 0 : instr.weight_addr + taps * lanes);
  // The weights were judged just above, so Fits gets a weight end of 0.
  const bool fits = weights_fit && Fits(instr, weight_mem, data_mem, acc_mem, lanes, 0);
  // The vector form decompresses packed weights only when it does not find them in the memo.
  if (fits && !log.enabled() &&
      Bf16ConvPwVector(cpu::KernelIsa(), instr, weight_mem, data_mem, acc_mem, arch, memo)) {
    return;
  }
  auto dec =
      MakeWeightDecompress(instr, weight_mem, instr.weight_addr, arch.weight_decompress_groups);
  // A borrowed pointer: `dec` keeps ownership and has to live until the loops are done. Null
  // selects the unpacked reads.
  sparse::WeightDecompressor* d = dec ? dec->get() : nullptr;
  const Widths widths = WidthsOf(arch);
  // The block form needs both a fitting footprint and whole groups of eight lanes. A fitting
  // instruction with another lane count takes the unchecked general loops, the rest the checked
  // ones.
  if (fits && lanes % 8 == 0) {
    ConvPwInMemory(instr, log, weight_mem, data_mem, acc_mem, lanes, widths, d);
  } else if (fits) {
    ConvPw<false>(instr, log, weight_mem, data_mem, acc_mem, lanes, widths, d);
  } else {
    ConvPw<true>(instr, log, weight_mem, data_mem, acc_mem, lanes, widths, d);
  }
}

namespace {

// One pass over the output in which the taps of an element share one total, so nothing partial is
// stored between taps. The weight word of a channel is divided among the taps by lane.
template <bool kChecked>
void ConvSmallCh(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                 const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, uint32_t merge,
                 Widths widths) {
  // The tap count follows from the lanes, not from the kernel height. With 64 lanes and a merge of
  // 16 there are 4 taps of 2 groups, and tap 3 uses lanes 48 to 63.
  const uint32_t taps = lanes / merge;
  const uint32_t groups = merge >> 3;
  Word weight(lanes);
  std::vector<Word> data(taps, Word(lanes));
  for (uint32_t y = 0; y < c.output_height; ++y) {
    for (uint32_t x = 0; x < c.output_width; ++x) {
      // Each tap reads its own input position; the words are the same for every channel.
      for (uint32_t t = 0; t < taps; ++t) {
        // Taps run along kernel rows: with kernel_width 2, tap 3 is row 1, column 1. The division
        // is why a zero kernel_width must be refused beforehand.
        const int64_t iy = int64_t{y} * c.y_stride - int64_t{c.top_pad} + t / c.kernel_width;
        const int64_t ix = int64_t{x} * c.x_stride - int64_t{c.left_pad} + t % c.kernel_width;
        if (Inside(iy, ix, c)) {
          ReadWord<kChecked>(data_mem, lanes,
                             static_cast<uint32_t>(c.input_addr + iy * c.input_stride + ix),
                             data[t].data());
        } else {
          std::fill(data[t].begin(), data[t].end(), 0);
        }
      }
      const uint32_t out = c.output_addr + y * c.output_width + x;
      for (uint32_t oc = 0; oc < lanes; ++oc) {
        ReadWord<kChecked>(weight_mem, lanes, c.weight_addr + oc, weight.data());
        fp32Mac total;
        bool started = false;
        for (uint32_t t = 0; t < taps; ++t) {
          // Tap t takes the same lanes, from t * merge on, of its own data word and of the shared
          // weight word. `started` carries over, so that later taps accumulate.
          AddGroups(total, &started, data[t].data(), weight.data(), t * merge, groups);
        }
        // The total already contains all taps, so there is no first-tap test: the word is
        // overwritten unless the instruction accumulates.
        Store<kChecked>(acc_mem, oc, out, total, widths, !c.accumulate, false, &log);
      }
    }
  }
}

}  // namespace

void ExecuteBf16ConvSmallCh(const axo::Convolution& instr, DumpTransaction& log,
                            WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                            const axo::Arch& arch, Bf16PixelMemo* memo) {
  // Tested before the conversion to unsigned and the division below: 0 would divide by zero and a
  // negative value would become a huge count.
  if (arch.data_row_merge < 1) {
    throw std::invalid_argument(
        "small-channel convolution needs a data_row_merge of at least 1, got " +
        std::to_string(arch.data_row_merge));
  }
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const auto merge = static_cast<uint32_t>(arch.data_row_merge);
  // Refused only when a tap would really divide by the width. With 8 lanes and a merge of 16 there
  // are no taps, and an empty output has no pixels, so both pass.
  if (instr.kernel_width == 0 && lanes / merge > 0 && instr.output_height > 0 &&
      instr.output_width > 0) {
    throw std::invalid_argument("small-channel convolution with kernel_width 0");
  }
  const Widths widths = WidthsOf(arch);
  // The weights end at weight_addr + lanes, one word per output channel, whatever the kernel size.
  if (Fits(instr, weight_mem, data_mem, acc_mem, lanes, int64_t{instr.weight_addr} + lanes)) {
    if (!log.enabled() &&
        Bf16ConvSmallChVector(cpu::KernelIsa(), instr, weight_mem, data_mem, acc_mem, arch, memo)) {
      return;
    }
    ConvSmallCh<false>(instr, log, weight_mem, data_mem, acc_mem, lanes, merge, widths);
  } else {
    ConvSmallCh<true>(instr, log, weight_mem, data_mem, acc_mem, lanes, merge, widths);
  }
}

namespace {

// Works from input to output: each input pixel is spread over the output positions its taps reach,
// so an output word collects contributions from several input pixels.
template <bool kChecked>
void ConvTransposed(const axo::Convolution& c, DumpTransaction& log, const WeightMemory& weight_mem,
                    const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, Widths widths) {
  const uint32_t groups = lanes >> 3;
  Word data(lanes);
  Word weight(lanes);
  std::vector<uint8_t> tap_weights(kChecked ? 0 : size_t{lanes} * lanes);
  for (uint32_t kh = 0; kh < c.kernel_height; ++kh) {
    for (uint32_t kw = 0; kw < c.kernel_width; ++kw) {
      const uint32_t base = c.weight_addr + (kh * c.kernel_width + kw) * lanes;
      if constexpr (!kChecked) {
        for (uint32_t oc = 0; oc < lanes; ++oc) {
          ReadWord<false>(weight_mem, lanes, base + oc, &tap_weights[size_t{oc} * lanes]);
        }
      }
      // At stride 2 without padding, output row 5 is reached by kernel row 1 from input row 2 and
      // by kernel row 3 from input row 1. Taps below the stride reach an output element at most
      // once and come before the larger ones that reach it, so they may overwrite while the others
      // add.
      const bool set = kh < c.y_stride && kw < c.x_stride && !c.accumulate;
      for (uint32_t iy = 0; iy < c.input_height; ++iy) {
        const int64_t oy = int64_t{iy} * c.y_stride + kh - int64_t{c.top_pad};
        // Contributions that land in the padding border or past the output are dropped, here and
        // by the test on ox below.
        if (oy < 0) continue;
        for (uint32_t ix = 0; ix < c.input_width; ++ix) {
          const int64_t ox = int64_t{ix} * c.x_stride + kw - int64_t{c.left_pad};
          if (oy >= c.output_height || ox < 0 || ox >= c.output_width || lanes == 0) continue;
          ReadWord<kChecked>(data_mem, lanes, c.input_addr + iy * c.input_stride + ix, data.data());
          const auto out = static_cast<uint32_t>(c.output_addr + oy * c.output_width + ox);
          for (uint32_t oc = 0; oc < lanes; ++oc) {
            const uint8_t* w = nullptr;
            if constexpr (kChecked) {
              ReadWord<true>(weight_mem, lanes, base + oc, weight.data());
              w = weight.data();
            } else {
              w = &tap_weights[size_t{oc} * lanes];
            }
            Store<kChecked>(acc_mem, oc, out, GroupTotal(data.data(), w, groups), widths, set, true,
                            &log);
          }
        }
      }
    }
  }
}

}  // namespace

void ExecuteBf16ConvTransposed(const axo::Convolution& instr, DumpTransaction& log,
                               WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                               const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const Widths widths = WidthsOf(arch);
  const int64_t taps = int64_t{instr.kernel_height} * instr.kernel_width;
  if (Fits(instr, weight_mem, data_mem, acc_mem, lanes,
           taps == 0 ? 0 : instr.weight_addr + taps * lanes)) {
    ConvTransposed<false>(instr, log, weight_mem, data_mem, acc_mem, lanes, widths);
  } else {
    ConvTransposed<true>(instr, log, weight_mem, data_mem, acc_mem, lanes, widths);
  }
}

namespace {

// Each member contributes a word pair for the same tap and pixel, and the joined total is stored
// once per output channel. Tile geometry and the accumulate flag come from the last member.
template <bool kChecked>
void ConvChain(const std::vector<axo::Convolution>& chain, const WeightMemory& weight_mem,
               const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, Widths widths) {
  const axo::Convolution& c = chain.back();
  const uint32_t groups = lanes >> 3;
  Word data(lanes);
  Word weight(lanes);
  for (uint32_t kh = 0; kh < c.kernel_height; ++kh) {
    for (uint32_t kw = 0; kw < c.kernel_width; ++kw) {
      // Already a word offset, unlike `tap` in ConvPw: the factor `lanes` is included, and each
      // member adds its own weight_addr.
      const uint32_t tap = (kh * c.kernel_width + kw) * lanes;
      const bool set_first = kh == 0 && kw == 0 && !c.accumulate;
      for (uint32_t y = 0; y < c.output_height; ++y) {
        for (uint32_t x = 0; x < c.output_width; ++x) {
          const int64_t iy = int64_t{y} * c.y_stride + kh - int64_t{c.top_pad};
          const int64_t ix = int64_t{x} * c.x_stride + kw - int64_t{c.left_pad};
          const bool inside = Inside(iy, ix, c);
          const uint32_t out = c.output_addr + y * c.output_width + x;
          for (uint32_t oc = 0; oc < lanes; ++oc) {
            fp32Mac run;
            for (const axo::Convolution& m : chain) {
              if (inside) {
                // The address mixes the member's own start with the last member's stride, so the
                // members' input tiles must share that layout.
                ReadWord<kChecked>(data_mem, lanes,
                                   static_cast<uint32_t>(m.input_addr + iy * c.input_stride + ix),
                                   data.data());
              } else {
                std::fill(data.begin(), data.end(), 0);
              }
              ReadWord<kChecked>(weight_mem, lanes, m.weight_addr + tap + oc, weight.data());
              // Each member's groups are totalled separately before joining `run`, which is fresh
              // for every output channel.
              run.ReductAdd(GroupTotal(data.data(), weight.data(), groups));
            }
            Store<kChecked>(acc_mem, oc, out, run, widths, set_first, false, nullptr);
          }
        }
      }
    }
  }
}

}  // namespace

void ExecuteBf16ConvPwReductionInterconnect(const std::vector<axo::Convolution>& chain,
                                            WeightMemory& weight_mem, DataMemory& data_mem,
                                            AccMemory& acc_mem, const axo::Arch& arch) {
  // Must come first, since back() on an empty vector is undefined.
  if (chain.empty()) throw std::invalid_argument("reduction chain without members");
  const axo::Convolution& c = chain.back();
  const auto lanes = static_cast<uint32_t>(arch.channels);
  const Widths widths = WidthsOf(arch);
  const int64_t taps = int64_t{c.kernel_height} * c.kernel_width;
  bool fits = LanesCover(acc_mem, lanes,
                         BlockEnd(c.output_addr, c.output_height, c.output_width, c.output_width));
  for (const axo::Convolution& m : chain) {
    // One member outside the memories is enough to send the whole chain through the checked loops.
    fits = fits &&
           LanesCover(data_mem, lanes,
                      BlockEnd(m.input_addr, c.input_height, c.input_width, c.input_stride)) &&
           LanesCover(weight_mem, lanes, taps == 0 ? 0 : m.weight_addr + taps * lanes);
  }
  if (fits) {
    ConvChain<false>(chain, weight_mem, data_mem, acc_mem, lanes, widths);
  } else {
    ConvChain<true>(chain, weight_mem, data_mem, acc_mem, lanes, widths);
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
