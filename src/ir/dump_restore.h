// Saved IR graph files: the bare libnop encoding of one external Graph, read back in
// the current form or upgraded from the previous one-member form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nop/structure.h>

#include "ir/graph.h"
#include "ir/node_variant.h"

namespace nyra::ir {

namespace backwards_comp {

// A graph form of an earlier file version that knows how to become the current Graph.
class NyraGraphUpgrader {
 public:
  virtual ~NyraGraphUpgrader() = default;
  virtual Graph UpgradeToCurrVersion() = 0;
};

// The previous file form: the node list alone, without a quantisation map.
class _GraphV0 : public NyraGraphUpgrader {
 public:
  std::vector<NodeVariant> operators;

  // The same nodes, an empty quantisation map and a zero counter.
  Graph UpgradeToCurrVersion() override;

  NOP_STRUCTURE(_GraphV0, operators);
};

}  // namespace backwards_comp

// One attempt to read the file at `path` as the libnop encoding of a T (Graph or
// _GraphV0). Empty when the file cannot be opened or does not hold a complete T at its
// start; bytes after it are not examined. Nothing is logged.
template <typename T>
std::optional<T> _TryRestore(const std::string& path);

// Reads a saved IR graph: the current form first, else the previous form, upgraded.
// Throws std::runtime_error "Error: Deserialization: Invalid graph load from '<path>'"
// when neither form reads, also for missing, damaged and truncated files.
Graph RestoreFunc(const std::string& path);

// Writes `graph` to `path` in the current form. Throws std::runtime_error naming the
// path when the file cannot be written.
void DumpFunc(const Graph& graph, const std::string& path);

}  // namespace nyra::ir
