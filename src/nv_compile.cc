// Compiler driver: the entry points of the compile road and the interpreter targets' preparation.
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
#include "compile_checks.h"
#include "compile_inputs.h"
#include "compile_steps.h"
#include "interpreter/interpreter.h"
#include "nv_compile_pipeline.h"
#include "nv_translate.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "user_error.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_export_dot.h"
#include "virtual/pass_transform_ir.h"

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
    internal = RunSteps(internal, IntegerSteps(IntegerRoad::InterpreterHw,
                                               {.arch = &*arch, .order = &order, .qmap = &qmap}));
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
