// Conversion between the external and the internal IR, input order, validation, SiLU
// mapping, batch limiting, concatenation merging, pruning and requantize folding.
#include "virtual/pass_transform_ir.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/user_error.h"
#include "ir/node_traits.h"
#include "ir/relations.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

using ir::InternalGraph;
using ir::InternalModule;
using ir::InternalNodeVariant;
using ir::Tensor;

// Shared by the fatal check in SingleGraph and the exception in PassValidateInputIr, so both
// report a wrong function count with the same text.
constexpr const char* kOneFunctionMessage = "Received more than 1 IR functions in the module";

// Failures that a host's module or configuration can cause reach the host as exceptions
// carrying the same text a failed check would log (FailCheck, FailCheckValues).

// Runs `fn` on every data input tensor of `node` (quantisation parameters excluded).
void ForEachDataInput(InternalNodeVariant& node, const std::function<void(Tensor&)>& fn) {
  TensorInputDataVisitor visitor{fn};
  node.Visit(visitor);
}

std::string NodeId(const InternalNodeVariant& node) { return node.Visit(GetTensor{}).id; }

// A wrong function count ends the process through glog's CHECK, whereas PassValidateInputIr
// reports the same condition through FailCheck. The returned reference points into `mod`, so `mod`
// has to outlive every use of the graph.
const InternalGraph& SingleGraph(const InternalModule& mod) {
  CHECK(mod.functions.size() == 1) << kOneFunctionMessage;
  return mod.functions.begin()->second;
}

// ---------------------------------------------------------------------------------------
// Conversion between the two node variants.

// Every external node struct is also an internal one, so this builds for exactly the
// shared structs; a struct missing from the internal variant breaks the build here.
struct ToInternal {
  // An empty variant maps to an empty variant here, while the opposite direction, ToExternal,
  // treats it as fatal.
  InternalNodeVariant operator()(const nop::EmptyVariant&) const { return InternalNodeVariant{}; }
  template <typename Node>
  InternalNodeVariant operator()(const Node& node) const {
    return InternalNodeVariant(node);
  }
};

// Ends the process for a node kind that cannot leave the internal form. Because it does not
// return, the ToExternal overloads that call it need no return statement; the abort after the
// fatal log keeps that promise even where the compiler does not know that the log ends the
// process.
template <typename Node>
[[noreturn]] void NoExternalForm() {
  LOG(FATAL) << "Cannot CastToExternal IR operation: " << typeid(Node).name();
  std::abort();
}

// Overload resolution does the sorting: a plain overload beats the template on an equal match, so
// the kinds listed by name reach NoExternalForm and all others are copied into the external
// variant. A new struct that exists only internally needs its own overload here.
struct ToExternal {
  ir::NodeVariant operator()(const nop::EmptyVariant&) const {
    NoExternalForm<nop::EmptyVariant>();
  }
  ir::NodeVariant operator()(const ir::ActRegular&) const { NoExternalForm<ir::ActRegular>(); }
  ir::NodeVariant operator()(const ir::ActResidual&) const { NoExternalForm<ir::ActResidual>(); }
  ir::NodeVariant operator()(const ir::MinMaxObserver&) const {
    NoExternalForm<ir::MinMaxObserver>();
  }
  ir::NodeVariant operator()(const ir::MovingAvgObserver&) const {
    NoExternalForm<ir::MovingAvgObserver>();
  }
  ir::NodeVariant operator()(const ir::HistogramObserver&) const {
    NoExternalForm<ir::HistogramObserver>();
  }
  ir::NodeVariant operator()(const ir::ActRegularBf16&) const {
    NoExternalForm<ir::ActRegularBf16>();
  }
  ir::NodeVariant operator()(const ir::ActResidualBf16&) const {
    NoExternalForm<ir::ActResidualBf16>();
  }
  ir::NodeVariant operator()(const ir::ActInternal&) const { NoExternalForm<ir::ActInternal>(); }
  ir::NodeVariant operator()(const ir::ConvertMatMulLayout&) const {
    NoExternalForm<ir::ConvertMatMulLayout>();
  }
  ir::NodeVariant operator()(const ir::MatReduceMax&) const { NoExternalForm<ir::MatReduceMax>(); }
  // The remaining internal structs all exist in the external variant; one that does not
  // breaks the build here until it gets an overload above.
  template <typename Node>
  ir::NodeVariant operator()(const Node& node) const {
    return ir::NodeVariant(node);
  }
};

// ---------------------------------------------------------------------------------------
// Validation.

const char* DimensionName(int dim) {
  static const std::map<int, const char*> kNames = {
      {0, "batch"}, {1, "channel"}, {2, "height"}, {3, "width"}};
  return kNames.at(dim);
}

// The concatenation checks read extents 0 to 3 of every tensor involved.
void RequireFourExtents(const Tensor& concat_out, const Tensor& t) {
  // More than four extents are accepted; the checks then look at the first four and ignore the
  // rest.
  if (t.shape.shape.size() >= 4) return;
  std::ostringstream text;
  text << "Concatenation " << concat_out.id << ": tensor " << t.id << " has "
       << t.shape.shape.size() << " extents, expected 4 (batch, channel, height, width)";
  throw std::runtime_error(text.str());
}

// Checks the node as a channel concatenation without reading its axis: extents 0, 2 and 3 of each
// input must equal the output's, and the extents 1 must add up to the output's. Inputs (1, 16, 20,
// 20) and (1, 32, 20, 20) therefore need an output of (1, 48, 20, 20).
void CheckConcatenation(const ir::Concatenate& cat) {
  const Tensor& out = cat.output;
  // The output's own rank comes first, since the loop and the final depth comparison index its
  // extents directly.
  RequireFourExtents(out, out);
  // Summed in 64 bits so that the total of many int extents cannot overflow before it is compared.
  std::int64_t depth = 0;
  for (const Tensor& in : cat.inputs) {
    RequireFourExtents(out, in);
    depth += in.shape.shape[1];
    for (int dim : {0, 2, 3}) IrChecker::CheckTensorTile(out, in, dim);
    if (!(out.type == in.type)) {
      FailCheck("a.type == b.type",
                "Type validation failed. Tensor " + out.id + " does not match with " + in.id);
    }
  }
  if (depth != out.shape.shape[1]) {
    FailCheckValues("depth == out.shape.shape[1]", depth, out.shape.shape[1],
                    "Concat depth does not match between inputs and output");
  }
}

// ---------------------------------------------------------------------------------------
// Batch limiting.

bool IsConstant(const InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

// Has to run before any division or remainder by the factor, since zero would divide by zero and a
// negative factor would give negative extents.
void CheckBatchFactor(std::int64_t batch_factor) {
  if (batch_factor <= 0)
    FailCheck("batch_factor > 0", "Invalid value for batch_factor. Expected >0.");
}

void RequireBatchExtent(const Tensor& t) {
  if (!t.shape.shape.empty()) return;
  throw std::runtime_error("Tensor " + t.id +
                           " has no extents: its batch dimension cannot be limited");
}

// Keeps the element count in step with the extents: (8, 3, 2, 2) with size 96 and factor 4 becomes
// (2, 3, 2, 2) with size 24. The tensor must have at least one extent, which callers establish
// with RequireBatchExtent.
void DivideBatch(Tensor& t, std::int64_t batch_factor) {
  t.shape.shape[0] = static_cast<int>(static_cast<std::int64_t>(t.shape.shape[0]) / batch_factor);
  t.shape.size = static_cast<int>(static_cast<std::int64_t>(t.shape.size) / batch_factor);
}

// Divides one tensor's batch, deciding by the tensor's producer whether it has one. It holds a
// reference to the relations, which must outlive it, and it looks producers up with `at`, so an id
// without a producer throws std::out_of_range. The relations describe the undivided graph; only
// ids and node kinds are read from them, so dividing copies meanwhile does not disturb the lookup.
class BatchLimiter {
 public:
  BatchLimiter(std::int64_t batch_factor, const Relations& rel)
      : batch_factor_(batch_factor), rel_(rel) {}

  void operator()(Tensor& t) const {
    if (IsConstant(rel_.ops.at(t.id))) return;
    RequireBatchExtent(t);
    const std::int64_t batch = t.shape.shape[0];
    // The remainder is tested before dividing because integer division would silently drop
    // batches: 6 batches at factor 4 would become 1.
    if (batch % batch_factor_ != 0) {
      std::ostringstream text;
      text << "Number of batches " << batch << " is not a multiple of batch_factor "
           << batch_factor_;
      FailCheck("batch % batch_factor == 0", text.str());
    }
    DivideBatch(t, batch_factor_);
  }

 private:
  std::int64_t batch_factor_;
  const Relations& rel_;
};

// Hands the tensors a node produces to the limiter: the graph outputs for the
// OutputNode, the `output` member for every other node.
struct LimitOutputs {
  const BatchLimiter& limit;
  void operator()(const nop::EmptyVariant&) const { LOG(FATAL) << "Called with EmptyVariant"; }
  void operator()(ir::OutputNode& node) const {
    for (Tensor& t : node.outputs) limit(t);
  }
  // The constraint limits this overload to nodes with an `output` member. A struct with neither
  // that member nor an overload of its own matches nothing and fails to compile, instead of
  // slipping through undivided.
  template <typename Node>
  requires requires(Node n) { n.output; }
  void operator()(Node& node) const { limit(node.output); }
};

// ---------------------------------------------------------------------------------------
// Concatenation merging.

int NormalizedAxis(const ir::Concatenate& cat) {
  const int rank = static_cast<int>(cat.output.shape.shape.size());
  return cat.axis < 0 ? cat.axis + rank : cat.axis;
}

// A concatenation is absorbed when its output is read exactly once, by a concatenation
// along the same axis.
bool IsAbsorbed(const Relations& rel, const ir::Concatenate& cat) {
  const auto& readers = rel.consumers.at(cat.output.id);
  if (readers.size() != 1) return false;
  const auto* outer = rel.ops.at(readers.front()).get<ir::Concatenate>();
  return outer != nullptr && NormalizedAxis(*outer) == NormalizedAxis(cat);
}

// Replaces `t` by the inputs of the concatenation that produces it when that one is absorbed, and
// otherwise appends `t` itself. The recursion flattens any depth and keeps the order, which fixes
// where each part lies in the result: with c1 = (a, b) and c2 = (c1, d), expanding c2 gives a, b,
// d.
void ExpandInput(const Relations& rel, const Tensor& t, std::vector<Tensor>& out) {
  const auto producer = rel.ops.find(t.id);
  if (producer != rel.ops.end()) {
    const auto* inner = producer->second.get<ir::Concatenate>();
    if (inner != nullptr && IsAbsorbed(rel, *inner)) {
      for (const Tensor& in : inner->inputs) ExpandInput(rel, in, out);
      return;
    }
  }
  out.push_back(t);
}

// ---------------------------------------------------------------------------------------
// Requantize folding.

// The values of the constant that produces `t`; a producer of another kind is a broken
// precondition of the quantized graph.
template <typename MT>
const auto& ConstantValues(const Relations& rel, const Tensor& t) {
  CHECK(rel.ops.at(t.id).is<MT>());
  return rel.ops.at(t.id).get<MT>()->values;
}

// Two quantisation constants describe the same quantisation when they hold the same
// values, a one-element constant standing for the same value on every channel.
template <typename T>
bool SameQuantization(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() == b.size()) return a == b;
  const std::vector<T>& single = a.size() == 1 ? a : b;
  const std::vector<T>& many = a.size() == 1 ? b : a;
  if (single.size() != 1) return false;
  return std::all_of(many.begin(), many.end(), [&](const T& v) { return v == single.front(); });
}

template <typename T>
std::string FormatValues(const std::vector<T>& values) {
  std::ostringstream text;
  // max_digits10 is 9 for float, enough digits to give two different floats different texts. With
  // the default of 6, a mismatch message could show two identical lists.
  text.precision(std::numeric_limits<float>::max_digits10);
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) text << (i ? ", " : "") << values[i];
  text << "]";
  return text.str();
}

// Holds references to the values inside the constants, not copies, so an instance must not outlive
// the relations it was read from.
struct RequantizeParams {
  const std::vector<float>& scale;
  const std::vector<std::int32_t>& zero_point;
};

RequantizeParams InputParams(const Relations& rel, const ir::Requantize& r) {
  return {ConstantValues<ir::FloatVecConstant>(rel, r.input_scale),
          ConstantValues<ir::Int32VecConstant>(rel, r.input_zero_point)};
}

RequantizeParams OutputParams(const Relations& rel, const ir::Requantize& r) {
  return {ConstantValues<ir::FloatVecConstant>(rel, r.output_scale),
          ConstantValues<ir::Int32VecConstant>(rel, r.output_zero_point)};
}

// `reference` is the output domain of one Requantize and `link_input` the input domain of the
// next. Both describe the tensor between them, so a difference means the graph contradicts itself,
// and dropping that tensor would hide the contradiction.
void CheckChainLink(const RequantizeParams& reference, const RequantizeParams& link_input) {
  if (!SameQuantization(reference.scale, link_input.scale)) {
    FailCheckValues("out_scl == in_scl", FormatValues(reference.scale),
                    FormatValues(link_input.scale), "Mismatch in scale value of requantize chain");
  }
  if (!SameQuantization(reference.zero_point, link_input.zero_point)) {
    FailCheckValues("out_zp == in_zp", FormatValues(reference.zero_point),
                    FormatValues(link_input.zero_point),
                    "Mismatch in zero point value of requantize chain");
  }
}

// Whether a Requantize leaves every value as it is: the same domain on both sides and the same
// type. One between equal domains of an unsigned and a signed type still converts its values.
bool IsNoOp(const Relations& rel, const ir::Requantize& r) {
  // Comparing the types first also means that the four constants are not looked up for a node that
  // changes type.
  if (r.input.type != r.output.type) return false;
  const RequantizeParams in = InputParams(rel, r);
  const RequantizeParams out = OutputParams(rel, r);
  return SameQuantization(in.scale, out.scale) && SameQuantization(in.zero_point, out.zero_point);
}

// True for a tensor without readers as well, as all_of is on an empty list. PassPruneNopQuantize
// asks only about inputs of a concatenation, so there is at least one reader.
bool OnlyConcatenationsRead(const Relations& rel, const std::string& id) {
  const auto& readers = rel.consumers.at(id);
  return std::all_of(readers.begin(), readers.end(), [&rel](const std::string& reader) {
    return rel.ops.at(reader).is<ir::Concatenate>();
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Conversion and input order.

ir::InternalModule passTransformToInternalIr(const ir::Module& mod) {
  InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    InternalGraph& out = result.AddFunction(name);
    out.operators.reserve(graph.operators.size());
    for (const ir::NodeVariant& node : graph.operators)
      out.operators.push_back(node.Visit(ToInternal{}));
    out.quantization_params = graph.quantization_params;
  }
  return result;
}

// Records the order in which the Var nodes stand in each function's operator list, so it has to be
// taken before a pass reorders them. PassPreserveInputOrder restores this order later.
InputOrderMap GetInputOrder(const ir::Module& mod) {
  InputOrderMap order;
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::NodeVariant& node : graph.operators) {
      if (const auto* var = node.get<ir::Var>()) order[name].push_back(var->output.id);
    }
  }
  return order;
}

// Puts the Var nodes first, in recorded order, then the other nodes in their present order: with
// the order x, y, the operators conv, y, relu, x become x, y, conv, relu. Recorded ids and Var
// nodes must match both ways; a missing partner on either side throws.
ir::InternalModule PassPreserveInputOrder(const ir::InternalModule& mod,
                                          const InputOrderMap& order) {
  InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    InternalGraph& out = result.AddFunction(name);
    // A function without inputs has no entry in the order.
    const auto found = order.find(name);
    const std::vector<std::string> inputs =
        found == order.end() ? std::vector<std::string>{} : found->second;
    for (const std::string& id : inputs) {
      const auto var =
          std::find_if(graph.operators.begin(), graph.operators.end(), [&id](const auto& node) {
            return node.template is<ir::Var>() && node.template get<ir::Var>()->output.id == id;
          });
      if (var == graph.operators.end()) {
        throw std::runtime_error("Graph input " + id + " of function " + name +
                                 " has no Var node in the graph");
      }
      out.operators.push_back(*var);
    }
    // The Var nodes were already copied above, so here they are only checked against the record.
    // Without this check a Var missing from the order would vanish from the graph unnoticed.
    for (const InternalNodeVariant& node : graph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr) {
        out.operators.push_back(node);
        continue;
      }
      if (std::find(inputs.begin(), inputs.end(), var->output.id) == inputs.end()) {
        throw std::runtime_error("Graph input " + var->output.id + " of function " + name +
                                 " is missing from the recorded input order");
      }
    }
  }
  return result;
}

// Replaces the whole map, without merging. Passes that copy only operators into a new function,
// such as PassPreserveInputOrder and PassPruneGraph, do not carry the map over, so it has to be
// attached after them and before a pass that reads it, such as PassRefuseSignedQuantisedOutputs.
// `qmap` names no function, hence the need for exactly one.
ir::InternalModule PassAttachQuantizationInfo(const ir::InternalModule& mod,
                                              const ir::QuantizationParamMap& qmap) {
  CHECK(mod.functions.size() == 1);
  InternalModule result = mod;
  result.functions.begin()->second.quantization_params = qmap;
  return result;
}

ir::InternalModule PassTopoSort(const ir::InternalModule& mod) {
  InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = TopologicalSort(graph);
  return result;
}

// ---------------------------------------------------------------------------------------
// Validation.

void IrChecker::CheckTensorTile(const ir::Tensor& a, const ir::Tensor& b, int dim) {
  CHECK(dim < 4);
  for (const Tensor* t : {&a, &b}) {
    if (static_cast<int>(t->shape.shape.size()) <= dim) {
      throw std::runtime_error("Shape validation failed. Tensor " + t->id + " has no " +
                               DimensionName(dim) + " dimension");
    }
  }
  if (a.shape.shape[dim] != b.shape.shape[dim]) {
    FailCheckValues("a.shape.shape[dim] == b.shape.shape[dim]", a.shape.shape[dim],
                    b.shape.shape[dim],
                    std::string("Shape validation failed. Tensor ") + DimensionName(dim) +
                        " dimension does not match between '" + a.id + "' and '" + b.id + "'");
  }
}

namespace {

// The scale and zero point that quantise a node's tensors are produced in the graph, by a float
// constant and an int32 constant with at least one value each: the interpreter, the compiler and
// the Graphviz export read them as such, and the passes' sorts follow them as arguments.
struct QuantizationParameterCheck {
  const Relations& rel;
  const std::string& node_id;

  template <typename Constant>
  void Check(const Tensor& tensor, const char* condition, const char* filled, const char* what,
             const char* kind) const {
    // A parameter tensor with an empty id is passed over. For the others the order matters: a
    // producer must exist before its kind can be asked for, and the kind must be right before its
    // values can be read.
    if (tensor.id.empty()) return;
    const auto found = rel.ops.find(tensor.id);
    if (found == rel.ops.end()) {
      FailCheck("rel.ops.count(tensor.id)", std::string(what) + " " + tensor.id + " of node " +
                                                node_id + " has no producer in the graph");
    }
    const auto* constant = found->second.template get<Constant>();
    if (constant == nullptr) {
      FailCheck(condition,
                std::string(what) + " " + tensor.id + " of node " + node_id + " is not " + kind);
    }
    if (constant->values.empty()) {
      FailCheck(filled,
                std::string(what) + " " + tensor.id + " of node " + node_id + " holds no value");
    }
  }

  template <typename Node>
  void operator()(const Node& node) const {
    if constexpr (ir::TabledNode<Node>) {
      for (const auto& pair : ir::NodeTraits<Node>::kQuantizedBy) {
        Check<ir::FloatVecConstant>(node.*pair.scale, "scale.is<ir::FloatVecConstant>()",
                                    "!scale.values.empty()", "Scale", "a float constant");
        Check<ir::Int32VecConstant>(node.*pair.zero_point, "zero_point.is<ir::Int32VecConstant>()",
                                    "!zero_point.values.empty()", "Zero point",
                                    "an int32 constant");
      }
    }
  }
  void operator()(const nop::EmptyVariant&) const {}
};

}  // namespace

// Refuses a graph output only when it is Int8 and also has a non-empty entry in the quantisation
// map; an Int8 output without such an entry passes. The map must therefore be attached beforehand,
// or nothing is refused. The module itself comes back unchanged.
ir::InternalModule PassRefuseSignedQuantisedOutputs(const ir::InternalModule& mod) {
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* outputs = node.get<ir::OutputNode>();
      if (outputs == nullptr) continue;
      for (const ir::Tensor& t : outputs->outputs) {
        const auto q = graph.quantization_params.find(t.id);
        if (t.type != ir::DataType::Int8 || q == graph.quantization_params.end() ||
            q->second.empty()) {
          continue;
        }
        throw std::invalid_argument(
            "Quantised graph output '" + t.id + "' of '" + name +
            "' has type Int8: quantised outputs are read back as UInt8 codes, and node '" + t.id +
            "' gives the signed codes of a domain that another of its readers takes");
      }
    }
  }
  return mod;
}

ir::InternalModule PassValidateInputIr(const ir::InternalModule& mod) {
  // Tested before the relations are built, because they are made from the first function and a
  // module without functions has none.
  if (mod.functions.size() != 1) {
    FailCheck("mod.functions.size() == 1", kOneFunctionMessage);
  }
  const Relations rel(mod.functions.begin()->second);
  for (const auto& [id, stored] : rel.ops) {
    InternalNodeVariant node = stored;
    if (const auto* cat = node.get<ir::Concatenate>()) CheckConcatenation(*cat);
    ForEachDataInput(node, [&rel](Tensor& in_tensor) {
      if (!rel.ops.count(in_tensor.id)) {
        FailCheck("rel.ops.count(in_tensor.id)",
                  "Input tensor producer of " + in_tensor.id + " does not exist in the graph");
      }
    });
    // A second loop, so that every producer is known to exist before `at` looks one up; a missing
    // one is thus reported with its tensor id by the first loop and not as a bare
    // std::out_of_range. A reader holds its own copy of the tensor, whose type can differ from the
    // producer's, and this is what is compared.
    ForEachDataInput(node, [&rel](Tensor& in_tensor) {
      const ir::DataType produced = rel.ops.at(in_tensor.id).Visit(GetTensor{}).type;
      if (!(in_tensor.type == produced)) {
        FailCheck("in_tensor.type == rel.ops.at(in_tensor.id).Visit(GetTensor{}).type",
                  "Mismatch tensor types at id " + in_tensor.id);
      }
    });
    stored.Visit(QuantizationParameterCheck{rel, id});
  }
  return mod;
}

// ---------------------------------------------------------------------------------------
// Conversion to the external form.

ir::NodeVariant CastToExternal(const ir::InternalNodeVariant& node) {
  return node.Visit(ToExternal{});
}

// A single internal-only node, such as an observer or an ActRegular, ends the process through
// CastToExternal, so such nodes must be gone by now. Operator order and the quantisation map are
// carried over.
ir::Module passTransformToExternalIr(const ir::InternalModule& mod) {
  ir::Module result;
  for (const auto& [name, graph] : mod.functions) {
    ir::Graph& out = result.functions[name];
    out.operators.reserve(graph.operators.size());
    for (const InternalNodeVariant& node : graph.operators)
      out.operators.push_back(CastToExternal(node));
    out.quantization_params = graph.quantization_params;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// SiLU mapping.

ir::InternalModule PassMapSiLUToHSwish(const ir::InternalModule& mod) {
  InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    InternalGraph& out = result.AddFunction(name);
    for (const InternalNodeVariant& node : graph.operators) {
      const auto* silu = node.get<ir::SiLU>();
      if (silu == nullptr) {
        out.operators.push_back(node);
        continue;
      }
      ir::HSwish hswish;
      hswish.input = silu->input;
      hswish.input_scale = silu->input_scale;
      hswish.input_zero_point = silu->input_zero_point;
      hswish.output_scale = silu->output_scale;
      hswish.output_zero_point = silu->output_zero_point;
      hswish.output = silu->output;
      out.operators.emplace_back(std::move(hswish));
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Batch limiting.

ir::InternalModule PassLimitBatchDimension(const ir::InternalModule& mod,
                                           std::int64_t batch_factor) {
  CheckBatchFactor(batch_factor);
  // Returns before SingleGraph, so at factor 1 a module with any number of functions is accepted
  // and comes back with its quantisation map.
  if (batch_factor == 1) return mod;
  const InternalGraph& graph = SingleGraph(mod);
  const Relations rel(graph);
  const BatchLimiter limit(batch_factor, rel);

  InternalModule result;
  InternalGraph& out = result.AddFunction(mod.functions.begin()->first);
  out.operators.reserve(graph.operators.size());
  for (const InternalNodeVariant& node : graph.operators) {
    InternalNodeVariant copy = node;
    // The graph outputs are the tensors that both visits would reach: a second division at factor
    // 2 would take a batch of 8 to 2 instead of 4.
    copy.Visit(LimitOutputs{limit});
    // The OutputNode's data inputs are its outputs, already divided above.
    if (!copy.is<ir::OutputNode>()) ForEachDataInput(copy, [&limit](Tensor& t) { limit(t); });
    out.operators.push_back(std::move(copy));
  }
  return result;
}

// Changes the tensors at the graph's boundary only, those of the Var nodes and the OutputNode; the
// nodes between them keep the extents they had. It needs no relations, since neither place is
// looked up by producer.
ir::Graph PassLimitBatchDimension(const ir::Graph& graph, std::int64_t batch_factor) {
  CheckBatchFactor(batch_factor);
  if (batch_factor == 1) return graph;
  ir::Graph result;
  result.operators.reserve(graph.operators.size());
  for (const ir::NodeVariant& node : graph.operators) {
    ir::NodeVariant copy = node;
    if (auto* var = copy.get<ir::Var>()) {
      RequireBatchExtent(var->output);
      DivideBatch(var->output, batch_factor);
    } else if (auto* outputs = copy.get<ir::OutputNode>()) {
      for (Tensor& t : outputs->outputs) {
        RequireBatchExtent(t);
        DivideBatch(t, batch_factor);
      }
    }
    result.operators.push_back(std::move(copy));
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Concatenation merging and pruning.

ir::InternalModule PassMergeCats(const ir::InternalModule& mod) {
  const InternalGraph& graph = SingleGraph(mod);
  const Relations rel(graph);
  InternalModule result;
  InternalGraph& out = result.AddFunction(mod.functions.begin()->first);
  for (const InternalNodeVariant& node : graph.operators) {
    const auto* cat = node.get<ir::Concatenate>();
    if (cat == nullptr) {
      out.operators.push_back(node);
      continue;
    }
    // Dropped without a replacement here: its one reader takes in its inputs, through ExpandInput,
    // when that reader's own turn comes or has come.
    if (IsAbsorbed(rel, *cat)) continue;
    ir::Concatenate merged;
    merged.axis = cat->axis;
    merged.output = cat->output;
    for (const Tensor& in : cat->inputs) ExpandInput(rel, in, merged.inputs);
    out.operators.emplace_back(std::move(merged));
  }
  return result;
}

// Removes nodes that nothing reads, sparing the OutputNode. In a chain a, b, c whose end is
// unread, the first round drops c, the second b, the third a, and a fourth finds nothing more and
// ends the loop. An unread Var goes as well, after which PassPreserveInputOrder throws if its
// recorded order still lists that input.
ir::InternalModule PassPruneGraph(const ir::InternalModule& mod) {
  std::vector<InternalNodeVariant> nodes = SingleGraph(mod).operators;
  // Each round drops the nodes that are dead at that moment; the nodes that only fed them
  // are dead in the next round.
  bool removed = true;
  while (removed) {
    InternalGraph current;
    current.operators = std::move(nodes);
    // Rebuilt each round, because the reader lists must no longer count the nodes dropped in the
    // round before.
    const Relations rel(current);
    nodes.clear();
    removed = false;
    for (InternalNodeVariant& node : current.operators) {
      // Taken as a copy, and the tests below come before the move, so nothing reads the node after
      // it has been moved away.
      const std::string id = NodeId(node);
      if (!rel.consumers.at(id).empty() || rel.ops.at(id).is<ir::OutputNode>()) {
        nodes.push_back(std::move(node));
        continue;
      }
      removed = true;
    }
  }
  InternalModule result;
  result.AddFunction(mod.functions.begin()->first).operators = std::move(nodes);
  return result;
}

// ---------------------------------------------------------------------------------------
// Requantize folding.

ir::InternalModule PassFoldQuantize(const ir::InternalModule& mod) {
  // The chains go first because folding can create a no-op: a Requantize from domain A to B
  // followed by one from B to A becomes A to A, which the second pass can then bypass.
  return PassPruneNopQuantize(PassFoldQuantizeChains(mod));
}

// Joins consecutive Requantize nodes into one from the first input domain to the last output
// domain: 0.1 to 0.2 followed by 0.2 to 0.4 becomes 0.1 to 0.4. The operators must list a producer
// before its readers; a link met before its head would be emitted as a head of its own, and its
// output would then be produced twice.
ir::InternalModule PassFoldQuantizeChains(const ir::InternalModule& mod) {
  const InternalGraph& graph = SingleGraph(mod);
  const Relations rel(graph);
  InternalModule result;
  InternalGraph& out = result.AddFunction(mod.functions.begin()->first);
  std::set<std::string> folded;
  for (const InternalNodeVariant& node : graph.operators) {
    const auto* head = node.get<ir::Requantize>();
    if (head == nullptr) {
      out.operators.push_back(node);
      continue;
    }
    // This node is already part of an earlier head's merged node, which now produces the chain's
    // output.
    if (folded.count(head->output.id)) continue;

    const ir::Requantize* last = head;
    std::vector<std::string> readers = rel.consumers.at(head->output.id);
    // Follows the chain while the current output has exactly one reader. With a second reader the
    // tensor between the nodes is still needed and the walk stops there; the last node may have
    // any number of readers, since its output survives.
    while (readers.size() == 1) {
      const auto* next = rel.ops.at(readers.front()).get<ir::Requantize>();
      // The input id is compared as well, so that the walk goes on only where the tensor is the
      // next node's data input and not merely one of its other arguments.
      if (next == nullptr || next->input.id != last->output.id) break;
      CheckChainLink(OutputParams(rel, *last), InputParams(rel, *next));
      folded.insert(next->output.id);
      last = next;
      readers = rel.consumers.at(next->output.id);
    }
    if (last == head) {
      out.operators.push_back(node);
      continue;
    }
    // Copying the head keeps its input, input scale and input zero point; the output side comes
    // from the last link, under the id its readers know. The merged node stands at the head's
    // place, which may lie before the constants of the last link's output, so a list that was
    // sorted may need sorting again.
    ir::Requantize merged = *head;
    merged.output_scale = last->output_scale;
    merged.output_zero_point = last->output_zero_point;
    merged.output = last->output;
    out.operators.emplace_back(std::move(merged));
  }
  return result;
}

// Works in two steps, first collecting the no-op nodes and then redirecting the concatenations
// that read them. A no-op read by another kind of node stays for that reader, even though the
// concatenations bypass it.
ir::InternalModule PassPruneNopQuantize(const ir::InternalModule& mod) {
  const InternalGraph& graph = SingleGraph(mod);
  const Relations rel(graph);

  // Maps the output id of each no-op Requantize to the id of its input.
  std::map<std::string, std::string> no_ops;
  for (const InternalNodeVariant& node : graph.operators) {
    const auto* req = node.get<ir::Requantize>();
    if (req != nullptr && IsNoOp(rel, *req)) no_ops.emplace(req->output.id, req->input.id);
  }

  // Concatenations read past no-op requantizes. Such a node is dropped only when nothing
  // but concatenations read it, so no reader is left without a producer.
  std::set<std::string> dropped;
  InternalModule result;
  InternalGraph& out = result.AddFunction(mod.functions.begin()->first);
  for (const InternalNodeVariant& node : graph.operators) {
    const auto* cat = node.get<ir::Concatenate>();
    if (cat == nullptr) {
      out.operators.push_back(node);
      continue;
    }
    ir::Concatenate rewired = *cat;
    for (Tensor& in : rewired.inputs) {
      const auto no_op = no_ops.find(in.id);
      if (no_op == no_ops.end()) continue;
      // Asked before the next line overwrites the id. Every concatenation gets its inputs
      // redirected in this loop, so once all readers of the tensor are concatenations, none refers
      // to it at the end.
      if (OnlyConcatenationsRead(rel, in.id)) dropped.insert(in.id);
      // Changing the id alone is enough for the type, because IsNoOp accepts only nodes whose
      // input and output types agree. The step goes back one node: of two no-ops in a row, the one
      // nearer the concatenation is bypassed and the other is then read directly.
      in.id = no_op->second;
    }
    out.operators.emplace_back(std::move(rewired));
  }
  // Erased after the loop because a Requantize usually stands before the concatenation that reads
  // it and has already been copied when it is found to be superfluous.
  std::erase_if(out.operators, [&dropped](const InternalNodeVariant& node) {
    return node.is<ir::Requantize>() && dropped.count(NodeId(node));
  });
  return result;
}

}  // namespace nyra::compile
