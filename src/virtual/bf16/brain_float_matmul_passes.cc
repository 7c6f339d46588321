// The matrix-path passes of the bf16 road: shape standardisation and the merge of the work
// after each matrix product into ActInternal nodes, with their operands placed in memory.
#include "virtual/bf16/brain_float_graph_passes.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/user_error.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"
#include "virtual/bf16/standardise_matmul_shape.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

bool HasLetter(const ir::Shape& shape, char letter) {
  const auto& letters = shape.layout.letters;
  return std::find(letters.begin(), letters.end(), letter) != letters.end();
}

// Hands the data inputs and then the output of a node to `f`; an ActInternal's residual is
// passed whether or not the node has one.
void ForEachShapedTensor(ir::InternalNodeVariant& node, const std::function<void(ir::Tensor&)>& f) {
  if (node.empty()) LOG(FATAL) << "Found empty variant";
  if (auto* act = node.get<ir::ActInternal>()) {
    f(act->input);
    f(act->residual);
    f(act->output);
    return;
  }
  node.Visit(TensorInputDataVisitor{f});
  node.Visit([&f](auto&& n) {
    if constexpr (requires { n.output; }) f(n.output);
  });
}

// Whether a matrix product reads tensor `id` as its weight matrix.
bool IsMatMulWeight(const Relations& relations, const std::string& id) {
  const auto readers = relations.consumers.find(id);
  if (readers == relations.consumers.end()) return false;
  for (const std::string& reader : readers->second) {
    const auto* mm = relations.ops.at(reader).get<ir::MatMul>();
    if (mm != nullptr && mm->data.id == id) return true;
  }
  return false;
}

ir::InternalGraph StandariseMatMulShapes(const ir::InternalGraph& input) {
  const Relations relations(input);
  ir::InternalGraph graph;
  const auto rule = [&relations](ir::Tensor& t) {
    // Only constant matrices become vectors (biases and gains of one row). A product's weights
    // of one row stay a matrix: a layer with one output column.
    if (t.shape.layout == ir::layout::HW &&
        (!relations.ops.at(t.id).is<ir::FloatVecConstant>() || IsMatMulWeight(relations, t.id))) {
      return;
    }
    t.shape = StandariseMatMulShape(t.shape);
  };
  for (const auto& [id, node] : relations.ops) {
    ir::InternalNodeVariant copy = node;
    ForEachShapedTensor(copy, rule);
    graph.operators.push_back(std::move(copy));
  }
  return graph;
}

// ActInternal with everything zero, None or false.
ir::ActInternal PlainActInternal(const ir::Tensor& input, const ir::Tensor& output) {
  ir::ActInternal act;
  act.input = input;
  act.output = output;
  return act;
}

ir::ActInternal ResidualAddOf(const ir::Tensor& input, const ir::Tensor& residual,
                              const ir::Tensor& output) {
  ir::ActInternal act = PlainActInternal(input, output);
  act.residual = residual;
  act.residual_op = ir::ActInternalResidualOp::ResidualAdd;
  act.has_residual = true;
  act.residual_before_act = true;
  return act;
}

}  // namespace

ir::InternalModule PassStandariseMatMulShapes(const ir::InternalModule& mod) {
  return ir::GlobalModulePass(mod, StandariseMatMulShapes);
}

namespace mm_act {

ir::InternalGraph LowerToActInternal(const ir::InternalGraph& input) {
  const Relations rel(input);
  ir::InternalGraph graph;
  graph.name_counter = static_cast<std::int32_t>(input.operators.size());
  for (const auto& [id, node] : rel.ops) {
    const ir::Tensor output = node.Visit(GetTensor{});
    if (HasLetter(output.shape, 'C'))
      LOG(FATAL) << "Called with Conv layout for operator " << output.id;
    if (const auto* constant = node.get<ir::FloatVecConstant>()) {
      const ir::FloatVecConstant& nn = *constant;
      // Node duplication runs first on this road, so a shared constant is a fault of the passes.
      CHECK(rel.consumers.at(nn.output.id).size() == 1) << "Found shared constant";
      ir::FloatVecConstant copy = nn;
      if (rel.ops.at(rel.consumers.at(nn.output.id).front()).is<ir::BiasAdd>()) {
        copy.output.type = ir::DataType::BrainFloat16;
      }
      graph.operators.emplace_back(std::move(copy));
    } else if (const auto* add = node.get<ir::AddOp>()) {
      const bool rhs_first = rel.ops.at(add->rhs.id).is<ir::MatMul>() ||
                             rel.ops.at(add->lhs.id).is<ir::FloatVecConstant>();
      graph.operators.emplace_back(rhs_first ? ResidualAddOf(add->rhs, add->lhs, add->output)
                                             : ResidualAddOf(add->lhs, add->rhs, add->output));
    } else if (const auto* bias_add = node.get<ir::BiasAdd>()) {
      const ir::BiasAdd& n = *bias_add;
      // The bias shape comes from the host network.
      if (!(n.bias.shape.layout == ir::layout::W)) {
        FailCheck("n.bias.shape.layout == ir::layout::W", "Bias layout is expected to be W");
      }
      ir::Tensor bias = n.bias;
      bias.type = ir::DataType::BrainFloat16;
      ir::ActInternal act = ResidualAddOf(n.data, bias, n.output);
      act.broadcast_type = ir::ActInternal::I1_BCAST_ROW;
      graph.operators.emplace_back(std::move(act));
    } else if (const auto* cast = node.get<ir::Cast>()) {
      const auto& readers = rel.consumers.at(cast->output.id);
      const bool keep = rel.ops.at(cast->input.id).is<ir::Var>() ||
                        std::find(readers.begin(), readers.end(), kGraphOutputsId) != readers.end();
      if (keep) {
        graph.operators.push_back(node);
      } else {
        graph.operators.emplace_back(PlainActInternal(cast->input, cast->output));
      }
    } else {
      graph.operators.push_back(node);
    }
  }
  return TopologicalSort(graph);
}

namespace {

// A plain float32 conversion through the activation unit, read by one node only.
bool IsFoldableConversion(const Relations& rel, const std::string& id) {
  const auto* p = rel.ops.at(id).get<ir::ActInternal>();
  return p != nullptr && p->input.type == ir::DataType::Float32 &&
         rel.consumers.at(p->output.id).size() == 1 && p->offset == 0 && !p->has_residual &&
         p->op == ir::ActInternalOp::None && p->broadcast_type == 0 &&
         p->approx_op == ir::ActApproxBf16Type::None;
}

}  // namespace

ir::InternalGraph FoldConversions(const ir::InternalGraph& input) {
  const Relations rel(input);
  // Which operand each merge target absorbs. A conversion has a single reader, so at most one
  // target claims it; deciding first keeps the walk below from copying a conversion that a
  // target later in the walk absorbs.
  std::map<std::string, bool> takes_residual;  // target id -> residual (true) or input
  std::set<std::string> absorbed;
  for (const std::string& id : rel.op_ids) {
    const auto* act = rel.ops.at(id).get<ir::ActInternal>();
    if (act == nullptr || !act->has_residual || act->input.type != ir::DataType::BrainFloat16) {
      continue;
    }
    if (IsFoldableConversion(rel, act->residual.id)) {
      takes_residual[id] = true;
      absorbed.insert(act->residual.id);
    } else if (IsFoldableConversion(rel, act->input.id)) {
      takes_residual[id] = false;
      absorbed.insert(act->input.id);
    }
  }
  ir::InternalGraph graph;
  graph.name_counter = static_cast<std::int32_t>(input.operators.size());
  for (auto it = rel.op_ids.rbegin(); it != rel.op_ids.rend(); ++it) {
    const ir::InternalNodeVariant& node = rel.ops.at(*it);
    if (node.is<ir::ActInternal>() && absorbed.count(*it) != 0) continue;
    const auto target = takes_residual.find(*it);
    if (target == takes_residual.end()) {
      graph.operators.push_back(node);
      continue;
    }
    ir::ActInternal copy = *node.get<ir::ActInternal>();
    if (target->second) {
      copy.input = rel.ops.at(copy.residual.id).get<ir::ActInternal>()->input;
      copy.residual = node.get<ir::ActInternal>()->input;
    } else {
      copy.input = rel.ops.at(copy.input.id).get<ir::ActInternal>()->input;
    }
    graph.operators.emplace_back(std::move(copy));
  }
  return TopologicalSort(graph);
}

namespace {

// The approximation an absorbable activation becomes, or nothing.
std::optional<ir::ActApproxBf16Type> AbsorbedApproximation(const ir::InternalNodeVariant& node) {
  if (node.is<ir::ReLU>()) return ir::ActApproxBf16Type::ReLU;
  if (node.is<ir::SiLUFp>()) return ir::ActApproxBf16Type::SiLU;
  if (node.is<ir::HSwishFp>()) return ir::ActApproxBf16Type::HardSwish;
  if (node.is<ir::GELU>()) return ir::ActApproxBf16Type::GELU;
  if (node.is<ir::Sigmoid>()) return ir::ActApproxBf16Type::Sigmoid;
  return std::nullopt;
}

}  // namespace

ir::InternalGraph AbsorbActivations(const ir::InternalGraph& input) {
  const Relations rel(input);
  // The merges are decided before the walk, so that an activation standing before its
  // ActInternal in the node vector is dropped as well.
  std::map<std::string, ir::ActInternal> merged;  // ActInternal id -> the node replacing it
  std::set<std::string> absorbed;
  for (const std::string& id : rel.op_ids) {
    const auto* act = rel.ops.at(id).get<ir::ActInternal>();
    if (act == nullptr) continue;
    const auto& readers = rel.consumers.at(id);
    // A node with an element-wise operation keeps its activation apart: one node cannot carry
    // both an operation and an approximation.
    if (readers.size() != 1 || act->op != ir::ActInternalOp::None) continue;
    const ir::InternalNodeVariant& reader = rel.ops.at(readers.front());
    const std::optional<ir::ActApproxBf16Type> approx = AbsorbedApproximation(reader);
    if (!approx) continue;
    ir::ActInternal node = *act;
    node.residual_before_act = node.has_residual;
    node.approx_op = *approx;
    node.output = reader.Visit(GetTensor{});
    absorbed.insert(node.output.id);
    merged.emplace(id, std::move(node));
  }
  ir::InternalGraph graph;
  for (const std::string& id : rel.op_ids) {
    if (absorbed.count(id) != 0) continue;
    const auto found = merged.find(id);
    if (found != merged.end()) {
      graph.operators.emplace_back(found->second);
    } else {
      graph.operators.push_back(rel.ops.at(id));
    }
  }
  return TopologicalSort(graph);
}

ir::InternalGraph PlaceOperands(const ir::InternalGraph& input) {
  const Relations rel(input);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  ir::InternalGraph graph;
  for (const auto& [id, node] : rel.ops) {
    const auto* act = node.get<ir::ActInternal>();
    if (act == nullptr || act->input.type != ir::DataType::BrainFloat16) {
      graph.operators.push_back(node);
      continue;
    }
    ir::ActInternal copy = *act;
    if (!copy.has_residual) {
      // `spare_flag` is the node's last flag: its input is read from data memory when set.
      copy.spare_flag = mem.at(copy.input.id) == DestMem::D_MEM;
    } else if (copy.residual_op == ir::ActInternalResidualOp::ResidualAdd ||
               copy.residual_op == ir::ActInternalResidualOp::ResidualMul) {
      const bool in_data = mem.at(copy.input.id) == DestMem::D_MEM;
      const bool res_weight = mem.at(copy.residual.id) == DestMem::W_MEM;
      const bool in_single = rel.consumers.at(copy.input.id).size() == 1;
      const bool res_single = rel.consumers.at(copy.residual.id).size() == 1;
      if (((res_single || res_weight) && in_data) || (in_single && res_weight)) {
        std::swap(copy.input, copy.residual);
      }
    }
    graph.operators.emplace_back(std::move(copy));
  }
  return graph;
}

ir::InternalGraph ResolveMemoryConflicts(const ir::InternalGraph& input) {
  const Relations rel(input);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  const AllocationConflicts conflicts = GetAllocationConflicts(mem, rel);
  if (conflicts.empty()) return input;
  std::int32_t count = 0;
  for (const auto& [id, tensors] : conflicts) count += static_cast<std::int32_t>(tensors.size());
  LOG(INFO) << "We have " << count << " conflicts to resolve";

  ir::InternalGraph graph;
  graph.name_counter = static_cast<std::int32_t>(input.operators.size());
  for (const auto& [id, node] : rel.ops) {
    const auto found = conflicts.find(id);
    if (found == conflicts.end()) {
      graph.operators.push_back(node);
      continue;
    }
    const std::set<std::string> misplaced = found->second;
    const auto fix = [&](ir::Tensor& x) {
      if (misplaced.count(x.id) == 0) return;
      const DestMem d = mem.at(x.id);
      const std::uint32_t n = static_cast<std::uint32_t>(graph.name_counter++);
      ir::ActInternal copy = PlainActInternal(
          x, ir::Tensor{x.type, x.shape, x.id + "_" + std::to_string(n) + "_mem_fix"});
      copy.spare_flag = d == DestMem::D_MEM;
      x.id = copy.output.id;
      graph.operators.emplace_back(std::move(copy));
    };
    ir::InternalNodeVariant consumer = node;
    consumer.Visit(TensorInputDataVisitor{fix});
    graph.operators.push_back(std::move(consumer));
  }
  return TopologicalSort(graph);
}

ir::InternalGraph ValidateMemory(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  AllocationConflicts conflicts = GetAllocationConflicts(mem, rel);
  // A LayerNorm or Attention output has no placement of its own yet: the nodes it is decomposed
  // into write it where its readers want it, and the placement is checked again then.
  for (auto it = conflicts.begin(); it != conflicts.end();) {
    std::erase_if(it->second, [&](const std::string& tensor) {
      const ir::InternalNodeVariant& producer = rel.ops.at(tensor);
      return producer.is<ir::LayerNorm>() || producer.is<ir::Attention>();
    });
    it = it->second.empty() ? conflicts.erase(it) : std::next(it);
  }
  LogAllocationConflicts(conflicts, mem);
  return graph;
}

}  // namespace mm_act

ir::InternalModule PassMergeMatMulAct(const ir::InternalModule& mod) {
  ir::InternalModule result = ir::GlobalModulePass(mod, mm_act::LowerToActInternal);
  result = ir::GlobalModulePass(result, mm_act::FoldConversions);
  result = ir::GlobalModulePass(result, mm_act::AbsorbActivations);
  result = ir::GlobalModulePass(result, mm_act::PlaceOperands);
  result = ir::GlobalModulePass(result, mm_act::ResolveMemoryConflicts);
  // Only logs what is left; the emitters refuse the placements they cannot use.
  ir::GlobalModulePass(result, mm_act::ValidateMemory);
  return result;
}

}  // namespace nyra::compile
