// Compiler driver: the checks and queries of a compile's inputs shared by the entry points and
// the internal compile pipeline.
#include "compile_inputs.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "user_error.h"

namespace nyra::compile {

// Tests a numeric range, so it depends on the bf16 targets sitting next to each other in
// ExecutionTarget; an enumerator inserted between the two bounds would count as bf16 too.
bool IsBf16Target(ExecutionTarget target) {
  const auto value = static_cast<std::int32_t>(target);
  return value >= static_cast<std::int32_t>(ExecutionTarget::InterpreterHwBf16) &&
         value <= static_cast<std::int32_t>(ExecutionTarget::SimulatorBf16);
}

void Validate(const Arch& arch, const CCfg& cfg) {
  // The tile limits matter only when small accumulator memory is on; otherwise they are not looked
  // at.
  if (cfg.use_small_acc_mem) {
    const int height = cfg.max_acc_tile_height;
    const int width = cfg.max_acc_tile_width;
    // 64-bit: the tile limits default to the largest int.
    const std::int64_t area = static_cast<std::int64_t>(height) * width;
    const std::string tile = std::to_string(height) + "x" + std::to_string(width);
    // Only an area above the bank size fails. With a bank of 512, a 32x32 tile (1024) is refused,
    // 16x32 (512) passes silently and 16x16 (256) gets the warning below.
    if (area > arch.acc_mem_bank_size) {
      FailCheck<std::invalid_argument>("small_tile_area <= arch.acc_mem_bank_size",
                                       "Acc tile area exceeds acc bank size: " + tile + " vs " +
                                           std::to_string(arch.acc_mem_bank_size));
    }
    if (area < arch.acc_mem_bank_size) {
      LOG(WARNING) << "Suboptimal acc tile area: " << tile << "<" << arch.acc_mem_bank_size
                   << ".\nIs is recommended to increase max_acc_tile_height and "
                      "max_acc_tile_width so that the area is equal to "
                   << arch.acc_mem_bank_size;
    }
  }
  const int batch_cutting_factor = cfg.batch_cutting_factor;
  // Zero is refused along with negative values; 1 is the smallest factor accepted.
  if (batch_cutting_factor <= 0) {
    throw std::invalid_argument("Invalid value for batch_factor. Expected >0.");
  }
  const ExecutionTarget target = cfg.target;
  // A factor of 1 still passes for this target.
  if (target == ExecutionTarget::VerilatorSimulator && batch_cutting_factor > 1) {
    throw std::invalid_argument(
        "batch_cutting_factor feature is not supported for VerilatorSimulator");
  }
}

ir::QuantizationParamMap GetQuantizationInfo(const ir::Module& mod) {
  if (mod.functions.size() != 1) {
    throw std::invalid_argument("Expected exactly one IR function in the module, got " +
                                std::to_string(mod.functions.size()));
  }
  // The size check above makes begin() valid here. The function's name, the map key, plays no
  // part.
  return mod.functions.begin()->second.quantization_params;
}

namespace {

// The match is case-sensitive, and a layout without letters has no channel axis.
bool HasChannelAxis(const ir::Tensor& tensor) {
  const std::vector<char>& letters = tensor.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

}  // namespace

bool IsNonConvGraph(const ir::InternalGraph& graph) {
  // Nodes of other kinds are passed over, so a channel axis inside the graph does not change the
  // answer.
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* input = node.get<ir::Var>(); input && HasChannelAxis(input->output)) {
      return false;
    }
    // One output node can hold several tensors, and a single one with a channel axis decides.
    if (const auto* output = node.get<ir::OutputNode>()) {
      if (std::any_of(output->outputs.begin(), output->outputs.end(), HasChannelAxis)) return false;
    }
  }
  // A graph with no inputs or outputs also ends here.
  return true;
}

}  // namespace nyra::compile
