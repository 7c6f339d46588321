// Residual fixing: which quantized additions get an identity chain, and the chain itself.
#include "virtual/pass_fix_residuals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::GraphBuilder;
using test::Ids;
using test::MakeTensor;
using test::OnlyGraph;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Producers of a QuantizedAdd operand in the cases below.
enum class Source {
  kVar,
  kClip,
  kClipShared,
  kRequantize,
  kCast,
  kLeakyReLU,
  kHSwish,
  kReLU,
  kQConv,
  kClipOfSum,
  kCastOfClipOfSum
};

template <typename Act>
void SetActivationParams(GraphBuilder& b, const std::string& id, Act& act) {
  act.input_scale = b.FloatConst(id + "_is", {0.5F});
  act.input_zero_point = b.IntConst(id + "_iz", {0});
  act.output_scale = b.FloatConst(id + "_os", {0.5F});
  act.output_zero_point = b.IntConst(id + "_oz", {0});
}

ir::Tensor Produce(GraphBuilder& b, Source source, const std::string& id, const ir::Tensor& x) {
  switch (source) {
    case Source::kVar:
      return b.Var(id);
    case Source::kClip:
      return b.Clip(id, x);
    case Source::kClipShared: {
      const auto clip = b.Clip(id, x);
      b.Relu(id + "_other_reader", clip);
      return clip;
    }
    case Source::kRequantize:
      return b.Requantize(id, x, 0.5F, 0, 0.25F, 0);
    case Source::kCast: {
      ir::Cast cast;
      cast.input = x;
      cast.output = GraphBuilder::Like(x, id);
      return b.Push(cast);
    }
    case Source::kLeakyReLU: {
      ir::LeakyReLU leaky;
      leaky.input = x;
      SetActivationParams(b, id, leaky);
      leaky.output = GraphBuilder::Like(x, id);
      return b.Push(leaky);
    }
    case Source::kHSwish: {
      ir::HSwish hswish;
      hswish.input = x;
      SetActivationParams(b, id, hswish);
      hswish.output = GraphBuilder::Like(x, id);
      return b.Push(hswish);
    }
    case Source::kReLU:
      return b.Relu(id, x);
    case Source::kClipOfSum:
      return b.Clip(id, b.QAdd(id + "_sum", x, x));
    case Source::kCastOfClipOfSum: {
      ir::Cast cast;
      cast.input = b.Clip(id + "_clip", b.QAdd(id + "_sum", x, x));
      cast.output = GraphBuilder::Like(x, id);
      return b.Push(cast);
    }
    case Source::kQConv: {
      ir::QuantizedConv2d conv;
      conv.input = x;
      conv.weight = b.Int8Const(id + "_w", {16, 16, 1, 1});
      conv.input_scale = b.FloatConst(id + "_is", {0.5F});
      conv.input_zero_point = b.IntConst(id + "_iz", {0});
      conv.weight_scale = b.FloatConst(id + "_ws", {0.5F});
      conv.weight_zero_point = b.IntConst(id + "_wz", {0});
      conv.output = GraphBuilder::Like(x, id);
      return b.Push(conv);
    }
  }
  return {};
}

// x -> lhs, x -> rhs, QuantizedAdd(lhs, rhs) -> sum -> outputs.
ir::InternalModule AddModule(Source lhs_source, Source rhs_source) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto lhs = Produce(b, lhs_source, "lhs", x);
  const auto rhs = Produce(b, rhs_source, "rhs", x);
  b.Output({b.QAdd("sum", lhs, rhs)});
  return b.Module();
}

// Whether the sum reads an identity chain, on either side.
bool HasChain(const ir::InternalModule& mod) {
  const auto* sum = Find<ir::QuantizedAdd>(OnlyGraph(mod), "sum");
  return sum->lhs.id.starts_with("fake_conv_") || sum->rhs.id.starts_with("fake_conv_");
}

TEST(FixResidual, InsertsAChainOnlyWhereTheOperandsCannotMerge) {
  struct Case {
    const char* name;
    Source lhs;
    Source rhs;
    bool chain;
  };
  const std::vector<Case> cases = {
      {"lhs clip", Source::kClip, Source::kVar, false},
      {"lhs requantize", Source::kRequantize, Source::kReLU, false},
      {"lhs cast", Source::kCast, Source::kVar, false},
      {"lhs leaky relu", Source::kLeakyReLU, Source::kQConv, false},
      {"lhs hswish", Source::kHSwish, Source::kVar, false},
      {"graph input and single-reader hswish", Source::kVar, Source::kHSwish, false},
      {"two graph inputs", Source::kVar, Source::kVar, true},
      {"shared clip and single-reader requantize", Source::kClipShared, Source::kRequantize, false},
      {"relu and clip", Source::kReLU, Source::kClip, true},
      {"quantized conv and clip", Source::kQConv, Source::kClip, true},
      {"shared clip and relu", Source::kClipShared, Source::kReLU, true},
      // A Clip on a sum fuses into that sum's ActResidual, which no addition absorbs.
      {"graph input and clip of a sum", Source::kVar, Source::kClipOfSum, true},
      {"clip of a sum and graph input", Source::kClipOfSum, Source::kVar, true},
      {"cast of a clipped sum and graph input", Source::kCastOfClipOfSum, Source::kVar, true},
      {"clip of a sum and clip", Source::kClipOfSum, Source::kClip, true},
      {"clip of a sum and single-reader requantize", Source::kClipOfSum, Source::kRequantize, true},
      {"shared clip and clip of a sum", Source::kClipShared, Source::kClipOfSum, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasChain(PassFixResidual(AddModule(c.lhs, c.rhs))), c.chain) << c.name;
}

// Each reader of a convolution result has its own bias and activation over the same
// accumulators. A block that fused the left activation would hold them until its other operand
// is ready; when that operand is computed from the accumulators through their other reader, the
// left activation is not mergeable: the right one is fused where it can be, else the left
// operand gets a chain.
TEST(FixResidual, LeftAccumulatorsThatTheOtherOperandIsComputedFromAreNotFused) {
  enum class Rhs { kGraphInput, kChainOverTheOtherReader, kReLUOfTheOtherReader };
  const struct {
    const char* name;
    Rhs rhs;
    bool chain;
  } cases[] = {
      {"other operand apart", Rhs::kGraphInput, false},
      {"other operand a fusable chain over them", Rhs::kChainOverTheOtherReader, false},
      {"other operand a ReLU over them", Rhs::kReLUOfTheOtherReader, true},
  };
  for (const auto& c : cases) {
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto accumulators = b.Conv("conv", x, b.Int8Const("w", {16, 16, 1, 1}));
    const auto lhs = b.Requantize("lhs", b.BiasAdd("lhs_b", accumulators, b.IntConst("b0", {0})),
                                  0.5F, 0, 0.5F, 0);
    const auto other = b.Requantize(
        "other", b.BiasAdd("other_b", accumulators, b.IntConst("b1", {0})), 0.5F, 0, 0.5F, 0);
    ir::Tensor rhs;
    switch (c.rhs) {
      case Rhs::kGraphInput:
        rhs = b.Var("y");
        b.Relu("beside", other);
        break;
      case Rhs::kChainOverTheOtherReader: {
        const auto next = b.Conv("next", other, b.Int8Const("w2", {16, 16, 1, 1}));
        rhs =
            b.Requantize("rhs", b.BiasAdd("rhs_b", next, b.IntConst("b2", {0})), 0.5F, 0, 0.5F, 0);
        break;
      }
      case Rhs::kReLUOfTheOtherReader:
        rhs = b.Relu("rhs", other);
        break;
    }
    b.Output({b.QAdd("sum", lhs, rhs)});
    EXPECT_EQ(HasChain(PassFixResidual(b.Module())), c.chain) << c.name;
  }
}

// The block over a chain works in its residual's scale, in nine bits: the operand of the finer
// scale gets the chain, so that the coarser one is the residual (x + ReLU(2x) with the ReLU all
// zeros in calibration, of scale 6.8e-06, as the residual saturated x to nothing). The right
// operand takes it only where the left one can stand as the residual.
// The generic block applies a fused hard swish in its residual's scale, whose 9-bit constants
// need at least 6/255: below it the hard swish is not mergeable, and the left operand gets a
// chain unless the right one fuses.
TEST(FixResidual, HardSwishOverTooFineAResidualScaleIsNotMerged) {
  const struct {
    const char* name;
    Source rhs;
    float rhs_scale;
    bool chain;
  } cases[] = {
      {"graph input of a coarse scale", Source::kVar, 0.25F, false},
      {"graph input of 6/255", Source::kVar, 6.0F / 255.0F, false},
      {"graph input of 6/256", Source::kVar, 6.0F / 256.0F, true},
      {"graph input of 0.01", Source::kVar, 0.01F, true},
      {"single-reader clip of 0.01", Source::kClip, 0.01F, false},
  };
  for (const auto& c : cases) {
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto lhs = Produce(b, Source::kHSwish, "lhs", x);
    const auto rhs = Produce(b, c.rhs, "rhs", x);
    b.Output({b.QAdd("sum", lhs, rhs, 0.5F, 3, c.rhs_scale)});
    const ir::InternalModule mod = PassFixResidual(b.Module());
    EXPECT_EQ(Find<ir::QuantizedAdd>(OnlyGraph(mod), "sum")->lhs.id.starts_with("fake_conv_"),
              c.chain)
        << c.name;
  }
}

TEST(FixResidual, TheChainGoesOnTheOperandOfTheFinerScale) {
  const struct {
    const char* name;
    Source lhs;
    float lhs_scale, rhs_scale;
    bool on_the_right;
  } cases[] = {
      {"graph inputs, the right finer", Source::kVar, 0.5F, 0.25F, true},
      {"graph inputs, alike", Source::kVar, 0.25F, 0.25F, false},
      {"graph inputs, the left finer", Source::kVar, 0.125F, 0.25F, false},
      {"graph inputs, the right degenerate", Source::kVar, 0.5F, 6.8e-6F, true},
      // A Clip of a graph input is no block the merge reads as a residual.
      {"shared clip of a graph input", Source::kClipShared, 0.5F, 0.25F, false},
      {"single-reader ReLU, no residual", Source::kReLU, 0.5F, 0.25F, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto lhs = Produce(b, c.lhs, "lhs", x);
    const auto rhs = b.Var("rhs");
    b.Output({b.QAdd("sum", lhs, rhs, c.lhs_scale, 3, c.rhs_scale)});
    const ir::InternalModule mod = PassFixResidual(b.Module());
    const auto* sum = Find<ir::QuantizedAdd>(OnlyGraph(mod), "sum");
    EXPECT_EQ(sum->lhs.id, c.on_the_right ? "lhs" : "fake_conv_lhs_0_cast");
    EXPECT_EQ(sum->rhs.id, c.on_the_right ? "fake_conv_rhs_0_cast" : "rhs");
    if (!c.on_the_right) continue;
    // The chain keeps the right operand's own scale and zero point.
    const auto* chain = Find<ir::FloatVecConstant>(OnlyGraph(mod), "fake_conv_rhs_0_ros8");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->values.at(0), c.rhs_scale);
  }
  // A sum of one operand with itself keeps the chain on the left.
  GraphBuilder b;
  const auto x = b.Var("x");
  b.Output({b.QAdd("sum", x, x, 0.5F, 3, 0.25F)});
  EXPECT_EQ(Find<ir::QuantizedAdd>(OnlyGraph(PassFixResidual(b.Module())), "sum")->lhs.id,
            "fake_conv_x_0_cast");
}

// The generic block requantises its branch into its residual's step and holds it in nine bits
// (-256..255 steps) before it adds the residual. Where the residual's whole domain lies within
// one step of the branch's (the branch then reaches 16384 residual steps or more), it is read
// through a chain on the left and the branch becomes the residual: a ReLU that no calibration
// image lifted above zero (the quantizer's least step, 1.19e-07) held the branch at 3.05e-05,
// and the sum of a -0.0962 branch came out 0. A branch merely saturated by a finer live
// residual is left to the unit. The residual y is Int8 with zero point 0: 128 steps of reach.
TEST(FixResidual, ResidualNegligibleBesideItsBranchBecomesTheBlocksResidual) {
  enum class Branch { kLeftOverAConvolution, kRightOverAConvolution, kLeftClipOfAGraphInput };
  const struct {
    const char* name;
    Branch branch;
    float branch_scale;
    std::int32_t branch_zp;
    float residual_scale;
    bool exchanged;
  } cases[] = {
      {"residual of the least step", Branch::kLeftOverAConvolution, 0.000757125F, 127,
       1.1920929e-07F, true},
      {"residual of the least step, branch zero point 0", Branch::kLeftOverAConvolution,
       0.000757125F, 0, 1.1920929e-07F, true},
      // 128 x 1/256 = 0.5: one branch step; the branch is 128 residual steps a step.
      {"residual reaching one branch step", Branch::kLeftOverAConvolution, 0.5F, 0, 0.00390625F,
       true},
      {"residual reaching past one branch step", Branch::kLeftOverAConvolution, 0.5F, 0, 0.004F,
       false},
      {"branch of the residual's step", Branch::kLeftOverAConvolution, 0.25F, 0, 0.25F, false},
      {"branch saturated by a finer live residual", Branch::kLeftOverAConvolution, 0.5F, 3, 0.248F,
       false},
      {"branch on the right, residual of the least step", Branch::kRightOverAConvolution, 0.5F, 0,
       1.1920929e-07F, true},
      {"branch on the right, residual of its step", Branch::kRightOverAConvolution, 0.5F, 0, 0.5F,
       false},
      // No convolution's block to stand as the residual.
      {"branch over no convolution", Branch::kLeftClipOfAGraphInput, 0.5F, 0, 1.1920929e-07F,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto y = b.Var("y");
    const auto branch =
        c.branch == Branch::kLeftClipOfAGraphInput
            ? b.Clip("branch", x)
            : b.Requantize("branch",
                           b.BiasAdd("acc_b", b.Conv("acc", x, b.Int8Const("w", {16, 16, 1, 1})),
                                     b.IntConst("b0", {0})),
                           0.5F, 0, c.branch_scale, c.branch_zp);
    const bool right = c.branch == Branch::kRightOverAConvolution;
    // QAdd gives its right operand zero point 0; a right branch has it.
    b.Output({right ? b.QAdd("sum", y, branch, c.residual_scale, 0, c.branch_scale)
                    : b.QAdd("sum", branch, y, c.branch_scale, c.branch_zp, c.residual_scale)});
    const ir::InternalGraph g = OnlyGraph(PassFixResidual(b.Module()));
    const auto* sum = Find<ir::QuantizedAdd>(g, "sum");
    ASSERT_NE(sum, nullptr);
    if (!c.exchanged) {
      EXPECT_EQ(sum->lhs.id, right ? "y" : "branch");
      EXPECT_EQ(sum->rhs.id, right ? "branch" : "y");
      continue;
    }
    EXPECT_EQ(sum->lhs.id, "fake_conv_y_0_cast");
    EXPECT_EQ(sum->rhs.id, "branch");
    // Each operand keeps its own scale and zero point; the chain keeps the residual's.
    const Relations rel(g);
    EXPECT_EQ(GetConstantValue<ir::FloatVecConstant>(rel, sum->lhs_scale), c.residual_scale);
    EXPECT_EQ(GetConstantValue<ir::FloatVecConstant>(rel, sum->rhs_scale), c.branch_scale);
    EXPECT_EQ(GetConstantValue<ir::Int32VecConstant>(rel, sum->rhs_zero_point), c.branch_zp);
    const auto* chain = Find<ir::FloatVecConstant>(g, "fake_conv_y_0_ros8");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->values.at(0), c.residual_scale);
  }
}

TEST(FixResidual, BuildsTheIdentityChain) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 64, 28, 28});
  const auto y = b.Var("y", {1, 64, 28, 28});
  b.Output({b.QAdd("sum", x, y, 0.5F, 3, 0.5F)});
  const ir::InternalModule mod = PassFixResidual(b.Module());
  const ir::InternalGraph& g = OnlyGraph(mod);
  EXPECT_THAT(
      Ids(g),
      ElementsAre("x", "fake_conv_x_0_weights0", "fake_conv_x_0_is1", "fake_conv_x_0_iz2",
                  "fake_conv_x_0_ws3", "fake_conv_x_0_wz4", "fake_conv_x_0_out",
                  "fake_conv_x_0_bias5", "fake_conv_x_0_bias_out", "fake_conv_x_0_ros8",
                  "fake_conv_x_0_roz9", "fake_conv_x_0_ris6", "fake_conv_x_0_riz7",
                  "fake_conv_x_0_req", "fake_conv_x_0_clip", "fake_conv_x_0_cast", "y", "sum_ls",
                  "sum_lz", "sum_rs", "sum_rz", "sum_os", "sum_oz", "sum", "GraphOutputs"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);

  const auto* weights = Find<ir::Int8VecConstant>(g, "fake_conv_x_0_weights0");
  EXPECT_THAT(weights->output.shape.shape, ElementsAre(64, 1, 1, 1));
  EXPECT_EQ(weights->output.shape.layout, ir::layout::OIHW);
  EXPECT_EQ(weights->output.type, ir::DataType::Int8);
  EXPECT_EQ(weights->values, std::vector<std::int8_t>(64, 1));

  struct FloatRow {
    const char* id;
    std::size_t count;
    float value;
  };
  for (const FloatRow& row :
       {FloatRow{"fake_conv_x_0_is1", 64, 0.5F}, FloatRow{"fake_conv_x_0_ws3", 1, 1.0F},
        FloatRow{"fake_conv_x_0_ris6", 64, 0.5F}, FloatRow{"fake_conv_x_0_ros8", 1, 0.5F}}) {
    const auto* c = Find<ir::FloatVecConstant>(g, row.id);
    ASSERT_NE(c, nullptr) << row.id;
    EXPECT_EQ(c->values, std::vector<float>(row.count, row.value)) << row.id;
    EXPECT_EQ(c->output.type, ir::DataType::Float32) << row.id;
    EXPECT_EQ(c->output.shape.layout, row.count == 1 ? ir::layout::x : ir::layout::C) << row.id;
  }
  struct IntRow {
    const char* id;
    std::size_t count;
    std::int32_t value;
  };
  for (const IntRow& row :
       {IntRow{"fake_conv_x_0_iz2", 1, 3}, IntRow{"fake_conv_x_0_wz4", 1, 0},
        IntRow{"fake_conv_x_0_bias5", 64, 0}, IntRow{"fake_conv_x_0_riz7", 1, 0},
        IntRow{"fake_conv_x_0_roz9", 1, 3}}) {
    const auto* c = Find<ir::Int32VecConstant>(g, row.id);
    ASSERT_NE(c, nullptr) << row.id;
    EXPECT_EQ(c->values, std::vector<std::int32_t>(row.count, row.value)) << row.id;
    EXPECT_EQ(c->output.type, ir::DataType::Int32) << row.id;
    EXPECT_EQ(c->output.shape.layout, row.count == 1 ? ir::layout::x : ir::layout::C) << row.id;
  }

  const auto* conv = Find<ir::QuantizedConv2d>(g, "fake_conv_x_0_out");
  EXPECT_EQ(conv->groups, 64);
  EXPECT_EQ(conv->output_channels, 64);
  EXPECT_EQ(conv->dilations.h, 1);
  EXPECT_EQ(conv->dilations.w, 1);
  EXPECT_EQ(conv->strides.h, 1);
  EXPECT_EQ(conv->strides.w, 1);
  EXPECT_EQ(conv->padding.t + conv->padding.b + conv->padding.l + conv->padding.r, 0);
  EXPECT_EQ(conv->input.id, "x");
  EXPECT_EQ(conv->weight.id, "fake_conv_x_0_weights0");
  EXPECT_EQ(conv->input_scale.id, "fake_conv_x_0_is1");
  EXPECT_EQ(conv->input_zero_point.id, "fake_conv_x_0_iz2");
  EXPECT_EQ(conv->weight_scale.id, "fake_conv_x_0_ws3");
  EXPECT_EQ(conv->weight_zero_point.id, "fake_conv_x_0_wz4");
  EXPECT_EQ(conv->output.type, ir::DataType::Int32);
  EXPECT_THAT(conv->output.shape.shape, ElementsAre(1, 64, 28, 28));

  const auto* bias = Find<ir::BiasAdd>(g, "fake_conv_x_0_bias_out");
  EXPECT_EQ(bias->data.id, "fake_conv_x_0_out");
  EXPECT_EQ(bias->bias.id, "fake_conv_x_0_bias5");
  const auto* req = Find<ir::Requantize>(g, "fake_conv_x_0_req");
  EXPECT_EQ(req->input.id, "fake_conv_x_0_bias_out");
  EXPECT_EQ(req->input_scale.id, "fake_conv_x_0_ris6");
  EXPECT_EQ(req->input_zero_point.id, "fake_conv_x_0_riz7");
  EXPECT_EQ(req->output_scale.id, "fake_conv_x_0_ros8");
  EXPECT_EQ(req->output_zero_point.id, "fake_conv_x_0_roz9");
  EXPECT_EQ(req->output.type, ir::DataType::Int32);
  const auto* clip = Find<ir::Clip>(g, "fake_conv_x_0_clip");
  EXPECT_EQ(clip->input.id, "fake_conv_x_0_req");
  EXPECT_EQ(clip->min, -128.0F);
  EXPECT_EQ(clip->max, 127.0F);
  const auto* cast = Find<ir::Cast>(g, "fake_conv_x_0_cast");
  EXPECT_EQ(cast->input.id, "fake_conv_x_0_clip");
  EXPECT_EQ(cast->output.type, ir::DataType::Int8);
  EXPECT_THAT(cast->output.shape.shape, ElementsAre(1, 64, 28, 28));

  const auto* sum = Find<ir::QuantizedAdd>(g, "sum");
  EXPECT_EQ(sum->lhs.id, "fake_conv_x_0_cast");
  EXPECT_EQ(sum->lhs.type, ir::DataType::Int8);
  EXPECT_EQ(sum->lhs_scale.id, "sum_ls");
  EXPECT_EQ(sum->rhs.id, "y");
}

// A Clip of stored bytes that a pool, a concatenation or an upsampling produces is read through
// an identity chain holding its bounds, ending in the Clip's own output tensor; a Clip of an
// accumulator chain and a Clip the residual merge takes (after a sum nothing else reads) stay.
struct LoneClipCase {
  const char* name;
  // "pool", "concat", "upsample", "cast", "lone cast", "add", "lone add", "requantize"
  const char* producer;
  ir::DataType type;
  float min, max;
  bool chained;
};

class ChainLoneClips : public ::testing::TestWithParam<LoneClipCase> {};

TEST_P(ChainLoneClips, ReadsTheClipThroughAnIdentityChain) {
  const LoneClipCase& c = GetParam();
  GraphBuilder b;
  const auto x = b.Var("x", {1, 16, 8, 8}, c.type);
  const std::string producer = c.producer;
  ir::Tensor in;
  if (producer == "pool") {
    ir::MaxPool2d pool;
    pool.input = x;
    pool.kernel_h = pool.kernel_w = 2;
    pool.strides = {2, 2};
    pool.output = ir::Tensor{c.type, ir::Shape({1, 16, 4, 4}, ir::layout::NCHW), "p"};
    in = b.Push(pool);
  } else if (producer == "concat") {
    in = b.Concat("p", {x, b.Var("y", {1, 16, 8, 8}, c.type)});
  } else if (producer == "upsample") {
    ir::Upsampling up;
    up.input = x;
    up.input_scale = b.FloatConst("us", {0.5F});
    up.input_zero_point = b.IntConst("uz", {0});
    up.method = "nearest_neighbor";
    up.coord_mode = "asymmetric";
    up.output = ir::Tensor{c.type, ir::Shape({1, 16, 16, 16}, ir::layout::NCHW), "p"};
    in = b.Push(up);
  } else if (producer == "cast" || producer == "lone cast") {
    ir::Cast cast;
    cast.input = b.Var("acc", {1, 16, 8, 8}, ir::DataType::Int32);
    cast.output = ir::Tensor{c.type, cast.input.shape, "p"};
    in = b.Push(cast);
  } else if (producer == "add" || producer == "lone add") {
    in = b.QAdd("p", x, b.Var("y", {1, 16, 8, 8}, c.type), 0.5F, 0, 0.5F);
  } else {
    in = b.Requantize("p", x, 0.5F, 0, 0.5F, 0);
  }
  ir::Clip clip;
  clip.min = c.min;
  clip.max = c.max;
  clip.input = in;
  clip.output = GraphBuilder::Like(in, "relu");
  // The Clip's input is a graph output too, but for a convolution chain's or a sum's sole
  // reader.
  if (producer == "lone cast" || producer == "lone add") {
    b.Output({b.Push(clip)});
  } else {
    b.Output({b.Push(clip), in});
  }
  const ir::InternalModule mod = PassChainLoneActivations(b.Module());
  const ir::InternalGraph& g = OnlyGraph(mod);
  const auto* out = Find<ir::Cast>(g, "relu");
  if (!c.chained) {
    EXPECT_EQ(out, nullptr);
    ASSERT_NE(Find<ir::Clip>(g, "relu"), nullptr);
    return;
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->output.type, c.type);
  EXPECT_EQ(out->input.id, "fake_conv_p_0_clip");
  const auto* chain_clip = Find<ir::Clip>(g, "fake_conv_p_0_clip");
  ASSERT_NE(chain_clip, nullptr);
  EXPECT_EQ(chain_clip->min, c.min);
  EXPECT_EQ(chain_clip->max, c.max);
  const auto* conv = Find<ir::QuantizedConv2d>(g, "fake_conv_p_0_out");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input.id, "p");
  // The chain keeps the levels in the zero point of the Clip's lower bound, where the unit's
  // signed-byte zero points can hold it: the unit clips a ReLU at its output's zero point.
  const std::int32_t zero_point =
      c.min >= -128.0F && c.min <= 127.0F ? static_cast<std::int32_t>(c.min) : 0;
  const auto* input_zero_point = Find<ir::Int32VecConstant>(g, conv->input_zero_point.id);
  ASSERT_NE(input_zero_point, nullptr);
  EXPECT_EQ(input_zero_point->values, std::vector<std::int32_t>{zero_point});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "fake_conv_p_0_roz9")->values,
            std::vector<std::int32_t>{zero_point});
  // The graph output still names the Clip's tensor, now the chain's result.
  const ir::OutputNode* outputs = nullptr;
  for (const auto& node : g.operators) {
    if (node.is<ir::OutputNode>()) outputs = node.get<ir::OutputNode>();
  }
  ASSERT_NE(outputs, nullptr);
  EXPECT_EQ(outputs->outputs.at(0).id, "relu");
}

const LoneClipCase kLoneClipCases[] = {
    {"ReluOfAnUnsignedPool", "pool", ir::DataType::UInt8, 0.0F, 255.0F, true},
    {"ReluOfASignedPool", "pool", ir::DataType::Int8, -7.0F, 127.0F, true},
    {"Relu6OfAConcatenation", "concat", ir::DataType::UInt8, 3.0F, 99.0F, true},
    {"ReluOfAnUpsampling", "upsample", ir::DataType::Int8, 12.0F, 127.0F, true},
    {"ClipAboveTheSignedZeroPoints", "pool", ir::DataType::UInt8, 200.0F, 255.0F, true},
    {"ReluOfASumStaysForTheResidualMerge", "lone add", ir::DataType::Int8, 0.0F, 127.0F, false},
    // The residual merge would take the Clip into the sum's block, which the other readers
    // read too.
    {"ReluOfASumReadElsewhereIsChained", "add", ir::DataType::Int8, 0.0F, 127.0F, true},
    {"ReluOfAChainResultReadElsewhere", "cast", ir::DataType::UInt8, 0.0F, 255.0F, true},
    {"ReluOfAChainsSoleResultStaysForTheMerge", "lone cast", ir::DataType::UInt8, 0.0F, 255.0F,
     false},
    {"ClipOfAnAccumulatorChainStays", "requantize", ir::DataType::Int32, 0.0F, 255.0F, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ChainLoneClips, ::testing::ValuesIn(kLoneClipCases),
                         [](const ::testing::TestParamInfo<LoneClipCase>& info) {
                           return std::string(info.param.name);
                         });

// The chain of a stand-alone Clip that a sum also reads is in the scale the sum reads the Clip's
// result in, on either side: the residual merge takes the chain into the sum's block and reads
// its accumulators in the chain's scale (in scale 1 a ReLU of levels 0..255 was as many units
// and saturated the sum). Read by no sum, the chain keeps the levels in scale 1.
TEST(ChainLoneClips, ChainIsInTheScaleASumReadsTheClipIn) {
  struct Case {
    const char* name;
    const char* reader;  // "lhs", "rhs" or "none": how a sum reads the Clip's result
    float scale;
  };
  const Case cases[] = {
      {"left operand of a sum", "lhs", 0.25F},
      {"right operand of a sum", "rhs", 0.125F},
      {"no sum", "none", 1.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x", {1, 16, 8, 8}, ir::DataType::UInt8);
    ir::MaxPool2d pool;
    pool.input = x;
    pool.kernel_h = pool.kernel_w = 1;
    pool.strides = {1, 1};
    pool.output = GraphBuilder::Like(x, "p");
    const auto p = b.Push(pool);
    ir::Clip clip;
    clip.min = 0.0F;
    clip.max = 255.0F;
    clip.input = p;
    clip.output = GraphBuilder::Like(p, "relu");
    const auto relu = b.Push(clip);
    const std::string reader = c.reader;
    if (reader == "lhs") b.Output({b.QAdd("sum", relu, p, 0.25F, 0, 0.5F)});
    if (reader == "rhs") b.Output({b.QAdd("sum", p, relu, 0.5F, 0, 0.125F)});
    if (reader == "none") b.Output({relu, p});
    const ir::InternalModule mod = PassChainLoneActivations(b.Module());
    const ir::InternalGraph& g = OnlyGraph(mod);
    ASSERT_NE(Find<ir::Cast>(g, "relu"), nullptr);
    const std::vector<float> per_channel(16, c.scale);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, "fake_conv_p_0_is1")->values, per_channel);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, "fake_conv_p_0_ris6")->values, per_channel);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, "fake_conv_p_0_ros8")->values,
              std::vector<float>{c.scale});
  }
}

// A LeakyReLU of a pool's or a sum's bytes reads an identity chain in its own input domain;
// one of a requantised accumulator stays for the merge.
TEST(ChainLoneActivations, ReadsALeakyReluOfAPoolThroughAChainInItsInputDomain) {
  for (const char* producer : {"pool", "sum", "requantize"}) {
    SCOPED_TRACE(producer);
    const bool pooled = std::string(producer) != "requantize";
    GraphBuilder b;
    const auto x = b.Var("x", {1, 16, 8, 8}, ir::DataType::Int8);
    ir::Tensor in;
    if (std::string(producer) == "sum") {
      in = b.QAdd("p", x, b.Var("y", {1, 16, 8, 8}, ir::DataType::Int8), 0.5F, 0, 0.5F);
    } else if (pooled) {
      ir::MaxPool2d pool;
      pool.input = x;
      pool.kernel_h = pool.kernel_w = 2;
      pool.strides = {2, 2};
      pool.output = ir::Tensor{ir::DataType::Int8, ir::Shape({1, 16, 4, 4}, ir::layout::NCHW), "p"};
      in = b.Push(pool);
    } else {
      in = b.Requantize("p", b.Var("acc", {1, 16, 8, 8}, ir::DataType::Int32), 0.5F, 0, 0.5F, 0);
    }
    ir::LeakyReLU leaky;
    leaky.input = in;
    leaky.input_scale = b.FloatConst("lis", {0.75F});
    leaky.input_zero_point = b.IntConst("liz", {-3});
    leaky.output_scale = b.FloatConst("los", {0.5F});
    leaky.output_zero_point = b.IntConst("loz", {2});
    leaky.negative_slope = 0.1;
    leaky.output = GraphBuilder::Like(in, "l");
    b.Output({b.Push(leaky)});
    const ir::InternalModule mod = PassChainLoneActivations(b.Module());
    const ir::InternalGraph& g = OnlyGraph(mod);
    const auto* out = Find<ir::LeakyReLU>(g, "l");
    ASSERT_NE(out, nullptr);
    if (!pooled) {
      EXPECT_EQ(out->input.id, "p");
      continue;
    }
    EXPECT_EQ(out->input.id, "fake_conv_p_0_cast");
    EXPECT_EQ(out->input.type, ir::DataType::Int8);
    EXPECT_EQ(out->output_scale.id, "los");
    EXPECT_EQ(out->negative_slope, 0.1);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, "fake_conv_p_0_is1")->values,
              std::vector<float>(16, 0.75F));
    EXPECT_EQ(Find<ir::Int32VecConstant>(g, "fake_conv_p_0_iz2")->values,
              std::vector<std::int32_t>{-3});
    EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "fake_conv_p_0_out")->input.id, "p");
  }
}

// A tensor the residual fix chained already gets a chain of another name.
TEST(ChainLoneClips, NamesItsChainApartFromAResidualChain) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 16, 8, 8}, ir::DataType::UInt8);
  const auto p = b.Concat("p", {x, b.Var("y", {1, 16, 8, 8}, ir::DataType::UInt8)});
  b.Output({b.QAdd("sum", p, b.Var("z", {1, 32, 8, 8}, ir::DataType::UInt8), 0.5F, 0, 0.5F)});
  const ir::InternalModule fixed = PassFixResidual(b.Module());
  ir::InternalModule with_clip = fixed;
  ir::InternalGraph& g = with_clip.functions.begin()->second;
  ASSERT_NE(Find<ir::QuantizedConv2d>(g, "fake_conv_p_0_out"), nullptr);
  ir::Clip clip;
  clip.min = 0.0F;
  clip.max = 255.0F;
  clip.input = p;
  clip.output = GraphBuilder::Like(p, "relu");
  for (auto& node : g.operators) {
    if (node.is<ir::OutputNode>()) node.get<ir::OutputNode>()->outputs.push_back(clip.output);
  }
  g.operators.emplace_back(clip);
  const ir::InternalModule chained_mod = PassChainLoneActivations(with_clip);
  const ir::InternalGraph& chained = OnlyGraph(chained_mod);
  const auto* cast = Find<ir::Cast>(chained, "relu");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->input.id, "fake_conv_p_1_clip");
  EXPECT_NE(Find<ir::QuantizedConv2d>(chained, "fake_conv_p_0_out"), nullptr);
  EXPECT_NE(Find<ir::QuantizedConv2d>(chained, "fake_conv_p_1_out"), nullptr);
}

TEST(FixResidual, ClipsUnsignedOperandsToTheByteRange) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 4, 2, 2}, ir::DataType::UInt8);
  const auto y = b.Var("y", {1, 4, 2, 2}, ir::DataType::UInt8);
  b.Output({b.QAdd("sum", x, y, 0.5F, 3, 0.5F)});
  const ir::InternalModule result = PassFixResidual(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  const auto* clip = Find<ir::Clip>(g, "fake_conv_x_0_clip");
  EXPECT_EQ(clip->min, 0.0F);
  EXPECT_EQ(clip->max, 255.0F);
  EXPECT_EQ(Find<ir::Cast>(g, "fake_conv_x_0_cast")->output.type, ir::DataType::UInt8);
}

// The block reads its residual's bytes in the sum's type: a residual operand of the other type
// (an Int8 convolution result that a transposed convolution also reads, beside an unsigned sum)
// is read through a chain into the sum's type, the same scale and every level kept.
TEST(FixResidual, ResidualOfTheOtherTypeIsReadInTheSumsType) {
  using ir::DataType;
  const struct {
    const char* name;
    bool lhs_clip;  // a mergeable left operand, else a graph input that gets a chain
    DataType lhs, rhs;
    bool converted;
    std::int32_t zero_point;  // of the right operand as the sum reads it
  } cases[] = {
      {"SignedResidualOfAnUnsignedSum", false, DataType::UInt8, DataType::Int8, true, 127},
      {"UnsignedResidualOfASignedSum", false, DataType::Int8, DataType::UInt8, true, -128},
      {"SameTypes", false, DataType::UInt8, DataType::UInt8, false, 0},
      {"BesideAMergeableOperand", true, DataType::Int8, DataType::UInt8, true, -128},
      {"BesideAMergeableOperandSameTypes", true, DataType::Int8, DataType::Int8, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x", {1, 4, 2, 2}, c.lhs);
    const auto y = b.Var("y", {1, 4, 2, 2}, c.rhs);
    const auto lhs = c.lhs_clip ? b.Clip("lhs", x) : x;
    b.Output({b.QAdd("sum", lhs, y, 0.5F, 3, 0.5F)});
    const ir::InternalGraph g = OnlyGraph(PassFixResidual(b.Module()));
    const auto* sum = Find<ir::QuantizedAdd>(g, "sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->lhs.id, c.lhs_clip ? "lhs" : "fake_conv_x_0_cast");
    EXPECT_EQ(sum->rhs.type, c.converted ? c.lhs : c.rhs);
    EXPECT_EQ(sum->rhs.id, c.converted ? "fake_conv_y_0_cast" : "y");
    EXPECT_EQ(GetConstantValue<ir::Int32VecConstant>(Relations(g), sum->rhs_zero_point),
              c.zero_point);
    if (!c.converted) continue;
    const auto* clip = Find<ir::Clip>(g, "fake_conv_y_0_clip");
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->min, c.lhs == DataType::Int8 ? -128.0F : 0.0F);
    EXPECT_EQ(Find<ir::Cast>(g, "fake_conv_y_0_cast")->output.type, c.lhs);
  }
}

// The residual merge absorbs the left operand wherever it can, a chain included: a residual
// read through a chain into the sum's type goes on the right, or the block would absorb the
// chain and read the other operand, in the other type's levels and its own scale, as its
// residual.
TEST(FixResidual, ResidualReadThroughAChainGoesOnTheRight) {
  using ir::DataType;
  const struct {
    const char* name;
    bool shared_clip;  // the left operand a Clip with another reader, else a graph input
    float rhs_scale;
    DataType sum;
    const char* lhs;
    const char* rhs;
    const char* lhs_scale;
  } cases[] = {
      {"SharedClipBesideAMergeableOperand", true, 0.5F, DataType::Int8, "rhs",
       "fake_conv_lhs_0_cast", "sum_rs"},
      {"SharedClipBesideAMergeableOperandSameTypes", true, 0.5F, DataType::UInt8, "lhs", "rhs",
       "sum_ls"},
      {"GraphInputBesideAFinerOne", false, 0.25F, DataType::Int8, "fake_conv_y_0_cast",
       "fake_conv_x_0_cast", "sum_rs"},
      {"GraphInputBesideAFinerOneSameTypes", false, 0.25F, DataType::UInt8, "x",
       "fake_conv_y_0_cast", "sum_ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x", {1, 4, 2, 2}, DataType::UInt8);
    const auto y = b.Var("y", {1, 4, 2, 2}, DataType::UInt8);
    const auto lhs = c.shared_clip ? b.Clip("lhs", x) : x;
    if (c.shared_clip) b.Relu("lhs_other_reader", lhs);
    const auto rhs = c.shared_clip ? b.Clip("rhs", y) : y;
    b.Output({b.QAdd("sum", lhs, rhs, 0.5F, 3, c.rhs_scale)});
    ir::InternalModule mod = b.Module();
    for (ir::InternalNodeVariant& node : mod.functions.begin()->second.operators) {
      if (auto* add = node.get<ir::QuantizedAdd>()) add->output.type = c.sum;
    }
    const ir::InternalGraph g = OnlyGraph(PassFixResidual(mod));
    const auto* sum = Find<ir::QuantizedAdd>(g, "sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->lhs.id, c.lhs);
    EXPECT_EQ(sum->rhs.id, c.rhs);
    // Each operand keeps its own scale.
    EXPECT_EQ(sum->lhs_scale.id, c.lhs_scale);
    EXPECT_EQ(sum->rhs.type, sum->rhs.id.starts_with("fake_conv_") ? c.sum : DataType::UInt8);
  }
}

// The residual merge takes no concatenation as an operand: a sum of one (a concatenation added
// to itself was left unfused, which no emitter compiles) reads it through chains on both sides.
TEST(FixResidual, ConcatenationResidualIsReadThroughAChain) {
  const struct {
    const char* name;
    bool same_operand;
  } cases[] = {{"AddedToItself", true}, {"BesideAGraphInput", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x", {1, 4, 2, 2});
    const auto cat = b.Concat("cat", {x, x});
    const auto y = b.Var("y", {1, 8, 2, 2});
    b.Output({b.QAdd("sum", c.same_operand ? cat : y, cat, 0.5F, 3, 0.5F)});
    const ir::InternalGraph g = OnlyGraph(PassFixResidual(b.Module()));
    const auto* sum = Find<ir::QuantizedAdd>(g, "sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->lhs.id, c.same_operand ? "fake_conv_cat_0_cast" : "fake_conv_y_0_cast");
    EXPECT_EQ(sum->rhs.id, c.same_operand ? "fake_conv_cat_1_cast" : "fake_conv_cat_0_cast");
    EXPECT_EQ(sum->rhs.type, cat.type);
    // The same type: the chain keeps the zero point, and the sum its constant.
    EXPECT_EQ(sum->rhs_zero_point.id, "sum_rz");
  }
}

// Every level of one domain stands for the same value in the other type's, but for the lowest
// Int8 level over a zero point of 0 or more: the activation unit's zero points stop at 127.
TEST(ConvertedZeroPoint, KeepsTheValueOfEveryLevel) {
  using ir::DataType;
  const struct {
    int zero_point;
    DataType from, to;
    int want;
  } cases[] = {
      {0, DataType::Int8, DataType::UInt8, 127},  {-5, DataType::Int8, DataType::UInt8, 123},
      {-128, DataType::Int8, DataType::UInt8, 0}, {200, DataType::UInt8, DataType::Int8, 72},
      {0, DataType::UInt8, DataType::Int8, -128}, {255, DataType::UInt8, DataType::Int8, 127},
      {7, DataType::UInt8, DataType::UInt8, 7},   {-7, DataType::Int8, DataType::Int8, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertedZeroPoint(c.zero_point, c.from, c.to), c.want)
        << c.zero_point << " " << static_cast<int>(c.from);
  }
}

TEST(FixResidual, GivesEachAdditionItsOwnChain) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y");
  const auto s1 = b.QAdd("s1", x, y, 0.5F, 3, 0.5F);
  const auto s2 = b.QAdd("s2", x, y, 0.5F, 3, 0.5F);
  b.Output({s1, s2});
  const ir::InternalModule result = PassFixResidual(b.Module());
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "s1")->lhs.id, "fake_conv_x_0_cast");
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "s2")->lhs.id, "fake_conv_x_1_cast");
  // The second chain continues the graph's name counter.
  EXPECT_NE(Find<ir::Int8VecConstant>(g, "fake_conv_x_1_weights10"), nullptr);
  const auto ids = Ids(g);
  EXPECT_THAT(ids, Contains("fake_conv_x_1_roz19"));
}

// A concatenation or a spatial padding is no result the residual merge reads as a block's
// second operand: each such operand gets its own identity chain, beside the chain the left
// operand gets where neither side merges, so that the sum is left with two blocks' results.
TEST(FixResidual, ChainsEveryOperandThatNoBlockReads) {
  struct Case {
    const char* name;
    const char* lhs;  // "clip", "concat", "pad", or "var"
    const char* rhs;  // the same, or "same" for the left operand itself
    bool lhs_chained;
    bool rhs_chained;
  };
  const Case cases[] = {
      {"clip and concatenation", "clip", "concat", false, true},
      {"concatenation and clip", "concat", "clip", true, false},
      {"concatenation and graph input", "concat", "var", true, false},
      {"concatenation added to itself", "concat", "same", true, true},
      {"clip and padding", "clip", "pad", false, true},
      {"clip and graph input", "clip", "var", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = b.Var("x");
    const auto y = b.Var("y");
    const auto produce = [&](const std::string& kind, const std::string& id) {
      if (kind == "clip") return b.Clip(id, x);
      if (kind == "concat") return b.Concat(id, {b.Clip(id + "_a", x), y});
      if (kind == "pad") return b.Push(ir::Pad{x, {}, 0.0, GraphBuilder::Like(x, id)});
      return y;
    };
    const auto lhs = produce(c.lhs, "lhs");
    const auto rhs = std::string(c.rhs) == "same" ? lhs : produce(c.rhs, "rhs");
    b.Output({b.QAdd("sum", lhs, rhs)});
    const ir::InternalModule result = PassFixResidual(b.Module());
    const auto* sum = Find<ir::QuantizedAdd>(OnlyGraph(result), "sum");
    EXPECT_EQ(sum->lhs.id.starts_with("fake_conv_"), c.lhs_chained) << sum->lhs.id;
    EXPECT_EQ(sum->rhs.id.starts_with("fake_conv_"), c.rhs_chained) << sum->rhs.id;
  }
}

TEST(FixResidual, OnlySortsAGraphWithoutAdditions) {
  GraphBuilder b;
  const auto x = b.Var("x");
  b.FloatConst("unused", {1.0F});
  b.Output({b.Relu("y", x)});
  ir::InternalModule mod = b.Module();
  mod.functions.at("main").quantization_params = {{"x", {{1.0F, 0}}}};
  const ir::InternalModule result = PassFixResidual(mod);
  const ir::InternalGraph& g = OnlyGraph(result);
  EXPECT_THAT(Ids(g), ElementsAre("x", "y", "GraphOutputs"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
}

TEST(FixResidual, RejectsAnOperandWithoutChannelExtent) {
  GraphBuilder b;
  const auto x = b.Var("x", {16});
  const auto y = b.Var("y", {16});
  b.Output({b.QAdd("sum", x, y)});
  EXPECT_THROW(PassFixResidual(b.Module()), std::runtime_error);
}

TEST(FixResidual, RejectsAScaleWithoutProducer) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y");
  ir::QuantizedAdd add;
  add.lhs = x;
  add.rhs = y;
  add.lhs_scale = MakeTensor("no_scale", {1}, ir::DataType::Float32);
  add.lhs_zero_point = b.IntConst("zp", {0});
  add.output = GraphBuilder::Like(x, "sum");
  b.Push(add);
  b.Output({add.output});
  EXPECT_THROW(PassFixResidual(b.Module()), std::out_of_range);
}

TEST(DerivesFrom, FollowsEveryArgumentBackToItsSources) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y");
  const auto clip = b.Clip("clip", x);
  const auto sum = b.QAdd("sum", clip, y);
  b.Output({sum, b.Relu("apart", y)});
  const Relations rel(OnlyGraph(b.Module()));
  EXPECT_TRUE(DerivesFrom(rel, "sum", "x"));
  EXPECT_TRUE(DerivesFrom(rel, "sum", "y"));
  EXPECT_TRUE(DerivesFrom(rel, "sum", "sum_ls"));
  EXPECT_TRUE(DerivesFrom(rel, "clip", "clip"));
  EXPECT_FALSE(DerivesFrom(rel, "apart", "x"));
  EXPECT_FALSE(DerivesFrom(rel, "clip", "sum"));
}

TEST(IsMergeableActAndIsResidual, AnswerFromTheRelationIndex) {
  const ir::InternalModule mod = AddModule(Source::kClipShared, Source::kHSwish);
  const Relations rel(OnlyGraph(mod));
  EXPECT_FALSE(IsMergeableAct(rel, "lhs"));
  EXPECT_TRUE(IsResidual(rel, "lhs"));
  EXPECT_TRUE(IsMergeableAct(rel, "rhs"));
  EXPECT_FALSE(IsResidual(rel, "rhs"));
  EXPECT_TRUE(IsResidual(rel, "x"));
  EXPECT_FALSE(IsMergeableAct(rel, "x"));
  EXPECT_THROW(IsMergeableAct(rel, "unknown"), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile
