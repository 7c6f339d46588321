// The subgraph compiler: validity rules, overlap measures and the per-subgraph compile call.
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "virtual/compile/compile.h"
#include "virtual/compile/compile_matmul.h"
#include "virtual/data_deps.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {
namespace {

constexpr const char* kGraphOutputs = "GraphOutputs";

// The output height and width of node `id` as a comparable shape; {1} in x for the
// OutputNode.
ir::Shape OutputExtent(const Relations& relations, const std::string& id) {
  const ir::InternalNodeVariant& node = relations.ops.at(id);
  if (node.is<ir::OutputNode>()) return ir::Shape({1}, ir::layout::x);
  const ir::Tensor in_tensor = node.Visit(GetTensor{});
  CHECK_EQ(in_tensor.shape.rank, 4) << "Rank " << in_tensor.shape.rank << " not supported";
  return ir::Shape({0, 0, in_tensor.shape.shape[2], in_tensor.shape.shape[3]}, ir::layout::NCHW);
}

bool SameShape(const ir::Shape& a, const ir::Shape& b) {
  return a.shape == b.shape && a.rank == b.rank && a.size == b.size && a.layout == b.layout;
}

template <typename T>
bool IsKind(const Relations& relations, const std::string& id) {
  return relations.ops.at(id).is<T>();
}

}  // namespace

Code CompileSubgraph(const Arch& arch, const CCfg& ccfg, const ir::Graph& graph,
                     const std::vector<ir::InternalGraph>& subgraphs,
                     const ir::InternalGraph& subgraph, const NodeParameterMap& params,
                     const Relations& graph_relations) {
  if (IsEmptySubgraph(subgraph)) throw std::runtime_error("Cannot emit code for empty subgraph");
  const auto it = std::find_if(subgraphs.begin(), subgraphs.end(), [&](const ir::InternalGraph& g) {
    return CompareSubgraphs(g, subgraph);
  });
  CHECK(it != subgraphs.end()) << "Could not find subgraph in list";
  const auto position = it - subgraphs.begin();
  std::vector<Identity> scratch;
  const IoAreaAllocation io = AssignIoAreas(graph, subgraphs, arch, scratch, {});
  Relations relations(subgraph);
  const bool matrix_layout = IsNonConvGraph(relations);
  const auto area_index = std::count_if(
      subgraphs.begin(), it, [](const ir::InternalGraph& g) { return !IsEmptySubgraph(g); });
  const SubGraphIoArea& area = io.areas.at(static_cast<size_t>(area_index));
  const int64_t id_base = static_cast<int64_t>(position) << 32;
  if (matrix_layout) {
    return CompileMatMul(arch, ccfg, relations, params, area.offset, area.output_offset,
                         area.input_shapes, area.output_shapes, id_base);
  }
  return Compile(arch, ccfg, relations, params, area.offset, area.output_offset, area.input_shapes,
                 area.output_shapes, id_base, graph_relations);
}

Code SubgraphCompiler::CompileSubgraph(const std::vector<ir::InternalGraph>& subgraphs,
                                       const ir::InternalGraph& subgraph) const {
  return compile::CompileSubgraph(arch_, ccfg_, *graph_, subgraphs, subgraph, *params_, relations_);
}

bool SubgraphCompiler::ValidateSubgraph(const ir::InternalGraph& subgraph) {
  const Relations relations(subgraph);
  return AllVarConsumersHaveSameOutputWidthHeight(relations) &&
         ValidateConcatWithCommonVar(relations) && ValidateSubgraphMultipleCatOutputs(relations) &&
         ValidateSubgraphActResIntoConcat(relations) &&
         ValidateConcatWithSharedDominatedInput(relations) &&
         ValidateConcatWithCommonProducer(relations) && IsValidRelations(relations, arch_, ccfg_) &&
         ValidateSubgraphOverlapLimit(*this, subgraph);
}

std::optional<double> OverlapFactor(const Relations& relations, const Arch& arch,
                                    const CCfg& config) {
  const std::optional<TileSizeMap> tiles = GetTileSize(relations, arch, config);
  if (!tiles) return std::nullopt;
  const DependencyMap deps = GetDependencies(relations, *tiles, true);
  uint64_t sum = 0;
  for (const auto& node_tiles : deps) {
    for (const auto& tile_deps : node_tiles.second) {
      for (const Dependencies& dep : tile_deps.second) {
        CHECK(dep.op.is<ir::Var>()) << "Dependency is not of Var type";
        const int32_t area =
            (dep.itile.end_x - dep.itile.start_x + 1) * (dep.itile.end_y - dep.itile.start_y + 1);
        sum += static_cast<uint64_t>(static_cast<int64_t>(area));
      }
    }
  }
  return static_cast<double>(static_cast<int64_t>(sum));
}

bool WithinOverlapLimit(const std::optional<double>& factor, uint64_t input_size) {
  if (!factor) return false;
  const double quotient = *factor / static_cast<double>(input_size);
  return 3.0 > quotient;
}

std::optional<double> SubgraphCompiler::CalculateOverlapFactor(
    const ir::InternalGraph& subgraph) const {
  return OverlapFactor(Relations(subgraph), arch_, ccfg_);
}

std::optional<uint64_t> SubgraphCompiler::CalculateAbsoluteOverlap(
    const ir::InternalGraph& subgraph) const {
  const std::optional<double> factor = CalculateOverlapFactor(subgraph);
  if (!factor) return std::nullopt;
  return static_cast<uint64_t>(*factor);
}

std::pair<uint64_t, uint64_t> SubgraphCompiler::CalculateMemoryTransferSize(
    const Code& code) const {
  uint64_t count = 0;
  uint64_t volume = 0;
  const int32_t channels = arch_.channels;
  for (const instructions::InstrId id : code.program_order) {
    std::visit(
        [&](const auto& instr) {
          using T = std::decay_t<decltype(instr)>;
          int32_t size = -1;
          if constexpr (std::is_same_v<T, instructions::LoadWeight>) {
            size = instr.count;
          } else if constexpr (std::is_same_v<T, instructions::LoadTile>) {
            size = instr.h * instr.w * instr.d;
          } else if constexpr (std::is_same_v<T, instructions::StoreTile>) {
            size = instr.h * instr.w * channels;
          } else if constexpr (std::is_same_v<T, instructions::MatMulStoreTile> ||
                               std::is_same_v<T, instructions::MatMulStoreWeight>) {
            size = instr.h * instr.w;
          } else {
            return;
          }
          ++count;
          volume += static_cast<uint64_t>(static_cast<int64_t>(size));
        },
        code.instructions.at(id).first);
  }
  return {count, volume};
}

bool ValidateSubgraphOverlapLimit(const SubgraphCompiler& compiler,
                                  const ir::InternalGraph& subgraph) {
  return WithinOverlapLimit(compiler.CalculateOverlapFactor(subgraph), GetInputSize(subgraph));
}

bool AllVarConsumersHaveSameOutputWidthHeight(const Relations& relations) {
  for (const auto& [id, node] : relations.ops) {
    if (!node.is<ir::Var>()) continue;
    const Relations::NodeIds& consumers = relations.consumers.at(id);
    if (consumers.size() < 2) continue;
    const ir::Shape first = OutputExtent(relations, consumers.front());
    for (const std::string& consumer : consumers) {
      if (!SameShape(OutputExtent(relations, consumer), first)) return false;
    }
  }
  return true;
}

bool ValidateConcatWithCommonVar(const Relations& relations) {
  std::set<std::string> vars;
  std::set<std::string> concats;
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    if (node.is<ir::Var>() && relations.consumers.at(id).size() > 1) vars.insert(id);
    if (node.is<ir::Concatenate>()) concats.insert(id);
  }
  if (vars.empty() || concats.empty()) return true;
  for (const std::string& c : concats) {
    std::set<std::string> reached;
    for (const ir::Tensor& t : relations.ops.at(c).get<ir::Concatenate>()->inputs) {
      for (const std::string& v : vars) {
        if (!HasPath(relations, v, t.id)) continue;
        if (!reached.insert(v).second) return false;
      }
    }
  }
  return true;
}

bool ValidateConcatWithCommonProducer(const Relations& relations) {
  for (const std::string& c : relations.op_ids) {
    const auto* concat = relations.ops.at(c).get<ir::Concatenate>();
    if (concat == nullptr) continue;
    for (const std::string& id : relations.op_ids) {
      const ir::InternalNodeVariant& node = relations.ops.at(id);
      if (node.is<ir::Var>() || node.is<ir::FloatVecConstant>() ||
          node.is<ir::Int32VecConstant>() || node.is<ir::Int8VecConstant>() ||
          relations.consumers.at(id).size() < 2) {
        continue;
      }
      int reached = 0;
      for (const ir::Tensor& t : concat->inputs) reached += HasPath(relations, id, t.id) ? 1 : 0;
      if (reached > 1) return false;
    }
  }
  return true;
}

bool ValidateSubgraphMultipleCatOutputs(const Relations& relations) {
  if (relations.ops.at(kGraphOutputs).get<ir::OutputNode>()->outputs.size() <= 1) return true;
  for (const std::string& id : relations.op_ids) {
    if (!IsKind<ir::Concatenate>(relations, id) || relations.consumers.at(id).size() <= 1) continue;
    if (GetOutputsToNode<ir::OutputNode>(relations, id).size() > 1) return false;
  }
  return true;
}

bool ValidateSubgraphActResIntoConcat(const Relations& relations) {
  for (const std::string& id : relations.op_ids) {
    const bool residual =
        IsKind<ir::ActResidual>(relations, id) || IsKind<ir::ActResidualBf16>(relations, id);
    if (residual && !GetOutputsToNode<ir::Concatenate>(relations, id).empty()) {
      return false;
    }
  }
  return true;
}

bool ValidateConcatWithSharedDominatedInput(const Relations& relations) {
  int32_t concat_count = 0;
  std::set<std::string> shared;
  for (const auto& [id, node] : relations.ops) {
    if (node.is<ir::Concatenate>()) ++concat_count;
    if (relations.consumers.at(id).size() > 1) shared.insert(id);
  }
  if (concat_count < 2 || shared.empty()) return true;
  for (const std::string& s : shared) {
    std::set<std::string> concats;
    for (const std::string& c : relations.consumers.at(s)) {
      if (IsKind<ir::Concatenate>(relations, c)) concats.insert(c);
    }
    if (concats.size() < 2) continue;
    for (const std::string& a : concats) {
      for (const std::string& b : concats) {
        if (a != b && HasPath(relations, a, b)) return false;
      }
    }
  }
  return true;
}

// Breadth-first along consumer edges; each id is expanded once.
bool HasPath(const Relations& relations, const std::string& from, const std::string& to) {
  if (from == to) return true;
  std::deque<std::string> queue{from};
  std::set<std::string> seen{from};
  while (!queue.empty()) {
    const std::string id = queue.front();
    queue.pop_front();
    for (const std::string& consumer : relations.consumers.at(id)) {
      if (consumer == to) return true;
      if (seen.insert(consumer).second) queue.push_back(consumer);
    }
  }
  return false;
}

template <typename T>
std::set<std::string> GetOutputsToNode(const Relations& relations, const std::string& start) {
  std::set<std::string> result;
  std::deque<std::string> queue;
  std::set<std::string> seen;
  for (const std::string& c : relations.consumers.at(start)) {
    if (IsKind<T>(relations, c)) {
      result.insert(c);
    } else if (seen.insert(c).second) {
      queue.push_back(c);
    }
  }
  while (!queue.empty()) {
    const std::string u = queue.front();
    queue.pop_front();
    for (const std::string& w : relations.consumers.at(u)) {
      if (IsKind<T>(relations, w)) {
        result.insert(u);
      } else if (seen.insert(w).second) {
        queue.push_back(w);
      }
    }
  }
  return result;
}

template std::set<std::string> GetOutputsToNode<ir::Concatenate>(const Relations&,
                                                                 const std::string&);
template std::set<std::string> GetOutputsToNode<ir::OutputNode>(const Relations&,
                                                                const std::string&);

uint64_t GetInputSize(const ir::InternalGraph& subgraph) {
  uint64_t total = 0;
  for (const ir::InternalNodeVariant& node : subgraph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    const int32_t area = var->output.shape.at(2) * var->output.shape.at(3);
    total += static_cast<uint64_t>(static_cast<int64_t>(area));
  }
  return total;
}

int64_t GetNumTilesOfTensor(const ir::Tensor& tensor, const CCfg& ccfg, const Arch& arch) {
  const int32_t height = tensor.shape.at(2);
  const int32_t width = tensor.shape.at(3);
  const int tile_w = std::min(int{ccfg.max_tile_width}, arch.max_tile_width);
  const int tile_h = std::min(int{ccfg.max_tile_height}, arch.max_tile_height);
  const float across = std::ceil(static_cast<float>(width) / static_cast<float>(tile_w));
  const float down = std::ceil(static_cast<float>(height) / static_cast<float>(tile_h));
  return static_cast<int64_t>(across * down);
}

}  // namespace nyra::compile
