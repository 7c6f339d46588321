// Image-header order of the units and the accumulator grouping of the convolution units.
#include "axo/axo_orvik2c/ip-api/src/encoding/ordered_units.h"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace nyra::axo {
// Lists the units in header order and places each convolution unit in an Act unit's accumulator
// space. The placement uses only the unit counts and the unit's index, so the flag order can take
// the group as a memory bank.
inline namespace orvik2c {

std::vector<Unit> GetOrderedUnits(const Arch& arch) {
  if (arch.is_reshaper) {
    return {Unit{Mod::Permutator, 0}, Unit{Mod::LoadTile, 0}, Unit{Mod::StoreTile, 0},
            Unit{Mod::LoadWeight, 0}};
  }
  const std::pair<Mod, int32_t> kinds[] = {
      {Mod::Convolution, arch.convolution_unit_count},
      {Mod::DepthwiseConv, arch.depthwise_conv_unit_count},
      {Mod::Act, arch.act_unit_count},
      {Mod::LoadTile, arch.tile_load_unit_count},
      {Mod::StoreTile, arch.tile_store_unit_count},
      {Mod::LoadWeight, arch.weight_load_unit_count},
  };
  std::vector<Unit> units;
  for (const auto& [mod, count] : kinds) {
    for (int32_t i = 0; i < count; ++i) units.push_back(Unit{mod, static_cast<uint32_t>(i)});
  }
  return units;
}

ConvUnitTraits::ConvUnitTraits(const Arch& arch, const Unit& unit) {
  const bool depthwise = unit.type == Mod::DepthwiseConv;
  // Other unit kinds keep group and acc_offset at 0 and skip the count check below.
  if (unit.type != Mod::Convolution && !depthwise) return;
  const auto act_units = static_cast<uint32_t>(arch.act_unit_count);
  const uint32_t per_act_conv =
      act_units == 0 ? 0 : static_cast<uint32_t>(arch.convolution_unit_count) / act_units;
  const uint32_t per_act_dw =
      act_units == 0 ? 0 : static_cast<uint32_t>(arch.depthwise_conv_unit_count) / act_units;
  const uint32_t per_act = depthwise ? per_act_dw : per_act_conv;
  if (per_act == 0) {
    std::ostringstream os;
    os << "Cannot group " << unit << " with an Act unit: "
       << (depthwise ? arch.depthwise_conv_unit_count : arch.convolution_unit_count)
       << " units of its kind for act_unit_count " << arch.act_unit_count;
    throw std::invalid_argument(os.str());
  }
  // Slots per group are rounded up to a power of two, so the group number sits above the slot
  // bits. With 4 convolution, 2 depthwise and 2 Act units, a group holds 2 + 1 units and shift is
  // 2. Convolution 3 gets group 1, slot 1 and region 5; depthwise 1 gets group 1, slot 2 and
  // region 6.
  const auto shift = static_cast<uint32_t>(Log2Ceil(int64_t{per_act_conv} + per_act_dw));
  const uint32_t unit_acc_size = static_cast<uint32_t>(arch.acc_banks_per_conv_unit) *
                                 static_cast<uint32_t>(arch.acc_mem_bank_size);
  group = unit.index / per_act;
  const uint32_t slot = depthwise ? per_act_conv + unit.index % per_act : unit.index % per_act;
  acc_offset = unit_acc_size * ((group << shift) + slot);
}

}  // namespace orvik2c
}  // namespace nyra::axo
