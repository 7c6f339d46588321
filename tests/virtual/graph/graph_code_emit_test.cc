// The empty-subgraph test, the comparison of subgraphs by the ids they produce, and the dump of
// a cut.
#include "virtual/graph/graph_code_emit.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"

namespace nyra::compile {
namespace {

using test::T;

// The comma fold appends the nodes from left to right, so argument order is operator order;
// without arguments the graph stays empty.
template <typename... Nodes>
ir::InternalGraph Graph(const Nodes&... nodes) {
  ir::InternalGraph graph;
  (graph.operators.emplace_back(nodes), ...);
  return graph;
}

// Position and number both matter: exactly two operators, the Var first. What the output node
// lists plays no part.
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

TEST(CompareSubgraphs, ByProducedIdsAndOutputList) {
  const ir::Var x{T("x")};
  const ir::ReLU r{T("x"), T("r")};
  // Produces the same id as the ReLU above, so swapping one for the other changes the node kind
  // but not the produced ids.
  const ir::Cast c{T("x"), T("r")};
  struct Case {
    const char* name;
    ir::InternalGraph a;
    ir::InternalGraph b;
    bool equal;
  };
  // Order counts among the nodes and in the output list. Two identical graphs without an output
  // node still compare unequal, as do two empty ones, so a graph is not always equal to itself.
  const Case cases[] = {
      {"KindsDiffer", Graph(x, r, ir::OutputNode{{T("r")}}), Graph(x, c, ir::OutputNode{{T("r")}}),
       true},
      {"NodesSwapped", Graph(x, r, ir::OutputNode{{T("r")}}), Graph(r, x, ir::OutputNode{{T("r")}}),
       false},
      {"OutputsReordered", Graph(x, r, ir::OutputNode{{T("r"), T("x")}}),
       Graph(x, r, ir::OutputNode{{T("x"), T("r")}}), false},
      {"OutputListLonger", Graph(x, r, ir::OutputNode{{T("r")}}),
       Graph(x, r, ir::OutputNode{{T("r"), T("x")}}), false},
      {"SizesDiffer", Graph(x, ir::OutputNode{{T("x")}}), Graph(x, r, ir::OutputNode{{T("x")}}),
       false},
      {"NoOutputNode", Graph(x, r), Graph(x, r), false},
      {"Nothing", Graph(), Graph(), false},
  };
  for (const Case& k : cases) EXPECT_EQ(CompareSubgraphs(k.a, k.b), k.equal) << k.name;
}

TEST(DumpSubgraphs, FunctionsInNameOrder) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("nyra_dump_subgraphs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The dump lands in the current directory, which is shared by the whole process, so the old one
  // is saved here and restored before the temporary directory is removed.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::vector<ir::InternalGraph> subgraphs;
  // Twelve subgraphs are needed to tell the orders apart: with the numbers 0 to 9 alone, name
  // order and numeric order agree.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "t" + std::to_string(i);
    subgraphs.push_back(
        Graph(ir::Var{T(id)}, ir::ReLU{T(id), T(id + "r")}, ir::OutputNode{{T(id + "r")}}));
  }
  DumpSubgraphs(subgraphs, "cut");
  std::ifstream file(dir / "cut.dot");
  std::stringstream text;
  text << file.rdbuf();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  std::vector<std::string> order;
  std::istringstream lines(text.str());
  const std::string prefix = "subgraph cluster_sub_";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + prefix.size());
    // Keeps the leading digits only, so a tail such as "10 {" gives "10". If nothing follows the
    // digits, the search returns npos and the whole tail is kept.
    order.push_back(name.substr(0, name.find_first_not_of("0123456789")));
  }
  // Names compare as text, which puts "10" and "11" between "1" and "2".
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7",
                                             "8", "9"}));
}

}  // namespace
}  // namespace nyra::compile
