// The encoder of an Act unit and the formats of its sixteen record kinds, in the unit
// encoder's order: BiasAddSetup, ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline,
// RunScale, RunMaxPool, BiasAddSetupBf16, ApproxSetupBf16, ConversionSetupBf16,
// RunPipelineBf16, MatMulRunPipeline, RunMaxPoolBf16, DataMemToWeightMem, RunConversion,
// RunMaxBf16.
#pragma once

#include <span>

#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

namespace nyra::axo {
// Gathers sixteen record types into one UnitEncoder instantiation and declares, for each of them,
// a FormatsOf specialization that hands out a span over that record's formats. The type list fixes
// the order in which the encoder sees the records, while the order of the declarations below has
// no effect. A span does not own its elements, so the tables behind these functions have to
// outlive every user of the encoder.
inline namespace orvik2c {

using ActInstructionEncoder =
    UnitEncoder<BiasAddSetup, ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline, RunScale,
                RunMaxPool, BiasAddSetupBf16, ApproxSetupBf16, ConversionSetupBf16, RunPipelineBf16,
                MatMulRunPipeline, RunMaxPoolBf16, DataMemToWeightMem, RunConversion, RunMaxBf16>;

// Explicit specializations must be declared before any use that would instantiate them implicitly,
// which is why users of the encoder include them from here. They are not implicitly inline, so
// each needs exactly one definition in a source file.
template <>
std::span<const Format<BiasAddSetup>> FormatsOf<BiasAddSetup>();
template <>
std::span<const Format<ActivationSetup>> FormatsOf<ActivationSetup>();
template <>
std::span<const Format<RequantizeSetup>> FormatsOf<RequantizeSetup>();
template <>
std::span<const Format<ScaleSetup>> FormatsOf<ScaleSetup>();
template <>
std::span<const Format<RunPipeline>> FormatsOf<RunPipeline>();
template <>
std::span<const Format<RunScale>> FormatsOf<RunScale>();
template <>
std::span<const Format<RunMaxPool>> FormatsOf<RunMaxPool>();
template <>
std::span<const Format<BiasAddSetupBf16>> FormatsOf<BiasAddSetupBf16>();
template <>
std::span<const Format<ApproxSetupBf16>> FormatsOf<ApproxSetupBf16>();
template <>
std::span<const Format<ConversionSetupBf16>> FormatsOf<ConversionSetupBf16>();
template <>
std::span<const Format<RunPipelineBf16>> FormatsOf<RunPipelineBf16>();
template <>
std::span<const Format<MatMulRunPipeline>> FormatsOf<MatMulRunPipeline>();
template <>
std::span<const Format<RunMaxPoolBf16>> FormatsOf<RunMaxPoolBf16>();
template <>
std::span<const Format<DataMemToWeightMem>> FormatsOf<DataMemToWeightMem>();
template <>
std::span<const Format<RunConversion>> FormatsOf<RunConversion>();
template <>
std::span<const Format<RunMaxBf16>> FormatsOf<RunMaxBf16>();

}  // namespace orvik2c
}  // namespace nyra::axo
