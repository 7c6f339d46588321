// The quantize transform: a calibrated float32 graph becomes the int8 graph of quantized operators
// and integer constants that the integer road compiles and the quantized interpreter runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/tensor.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/quantizer_node_kinds.h"

namespace nyra::compile {
class Relations;
}

namespace nyra::quantizer {

// Strips the observers of the module's single function, derives the domains no observer gave
// (PassDeriveQParams) and rewrites the stripped graph with PassReplaceQuantized. Returns the
// quantized module and the derived map; neither argument changes. Throws what the three steps
// throw.
std::pair<ir::InternalModule, QuantizationInfoMap> PassQuantizeTransform(
    const ir::InternalModule& mod, const QuantizationInfoMap& q_params);

// The quantized form of the module's single function (same name), from the derived domains of
// every tensor. The new graph's name counter goes on from the given graph's; its quantisation map
// holds the graph inputs and outputs only. Nodes come in dependency order.
//
// Every refusal throws std::runtime_error with the check text and message of its case: a module
// without exactly one function, an empty node ("Called with empty variant"), a node without a
// rule ("Quantization transformation of node <type> not supported."), a tensor without a domain,
// an empty redirect queue, a constant of a type other than UInt8, Int8 or Int32, a constant
// without parameters, a per-channel convolution input, a padded convolution input not of rank 4,
// a per-channel ReLU, a ReLU of another output type, a HardTanh, SiLU or HSwish whose input is
// not a convolution or bias sum, and a cast chain to another type without bounds. A consumer or
// producer id the graph does not know throws std::out_of_range.
ir::InternalModule PassReplaceQuantized(const ir::InternalModule& mod,
                                        const QuantizationInfoMap& q_params);

// The rewrite of one graph: appends to `graph_` the quantized nodes that replace each float node
// it is handed, in the input graph's order. Ids it makes come from the output graph's name
// counter ("_" and k, k read and then incremented), so the same graph always gives the same
// names.
class QuantizeReplaceVisitor {
 public:
  QuantizeReplaceVisitor(ir::InternalGraph* graph, const compile::Relations* relations,
                         const QuantizationInfoMap* qparam_data)
      : graph_(graph), relations_(relations), qparam_data(qparam_data) {}

  // The domain of t. Throws when t has none ("Could not find quantization information for node
  // <id>").
  const QuantizationParamNodeInfo& GetNodeInfo(const ir::Tensor& t) const;
  // "_" and the next counter value.
  std::string GetNextId() const;
  // t with the type of its domain; a tensor with duplicates of its producer takes the next
  // duplicate's id.
  ir::Tensor QType(const ir::Tensor& t);
  // QType, then the next cast-chain output made for t, when there are any.
  ir::Tensor QTypeCasted(const ir::Tensor& t);

  // Appends the scales as a FloatVecConstant ("FloatVecConstant<k>", Float32, {n} in C) and the
  // zero points as an Int32VecConstant ("Int32VecConstant<k>"); the two tensors receive them.
  void BindQParams(const std::vector<QuantizationParameters>& params, ir::Tensor& scale,
                   ir::Tensor& zero_point);
  // Appends a Requantize of t from one domain to the other, with its four constants; the output
  // keeps t's shape, takes `output_type` (t's type by default) and is named t's id, "_<k>" and
  // "_req".
  ir::Tensor Requantize(const ir::Tensor& t, const std::vector<QuantizationParameters>& from,
                        const std::vector<QuantizationParameters>& to,
                        std::optional<ir::DataType> output_type = std::nullopt);
  // Appends a BiasAdd of one zero per channel (extent 1 of the input) from input to output, both
  // retyped to `type`.
  void DummyBiasAdd(const ir::Tensor& input, const ir::Tensor& output, ir::DataType type);
  // The cast chain from an accumulator to a target tensor: [zero BiasAdd], [Requantize when the
  // domains differ], Clip, [Cast when the types differ]. acc and target leave with their new
  // types; target's id names the chain's last tensor. The Clip runs from clip_min (default: the
  // target type's minimum) to clip_max (default: the target type's maximum); a target type other
  // than UInt8 or Int8 needs both bounds.
  void ConvQtzCast(ir::Tensor& acc, ir::Tensor& target,
                   const std::vector<QuantizationParameters>& acc_qp,
                   const std::vector<QuantizationParameters>& target_qp, ir::DataType acc_type,
                   ir::DataType target_type, bool add_bias,
                   std::optional<std::int32_t> clip_max = std::nullopt,
                   std::optional<std::int32_t> clip_min = std::nullopt);
  // Appends the 8-bit constant that replaces a float constant of an 8-bit domain.
  template <typename QuantizedConstant, typename T>
  void Quantize(const ir::FloatVecConstant& node);
  // Appends the quantized convolution with its [Pad], parameter constants and the cast chains of
  // its non-accumulator consumers. The convolution writes the int32 accumulator under the float
  // output's id.
  template <typename FloatConv, typename QuantizedConv>
  void ReplaceConv(const FloatConv& node);
  // The int32 tensor a SiLU or HSwish reads: the convolution's accumulator with a zero bias (or
  // the bias sum's duplicate), requantised into t's domain.
  ir::Tensor ConvStructureForSiLUAndHSwish(const ir::Tensor& t);

  void operator()(const ir::Var& node);
  void operator()(const ir::FloatVecConstant& node);
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::TransConv2d& node);
  void operator()(const ir::BiasAdd& node);
  void operator()(const ir::ReLU& node);
  void operator()(const ir::HardTanh& node);
  void operator()(const ir::LeakyReLUFp& node);
  void operator()(const ir::SiLUFp& node);
  void operator()(const ir::HSwishFp& node);
  void operator()(const ir::AddOp& node);
  void operator()(const ir::Concatenate& node);
  void operator()(const ir::AvgPooling2d& node);
  void operator()(const ir::MaxPool2d& node);
  // An Upsampling in the output's domain, its input requantised into it first (the int8
  // upsampling reads and writes one domain); but a bilinear one whose output domain cannot hold
  // its input's blends in the input's domain and type into "<output>_<k>_blended", which a
  // Requantize takes into the output's, so that no neighbour saturates before the blend.
  void operator()(const ir::UpsamplingFp& node);
  void operator()(const ir::OutputNode& node);
  // Observers are gone before the rewrite; every other type has no rule.
  template <typename Node>
  requires ObserverNode<Node> || UnsupportedByQuantizer<Node>
  void operator()(const Node&) { RefuseNodeType(typeid(Node).name()); }
  void operator()(nop::EmptyVariant) const;

  // "Quantization transformation of node <type_name> not supported."
  [[noreturn]] static void RefuseNodeType(const char* type_name);

 private:
  // The producer of t in the input graph.
  const ir::InternalNodeVariant& ProducerOf(const ir::Tensor& t) const;
  // The accumulator domain of a Conv2d or TransConv2d: DomainMul of its input and weight
  // domains.
  std::vector<QuantizationParameters> AccumulatorDomain(const ir::InternalNodeVariant& conv) const;
  // The accumulator domain of the convolution behind a ReLU, SiLU or HSwish input: the producer
  // itself, or the producer of a bias sum's data (Relations::CheckAndGet, as an error).
  std::vector<QuantizationParameters> AccumulatorDomainBehind(const ir::Tensor& input) const;
  // Enters params under id in the new graph's quantisation map, unless id has an entry.
  void EnterGraphParams(const std::string& id, const std::vector<QuantizationParameters>& params);

  ir::InternalGraph* graph_;
  const compile::Relations* relations_;
  const QuantizationInfoMap* qparam_data;
  std::map<std::string, std::queue<std::string>> dup_redirect_map_;
  std::map<std::string, std::queue<std::string>> casted_redirect_map_;
  // Input ids whose SiLU/HSwish zero BiasAdd ("<id>_bias") is in the graph already.
  std::set<std::string> zero_biased_inputs_;
};

}  // namespace nyra::quantizer
