// Text form of instructions: one line per instruction, no line break of its own. Used in
// messages of the code generators and the scheduler and as node labels of instruction-graph
// dumps; the translator plug-ins use the InstrId and WeightPackMode printers.
#pragma once

#include <ostream>

#include "virtual/instructions.h"
#include "virtual/lowered_instructions.h"

namespace nyra::compile::instructions {

std::ostream& operator<<(std::ostream& os, InterconnectType t);
std::ostream& operator<<(std::ostream& os, WeightPackMode m);
std::ostream& operator<<(std::ostream& os, ExtMemType t);

std::ostream& operator<<(std::ostream& os, const LoadWeight& i);
std::ostream& operator<<(std::ostream& os, const LoadTile& i);
std::ostream& operator<<(std::ostream& os, const FillTile& i);
std::ostream& operator<<(std::ostream& os, const StoreTile& i);
std::ostream& operator<<(std::ostream& os, const SpillTile& i);
std::ostream& operator<<(std::ostream& os, const Convolution& i);
std::ostream& operator<<(std::ostream& os, const ActRegular& i);
std::ostream& operator<<(std::ostream& os, const ActResidual& i);
std::ostream& operator<<(std::ostream& os, const ActResidualNoAcc& i);
std::ostream& operator<<(std::ostream& os, const DWConvolution& i);
std::ostream& operator<<(std::ostream& os, const Upsampling& i);
std::ostream& operator<<(std::ostream& os, const RunMaxPool& i);
std::ostream& operator<<(std::ostream& os, const MergeSubTiles& i);
std::ostream& operator<<(std::ostream& os, const RunMaxPoolBf16& i);
std::ostream& operator<<(std::ostream& os, const MatMulLoadTile& i);
std::ostream& operator<<(std::ostream& os, const MatMulLoadWeight& i);
std::ostream& operator<<(std::ostream& os, const MatMul& i);
std::ostream& operator<<(std::ostream& os, const MatMulStoreTile& i);
std::ostream& operator<<(std::ostream& os, const MatMulStoreWeight& i);
std::ostream& operator<<(std::ostream& os, const Bf16MatReduceMax& i);
std::ostream& operator<<(std::ostream& os, const ConvertType& i);
std::ostream& operator<<(std::ostream& os, const RunReshaper& i);
std::ostream& operator<<(std::ostream& os, const DummyLoad<WBuf>& i);
std::ostream& operator<<(std::ostream& os, const DummyLoad<DBuf>& i);
std::ostream& operator<<(std::ostream& os, const DummyStore<WBuf>& i);
std::ostream& operator<<(std::ostream& os, const DummyStore<DBuf>& i);

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& i);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& i);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i);
std::ostream& operator<<(std::ostream& os, const ScaleSetup& i);
std::ostream& operator<<(std::ostream& os, const RunPipeline& i);
std::ostream& operator<<(std::ostream& os, const RunScale& i);
std::ostream& operator<<(std::ostream& os, const ApproximationSetup& i);
std::ostream& operator<<(std::ostream& os, const RunPipelineBf16& i);
std::ostream& operator<<(std::ostream& os, const BiasAddSetupBf16& i);
std::ostream& operator<<(std::ostream& os, const MatMulRunPipelineBf16& i);
std::ostream& operator<<(std::ostream& os, const ConversionSetup& i);
std::ostream& operator<<(std::ostream& os, const RunConversion& i);

// Visit the held alternative; a valueless variant throws std::bad_variant_access.
std::ostream& operator<<(std::ostream& os, const InstructionVariant& i);
std::ostream& operator<<(std::ostream& os, const LoweredInstructionVariant& i);
std::ostream& operator<<(std::ostream& os, const PrintableInstructionVariant& i);

}  // namespace nyra::compile::instructions
