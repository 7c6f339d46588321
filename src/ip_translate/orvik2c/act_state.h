// The parameter tables of one activation unit. Setup instructions load them from the weight
// memory, lane i supplying the parameter of channel i; the run instructions of the unit read
// whatever the tables hold until the next setup of the same kind.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "brain_float/brain_float16_math.h"

namespace nyra::sim {
inline namespace orvik2c {

// The weight memory: one signed byte vector per lane, indexed by address.
using WeightMemory = std::vector<std::vector<int8_t>>;

struct ActState {
  // Every table sized from the architecture and zero; the record must outlive the state.
  explicit ActState(const axo::Arch& arch);

  using bf16 = brain_float::bf16;

  const axo::Arch& arch;
  bool bf16_bias_enable = false;
  std::vector<uint32_t> bf16_bias;  // float32 patterns, by bf16 channel (channels / 2)
  bool bias_enable = false;
  std::vector<int32_t> bias;
  std::vector<bf16> lut_slope;  // lut_approx_depth segments
  std::vector<bf16> lut_intercept;
  bf16 lut_scale;
  bf16 lut_zero_point;
  std::vector<bf16> conversion_scale;  // by lane
  std::vector<bf16> conversion_zero_point;
  std::vector<uint32_t> bf16_scale;  // float32 patterns, by lane
  bool bf16_scale_enable = false;
  uint32_t activation_type = 0;
  std::vector<int32_t> activation_clip_max;
  std::vector<int32_t> activation_offset;
  std::array<std::vector<int32_t>, 4> requant_multiplier;  // per slot, by lane
  std::array<std::vector<int8_t>, 4> requant_shift;
  std::array<std::pair<int8_t, int8_t>, 4> requant_zero_point;  // (input, output) per slot
  int32_t scale_extent = 0;  // max(max_tile_height, max_tile_width)
  // Selector 0 runs along the output width, selector 1 along the height.
  std::array<std::vector<std::vector<int16_t>>, 2> scale_source;  // two sources per position
  std::array<std::vector<int16_t>, 2> scale_weight;
  std::array<std::vector<uint8_t>, 2> scale_bits;
};

// The bf16 setups. Lanes and bytes outside the weight memory throw std::out_of_range; what was
// written before stays.
void ExecuteBf16BiasAddSetup(const axo::BiasAddSetupBf16& instr, ActState& state,
                             WeightMemory& weight_mem, int channels);
void ExecuteBf16ApproxSetup(const axo::ApproxSetupBf16& instr, ActState& state,
                            WeightMemory& weight_mem, int channels);
void ExecuteConversionSetup(const axo::ConversionSetupBf16& instr, ActState& state,
                            WeightMemory& weight_mem, int channels);

// The int8 setups, as the functional dispatch carries them out on its unit's state.
void ExecuteBiasAddSetup(const axo::BiasAddSetup& instr, ActState& state,
                         const WeightMemory& weight_mem, int channels);
void ExecuteActivationSetup(const axo::ActivationSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels);
void ExecuteRequantizeSetup(const axo::RequantizeSetup& instr, ActState& state,
                            const WeightMemory& weight_mem, int channels);
void ExecuteScaleSetup(const axo::ScaleSetup& instr, ActState& state,
                       const WeightMemory& weight_mem, int channels);

// The piece-wise linear approximation of x with the state's lookup table.
brain_float::bf16 LutApprox(brain_float::bf16 x, ActState& state);

}  // namespace orvik2c
}  // namespace nyra::sim
