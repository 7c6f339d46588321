// Working order, region walk, region boundaries and subgraph building of the
// topological cutter.
#include "virtual/graph/cut_graph_topological.h"

#include <algorithm>
#include <iterator>

#include <glog/logging.h>

#include "base/user_error.h"
#include "virtual/data_deps.h"
#include "virtual/graph/cutter_internal.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/graph/region_cycles.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {
namespace {

std::size_t IndexOf(const std::vector<std::string>& order, const std::string& id) {
  const auto it = std::find(order.begin(), order.end(), id);
  CHECK(it != order.end()) << "Node " << id << " is not in the working order";
  return static_cast<std::size_t>(std::distance(order.begin(), it));
}

// Moves `id` to `slot`. The slot is not adjusted for the removal, so it may point one
// past the end, where the id is appended.
void MoveTo(std::vector<std::string>& order, const std::string& id, std::size_t slot) {
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(IndexOf(order, id)));
  slot = std::min(slot, order.size());
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(slot), id);
}

int32_t Limit(int32_t arch_limit, const ConfigOption<int>& option) {
  const int value = option;
  return std::min<int32_t>(arch_limit, value);
}

}  // namespace

Cutter::Cutter(const ir::InternalGraph& graph, const CCfg& config, const Arch& arch)
    : graph_(graph),
      rel_(graph),
      config_(config),
      arch_(arch),
      max_height_(Limit(arch.max_tile_height, config.max_tile_height)),
      max_width_(Limit(arch.max_tile_width, config.max_tile_width)) {}

bool Cutter::FitsInOneTile(const std::string& id) {
  const std::vector<int32_t>& extents = rel_.ops.at(id).Visit(GetTensor{}).shape.shape;
  if (extents.at(2) > max_height_) return false;
  return extents.at(3) <= max_width_;
}

bool Cutter::IsConstant(const std::string& id) {
  return cutter_internal::IsConstantNode(rel_.ops.at(id));
}

const std::string* Cutter::Producer(const std::string& id, std::size_t position) const {
  const std::vector<std::string>& producers = rel_.arguments.at(id);
  return position < producers.size() ? &producers[position] : nullptr;
}

bool Cutter::IsConvAfterConcat(const std::string* id) const {
  if (id == nullptr || !(Is<ir::QuantizedConv2d>(*id) || Is<ir::Conv2d>(*id))) return false;
  const std::string* input = Producer(*id, 0);
  return input != nullptr && Is<ir::Concatenate>(*input);
}

std::vector<std::string> Cutter::WorkingOrder() const {
  std::vector<std::string> order = rel_.op_ids;
  // An activation is computed right after the convolution it reads, whose result stays in
  // the accumulators: a region closed between them would hand on accumulators. (The graph's
  // order may put other nodes between them, as a pyramid's heads do.) A convolution read by
  // several activations (one per reader, once duplicated) goes before the first of them, and
  // the regular ones among the others, which read nothing else, follow it directly.
  std::set<std::string> placed;
  for (const std::string& a : rel_.op_ids) {
    if (!IsActResidual(a) && !IsActRegular(a)) continue;
    for (const std::string& p : rel_.arguments.at(a)) {
      if (!IsAccumulating(p)) continue;
      if (!placed.insert(p).second) break;
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(IndexOf(order, p)));
      std::size_t slot = IndexOf(order, a);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(slot), p);
      slot += 2;
      for (const std::string& reader : rel_.consumers.at(p)) {
        if (reader == a || !IsActRegular(reader)) continue;
        MoveTo(order, reader, slot++);
      }
      break;
    }
  }
  // The readers of a concatenation, and the activations behind a reading convolution,
  // follow it directly so that they can share its region.
  for (const std::string& c : rel_.op_ids) {
    if (!Is<ir::Concatenate>(c)) continue;
    std::size_t slot = IndexOf(order, c) + 1;
    for (const std::string& consumer : rel_.consumers.at(c)) {
      const bool bf16_conv = Is<ir::Conv2d>(consumer);
      if (!Is<ir::QuantizedConv2d>(consumer) && !bf16_conv) {
        MoveTo(order, consumer, slot++);
        continue;
      }
      const Relations::NodeIds& readers = rel_.consumers.at(consumer);
      const bool one_activation = readers.size() == 1 && ReadsAccumulators(readers[0]);
      // A bf16 convolution read otherwise stays where the first rearrangement put it, in
      // front of the activations that read it.
      if (bf16_conv && !one_activation) continue;
      MoveTo(order, consumer, slot++);
      if (!std::all_of(readers.begin(), readers.end(),
                       [&](const std::string& r) { return ReadsAccumulators(r); })) {
        FailCheck("every reader of the convolution is an ActRegular or an ActResidual",
                  "conv after concat should be read by activations only");
      }
      // An integer convolution whose result has several readers has one activation per
      // reader. The regular ones read nothing else and follow it; a residual one among them
      // waits where it stands for its other operand, and the region stays open for it.
      for (const std::string& reader : readers) {
        if (readers.size() == 1 || IsActRegular(reader)) MoveTo(order, reader, slot++);
      }
    }
  }
  return order;
}

bool Cutter::IsAccumulating(const std::string& id) const {
  return Is<ir::QuantizedConv2d>(id) || Is<ir::QuantizedTransConv2d>(id) || Is<ir::Conv2d>(id) ||
         Is<ir::TransConv2d>(id);
}

bool Cutter::LeavesAccumulatorsBehind(const std::string& id,
                                      const std::set<std::string>& region) const {
  if (IsActRegular(id) || IsActResidual(id)) {
    for (const std::string& p : rel_.arguments.at(id)) {
      if (!IsAccumulating(p)) continue;
      for (const std::string& reader : rel_.consumers.at(p)) {
        if (!region.count(reader)) return true;
      }
    }
  }
  // A convolution taken in earlier may still wait for an activation that the working order
  // puts further on, as a residual one whose other operand is computed later: the region
  // stays open until that activation joins it.
  for (const std::string& n : region) {
    if (!IsAccumulating(n)) continue;
    for (const std::string& reader : rel_.consumers.at(n)) {
      if ((IsActRegular(reader) || IsActResidual(reader)) && !region.count(reader)) return true;
    }
  }
  return false;
}

bool Cutter::MustJoin(const std::string& id, const std::set<std::string>& region) const {
  for (const std::string& p : rel_.arguments.at(id)) {
    if (region.count(p) && (Is<ir::Concatenate>(p) || IsAccumulating(p))) return true;
  }
  for (const std::string& n : region) {
    if (!IsAccumulating(n)) continue;
    for (const std::string& reader : rel_.consumers.at(n)) {
      if (!region.count(reader)) return true;
    }
  }
  return false;
}

bool Cutter::KeepsRegionOpen(const std::string& id) const {
  if (IsAccumulating(id) || Is<ir::Concatenate>(id)) return true;
  const std::string* first = Producer(id, 0);
  if (first != nullptr && Is<ir::Concatenate>(*first)) return true;
  if ((IsActRegular(id) || IsActResidual(id)) && IsConvAfterConcat(first)) return true;
  return IsActResidual(id) && IsConvAfterConcat(Producer(id, 1));
}

bool Cutter::ClosesRegion(const std::string& id) {
  const Relations::NodeIds& consumers = rel_.consumers.at(id);
  if (consumers.size() == 1 && Is<ir::OutputNode>(consumers[0])) return true;
  if (!FitsInOneTile(id)) return true;

  bool consumers_fail = false;
  for (const std::string& consumer : consumers) {
    if (Is<ir::Concatenate>(consumer) ||
        (!Is<ir::OutputNode>(consumer) && !FitsInOneTile(consumer))) {
      consumers_fail = true;
      break;
    }
  }
  for (const std::string& p : rel_.arguments.at(id)) {
    // An activation reads its convolution from the accumulators; what has to fit is the
    // convolution's own input.
    const std::string& tested =
        IsActRegular(id) && (Is<ir::QuantizedConv2d>(p) || Is<ir::Conv2d>(p))
            ? rel_.arguments.at(p).front()
            : p;
    if (!IsConstant(tested) && !FitsInOneTile(tested)) return true;
  }
  return consumers_fail;
}

std::vector<ir::InternalGraph> Cutter::Cut() {
  const std::vector<std::string> order = WorkingOrder();

  std::vector<Region> regions;
  Region current;
  bool held_open = false;
  for (const std::string& id : order) {
    if (Is<ir::Var>(id) || IsConstant(id) || Is<ir::OutputNode>(id)) continue;
    // Nodes that each fit one tile say nothing of the area limit or of the windows a chain
    // of convolutions reads: a region the code generator could not tile is closed before the
    // node that would make it so, unless the node has to share it (a region held open waits
    // for the readers of its concatenations and accumulators, nothing else).
    if (!current.nodes.empty() && !(held_open && MustJoin(id, current.nodes))) {
      std::set<std::string> grown = current.nodes;
      grown.insert(id);
      if (!HasTileSize(grown, order)) {
        regions.push_back(current);
        current.nodes.clear();
      }
    }
    current.nodes.insert(id);
    held_open = KeepsRegionOpen(id) || LeavesAccumulatorsBehind(id, current.nodes);
    if (held_open) continue;
    if (!ClosesRegion(id)) continue;
    regions.push_back(current);
    current.nodes.clear();
  }
  if (!current.nodes.empty()) regions.push_back(current);
  regions = WithoutCycles(regions);

  for (Region& region : regions) {
    for (const std::string& n : region.nodes) {
      for (const std::string& p : rel_.arguments.at(n)) {
        if (!IsConstant(p) && !region.nodes.count(p)) region.inputs.insert(p);
      }
      for (const std::string& consumer : rel_.consumers.at(n)) {
        if (region.nodes.count(consumer)) continue;
        region.outputs.insert(n);
        break;
      }
    }
  }

  for (const std::string& id : order) {
    if (!Is<ir::Var>(id)) continue;
    const Relations::NodeIds& consumers = rel_.consumers.at(id);
    if (consumers.size() != 1 || !Is<ir::OutputNode>(consumers[0])) continue;
    regions.push_back(Region{{id}, {id}, {}});
  }
  return BuildSubgraphs(regions, order);
}

bool Cutter::HasTileSize(const std::set<std::string>& nodes,
                         const std::vector<std::string>& order) {
  const auto known = tile_size_found_.find(nodes);
  if (known != tile_size_found_.end()) return known->second;
  Region region;
  region.nodes = nodes;
  for (const std::string& n : nodes) {
    for (const std::string& p : rel_.arguments.at(n)) {
      if (!IsConstant(p) && !nodes.count(p)) region.inputs.insert(p);
    }
    for (const std::string& consumer : rel_.consumers.at(n)) {
      if (nodes.count(consumer)) continue;
      region.outputs.insert(n);
      break;
    }
  }
  const std::vector<ir::InternalGraph> built = BuildSubgraphs({region}, order);
  const Relations relations(TopologicalSort(built.front()));
  const bool found = GetTileSize(relations, arch_, config_).has_value();
  tile_size_found_.emplace(nodes, found);
  return found;
}

std::vector<Cutter::Region> Cutter::WithoutCycles(const std::vector<Region>& regions) const {
  // The rearranged working order can put a reader of a concatenation before what its other
  // operands need, so consecutive stretches of it may read each other in a cycle.
  std::map<std::string, int32_t> node_region;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (const std::string& n : regions[r].nodes) node_region[n] = static_cast<int32_t>(r);
  }
  const std::map<std::string, int32_t> merged = MergeCyclicRegions(rel_, node_region);
  if (merged == node_region) return regions;
  std::vector<Region> result;
  std::map<int32_t, std::size_t> position;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (regions[r].nodes.empty()) continue;
    const int32_t into = merged.at(*regions[r].nodes.begin());
    const auto [at, fresh] = position.emplace(into, result.size());
    if (fresh) result.emplace_back();
    result[at->second].nodes.insert(regions[r].nodes.begin(), regions[r].nodes.end());
  }
  return result;
}

std::vector<ir::InternalGraph> Cutter::BuildSubgraphs(const std::vector<Region>& regions,
                                                      std::vector<std::string> order) {
  std::vector<ir::InternalGraph> subgraphs;
  subgraphs.reserve(regions.size());
  for (const Region& region : regions) {
    ir::InternalGraph subgraph;
    std::set<std::string> added;
    for (const std::string& id : order) {
      const ir::InternalNodeVariant& node = rel_.ops.at(id);
      if (region.inputs.count(id)) {
        if (node.is<ir::Var>()) {
          subgraph.operators.push_back(node);
        } else {
          subgraph.operators.emplace_back(ir::Var{node.Visit(GetTensor{})});
        }
        continue;
      }
      if (!region.nodes.count(id)) continue;
      for (const std::string& p : rel_.arguments.at(id)) {
        if (!IsConstant(p) || !added.insert(p).second) continue;
        subgraph.operators.push_back(rel_.ops.at(p));
      }
      if (added.insert(id).second) subgraph.operators.push_back(node);
    }
    ir::OutputNode outputs;
    for (const std::string& id : region.outputs) {
      outputs.outputs.push_back(rel_.ops.at(id).Visit(GetTensor{}));
    }
    subgraph.operators.emplace_back(std::move(outputs));
    subgraphs.push_back(std::move(subgraph));
  }
  return subgraphs;
}

namespace {

// Whether every node of `graph` comes after the nodes whose outputs it takes.
bool InDependencyOrder(const ir::InternalGraph& graph) {
  const Relations relations(graph);
  std::set<std::string> defined;
  for (const std::string& id : relations.op_ids) {
    for (const std::string& argument : relations.arguments.at(id)) {
      if (!defined.count(argument)) return false;
    }
    defined.insert(id);
  }
  return true;
}

}  // namespace

std::vector<ir::InternalGraph> Cutter::DoIt() {
  if (IsEmptySubgraph(graph_)) return {graph_};
  std::vector<ir::InternalGraph> subgraphs = Cut();
  // The working order moves the readers of a concatenation up to it and a convolution down
  // to its activation; where that puts a node before what it takes, its subgraph is sorted.
  for (ir::InternalGraph& subgraph : subgraphs) {
    if (!InDependencyOrder(subgraph)) subgraph = TopologicalSort(subgraph);
  }
  return TopologicalSort(subgraphs);
}

std::vector<ir::InternalGraph> PassCutGraphTopological(const ir::InternalGraph& graph,
                                                       const Arch& arch, const CCfg& config) {
  Cutter cutter(graph, config, arch);
  return cutter.DoIt();
}

}  // namespace nyra::compile
