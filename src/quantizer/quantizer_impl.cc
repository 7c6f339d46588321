// The quantizer: reading the Quantizer artifact, calibration runs, the parameters of the
// observers, the quantize transform and its listing.
#include "quantizer/quantizer_impl.h"

#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "artifact/artifact.h"
#include "axo/shared/arch_text.h"
#include "config/nyax_flags.h"
#include "quantizer/observer_impl_base.h"
#include "quantizer/pass_quantize_transform.h"
#include "quantizer/quantized_module.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::quantizer {
namespace {

std::size_t CountInputs(const ir::InternalGraph& graph) {
  std::size_t count = 0;
  for (const ir::InternalNodeVariant& node : graph.operators) count += node.is<ir::Var>() ? 1 : 0;
  return count;
}

std::size_t CountOutputs(const ir::InternalGraph& graph) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* output = node.get<ir::OutputNode>()) return output->outputs.size();
  }
  return 0;
}

// A tensor's domain whose scale is not a finite positive number (its calibrated range reaches
// past the float range, or a product of such scales overflows) has no integer form.
void CheckScalesFinite(const QuantizationInfoMap& derived) {
  for (const auto& [id, info] : derived) {
    for (const QuantizationParameters& pair : info.q_params) {
      if (std::isfinite(pair.scale) && pair.scale > 0.0f) continue;
      std::ostringstream message;
      message << "QuantizeTransform: tensor " << id << " gets the scale " << pair.scale
              << ", which is not a finite positive number: its calibrated range is too wide";
      throw std::runtime_error(message.str());
    }
  }
}

}  // namespace

std::string QParamsListing(const QuantizationInfoMap& derived) {
  std::ostringstream text;
  text << "{\n";
  for (auto entry = derived.begin(); entry != derived.end(); ++entry) {
    text << '"' << entry->first << "\" : [";
    const std::vector<QuantizationParameters>& pairs = entry->second.q_params;
    for (std::size_t i = 0; i < pairs.size(); ++i) text << (i == 0 ? "" : ", ") << pairs[i];
    text << ']' << (std::next(entry) == derived.end() ? "\n" : ",\n");
  }
  text << '}';
  return text.str();
}

QuantizerImpl::QuantizerImpl(const ir::InternalGraph& graph, const std::string& name,
                             const Arch& arch, const compile::CCfg& ccfg)
    : interpreter_(graph, name, arch, ccfg),
      graph_(graph),
      name_(name),
      input_count_(CountInputs(graph)),
      output_count_(CountOutputs(graph)) {
  interpreter_.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
  // Observed tensors and graph outputs stay NCHW, so the statistics and the results keep
  // their bits; the activations between convolutions skip oneDNN's reorders.
  interpreter_.KeepActivationsChannelsLast();
  // Each convolution computes what follows it as the float32 interpreter's does, so that the
  // outputs keep its bits on every instruction set; the observers inside those chains still see
  // every tensor they observe.
  interpreter_.FuseConvolutions();
}

QuantizerImpl::~QuantizerImpl() = default;

std::optional<nyra::interpreter::InterpreterBufferInfo> QuantizerImpl::GetInterpreterBuffer(
    const std::string& id) const {
  return interpreter_.GetInterpreterBuffer(id);
}

nyra::interpreter::InterpreterNodeList QuantizerImpl::GetInterpreterNodeList() const {
  return interpreter_.GetInterpreterNodeList();
}

void QuantizerImpl::Reset() {
  for (ObserverImplBase* observer : interpreter_.GetAllObservers()) observer->Reset();
  samples_ = 0;
}

void QuantizerImpl::RunCalibrationImage(const std::vector<void*>& ptrs) {
  if (ptrs.size() != input_count_ + output_count_) {
    throw std::invalid_argument(
        "RunCalibrationImage expects " + std::to_string(input_count_ + output_count_) +
        " buffers (" + std::to_string(input_count_) + " inputs, " + std::to_string(output_count_) +
        " outputs), got " + std::to_string(ptrs.size()));
  }
  for (std::size_t i = 0; i < ptrs.size(); ++i) {
    if (ptrs[i] == nullptr) {
      throw std::invalid_argument("RunCalibrationImage got a null buffer at position " +
                                  std::to_string(i));
    }
  }
  interpreter_.Run(ptrs);
  ++samples_;
}

QuantizationInfoMap QuantizerImpl::GetQuantizationParams() {
  QuantizationInfoMap params;
  for (const ObserverImplBase* observer : interpreter_.GetAllObservers()) {
    const std::string& id = observer->observed_id();
    if (params.count(id) != 0) {
      throw std::runtime_error("Unsupported multiple observers for " + id);
    }
    params.emplace(id, observer->CalculateQParams());
  }
  return params;
}

std::vector<unsigned char> QuantizerImpl::SerializeGraph(const ir::Module& ext_mod) {
  return quantizer::SerializeGraph(ext_mod);
}

std::vector<unsigned char> QuantizerImpl::QuantizeTransform() {
  // Without a sample every observer is empty, and the module would compute nothing but zeros.
  if (samples_ == 0) {
    throw std::runtime_error(
        "QuantizeTransform: no calibration samples were run; call RunCalibrationImage at least "
        "once (after the last Reset)");
  }
  for (const ObserverImplBase* observer : interpreter_.GetAllObservers()) {
    if (observer->HasRange()) continue;
    throw std::runtime_error("QuantizeTransform: tensor " + observer->observed_id() +
                             " held no finite value in any calibration sample, so it has no "
                             "quantisation range");
  }
  ir::InternalModule observed;
  observed.functions.emplace(name_, graph_);
  const QuantizationInfoMap params = GetQuantizationParams();
  std::pair<ir::InternalModule, QuantizationInfoMap> result =
      PassQuantizeTransform(observed, params);
  CheckScalesFinite(result.second);
  qtz_result_ = std::move(result);
  const ir::InternalModule validated = compile::PassValidateInputIr(qtz_result_->first);
  return SerializeGraph(compile::passTransformToExternalIr(validated));
}

std::string QuantizerImpl::CalculateQParams() {
  if (!qtz_result_.has_value()) {
    throw std::runtime_error(
        "CalculateQParams: QuantizeTransform has not run yet, so no parameters are derived: "
        "Attempted to calculate Q params before quantization transformation is done");
  }
  if (flags::kQuantizerDebugDump) interpreter_.QuantizerDebugDump();
  return QParamsListing(qtz_result_->second);
}

std::unique_ptr<Quantizer> CreateQuantizer(const std::vector<unsigned char>& artifact) {
  const compile::InterpreterArtifact read = compile::ReadInterpreterArtifact(artifact);
  if (read.target != compile::ExecutionTarget::Quantizer) {
    std::ostringstream message;
    message << "CreateQuantizer: the artifact was compiled for target " << read.target
            << ", not Quantizer";
    throw std::runtime_error(message.str());
  }
  // The second value is the first-generation flag of the interpreter road; set, it asks for
  // the chip's integer arithmetic, which a float graph has no use for.
  if (read.is_orvik1) {
    throw std::runtime_error(
        "CreateQuantizer: the artifact's first-generation flag is set, and a float32 graph is "
        "calibrated without the chip's integer arithmetic: Compatibility mode is not supported "
        "for fp32 graphs");
  }
  if (read.module.functions.size() != 1) {
    throw std::runtime_error("CreateQuantizer: the artifact's module has " +
                             std::to_string(read.module.functions.size()) +
                             " functions, and a Quantizer artifact holds one: Received more "
                             "than 1 functions");
  }
  // The same readers and texts as the other entry points.
  const compile::CCfg ccfg = ParseConfigText<compile::CCfg>(read.cfg, "compiler");
  CheckArchPresetName(read.arch);
  const Arch arch = ParseArchText<Arch>(read.arch);
  const auto& [name, graph] = *read.module.functions.begin();
  // The stored graph comes from outside bytes: it must hold together as a validated graph does,
  // and every node must be one the float32 interpreter of the calibration runs computes.
  compile::PassValidateInputIr(read.module);
  try {
    execute::interpreter::CheckBindable(graph, compile::ExecutionTarget::Interpreter,
                                        execute::interpreter::CompatibilityMode::NONE, &arch);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("CreateQuantizer: the artifact's graph: ") + e.what());
  }
  return std::make_unique<QuantizerImpl>(graph, name, arch, ccfg);
}

}  // namespace nyra::quantizer
