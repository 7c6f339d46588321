// Per-subgraph queries of the subgraph code emission.
#pragma once

#include <utility>

#include "ir/graph.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {

// The byte range [first, end) of the packed parameter buffer that the blobs of the
// subgraph's nodes occupy when they lie next to each other: first is the smallest offset of
// a non-Var node with a record, end is first plus the sum of their sizes. (-1, -1) when those
// blobs hold no bytes. The subgraph index takes no part. Throws std::runtime_error when the
// end would not fit in 32 bits.
std::pair<int, int> FindParamOffsets(int subgraph_index, const ir::InternalGraph& subgraph,
                                     const NodeParameterMap& params);

// True exactly when the subgraph is a function input handed straight to a function output:
// two operators, a Var followed by the OutputNode.
bool IsEmptySubgraph(const ir::InternalGraph& graph);

}  // namespace nyra::compile
