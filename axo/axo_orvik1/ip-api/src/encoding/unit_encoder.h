// The encoders of one architecture: per unit, the layouts of the instruction kinds it runs,
// laid out with the unit's flag order, and the unit's instruction length. The image encoder
// and decoder share them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik1/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"

namespace nyra::axo::orvik1 {

// One unit's encoder. Convolution and DepthwiseConv units run both convolution kinds, Act
// units the seven act kinds, each other unit its one kind.
struct UnitEncoder {
  std::tuple<std::optional<Layout<Convolution>>, std::optional<Layout<DepthwiseConv>>,
             std::optional<Layout<LoadTile>>, std::optional<Layout<StoreTile>>,
             std::optional<Layout<LoadWeight>>, std::optional<Layout<BiasAddSetup>>,
             std::optional<Layout<ActivationSetup>>, std::optional<Layout<RequantizeSetup>>,
             std::optional<Layout<ScaleSetup>>, std::optional<Layout<RunPipeline>>,
             std::optional<Layout<RunScale>>, std::optional<Layout<RunMaxPool>>>
      layouts;
  const FlagOrder* order = nullptr;
  // The smallest power of two at least the longest layout's bit size.
  uint32_t instruction_length = 1;

  // The layout of kind R; std::out_of_range ("map::at") when the unit does not run R.
  template <typename R>
  const Layout<R>& LayoutOf() const;
};

// The per-unit encoders of every unit of the architecture. Throws std::out_of_range
// ("map::at") for a unit without dependencies (it has no flag order); checks the
// preconditions the accumulator banks need (std::invalid_argument).
class UnitEncoders {
 public:
  explicit UnitEncoders(const Arch& arch);
  UnitEncoders(const UnitEncoders&) = delete;
  UnitEncoders& operator=(const UnitEncoders&) = delete;

  const Arch& arch() const { return arch_; }
  const std::vector<Unit>& ordered_units() const { return ordered_units_; }
  const std::map<Unit, FlagOrder>& flag_orders() const { return flag_orders_; }
  // std::out_of_range ("map::at") for a unit of no encoder.
  const UnitEncoder& At(const Unit& unit) const { return encoders_.at(unit); }

  // The instruction's bits and the unit's instruction length; std::out_of_range ("map::at")
  // when the unit does not run the instruction's kind.
  std::pair<InstructionBits, uint32_t> Encode(const Unit& unit,
                                              const Orvik1Instruction& instruction) const;
  // The instruction the bits of one instruction of `unit` hold, its kind chosen by the opcode.
  // Throws std::invalid_argument for an opcode the unit has no instruction for.
  Orvik1Instruction Decode(const Unit& unit, const InstructionBits& bits) const;
  // The encoded form of the bits, field by field.
  void Print(std::ostream& os, const Unit& unit, const InstructionBits& bits) const;

 private:
  Arch arch_;
  std::vector<Unit> ordered_units_;
  std::map<Unit, FlagOrder> flag_orders_;
  std::map<Unit, UnitEncoder> encoders_;
};

template <typename R>
const Layout<R>& UnitEncoder::LayoutOf() const {
  const std::optional<Layout<R>>& layout = std::get<std::optional<Layout<R>>>(layouts);
  if (!layout.has_value()) throw std::out_of_range("map::at");
  return *layout;
}

}  // namespace nyra::axo::orvik1
