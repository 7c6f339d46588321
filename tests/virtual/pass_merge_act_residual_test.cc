// Residual activation merge: the side absorbed, the fields taken from the add, the ActRegular
// and a Clip follower, kept followers, chained blocks, unfusable matches, the final order, and
// results within one step of the unmerged graph.
#include "virtual/pass_merge_act_residual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"
#include "virtual/pass_merge_act_regular.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::OnlyGraph;
using ::testing::ElementsAre;

const std::vector<std::int32_t> kShape{1, 8, 6, 6};

// conv "<id>_c" over `in` and its ActRegular `id` (Int8, full range, act_type 2; with `relu`
// clipped to 0..127, a ReLU).
// The ActRegular `id` over the accumulators `conv` (another reader's convolution, say).
ir::Tensor ActRegOver(Int8Net& net, const std::string& id, const ir::Tensor& conv,
                      float in_scale = 0.001F, float out_scale = 0.05F, double slope = 0.0,
                      bool relu = false) {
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
  act.clip_min = relu ? 0 : -128;
  act.clip_max = 127;
  act.negative_slope = slope;
  act.act_type = 2;
  act.scale_factor = 0.0;
  return net.Push(act);
}

ir::Tensor ActReg(Int8Net& net, const std::string& id, const ir::Tensor& in,
                  float in_scale = 0.001F, float out_scale = 0.05F, double slope = 0.0,
                  bool relu = false) {
  const ir::Tensor conv = net.Conv(id + "_c", in, 8, 3, 1, 0, -10, 10);
  return ActRegOver(net, id, conv, in_scale, out_scale, slope, relu);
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

// The block skips the branch's own output levels, so a branch whose lowest level stands for 0
// keeps its ReLU only through the block's clip: its upper bound moves into levels of the sum.
// A leaky branch clipped so is a ReLU: its slope scaled only values that saturated to 0, and the
// activation unit, which holds one activation type, would apply the slope instead of the clip.
TEST(PassMergeResidualActivation, BranchReLUIsCarriedIntoTheBlock) {
  const struct {
    const char* name;
    ir::DataType type;
    std::int32_t clip_min, clip_max;
    double slope;
    bool carried;
    std::int32_t want_max;
    double want_slope;
  } cases[] = {
      // 127 levels of 0.05 are 63.5 levels of 0.1, from the sum's zero point -1.
      {"Int8Clip", ir::DataType::Int8, 0, 127, 0.0, true, 63, 0.0},
      // The calibration road's ReLU: UInt8 with zero point 0 and the type's full range.
      {"UInt8Range", ir::DataType::UInt8, 0, 255, 0.0, true, 127, 0.0},
      {"Int8Range", ir::DataType::Int8, -128, 127, 0.0, false, 0, 0.0},
      {"Int8Clip6", ir::DataType::Int8, 0, 120, 0.0, true, 59, 0.0},
      // The calibration road's leaky ReLU whose range held no negative value.
      {"LeakyUInt8Range", ir::DataType::UInt8, 0, 255, 0.1, true, 127, 0.0},
      {"LeakyInt8Clip", ir::DataType::Int8, 0, 127, 0.1, true, 63, 0.0},
      {"LeakyInt8Range", ir::DataType::Int8, -128, 127, 0.1, false, 0, 0.1},
  };
  for (const auto& c : cases) {
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    ir::Tensor a = ActReg(net, "A", x, 0.001F, 0.05F, c.slope);
    auto& act = *net.graph().operators.back().get<ir::ActRegular>();
    act.output.type = c.type;
    act.clip_min = c.clip_min;
    act.clip_max = c.clip_max;
    a.type = c.type;
    net.Output({net.QAdd("sum", a, x, 0.05F, 0, 0.04F, 2, 0.1F, -1)});
    const ir::ActResidual r =
        ResidualOf(OnlyGraph(passMergeResidualActivation(net.Module())), "sum");
    EXPECT_EQ(r.clip_min, c.carried ? -1 : 0) << c.name;
    EXPECT_EQ(r.clip_max, c.want_max) << c.name;
    EXPECT_EQ(r.negative_slope, c.want_slope) << c.name;
    EXPECT_FALSE(r.add_before_act) << c.name;
  }
}

// A Clip after the sum that only repeats the output type's range is taken in with the branch's
// clip; one that clips further cannot share the block's one clip with the branch.
TEST(PassMergeResidualActivation, ClipAfterAReLUBranchIsFusedOnlyWhenItAddsNothing) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x, 0.001F, 0.05F, 0.0, true);
  const ir::Tensor sum = net.QAdd("sum", a, x, 0.05F, 0, 0.04F, 2, 0.1F, -1);
  Int8Net narrow = net;
  net.Output({net.Clip("range", sum, -128.0F, 127.0F)});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  const ir::ActResidual r = ResidualOf(g, "range");
  EXPECT_EQ(r.clip_min, -1);
  EXPECT_EQ(r.clip_max, 63);
  EXPECT_FALSE(r.add_before_act);
  EXPECT_EQ(Find<ir::Clip>(g, "range"), nullptr);

  // A Clip that clips further: the branch keeps its clip in a block of its own, and the sum's
  // block reads the finer input through an identity convolution, the branch as its residual,
  // and takes the Clip.
  narrow.Output({narrow.Clip("relu6", sum, 0.0F, 60.0F)});
  const ir::InternalGraph two = OnlyGraph(passMergeResidualActivation(narrow.Module()));
  ASSERT_NE(Find<ir::ActRegular>(two, "A"), nullptr);
  EXPECT_EQ(Find<ir::ActRegular>(two, "A")->clip_min, 0);
  const ir::ActResidual own = ResidualOf(two, "relu6");
  EXPECT_EQ(own.input0.id, "fake_conv_x_relu6_block_out");
  EXPECT_EQ(own.input1.id, "A");
  EXPECT_EQ(own.clip_min, 0);
  EXPECT_EQ(own.clip_max, 60);
  EXPECT_TRUE(own.add_before_act);
  EXPECT_EQ(Find<ir::Clip>(two, "relu6"), nullptr);
  EXPECT_TRUE(InDependencyOrder(two));
}

// A branch with an activation of its own (a hard swish of either generation, a leaky slope)
// keeps it before the sum: a Clip after the sum that repeats the output type's range is taken in
// as the block's saturation, one that clips further cannot share the block's one activation
// (relu(hswish(conv(x)) + x) was computed as hswish(conv(x) + x)), so the branch keeps a block
// of its own and the sum's block, of no activation of its own, takes the Clip.
TEST(PassMergeResidualActivation, BranchActivationStaysBeforeTheSum) {
  const struct {
    const char* name;
    std::int32_t act_type;
    double slope;
    float clip_min, clip_max;
    bool own_block;
    std::int32_t block_code;
  } cases[] = {
      {"GenericHardSwish", 7, 0.0, -128.0F, 127.0F, false, 7},
      {"FirstGenerationHardSwish", 1, 0.0, -128.0F, 127.0F, false, 1},
      {"Leaky", 2, 0.1, -128.0F, 127.0F, false, 2},
      {"LeakyPastTheRange", 2, 0.1, -200.0F, 300.0F, false, 2},
      {"LeakyUnderAReLU", 2, 0.1, -1.0F, 127.0F, true, 2},
      {"HardSwishUnderAReLU6", 7, 0.0, -128.0F, 60.0F, true, 2},
      {"FirstGenerationHardSwishUnderAReLU", 1, 0.0, 0.0F, 127.0F, true, 0},
      {"FirstGenerationLeakyUnderAReLU", 0, 0.1, 0.0F, 127.0F, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    const ir::Tensor a = ActReg(net, "A", x, 0.001F, 0.05F, c.slope);
    net.graph().operators.back().get<ir::ActRegular>()->act_type = c.act_type;
    const ir::Tensor sum = net.QAdd("sum", a, x, 0.05F, 0, 0.04F, 2, 0.1F, -1);
    const ir::Tensor clip = net.Clip("relu", sum, c.clip_min, c.clip_max);
    net.Output({clip});
    const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
    const ir::ActResidual r = ResidualOf(g, "relu");
    EXPECT_EQ(r.act_type, c.block_code);
    EXPECT_EQ(test::Bytes(r.output), test::Bytes(clip));
    EXPECT_EQ(Find<ir::Clip>(g, "relu"), nullptr);
    if (c.own_block) {
      const ir::ActRegular* branch = Find<ir::ActRegular>(g, "A");
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(branch->act_type, c.act_type);
      EXPECT_EQ(branch->negative_slope, c.slope);
      // The input is the finer operand: the block reads it through the identity.
      EXPECT_EQ(r.input0.id, "fake_conv_x_relu_block_out");
      EXPECT_EQ(r.input1.id, "A");
      EXPECT_EQ(r.negative_slope, 0.0);
      EXPECT_EQ(r.clip_min, static_cast<std::int32_t>(c.clip_min));
      EXPECT_EQ(r.clip_max, static_cast<std::int32_t>(c.clip_max));
      EXPECT_TRUE(r.add_before_act);
      continue;
    }
    EXPECT_EQ(Find<ir::ActRegular>(g, "A"), nullptr);
    EXPECT_EQ(r.negative_slope, c.slope);
    EXPECT_EQ(r.clip_min, 0);
    EXPECT_EQ(r.clip_max, 0);
    EXPECT_FALSE(r.add_before_act);
  }
}

// The merged leaky branch under a Clip of the type's range gives the unmerged graph's result
// within one step wherever nothing saturates.
TEST(PassMergeResidualActivation, LeakyBranchUnderATypeRangeClipKeepsResults) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Int8Net net(seed);
    const ir::Tensor x = net.Input("x", kShape);
    const ir::Tensor a = ActReg(net, "A", x, 0.0005F, 0.04F, 0.1);
    const ir::Tensor sum = net.QAdd("sum", a, x, 0.04F, 0, 0.1F, 1, 0.1F, -2);
    const ir::Tensor clip = net.Clip("relu", sum, -128.0F, 127.0F);
    net.Output({clip, a});
    Int8Net merged_source = net;
    merged_source.graph().operators.pop_back();
    merged_source.Output({clip});
    const ir::InternalGraph merged = OnlyGraph(passMergeResidualActivation(merged_source.Module()));
    ASSERT_NE(Find<ir::ActResidual>(merged, "relu"), nullptr);
    const std::vector<std::int8_t> input = net.Random(8 * 6 * 6, -60, 60);
    const auto expected = test::RunQuantized(net.graph(), {input});
    const auto actual = test::RunQuantized(merged, {input}).at("relu");
    const std::vector<std::int64_t>& act = expected.at("A");
    const std::vector<std::int64_t>& want = expected.at("relu");
    int compared = 0, negative = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (act[i] <= -128 || act[i] >= 127 || want[i] <= -128 || want[i] >= 127) continue;
      ++compared;
      negative += act[i] < 0;
      EXPECT_LE(std::abs(actual[i] - want[i]), 1) << i;
    }
    EXPECT_GT(compared, static_cast<int>(actual.size() / 2));
    EXPECT_GT(negative, 0);
  }
}

// The residual fix's identity chain over an operand of zero point 0 clips to the type's range
// at 0 as a ReLU does, but maps every level to itself: a Clip after the sum is the block's one
// clip (a relu(conv_relu(x) + x) whose branch is read beside the sum was refused).
TEST(PassMergeResidualActivation, ClipAfterAnIdentityChainIsTheBlocksClip) {
  for (const char* id : {"fake_conv_s_0_cast", "A"}) {
    SCOPED_TRACE(id);
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    ir::Tensor a = ActReg(net, id, x, 0.05F, 0.05F);
    auto& act = *net.graph().operators.back().get<ir::ActRegular>();
    act.output.type = ir::DataType::UInt8;
    act.clip_min = 0;
    act.clip_max = 255;
    a.type = ir::DataType::UInt8;
    const ir::Tensor sum = net.QAdd("sum", a, x, 0.05F, 0, 0.04F, 2, 0.1F, 3);
    net.Output({net.Clip("relu", sum, 3.0F, 60.0F)});
    const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
    const ir::ActResidual r = ResidualOf(g, "relu");
    // A convolution's branch of the same levels clips at 0: it keeps a block of its own, and
    // the finer input is read through an identity.
    EXPECT_EQ(r.input0.id,
              std::string(id) == "A" ? "fake_conv_x_relu_block_out" : "fake_conv_s_0_cast_c");
    EXPECT_EQ(r.clip_min, 3);
    EXPECT_EQ(r.clip_max, 60);
    EXPECT_TRUE(r.add_before_act);
  }
}

void SetConstant(Int8Net& net, const std::string& id, std::int32_t value) {
  for (auto& node : net.graph().operators) {
    if (auto* constant = node.get<ir::Int32VecConstant>(); constant && constant->output.id == id) {
      constant->values = {value};
    }
  }
}

template <typename Constant>
const Constant* ConstantOf(const ir::InternalGraph& g, const std::string& id) {
  for (const auto& node : g.operators) {
    if (const auto* constant = node.get<Constant>(); constant && constant->output.id == id) {
      return constant;
    }
  }
  return nullptr;
}

// A branch whose activation cannot share the block with the Clip after the sum: the other
// operand's ActRegular is absorbed where it can take the Clip; else the branch keeps its block
// and the sum's block reads the branch's levels, less its zero point, through an identity
// convolution of input zero point 0 — or the other operand's, where the branch's scale is the
// coarser and the branch, of the type of the result, can be the block's residual.
TEST(PassMergeResidualActivation, BranchThatCannotShareTheBlockKeepsItsOwn) {
  enum class Other { kInput, kPlain, kReLU, kLeaky };
  const struct {
    const char* name;
    Other other;
    float other_scale;
    std::int32_t branch_zero_point;
    const char* input0;
    const char* input1;
    ir::DataType branch_type = ir::DataType::Int8;
  } cases[] = {
      {"InputResidual", Other::kInput, 0.1F, 0, "fake_conv_A_block_out", "x"},
      {"BranchZeroPointInTheBias", Other::kInput, 0.1F, -5, "fake_conv_A_block_out", "x"},
      {"EqualScalesReadTheBranch", Other::kInput, 0.05F, 0, "fake_conv_A_block_out", "x"},
      {"FinerInputReadThroughTheIdentity", Other::kInput, 0.04F, 0, "fake_conv_x_relu6_block_out",
       "A"},
      {"PlainOtherOperandTakesTheClip", Other::kPlain, 0.04F, 0, "B_c", "A"},
      // The block would read the unsigned branch's bytes as signed ones: the coarser branch
      // is cast into the result's type, every level moved by 128, and that is the residual.
      {"CoarserBranchOfAnotherTypeIsCastIntoTheResidual", Other::kPlain, 0.04F, 0,
       "fake_conv_B_relu6_block_out", "fake_conv_A_relu6_cast", ir::DataType::UInt8},
      {"CastBranchKeepsItsZeroPoint", Other::kInput, 0.04F, 6, "fake_conv_x_relu6_block_out",
       "fake_conv_A_relu6_cast", ir::DataType::UInt8},
      {"FinerBranchOfAnotherTypeIsReadThroughTheIdentity", Other::kPlain, 0.1F, 0,
       "fake_conv_A_block_out", "B", ir::DataType::UInt8},
      {"ReLUOtherOperandIsTheResidual", Other::kReLU, 0.1F, 0, "fake_conv_A_block_out", "B"},
      {"FinerReLUOtherOperandReadThroughTheIdentity", Other::kReLU, 0.04F, 0,
       "fake_conv_B_relu6_block_out", "A"},
      {"LeakyOtherOperandIsTheResidual", Other::kLeaky, 0.1F, 0, "fake_conv_A_block_out", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    // A clips at its zero point: a ReLU of its own.
    ir::Tensor a = ActReg(net, "A", x, 0.001F, 0.05F, 0.0, true);
    auto& branch = *net.graph().operators.back().get<ir::ActRegular>();
    branch.clip_min = c.branch_zero_point;
    branch.output.type = c.branch_type;
    a.type = c.branch_type;
    SetConstant(net, "A_oz", c.branch_zero_point);
    ir::Tensor other = x;
    if (c.other != Other::kInput) {
      other = ActReg(net, "B", x, 0.001F, c.other_scale, c.other == Other::kLeaky ? 0.1 : 0.0,
                     c.other == Other::kReLU);
    }
    const std::int32_t other_zero_point = c.other == Other::kInput ? 4 : 0;
    ir::Tensor sum = net.QAdd("sum", a, other, 0.05F, c.branch_zero_point, c.other_scale,
                              other_zero_point, 0.1F, 3);
    net.graph().operators.back().get<ir::QuantizedAdd>()->output.type = ir::DataType::Int8;
    sum.type = ir::DataType::Int8;
    net.Output({net.Clip("relu6", sum, 3.0F, 60.0F)});
    const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
    const ir::ActResidual r = ResidualOf(g, "relu6");
    EXPECT_EQ(r.input0.id, c.input0);
    EXPECT_EQ(r.input1.id, c.input1);
    const std::string input1 = c.input1;
    const bool branch_is_residual = input1 == "A" || input1.ends_with("_cast");
    EXPECT_EQ(r.input1_scale.id, branch_is_residual ? "sum_ls" : "sum_rs");
    if (input1.ends_with("_cast")) {
      const auto* cast = Find<ir::ActRegular>(g, input1);
      ASSERT_NE(cast, nullptr);
      EXPECT_EQ(cast->output.type, ir::DataType::Int8);
      EXPECT_EQ(cast->clip_min, -128);
      EXPECT_EQ(cast->clip_max, 127);
      EXPECT_EQ(cast->act_type, 2);
      // Its constants are its own: no two nodes share one.
      const auto* scale = ConstantOf<ir::FloatVecConstant>(g, cast->output_scale.id);
      ASSERT_NE(scale, nullptr);
      EXPECT_EQ(scale->values, std::vector<float>{0.05F});
      for (const ir::Tensor& zero_point_id : {cast->output_zero_point, r.input1_zero_point}) {
        const auto* zero_point = ConstantOf<ir::Int32VecConstant>(g, zero_point_id.id);
        ASSERT_NE(zero_point, nullptr);
        EXPECT_EQ(zero_point->values, std::vector<std::int32_t>{c.branch_zero_point - 128});
      }
      const Relations relations(g);
      for (const std::string& id : {cast->output_scale.id, cast->output_zero_point.id,
                                    r.input1_zero_point.id, r.input1_scale.id}) {
        EXPECT_EQ(relations.consumers.at(id).size(), 1U) << id;
      }
      const ir::QuantizedConv2d* conv = Find<ir::QuantizedConv2d>(g, cast->input.id);
      ASSERT_NE(conv, nullptr);
      EXPECT_EQ(conv->input.id, "A");
      const auto* bias = ConstantOf<ir::Int32VecConstant>(g, cast->bias.id);
      ASSERT_NE(bias, nullptr);
      EXPECT_EQ(bias->values, std::vector<std::int32_t>(8, -c.branch_zero_point));
    } else {
      EXPECT_EQ(r.input1.type, r.output.type);
    }
    EXPECT_EQ(r.clip_min, 3);
    EXPECT_EQ(r.clip_max, 60);
    EXPECT_TRUE(r.add_before_act);
    EXPECT_EQ(r.act_type, 2);
    EXPECT_EQ(r.negative_slope, 0.0);
    EXPECT_TRUE(InDependencyOrder(g));
    for (const auto& node : g.operators) EXPECT_FALSE(node.is<ir::QuantizedAdd>());
    const std::string input0 = c.input0;
    if (!input0.ends_with("_block_out")) {
      EXPECT_EQ(ConstantOf<ir::Int32VecConstant>(g, "fake_conv_A_block_bias"), nullptr);
      continue;
    }
    // The identity reads the branch, or the other operand, of its scale and zero point.
    const bool reads_branch = input0 == "fake_conv_A_block_out";
    ASSERT_NE(Find<ir::ActRegular>(g, "A"), nullptr);
    const ir::QuantizedConv2d* conv = Find<ir::QuantizedConv2d>(g, input0);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->input.id, reads_branch ? "A" : other.id);
    EXPECT_EQ(conv->groups, 8);
    EXPECT_EQ(conv->output.type, ir::DataType::Int32);
    const auto* bias = ConstantOf<ir::Int32VecConstant>(g, r.bias0.id);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->values, std::vector<std::int32_t>(
                                8, reads_branch ? -c.branch_zero_point : -other_zero_point));
    const auto* scale = ConstantOf<ir::FloatVecConstant>(g, r.input0_scale.id);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->values, std::vector<float>(8, reads_branch ? 0.05F : c.other_scale));
    const auto* input_zero_point = ConstantOf<ir::Int32VecConstant>(g, conv->input_zero_point.id);
    ASSERT_NE(input_zero_point, nullptr);
    EXPECT_EQ(input_zero_point->values, std::vector<std::int32_t>{0});
    const auto* weights = ConstantOf<ir::Int8VecConstant>(g, conv->weight.id);
    ASSERT_NE(weights, nullptr);
    EXPECT_EQ(weights->values, std::vector<std::int8_t>(8, 1));
  }
}

// The two blocks give the unmerged graph's result within one step, the Clip after the sum
// applied: relu6(relu(conv(x)) + x), relu(hswish(conv(x)) + x) and relu(leaky(conv(x)) + x),
// with zero points off 0 on the branch and the sum.
TEST(PassMergeResidualActivation, BranchInABlockOfItsOwnKeepsResults) {
  const struct {
    const char* name;
    bool relu;
    double slope;
    std::int32_t act_type;
    std::int32_t branch_zero_point;
    float clip_min, clip_max;
    float residual_scale = 0.1F;
    ir::DataType branch_type = ir::DataType::Int8;
    float branch_input_scale = 0.0005F;
  } cases[] = {
      {"ReLUUnderAReLU6", true, 0.0, 2, 0, 2.0F, 40.0F},
      {"ReLUOfAZeroPointUnderAReLU6", true, 0.0, 2, -7, 2.0F, 40.0F},
      {"HardSwishUnderAReLU", false, 0.0, 7, 4, 2.0F, 127.0F},
      {"LeakyUnderAReLU", false, 0.1, 2, -3, 2.0F, 127.0F},
      // A residual finer than the branch: read in its scale the branch would saturate nine bits.
      {"ReLUOverAFinerResidual", true, 0.0, 2, 0, 2.0F, 100.0F, 0.01F},
      {"HardSwishOverAFinerResidual", false, 0.0, 7, 4, 2.0F, 127.0F, 0.01F},
      // An unsigned branch beside a signed result, up to 8 where the finer residual's nine
      // bits hold 2.55.
      {"UnsignedReLUOverAFinerResidual", true, 0.0, 2, 0, 2.0F, 127.0F, 0.01F, ir::DataType::UInt8,
       0.003F},
      {"UnsignedReLUOfAZeroPointOverAFinerResidual", true, 0.0, 2, 9, 2.0F, 127.0F, 0.01F,
       ir::DataType::UInt8, 0.003F},
  };
  for (const auto& c : cases) {
    for (const unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
      Int8Net net(seed);
      const ir::Tensor x = net.Input("x", kShape);
      ir::Tensor a = ActReg(net, "A", x, c.branch_input_scale, 0.04F, c.slope, c.relu);
      auto& act = *net.graph().operators.back().get<ir::ActRegular>();
      act.act_type = c.act_type;
      act.scale_factor = c.act_type == 7 ? 1.0 / 6.0 : 0.0;
      if (c.relu) act.clip_min = c.branch_zero_point;
      const bool unsigned_branch = c.branch_type == ir::DataType::UInt8;
      if (unsigned_branch) act.clip_max = 200;
      act.output.type = c.branch_type;
      a.type = c.branch_type;
      SetConstant(net, "A_oz", c.branch_zero_point);
      ir::Tensor sum =
          net.QAdd("sum", a, x, 0.04F, c.branch_zero_point, c.residual_scale, 1, 0.1F, 2);
      net.graph().operators.back().get<ir::QuantizedAdd>()->output.type = ir::DataType::Int8;
      sum.type = ir::DataType::Int8;
      const ir::Tensor clip = net.Clip("relu", sum, c.clip_min, c.clip_max);
      // The input's levels in the layout of the other results, for the float sum below.
      if (unsigned_branch) {
        net.Output({clip, a, net.Clip("x_levels", x, -128.0F, 127.0F)});
      } else {
        net.Output({clip, a});
      }
      Int8Net merged_source = net;
      merged_source.graph().operators.pop_back();
      merged_source.Output({clip});
      const ir::InternalGraph merged =
          OnlyGraph(passMergeResidualActivation(merged_source.Module()));
      ASSERT_NE(Find<ir::ActRegular>(merged, "A"), nullptr);
      ASSERT_NE(Find<ir::ActResidual>(merged, "relu"), nullptr);
      const std::vector<std::int8_t> input = net.Random(8 * 6 * 6, -60, 60);
      const auto expected = test::RunQuantized(net.graph(), {input});
      const auto actual = test::RunQuantized(merged, {input}).at("relu");
      std::vector<std::int64_t> want = expected.at("relu");
      if (unsigned_branch) {
        // The unmerged sum reads both operands in the type of its left one: the sum of the
        // branch's levels and the input's, in float, stands for it.
        const std::vector<std::int64_t>& branch = expected.at("A");
        const std::vector<std::int64_t>& levels = expected.at("x_levels");
        for (std::size_t i = 0; i < want.size(); ++i) {
          const double value =
              (branch[i] - c.branch_zero_point) * 0.04 + (levels[i] - 1) * c.residual_scale;
          want[i] = std::clamp<std::int64_t>(std::llround(value / 0.1) + 2,
                                             static_cast<std::int64_t>(c.clip_min),
                                             static_cast<std::int64_t>(c.clip_max));
        }
      }
      int at_min = 0, inside = 0;
      for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_LE(std::abs(actual[i] - want[i]), 1) << i;
        at_min += actual[i] == static_cast<std::int64_t>(c.clip_min);
        inside += actual[i] > c.clip_min + 1 && actual[i] < c.clip_max - 1;
      }
      EXPECT_GT(at_min, 0);
      EXPECT_GT(inside, 0);
    }
  }
}

// The generic block's hard swish works in the residual operand's scale, whose 9-bit constants
// need a scale of at least 6/255.
TEST(PassMergeResidualActivation, GenericHardSwishBelowTheSmallestResidualScaleIsRefused) {
  for (const float residual_scale : {0.01F, 0.05F}) {
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    const ir::Tensor a = ActReg(net, "A", x);
    net.graph().operators.back().get<ir::ActRegular>()->act_type = 7;
    net.Output({net.QAdd("sum", a, x, 0.05F, 0, residual_scale, 2, 0.1F, -1)});
    if (residual_scale >= kHardSwishMinScale) {
      EXPECT_EQ(ResidualOf(OnlyGraph(passMergeResidualActivation(net.Module())), "sum").act_type,
                7);
      continue;
    }
    EXPECT_THROW(
        {
          try {
            passMergeResidualActivation(net.Module());
          } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Hard swish sum: its scale 0.01 is below"));
            throw;
          }
        },
        std::runtime_error);
  }
}

// Where the other operand can be fused, a generic hard swish whose residual scale its constants
// cannot hold stays an activation of its own, the block's residual.
TEST(PassMergeResidualActivation, HardSwishOfTooFineAResidualScaleGivesWayToTheOtherOperand) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a = ActReg(net, "A", x);
  net.graph().operators.back().get<ir::ActRegular>()->act_type = 7;
  const ir::Tensor b = ActReg(net, "B", x);
  net.Output({net.QAdd("sum", a, b, 0.05F, 0, 0.01F, 2, 0.1F, -1)});
  const ir::ActResidual r = ResidualOf(OnlyGraph(passMergeResidualActivation(net.Module())), "sum");
  EXPECT_EQ(r.input0.id, "B_c");
  EXPECT_EQ(r.input1.id, "A");
  EXPECT_EQ(r.input1_scale.id, "sum_ls");
  EXPECT_EQ(r.act_type, 2);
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

// A0 feeds both sums; the first sweep takes s1 with its convolution follower and so skips s2,
// whose operand A0 that match holds: the next sweep takes s2 with its Clip (the sweep without
// followers left the Clip alone, a node the first-generation code has no form for).
TEST(PassMergeResidualActivation, ClipFollowerOfAnAddSkippedByTheFirstSweepIsFused) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", kShape);
  const ir::Tensor a0 = ActReg(net, "A0", x);
  const ir::Tensor a1 = ActReg(net, "A1", x);
  const ir::Tensor s1 = net.QAdd("s1", a0, a1, 0.05F, 0, 0.05F, 0, 0.1F, 0);
  const ir::Tensor a2 = ActReg(net, "A2", s1);
  const ir::Tensor s2 = net.QAdd("s2", a2, a0, 0.05F, 0, 0.05F, 0, 0.1F, 0);
  net.Output({net.Clip("k", s2, 0.0F, 6.9F)});
  const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
  EXPECT_EQ(Find<ir::Clip>(g, "k"), nullptr);
  const ir::ActResidual r = ResidualOf(g, "k");
  EXPECT_EQ(r.input0.id, "A2_c");
  EXPECT_EQ(r.input1.id, "A0");
  EXPECT_EQ(r.clip_min, 0);
  EXPECT_EQ(r.clip_max, 6);
  EXPECT_TRUE(r.add_before_act);
  EXPECT_EQ(ResidualOf(g, "s1").input1.id, "A0");
  for (const auto& node : g.operators) EXPECT_FALSE(node.is<ir::QuantizedAdd>());
  EXPECT_TRUE(InDependencyOrder(g));
}

// A row of sums, each over a branch of its own and the sum before it, with a Clip after the
// last: each sweep without followers takes one sum of the row and skips the next, whose operand
// it holds, so the last sum's Clip waits for the sweeps with followers that come after it (the
// Clip was left alone from the third sum on).
TEST(PassMergeResidualActivation, ClipAfterARowOfSumsIsFused) {
  for (const int sums : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE(sums);
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    ir::Tensor sum = x;
    for (int i = 0; i < sums; ++i) {
      const std::string id = std::to_string(i);
      const ir::Tensor branch = ActReg(net, "A" + id, x);
      sum = net.QAdd("s" + id, branch, sum, 0.05F, 0, 0.05F, 0, 0.1F, 0);
    }
    net.Output({net.Clip("k", sum, 0.0F, 6.9F)});
    const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
    EXPECT_EQ(Find<ir::Clip>(g, "k"), nullptr);
    const ir::ActResidual r = ResidualOf(g, "k");
    EXPECT_EQ(r.input0.id, "A" + std::to_string(sums - 1) + "_c");
    EXPECT_EQ(r.input1.id, sums == 1 ? "x" : "s" + std::to_string(sums - 2));
    EXPECT_EQ(r.clip_min, 0);
    EXPECT_EQ(r.clip_max, 6);
    EXPECT_TRUE(r.add_before_act);
    for (const auto& node : g.operators) EXPECT_FALSE(node.is<ir::QuantizedAdd>());
    EXPECT_TRUE(InDependencyOrder(g));
  }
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

// Each reader of a convolution result has its own ActRegular over the same accumulators. An
// lhs whose accumulators another ActRegular reads gives way to an rhs only the sum reads; when
// the rhs is read elsewhere too (a feature pyramid: the branch result goes on beside the sum),
// or when the lhs is computed from the rhs accumulators through their other reader (the block
// would hold them until its own residual is ready), the lhs is absorbed, and the block reads
// its accumulators a second time. So it is where its accumulators are shared but its type is
// not the sum's: the block reads its residual's bytes in the type of its result, and an Int8
// residual of an UInt8 sum would read each negative level 256 levels too high.
TEST(PassMergeResidualActivation, SharedAccumulatorsOnTheLeftAreAbsorbedWhenTheRightCannotBe) {
  const struct {
    const char* name;
    bool lhs_accumulators_shared;
    bool rhs_read_elsewhere;
    bool lhs_over_rhs_accumulators;
    bool unsigned_sum;
    const char* absorbed_conv;
    const char* residual;
  } cases[] = {
      {"NeitherShared", false, false, false, false, "L_c", "R"},
      {"RightReadElsewhere", false, true, false, false, "L_c", "R"},
      {"LeftAccumulatorsShared", true, false, false, false, "R_c", "L"},
      {"BothShared", true, true, false, false, "L_c", "R"},
      {"LeftComputedFromTheRightAccumulators", true, false, true, false, "L_c", "R"},
      {"LeftAccumulatorsSharedOfAnotherTypeThanTheSum", true, false, false, true, "L_c", "R"},
      {"NeitherSharedOfAnotherTypeThanTheSum", false, false, false, true, "L_c", "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net;
    const ir::Tensor x = net.Input("x", kShape);
    const ir::Tensor r_conv = net.Conv("R_c", x, 8, 3, 1, 0, -10, 10);
    const ir::Tensor r = ActRegOver(net, "R", r_conv);
    const ir::Tensor l_input = c.lhs_over_rhs_accumulators ? ActRegOver(net, "R2", r_conv) : x;
    const ir::Tensor l_conv = net.Conv("L_c", l_input, 8, 3, 1, 0, -10, 10);
    const ir::Tensor l = ActRegOver(net, "L", l_conv);
    std::vector<ir::Tensor> outputs{net.QAdd("sum", l, r, 0.05F, 0, 0.05F, 0, 0.1F, 0)};
    if (c.unsigned_sum) {
      // The right operand as the fix pass leaves it: read into the sum's type.
      for (ir::InternalNodeVariant& node : net.graph().operators) {
        if (auto* add = node.get<ir::QuantizedAdd>()) {
          add->output.type = ir::DataType::UInt8;
          add->rhs.type = ir::DataType::UInt8;
        }
        if (auto* act = node.get<ir::ActRegular>(); act != nullptr && act->output.id == "R") {
          act->output.type = ir::DataType::UInt8;
        }
      }
      outputs.front().type = ir::DataType::UInt8;
    }
    if (c.lhs_accumulators_shared) outputs.push_back(ActRegOver(net, "beside", l_conv));
    if (c.rhs_read_elsewhere) outputs.push_back(net.MaxPool("pool", r, 1, 1, 0));
    net.Output(outputs);
    const ir::InternalGraph g = OnlyGraph(passMergeResidualActivation(net.Module()));
    const ir::ActResidual block = ResidualOf(g, "sum");
    EXPECT_EQ(block.input0.id, c.absorbed_conv);
    EXPECT_EQ(block.input1.id, c.residual);
    if (c.lhs_accumulators_shared) {
      ASSERT_NE(Find<ir::ActRegular>(g, "beside"), nullptr);
      EXPECT_EQ(Find<ir::ActRegular>(g, "beside")->input.id, "L_c");
    }
    EXPECT_TRUE(InDependencyOrder(g));
  }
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
class ResidualMergeKeepsResults : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {};

TEST_P(ResidualMergeKeepsResults, WithinOneStep) {
  const auto [seed, relu] = GetParam();
  Int8Net net(seed);
  const ir::Tensor x = net.Input("x", kShape);
  // The fused block requantises the accumulator into the residual's scale and adds the residual
  // in the output scale, each term rounded; with the residual in the output scale the residual
  // term is exact, and the activation's own rounding (at most half of its step) stays within one
  // output step.
  const float act_scale = 0.02F + 0.02F * static_cast<float>(net.Uniform(0, 4));
  const ir::Tensor a = ActReg(net, "A", x, 0.0005F, act_scale, 0.0, relu);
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

// The ReLU rows: a branch clipped at 0 keeps its clip in the block.
INSTANTIATE_TEST_SUITE_P(Seeds, ResidualMergeKeepsResults,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u), ::testing::Bool()));

}  // namespace
}  // namespace nyra::compile
