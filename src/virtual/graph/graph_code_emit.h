// Facts about compiled subgraphs shared by the cutters, the cut optimiser and the
// subgraph compiler.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// True exactly when the subgraph is a function input handed straight to a function
// output: two operators, a Var followed by the OutputNode.
bool IsEmptySubgraph(const ir::InternalGraph& graph);

}  // namespace nyra::compile
