// Building the relation index: one registration rule per node type, applied after
// every node id has been entered.
#include "virtual/relations.h"

#include <stdexcept>

namespace nyra::compile {

// Turns an internal graph into lookup maps keyed by output tensor id, and separately hands out the
// data inputs of single nodes. The Relations constructor names each node through GetTensor, then
// visits it with the Relations object itself, so overload resolution picks the rule for the node's
// type. The rules write through a few primitives that append to the shared maps, which makes the
// order of calls inside a rule the order of the node's argument list. TensorInputDataVisitor uses
// none of these maps: it passes references into the visited node to its callback, mostly in the
// order of the matching rule's data edges.
ir::Tensor GetTensor::operator()(const ir::OutputNode&) const {
  ir::Tensor tensor;
  // Only the id is set, the other fields keep their defaults. This id is what lets the output node
  // be keyed in the maps like a node with a real output tensor.
  tensor.id = kGraphOutputsId;
  return tensor;
}

ir::Tensor GetTensor::operator()(const nop::EmptyVariant&) const {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
  // Not reached, since LOG(FATAL) ends the process; it gives the non-void function a return value.
  return {};
}

// Node ids are expected to be unique. If two nodes shared one, ops would keep the later node while
// op_ids listed the id twice. An empty variant in the graph ends the process in the first pass,
// through GetTensor.
Relations::Relations(const ir::InternalGraph& graph) {
  // Pass 1 enters every node id first, so that the rules of pass 2 find each producer's
  // entries already present.
  for (const auto& node : graph.operators) {
    const std::string id = node.Visit(GetTensor{}).id;
    // The empty entries matter for nodes at the edge of the graph: a constant keeps an empty
    // argument list, and a node that nothing reads keeps an empty consumer list. Without the
    // latter, ConsumersOf would throw for such a node instead of returning an empty list.
    arguments.try_emplace(id);
    consumers.try_emplace(id);
    named_consumers.try_emplace(id);
    ops.insert_or_assign(id, node);
    qtz_attrs.try_emplace(id);
    op_ids.push_back(id);
  }
  // The object acts as its own visitor here. An exception from a rule leaves the constructor, so
  // no partly filled index reaches the caller.
  for (const auto& node : graph.operators) node.Visit(*this);
}

// Writes one edge in both directions, so arguments and consumers stay mirror images. An input id
// that no node produces gets a new consumers entry through operator[], so a key in consumers does
// not prove that ops holds a producer.
void Relations::RegisterCore(const std::string& node_id, const std::string& input_id) {
  arguments[node_id].push_back(input_id);
  consumers[input_id].push_back(node_id);
}

// Adds the role on top of the plain edge. For an add that reads x twice, consumers[x] becomes {n,
// n} and named_consumers[x] becomes {(n, lhs), (n, rhs)}; the role is what tells the two edges
// apart.
void Relations::Register(const std::string& node_id, const std::string& input_id,
                         const std::string& role) {
  RegisterCore(node_id, input_id);
  named_consumers[input_id].emplace_back(node_id, role);
}

// Pairs pile up and are not compared. When a Quantize produces q and a Dequantize reads q,
// qtz_attrs[q] holds two pairs, one from each rule, even if both name the same scale and zero
// point.
void Relations::RegisterQtzAttr(const std::string& tensor_id, const std::string& scale_id,
                                const std::string& zero_point_id) {
  qtz_attrs[tensor_id].emplace_back(scale_id, zero_point_id);
}

// The edge carries no role, so parameter tensors show up in arguments and consumers but not in
// named_consumers. The set absorbs repeats when several nodes share one parameter tensor.
void Relations::RegisterParam(const std::string& node_id, const std::string& param_id) {
  RegisterCore(node_id, param_id);
  qtz_params.insert(param_id);
}

Relations::NodeIds Relations::ConsumersOf(const ir::InternalNodeVariant& node) const {
  // Tested before the visit below, because GetTensor ends the process on an empty variant, whereas
  // this exception can be caught.
  if (node.empty()) throw std::runtime_error("Tried to get the consumers of an empty variant");
  if (node.is<ir::OutputNode>()) return {};
  // Returns a copy of the list. A node that reads the output through two arguments appears twice,
  // so the length counts edges, not distinct consumers.
  return consumers.at(node.Visit(GetTensor{}).id);
}

namespace {

// The rule shared by the quantized convolutions: input and weight with their pairs.
template <typename QConv>
void RegisterQuantizedConv(Relations& rel, const QConv& node) {
  const std::string& n = node.output.id;
  rel.Register(n, node.input.id, "Input");
  rel.Register(n, node.weight.id, "Weights");
  for (const ir::Tensor* param :
       {&node.input_scale, &node.input_zero_point, &node.weight_scale, &node.weight_zero_point}) {
    // These two steps do what RegisterParam does; that method is private, and this is a free
    // function outside the class.
    rel.RegisterCore(n, param->id);
    rel.qtz_params.insert(param->id);
  }
  // Pairs are recorded for the two operands, not for the convolution's output. That tensor can
  // still gain a pair from its reader, as the Dequantize and Requantize rules record one for their
  // input.
  rel.RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  rel.RegisterQtzAttr(node.weight.id, node.weight_scale.id, node.weight_zero_point.id);
}

}  // namespace

// Variables and constants have no inputs, so their rules add nothing. They still have the entries
// made in the constructor's first pass, and other rules add edges from them.
void Relations::operator()(const ir::Var&) {}
void Relations::operator()(const ir::FloatVecConstant&) {}
void Relations::operator()(const ir::Int32VecConstant&) {}
void Relations::operator()(const ir::Int8VecConstant&) {}

void Relations::operator()(const ir::ReLU& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::AddOp& node) {
  // The two roles keep the operand order, which consumers alone would not show when both sides are
  // the same tensor.
  Register(node.output.id, node.lhs.id, "lhs");
  Register(node.output.id, node.rhs.id, "rhs");
}

void Relations::operator()(const ir::Quantize& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.scale.id);
  RegisterParam(n, node.zero_point.id);
  // The pair belongs to the quantized result; the input gets none from this rule.
  RegisterQtzAttr(node.output.id, node.scale.id, node.zero_point.id);
}

void Relations::operator()(const ir::Dequantize& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  // The mirror case of Quantize: here the pair describes the tensor being read, and the output
  // gets none.
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
}

void Relations::operator()(const ir::Conv2d& node) {
  Register(node.output.id, node.input.id, "Input");
  Register(node.output.id, node.weight.id, "Weights");
}

void Relations::operator()(const ir::Clip& node) {
  Register(node.output.id, node.input.id, "Input");
}

// The argument positions and recorded pairs come from the shared helper, so a change there also
// affects QuantizedTransConv2d.
void Relations::operator()(const ir::QuantizedConv2d& node) { RegisterQuantizedConv(*this, node); }

void Relations::operator()(const ir::QuantizedAdd& node) {
  const std::string& n = node.output.id;
  Register(n, node.lhs.id, "lhs");
  Register(n, node.rhs.id, "rhs");
  // Parameters follow both data operands, which puts the lhs pair at argument positions 2 and 3,
  // the rhs pair at 4 and 5 and the output pair at 6 and 7.
  RegisterParam(n, node.lhs_scale.id);
  RegisterParam(n, node.lhs_zero_point.id);
  RegisterParam(n, node.rhs_scale.id);
  RegisterParam(n, node.rhs_zero_point.id);
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  RegisterQtzAttr(node.lhs.id, node.lhs_scale.id, node.lhs_zero_point.id);
  RegisterQtzAttr(node.rhs.id, node.rhs_scale.id, node.rhs_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

// A graph that holds this node cannot be indexed, because the exception passes out of the
// constructor. TensorInputDataVisitor does accept the node and hands out both operands.
void Relations::operator()(const ir::QuantizedMul&) {
  throw std::runtime_error("Unknown operator relations.");
}

void Relations::operator()(const ir::Requantize& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  // The output pair is registered before the input pair.
  RegisterParam(n, node.output_scale.id);
  // With the input at position 0, the output pair takes argument positions 1 and 2 and the input
  // pair 3 and 4. Code that reads arguments by position must not assume that the input pair comes
  // first.
  RegisterParam(n, node.output_zero_point.id);
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
}

void Relations::operator()(const ir::BiasAdd& node) {
  // The main operand has the role "Data", not "Input", so a search of named_consumers for "Input"
  // does not find this edge.
  Register(node.output.id, node.data.id, "Data");
  Register(node.output.id, node.bias.id, "Bias");
}

void Relations::operator()(const ir::Cast& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::Pad& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::ActRegular& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  Register(n, node.bias.id, "Bias");
  // Parameter edges take the output pair first, attributes the input pair first.
  RegisterParam(n, node.output_scale.id);
  // Argument positions are input 0, bias 1, output pair 2 and 3, input pair 4 and 5.
  RegisterParam(n, node.output_zero_point.id);
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::ActResidual& node) {
  const std::string& n = node.output.id;
  Register(n, node.input0.id, "Input0");
  Register(n, node.input1.id, "Input1");
  Register(n, node.bias0.id, "Bias0");
  // Three data edges come first, so the parameter pairs start at position 3: input0 at 3 and 4,
  // input1 at 5 and 6, output at 7 and 8.
  RegisterParam(n, node.input0_scale.id);
  RegisterParam(n, node.input0_zero_point.id);
  RegisterParam(n, node.input1_scale.id);
  RegisterParam(n, node.input1_zero_point.id);
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  RegisterQtzAttr(node.input0.id, node.input0_scale.id, node.input0_zero_point.id);
  RegisterQtzAttr(node.input1.id, node.input1_scale.id, node.input1_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::Upsampling& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
}

void Relations::operator()(const ir::OutputNode& node) {
  // These edges have no role. A tensor read only by the graph output therefore has "GraphOutputs"
  // in consumers but nothing in named_consumers, so a test for unused tensors has to look at
  // consumers.
  for (const auto& output : node.outputs) RegisterCore(kGraphOutputsId, output.id);
}

void Relations::operator()(const ir::MaxPool2d& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::LeakyReLU& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::SiLU& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  // The sigmoid pair sits between the input and output pairs, which moves the output pair to
  // argument positions 5 and 6; in LeakyReLU and HSwish it is at 3 and 4.
  RegisterParam(n, node.sigmoid_scale.id);
  RegisterParam(n, node.sigmoid_zero_point.id);
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  // The intermediate sigmoid quantises no tensor of the graph, so it records no attribute.
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::HSwish& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::Fc& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  Register(n, node.weight.id, "Weights");
  RegisterParam(n, node.input_scale.id);
  RegisterParam(n, node.input_zero_point.id);
  RegisterParam(n, node.weight_scale.id);
  RegisterParam(n, node.weight_zero_point.id);
  // The bias is registered after four parameters, so it is argument 6 and not 2, and the output
  // pair follows at 7 and 8. Moving this line would shift those positions.
  Register(n, node.bias.id, "Bias");
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
  RegisterQtzAttr(node.input.id, node.input_scale.id, node.input_zero_point.id);
  RegisterQtzAttr(node.weight.id, node.weight_scale.id, node.weight_zero_point.id);
  RegisterQtzAttr(node.output.id, node.output_scale.id, node.output_zero_point.id);
}

void Relations::operator()(const ir::AvgPooling2d& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::Mean& node) {
  const std::string& n = node.output.id;
  Register(n, node.input.id, "Input");
  // The input zero point takes no part in the mean's arithmetic and is not registered.
  RegisterParam(n, node.input_scale.id);
  // Position 2 of the argument list is the output scale here, where several other rules have the
  // input zero point.
  RegisterParam(n, node.output_scale.id);
  RegisterParam(n, node.output_zero_point.id);
}

void Relations::operator()(const ir::Concatenate& node) {
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    // The index in the role keeps the order of the parts and separates repeats: joining {a, b, a}
    // gives a the roles Input_0 and Input_2. With no inputs, no edge is made.
    Register(node.output.id, node.inputs[i].id, "Input_" + std::to_string(i));
  }
}

void Relations::operator()(const ir::UpsamplingFp& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::MinMaxObserver& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::MovingAvgObserver& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::HistogramObserver& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::LeakyReLUFp& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::SiLUFp& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::HSwishFp& node) {
  Register(node.output.id, node.input.id, "Input");
}
void Relations::operator()(const ir::HardTanh& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::TransConv2d& node) {
  Register(node.output.id, node.input.id, "Input");
  Register(node.output.id, node.weight.id, "Weights");
}

void Relations::operator()(const ir::QuantizedTransConv2d& node) {
  // Gives the same roles and argument positions as QuantizedConv2d, so code that reads those
  // entries can treat both alike.
  RegisterQuantizedConv(*this, node);
}

void Relations::operator()(const ir::GELU& node) {
  Register(node.output.id, node.input.id, "Input");
}

// The sigmoid registers its input under its own name.
void Relations::operator()(const ir::Sigmoid& node) {
  // A search for the role "Input" misses this edge; callers have to compare with "Sigmoid".
  Register(node.output.id, node.input.id, "Sigmoid");
}

void Relations::operator()(const ir::LayerNorm& node) {
  // The bias is an argument whatever `has_bias` says.
  Register(node.output.id, node.input.id, "Input");
  // The role is the singular "Weight", while the convolutions and Fc use "Weights". Roles are
  // plain strings, so a comparison has to use the exact spelling.
  Register(node.output.id, node.weight.id, "Weight");
  Register(node.output.id, node.bias.id, "Bias");
}

void Relations::operator()(const ir::MatMul& node) {
  Register(node.output.id, node.input.id, "Input");
  // "Data" names the second operand here, whereas in BiasAdd it names the first.
  Register(node.output.id, node.data.id, "Data");
}

void Relations::operator()(const ir::Attention& node) {
  // The order is value, query, key. Argument 0 is therefore the value, and the visitor below hands
  // the tensors out in the same order.
  Register(node.output.id, node.input_value.id, "InputValue");
  Register(node.output.id, node.input_query.id, "InputQuery");
  Register(node.output.id, node.input_key.id, "InputKey");
}

void Relations::operator()(const ir::ActRegularBf16& node) {
  Register(node.output.id, node.input.id, "Input");
  Register(node.output.id, node.bias.id, "Bias");
}

void Relations::operator()(const ir::ActResidualBf16& node) {
  Register(node.output.id, node.input0.id, "Input0");
  Register(node.output.id, node.input1.id, "Input1");
  // The field is bias0 but the role is "Bias"; ActResidual uses "Bias0" for its own.
  Register(node.output.id, node.bias0.id, "Bias");
}

void Relations::operator()(const ir::ActInternal& node) {
  Register(node.output.id, node.input.id, "Input");
  // The argument list has one or two entries depending on the flag. Without the test, a node with
  // no residual would gain an edge to whatever id the unused field holds.
  if (node.has_residual) Register(node.output.id, node.residual.id, "Residual");
}

void Relations::operator()(const ir::ConvertMatMulLayout& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const ir::MatReduceMax& node) {
  Register(node.output.id, node.input.id, "Input");
}

// The conversion's scale and zero point are role edges: they are per-channel data of the
// bf16 path, not quantisation parameters of a tensor.
void Relations::operator()(const ir::ConvertType& node) {
  Register(node.output.id, node.input.id, "Input");
  // Register is used instead of RegisterParam, so these two ids do not enter qtz_params through
  // this rule, and they can be found by role.
  Register(node.output.id, node.scale.id, "Scale");
  Register(node.output.id, node.zero_point.id, "ZeroPoint");
}

void Relations::operator()(const ir::Transpose& node) {
  Register(node.output.id, node.input.id, "Input");
}

void Relations::operator()(const nop::EmptyVariant&) {
  // During construction GetTensor meets an empty variant first, so this overload matters when a
  // Relations object is used as a visitor directly.
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

// Data inputs only: scale and zero-point tensors are never handed to the callback.
void TensorInputDataVisitor::Visit(ir::Var&) {}
// Without inputs the callback is not invoked at all, so a caller cannot count on one call per
// node.
void TensorInputDataVisitor::Visit(ir::FloatVecConstant&) {}
void TensorInputDataVisitor::Visit(ir::Int32VecConstant&) {}
void TensorInputDataVisitor::Visit(ir::Int8VecConstant&) {}
// The callback gets the node's own field, so assigning to it rewires the node in place. A
// Relations object built earlier keeps the old edges and has to be built again after such a
// change.
void TensorInputDataVisitor::Visit(ir::ReLU& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::AddOp& node) {
  callback(node.lhs);
  callback(node.rhs);
}
void TensorInputDataVisitor::Visit(ir::Quantize& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Dequantize& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Conv2d& node) {
  callback(node.input);
  callback(node.weight);
}
void TensorInputDataVisitor::Visit(ir::Clip& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::QuantizedConv2d& node) {
  callback(node.input);
  callback(node.weight);
}
void TensorInputDataVisitor::Visit(ir::QuantizedAdd& node) {
  callback(node.lhs);
  callback(node.rhs);
}
// Works although the Relations rule for this type throws, so inputs can be listed for a node that
// cannot be indexed.
void TensorInputDataVisitor::Visit(ir::QuantizedMul& node) {
  callback(node.lhs);
  callback(node.rhs);
}
void TensorInputDataVisitor::Visit(ir::Requantize& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::BiasAdd& node) {
  callback(node.data);
  callback(node.bias);
}
void TensorInputDataVisitor::Visit(ir::Cast& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Pad& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::ActRegular& node) {
  callback(node.input);
  callback(node.bias);
}
void TensorInputDataVisitor::Visit(ir::ActResidual& node) {
  callback(node.input0);
  callback(node.input1);
  callback(node.bias0);
}
void TensorInputDataVisitor::Visit(ir::Upsampling& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::OutputNode& node) {
  // Iterates by reference so that a replaced entry changes what the graph returns. The callback
  // must not grow or shrink the list, as that would invalidate the loop.
  for (auto& output : node.outputs) callback(output);
}
void TensorInputDataVisitor::Visit(ir::MaxPool2d& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::LeakyReLU& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::SiLU& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::HSwish& node) { callback(node.input); }
// Three calls in a row, although in Relations::arguments the same tensors are at positions 0, 1
// and 6. The call number is therefore not an argument index.
void TensorInputDataVisitor::Visit(ir::Fc& node) {
  callback(node.input);
  callback(node.weight);
  callback(node.bias);
}
void TensorInputDataVisitor::Visit(ir::AvgPooling2d& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Mean& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Concatenate& node) {
  // A tensor listed twice is handed over twice, as two separate fields; replacing one leaves the
  // other as it was.
  for (auto& input : node.inputs) callback(input);
}
void TensorInputDataVisitor::Visit(ir::UpsamplingFp& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::MinMaxObserver& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::MovingAvgObserver& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::HistogramObserver& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::LeakyReLUFp& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::SiLUFp& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::HSwishFp& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::HardTanh& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::TransConv2d& node) {
  callback(node.input);
  callback(node.weight);
}
void TensorInputDataVisitor::Visit(ir::QuantizedTransConv2d& node) {
  callback(node.input);
  callback(node.weight);
}
void TensorInputDataVisitor::Visit(ir::GELU& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Sigmoid& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::LayerNorm& node) {
  callback(node.input);
  callback(node.weight);
  // Handed over without testing has_bias, in step with the registration rule.
  callback(node.bias);
}
void TensorInputDataVisitor::Visit(ir::MatMul& node) {
  callback(node.input);
  callback(node.data);
}
void TensorInputDataVisitor::Visit(ir::Attention& node) {
  callback(node.input_value);
  callback(node.input_query);
  callback(node.input_key);
}
void TensorInputDataVisitor::Visit(ir::ActRegularBf16& node) {
  callback(node.input);
  callback(node.bias);
}
void TensorInputDataVisitor::Visit(ir::ActResidualBf16& node) {
  callback(node.input0);
  callback(node.input1);
  callback(node.bias0);
}
void TensorInputDataVisitor::Visit(ir::ActInternal& node) {
  callback(node.input);
  // Uses the same condition as the registration rule. The two must agree, or a rewrite through the
  // callback would touch a tensor that the index does not list as an argument.
  if (node.has_residual) callback(node.residual);
}
void TensorInputDataVisitor::Visit(ir::ConvertMatMulLayout& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::MatReduceMax& node) { callback(node.input); }
// The scale and zero point are skipped here even though the index gives them roles, so replacing
// those tensors needs direct access to the node.
void TensorInputDataVisitor::Visit(ir::ConvertType& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(ir::Transpose& node) { callback(node.input); }
void TensorInputDataVisitor::Visit(nop::EmptyVariant&) {
  LOG(FATAL) << "Called with empty variant";
}

}  // namespace nyra::compile
