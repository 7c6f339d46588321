// The default graph cutter: every node starts in a region of its own, regions are merged
// bottom-up while they fit one tile and stay acyclic, and each final region becomes a
// standalone subgraph linked to the others by tensor ids.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {

// Cuts one internal graph into regions. Nodes are known by their output tensor id; a
// region by the operator position of one of its nodes. Names are visited in byte-wise
// order and regions from the one whose first node comes last, so the result depends
// only on the graph.
class SubgraphCutter {
 public:
  struct Region {
    int32_t id = 0;
    std::set<std::string> nodes;
    // The nodes read by a node of another region (Vars and the OutputNode not counted).
    std::set<std::string> outputs;
  };
  using RegionMap = std::map<int32_t, Region>;

  // Every node other than a Var or the OutputNode gets the region of its position, and
  // each constant joins the region of its only consumer. Throws std::runtime_error for a
  // constant with another number of consumers, or whose only consumer is the graph output.
  SubgraphCutter(const ir::InternalGraph& graph, const Arch& arch, const CCfg& config);
  // The cutter keeps the architecture and the configuration by reference: temporaries would
  // end before it does.
  SubgraphCutter(const ir::InternalGraph& graph, Arch&& arch, const CCfg& config) = delete;
  SubgraphCutter(const ir::InternalGraph& graph, const Arch& arch, CCfg&& config) = delete;
  SubgraphCutter(const ir::InternalGraph& graph, Arch&& arch, CCfg&& config) = delete;

  // True when every data input that a constant does not produce and the node's own output
  // are at most max_height_ rows and max_width_ columns.
  bool NodeFitsInSingleTile(const std::string& node);

  // Relabels every node of `region_id` to `merge_into_id`; the ids must differ.
  void MergeRegion(int region_id, int merge_into_id);

  // The regions as they stand, and their ids in the operator order of their first nodes.
  std::tuple<RegionMap, std::vector<int32_t>> GetCurrentRegions();

  // One step of phase one (convolutions take their activations, concatenations and casts
  // their consumers); true when it merged.
  bool CutLoopIteration();

  // One step of phase two (fitting regions take fitting consumers unless a cycle between
  // regions would result, or the merged region would have no tile size or would read its
  // inputs three times over); true when it merged.
  bool CutLoopIterationPhase2();

  // Merges every set of regions that reach each other through their consumers into one, so
  // that the regions form a DAG; true when it merged. Phase one's merges have no cycle
  // condition: a convolution has to keep its activation, and a concatenation its readers.
  bool MergeCycles();

  // Marks in `visited` every region reachable from `start` along consumer edges.
  void BFS(const RegionMap& regions, int start, std::map<int, bool>& visited);

  // One subgraph per region in ascending id order, then one per graph input wired straight
  // to the graph output. The regions are not changed.
  std::vector<ir::InternalGraph> AssembleSubgraphs();

  const std::map<std::string, int32_t>& node_region() const { return node_region_; }

 private:
  bool IsVarOrOutput(const std::string& name) const;
  // The subgraph of `nodes`: a Var per tensor read from outside them, the nodes, and an
  // OutputNode of `outputs` followed by the graph outputs the nodes define.
  ir::InternalGraph BuildSubgraph(const std::set<std::string>& nodes,
                                  const std::set<std::string>& outputs);
  // Whether regions `a` and `b` together still have a tile size, by the search the code
  // generator runs, at which their tiles' input windows sum to less than three times the
  // area of their inputs (the cut optimiser's overlap limit); each node set is judged once.
  bool MergedRegionTilesWell(int32_t a, int32_t b);

  const Arch& arch_;
  const CCfg& config_;
  int32_t max_height_;
  int32_t max_width_;
  Relations rel_;
  std::vector<std::string> output_ids_;
  std::map<std::string, ir::Tensor> input_tensors_;
  std::map<std::string, int32_t> node_region_;
  std::map<std::set<std::string>, bool> tiles_well_;
};

// The default cutting pass: merges regions to their end, assembles them and returns the
// subgraphs, each sorted and the list in dependency order. Regions that would read each other
// in a cycle are merged after each phase, so the list always has a dependency order.
std::vector<ir::InternalGraph> PassCutGraph(const ir::InternalGraph& graph, const Arch& arch,
                                            const CCfg& config);

}  // namespace nyra::compile
