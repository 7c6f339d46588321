// Compiler driver: the checks and queries of a compile's inputs shared by the entry points and
// the internal compile pipeline.
#include "compile/compile_inputs.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ir/node_traits.h"
#include "ir/relations.h"
#include "ir/short_names.h"

namespace nyra::compile {
namespace {

// Joins the extents for messages: {1, 3, 224, 224} gives "1x3x224x224", and no extents give "a
// scalar". The test for empty text also tells the first extent from the later ones, since a
// printed number is at least one character long.
std::string ExtentsText(const std::vector<std::int64_t>& extents) {
  std::string text;
  for (const std::int64_t e : extents) {
    if (!text.empty()) text += 'x';
    text += std::to_string(e);
  }
  return text.empty() ? "a scalar" : text;
}

// Widens the extents to 64 bits, so that the window arithmetic runs in that width and the result
// compares directly with the computed expectations.
std::vector<std::int64_t> Extents(const ir::Tensor& tensor) {
  return {tensor.shape.shape.begin(), tensor.shape.shape.end()};
}

// Callers pass the id of the node's output as its name. Being [[noreturn]], it can end a check
// without a return after it.
[[noreturn]] void Refuse(const std::string& node, std::string_view kind, const std::string& what) {
  throw std::invalid_argument("Node '" + node + "' (" + std::string(kind) + "): " + what);
}

// Has to run before the arithmetic on the same attributes: groups and strides are divisors further
// on, and a zero there would be a division by zero.
void RequirePositive(const std::string& node, std::string_view kind, std::string_view attribute,
                     std::int64_t value) {
  if (value >= 1) return;
  Refuse(node, kind,
         std::string(attribute) + " is " + std::to_string(value) + ", it must be at least 1");
}

// The callers index extents 0 to 3 without further tests, so this check has to come before the
// first such access.
void RequireRank4(const std::string& node, std::string_view kind, std::string_view role,
                  const ir::Tensor& tensor) {
  if (tensor.shape.shape.size() == 4) return;
  Refuse(node, kind,
         std::string(role) + " '" + tensor.id + "' has extents " + ExtentsText(Extents(tensor)) +
             ", a rank-4 NCHW tensor is needed");
}

// Compares the rank along with the extents, so 1x8 does not pass for 1x8x1x1. The text in `from`
// names what the expectation was derived from, and it has to read as the subject of "give".
void RequireOutput(const std::string& node, std::string_view kind, const ir::Tensor& output,
                   const std::vector<std::int64_t>& expected, const std::string& from) {
  if (Extents(output) == expected) return;
  Refuse(node, kind,
         "output '" + output.id + "' is declared " + ExtentsText(Extents(output)) + ", but " +
             from + " give " + ExtentsText(expected));
}

// One spatial extent of a convolution or pooling window (floor of the division).
std::int64_t WindowOutput(std::int64_t in, std::int64_t pad, std::int64_t window,
                          std::int64_t stride) {
  // The stride must be at least 1. With extent 224, padding 2, window 3 and stride 2 the span is
  // 223, and 223 / 2 + 1 gives 112. A window larger than the padded extent is caught first,
  // because integer division truncates toward zero: a span of -1 with stride 2 would otherwise
  // count as one output.
  const std::int64_t span = in + pad - window;
  return span < 0 ? 0 : span / stride + 1;
}

// Serves the float and the quantised convolution, which share these field names. The order
// matters: attributes first, then ranks, then the weight against the input, and last the output,
// whose expected extents rely on the earlier checks.
template <typename Conv>
void CheckConvolution(const Conv& conv, std::string_view kind) {
  const std::string& node = conv.output.id;
  RequirePositive(node, kind, "groups", conv.groups);
  RequirePositive(node, kind, "strides.h", conv.strides.h);
  RequirePositive(node, kind, "strides.w", conv.strides.w);
  RequirePositive(node, kind, "dilations.h", conv.dilations.h);
  RequirePositive(node, kind, "dilations.w", conv.dilations.w);
  RequirePositive(node, kind, "output_channels", conv.output_channels);
  RequireRank4(node, kind, "input", conv.input);
  RequireRank4(node, kind, "weight", conv.weight);
  const std::vector<std::int64_t> in = Extents(conv.input), w = Extents(conv.weight);
  // The weight is laid out as output channels, input channels per group, height, width. An input
  // of 32 channels in 32 groups to 64 output channels therefore needs a 64x1x<kh>x<kw> weight;
  // with one group it would be 64x32x<kh>x<kw>.
  if (in[1] % conv.groups != 0 || w[0] != conv.output_channels || w[1] * conv.groups != in[1]) {
    Refuse(node, kind,
           "weight '" + conv.weight.id + "' is " + ExtentsText(w) + ", but input '" +
               conv.input.id + "' " + ExtentsText(in) + " in " + std::to_string(conv.groups) +
               " group(s) to " + std::to_string(conv.output_channels) + " output channels need " +
               std::to_string(conv.output_channels) + "x" + std::to_string(in[1] / conv.groups) +
               "x<kh>x<kw>");
  }
  // The reach of the dilated kernel: 3 taps with dilation 2 span (3 - 1) * 2 + 1 = 5 positions.
  // With dilation 1 it is the plain kernel size.
  const std::int64_t kh = (w[2] - 1) * conv.dilations.h + 1;
  const std::int64_t kw = (w[3] - 1) * conv.dilations.w + 1;
  const std::vector<std::int64_t> expected = {
      in[0], conv.output_channels,
      WindowOutput(in[2], conv.padding.t + conv.padding.b, kh, conv.strides.h),
      WindowOutput(in[3], conv.padding.l + conv.padding.r, kw, conv.strides.w)};
  RequireOutput(node, kind, conv.output, expected,
                "input '" + conv.input.id + "' " + ExtentsText(in) + ", weight '" + conv.weight.id +
                    "' " + ExtentsText(w) + " and the attributes");
}

// Accepts an output that follows either rounding of the window count, since the node's checked
// attributes do not say which one was used.
void CheckMaxPool(const ir::MaxPool2d& pool) {
  constexpr std::string_view kind = "MaxPool2d";
  const std::string& node = pool.output.id;
  RequirePositive(node, kind, "kernel_h", pool.kernel_h);
  RequirePositive(node, kind, "kernel_w", pool.kernel_w);
  RequirePositive(node, kind, "strides.h", pool.strides.h);
  RequirePositive(node, kind, "strides.w", pool.strides.w);
  RequireRank4(node, kind, "input", pool.input);
  const std::vector<std::int64_t> in = Extents(pool.input);
  const std::vector<std::int64_t> out = Extents(pool.output);
  const std::int64_t pad_h = pool.padding.t + pool.padding.b;
  const std::int64_t pad_w = pool.padding.l + pool.padding.r;
  // Adding stride - 1 to the padding turns the floor into a ceiling. With extent 6, no padding,
  // window 3 and stride 2, the floor form gives 3 / 2 + 1 = 2 and the ceil form 4 / 2 + 1 = 3.
  std::vector<std::int64_t> floor = {in[0], in[1],
                                     WindowOutput(in[2], pad_h, pool.kernel_h, pool.strides.h),
                                     WindowOutput(in[3], pad_w, pool.kernel_w, pool.strides.w)};
  // A window that starts inside the input and runs over its end also counts (ceil mode).
  std::vector<std::int64_t> ceil = {
      in[0], in[1], WindowOutput(in[2], pad_h + pool.strides.h - 1, pool.kernel_h, pool.strides.h),
      WindowOutput(in[3], pad_w + pool.strides.w - 1, pool.kernel_w, pool.strides.w)};
  // The rounding has to be the same on both axes: ceil in height with floor in width matches
  // neither list, unless the two agree on one of the axes. A mismatch is reported with the floor
  // extents.
  if (out == ceil) return;
  RequireOutput(node, kind, pool.output, floor,
                "input '" + pool.input.id + "' " + ExtentsText(in) + " and the attributes");
}

// A bias of one value per channel (per column of an NHW or HW matrix), as the interpreters
// and the compiler read it.
void CheckBias(const ir::BiasAdd& node) {
  constexpr std::string_view kind = "BiasAdd";
  const ir::Tensor& data = node.data;
  // A bias of another rank is left unchecked here, and so is data whose layout and rank fit none
  // of the cases below.
  if (node.bias.shape.shape.size() != 1) return;
  const ir::Layout& layout = data.shape.layout;
  const std::vector<std::int64_t> extents = Extents(data);
  std::int64_t expected = 0;
  std::string per;
  // For NCHW data of 1x16x8x8 the bias needs 16 values, from axis 1. For HW data of 4x10 it needs
  // 10, from the last axis. Layout and rank are tested together, so that the index is known to
  // exist.
  if (layout == ir::layout::NCHW && extents.size() == 4) {
    expected = extents[1];
    per = "channels";
  } else if ((layout == ir::layout::NHW && extents.size() == 3) ||
             (layout == ir::layout::HW && extents.size() == 2)) {
    expected = extents.back();
    per = "columns";
  } else {
    return;
  }
  const std::int64_t values = node.bias.shape.shape[0];
  if (values == expected) return;
  Refuse(node.output.id, kind,
         "bias '" + node.bias.id + "' holds " + std::to_string(values) + " values, but its data '" +
             data.id + "' " + ExtentsText(extents) + " has " + std::to_string(expected) + " " +
             per);
}

// A sum's second operand is its first's extents or broadcast from extents of 1 (a missing
// leading axis counts as 1), and the sum keeps the first's extents.
void CheckAdd(const ir::AddOp& node) {
  constexpr std::string_view kind = "AddOp";
  const std::vector<std::int64_t> lhs = Extents(node.lhs);
  std::vector<std::int64_t> rhs = Extents(node.rhs);
  // The lambda pads rhs in place with leading ones: 8x8 against 1x16x8x8 becomes 1x1x8x8 and
  // broadcasts. The rank test comes first because the unsigned difference of the sizes would wrap
  // for a longer rhs. Broadcasting goes one way, so an lhs extent of 1 against an rhs extent of 16
  // is refused.
  const bool broadcasts = [&] {
    if (rhs.size() > lhs.size()) return false;
    rhs.insert(rhs.begin(), lhs.size() - rhs.size(), 1);
    for (std::size_t i = 0; i < lhs.size(); ++i) {
      if (rhs[i] != lhs[i] && rhs[i] != 1) return false;
    }
    return true;
  }();
  if (!broadcasts) {
    // The extents are read from the node again, since rhs may by now carry the padding, and the
    // message should show what was declared.
    Refuse(node.output.id, kind,
           "operand '" + node.rhs.id + "' " + ExtentsText(Extents(node.rhs)) +
               " neither matches nor broadcasts to operand '" + node.lhs.id + "' " +
               ExtentsText(lhs));
  }
  RequireOutput(node.output.id, kind, node.output, lhs,
                "the extents of its operand '" + node.lhs.id + "'");
}

// A channel concatenation: rank-4 inputs of the output's type, batch and spatial extents, whose
// channels add up to the output's. The texts after the colon are those of the validation of the
// internal form, whose std::runtime_error these keep.
void CheckConcatenate(const ir::Concatenate& cat) {
  const std::string node = "Node '" + cat.output.id + "' (Concatenate): ";
  const ir::Tensor& out = cat.output;
  const auto refuse = [&node](const std::string& what) { throw std::runtime_error(node + what); };
  // A separate rank check, because RequireRank4 throws std::invalid_argument. It runs on a tensor
  // before its extents are indexed.
  const auto require_rank4 = [&refuse](const ir::Tensor& t, const std::string& role) {
    if (t.shape.shape.size() != 4) {
      refuse(role + " '" + t.id + "' has extents " + ExtentsText(Extents(t)) +
             ", a rank-4 NCHW tensor is needed");
    }
  };
  require_rank4(out, "output");
  constexpr const char* kDimensions[] = {"batch", "channel", "height", "width"};
  std::int64_t depth = 0;
  for (const ir::Tensor& in : cat.inputs) {
    require_rank4(in, "input");
    depth += in.shape.shape[1];
    // Batch, height and width have to agree one by one; the channel axis is left out because it is
    // summed into depth instead.
    for (const int dim : {0, 2, 3}) {
      if (in.shape.shape[dim] == out.shape.shape[dim]) continue;
      refuse("input '" + in.id + "' " + ExtentsText(Extents(in)) + " and output '" + out.id + "' " +
             ExtentsText(Extents(out)) + " differ in the " + kDimensions[dim] +
             " extent: Shape validation failed. Tensor " + kDimensions[dim] +
             " dimension does not match between '" + out.id + "' and '" + in.id + "'");
    }
    if (!(in.type == out.type)) {
      refuse("input '" + in.id + "' and output '" + out.id +
             "' are of different types: Type validation failed. Tensor " + out.id +
             " does not match with " + in.id);
    }
  }
  // Inputs of 16 and 32 channels need an output of 48. Without inputs the sum stays 0, so an
  // output that declares channels is refused here.
  if (depth != out.shape.shape[1]) {
    refuse("the inputs hold " + std::to_string(depth) + " channels, and output '" + out.id +
           "' is declared with " + std::to_string(out.shape.shape[1]) +
           ": Concat depth does not match between inputs and output");
  }
}

// Ties a node type to its printed name. The type appears only as a template argument, which lets
// CheckElementWise deduce the list of kinds from its arguments and expand types and names in step.
template <typename Kind>
struct Named {
  std::string_view name;
};

// BiasAdd calls its operand `data` where the other element-wise kinds have `input`. Overload
// resolution prefers this plain function to the template below, so the caller can treat all the
// kinds alike.
const ir::Tensor& ElementWiseInput(const ir::BiasAdd& node) { return node.data; }
template <typename Kind>
const ir::Tensor& ElementWiseInput(const Kind& node) {
  return node.input;
}

// The element-wise nodes keep their input's extents.
template <typename... Kinds>
void CheckElementWise(const ir::NodeVariant& node, Named<Kinds>... kinds) {
  // The variant holds one kind at a time, and get gives null for the others, so the fold below
  // runs the comparison for at most one of the listed kinds. A node of an unlisted kind passes
  // without a check.
  const auto check = [](const auto* kind, std::string_view name) {
    if (kind == nullptr) return;
    const ir::Tensor& input = ElementWiseInput(*kind);
    RequireOutput(kind->output.id, name, kind->output, Extents(input),
                  "the extents of its input '" + input.id + "'");
  };
  (check(node.get<Kinds>(), kinds.name), ...);
}

// ---- Graph edges ----

// How messages name a node: its id (its output's) and its short kind; `start` for the start of
// a sentence.
std::string NodeLabel(const ir::InternalNodeVariant& node, bool start = false) {
  // The OutputNode is handled before the visit because it lists tensors and has no single output
  // of its own to be named by. Empty nodes are expected to have been sorted out by the caller.
  if (node.is<ir::OutputNode>()) return start ? "The OutputNode" : "the OutputNode";
  return std::string(start ? "Node '" : "node '") + node.Visit(GetTensor{}).id + "' (" +
         ir::OperatorIdToStr(node.index()) + ")";
}

// Checks the number before using it as an index into type_map. An invalid value is printed as its
// number, so that building an error message does not itself read outside the table.
std::string TypeText(ir::DataType type) {
  const auto value = static_cast<std::int32_t>(type);
  if (!ir::IsValidDataType(value)) return "type " + std::to_string(value);
  return std::string(ir::type_map[static_cast<std::size_t>(value)].name);
}

// The tensors a node reads: its data inputs, and its scales and zero points.
struct ReadTensors {
  // The pointer refers to a tensor inside the visited node, so a Read is valid only as long as
  // that node stays in place. `data` separates the operands that carry values from scales and zero
  // points, which get different checks.
  struct Read {
    const ir::Tensor* tensor;
    bool data;
  };
  // A reference, so that the const call operators can append to the caller's list even when the
  // visitor is a temporary.
  std::vector<Read>& reads;

  template <typename Node>
  void operator()(const Node& node) const {
    // Node kinds with an operand table list their tensors through member pointers. A kind without
    // a table, and without an overload of its own below, records no reads.
    if constexpr (ir::TabledNode<Node>) {
      for (const auto& operand : ir::NodeTraits<Node>::kOperands) {
        reads.push_back({&(node.*operand.member), operand.kind == ir::OperandKind::kData});
      }
    }
  }
  // OutputNode and Concatenate read a variable number of tensors, so they walk their lists here.
  // These overloads win over the template for their exact types.
  void operator()(const ir::OutputNode& node) const {
    for (const ir::Tensor& t : node.outputs) reads.push_back({&t, true});
  }
  void operator()(const ir::Concatenate& node) const {
    for (const ir::Tensor& t : node.inputs) reads.push_back({&t, true});
  }
  void operator()(const nop::EmptyVariant&) const {}
};

// The scale and zero point of each quantised tensor of a node are float and int32 constants
// with at least one value: the interpreters and the compiler read them as such.
struct QuantizationConstants {
  // Both members are references: the producer map has to be complete before the visit, and the
  // label has to outlive it.
  const std::map<std::string, const ir::InternalNodeVariant*>& producers;
  const std::string& node;

  template <typename Constant>
  void Check(const ir::Tensor& of, const ir::Tensor& param, std::string_view what,
             std::string_view kind, std::string_view tail) const {
    // The checks go from the name to the producer to its contents: a missing name, a producer of
    // another kind, and a constant without values are told apart. More than one value is accepted
    // here; the limit for tensors at the graph's ends is kept in CheckGraphEdges.
    if (param.id.empty()) {
      throw std::invalid_argument(node + " names no " + std::string(what) + " tensor for '" +
                                  of.id + "'");
    }
    const auto found = producers.find(param.id);
    if (found == producers.end()) return;  // refused as a read of a missing tensor
    const auto* constant = found->second->template get<Constant>();
    const std::string name = std::string(what) + " '" + param.id + "' of '" + of.id + "'";
    if (constant == nullptr) {
      throw std::runtime_error(node + " takes its " + name + " from " + NodeLabel(*found->second) +
                               ", and a " + std::string(what) + " is " + std::string(kind) + ": " +
                               std::string(tail));
    }
    if (constant->values.empty()) {
      throw std::runtime_error(node + " takes its " + name + " from a " +
                               ir::OperatorIdToStr(found->second->index()) +
                               " that holds no value");
    }
  }

  template <typename Node>
  void operator()(const Node& n) const {
    if constexpr (ir::TabledNode<Node>) {
      // Each table entry links a tensor to its scale and its zero point, so a node with several
      // quantised tensors has both parameters checked for each entry.
      for (const auto& pair : ir::NodeTraits<Node>::kQuantizedBy) {
        const ir::Tensor& of = n.*pair.tensor;
        Check<ir::FloatVecConstant>(of, n.*pair.scale, "scale", "a float constant",
                                    "Scale is not a float constant");
        Check<ir::Int32VecConstant>(of, n.*pair.zero_point, "zero point", "an int32 constant",
                                    "Zero point is not an int32 constant");
      }
    }
  }
  void operator()(const nop::EmptyVariant&) const {}
};

// A constant holds at least as many values as its extents need; the interpreters read that many.
template <typename Constant>
void CheckValues(const ir::InternalNodeVariant& node, const std::string& in_function) {
  const auto* constant = node.get<Constant>();
  if (constant == nullptr) return;
  const ir::Tensor& t = constant->output;
  // A negative size skips the check. Cast to the unsigned type it would become a huge count that
  // no constant could satisfy.
  if (t.shape.size < 0) return;
  const auto needed = static_cast<std::size_t>(t.shape.size);
  // Extra values are accepted: a 2x3 constant passes with 6 or more values and is refused with 5.
  if (constant->values.size() >= needed) return;
  throw std::runtime_error(NodeLabel(node, true) + in_function + " holds " +
                           std::to_string(constant->values.size()) + " values, and its extents " +
                           ExtentsText(Extents(t)) + " need " + std::to_string(needed) +
                           ": Constant " + t.id + " holds fewer values than its shape needs");
}

// At most one of the three calls does any work, as a node holds one kind; a node that is no such
// constant passes through all of them.
void CheckConstantValues(const ir::InternalNodeVariant& node, const std::string& in_function) {
  CheckValues<ir::FloatVecConstant>(node, in_function);
  CheckValues<ir::Int32VecConstant>(node, in_function);
  CheckValues<ir::Int8VecConstant>(node, in_function);
}

// Works in two passes. The first collects the producer of each tensor and finds the OutputNode;
// the second resolves the reads against the finished map. A node may thus read a tensor that is
// produced further down the list; the order is the concern of CheckEvaluationOrder.
void CheckGraphEdges(const std::string& function, const ir::InternalGraph& graph) {
  const std::string in_function = " of function '" + function + "'";
  std::map<std::string, const ir::InternalNodeVariant*> producers;
  const ir::InternalNodeVariant* output_node = nullptr;
  for (std::size_t i = 0; i < graph.operators.size(); ++i) {
    const ir::InternalNodeVariant& node = graph.operators[i];
    // Comes first in the loop, because the labels and visits that follow need a node that holds
    // something.
    if (node.empty()) {
      throw std::invalid_argument("Node " + std::to_string(i) + in_function +
                                  " is empty: it holds none of the node kinds");
    }
    if (node.is<ir::QuantizedMul>()) {
      throw std::runtime_error(NodeLabel(node, true) + in_function +
                               " is a QuantizedMul, which no target compiles: Unknown operator "
                               "relations.");
    }
    CheckConstantValues(node, in_function);
    if (node.is<ir::OutputNode>()) {
      if (output_node != nullptr) {
        throw std::invalid_argument("Function '" + function +
                                    "' has two OutputNodes; a graph lists all its outputs in one");
      }
      output_node = &node;
      // An OutputNode produces no tensor, so it must not reach the producer map below.
      continue;
    }
    const std::string id = node.Visit(GetTensor{}).id;
    // When the id is already present, emplace leaves the map unchanged and returns the earlier
    // entry, which is how the message can name both producers.
    const auto [it, inserted] = producers.emplace(id, &node);
    if (!inserted) {
      throw std::invalid_argument(
          "Tensor '" + id + "'" + in_function + " is the output of two nodes, a " +
          ir::OperatorIdToStr(it->second->index()) + " and a " + ir::OperatorIdToStr(node.index()) +
          "; each tensor has one producer");
    }
  }
  if (output_node == nullptr) {
    throw std::invalid_argument("Function '" + function +
                                "' has no OutputNode; a graph lists its outputs in one");
  }
  // A graph that computes nothing for the caller: no road has a buffer to return.
  if (output_node->get<ir::OutputNode>()->outputs.empty()) {
    throw std::invalid_argument("Function '" + function +
                                "' has an OutputNode that lists no tensor; a graph has at least "
                                "one output");
  }
  // The data movers at a graph's ends quantise and dequantise with one scale and zero point.
  const auto require_per_tensor = [&](const ir::Tensor& t, const std::string& end) {
    // A tensor without an entry passes, as does one with a single parameter set. Per-channel
    // parameters are refused for graph inputs and outputs alone; tensors inside the graph are not
    // looked up here.
    const auto found = graph.quantization_params.find(t.id);
    if (found == graph.quantization_params.end() || found->second.size() <= 1) return;
    throw std::runtime_error("Graph " + end + " '" + t.id + "'" + in_function + " has " +
                             std::to_string(found->second.size()) +
                             " quantisation parameters, and the tensors at a graph's ends are "
                             "quantised per tensor: Only per tensor quant/dequant allowed");
  };
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) require_per_tensor(var->output, "input");
  }
  for (const ir::Tensor& t : output_node->get<ir::OutputNode>()->outputs) {
    require_per_tensor(t, "output");
  }
  // The OutputNode was found above, so the list is not empty and back() is valid. The pointer
  // difference is its zero-based index: third in a list of five, it is reported as position 2 of
  // 5.
  if (output_node != &graph.operators.back()) {
    throw std::runtime_error("Function '" + function + "' lists its OutputNode at position " +
                             std::to_string(output_node - graph.operators.data()) + " of " +
                             std::to_string(graph.operators.size()) +
                             "; a graph ends with it: Graph does not end with its OutputNode");
  }
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const std::string label = NodeLabel(node, true);
    std::vector<ReadTensors::Read> reads;
    node.Visit(ReadTensors{reads});
    for (const ReadTensors::Read& read : reads) {
      const ir::Tensor& t = *read.tensor;
      // Only scales and zero points may pass with an empty name here. A data operand with an empty
      // name goes on to the lookup like any other.
      if (t.id.empty() && !read.data) continue;  // an unnamed scale or zero point: below
      const auto found = producers.find(t.id);
      if (found == producers.end()) {
        std::string text =
            label + " reads '" + t.id + "', which no node" + in_function + " produces";
        if (read.data)
          text += ": Input tensor producer of " + t.id + " does not exist in the graph";
        throw std::runtime_error(text);
      }
      // The type a reader declares for a data operand must equal the producer's. For scales and
      // zero points the comparison is left out, as the visit below checks the kind of constant
      // that produces them.
      const ir::DataType produced = found->second->Visit(GetTensor{}).type;
      if (read.data && !(t.type == produced)) {
        throw std::runtime_error(label + " reads '" + t.id + "' as " + TypeText(t.type) + ", but " +
                                 NodeLabel(*found->second) + " produces it as " +
                                 TypeText(produced) + ": Mismatch tensor types at id " + t.id);
      }
    }
    // Runs after the loop over the reads, so a scale or zero point that names a missing tensor has
    // already been refused with its own message.
    node.Visit(QuantizationConstants{producers, label});
  }
}

}  // namespace

// Picks one check per node by its kind. Kinds that appear in no branch and not in the element-wise
// list pass unchecked.
void CheckNodeExtents(const ir::Module& mod) {
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::NodeVariant& node : graph.operators) {
      if (const auto* var = node.get<ir::Var>()) {
        const ir::Tensor& x = var->output;
        // The layout rule holds for rank-4 inputs; inputs of other ranks may come in any layout.
        if (x.shape.shape.size() == 4 && !(x.shape.layout == ir::layout::NCHW)) {
          throw std::invalid_argument(
              "Graph input '" + x.id + "' of function '" + name + "' is declared in layout " +
              x.shape.layout.AsStr() +
              "; graph tensors are declared in NCHW (the caller's buffer is NHWC)");
        }
      } else if (const auto* conv = node.get<ir::Conv2d>()) {
        CheckConvolution(*conv, "Conv2d");
      } else if (const auto* qconv = node.get<ir::QuantizedConv2d>()) {
        CheckConvolution(*qconv, "QuantizedConv2d");
      } else if (const auto* pool = node.get<ir::MaxPool2d>()) {
        CheckMaxPool(*pool);
      } else if (const auto* add = node.get<ir::AddOp>()) {
        CheckAdd(*add);
      } else if (const auto* cat = node.get<ir::Concatenate>()) {
        CheckConcatenate(*cat);
      } else {
        // BiasAdd is checked twice: its bias against the channel or column count, then its output
        // against its data. The first applies to that kind alone, hence the separate test ahead of
        // the shared one.
        if (const auto* bias = node.get<ir::BiasAdd>()) CheckBias(*bias);
        CheckElementWise(node, Named<ir::ReLU>{"ReLU"}, Named<ir::Clip>{"Clip"},
                         Named<ir::BiasAdd>{"BiasAdd"}, Named<ir::LeakyReLU>{"LeakyReLU"},
                         Named<ir::SiLU>{"SiLU"}, Named<ir::HSwish>{"HSwish"},
                         Named<ir::LeakyReLUFp>{"LeakyReLUFp"}, Named<ir::SiLUFp>{"SiLUFp"},
                         Named<ir::HSwishFp>{"HSwishFp"}, Named<ir::HardTanh>{"HardTanh"},
                         Named<ir::GELU>{"GELU"}, Named<ir::Sigmoid>{"Sigmoid"});
      }
    }
  }
}

// Requires exactly one function and then checks its graph with the overload above. The caller
// supplies in `more_functions` the end of the message for a module with several, where the names
// are listed as 'a', 'b'.
void CheckGraphEdges(const ir::InternalModule& mod, std::string_view more_functions) {
  if (mod.functions.size() != 1) {
    std::string names;
    for (const auto& [name, graph] : mod.functions) {
      names += (names.empty() ? "'" : ", '") + name + "'";
    }
    if (mod.functions.empty()) {
      throw std::runtime_error("The module has no function; a module holds one");
    }
    throw std::runtime_error("The module has " + std::to_string(mod.functions.size()) +
                             " functions (" + names +
                             "), and a module holds one: " + std::string(more_functions));
  }
  const auto& [name, graph] = *mod.functions.begin();
  CheckGraphEdges(name, graph);
}

// Keeps in `later` the nodes whose results are not available yet, starting with all producers and
// removing each one once it has been passed. With the order a, b, c, where b reads c, the map
// still holds b and c when b is examined, so the read is refused.
void CheckEvaluationOrder(const ir::InternalModule& mod, std::string_view target_name) {
  for (const auto& [function, graph] : mod.functions) {
    std::map<std::string, const ir::InternalNodeVariant*> later;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (!node.empty() && !node.is<ir::OutputNode>())
        later.emplace(node.Visit(GetTensor{}).id, &node);
    }
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (node.empty()) continue;
      std::vector<ReadTensors::Read> reads;
      node.Visit(ReadTensors{reads});
      for (const ReadTensors::Read& read : reads) {
        const auto found = later.find(read.tensor->id);
        // A name that is not in the map is either already produced or has no producer at all. The
        // second case is not reported here; CheckGraphEdges covers it.
        if (found == later.end()) continue;
        throw std::invalid_argument("Target " + std::string(target_name) +
                                    " takes a graph in evaluation order, and " + NodeLabel(node) +
                                    " of function '" + function + "' reads '" + read.tensor->id +
                                    "' before " + NodeLabel(*found->second) + " produces it");
      }
      // The node is removed after its own reads were tested, so a node that reads its own output
      // is refused too.
      if (!node.is<ir::OutputNode>()) later.erase(node.Visit(GetTensor{}).id);
    }
  }
}

// Tests a range of enumerator values, so it depends on their order in ExecutionTarget: any target
// numbered between these two counts as bf16, and one placed outside them does not.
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
    // With a bank of 1024 entries, a 64x32 tile (2048) is refused, a 32x32 tile fits exactly and
    // passes silently, and a 32x16 tile (512) passes with the warning below.
    if (area > arch.acc_mem_bank_size) {
      throw std::invalid_argument(
          "Config options max_acc_tile_height and max_acc_tile_width give accumulator tiles of " +
          std::to_string(area) + " entries, more than the architecture's acc_mem_bank_size " +
          std::to_string(arch.acc_mem_bank_size) + ": Acc tile area exceeds acc bank size: " +
          tile + " vs " + std::to_string(arch.acc_mem_bank_size));
    }
    if (area < arch.acc_mem_bank_size) {
      LOG(WARNING) << "Suboptimal acc tile area: " << tile << "<" << arch.acc_mem_bank_size
                   << ".\nIs is recommended to increase max_acc_tile_height and "
                      "max_acc_tile_width so that the area is equal to "
                   << arch.acc_mem_bank_size;
    }
  }
  const int batch_cutting_factor = cfg.batch_cutting_factor;
  // Zero and negative factors stop here, whatever the target. A factor of 1 means no cutting and
  // is the only one the next check leaves to VerilatorSimulator.
  if (batch_cutting_factor <= 0) {
    throw std::invalid_argument("Invalid value for batch_factor. Expected >0.");
  }
  const ExecutionTarget target = cfg.target;
  if (target == ExecutionTarget::VerilatorSimulator && batch_cutting_factor > 1) {
    throw std::invalid_argument(
        "batch_cutting_factor feature is not supported for VerilatorSimulator");
  }
  // A negative fixed size passes the scheduler's test of a set size but spreads as if none were
  // set, so that every super convolution of two groups failed its shape check. Where the
  // scheduler's own refusal of the other interconnect modes does not come first, it is refused.
  const SchedulerConfig& scheduler = cfg.scheduler_config;
  const int fixed = scheduler.fixed_interconnect_size;
  if (fixed < 0 && scheduler.wide_input_mode && !scheduler.wide_kernel_mode &&
      !scheduler.shared_weight_mode && !scheduler.shared_data_mode) {
    throw std::invalid_argument("Config option 'fixed_interconnect_size' is " +
                                std::to_string(fixed) +
                                "; it takes 0 (the compiler chooses the interconnect's length) or "
                                "a positive length");
  }
  // The Slow search counts its iterations in int: a larger count would run none at all.
  if (static_cast<Mode>(cfg.scheduler_config.mode) == Mode::Slow) {
    const struct {
      const char* name;
      unsigned value;
    } iterations[] = {
        {"pre_scheduling_iterations", cfg.scheduler_config.pre_scheduling_iterations},
        {"main_scheduling_iterations", cfg.scheduler_config.main_scheduling_iterations},
    };
    for (const auto& option : iterations) {
      // The largest int, 2147483647, is still accepted; one more is refused. The options are
      // unsigned, so the limit is cast to unsigned and both sides compare in the same type. In
      // modes other than Slow the counts are not looked at.
      if (option.value <= static_cast<unsigned>(std::numeric_limits<int>::max())) continue;
      throw std::invalid_argument("Config option '" + std::string(option.name) + "' is " +
                                  std::to_string(option.value) + ", more than the " +
                                  std::to_string(std::numeric_limits<int>::max()) +
                                  " iterations a search runs");
    }
  }
  // The simulators' artifacts carry the clock that turns their cycle counts into run times.
  const int sim_freq_mhz = cfg.sim_freq_mhz;
  // Only the three simulator targets need a clock; the other targets accept zero or a negative
  // value.
  if (sim_freq_mhz <= 0 &&
      (target == ExecutionTarget::Simulator || target == ExecutionTarget::SimulatorBf16 ||
       target == ExecutionTarget::VerilatorSimulator)) {
    std::ostringstream message;
    message << "Config option 'sim_freq_mhz' is " << sim_freq_mhz << ", but the simulated clock of "
            << "target " << target << " must be at least 1 MHz";
    throw std::invalid_argument(message.str());
  }
}

void CheckBatchCutting(const ir::Module& mod, const CCfg& cfg) {
  const ExecutionTarget target = cfg.target;
  const int factor = cfg.batch_cutting_factor;
  // Only these targets have their batches checked against the factor. Returning for factors up to
  // 1 also keeps zero out of the modulo below.
  if (factor <= 1 ||
      (target != ExecutionTarget::InterpreterHw && target != ExecutionTarget::InterpreterHwBf16 &&
       target != ExecutionTarget::SimulatorBf16)) {
    return;
  }
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::NodeVariant& node : graph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr || var->output.shape.shape.empty()) continue;
      const std::int32_t batch = var->output.shape.shape[0];
      // Each graph input has to divide evenly by its first extent: 8 batches with factor 4 pass,
      // while 6 leave a remainder of 2 and are refused. Inputs without extents are skipped.
      if (batch % factor != 0) {
        throw std::invalid_argument("Number of batches " + std::to_string(batch) +
                                    " of the graph input '" + var->output.id +
                                    "' is not a multiple of batch_factor " +
                                    std::to_string(factor) + " (batch_cutting_factor)");
      }
    }
  }
}

// Lists the larger multiples of `factor` that still divide the batch count of every graph input,
// in ascending order. Batches of 24 and 36 with factor 2 have the common divisor 12, which gives
// 4, 6 and 12.
std::vector<int> FinerBatchCuttings(const ir::Module& mod, int factor) {
  std::int32_t batch = 0;
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::NodeVariant& node : graph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr || var->output.shape.shape.empty()) continue;
      // Starting from 0 works because gcd(0, n) is n, so the first input sets the value. If no
      // input has extents, it stays 0 and the result is empty.
      batch = std::gcd(batch, var->output.shape.shape[0]);
    }
  }
  std::vector<int> finer;
  // A factor of 0 would make the first candidate 0 and divide by it in the loop.
  if (factor <= 0) return finer;
  // Counts in 64 bits, since doubling a large factor could overflow int. The cast back to int
  // loses nothing, as a candidate is at most the 32-bit batch.
  for (std::int64_t next = 2 * std::int64_t{factor}; next <= batch; next += factor) {
    if (batch % next == 0) finer.push_back(static_cast<int>(next));
  }
  return finer;
}

// Insists on one function, since otherwise it would be unclear whose parameters are meant. The map
// is returned by value, so the caller's result does not depend on the module's lifetime.
ir::QuantizationParamMap GetQuantizationInfo(const ir::Module& mod) {
  if (mod.functions.size() != 1) {
    throw std::invalid_argument("Expected exactly one IR function in the module, got " +
                                std::to_string(mod.functions.size()));
  }
  return mod.functions.begin()->second.quantization_params;
}

namespace {

// Goes by the letters of the layout and not by the rank: NCHW has a channel axis, HW and NHW have
// none.
bool HasChannelAxis(const ir::Tensor& tensor) {
  const std::vector<char>& letters = tensor.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

}  // namespace

// Judges the graph by its ends: one input or output with a channel axis makes it false, while the
// operators in between are not examined. A graph without inputs and outputs gives true.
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
