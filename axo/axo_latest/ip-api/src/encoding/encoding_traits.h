// The generic IP's records as the shared encoding templates (axo/shared/encoding/) take them:
// its units, its instruction variant and records, the format of each record, and what its
// RunPipeline encodes differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "axo/axo_latest/ip-api/src/encoding/field_table.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"

namespace nyra::axo {

struct LatestEncoding {
  using Units = UnitTypes;
  using Instruction = axo::LatestIpInstruction;
  using Convolution = axo::Convolution;
  using DepthwiseConv = axo::DepthwiseConv;
  using LoadTile = axo::LoadTile;
  using StoreTile = axo::StoreTile;
  using LoadWeight = axo::LoadWeight;
  using BiasAddSetup = axo::BiasAddSetup;
  using ActivationSetup = axo::ActivationSetup;
  using RequantizeSetup = axo::RequantizeSetup;
  using ScaleSetup = axo::ScaleSetup;
  using RunPipeline = axo::RunPipeline;
  using RunScale = axo::RunScale;
  using RunMaxPool = axo::RunMaxPool;

  // Named in the refusals of an architecture the encoding cannot serve.
  static constexpr std::string_view kIpName = "generic IP";

  static constexpr uint32_t kPatternSelectorBits = 4;
  // With a pattern of 4 or more the second input is read from the data memory and joins the
  // address list.
  static bool ReadsInput1(const RunPipeline& r) { return r.pattern_selector >= 4; }

  template <typename R>
  static const Format<R>& FormatOf() {
    return axo::FormatOf<R>();
  }
};

}  // namespace nyra::axo
