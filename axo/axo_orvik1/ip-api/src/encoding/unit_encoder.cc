// Building the per-unit encoders of an architecture and choosing an instruction's layout.
#include "axo/axo_orvik1/ip-api/src/encoding/unit_encoder.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "axo/axo_orvik2c/ip-api/src/arch_math.h"

namespace nyra::axo::orvik1 {
namespace {

// The accumulator bank of a convolution-type unit divides its count by the act units'.
void CheckPreconditions(const Arch& arch) {
  const auto fail = [](const char* what) {
    throw std::invalid_argument(std::string("Check failed: ") + what +
                                " The first-generation IP encoding needs it.");
  };
  if (arch.act_unit_count < 1) fail("act_unit_count >= 1");
  if (arch.reduction_chain_length < 1) fail("reduction_chain_length >= 1");
  // No units at all is accepted, but a non-zero count below the act units' would make the integer
  // quotient 0: 2 convolution units over 4 act units give 2 / 4 = 0.
  if (arch.convolution_unit_count != 0 && arch.convolution_unit_count < arch.act_unit_count) {
    fail("convolution_unit_count == 0 || convolution_unit_count >= act_unit_count");
  }
  if (arch.depthwise_conv_unit_count != 0 && arch.depthwise_conv_unit_count < arch.act_unit_count) {
    fail("depthwise_conv_unit_count == 0 || depthwise_conv_unit_count >= act_unit_count");
  }
}

// The fold runs left to right, and each layout is built before its size is read. The unit's length
// is the largest of its kinds' sizes, each rounded up to a power of two: layouts of 70 and 130
// bits give 128 and 256, so every instruction of the unit takes 256 bits. This fixed length lets
// the decoder find instruction i by multiplication.
template <typename... R>
void AddLayouts(UnitEncoder& encoder, const FieldContext& ctx) {
  ((std::get<std::optional<Layout<R>>>(encoder.layouts).emplace(FormatOf<R>(), ctx),
    encoder.instruction_length = std::max(
        encoder.instruction_length,
        uint32_t{1} << Log2Ceil(std::get<std::optional<Layout<R>>>(encoder.layouts)->bit_size()))),
   ...);
}

// Opcodes of the act unit's kinds, in the order of their encodings' field 0.
template <typename R>
Orvik1Instruction DecodeAs(const UnitEncoder& e, const InstructionBits& bits) {
  return e.LayoutOf<R>().Decode(bits, *e.order);
}

// Being noreturn, it can end Decode's paths that have no record to return.
[[noreturn]] void ThrowUnknownOpcode(const Unit& unit, uint64_t opcode) {
  std::ostringstream os;
  os << "Unknown opcode " << opcode << " of an instruction of " << unit;
  throw std::invalid_argument(os.str());
}

}  // namespace

// The encoders keep pointers into flag_orders_, so that map must stay unchanged once they are
// built.
UnitEncoders::UnitEncoders(const Arch& arch) : arch_(arch), ordered_units_(GetOrderedUnits(arch_)) {
  CheckPreconditions(arch_);
  flag_orders_ = ModuleFlagOrder(arch_);
  for (const Unit& unit : ordered_units_) {
    // ModuleFlagOrder has no entry for a unit without dependencies, so at() throws
    // std::out_of_range for it.
    const FlagOrder& order = flag_orders_.at(unit);
    // A single flag_count sizes both semaphore fields, so the two lists must be equally long.
    CHECK_EQ(order.decs.size(), order.incs.size())
        << "flag_order_.decs.size() == flag_order_.incs.size()";
    UnitEncoder encoder;
    encoder.order = &order;
    FieldContext ctx{
        .arch = &arch_, .unit = unit, .flag_count = static_cast<uint32_t>(order.decs.size())};
    switch (unit.type) {
      case Mod::Convolution:
      case Mod::DepthwiseConv:
        // Both kinds of unit get both layouts, so they share one way of computing the length and
        // Decode can tell the records apart by opcode.
        AddLayouts<Convolution, DepthwiseConv>(encoder, ctx);
        break;
      case Mod::LoadTile:
        // Room for one local address per data target; a store below has room for a single address.
        ctx.tile_capacity = static_cast<uint32_t>(arch_.num_data_targets);
        AddLayouts<LoadTile>(encoder, ctx);
        break;
      case Mod::StoreTile:
        ctx.tile_capacity = 1;
        AddLayouts<StoreTile>(encoder, ctx);
        break;
      case Mod::LoadWeight:
        AddLayouts<LoadWeight>(encoder, ctx);
        break;
      case Mod::Act:
        AddLayouts<BiasAddSetup, ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline,
                   RunScale, RunMaxPool>(encoder, ctx);
        break;
    }
    encoders_.emplace(unit, std::move(encoder));
  }
}

// The record's type picks the layout, but the length returned is the unit's, so shorter kinds are
// padded to the stream's fixed size.
std::pair<InstructionBits, uint32_t> UnitEncoders::Encode(
    const Unit& unit, const Orvik1Instruction& instruction) const {
  const UnitEncoder& e = At(unit);
  InstructionBits bits = std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return e.LayoutOf<R>().Encode(r, *e.order);
      },
      instruction);
  return {bits, e.instruction_length};
}

Orvik1Instruction UnitEncoders::Decode(const Unit& unit, const InstructionBits& bits) const {
  const UnitEncoder& e = At(unit);
  switch (unit.type) {
    case Mod::Convolution:
    case Mod::DepthwiseConv:
      // The opcode is the single bit 0: 0 is a convolution, 1 a depthwise one.
      if (GetBits(bits, 0, 1) == 0) return DecodeAs<Convolution>(e, bits);
      return DecodeAs<DepthwiseConv>(e, bits);
    case Mod::LoadTile:
      return DecodeAs<LoadTile>(e, bits);
    case Mod::StoreTile:
      return DecodeAs<StoreTile>(e, bits);
    case Mod::LoadWeight:
      return DecodeAs<LoadWeight>(e, bits);
    case Mod::Act: {
      const uint64_t opcode = GetBits(bits, 0, 3);
      // These numbers must match the opcodes in the field tables. They do not follow the order of
      // the AddLayouts list above: RunPipeline is 3 and ScaleSetup 4. Of the 3-bit values only 7
      // is left to the default.
      switch (opcode) {
        case 0:
          return DecodeAs<BiasAddSetup>(e, bits);
        case 1:
          return DecodeAs<ActivationSetup>(e, bits);
        case 2:
          return DecodeAs<RequantizeSetup>(e, bits);
        case 3:
          return DecodeAs<RunPipeline>(e, bits);
        case 4:
          return DecodeAs<ScaleSetup>(e, bits);
        case 5:
          return DecodeAs<RunScale>(e, bits);
        case 6:
          return DecodeAs<RunMaxPool>(e, bits);
        default:
          ThrowUnknownOpcode(unit, opcode);
      }
    }
  }
  ThrowUnknownOpcode(unit, GetBits(bits, 0, 3));
}

// Decodes first only to learn the record's type; the layout then prints from the raw bits, not
// from the decoded record.
void UnitEncoders::Print(std::ostream& os, const Unit& unit, const InstructionBits& bits) const {
  const UnitEncoder& e = At(unit);
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        e.LayoutOf<R>().Print(os, bits, *e.order);
      },
      Decode(unit, bits));
}

}  // namespace nyra::axo::orvik1
