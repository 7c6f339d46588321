// The topological cutter: one walk over the graph's operators, after moving convolutions
// next to their readers, gathers consecutive nodes into regions while they fit one tile.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/relations.h"

namespace nyra::compile {

// Lives for one cutting call; reads the graph and never changes it.
class Cutter {
 public:
  // All three sets are node ids in byte-wise order.
  struct Region {
    // Tensors read from graph inputs or other regions (never from constants).
    std::set<std::string> inputs;
    // Nodes read outside the region, the graph output included.
    std::set<std::string> outputs;
    // Nodes computed by the region: never a Var, a constant or the OutputNode.
    std::set<std::string> nodes;
  };

  // Reads the tile options max_tile_height and then max_tile_width; the limit of each
  // axis is the smaller of the option and the architecture's value.
  Cutter(const ir::InternalGraph& graph, const CCfg& config, const Arch& arch);

  // A graph that is only a Var fed to the OutputNode is returned whole; any other the
  // regions of Cut in dependency order.
  std::vector<ir::InternalGraph> DoIt();

  // The subgraphs of the walk's regions, then one per graph input fed only to the graph
  // output. Throws std::runtime_error for a convolution that reads a concatenation and
  // is not read by exactly one activation.
  std::vector<ir::InternalGraph> Cut();

  // One subgraph per region, in list order, with its Vars and nodes in `order` and each
  // constant copied in front of the first node that reads it.
  std::vector<ir::InternalGraph> BuildSubgraphs(const std::vector<Region>& regions,
                                                std::vector<std::string> order);

  // The node's output extents 2 and 3 (height and width of NCHW) are within the limits.
  bool FitsInOneTile(const std::string& id);
  bool IsConstant(const std::string& id);

 private:
  template <typename T>
  bool Is(const std::string& id) const {
    return rel_.ops.at(id).is<T>();
  }
  // The integer activations and their bf16 counterparts, which read a convolution from the
  // accumulators alike.
  bool IsActRegular(const std::string& id) const {
    return Is<ir::ActRegular>(id) || Is<ir::ActRegularBf16>(id);
  }
  bool IsActResidual(const std::string& id) const {
    return Is<ir::ActResidual>(id) || Is<ir::ActResidualBf16>(id);
  }
  bool ReadsAccumulators(const std::string& id) const {
    return IsActRegular(id) || IsActResidual(id);
  }
  // The node's producer at `position`, or nullptr when it has fewer.
  const std::string* Producer(const std::string& id, std::size_t position) const;
  // A convolution whose data input comes from a concatenation.
  bool IsConvAfterConcat(const std::string* id) const;
  // A convolution or a transposed convolution, integer or bf16: its result stays in the
  // accumulators for the activation that reads it.
  bool IsAccumulating(const std::string& id) const;
  bool KeepsRegionOpen(const std::string& id) const;
  // Whether `id` has to join `region`: it reads a concatenation or the accumulators of a
  // convolution there, or a convolution there still waits for a reader.
  bool MustJoin(const std::string& id, const std::set<std::string>& region) const;
  // Whether the activation `id` reads a convolution whose accumulators another activation,
  // not yet in `region`, still has to read.
  bool LeavesAccumulatorsBehind(const std::string& id, const std::set<std::string>& region) const;
  bool ClosesRegion(const std::string& id);
  std::vector<std::string> WorkingOrder() const;
  // The walk's regions with every set of regions that read each other in a cycle merged
  // into the first of them; the list keeps the order of the first member of each.
  std::vector<Region> WithoutCycles(const std::vector<Region>& regions) const;
  // Whether the subgraph of `nodes` has a tile size, by the search the code generator runs;
  // each node set is judged once.
  bool HasTileSize(const std::set<std::string>& nodes, const std::vector<std::string>& order);

  const ir::InternalGraph& graph_;
  Relations rel_;
  const CCfg& config_;
  const Arch& arch_;
  std::map<std::set<std::string>, bool> tile_size_found_;
  int32_t max_height_;
  int32_t max_width_;
};

// The cutting pass of the topological cutting type.
std::vector<ir::InternalGraph> PassCutGraphTopological(const ir::InternalGraph& graph,
                                                       const Arch& arch, const CCfg& config);

}  // namespace nyra::compile
