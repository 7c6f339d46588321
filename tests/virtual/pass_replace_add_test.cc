// Add replacement: the BiasAdd made of a requantised AddOp, what is left alone, and the error
// for an addition read elsewhere.
#include "virtual/pass_replace_add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::OnlyGraph;
using ::testing::ElementsAre;

const std::vector<std::int32_t> kShape{1, 4, 2, 2};

// x (Int32) and a constant c added, in `swap` order, and requantised.
Int8Net AddRequantize(bool swap) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape, ir::DataType::Int32);
  const ir::Tensor c = net.I32("c", {1, 2, 3, 4});
  const ir::Tensor sum = net.Push(
      ir::AddOp{.lhs = swap ? c : x, .rhs = swap ? x : c, .output = Int8Net::Like(x, "sum")});
  const ir::Tensor r = net.Requantize("r", sum, {0.5F}, 0, 0.25F, 0, ir::DataType::Int8);
  net.Output({r});
  return net;
}

TEST(PassReplaceAdd, RequantisedAddBecomesABiasAdd) {
  for (const bool swap : {false, true}) {
    const ir::InternalGraph g = OnlyGraph(PassReplaceAdd(AddRequantize(swap).Module()));
    EXPECT_EQ(Find<ir::AddOp>(g, "sum"), nullptr);
    const auto* bias_add = Find<ir::BiasAdd>(g, "sum_replaced");
    ASSERT_NE(bias_add, nullptr);
    EXPECT_EQ(bias_add->data.id, swap ? "c" : "x");
    EXPECT_EQ(bias_add->bias.id, swap ? "x" : "c");
    EXPECT_EQ(bias_add->output.type, ir::DataType::Int32);
    EXPECT_EQ(test::Bytes(bias_add->output.shape),
              test::Bytes(test::MakeTensor("x", kShape).shape));
    const auto* r = Find<ir::Requantize>(g, "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->input.id, "sum_replaced");
    EXPECT_EQ(r->input_scale.id, "r_ris");
    EXPECT_EQ(r->output.id, "r");
    EXPECT_THAT(Ids(g), ElementsAre("x", "c", "r_ris", "r_riz", "r_ros", "r_roz", "sum_replaced",
                                    "r", "GraphOutputs"));
  }
}

TEST(PassReplaceAdd, TwoAdditionsAreReplacedInOneSweep) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape, ir::DataType::Int32);
  std::vector<ir::Tensor> outputs;
  for (const std::string id : {"1", "2"}) {
    const ir::Tensor sum =
        net.Push(ir::AddOp{.lhs = x, .rhs = x, .output = Int8Net::Like(x, "s" + id)});
    outputs.push_back(net.Requantize("r" + id, sum, {0.5F}, 0, 0.25F, 0, ir::DataType::Int8));
  }
  net.Output(outputs);
  const ir::InternalGraph g = OnlyGraph(PassReplaceAdd(net.Module()));
  EXPECT_NE(Find<ir::BiasAdd>(g, "s1_replaced"), nullptr);
  EXPECT_NE(Find<ir::BiasAdd>(g, "s2_replaced"), nullptr);
}

TEST(PassReplaceAdd, OtherProducersAndUnrequantisedAddsStay) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor q = net.QAdd("q", x, x, 0.5F, 0, 0.5F, 0, 0.5F, 0);
  const ir::Tensor rq = net.Requantize("rq", q, {0.5F}, 0, 0.25F, 0, ir::DataType::Int8);
  const ir::Tensor plain = net.Push(ir::AddOp{.lhs = x, .rhs = x, .output = Int8Net::Like(x, "a")});
  net.Output({rq, plain});
  const ir::InternalModule mod = net.Module();
  EXPECT_EQ(test::Bytes(PassReplaceAdd(mod)), test::Bytes(mod));
}

TEST(PassReplaceAdd, AddReadElsewhereIsAnError) {
  Int8Net net = AddRequantize(false);
  net.graph().operators.pop_back();
  net.Output({test::MakeTensor("r", kShape), test::MakeTensor("sum", kShape)});
  try {
    PassReplaceAdd(net.Module());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Nodes are not preserved");
  }
}

}  // namespace
}  // namespace nyra::compile
