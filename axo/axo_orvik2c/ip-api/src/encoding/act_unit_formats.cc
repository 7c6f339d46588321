// Field tables of the Act-unit instructions. None is laid out yet: an Act unit's encoder holds
// no format, so encoding an Act-unit record throws std::runtime_error naming its kind.
#include "axo/axo_orvik2c/ip-api/src/encoding/act_unit_formats.h"

namespace nyra::axo {

template <>
std::span<const Format<BiasAddSetup>> FormatsOf<BiasAddSetup>() {
  return {};
}
template <>
std::span<const Format<ActivationSetup>> FormatsOf<ActivationSetup>() {
  return {};
}
template <>
std::span<const Format<RequantizeSetup>> FormatsOf<RequantizeSetup>() {
  return {};
}
template <>
std::span<const Format<ScaleSetup>> FormatsOf<ScaleSetup>() {
  return {};
}
template <>
std::span<const Format<RunPipeline>> FormatsOf<RunPipeline>() {
  return {};
}
template <>
std::span<const Format<RunScale>> FormatsOf<RunScale>() {
  return {};
}
template <>
std::span<const Format<RunMaxPool>> FormatsOf<RunMaxPool>() {
  return {};
}
template <>
std::span<const Format<BiasAddSetupBf16>> FormatsOf<BiasAddSetupBf16>() {
  return {};
}
template <>
std::span<const Format<ApproxSetupBf16>> FormatsOf<ApproxSetupBf16>() {
  return {};
}
template <>
std::span<const Format<ConversionSetupBf16>> FormatsOf<ConversionSetupBf16>() {
  return {};
}
template <>
std::span<const Format<RunPipelineBf16>> FormatsOf<RunPipelineBf16>() {
  return {};
}
template <>
std::span<const Format<MatMulRunPipeline>> FormatsOf<MatMulRunPipeline>() {
  return {};
}
template <>
std::span<const Format<RunMaxPoolBf16>> FormatsOf<RunMaxPoolBf16>() {
  return {};
}
template <>
std::span<const Format<DataMemToWeightMem>> FormatsOf<DataMemToWeightMem>() {
  return {};
}
template <>
std::span<const Format<RunConversion>> FormatsOf<RunConversion>() {
  return {};
}
template <>
std::span<const Format<RunMaxBf16>> FormatsOf<RunMaxBf16>() {
  return {};
}

}  // namespace nyra::axo
