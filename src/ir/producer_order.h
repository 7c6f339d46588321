// Dependency order of a graph whose rewrite appended some nodes before their producers.
#pragma once

#include "ir/graph.h"

namespace nyra::quantizer {

// The graph with every node after the producers of its inputs (data and quantisation-parameter
// tensors), by a stable sort: a node moves only when a producer of its inputs comes after it, and
// nodes already in order keep their relative order. No node is dropped: inputs that no node
// produces impose nothing, and nodes on a cycle keep their old order after all the others. The
// quantisation map and the name counter are kept. The graph must hold no empty node.
ir::InternalGraph SortProducersFirst(const ir::InternalGraph& graph);

}  // namespace nyra::quantizer
