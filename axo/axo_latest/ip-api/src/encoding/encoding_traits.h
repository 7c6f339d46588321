// The generic IP's records as the shared encoding templates (axo/shared/encoding/) take them:
// its units, its instruction variant and records, the format of each record, and what its
// convolutions and RunPipeline encode differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "axo/axo_latest/ip-api/src/encoding/field_table.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace latest {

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

  // The convolution kinds' opcode: 0 for a convolution, 2 for a transposed one, 1 for a
  // depthwise one.
  static constexpr uint32_t kConvolutionOpcodeBits = 2;
  static uint64_t ConvolutionOpcode(const Convolution& r) { return r.is_transposed ? 2 : 0; }
  static void SetConvolutionOpcode(Convolution& r, uint64_t v) { r.is_transposed = v == 2; }
  // The convolution's lock members, and the names of their fields in both convolution kinds.
  static constexpr auto kDataLockOrder = &Convolution::d_ord;
  static constexpr auto kDataLockCount = &Convolution::d_cnt;
  static constexpr auto kWeightLockOrder = &Convolution::w_ord;
  static constexpr auto kWeightLockCount = &Convolution::w_cnt;
  static constexpr std::string_view kLockNames[] = {"d_ord", "d_cnt", "w_ord", "w_cnt"};

  static constexpr uint32_t kPatternSelectorBits = 4;
  // With a pattern of 4 or more the second input is read from the data memory and joins the
  // address list.
  static bool ReadsInput1(const RunPipeline& r) { return r.pattern_selector >= 4; }

  template <typename R>
  static const Format<R>& FormatOf() {
    return axo::FormatOf<R>();
  }
};

}  // namespace latest
}  // namespace nyra::axo
