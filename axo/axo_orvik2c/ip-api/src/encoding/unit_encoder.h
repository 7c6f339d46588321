// The encoder of one unit: every format of every record kind the unit executes, laid out for
// the unit, and the unit's instruction length, the largest of the formats' lengths. Every
// instruction of the unit is emitted with that many bits, whatever its own format needs.
#pragma once

#include <algorithm>
#include <optional>
#include <ostream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

// Name, size and length of one laid-out format, with its fields, for tests and dumps.
struct LayoutInfo {
  std::string_view name;
  uint32_t size = 0;
  uint32_t length = 0;
  std::vector<std::pair<std::string_view, Desc>> fields;
};

// The report of a flag order whose lists differ in length; the encoder goes on with the
// `decs` length as the width of both flag fields.
void ReportUnequalFlagOrder();
[[noreturn]] void ThrowNoLayout(std::string_view kind, const Unit& unit);
[[noreturn]] void ThrowUnknownInstruction(const Unit& unit, const InstructionBits& bits);

template <typename... Rs>
class UnitEncoder {
 public:
  template <typename R>
  static constexpr bool kExecutes = (std::is_same_v<R, Rs> || ...);

  // Lays out every format for the unit; throws std::runtime_error for a format wider than an
  // instruction.
  UnitEncoder(const Arch& arch, const Unit& unit, const FlagOrder& order, bool weight_load = false)
      : ctx_{arch, unit, static_cast<uint32_t>(order.decs.size()), weight_load}, order_(order) {
    if (order.decs.size() != order.incs.size()) ReportUnequalFlagOrder();
    (Build<Rs>(), ...);
  }

  const Unit& unit() const { return ctx_.unit; }
  const FlagOrder& flag_order() const { return order_; }
  // The unit's instruction length in bits.
  uint32_t length() const { return length_; }

  // The record's bits in the first format of its kind that takes it.
  template <typename R>
  requires kExecutes<R> InstructionBits Encode(const R& r)
  const {
    for (const Layout<R>& layout : std::get<std::vector<Layout<R>>>(layouts_)) {
      if (layout.Takes(r)) return layout.Encode(r, ctx_, order_);
    }
    ThrowNoLayout(R::kName, ctx_.unit);
  }

  // The record in `bits`, as an alternative of V; bits whose opcode no format of the unit has
  // throw std::runtime_error.
  template <typename V>
  V Decode(const InstructionBits& bits) const {
    std::optional<V> result;
    ForEachLayout([&](const auto& layout) {
      if (!result && layout.Matches(bits)) result.emplace(layout.Decode(bits, ctx_, order_));
    });
    if (!result) ThrowUnknownInstruction(ctx_.unit, bits);
    return *std::move(result);
  }

  // The fields of the instruction in `bits` (Layout::Print).
  void PrintFields(std::ostream& os, const InstructionBits& bits) const {
    bool printed = false;
    ForEachLayout([&](const auto& layout) {
      if (printed || !layout.Matches(bits)) return;
      layout.Print(os, bits, order_);
      printed = true;
    });
    if (!printed) ThrowUnknownInstruction(ctx_.unit, bits);
  }

  std::vector<LayoutInfo> Layouts() const {
    std::vector<LayoutInfo> infos;
    ForEachLayout([&](const auto& layout) {
      LayoutInfo info{layout.name(), layout.size(), layout.length(), {}};
      for (std::size_t i = 0; i < layout.descs().size(); ++i) {
        info.fields.emplace_back(layout.fields()[i].name, layout.descs()[i]);
      }
      infos.push_back(std::move(info));
    });
    return infos;
  }

 private:
  template <typename R>
  void Build() {
    auto& layouts = std::get<std::vector<Layout<R>>>(layouts_);
    for (const Format<R>& format : FormatsOf<R>()) {
      layouts.emplace_back(format, ctx_);
      length_ = std::max(length_, layouts.back().length());
    }
  }

  template <typename F>
  void ForEachLayout(F&& f) const {
    std::apply(
        [&](const auto&... kinds) {
          (
              [&] {
                for (const auto& layout : kinds) f(layout);
              }(),
              ...);
        },
        layouts_);
  }

  UnitContext ctx_;
  FlagOrder order_;
  std::tuple<std::vector<Layout<Rs>>...> layouts_;
  uint32_t length_ = 0;
};

}  // namespace orvik2c
}  // namespace nyra::axo
