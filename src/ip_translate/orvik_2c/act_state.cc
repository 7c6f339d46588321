// Activation-unit tables and the setups that load them. Multi-byte parameters are
// little-endian in each lane: the byte at the address is the least significant.
#include "ip_translate/orvik_2c/act_state.h"

#include <algorithm>

namespace nyra::sim {
// Sizes the activation unit's tables and fills them from weight memory, where each lane mostly
// holds the parameters for its own channel. The ActState constructor allocates every table from
// the architecture's limits, and each setup then overwrites the entries and flags it covers,
// leaving the others as they were. State therefore carries over from one setup to the next, and
// the runs see whatever was loaded last. The scale setup differs in that its records lie across
// the lanes.
inline namespace orvik2c {
namespace {

uint8_t Byte(const WeightMemory& mem, size_t lane, size_t addr) {
  return static_cast<uint8_t>(mem.at(lane).at(addr));
}

uint16_t Half(const WeightMemory& mem, size_t lane, size_t addr) {
  return static_cast<uint16_t>(Byte(mem, lane, addr) | (Byte(mem, lane, addr + 1) << 8));
}

// The bytes 78 56 34 12 in hex at rising addresses give 0x12345678. Each byte is fetched
// separately, so the address needs no alignment.
uint32_t Word(const WeightMemory& mem, size_t lane, size_t addr) {
  return static_cast<uint32_t>(Half(mem, lane, addr)) |
         (static_cast<uint32_t>(Half(mem, lane, addr + 2)) << 16);
}

int32_t SignedWord(const WeightMemory& mem, size_t lane, size_t addr) {
  return static_cast<int32_t>(Word(mem, lane, addr));
}

// Turns a negative limit into an empty table; a plain cast would ask for an enormous one.
size_t Count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

// A bf16 bias takes one entry for every two lanes, so that table has half the length of the
// others. The scale tables serve rows and columns alike, so their extent is the larger of the two
// tile limits.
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

void ExecuteBf16BiasAddSetup(axo::BiasAddSetupBf16 instr, ActState& state, WeightMemory& weight_mem,
                             int channels) {
  // Both flags are stored before the early return, so a disabling setup takes effect while the
  // tables keep their old contents.
  state.bf16_bias_enable = instr.enable_flag;
  state.bf16_scale_enable = instr.scale_enable;
  const int half = channels >> 1;
  if (!instr.enable_flag || half <= 0) return;
  const size_t addr = instr.weight_addr;
  // The bias table is indexed by bf16 channel, the scale table by lane: a ch_half setup fills
  // the scale table's upper half.
  const int lane_base = instr.ch_half ? half : 0;
  // With 16 channels and ch_half set, c = 0 reads lane 8 and fills bf16_bias[0] and bf16_scale[8].
  // Setups for the lower and upper half thus write the same bias entries, and the later one wins.
  for (int c = 0; c < half; ++c) {
    const auto lane = static_cast<size_t>(lane_base + c);
    state.bf16_bias.at(static_cast<size_t>(c)) = Word(weight_mem, lane, addr);
    if (instr.scale_enable) state.bf16_scale.at(lane) = Word(weight_mem, lane, addr + 4);
  }
}

void ExecuteBf16ApproxSetup(axo::ApproxSetupBf16 instr, ActState& state, WeightMemory& weight_mem,
                            int) {
  // The instruction fields carry bf16 bit patterns in their low 16 bits, so they are reinterpreted
  // and not converted as numbers.
  state.lut_scale = brain_float::bf16::FromRaw(static_cast<uint16_t>(instr.act_scale_inv));
  state.lut_zero_point = brain_float::bf16::FromRaw(static_cast<uint16_t>(instr.act_zero_point));
  const size_t addr = instr.weight_addr;
  // Table entry i is stored in lane i, slope first and intercept two bytes later, so weight memory
  // needs at least as many lanes as the table has entries.
  for (size_t i = 0; i < state.lut_slope.size(); ++i) {
    state.lut_slope[i] = brain_float::bf16::FromRaw(Half(weight_mem, i, addr));
    state.lut_intercept[i] = brain_float::bf16::FromRaw(Half(weight_mem, i, addr + 2));
  }
}

void ExecuteConversionSetup(axo::ConversionSetupBf16 instr, ActState& state,
                            WeightMemory& weight_mem, int channels) {
  const int half = channels >> 1;
  if (half <= 0) return;
  const size_t addr = instr.weight_addr;
  // One setup loads half of the lanes and leaves the other half alone, so filling the whole table
  // takes two, one with ch_half and one without.
  const int start = instr.ch_half ? half : 0;
  for (int i = start; i < start + half; ++i) {
    const auto lane = static_cast<size_t>(i);
    state.conversion_scale.at(lane) = brain_float::bf16::FromRaw(Half(weight_mem, lane, addr));
    state.conversion_zero_point.at(lane) =
        brain_float::bf16::FromRaw(Half(weight_mem, lane, addr + 2));
  }
}

void ExecuteBiasAddSetup(const axo::BiasAddSetup& instr, ActState& state,
                         const WeightMemory& weight_mem, int channels) {
  state.bias_enable = instr.enable_flag;
  // Disabling keeps the old biases; PipelineResult does not read them while the flag is off.
  if (!instr.enable_flag) return;
  for (int n = 0; n < channels; ++n) {
    const auto lane = static_cast<size_t>(n);
    state.bias.at(lane) = SignedWord(weight_mem, lane, instr.weight_addr);
  }
}

void ExecuteActivationSetup(const axo::ActivationSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels) {
  // PipelineResult tests the same type bits: 1 for the offset and 2 for the clip. A table whose
  // bit is clear is not loaded here and not read there, so its old values do no harm.
  state.activation_type = instr.activation_type;
  const bool offset = (instr.activation_type & 1u) != 0;
  const bool clip = (instr.activation_type & 2u) != 0;
  const size_t addr = instr.weight_addr;
  for (int n = 0; n < channels; ++n) {
    const auto lane = static_cast<size_t>(n);
    if (clip) state.activation_clip_max.at(lane) = SignedWord(weight_mem, lane, addr);
    // With a clip bound first in the lane, the offset follows it.
    if (offset) {
      state.activation_offset.at(lane) = SignedWord(weight_mem, lane, clip ? addr + 4 : addr);
    }
  }
}

// Loads one of the slots that PipelineResult picks by number. Each lane holds five bytes, a
// four-byte multiplier and then a signed shift, so a shift byte of 0xFF means -1, a right shift by
// one more bit. The zero points come from the instruction and are shared by all lanes.
void ExecuteRequantizeSetup(const axo::RequantizeSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels) {
  const size_t slot = instr.slot_selector;
  state.requant_zero_point.at(slot) = {static_cast<int8_t>(instr.input_zero_point),
                                       static_cast<int8_t>(instr.output_zero_point)};
  for (int n = 0; n < channels; ++n) {
    const auto lane = static_cast<size_t>(n);
    state.requant_multiplier.at(slot).at(lane) = SignedWord(weight_mem, lane, instr.weight_addr);
    state.requant_shift.at(slot).at(lane) =
        static_cast<int8_t>(Byte(weight_mem, lane, instr.weight_addr + 4));
  }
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
    // A record does not continue at the next address, so it has to end within the lanes, as it
    // does when the channel count is a multiple of eight. Byte 6 is not used and therefore not
    // fetched.
    for (size_t k = 0; k < 8; ++k) b[k] = k == 6 ? 0 : Byte(weight_mem, first + k, addr);
    // Entries are stored from index 0 whatever dimension_start is, matching the output coordinates
    // that the scale run uses as indices.
    const auto at = static_cast<size_t>(j);
    // The offset makes the sources relative: a stored 130 with offset 128 becomes 2, and a stored
    // 127 becomes -1.
    state.scale_source.at(d).at(at) = {static_cast<int16_t>((b[1] * 256 + b[0]) - offset),
                                       static_cast<int16_t>((b[3] * 256 + b[2]) - offset)};
    state.scale_weight.at(d).at(at) = static_cast<int16_t>(b[5] * 256 + b[4]);
    // Stored unchecked; the scale run rejects values above 14 when it uses them.
    state.scale_bits.at(d).at(at) = b[7];
  }
}

// Depends on the scale, zero point and both tables that ExecuteBf16ApproxSetup loads, so that
// setup has to come first.
brain_float::bf16 LutApprox(brain_float::bf16 x, ActState& state) {
  return brain_float::LutApprox_(x, state.lut_scale, state.lut_zero_point, state.lut_slope,
                                 state.lut_intercept);
}

}  // namespace orvik2c
}  // namespace nyra::sim
