// The quantizer over a float32 interpreter of the observed graph: the interpreter's observers
// collect the statistics, the stored graph copy is what every transform starts from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/graph.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/quantizer.h"

namespace nyra::quantizer {

// The text of Quantizer::CalculateQParams for `derived`: scales in the default float notation
// with precision 6, zero points in decimal; "{\n}" for an empty map.
std::string QParamsListing(const QuantizationInfoMap& derived);

class QuantizerImpl final : public Quantizer {
 public:
  // Builds and binds the float32 interpreter of `graph`; its observers start empty. The
  // object refers to itself through the interpreter's operators: it is never copied or moved.
  QuantizerImpl(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
                const compile::CCfg& ccfg);
  ~QuantizerImpl() override;

  QuantizerImpl(const QuantizerImpl&) = delete;
  QuantizerImpl& operator=(const QuantizerImpl&) = delete;

  std::optional<nyra::interpreter::InterpreterBufferInfo> GetInterpreterBuffer(
      const std::string& id) const override;
  nyra::interpreter::InterpreterNodeList GetInterpreterNodeList() const override;
  void Reset() override;
  void RunCalibrationImage(const std::vector<void*>& ptrs) override;
  std::string CalculateQParams() override;
  std::vector<unsigned char> QuantizeTransform() override;

  // Every observer's parameters under the id of the tensor it watches; the observers keep
  // their statistics. Two observers of one tensor throw std::runtime_error "Unsupported
  // multiple observers for <id>".
  QuantizationInfoMap GetQuantizationParams();
  // The quantized module's bytes (quantizer/quantized_module.h).
  static std::vector<unsigned char> SerializeGraph(const ir::Module& ext_mod);

 private:
  execute::interpreter::F32Interpreter interpreter_;
  ir::InternalGraph graph_;
  std::string name_;
  // The last transform's quantized module and derived parameters.
  std::optional<std::pair<ir::InternalModule, QuantizationInfoMap>> qtz_result_;
  std::size_t input_count_ = 0;
  std::size_t output_count_ = 0;
  // Calibration samples run since construction or the last Reset.
  std::size_t samples_ = 0;
};

}  // namespace nyra::quantizer
