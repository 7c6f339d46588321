// The depthwise models. Each checks its footprint once and then runs with unchecked accesses,
// or runs the same loops with checked accesses when something lies outside the memories.
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"

namespace nyra::sim {
// Runs depthwise convolutions, in which a channel of the input meets only its own weights, for
// int8 and bf16 data. Both entry points go through one dispatcher that picks the data type, the
// number of kernel taps taken together and checked or unchecked access. The loops go by kernel
// row, tap group, output pixel and channel, and every group's result is written straight to the
// accumulator memory. The first group overwrites unless the instruction accumulates and the later
// ones add, so the group order matters. The two MAC width functions at the end also serve the
// other bf16 convolutions.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// Address arithmetic shared by both data types. It keeps a reference to the instruction, so it
// must not outlive it.
struct Geometry {
  const axo::DepthwiseConv& c;

  int64_t Y(uint32_t oy, uint32_t ky) const {
    // Signed 64-bit, so that padding can give negative rows: with stride 2 and top_pad 1, output
    // rows 0 and 1 meet kernel row 0 at input rows -1 and 1.
    return int64_t{oy} * c.y_stride + ky - int64_t{c.top_pad};
  }
  int64_t X(uint32_t ox, uint32_t kx) const {
    return int64_t{ox} * c.x_stride + kx - int64_t{c.left_pad};
  }
  bool Inside(int64_t y, int64_t x) const {
    return y >= 0 && y < int64_t{c.input_height} && x >= 0 && x < int64_t{c.input_width};
  }
  uint32_t InputAddr(int64_t y, int64_t x) const {
    // Meant for positions that Inside has accepted; a negative one would wrap in the conversion.
    return static_cast<uint32_t>(c.input_addr + y * c.input_stride + x);
  }
  uint32_t OutputAddr(uint32_t oy, uint32_t ox) const {
    return c.output_addr + oy * c.output_width + ox;
  }
};

// Whether every access of the instruction lies inside the memories, for `lanes` byte lanes.
bool Fits(const axo::DepthwiseConv& c, const WeightMemory& weight_mem, const DataMemory& data_mem,
          const AccMemory& acc_mem, int64_t lanes) {
  const int64_t taps = int64_t{c.kernel_height} * c.kernel_width;
  // A tap needs a single weight address, because each lane holds the weight of its own channel. A
  // 3x3 kernel therefore ends at weight_addr + 9.
  return LanesCover(weight_mem, lanes, taps == 0 ? 0 : c.weight_addr + taps) &&
         LanesCover(data_mem, lanes,
                    BlockEnd(c.input_addr, c.input_height, c.input_width, c.input_stride)) &&
         LanesCover(acc_mem, lanes,
                    BlockEnd(c.output_addr, c.output_height, c.output_width, c.output_width));
}

// Byte 0xFF becomes 0xFFFFFFFF, which is -1 modulo 2^32, for signed input and 255 for unsigned
// input.
uint32_t Input8(const axo::DepthwiseConv& c, uint8_t byte) {
  return c.signed_input ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)))
                        : uint32_t{byte};
}

template <bool kChecked>
void IntegerWrite(AccMemory& acc, uint32_t bank, uint32_t addr, uint32_t value, bool set,
                  DumpTransaction& log) {
  int32_t& word = LaneAt<kChecked>(acc, bank, addr);
  // Added as unsigned, so an overflowing sum wraps modulo 2^32 instead of being undefined. The
  // trace below gets the group's contribution, not the stored sum.
  word = static_cast<int32_t>(set ? value : static_cast<uint32_t>(word) + value);
  log.DoIt(static_cast<int>(bank), addr, static_cast<int>(value), Target::Acc);
}

// int8: the kernel row in groups of `group` taps (1 for the slow form).
template <bool kChecked>
void DwInt8(const axo::DepthwiseConv& c, DumpTransaction& log, const WeightMemory& weight_mem,
            const DataMemory& data_mem, AccMemory& acc_mem, uint32_t lanes, uint32_t group) {
  const Geometry g{c};
  // Rounded up: a kernel width of 10 in groups of 8 gives two groups, starting at taps 0 and 8.
  // Width 0 gives none, and nothing is written.
  const uint32_t groups = (c.kernel_width + group - 1) / group;
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t q = 0; q < groups; ++q) {
      const uint32_t first = q * group;
      // The last group takes what is left, 2 taps for width 10, while a width of 8 divides evenly
      // and keeps its full group.
      const uint32_t m =
          q + 1 < groups || c.kernel_width % group == 0 ? group : c.kernel_width % group;
      const bool set = ky == 0 && q == 0 && !c.accumulate;
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        const int64_t y = g.Y(oy, ky);
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          const uint32_t out = g.OutputAddr(oy, ox);
          for (uint32_t n = 0; n < lanes; ++n) {
            uint32_t v = 0;
            for (uint32_t k = 0; k < m; ++k) {
              const int64_t x = g.X(ox, first + k);
              // Outside the tile the input counts as zero_point, not 0, and is still multiplied by
              // its weight.
              const uint32_t input =
                  g.Inside(y, x) ? Input8(c, LaneAt<kChecked>(data_mem, n, g.InputAddr(y, x)))
                                 : c.zero_point;
              const int8_t weight =
                  LaneAt<kChecked>(weight_mem, n, c.weight_addr + ky * c.kernel_width + first + k);
              // Products are summed modulo 2^32, so weight -2 times input 3 gives 0xFFFFFFFA,
              // which reads as -6. For the same reason the group size does not change the final
              // word, only the number of writes and traces.
              v += static_cast<uint32_t>(int32_t{weight}) * input;
            }
            IntegerWrite<kChecked>(acc_mem, n, out, v, set, log);
          }
        }
      }
    }
  }
}

// Channel 3 is read from lanes 6 (low byte) and 7 (high byte).
template <bool kChecked, typename Lanes>
uint16_t Bf16At(const Lanes& mem, uint32_t channel, uint32_t addr) {
  const auto lo = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * channel, addr));
  const auto hi = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * channel + 1, addr));
  return static_cast<uint16_t>(hi << 8 | lo);
}

// bf16: the kernel row in groups of `group` taps (1 for the slow form), each group one MAC
// group of four lanes.
template <bool kChecked>
void DwBf16(const axo::DepthwiseConv& c, DumpTransaction& log, const WeightMemory& weight_mem,
            const DataMemory& data_mem, AccMemory& acc_mem, uint32_t channels, uint32_t group,
            int32_t a, int32_t b) {
  const Geometry g{c};
  const uint32_t groups = (c.kernel_width + group - 1) / group;
  for (uint32_t ky = 0; ky < c.kernel_height; ++ky) {
    for (uint32_t q = 0; q < groups; ++q) {
      const uint32_t first = q * group;
      const uint32_t m =
          q + 1 < groups || c.kernel_width % group == 0 ? group : c.kernel_width % group;
      const bool set = ky == 0 && q == 0 && !c.accumulate;
      for (uint32_t oy = 0; oy < c.output_height; ++oy) {
        const int64_t y = g.Y(oy, ky);
        for (uint32_t ox = 0; ox < c.output_width; ++ox) {
          const uint32_t out = g.OutputAddr(oy, ox);
          for (uint32_t ch = 0; ch < channels; ++ch) {
            // Unfilled slots stay zero, which pads a short group: width 5 in fours leaves one real
            // pair and three zero pairs in the second group. Data outside the tile is zero too.
            // The arrays limit `group` to 4.
            uint16_t d[4] = {0, 0, 0, 0};
            uint16_t w[4] = {0, 0, 0, 0};
            for (uint32_t k = 0; k < m; ++k) {
              const int64_t x = g.X(ox, first + k);
              if (g.Inside(y, x)) d[k] = Bf16At<kChecked>(data_mem, ch, g.InputAddr(y, x));
              w[k] =
                  Bf16At<kChecked>(weight_mem, ch, c.weight_addr + ky * c.kernel_width + first + k);
            }
            const brain_float::fp32Mac mac = brain_float::MacGroupDot<4, true>(d, w);
            const uint32_t t = ToBinary(mac.Normalize(a, b));
            // A bf16 channel occupies two lanes but yields one fp32 word, kept in the even bank;
            // the odd bank is not written.
            int32_t& word = LaneAt<kChecked>(acc_mem, 2 * ch, out);
            word = static_cast<int32_t>(set ? t : Fp32Add(static_cast<uint32_t>(word), t, true));
            log.DoIt(static_cast<int>(2 * ch), out, static_cast<int>(t), Target::Acc);
          }
        }
      }
    }
  }
}

void Run(const axo::DepthwiseConv& c, DumpTransaction& log, const WeightMemory& weight_mem,
         const DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch, bool fast) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  if (!c.bfloat) {
    // The fast form takes 8 int8 taps or, further down, 4 bf16 taps per accumulator write; the
    // slow form takes one.
    const uint32_t group = fast ? 8 : 1;
    if (Fits(c, weight_mem, data_mem, acc_mem, lanes)) {
      DwInt8<false>(c, log, weight_mem, data_mem, acc_mem, lanes, group);
    } else {
      DwInt8<true>(c, log, weight_mem, data_mem, acc_mem, lanes, group);
    }
    return;
  }
  const uint32_t channels = lanes / 2;
  const uint32_t group = fast ? 4 : 1;
  const int32_t a = MacParameterA(arch);
  const int32_t b = MacParameterB(arch);
  // Just the lanes that form whole pairs are tested: 7 lanes give 3 channels and a footprint of 6
  // lanes.
  if (Fits(c, weight_mem, data_mem, acc_mem, 2 * int64_t{channels})) {
    DwBf16<false>(c, log, weight_mem, data_mem, acc_mem, channels, group, a, b);
  } else {
    DwBf16<true>(c, log, weight_mem, data_mem, acc_mem, channels, group, a, b);
  }
}

}  // namespace

// Rounded-up base-2 logarithm of the bf16 values in a word: 64 channels hold 32 values and give 5,
// and 48 hold 24 and also give 5.
int32_t MacParameterA(const axo::Arch& arch) {
  return static_cast<int32_t>(std::ceil(std::log2(static_cast<float>(arch.channels) / 2.0f)));
}

int32_t MacParameterB(const axo::Arch& arch) {
  // Zero units would make the logarithm minus infinity, which has no int32 value. One unit gives 0
  // and three give 2.
  if (arch.convolution_unit_count < 1) {
    throw std::invalid_argument("bf16 MAC normalisation needs convolution units, got " +
                                std::to_string(arch.convolution_unit_count));
  }
  return static_cast<int32_t>(
      std::ceil(std::log2(static_cast<float>(arch.convolution_unit_count))));
}

// For bf16 with a kernel width of 3, this form normalises and adds one group per kernel row, where
// the slow form does so three times.
void ExecuteBf16ConvDwFast(const axo::DepthwiseConv& instr, DumpTransaction& log,
                           WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                           const axo::Arch& arch) {
  Run(instr, log, weight_mem, data_mem, acc_mem, arch, true);
}

void ExecuteBf16ConvDwSlow(const axo::DepthwiseConv& instr, DumpTransaction& log,
                           WeightMemory& weight_mem, DataMemory& data_mem, AccMemory& acc_mem,
                           const axo::Arch& arch) {
  Run(instr, log, weight_mem, data_mem, acc_mem, arch, false);
}

}  // namespace orvik2c
}  // namespace nyra::sim
