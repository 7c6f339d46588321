// Memory placement repairs after the transformer decomposition: one load per float input and
// copies for operands held in the wrong memory.
#include "virtual/bf16/decomposed_memory_fix.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/relations.h"
#include "virtual/bf16/act_internal_builders.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"

namespace nyra::compile {
namespace {

// The Casts that read the Float32 graph input `id`, in graph order; empty when another node
// reads it too (the matrix visitor refuses such an input with its own message).
std::vector<const ir::Cast*> CastReaders(const Relations& rel, const std::string& id) {
  for (const std::string& reader : rel.consumers.at(id)) {
    if (!rel.ops.at(reader).is<ir::Cast>()) return {};
  }
  std::vector<const ir::Cast*> casts;
  for (const std::string& node_id : rel.op_ids) {
    const auto* cast = rel.ops.at(node_id).get<ir::Cast>();
    if (cast != nullptr && cast->input.id == id) casts.push_back(cast);
  }
  return casts;
}

// Step 1: the Casts of one float input that want another memory than its first Cast become
// copies of the first Cast's output, keyed by the Cast's output id.
std::map<std::string, ir::ActInternal> SingleLoadCopies(const Relations& rel,
                                                        const MemoryAllocations& mem) {
  std::map<std::string, ir::ActInternal> copies;
  for (const std::string& id : rel.op_ids) {
    const auto* var = rel.ops.at(id).get<ir::Var>();
    if (var == nullptr || var->output.type != ir::DataType::Float32) continue;
    const std::vector<const ir::Cast*> casts = CastReaders(rel, id);
    if (casts.size() < 2) continue;
    const ir::Tensor& loaded = casts.front()->output;
    const DestMem load_mem = mem.at(loaded.id);
    for (std::size_t i = 1; i < casts.size(); ++i) {
      const ir::Tensor& out = casts[i]->output;
      if (mem.at(out.id) == load_mem) continue;
      ir::ActInternal copy = act_internal::Act(loaded, out);
      copy.spare_flag = load_mem == DestMem::D_MEM;  // input read from data memory
      copies.emplace(out.id, copy);
    }
  }
  return copies;
}

ir::InternalGraph WithSingleLoads(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  const std::map<std::string, ir::ActInternal> copies =
      SingleLoadCopies(rel, ComputeMemoryAllocations(rel));
  if (copies.empty()) return graph;
  ir::InternalGraph result = graph;
  for (ir::InternalNodeVariant& node : result.operators) {
    const auto* cast = node.get<ir::Cast>();
    if (cast == nullptr) continue;
    const auto found = copies.find(cast->output.id);
    if (found != copies.end()) node = ir::InternalNodeVariant(found->second);
  }
  return result;
}

// Step 2: a copy before each consumer for each of its operands in the wrong memory.
ir::InternalGraph WithMemoryFixCopies(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  const AllocationConflicts conflicts = GetAllocationConflicts(mem, rel);
  if (conflicts.empty()) return graph;
  std::size_t count = 0;
  for (const auto& [id, tensors] : conflicts) count += tensors.size();
  LOG(INFO) << "We have " << count << " conflicts to resolve after the transformer decomposition";

  ir::InternalGraph result;
  result.quantization_params = graph.quantization_params;
  result.name_counter = graph.name_counter;
  // Numbered on from the node count, skipping ids the graph already holds (the merge's copies).
  std::uint32_t next = static_cast<std::uint32_t>(graph.operators.size());
  std::set<std::string> taken;
  const auto fresh_id = [&](const std::string& base) {
    for (;; ++next) {
      std::string id = base + "_" + std::to_string(next) + "_mem_fix";
      if (rel.ops.count(id) != 0 || taken.count(id) != 0) continue;
      ++next;
      taken.insert(id);
      return id;
    }
  };
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto found = conflicts.find(node.Visit(GetTensor{}).id);
    if (found == conflicts.end()) {
      result.operators.push_back(node);
      continue;
    }
    const std::set<std::string>& misplaced = found->second;
    const auto fix = [&](ir::Tensor& x) {
      if (misplaced.count(x.id) == 0) return;
      ir::ActInternal copy = act_internal::Act(x, ir::Tensor{x.type, x.shape, fresh_id(x.id)});
      copy.spare_flag = mem.at(x.id) == DestMem::D_MEM;  // input read from data memory
      x.id = copy.output.id;
      result.operators.emplace_back(std::move(copy));
    };
    ir::InternalNodeVariant consumer = node;
    consumer.Visit(TensorInputDataVisitor{fix});
    result.operators.push_back(std::move(consumer));
  }
  return result;
}

}  // namespace

ir::InternalGraph ResolveDecomposedMemoryConflicts(const ir::InternalGraph& graph) {
  return WithMemoryFixCopies(WithSingleLoads(graph));
}

ir::InternalModule PassResolveDecomposedMemoryConflicts(const ir::InternalModule& mod) {
  return ir::GlobalModulePass(mod, ResolveDecomposedMemoryConflicts);
}

}  // namespace nyra::compile
