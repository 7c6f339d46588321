// Residual activation merge: the side absorbed, the fields taken from the add, the ActRegular
// and a Clip follower, kept followers, chained blocks, unfusable matches, the final order, and
// results within one step of the unmerged graph.
#include "virtual/pass_merge_act_residual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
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

const std::vector<std::int32_t> kShape{1, 8, 6, 6};

// conv "<id>_c" over `in` and its ActRegular `id` (Int8, full range, act_type 2).
ir::Tensor ActReg(Int8Net& net, const std::string& id, const ir::Tensor& in,
                  float in_scale = 0.001F, float out_scale = 0.05F, double slope = 0.0) {
  const ir::Tensor conv = net.Conv(id + "_c", in, 8, 3, 1, 0, -10, 10);
  std::vector<std::int32_t> bias(8);
  for (auto& v : bias) v = net.Uniform(-300, 300);
  ir::ActRegular act;
  act.input = conv;
  act.bias = net.I32(id + "_b", bias);
  act.input_scale = net.F32(id + "_is", std::vector<float>(8, in_scale));
  act.input_zero_point = net.I32(id + "_iz", {0});
  act.output_scale = net.F32(id + "_os", {out_scale});
  act.output_zero_point = net.I32(id + "_oz", {0});
  act.output = test::MakeTensor(id, kShape);
  act.clip_min = -128;
  act.clip_max = 127;
  act.negative_slope = slope;
  act.act_type = 2;
  act.scale_factor = 0.0;
  return net.Push(act);
}

// A copy of the ActResidual `id` of `g` (a default one when there is none).
ir::ActResidual ResidualOf(const ir::InternalGraph& g, const std::string& id) {
  const auto* node = Find<ir::ActResidual>(g, id);
  EXPECT_NE(node, nullptr) << id;
  return node != nullptr ? *node : ir::ActResidual{};
}

bool InDependencyOrder(const ir::InternalGraph& g) {
  const Relations rel(g);
  std::set<std::string> seen;
  for (const std::string& id : rel.op_ids) {
    const auto args = rel.arguments.find(id);
    if (args != rel.arguments.end()) {
      for (const std::string& arg : args->second) {
        if (seen.count(arg) == 0) return false;
      }
    }
    seen.insert(id);
  }
  return true;
}

TEST(PassMergeResidualActivation, LhsActRegularIsAbsorbed) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor s = net.MaxPool("s", x, 1, 1, 0);
  const ir::Tensor a = ActReg(net, "A", x, 0.001F, 0.05F, 0.25);
  const ir::Tensor sum = net.QAdd("sum", a, s, 0.05F, 0, 0.04F, 2, 0.1F, -1);
  net.Output({sum});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  const ir::ActResidual r = ResidualOf(g, "sum");
  EXPECT_EQ(r.input0.id, "A_c");
  EXPECT_EQ(r.bias0.id, "A_b");
  EXPECT_EQ(r.input0_scale.id, "A_is");
  EXPECT_EQ(r.input0_zero_point.id, "A_iz");
  EXPECT_EQ(r.input1.id, "s");
  EXPECT_EQ(r.input1_scale.id, "sum_rs");
  EXPECT_EQ(r.input1_zero_point.id, "sum_rz");
  EXPECT_EQ(r.output_scale.id, "sum_os");
  EXPECT_EQ(r.output_zero_point.id, "sum_oz");
  EXPECT_EQ(test::Bytes(r.output), test::Bytes(sum));
  EXPECT_EQ(r.clip_min, 0);
  EXPECT_EQ(r.clip_max, 0);
  EXPECT_EQ(r.negative_slope, 0.25);
  EXPECT_FALSE(r.add_before_act);
  EXPECT_EQ(r.act_type, 2);
  // The add, the ActRegular and the constants only they read are gone.
  EXPECT_EQ(Find<ir::ActRegular>(g, "A"), nullptr);
  for (const char* id : {"A_os", "A_oz", "sum_ls", "sum_lz"}) {
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, id), nullptr) << id;
    EXPECT_EQ(Find<ir::Int32VecConstant>(g, id), nullptr) << id;
  }
  EXPECT_TRUE(InDependencyOrder(g));
  EXPECT_THAT(g.GetOutputs(), ElementsAre("sum"));
}

TEST(PassMergeResidualActivation, SharedLhsMakesTheRhsTheAbsorbedSide) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor s = net.MaxPool("s", x, 1, 1, 0);
  const ir::Tensor a = ActReg(net, "A", x);
  const ir::Tensor sum = net.QAdd("sum", s, a, 0.05F, 1, 0.04F, 2, 0.1F, -1);
  const ir::Tensor other = net.MaxPool("other", s, 1, 1, 0);
  net.Output({sum, other});
  const ir::ActResidual r = ResidualOf(OnlyGraph(passMergeResidualActivation(net.Module())), "sum");
  EXPECT_EQ(r.input0.id, "A_c");
  EXPECT_EQ(r.input1.id, "s");
  EXPECT_EQ(r.input1_scale.id, "sum_ls");
  EXPECT_EQ(r.input1_zero_point.id, "sum_lz");
}

TEST(PassMergeResidualActivation, GraphInputOnTheLeftIsTheResidual) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  net.Output({net.QAdd("sum", x, a, 0.05F, 1, 0.04F, 2, 0.1F, -1)});
  const ir::ActResidual r = ResidualOf(OnlyGraph(passMergeResidualActivation(net.Module())), "sum");
  EXPECT_EQ(r.input0.id, "A_c");
  EXPECT_EQ(r.input1.id, "x");
}

TEST(PassMergeResidualActivation, ClipFollowerIsFused) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  const ir::Tensor sum = net.QAdd("sum", a, x, 0.05F, 1, 0.04F, 2, 0.1F, -1);
  const ir::Tensor clip = net.Clip("relu6", sum, 0.0F, 6.9F);
  net.Output({clip});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  const ir::ActResidual r = ResidualOf(g, "relu6");
  EXPECT_EQ(r.clip_min, 0);
  EXPECT_EQ(r.clip_max, 6);
  EXPECT_TRUE(r.add_before_act);
  EXPECT_EQ(test::Bytes(r.output), test::Bytes(clip));
  EXPECT_EQ(Find<ir::Clip>(g, "relu6"), nullptr);
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "sum"), nullptr);
}

TEST(PassMergeResidualActivation, ConvolutionFollowerStaysAndReadsTheResidual) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  const ir::Tensor sum = net.QAdd("sum", a, x, 0.05F, 1, 0.04F, 2, 0.1F, -1);
  const ir::Tensor next = net.Conv("next", sum, 8, 1, 0, 0);
  net.Output({next, sum});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  const ir::ActResidual r = ResidualOf(g, "sum");
  EXPECT_FALSE(r.add_before_act);
  EXPECT_EQ(r.clip_min, 0);
  ASSERT_NE(Find<ir::QuantizedConv2d>(g, "next"), nullptr);
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "next")->input.id, "sum");
  EXPECT_TRUE(InDependencyOrder(g));
}

TEST(PassMergeResidualActivation, TwoBlocksInARowFuseOneAfterTheOther) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a1 = ActReg(net, "A1", x);
  const ir::Tensor s1 = net.QAdd("s1", a1, x, 0.05F, 0, 0.04F, 0, 0.1F, 0);
  const ir::Tensor a2 = ActReg(net, "A2", s1);
  const ir::Tensor s2 = net.QAdd("s2", a2, s1, 0.05F, 0, 0.1F, 0, 0.1F, 0);
  net.Output({s2});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  EXPECT_EQ(ResidualOf(g, "s1").input1.id, "x");
  EXPECT_EQ(ResidualOf(g, "s2").input0.id, "A2_c");
  EXPECT_EQ(ResidualOf(g, "s2").input1.id, "s1");
  EXPECT_TRUE(InDependencyOrder(g));
  for (const auto& node : g.operators) EXPECT_FALSE(node.is<ir::QuantizedAdd>());
}

TEST(PassMergeResidualActivation, AddWithoutAnActRegularOperandStaysAndThePassEnds) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor y = net.Input("y", kShape);
  const ir::Tensor sum = net.QAdd("sum", x, y, 0.05F, 0, 0.04F, 0, 0.1F, 0);
  const ir::Tensor up = net.MaxPool("p", sum, 1, 1, 0);
  const ir::Tensor twice = net.QAdd("twice", up, up, 0.1F, 0, 0.1F, 0, 0.1F, 0);
  net.Output({net.Clip("k", twice, 0.0F, 6.0F)});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  EXPECT_NE(Find<ir::QuantizedAdd>(g, "sum"), nullptr);
  EXPECT_NE(Find<ir::QuantizedAdd>(g, "twice"), nullptr);
  EXPECT_NE(Find<ir::Clip>(g, "k"), nullptr);
  EXPECT_TRUE(InDependencyOrder(g));
}

TEST(PassMergeResidualActivation, AbsorbedActRegularReadElsewhereIsAnError) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  net.Output({net.QAdd("sum", x, a, 0.05F, 1, 0.04F, 2, 0.1F, -1), a});
  try {
    passMergeResidualActivation(net.Module());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Nodes are not preserved");
  }
}

TEST(ApplyTransform, ReportsWhetherItFusedSomething) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  net.Output({net.QAdd("sum", a, x, 0.05F, 1, 0.04F, 2, 0.1F, -1)});
  const OpTypePattern add{{OpIdx<ir::QuantizedAdd>()},
                          {AnyOp<ir::ActRegular, ir::Var>(), AnyOp<ir::ActRegular, ir::Var>()}};
  const auto [fused, graph] = ApplyTransform(net.graph(), add, false);
  EXPECT_TRUE(fused);
  EXPECT_NE(Find<ir::ActResidual>(graph, "sum"), nullptr);
  EXPECT_FALSE(ApplyTransform(graph, add, false).first);
}

// Random residual blocks: the merged graph stays within one step of the unmerged one wherever
// neither the activation nor the sum saturates.
class ResidualMergeKeepsResults : public ::testing::TestWithParam<unsigned> {};

TEST_P(ResidualMergeKeepsResults, WithinOneStep) {
  Int8Net net(GetParam());
  const ir::Tensor x = net.Input("x", kShape);
  // The fused block requantises the accumulator into the residual's scale and adds the residual
  // in the output scale, each term rounded; with the residual in the output scale the residual
  // term is exact, and the activation's own rounding (at most half of its step) stays within one
  // output step.
  const float act_scale = 0.02F + 0.02F * static_cast<float>(net.Uniform(0, 4));
  const ir::Tensor a = ActReg(net, "A", x, 0.0005F, act_scale);
  const ir::Tensor sum =
      net.QAdd("sum", a, x, act_scale, 0, 0.1F, net.Uniform(-3, 3), 0.1F, net.Uniform(-3, 3));
  net.Output({sum, a});
  // The unmerged ActRegular stays an output of the reference only.
  Int8Net merged_source = net;
  merged_source.graph().operators.pop_back();
  merged_source.Output({sum});
  const ir::InternalGraph merged = OnlyGraph(passMergeResidualActivation(merged_source.Module()));
  ASSERT_NE(Find<ir::ActResidual>(merged, "sum"), nullptr);
  const std::vector<std::int8_t> input = net.Random(8 * 6 * 6, -60, 60);
  const auto expected = test::RunQuantized(net.graph(), {input});
  const auto actual = test::RunQuantized(merged, {input}).at("sum");
  const std::vector<std::int64_t>& act = expected.at("A");
  const std::vector<std::int64_t>& want = expected.at("sum");
  int compared = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const bool saturated = act[i] <= -128 || act[i] >= 127 || want[i] <= -128 || want[i] >= 127;
    if (saturated) continue;
    ++compared;
    EXPECT_LE(std::abs(actual[i] - want[i]), 1) << i;
  }
  EXPECT_GT(compared, static_cast<int>(actual.size() / 2));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResidualMergeKeepsResults, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace nyra::compile
