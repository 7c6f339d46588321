// The first-generation IP's records as the shared encoding templates (axo/shared/encoding/) take
// them: its units, its instruction variant and records, the format of each record, and what its
// RunPipeline encodes differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "axo/axo_orvik1/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"

namespace nyra::axo::orvik1 {

struct Orvik1Encoding {
  using Units = UnitTypes;
  using Instruction = axo::orvik1::Orvik1Instruction;
  using Convolution = axo::orvik1::Convolution;
  using DepthwiseConv = axo::orvik1::DepthwiseConv;
  using LoadTile = axo::orvik1::LoadTile;
  using StoreTile = axo::orvik1::StoreTile;
  using LoadWeight = axo::orvik1::LoadWeight;
  using BiasAddSetup = axo::orvik1::BiasAddSetup;
  using ActivationSetup = axo::orvik1::ActivationSetup;
  using RequantizeSetup = axo::orvik1::RequantizeSetup;
  using ScaleSetup = axo::orvik1::ScaleSetup;
  using RunPipeline = axo::orvik1::RunPipeline;
  using RunScale = axo::orvik1::RunScale;
  using RunMaxPool = axo::orvik1::RunMaxPool;

  // Named in the refusals of an architecture the encoding cannot serve.
  static constexpr std::string_view kIpName = "first-generation IP";

  // The convolution kinds' opcode: 0 for a convolution, 1 for a depthwise one (there is no
  // transposed mode).
  static constexpr uint32_t kConvolutionOpcodeBits = 1;
  static uint64_t ConvolutionOpcode(const Convolution&) { return 0; }
  static void SetConvolutionOpcode(Convolution&, uint64_t) {}
  // The convolution's lock members, and the names of their fields in both convolution kinds.
  static constexpr auto kDataLockOrder = &Convolution::data_lock_order;
  static constexpr auto kDataLockCount = &Convolution::data_lock_count;
  static constexpr auto kWeightLockOrder = &Convolution::weight_lock_order;
  static constexpr auto kWeightLockCount = &Convolution::weight_lock_count;
  static constexpr std::string_view kLockNames[] = {"data_lock_order", "data_lock_count",
                                                    "weight_lock_order", "weight_lock_count"};

  static constexpr uint32_t kPatternSelectorBits = 2;
  // With a pattern of 2 or 3 the second input is read from the data memory and joins the
  // address list.
  static bool ReadsInput1(const RunPipeline& r) {
    return r.pattern_selector == 2 || r.pattern_selector == 3;
  }

  template <typename R>
  static const Format<R>& FormatOf() {
    return axo::orvik1::FormatOf<R>();
  }
};

}  // namespace nyra::axo::orvik1
