// The casting, folding and staging passes of the bf16 road; the activation merges are in
// brain_float_activation_merge.cc.
#include "virtual/bf16/brain_float_graph_passes.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/user_error.h"

namespace nyra::compile {

// ---- Casting ----

namespace {

// A kind belongs here only if its handler below turns the node's float32 output into bf16, because
// MarkAsBf16 trusts this list and skips the cast. Conv2d, MatMul and AvgPooling2d are absent:
// their handlers leave the output type alone, so a bf16 reader of theirs gets a Cast.
bool IsBf16ProducingKind(const ir::InternalNodeVariant& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::ReLU>() || node.is<ir::AddOp>() ||
         node.is<ir::BiasAdd>() || node.is<ir::MaxPool2d>() || node.is<ir::Concatenate>() ||
         node.is<ir::UpsamplingFp>() || node.is<ir::LeakyReLUFp>() || node.is<ir::SiLUFp>() ||
         node.is<ir::HSwishFp>() || node.is<ir::HardTanh>() || node.is<ir::GELU>() ||
         node.is<ir::Sigmoid>() || node.is<ir::LayerNorm>() || node.is<ir::Attention>() ||
         node.is<ir::ActInternal>() || node.is<ir::Transpose>();
}

}  // namespace

// Answers from the producer's kind in the input graph, not from `t.type`, which still reads
// Float32 there even when the rewritten producer will deliver bf16. The id must have a producer in
// that graph; `at` throws otherwise.
bool Bf16Caster::OutputIsBf16(const ir::Tensor& t) const {
  const ir::InternalNodeVariant& producer = relations_.ops.at(t.id);
  if (IsBf16ProducingKind(producer)) return true;
  if (const auto* convert = producer.get<ir::ConvertType>()) {
    return convert->output.type == ir::DataType::Float32;
  }
  return false;
}

// Appends the Cast to the output graph at once, so callers must mark their tensors before
// appending their own node; that keeps the cast ahead of its reader. Each call makes a new cast,
// and the counter keeps the ids apart: "x" cast to bf16 at counter 12 becomes "x_12_bf16".
void Bf16Caster::AttachCast(ir::Tensor& t, ir::DataType target) {
  ir::DataType source = t.type;
  if (t.type == ir::DataType::Float32 || t.type == ir::DataType::BrainFloat16) {
    // The label on a float tensor may be the input graph's outdated one, so the source is taken as
    // the opposite of the target. A tensor still labelled Float32 but cast to Float32 is really
    // bf16 by now. Integer sources keep their own type.
    source =
        target == ir::DataType::BrainFloat16 ? ir::DataType::Float32 : ir::DataType::BrainFloat16;
  }
  const std::uint32_t number = static_cast<std::uint32_t>(graph_.name_counter++);
  const std::string id = t.id + "_" + std::to_string(number) +
                         (target == ir::DataType::BrainFloat16 ? "_bf16" : "_fp32");
  ir::Cast cast;
  cast.input = ir::Tensor{source, t.shape, t.id};
  cast.output = ir::Tensor{target, t.shape, id};
  graph_.operators.emplace_back(cast);
  t.id = id;
  t.type = target;
}

// Relabelling is enough when the producer already delivers bf16, since the id stays the same.
// Everything else, such as a float32 graph input, a convolution result or an integer tensor, needs
// a real Cast and is renamed to its output.
void Bf16Caster::MarkAsBf16(ir::Tensor& t) {
  if (t.type == ir::DataType::Float32 && OutputIsBf16(t)) {
    t.type = ir::DataType::BrainFloat16;
    return;
  }
  AttachCast(t, ir::DataType::BrainFloat16);
}

// Without a cast this only overwrites the label and converts nothing, so an integer tensor must
// not be passed in unless it really holds float32 values. The last assignment matters for that
// branch; AttachCast has already set the type in the other.
void Bf16Caster::MarkAsFp32(ir::Tensor& t) {
  if (OutputIsBf16(t)) AttachCast(t, ir::DataType::Float32);
  t.type = ir::DataType::Float32;
}

void Bf16Caster::ReTypeBf16(ir::Tensor& t) {
  // A host network can hand in a constant or an activation of another type.
  if (t.type != ir::DataType::Float32) {
    FailCheck("t.type == ir::DataType::Float32", " On tensor " + t.id);
  }
  t.type = ir::DataType::BrainFloat16;
}

void Bf16Caster::RefuseNodeType(const char* type_name) {
  throw std::runtime_error(std::string("Unsupported node casting of type ") + type_name);
}

// Graph inputs and integer nodes pass through unchanged. A float32 Var therefore stays float32,
// and each reader that wants bf16 attaches its own Cast.
void Bf16Caster::operator()(const ir::Var& node) { graph_.operators.emplace_back(node); }
void Bf16Caster::operator()(const ir::Int32VecConstant& node) {
  graph_.operators.emplace_back(node);
}
void Bf16Caster::operator()(const ir::QuantizedConv2d& node) {
  graph_.operators.emplace_back(node);
}
void Bf16Caster::operator()(const ir::Int8VecConstant& node) {
  graph_.operators.emplace_back(node);
}

// Only the output's type changes; the values stay stored as floats. That lets a cast back to
// float32 be folded later without loss.
void Bf16Caster::operator()(const ir::FloatVecConstant& node) {
  ir::FloatVecConstant copy = node;
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::ReLU& node) { ProcessAct(node); }

void Bf16Caster::operator()(const ir::AddOp& node) {
  ir::AddOp copy = node;
  MarkAsBf16(copy.lhs);
  MarkAsBf16(copy.rhs);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

// The output keeps its float32 type, as for MatMul below: BiasAdd can read it directly, while bf16
// readers go through a Cast.
void Bf16Caster::operator()(const ir::Conv2d& node) {
  ir::Conv2d copy = node;
  MarkAsBf16(copy.input);
  MarkAsBf16(copy.weight);
  graph_.operators.emplace_back(std::move(copy));
}

// Data coming from a Conv2d is already float32 and gets no cast. A constant bias was retyped to
// bf16 by its own handler, so it gets a Cast back to float32, which PassFoldBf16Constants can
// merge into the constant.
void Bf16Caster::operator()(const ir::BiasAdd& node) {
  ir::BiasAdd copy = node;
  MarkAsFp32(copy.data);
  MarkAsFp32(copy.bias);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::OutputNode& node) {
  ir::OutputNode copy = node;
  for (ir::Tensor& output : copy.outputs) {
    // The type test keeps integer graph outputs out of MarkAsFp32, which would relabel them as
    // float32 without converting them.
    if (output.type == ir::DataType::Float32) MarkAsFp32(output);
  }
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::MaxPool2d& node) { ProcessAct(node); }

// The pooling reads float32 here although TransformAvgPool later puts a cast to bf16 in front of
// its convolution. For a bf16 producer this gives a bf16 to float32 to bf16 pair, which
// PassFoldRedundantCasts can remove.
void Bf16Caster::operator()(const ir::AvgPooling2d& node) {
  ir::AvgPooling2d copy = node;
  MarkAsFp32(copy.input);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::Concatenate& node) {
  ir::Concatenate copy = node;
  for (ir::Tensor& input : copy.inputs) MarkAsBf16(input);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::UpsamplingFp& node) { ProcessAct(node); }

void Bf16Caster::operator()(const ir::LayerNorm& node) {
  ir::LayerNorm copy = node;
  MarkAsBf16(copy.input);
  MarkAsBf16(copy.weight);
  MarkAsBf16(copy.bias);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::MatMul& node) {
  ir::MatMul copy = node;
  MarkAsBf16(copy.input);
  MarkAsBf16(copy.data);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::Attention& node) {
  ir::Attention copy = node;
  MarkAsBf16(copy.input_value);
  MarkAsBf16(copy.input_query);
  MarkAsBf16(copy.input_key);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::ActInternal& node) {
  ir::ActInternal copy = node;
  // A float32 accumulator (a matrix product) is read as it is; bf16 producers and graph
  // inputs are read as bf16.
  if (OutputIsBf16(copy.input) || relations_.ops.at(copy.input.id).is<ir::Var>()) {
    MarkAsBf16(copy.input);
  } else {
    MarkAsFp32(copy.input);
  }
  if (copy.has_residual) MarkAsBf16(copy.residual);
  ReTypeBf16(copy.output);
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::ConvertType& node) {
  ir::ConvertType copy = node;
  // The conversion parameters follow the input: an Int32 accumulator is scaled in float32, other
  // inputs in bf16. Constant parameters are bf16 after their own handler, so the float32 case puts
  // a Cast on them.
  if (copy.input.type == ir::DataType::Int32) {
    MarkAsFp32(copy.scale);
    MarkAsFp32(copy.zero_point);
  } else {
    MarkAsBf16(copy.scale);
    MarkAsBf16(copy.zero_point);
  }
  // A conversion into float32 counts as bf16-producing, so marking its own output only
  // retypes it; a conversion into an integer type reads bf16.
  if (copy.output.type == ir::DataType::Float32) {
    MarkAsBf16(copy.output);
  } else {
    MarkAsBf16(copy.input);
  }
  graph_.operators.emplace_back(std::move(copy));
}

void Bf16Caster::operator()(const ir::Transpose& node) {
  ir::Transpose copy = node;
  // MarkAsBf16 relabels only Float32 tensors and would attach a needless Cast to one already typed
  // bf16, hence the guard. The output is looked up under this very node, a bf16-producing kind, so
  // a float32 output is only retyped.
  if (copy.input.type != ir::DataType::BrainFloat16) {
    MarkAsBf16(copy.input);
    MarkAsBf16(copy.output);
  }
  graph_.operators.emplace_back(std::move(copy));
}

ir::InternalModule PassCastToBf16(const ir::InternalModule& mod) {
  if (mod.functions.empty()) {
    throw std::invalid_argument("PassCastToBf16: the module holds no function");
  }
  // Only the first function of the module is converted, and the result holds that function alone.
  const auto& [name, input] = *mod.functions.begin();
  ir::InternalModule result;
  ir::InternalGraph& graph = result.AddFunction(name);
  // New ids are numbered from the operator count: with 40 operators the first cast ends in
  // "_40_bf16" or "_40_fp32".
  graph.name_counter = static_cast<std::int32_t>(input.operators.size());
  // The relations describe the graph before casting and stay fixed during the walk, so every
  // producer lookup must use an id of the input graph, never that of a newly attached cast.
  const Relations relations(input);
  Bf16Caster caster(graph, relations);
  for (const ir::InternalNodeVariant& node : input.operators) node.Visit(caster);
  return result;
}

// ---- Constant folding ----

ir::InternalModule PassFoldBf16Constants(const ir::InternalModule& mod) {
  const OpTypePattern pattern = AnyOp<ir::Cast>().WithInput(AnyOp<ir::FloatVecConstant>());
  const MatchGenerator fold = [](const NodeMatch& match, const std::set<std::string>&,
                                 const std::set<std::string>&, std::vector<NodeDef>* new_nodes) {
    const auto* constant_node = match.inputs.at(0).node.ir_node.get<ir::FloatVecConstant>();
    CHECK_NOTNULL(constant_node);
    const auto* cast = match.node.ir_node.get<ir::Cast>();
    CHECK_NOTNULL(cast);
    ir::FloatVecConstant folded = *constant_node;
    // Taking over the cast's output tensor gives the constant the id its readers already use and
    // the target type, so no reader has to change.
    folded.output = cast->output;
    new_nodes->emplace_back(ir::InternalNodeVariant(std::move(folded)), std::vector<std::string>{});
    return true;
  };
  return GlobalMatchTransform(mod, pattern, fold, false);
}

// ---- Average pooling as a depthwise convolution ----

namespace {

// The replacement of one global average pooling. `casts_made` holds the ids of the bf16
// copies of pooled tensors made so far in the function, so that a second pooling of the
// same tensor reads the first one's cast instead of adding another of the same id.
// `graph_outputs` holds the ids of the function's graph outputs that nothing else reads.
void TransformAvgPool(const NodeMatch& match, const std::set<std::string>& graph_outputs,
                      std::set<std::string>& casts_made, std::vector<NodeDef>* new_nodes) {
  const auto* avg_pool = match.node.ir_node.get<ir::AvgPooling2d>();
  CHECK_NOTNULL(avg_pool);
  CHECK(avg_pool->input.shape.rank == 4);
  const std::vector<std::int32_t>& in = avg_pool->input.shape.shape;
  // A host network's global pooling often ends in (N, C): that is (N, C, 1, 1), the same values
  // in the same order. A node that reads it so reads a matrix, which the convolution-layout
  // graph has no place for.
  std::vector<std::int32_t> out = avg_pool->output.shape.shape;
  if (out.size() == 2u) {
    if (!graph_outputs.contains(avg_pool->output.id)) {
      FailCheck("graph_outputs.contains(avg_pool->output.id)",
                "AvgPooling transform takes an (N, C) output only as a graph output that no "
                "node reads: '" +
                    avg_pool->output.id + "'");
    }
    // Only the local copy grows, for example (1, 1280) to (1, 1280, 1, 1); the convolution's
    // output shape is set from it further down.
    out.insert(out.end(), {1, 1});
  }
  if (out.size() != 4u) {
    FailCheckValues(
        "out.size() == 4u", out.size(), 4u,
        "AvgPooling transform needs an (N, C) or (N, C, H, W) output: " + avg_pool->output.id);
  }
  const std::int32_t iN = in[0], iC = in[1], iH = in[2], iW = in[3];
  const std::int32_t oN = out[0], oC = out[1], oH = out[2], oW = out[3];
  CHECK(iN == oN);
  CHECK(iC == oC);
  // A host network may hold any average pooling; only the global one maps to the unit.
  if (!(oH == 1 && oW == 1)) {
    FailCheck("oH == 1 && oW == 1", "AvgPooling transform into output not 1x1 unsupported");
  }

  ir::FloatVecConstant weights;
  weights.output =
      ir::Tensor{ir::DataType::BrainFloat16, ir::Shape({oC, 1, iH, iW}, ir::layout::OIHW),
                 avg_pool->output.id + "_weights"};
  // The kernel covers the whole plane, so the weighted sum is the mean: a 7x7 input gives 49
  // weights of 1/49 per channel. With no padding and stride 1 there is one kernel position, hence
  // the 1x1 output.
  weights.values.assign(static_cast<std::size_t>(weights.output.shape.size),
                        1.0f / static_cast<float>(iH * iW));

  ir::Cast cast;
  cast.input = avg_pool->input;
  cast.output =
      ir::Tensor{ir::DataType::BrainFloat16, avg_pool->input.shape, avg_pool->input.id + "_bf16"};

  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  // One group per channel keeps the channels apart and matches the weight's second dimension of 1.
  conv.groups = iC;
  conv.output_channels = oC;
  conv.input = cast.output;
  conv.weight = weights.output;
  // Keeping the pooling's output id leaves its readers connected. The producer is now a Conv2d,
  // which PassAttachAccMemToOutput recognises when the tensor is a graph output.
  conv.output = avg_pool->output;
  if (conv.output.shape.rank == 2) conv.output.shape = ir::Shape(out, ir::layout::NCHW);

  if (casts_made.insert(cast.output.id).second) {
    new_nodes->emplace_back(ir::InternalNodeVariant(cast), std::vector<std::string>{cast.input.id});
  }
  new_nodes->emplace_back(ir::InternalNodeVariant(weights), std::vector<std::string>{});
  new_nodes->emplace_back(ir::InternalNodeVariant(conv),
                          std::vector<std::string>{conv.input.id, conv.weight.id});
}

// The readers of a flattened (N, C) pooling output read the convolution's (N, C, 1, 1) tensor
// that replaced it: the values and their order are the same, and one tensor keeps one shape.
void ReadFlatPoolingsAsPlanes(const ir::InternalGraph& before, ir::InternalGraph& after) {
  // The shapes come from the graph before the transform, because the pooling nodes are gone from
  // the one after it.
  std::map<std::string, ir::Shape> planes;
  for (const ir::InternalNodeVariant& node : before.operators) {
    const auto* pool = node.get<ir::AvgPooling2d>();
    if (pool == nullptr || pool->output.shape.rank != 2) continue;
    const std::vector<std::int32_t>& nc = pool->output.shape.shape;
    planes.emplace(pool->output.id, ir::Shape({nc[0], nc[1], 1, 1}, ir::layout::NCHW));
  }
  if (planes.empty()) return;
  const auto reshape = [&planes](ir::Tensor& t) {
    const auto plane = planes.find(t.id);
    if (plane != planes.end()) t.shape = plane->second;
  };
  for (ir::InternalNodeVariant& node : after.operators) node.Visit(TensorInputDataVisitor{reshape});
}

}  // namespace

ir::InternalModule PassTransformToBf16Conv(const ir::InternalModule& mod) {
  const OpTypePattern pattern = AnyOp<ir::AvgPooling2d>();
  ir::InternalModule result;
  // One matcher run per function, so that the record of the casts made is the function's own.
  for (const auto& [name, graph] : mod.functions) {
    ir::InternalModule single;
    single.AddFunction(name) = graph;
    std::set<std::string> casts_made;
    const Relations relations(graph);
    std::set<std::string> graph_outputs;
    for (const auto& [id, readers] : relations.consumers) {
      const auto is_output = [&relations](const std::string& reader) {
        return relations.ops.at(reader).is<ir::OutputNode>();
      };
      // One reader that is not an OutputNode excludes the id. A flat pooling read by both the
      // graph output and a convolution is therefore refused by TransformAvgPool.
      if (std::all_of(readers.begin(), readers.end(), is_output)) graph_outputs.insert(id);
    }
    const MatchGenerator transform = [&casts_made, &graph_outputs](
                                         const NodeMatch& match, const std::set<std::string>&,
                                         const std::set<std::string>&,
                                         std::vector<NodeDef>* new_nodes) {
      TransformAvgPool(match, graph_outputs, casts_made, new_nodes);
      return true;
    };
    ir::InternalModule transformed = GlobalMatchTransform(single, pattern, transform, false);
    ir::InternalGraph& out = result.AddFunction(name) = std::move(transformed.functions.at(name));
    ReadFlatPoolingsAsPlanes(graph, out);
  }
  return result;
}

// ---- Redundant cast pairs ----

ir::InternalModule PassFoldRedundantCasts(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, input] : mod.functions) {
    ir::InternalGraph& graph = result.AddFunction(name);
    const Relations relations(input);
    // Maps the output of a dropped pair's second cast to the tensor before the first. For x to a
    // to b, `renames` holds b -> x, and readers of b are rewired to x. This needs producers to
    // come before their readers in `op_ids`.
    std::map<std::string, std::string> renames;
    TensorInputDataVisitor rename{[&renames](ir::Tensor& t) {
      const auto found = renames.find(t.id);
      if (found != renames.end()) t.id = found->second;
    }};
    for (const std::string& id : relations.op_ids) {
      ir::InternalNodeVariant node = relations.ops.at(id);
      if (const auto* top = node.get<ir::Cast>()) {
        // This is the second cast of a pair already dropped at its first, so it is left out too.
        if (renames.count(top->output.id) != 0) continue;
        const auto& readers = relations.consumers.at(top->output.id);
        // With a second reader the intermediate tensor is still needed, so the first cast has to
        // stay.
        if (readers.size() == 1) {
          const auto* bottom = relations.ops.at(readers.front()).get<ir::Cast>();
          // Only the two end types are compared. A float32 to bf16 to float32 pair is dropped as
          // well, and its readers then get the values without the bf16 rounding.
          if (bottom != nullptr && top->input.type == bottom->output.type) {
            renames[bottom->output.id] = top->input.id;
            continue;
          }
        }
      }
      node.Visit(rename);
      graph.operators.push_back(std::move(node));
    }
  }
  return result;
}

// ---- Accumulator outputs staged through data memory ----

namespace {

// AvgPooling2d is not listed, so a pooling that feeds a graph output is staged only if
// PassTransformToBf16Conv has already turned it into a Conv2d.
bool IsAccumulatorProducer(const ir::InternalNodeVariant& node) {
  return node.is<ir::Conv2d>() || node.is<ir::MatMul>() || node.is<ir::Attention>();
}

std::uint32_t TakeCounter(ir::InternalGraph& graph) {
  return static_cast<std::uint32_t>(graph.name_counter++);
}

// Inserts the activation and the cast for the graph output `t` and renames `t`.
void AttachActivation(ir::InternalGraph& graph, ir::Tensor& t) {
  const ir::Shape& shape = t.shape;
  ir::Tensor activated;
  const auto& letters = shape.layout.letters;
  // With a channel dimension the pass-through step is an ActRegularBf16 with a zero bias per
  // channel and no activation function, so values change only by the conversion to bf16. Other
  // layouts, such as matrices, use an ActInternal without bias.
  if (std::find(letters.begin(), letters.end(), 'C') != letters.end()) {
    const std::int32_t channels = shape.DimOf('C');
    ir::FloatVecConstant bias;
    bias.values.assign(static_cast<std::size_t>(channels), 0.0f);
    bias.output = ir::Tensor{ir::DataType::Float32, ir::Shape({channels}, ir::layout::C),
                             "FloatVecConstant" + std::to_string(TakeCounter(graph))};
    graph.operators.emplace_back(bias);
    ir::ActRegularBf16 act;
    act.input = t;
    act.bias = bias.output;
    act.output = ir::Tensor{ir::DataType::BrainFloat16, shape,
                            t.id + "_" + std::to_string(TakeCounter(graph)) + "_act"};
    act.act_type = ir::ActApproxBf16Type::None;
    activated = act.output;
    graph.operators.emplace_back(std::move(act));
  } else {
    ir::ActInternal act;
    act.input = t;
    act.output = ir::Tensor{ir::DataType::BrainFloat16, shape,
                            t.id + "_" + std::to_string(TakeCounter(graph)) + "_act"};
    activated = act.output;
    graph.operators.emplace_back(std::move(act));
  }
  ir::Cast cast;
  cast.input = activated;
  cast.output = ir::Tensor{t.type, shape, t.id + "_fp32"};
  graph.operators.emplace_back(cast);
  // The rename comes last because the activation's input and the new ids are all built from the
  // old id.
  t.id = cast.output.id;
}

ir::InternalGraph AttachAccMemToOutput(const ir::InternalGraph& input) {
  const Relations relations(input);
  ir::InternalGraph graph;
  graph.name_counter = static_cast<std::int32_t>(input.operators.size());
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    const auto* outputs = node.get<ir::OutputNode>();
    if (outputs == nullptr) {
      graph.operators.push_back(node);
      continue;
    }
    ir::OutputNode copy = *outputs;
    for (ir::Tensor& t : copy.outputs) {
      // The lookup uses the id before renaming, which the input graph knows. The new nodes are
      // appended ahead of the output node that reads them. Outputs produced by a Cast or an
      // activation are left as they are.
      if (IsAccumulatorProducer(relations.ops.at(t.id))) AttachActivation(graph, t);
    }
    graph.operators.emplace_back(std::move(copy));
  }
  return graph;
}

}  // namespace

ir::InternalModule PassAttachAccMemToOutput(const ir::InternalModule& mod) {
  return ir::GlobalModulePass(mod, AttachAccMemToOutput);
}

}  // namespace nyra::compile
