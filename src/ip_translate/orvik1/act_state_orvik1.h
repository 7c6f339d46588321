// The state of one first-generation activation unit: the per-channel bias, activation limits
// and offsets, three requantisation slots and the two scale tables that its setup instructions
// load from weight memory and its runs read; and the unit's fixed-point requantisation.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"

namespace nyra::sim {
inline namespace orvik1 {

struct ActState {
  // A zeroed state with tables of the architecture's channels and scale entries.
  explicit ActState(const axo::Arch& arch);

  static constexpr int kSlots = 3;       // 0 the main path, 1 the second input, 2 leaky values
  static constexpr int kDimensions = 2;  // 0 the column tables, 1 the row tables

  // The requantisation zero points of one slot, used as signed bytes.
  struct ZeroPoints {
    int8_t input = 0;
    int8_t output = 0;
  };

  const axo::Arch& arch;  // not read by the activation unit's operations
  bool bias_enable = false;
  std::vector<int32_t> bias;  // per channel
  bool activation_enable = false;
  // 0 clip, 1 product with a clipped offset input, 2 leaky (slot 2 for values not above 0);
  // other values leave the value as it is.
  int32_t activation_type = 0;
  std::vector<int32_t> activation_limit;   // per channel, types 0 and 1
  std::vector<int32_t> activation_offset;  // per channel, type 1
  std::array<bool, kSlots> requantize_enable{};
  std::array<std::vector<int32_t>, kSlots> requantize_multiplier;  // per slot and channel
  std::array<std::vector<int8_t>, kSlots> requantize_shift;        // per slot and channel
  std::array<ZeroPoints, kSlots> requantize_zero_point{};
  int32_t scale_size = 0;  // the larger of max_tile_height and max_tile_width
  // Per dimension and output coordinate: the two source coordinates, the interpolation weight
  // and its shift.
  std::array<std::vector<std::pair<int16_t, int16_t>>, kDimensions> scale_index;
  std::array<std::vector<int16_t>, kDimensions> scale_weight;
  std::array<std::vector<uint8_t>, kDimensions> scale_shift;
};

// RQ(m, sh, v, z): the product m × v with 26 fraction bits, shifted left by a positive `shift`
// or right by 26 − `shift` for a negative one (at most 63 bits), rounded by adding half of the
// divisor, plus the zero point, saturated to 32 bits; all in 64-bit arithmetic. A left shift
// above 63 throws std::out_of_range naming `what`.
int32_t Requantize(int32_t multiplier, int32_t shift, int32_t value, int32_t zero_point,
                   const char* what);

}  // namespace orvik1
}  // namespace nyra::sim
