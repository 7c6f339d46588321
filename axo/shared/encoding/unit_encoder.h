// The encoders of one architecture: per unit, the layouts of the instruction kinds it runs,
// laid out with the unit's flag order, and the unit's instruction length. The image encoder
// and decoder share them. Templates over a plug-in's encoding traits `RS`: its unit types
// (`RS::Units`), its instruction variant (`RS::Instruction`) with the twelve records, the
// format of each (`RS::FormatOf<R>()`) and the IP's name for the refusals (`RS::kIpName`). The
// constructor takes any generation's architecture record and keeps what the fields read of it
// (EncodingArch).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <glog/logging.h>

#include "axo/shared/encoding/arch_math.h"
#include "axo/shared/encoding/encoding_arch.h"
#include "axo/shared/encoding/field_table.h"
#include "axo/shared/encoding/flag_order.h"

namespace nyra::axo::encoding {

namespace unit_encoder_internal {

template <typename U, typename Variant>
struct OptionalLayouts;
template <typename U, typename... R>
struct OptionalLayouts<U, std::variant<R...>> {
  using type = std::tuple<std::optional<Layout<R, U>>...>;
};

}  // namespace unit_encoder_internal

// One unit's encoder. Convolution and DepthwiseConv units run both convolution kinds, Act
// units the seven act kinds, each other unit its one kind.
template <typename RS>
struct UnitEncoder {
  using U = typename RS::Units;

  typename unit_encoder_internal::OptionalLayouts<U, typename RS::Instruction>::type layouts;
  const FlagOrder<U>* order = nullptr;
  // The smallest power of two at least the longest layout's bit size.
  uint32_t instruction_length = 1;

  // The layout of kind R; std::out_of_range ("map::at") when the unit does not run R.
  template <typename R>
  const Layout<R, U>& LayoutOf() const {
    const std::optional<Layout<R, U>>& layout = std::get<std::optional<Layout<R, U>>>(layouts);
    if (!layout.has_value()) throw std::out_of_range("map::at");
    return *layout;
  }
};

// The per-unit encoders of every unit of the architecture. Throws std::out_of_range
// ("map::at") for a unit without dependencies (it has no flag order); checks the
// preconditions the accumulator banks need (std::invalid_argument).
template <typename RS>
class UnitEncoders {
 public:
  using U = typename RS::Units;
  using Unit = typename U::Unit;
  using Mod = typename U::Mod;
  using Instruction = typename RS::Instruction;

  template <typename Arch>
  explicit UnitEncoders(const Arch& arch)
      : arch_(EncodingArchOf(arch)), ordered_units_(GetOrderedUnits<U>(arch_)) {
    CheckPreconditions(arch_);
    flag_orders_ = ModuleFlagOrder<U>(arch_);
    for (const Unit& unit : ordered_units_) {
      const FlagOrder<U>& order = flag_orders_.at(unit);
      CHECK_EQ(order.decs.size(), order.incs.size())
          << "flag_order_.decs.size() == flag_order_.incs.size()";
      UnitEncoder<RS> encoder;
      encoder.order = &order;
      FieldContext<U> ctx{
          .arch = &arch_, .unit = unit, .flag_count = static_cast<uint32_t>(order.decs.size())};
      switch (unit.type) {
        case Mod::Convolution:
        case Mod::DepthwiseConv:
          AddLayouts<typename RS::Convolution, typename RS::DepthwiseConv>(encoder, ctx);
          break;
        case Mod::LoadTile:
          ctx.tile_capacity = static_cast<uint32_t>(arch_.num_data_targets);
          AddLayouts<typename RS::LoadTile>(encoder, ctx);
          break;
        case Mod::StoreTile:
          ctx.tile_capacity = 1;
          AddLayouts<typename RS::StoreTile>(encoder, ctx);
          break;
        case Mod::LoadWeight:
          AddLayouts<typename RS::LoadWeight>(encoder, ctx);
          break;
        case Mod::Act:
          AddLayouts<typename RS::BiasAddSetup, typename RS::ActivationSetup,
                     typename RS::RequantizeSetup, typename RS::ScaleSetup,
                     typename RS::RunPipeline, typename RS::RunScale, typename RS::RunMaxPool>(
              encoder, ctx);
          break;
      }
      encoders_.emplace(unit, std::move(encoder));
    }
  }
  UnitEncoders(const UnitEncoders&) = delete;
  UnitEncoders& operator=(const UnitEncoders&) = delete;

  const EncodingArch& arch() const { return arch_; }
  const std::vector<Unit>& ordered_units() const { return ordered_units_; }
  const std::map<Unit, FlagOrder<U>>& flag_orders() const { return flag_orders_; }
  // std::out_of_range ("map::at") for a unit of no encoder.
  const UnitEncoder<RS>& At(const Unit& unit) const { return encoders_.at(unit); }

  // The instruction's bits and the unit's instruction length; std::out_of_range ("map::at")
  // when the unit does not run the instruction's kind.
  std::pair<InstructionBits, uint32_t> Encode(const Unit& unit,
                                              const Instruction& instruction) const {
    const UnitEncoder<RS>& e = At(unit);
    InstructionBits bits = std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          return e.template LayoutOf<R>().Encode(r, *e.order);
        },
        instruction);
    return {bits, e.instruction_length};
  }

  // The instruction the bits of one instruction of `unit` hold, its kind chosen by the opcode.
  // Throws std::invalid_argument for an opcode the unit has no instruction for.
  Instruction Decode(const Unit& unit, const InstructionBits& bits) const {
    const UnitEncoder<RS>& e = At(unit);
    switch (unit.type) {
      case Mod::Convolution:
      case Mod::DepthwiseConv: {
        // The opcode field's width comes from the convolution table. Opcode 2 is the generic
        // IP's transposed convolution; a 1-bit opcode never reads as 2 or 3.
        const uint32_t width = e.template LayoutOf<typename RS::Convolution>().descs()[0].width;
        const uint64_t opcode = GetBits(bits, 0, width);
        if (opcode == 0 || opcode == 2) return DecodeAs<typename RS::Convolution>(e, bits);
        if (opcode == 1) return DecodeAs<typename RS::DepthwiseConv>(e, bits);
        ThrowUnknownOpcode(unit, opcode);
      }
      case Mod::LoadTile:
        return DecodeAs<typename RS::LoadTile>(e, bits);
      case Mod::StoreTile:
        return DecodeAs<typename RS::StoreTile>(e, bits);
      case Mod::LoadWeight:
        return DecodeAs<typename RS::LoadWeight>(e, bits);
      case Mod::Act: {
        // Opcodes of the act unit's kinds, in the order of their encodings' field 0.
        const uint64_t opcode = GetBits(bits, 0, 3);
        switch (opcode) {
          case 0:
            return DecodeAs<typename RS::BiasAddSetup>(e, bits);
          case 1:
            return DecodeAs<typename RS::ActivationSetup>(e, bits);
          case 2:
            return DecodeAs<typename RS::RequantizeSetup>(e, bits);
          case 3:
            return DecodeAs<typename RS::RunPipeline>(e, bits);
          case 4:
            return DecodeAs<typename RS::ScaleSetup>(e, bits);
          case 5:
            return DecodeAs<typename RS::RunScale>(e, bits);
          case 6:
            return DecodeAs<typename RS::RunMaxPool>(e, bits);
          default:
            ThrowUnknownOpcode(unit, opcode);
        }
      }
    }
    ThrowUnknownOpcode(unit, GetBits(bits, 0, 3));
  }

  // The encoded form of the bits, field by field.
  void Print(std::ostream& os, const Unit& unit, const InstructionBits& bits) const {
    const UnitEncoder<RS>& e = At(unit);
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          e.template LayoutOf<R>().Print(os, bits, *e.order);
        },
        Decode(unit, bits));
  }

 private:
  // The accumulator bank of a convolution-type unit divides its count by the act units'.
  static void CheckPreconditions(const EncodingArch& arch) {
    const auto fail = [](const char* what) {
      throw std::invalid_argument(std::string("Check failed: ") + what + " The " +
                                  std::string(RS::kIpName) + " encoding needs it.");
    };
    if (arch.act_unit_count < 1) fail("act_unit_count >= 1");
    if (arch.reduction_chain_length < 1) fail("reduction_chain_length >= 1");
    if (arch.convolution_unit_count != 0 && arch.convolution_unit_count < arch.act_unit_count) {
      fail("convolution_unit_count == 0 || convolution_unit_count >= act_unit_count");
    }
    if (arch.depthwise_conv_unit_count != 0 &&
        arch.depthwise_conv_unit_count < arch.act_unit_count) {
      fail("depthwise_conv_unit_count == 0 || depthwise_conv_unit_count >= act_unit_count");
    }
  }

  template <typename... R>
  static void AddLayouts(UnitEncoder<RS>& encoder, const FieldContext<U>& ctx) {
    ((std::get<std::optional<Layout<R, U>>>(encoder.layouts)
          .emplace(RS::template FormatOf<R>(), ctx),
      encoder.instruction_length =
          std::max(encoder.instruction_length,
                   uint32_t{1} << Log2Ceil(
                       std::get<std::optional<Layout<R, U>>>(encoder.layouts)->bit_size()))),
     ...);
  }

  template <typename R>
  static Instruction DecodeAs(const UnitEncoder<RS>& e, const InstructionBits& bits) {
    return e.template LayoutOf<R>().Decode(bits, *e.order);
  }

  [[noreturn]] static void ThrowUnknownOpcode(const Unit& unit, uint64_t opcode) {
    std::ostringstream os;
    os << "Unknown opcode " << opcode << " of an instruction of ";
    PrintUnit(os, unit);
    throw std::invalid_argument(os.str());
  }

  EncodingArch arch_;
  std::vector<Unit> ordered_units_;
  std::map<Unit, FlagOrder<U>> flag_orders_;
  std::map<Unit, UnitEncoder<RS>> encoders_;
};

}  // namespace nyra::axo::encoding
