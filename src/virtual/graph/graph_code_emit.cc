// Facts about compiled subgraphs.
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {

bool IsEmptySubgraph(const ir::InternalGraph& graph) {
  return graph.operators.size() == 2 && graph.operators[0].is<ir::Var>() &&
         graph.operators[1].is<ir::OutputNode>();
}

}  // namespace nyra::compile
