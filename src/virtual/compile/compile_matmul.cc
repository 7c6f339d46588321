// The compile entry of matrix-layout subgraphs.
#include "virtual/compile/compile_matmul.h"

#include <stdexcept>

#include "arch.h"

namespace nyra::compile {

instructions::CodeEmitter<instructions::InstructionVariant> CompileMatMul(
    const Arch& arch, const CCfg& /*ccfg*/, Relations& /*relations*/,
    const NodeParameterMap& /*params*/, IoOffsetMap /*io_offset*/, IoOffsetMap /*io_output_offset*/,
    const ShapeMap& /*input_shapes*/, const ShapeMap& /*output_shapes*/, int64_t /*id_base*/) {
  if (!arch.has_axo2) throw std::logic_error("Call this flow only for BF16+orvik2c for now");
  throw std::logic_error("Matrix-layout code generation of the bf16 flow is not built in");
}

}  // namespace nyra::compile
