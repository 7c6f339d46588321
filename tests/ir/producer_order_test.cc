// The stable dependency sort: nodes move only past the producers they read.
#include "ir/producer_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quantizer/quantizer_graphs.h"

namespace nyra::quantizer {
namespace {

using nyra::test::Ids;
using test::GraphBuilder;

ir::Tensor T(const std::string& id) { return nyra::test::MakeTensor(id); }

// The builder order is x, late, free, c, later. Since late reads c, it waits until c is out and
// then follows it directly, ahead of later, while free depends only on x and keeps its place
// before c.
TEST(SortProducersFirst, MovesOnlyNodesWhoseProducerComesLater) {
  GraphBuilder b;
  b.Var("x");
  b.Relu("late", T("c"));  // reads c, made two nodes later
  b.Relu("free", T("x"));
  b.Relu("c", T("x"));
  b.Relu("later", T("late"));
  b.Output({T("later"), T("free")});
  // The counter and the quantisation parameters are not nodes, so these two values check that the
  // sort carries them over to the graph it returns.
  b.graph().name_counter = 9;
  b.graph().quantization_params["x"] = {{0.5f, 1}};
  const ir::InternalGraph sorted = SortProducersFirst(b.graph());
  EXPECT_EQ(Ids(sorted),
            (std::vector<std::string>{"x", "free", "c", "late", "later", "GraphOutputs"}));
  EXPECT_EQ(sorted.name_counter, 9);
  EXPECT_EQ(sorted.quantization_params.size(), 1u);
}

TEST(SortProducersFirst, KeepsAnOrderedGraphAndEveryNode) {
  GraphBuilder ordered;
  ordered.Var("x");
  ordered.Relu("a", T("x"));
  ordered.Relu("b", T("missing"));  // no producer: no constraint
  ordered.Relu("c", T("a"));
  ordered.Output({T("c"), T("b")});
  EXPECT_EQ(Ids(SortProducersFirst(ordered.graph())), Ids(ordered.graph()));

  GraphBuilder cyclic;
  cyclic.Var("x");
  cyclic.Relu("p", T("q"));
  cyclic.Relu("q", T("p"));
  cyclic.Relu("s", T("x"));
  cyclic.Output({T("s")});
  // Neither p nor q can ever become ready, so they go last in their original order, even after
  // GraphOutputs, instead of being dropped.
  EXPECT_EQ(Ids(SortProducersFirst(cyclic.graph())),
            (std::vector<std::string>{"x", "s", "GraphOutputs", "p", "q"}));
}

}  // namespace
}  // namespace nyra::quantizer
