// Activation-unit tables and the setups that load them. Multi-byte parameters are
// little-endian in each lane: the byte at the address is the least significant.
#include "ip_translate/orvik2c/act_state.h"

#include <algorithm>

#include "ip_translate/orvik2c/lane_access.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

// The little-endian readers of one lane; kChecked reads throw std::out_of_range for a lane or
// byte outside the memory, the others read without a test.
template <bool kChecked>
struct Lanes {
  const WeightMemory& mem;

  uint8_t Byte(size_t lane, size_t addr) const {
    return static_cast<uint8_t>(LaneAt<kChecked>(mem, lane, addr));
  }
  // The lower address is read first, so a checked read throws for the first byte outside.
  uint16_t Half(size_t lane, size_t addr) const {
    const uint8_t lo = Byte(lane, addr);
    return static_cast<uint16_t>(lo | (Byte(lane, addr + 1) << 8));
  }
  uint32_t Word(size_t lane, size_t addr) const {
    const uint16_t lo = Half(lane, addr);
    return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(Half(lane, addr + 2)) << 16);
  }
  int32_t SignedWord(size_t lane, size_t addr) const {
    return static_cast<int32_t>(Word(lane, addr));
  }
};

// Whether lanes first .. first + count - 1 exist and each holds the bytes below `end`.
bool Covers(const WeightMemory& mem, int64_t first, int64_t count, uint64_t end) {
  if (count <= 0) return true;
  if (first < 0 || static_cast<uint64_t>(first + count) > mem.size()) return false;
  for (int64_t lane = first; lane < first + count; ++lane) {
    if (mem[static_cast<size_t>(lane)].size() < end) return false;
  }
  return true;
}

// Runs body(Lanes<false>) when every byte the setup reads lies inside the memory, else
// body(Lanes<true>), which throws at the first byte outside with what was written before it
// kept: the same results and the same error either way.
template <typename Body>
void WithLanes(const WeightMemory& mem, bool fits, Body body) {
  if (fits) {
    body(Lanes<false>{mem});
  } else {
    body(Lanes<true>{mem});
  }
}

size_t Count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

ActState::ActState(const axo::Arch& a)
    : arch(a),
      bf16_bias(Count(a.channels / 2)),
      bias(Count(a.channels)),
      lut_slope(Count(a.lut_approx_depth)),
      lut_intercept(Count(a.lut_approx_depth)),
      conversion_scale(Count(a.channels)),
      conversion_zero_point(Count(a.channels)),
      bf16_scale(Count(a.channels)),
      activation_clip_max(Count(a.channels)),
      activation_offset(Count(a.channels)),
      requant_zero_point{},
      scale_extent(std::max(a.max_tile_height, a.max_tile_width)) {
  for (auto& slot : requant_multiplier) slot.assign(Count(a.channels), 0);
  for (auto& slot : requant_shift) slot.assign(Count(a.channels), 0);
  for (int d = 0; d < 2; ++d) {
    scale_source[d].assign(Count(scale_extent), std::vector<int16_t>{0, 0});
    scale_weight[d].assign(Count(scale_extent), 0);
    scale_bits[d].assign(Count(scale_extent), 0);
  }
}

void ExecuteBf16BiasAddSetup(const axo::BiasAddSetupBf16& instr, ActState& state,
                             WeightMemory& weight_mem, int channels) {
  state.bf16_bias_enable = instr.enable_flag;
  state.bf16_scale_enable = instr.scale_enable;
  const int half = channels >> 1;
  if (!instr.enable_flag || half <= 0) return;
  const size_t addr = instr.weight_addr;
  // The bias table is indexed by bf16 channel, the scale table by lane: a ch_half setup fills
  // the scale table's upper half.
  const int lane_base = instr.ch_half ? half : 0;
  const bool fits = Covers(weight_mem, lane_base, half, addr + (instr.scale_enable ? 8 : 4));
  WithLanes(weight_mem, fits, [&](auto mem) {
    for (int c = 0; c < half; ++c) {
      const auto lane = static_cast<size_t>(lane_base + c);
      state.bf16_bias.at(static_cast<size_t>(c)) = mem.Word(lane, addr);
      if (instr.scale_enable) state.bf16_scale.at(lane) = mem.Word(lane, addr + 4);
    }
  });
}

void ExecuteBf16ApproxSetup(const axo::ApproxSetupBf16& instr, ActState& state,
                            WeightMemory& weight_mem, int) {
  state.lut_scale = brain_float::bf16::FromRaw(static_cast<uint16_t>(instr.act_scale_inv));
  state.lut_zero_point = brain_float::bf16::FromRaw(static_cast<uint16_t>(instr.act_zero_point));
  const size_t addr = instr.weight_addr;
  const auto depth = static_cast<int64_t>(state.lut_slope.size());
  WithLanes(weight_mem, Covers(weight_mem, 0, depth, addr + 4), [&](auto mem) {
    for (size_t i = 0; i < state.lut_slope.size(); ++i) {
      state.lut_slope[i] = brain_float::bf16::FromRaw(mem.Half(i, addr));
      state.lut_intercept[i] = brain_float::bf16::FromRaw(mem.Half(i, addr + 2));
    }
  });
}

void ExecuteConversionSetup(const axo::ConversionSetupBf16& instr, ActState& state,
                            WeightMemory& weight_mem, int channels) {
  const int half = channels >> 1;
  if (half <= 0) return;
  const size_t addr = instr.weight_addr;
  const int start = instr.ch_half ? half : 0;
  WithLanes(weight_mem, Covers(weight_mem, start, half, addr + 4), [&](auto mem) {
    for (int i = start; i < start + half; ++i) {
      const auto lane = static_cast<size_t>(i);
      state.conversion_scale.at(lane) = brain_float::bf16::FromRaw(mem.Half(lane, addr));
      state.conversion_zero_point.at(lane) = brain_float::bf16::FromRaw(mem.Half(lane, addr + 2));
    }
  });
}

void ExecuteBiasAddSetup(const axo::BiasAddSetup& instr, ActState& state,
                         const WeightMemory& weight_mem, int channels) {
  state.bias_enable = instr.enable_flag;
  if (!instr.enable_flag) return;
  const size_t addr = instr.weight_addr;
  WithLanes(weight_mem, Covers(weight_mem, 0, channels, addr + 4), [&](auto mem) {
    for (int n = 0; n < channels; ++n) {
      const auto lane = static_cast<size_t>(n);
      state.bias.at(lane) = mem.SignedWord(lane, addr);
    }
  });
}

void ExecuteActivationSetup(const axo::ActivationSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels) {
  state.activation_type = instr.activation_type;
  const bool offset = (instr.activation_type & 1u) != 0;
  const bool clip = (instr.activation_type & 2u) != 0;
  const size_t addr = instr.weight_addr;
  const size_t bytes = (offset ? 4 : 0) + (clip ? 4 : 0);
  WithLanes(weight_mem, bytes == 0 || Covers(weight_mem, 0, channels, addr + bytes), [&](auto mem) {
    for (int n = 0; n < channels; ++n) {
      const auto lane = static_cast<size_t>(n);
      if (clip) state.activation_clip_max.at(lane) = mem.SignedWord(lane, addr);
      // With a clip bound first in the lane, the offset follows it.
      if (offset) {
        state.activation_offset.at(lane) = mem.SignedWord(lane, clip ? addr + 4 : addr);
      }
    }
  });
}

void ExecuteRequantizeSetup(const axo::RequantizeSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels) {
  const size_t slot = instr.slot_selector;
  state.requant_zero_point.at(slot) = {static_cast<int8_t>(instr.input_zero_point),
                                       static_cast<int8_t>(instr.output_zero_point)};
  const size_t addr = instr.weight_addr;
  WithLanes(weight_mem, Covers(weight_mem, 0, channels, addr + 5), [&](auto mem) {
    for (int n = 0; n < channels; ++n) {
      const auto lane = static_cast<size_t>(n);
      state.requant_multiplier.at(slot).at(lane) = mem.SignedWord(lane, addr);
      state.requant_shift.at(slot).at(lane) = static_cast<int8_t>(mem.Byte(lane, addr + 4));
    }
  });
}

void ExecuteScaleSetup(const axo::ScaleSetup& instr, ActState& state,
                       const WeightMemory& weight_mem, int channels) {
  const auto d = static_cast<size_t>(instr.dimension_selector);
  const auto offset = static_cast<int32_t>(instr.dimension_offset);
  for (int32_t j = 0; j < instr.dimension_size; ++j) {
    // Eight-byte records laid across the lanes of consecutive addresses.
    const int64_t p = (int64_t{instr.dimension_start} + j) * 8;
    const auto first = static_cast<size_t>(p % channels);
    const size_t addr = instr.weight_addr + static_cast<size_t>(p / channels);
    uint8_t b[8];
    WithLanes(weight_mem, Covers(weight_mem, static_cast<int64_t>(first), 8, addr + 1),
              [&](auto mem) {
                for (size_t k = 0; k < 8; ++k) b[k] = k == 6 ? 0 : mem.Byte(first + k, addr);
              });
    const auto at = static_cast<size_t>(j);
    state.scale_source.at(d).at(at) = {static_cast<int16_t>((b[1] * 256 + b[0]) - offset),
                                       static_cast<int16_t>((b[3] * 256 + b[2]) - offset)};
    state.scale_weight.at(d).at(at) = static_cast<int16_t>(b[5] * 256 + b[4]);
    state.scale_bits.at(d).at(at) = b[7];
  }
}

brain_float::bf16 LutApprox(brain_float::bf16 x, ActState& state) {
  return brain_float::LutApprox_(x, state.lut_scale, state.lut_zero_point, state.lut_slope,
                                 state.lut_intercept);
}

}  // namespace orvik2c
}  // namespace nyra::sim
