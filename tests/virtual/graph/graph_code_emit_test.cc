// The empty-subgraph test: a function input handed straight to a function output.
#include "virtual/graph/graph_code_emit.h"

#include <string>

#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"

namespace nyra::compile {
namespace {

using test::T;

template <typename... Nodes>
ir::InternalGraph Graph(const Nodes&... nodes) {
  ir::InternalGraph graph;
  (graph.operators.emplace_back(nodes), ...);
  return graph;
}

TEST(IsEmptySubgraph, OnlyAVarFollowedByTheOutputNode) {
  struct Case {
    const char* name;
    ir::InternalGraph graph;
    bool empty;
  };
  const ir::Var x{T("x")};
  const Case cases[] = {
      {"VarThenOutput", Graph(x, ir::OutputNode{{T("x")}}), true},
      {"VarThenOutputListingNothing", Graph(x, ir::OutputNode{}), true},
      {"OutputThenVar", Graph(ir::OutputNode{{T("x")}}, x), false},
      {"ConstantThenOutput", Graph(ir::Int32VecConstant{{1}, T("k")}, ir::OutputNode{{T("k")}}),
       false},
      {"ThreeOperators", Graph(x, ir::ReLU{T("x"), T("r")}, ir::OutputNode{{T("r")}}), false},
      {"VarOnly", Graph(x), false},
      {"Nothing", Graph(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmptySubgraph(c.graph), c.empty) << c.name;
}

}  // namespace
}  // namespace nyra::compile
