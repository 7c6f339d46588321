// Strongly connected sets of regions, found by Tarjan's algorithm on the region graph.
#include "virtual/graph/region_cycles.h"

#include <algorithm>
#include <set>
#include <vector>

namespace nyra::compile {

// Lifts the node-level consumers to a graph between regions, finds its strongly connected sets and
// renames each region to the smallest id in its set. A region on no cycle keeps its id, and the
// relabelled regions form no cycle.
std::map<std::string, std::int32_t> MergeCyclicRegions(
    const Relations& relations, std::map<std::string, std::int32_t> node_region) {
  std::map<std::int32_t, std::set<std::int32_t>> edges;
  for (const auto& [name, region] : node_region) {
    // Gives a region without successors an entry too; the `at` lookups below rely on it.
    edges[region];
    const auto consumers = relations.consumers.find(name);
    if (consumers == relations.consumers.end()) continue;
    for (const std::string& consumer : consumers->second) {
      const auto to = node_region.find(consumer);
      // Consumers that have no region, and edges inside one region, cannot join two regions.
      if (to == node_region.end() || to->second == region) continue;
      edges[region].insert(to->second);
    }
  }

  // Iterative Tarjan: regions in ascending id order, successors in ascending order, so the
  // result does not depend on anything but the cut.
  std::map<std::int32_t, std::int32_t> index, low, merged_into;
  std::vector<std::int32_t> stack;
  std::set<std::int32_t> on_stack;
  std::int32_t next_index = 0;
  struct Frame {
    std::int32_t region;
    // Points into `edges`, which must not change during the search.
    std::set<std::int32_t>::const_iterator next;
  };
  for (const auto& [start, unused] : edges) {
    if (index.contains(start)) continue;
    std::vector<Frame> frames{{start, edges.at(start).begin()}};
    index[start] = low[start] = next_index++;
    stack.push_back(start);
    on_stack.insert(start);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next != edges.at(top.region).end()) {
        // Advanced before the push below, which may move the frames and leave `top` dangling.
        const std::int32_t to = *top.next++;
        if (!index.contains(to)) {
          index[to] = low[to] = next_index++;
          stack.push_back(to);
          on_stack.insert(to);
          // A visited region that is off the stack belongs to a finished set and must not lower
          // this one.
          frames.push_back({to, edges.at(to).begin()});
        } else if (on_stack.contains(to)) {
          low[top.region] = std::min(low[top.region], index[to]);
        }
        continue;
      }
      // Copied because the pop ends the life of `top`.
      const std::int32_t done = top.region;
      frames.pop_back();
      if (!frames.empty()) {
        low[frames.back().region] = std::min(low[frames.back().region], low[done]);
      }
      // For 1->2, 2->3, 3->2 the indices are 0, 1, 2. Region 3 gets low 1 and waits; region 2 has
      // low 1 equal to its index, so it pops 3 and 2, and both become 2.
      if (low[done] != index[done]) continue;
      std::vector<std::int32_t> members;
      std::int32_t member = 0;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack.erase(member);
        members.push_back(member);
      } while (member != done);
      const std::int32_t smallest = *std::min_element(members.begin(), members.end());
      for (const std::int32_t m : members) merged_into[m] = smallest;
    }
  }
  for (auto& [name, region] : node_region) region = merged_into.at(region);
  return node_region;
}

}  // namespace nyra::compile
