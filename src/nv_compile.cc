// Compiler driver: compile-road checks and queries.
#include "nv_compile.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact.h"
#include "brain_float/brain_float_compile.h"
#include "compile_checks.h"
#include "interpreter/interpreter.h"
#include "nv_translate.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "user_error.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_export_dot.h"
#include "virtual/pass_fix_residuals.h"
#include "virtual/pass_fold_constants.h"
#include "virtual/pass_insert_bias.h"
#include "virtual/pass_merge_act_regular.h"
#include "virtual/pass_merge_act_residual.h"
#include "virtual/pass_merge_pad.h"
#include "virtual/pass_transform_conv.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {

bool IsBf16Target(ExecutionTarget target) {
  const auto value = static_cast<std::int32_t>(target);
  return value >= static_cast<std::int32_t>(ExecutionTarget::InterpreterHwBf16) &&
         value <= static_cast<std::int32_t>(ExecutionTarget::SimulatorBf16);
}

void Validate(const Arch& arch, const CCfg& cfg) {
  if (cfg.use_small_acc_mem) {
    const int height = cfg.max_acc_tile_height;
    const int width = cfg.max_acc_tile_width;
    // 64-bit: the tile limits default to the largest int.
    const std::int64_t area = static_cast<std::int64_t>(height) * width;
    const std::string tile = std::to_string(height) + "x" + std::to_string(width);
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
  if (batch_cutting_factor <= 0) {
    throw std::invalid_argument("Invalid value for batch_factor. Expected >0.");
  }
  const ExecutionTarget target = cfg.target;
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
  return mod.functions.begin()->second.quantization_params;
}

namespace {

bool HasChannelAxis(const ir::Tensor& tensor) {
  const std::vector<char>& letters = tensor.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

}  // namespace

bool IsNonConvGraph(const ir::InternalGraph& graph) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* input = node.get<ir::Var>(); input && HasChannelAxis(input->output)) {
      return false;
    }
    if (const auto* output = node.get<ir::OutputNode>()) {
      if (std::any_of(output->outputs.begin(), output->outputs.end(), HasChannelAxis)) return false;
    }
  }
  return true;
}

}  // namespace nyra::compile

namespace nyra {

bool nyra_logging_init_ = false;

void InitLoggingConfig() {
  if (nyra_logging_init_) return;
  if (const char* directory = std::getenv("GLOG_log_dir")) FLAGS_log_dir = directory;
  FLAGS_alsologtostderr = true;
  FLAGS_logtostderr = false;
  FLAGS_minloglevel = 0;
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("nyra-axo");
  nyra_logging_init_ = true;
}

}  // namespace nyra

namespace nyra::compile {
namespace {

std::string TargetName(ExecutionTarget target) {
  std::ostringstream name;
  name << target;
  return name.str();
}

// The Quantizer target's preparation: the float graph as the quantize transform will see it,
// with the calibration observers in front of the tensors it quantizes.
ir::InternalModule RunQuantizerPreparation(const ir::InternalModule& mod) {
  // Every constant and Pad reader gets its own copy, so each weight is observed once per reader.
  ir::InternalModule result = PassDuplicateNodesF32(mod);
  // Nested concatenations are flattened before observers go in front of their inputs.
  result = PassMergeCats(result);
  // What no longer feeds the output is not calibrated.
  result = PassPruneGraph(result);
  return quantizer::PassAddQuantizerObservers(result);
}

// The writer of the compile road: chosen by the compiled result first, then by the target.
std::vector<std::uint8_t> WriteCompileRoadArtifact(const std::map<std::string, FuncLow>& compiled,
                                                   const std::string& arch_text, const CCfg& cfg) {
  if (compiled.empty()) throw std::invalid_argument("No compiled function to write an artifact of");
  if (compiled.begin()->second.subfunctions.empty()) return ToEmpty(compiled);
  const ExecutionTarget target = cfg.target;
  if (target == ExecutionTarget::Simulator || target == ExecutionTarget::SimulatorBf16) {
    return ToSim(arch_text, compiled, cfg);
  }
  return ToIP(arch_text, compiled, cfg);
}

CCfg ParseConfig(const std::string& cfg_text) {
  std::optional<CCfg> cfg = CCfg::FromString(cfg_text);
  if (!cfg) throw std::runtime_error("Wrong compiler config '" + cfg_text + "'");
  return *cfg;
}

}  // namespace

std::map<std::string, FuncLow> CompileToLow(const ir::Module& mod, const std::string& arch_text,
                                            const std::string& cfg_text) {
  const CCfg cfg = ParseConfig(cfg_text);
  const InputOrderMap order = GetInputOrder(mod);
  ir::InternalModule internal = passTransformToInternalIr(mod);
  const ExecutionTarget target = cfg.target;
  if (target == ExecutionTarget::Interpreter || target == ExecutionTarget::InterpreterHw) {
    FailCheck<std::invalid_argument>(
        "!interpreter", "CompileToLow does not compile for target " + TargetName(target));
  }
  const std::optional<Arch> arch = Arch::FromString(arch_text);
  if (!arch) throw std::runtime_error("Wrong arch config '" + arch_text + "'");
  return InternalCompile(mod, order, internal, *arch, cfg);
}

std::vector<std::uint8_t> CompileToBytestream(const std::map<std::string, FuncLow>& functions,
                                              const std::string& arch_text,
                                              const std::string& cfg_text) {
  const CCfg cfg = ParseConfig(cfg_text);
  return WriteCompileRoadArtifact(functions, arch_text, cfg);
}

ir::InternalModule RunNyraPassesForIntHw(
    const ir::InternalModule& mod, const Arch& arch,
    const std::map<std::string, std::vector<std::string>>& order,
    const ir::QuantizationParamMap& qmap) {
  ir::InternalModule result = PassMapSiLUToHSwish(mod);
  result = PassFoldQuantize(result);
  result = PassTransformToConv(result);
  result = ExecuteConstants(result);
  result = PassDuplicateNodes(result);
  result = passFusePadAndQConv(result);
  result = passFusePadAndMaxPool(result);
  result = PassInsertBias(result);
  result = PassFixResidual(result);
  result = passMergeRegularActivation(result, arch);
  result = passMergeResidualActivation(result);
  result = PassPreserveInputOrder(result, order);
  return PassAttachQuantizationInfo(result, qmap);
}

std::vector<std::uint8_t> Compile(const ir::Module& mod, std::string arch_text,
                                  std::string cfg_text) {
  InitLoggingConfig();
  // An empty module names no function here; input validation then refuses it.
  const std::string name = mod.functions.empty() ? std::string() : mod.functions.begin()->first;
  LOG(INFO) << "Starting compilation of graph '" << name << "' ...";
  const CCfg cfg = ParseConfig(cfg_text);

  const InputOrderMap order = GetInputOrder(mod);
  ir::InternalModule internal = passTransformToInternalIr(mod);
  internal = PassValidateInputIr(internal);

  const ExecutionTarget target = cfg.target;
  std::optional<Arch> arch;
  if (target != ExecutionTarget::Interpreter && target != ExecutionTarget::Quantizer &&
      target != ExecutionTarget::InterpreterBf16) {
    arch = Arch::FromString(arch_text);
    if (!arch) {
      throw std::runtime_error("ERROR while parsing arch string: Wrong arch config '" + arch_text +
                               "'");
    }
  }
  if (!IsInterpreterTarget(target)) {
    const std::map<std::string, FuncLow> compiled =
        InternalCompile(mod, order, internal, *arch, cfg);
    return WriteCompileRoadArtifact(compiled, arch_text, cfg);
  }

  const ir::QuantizationParamMap qmap = GetQuantizationInfo(mod);
  internal = passExportToDot(internal, name + "_int_initial", ".");
  InterpreterArtifact artifact;
  artifact.target = target;
  if (target == ExecutionTarget::InterpreterHw) {
    internal = RunNyraPassesForIntHw(internal, *arch, order, qmap);
    artifact.is_orvik1 = IsOrvik1(*arch);
  } else if (target == ExecutionTarget::Quantizer) {
    internal = RunQuantizerPreparation(internal);
  } else if (IsBf16Target(target)) {
    internal = RunNyraPassesForBf16Cast(internal);
    if (target == ExecutionTarget::InterpreterHwBf16) {
      internal = RunNyraPassesForIntBF16(internal, order);
      internal = passExportToDot(internal, name + "_bf16", ".");
    }
  }
  if (target != ExecutionTarget::Quantizer) {
    // The executor binds the graph with the interpreter of the target and architecture; a node
    // it has no operator for is refused here, naming the node. Without an architecture that
    // parses, the executor refuses the artifact anyway.
    const std::optional<Arch> run_arch = arch ? arch : Arch::FromString(arch_text);
    if (run_arch || target == ExecutionTarget::Interpreter) {
      execute::interpreter::CheckBindable(internal.functions.begin()->second, target,
                                          artifact.is_orvik1
                                              ? execute::interpreter::CompatibilityMode::ORVIK1
                                              : execute::interpreter::CompatibilityMode::NONE,
                                          run_arch ? &*run_arch : nullptr);
    }
  }
  artifact.cfg = std::move(cfg_text);
  artifact.arch = std::move(arch_text);
  artifact.module = std::move(internal);
  return WriteInterpreterArtifact(artifact);
}

}  // namespace nyra::compile
