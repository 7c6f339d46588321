// The quantize transform: generated names and counter values, constants, convolutions with their
// pads and cast chains, the handlers of the other float operators and every refusal.
#include "quantizer/pass_quantize_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/relations.h"
#include "quantizer/pass_derive_qparams.h"
#include "quantizer/pass_strip_observers.h"
#include "quantizer/quantize_transform_graphs.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using nyra::test::Find;
using nyra::test::OnlyGraph;
using test::Bias;
using test::Calibrated;
using test::Convolve;
using test::ConvWeight;
using test::Describe;
using test::ExpectSound;
using test::GraphBuilder;
using test::Info;
using test::Input;
using test::Observe;
using test::Pairs;

// Runs the whole pass on a calibrated graph and hands back its single function graph. ExpectSound
// runs on each result before a test looks at it, so a test that goes through here also covers the
// general validity of the output. The derived map is dropped; the tests that need it call
// PassQuantizeTransform themselves.
ir::InternalGraph Transform(const Calibrated& c) {
  const auto [mod, derived] = PassQuantizeTransform(c.observed, c.q_params);
  ExpectSound(mod);
  return OnlyGraph(mod);
}

// Returns the message of the std::runtime_error that f throws, so that refusals can be compared as
// whole strings. An exception of another type is not caught and reaches the test framework, which
// fails the test. When f returns normally the placeholder text comes back, and the comparison
// shows that nothing was thrown.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    // The value f computes, if it has one, is dropped: callers wrap a call in a lambda only for
    // its exception.
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

std::vector<std::string> Ids(const ir::InternalGraph& g) { return nyra::test::Ids(g); }

// Tells whether a node was generated with a given suffix without fixing the counter value inside
// its id. The whole tail must match: "_bias" does not match "ba_5_dup_biasCast", so a search for
// zero biases does not hit the cast chains of bias sums.
bool HasIdEndingWith(const ir::InternalGraph& g, const std::string& suffix) {
  for (const std::string& id : Ids(g)) {
    if (id.ends_with(suffix)) return true;
  }
  return false;
}

// Counts the operators whose variant holds exactly the type Node. A float operator and its
// quantized counterpart are different types, so the count of one says nothing about the other.
template <typename Node>
int Count(const ir::InternalGraph& g) {
  int n = 0;
  for (const auto& node : g.operators) n += node.is<Node>() ? 1 : 0;
  return n;
}

// x -> conv(w) -> c -> [bias b -> ba ->] relu -> r -> output.
GraphBuilder ConvRelu(bool with_bias, std::int32_t pad = 0) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto w = ConvWeight(b, "w", 2, 3, 3);
  auto c = Convolve(b, "c", x, w, pad);
  // c is reassigned to the sum, so the ReLU reads "ba" when there is a bias and the convolution
  // itself when there is none. The two forms take different paths: a bare convolution gets a zero
  // bias in its chain, a bias sum gets a copy per consumer.
  if (with_bias) c = b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f}));
  b.Output({b.Relu("r", c)});
  return b;
}

// ---- Part of the replacement pass: names, constants, convolutions ----

TEST(PassQuantizeTransform, ConvBiasReluNamesEveryNodeFromTheCounter) {
  // Scale 0.5 and zero point 3 for x, 0.25 and 0 for r; the weight scales 0.01 and 0.02, one per
  // channel, are the ones Observe supplies when a test names none. The expected numbers below
  // follow from these.
  const Calibrated c = Observe(ConvRelu(true), {{"x", {{0.5f, 3}}}, {"r", {{0.25f, 0}}}});
  const ir::InternalGraph g = Transform(c);
  // One counter serves constants, copies and Requantize ids alike: 0 to 3 are the convolution's
  // constants, 4 the copy of the bias sum, 5 to 8 the Requantize's constants and 9 its id. Nodes
  // that keep or extend a float node's id, such as c, b, r and r_clipped, take no value. A handler
  // that draws one value more or fewer shifts each later name.
  EXPECT_EQ(Describe(g), (std::vector<std::string>{
                             "Var()->x",
                             "i8Const()->w",
                             "f32Const()->FloatVecConstant0",
                             "i32Const()->Int32VecConstant1",
                             "f32Const()->FloatVecConstant2",
                             "i32Const()->Int32VecConstant3",
                             "QConv(x,w)->c",
                             "i32Const()->b",
                             "Bias(c,b)->ba_4_dup",
                             "f32Const()->FloatVecConstant5",
                             "i32Const()->Int32VecConstant6",
                             "f32Const()->FloatVecConstant7",
                             "i32Const()->Int32VecConstant8",
                             "ReQuant(ba_4_dup)->ba_4_dup_9_req",
                             "Clip(ba_4_dup_9_req)->r_clipped",
                             "Cast(r_clipped)->r",
                             "Output(r)",
                         }));
  // The counter holds the next free value: 9 was the last one used.
  EXPECT_EQ(g.name_counter, 10);

  // The four constants are tied to their roles by id, in the order they are drawn: input scale,
  // input zero point, weight scale, weight zero point. The accumulator the node yields is Int32;
  // it becomes bytes only at the end of the chain.
  const auto* conv = Find<ir::QuantizedConv2d>(g, "c");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input_scale.id, "FloatVecConstant0");
  EXPECT_EQ(conv->input_zero_point.id, "Int32VecConstant1");
  EXPECT_EQ(conv->weight_scale.id, "FloatVecConstant2");
  EXPECT_EQ(conv->weight_zero_point.id, "Int32VecConstant3");
  EXPECT_EQ(conv->output.type, DataType::Int32);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "FloatVecConstant2")->values,
            (std::vector<float>{0.01f, 0.02f}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "Int32VecConstant1")->values,
            (std::vector<std::int32_t>{3}));
  // The bias becomes integers of the accumulator: 0.5 / (0.5 * 0.01) and -0.25 / (0.5 * 0.02).
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "b")->values, (std::vector<std::int32_t>{100, -25}));
  // The output's zero point is 0, so the lower bound of UInt8 is also the level of real 0, and the
  // chain's own Clip does the ReLU's work. Clip still yields Int32; the Cast behind it narrows the
  // type.
  const auto* clip = Find<ir::Clip>(g, "r_clipped");
  EXPECT_EQ(clip->min, 0.0f);
  EXPECT_EQ(clip->max, 255.0f);
  EXPECT_EQ(clip->output.type, DataType::Int32);
  EXPECT_EQ(Find<ir::Cast>(g, "r")->output.type, DataType::UInt8);
  // The Requantize starts from the accumulator's domain, the input scale times each weight scale:
  // 0.5 * 0.01 = 0.005 and 0.5 * 0.02 = 0.01. It ends in r's scale of 0.25.
  const auto* req = Find<ir::Requantize>(g, "ba_4_dup_9_req");
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, req->input_scale.id)->values,
            (std::vector<float>{0.005f, 0.01f}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, req->output_scale.id)->values,
            (std::vector<float>{0.25f}));
}

TEST(PassQuantizeTransform, PaddingBecomesAPadOfTheInputZeroPoint) {
  // Real 0 is level 3 in x's domain, so the border has to be filled with 3; a border of level 0
  // would stand for (0 - 3) * 0.5 = -1.5. One row or column on each side turns the 6x6 input into
  // 8x8.
  const ir::InternalGraph padded = Transform(Observe(ConvRelu(false, 1), {{"x", {{0.5f, 3}}}}));
  const auto* pad = Find<ir::Pad>(padded, "c_padded");
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->input.id, "x");
  EXPECT_EQ(pad->pad_value, 3.0);
  EXPECT_EQ(pad->output.shape.shape, (std::vector<std::int32_t>{1, 3, 8, 8}));
  EXPECT_EQ(pad->output.shape.layout.AsStr(), "NCHW");
  EXPECT_EQ(pad->output.type, DataType::UInt8);
  // With the border now in the Pad's output, the convolution must read that output and carry no
  // padding itself, or the border would be added twice.
  const auto* conv = Find<ir::QuantizedConv2d>(padded, "c");
  EXPECT_EQ(conv->input.id, "c_padded");
  EXPECT_EQ(nyra::test::Bytes(conv->padding), nyra::test::Bytes(ir::Padding{}));
  // The Pad takes no counter value: the input constants are still the first ones.
  EXPECT_EQ(conv->input_scale.id, "FloatVecConstant0");

  // Without padding there is no Pad at all, not one of zero width.
  const ir::InternalGraph unpadded = Transform(Observe(ConvRelu(false)));
  EXPECT_EQ(Count<ir::Pad>(unpadded), 0);
  EXPECT_FALSE(HasIdEndingWith(unpadded, "_padded"));
}

// A transposed convolution's padding crops its output: it stays on the node, and no Pad widens
// the input (once the padded input made a 3x3/2 up-convolution's result cosine 0.27).
TEST(PassQuantizeTransform, TransposedPaddingStaysOnTheNode) {
  GraphBuilder b;
  const auto t =
      Convolve<ir::TransConv2d>(b, "t", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3), /*pad=*/1);
  b.Output({b.Relu("r", t)});
  const ir::InternalGraph g = Transform(Observe(b));
  EXPECT_EQ(Count<ir::Pad>(g), 0);
  // The node reads x directly and keeps its four paddings of 1, where an ordinary convolution
  // would read "t_padded" and have its padding cleared.
  const auto* conv = Find<ir::QuantizedTransConv2d>(g, "t");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input.id, "x");
  EXPECT_EQ(nyra::test::Bytes(conv->padding), nyra::test::Bytes(ir::Padding{1, 1, 1, 1}));
}

// The weight's first axis is the output channel, so {1, -1} use scale 0.5 and {1, 3} scale 0.25,
// and both add the first zero point, 1. That gives 1 / 0.5 + 1 = 3, -1 / 0.5 + 1 = -1, 1 / 0.25 +
// 1 = 5 and 3 / 0.25 + 1 = 13. With the second channel's own zero point of 7 the last two would be
// 11 and 19.
TEST(PassQuantizeTransform, PerChannelWeightTakesItsChannelScaleAndTheFirstZeroPoint) {
  GraphBuilder b;
  const auto x = Input(b, "x", {1, 1, 2, 2});
  ir::FloatVecConstant w;
  w.values = {1.0f, -1.0f, 1.0f, 3.0f};
  // The OIHW shape gives two output channels of one input channel with a 1x2 kernel, which is why
  // x is declared with a single channel.
  w.output = ir::Tensor{DataType::Float32, ir::Shape({2, 1, 1, 2}, ir::layout::OIHW), "w"};
  b.Push(w);
  b.Output({b.Relu("r", Convolve(b, "c", x, w.output))});
  const ir::InternalGraph g = Transform(Observe(b, {{"w", {{0.5f, 1}, {0.25f, 7}}}}));
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, "w")->values, (std::vector<std::int8_t>{3, -1, 5, 13}));
}

TEST(PassQuantizeTransform, OnlyGraphInputsAndOutputsHaveMapEntries) {
  const ir::InternalGraph g =
      Transform(Observe(ConvRelu(true), {{"x", {{0.5f, 3}}}, {"r", {{0.25f, 2}}}}));
  // The weight, the bias, the convolution and the sum have no entry, though parameters exist for
  // them while the pass runs. The entries are keyed by the ids of the final graph.
  ASSERT_EQ(g.quantization_params.size(), 2u);
  EXPECT_EQ(g.quantization_params.at("x").at(0).scale, 0.5f);
  EXPECT_EQ(g.quantization_params.at("x").at(0).zero_point, 3);
  EXPECT_EQ(g.quantization_params.at("r").at(0).scale, 0.25f);
  EXPECT_EQ(g.quantization_params.at("r").at(0).zero_point, 2);
}

TEST(PassQuantizeTransform, ReturnsTheDerivedMapAndLeavesItsArgumentsAlone) {
  const Calibrated c = Observe(ConvRelu(true));
  // The serialized form is taken before the call, so that a change made to the observed module in
  // place would show up in the comparison after it.
  const std::string observed_bytes = nyra::test::Bytes(c.observed);
  const auto [mod, derived] = PassQuantizeTransform(c.observed, c.q_params);
  EXPECT_EQ(nyra::test::Bytes(c.observed), observed_bytes);
  // The full pass is expected to derive its map from the module with its observers stripped, so
  // the same two passes run by hand must give a map of the same size.
  const auto expected = PassDeriveQParams(PassStripObservers(c.observed), c.q_params);
  EXPECT_EQ(derived.size(), expected.size());
  // These three live in the accumulator's domain: Int32, with one pair per output channel because
  // the weight has two scales. They are not observed but derived from the input and the weight.
  for (const std::string id : {"b", "ba", "c"}) {
    EXPECT_EQ(derived.at(id).dtype, DataType::Int32) << id;
    EXPECT_EQ(derived.at(id).q_params.size(), 2u) << id;
  }
  // The caller's map still has no entry for c, although the derived one has: the additions went
  // into a separate map.
  EXPECT_EQ(c.q_params.count("c"), 0u);
}

TEST(PassReplaceQuantized, CountingStartsAtTheGivenGraphsCounter) {
  const Calibrated c = Observe(ConvRelu(false));
  ir::InternalModule stripped = PassStripObservers(c.observed);
  // Stands for a graph that has already handed out 0 to 6. The replacement has to go on from
  // there, since starting again at 0 could repeat an id that exists. The second argument is keyed
  // by tensor ids, so the counter does not affect it.
  stripped.functions.begin()->second.name_counter = 7;
  const QuantizationInfoMap derived = PassDeriveQParams(stripped, c.q_params);
  const ir::InternalGraph g = OnlyGraph(PassReplaceQuantized(stripped, derived));
  // Constants take 7 to 10, the zero bias's id 11 and its constant 12, the Requantize's constants
  // 13 to 16 and its id 17, which leaves the counter at 18.
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "c")->input_scale.id, "FloatVecConstant7");
  // Seven to ten for the convolution, then the ReLU's chain: bias id, bias, four constants, the
  // Requantize id.
  EXPECT_NE(Find<ir::BiasAdd>(g, "c_11_bias"), nullptr);
  EXPECT_NE(Find<ir::Requantize>(g, "c_11_bias_17_req"), nullptr);
  EXPECT_EQ(g.name_counter, 18);
}

TEST(PassReplaceQuantized, MovesCastChainsAfterTheirConvolution) {
  // The chain of an AddOp is appended before the convolution it reads; the result lists each
  // node after its producers.
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto y = Input(b, "y", {1, 2, 4, 4});
  // Unlike a ReLU, the addition needs bytes from the convolution, so a chain of its own,
  // "c_4_convCast", is made for the edge from c to a.
  b.Output({b.Add("a", Convolve(b, "c", x, ConvWeight(b, "w", 2, 3, 3)), y)});
  const ir::InternalGraph g = Transform(Observe(b));
  const std::vector<std::string> ids = Ids(g);
  // Gives a node's place in the operator list. An id that is not there yields ids.size(), beyond
  // each real position, so a missing node fails the comparison in which it stands on the left.
  const auto at = [&ids](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) - ids.begin();
  };
  EXPECT_LT(at("c"), at("c_4_convCast_clipped"));
  EXPECT_LT(at("c_4_convCast_clipped"), at("c_4_convCast"));
  EXPECT_LT(at("c_4_convCast"), at("a"));
  // The addition must read the end of the chain and not c, whose value is the Int32 accumulator.
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "a")->lhs.id, "c_4_convCast");
}

// ---- The cast chain ----

struct ChainCase {
  const char* name;
  // The accumulator's pairs, one per channel or a single one, and the pairs of the chain's result.
  // Whether the two are equal decides if a Requantize is appended.
  Pairs acc_qp, target_qp;
  DataType acc_type, target_type;
  bool add_bias;
  // Left empty, the bounds follow from the target type. The maximum stands before the minimum, in
  // the order of ConvQtzCast's own parameters; both have the same type, so swapping them would
  // compile.
  std::optional<std::int32_t> clip_max;
  std::optional<std::int32_t> clip_min;
  // The exact list in order, constants included, so that an extra, missing or renamed node fails
  // the case.
  std::vector<std::string> nodes;
  // The bounds expected on the Clip, after the optional values or the type's limits have been
  // applied.
  float min, max;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name in failure
// messages. It must stay in the struct's namespace; without it the parameter would be shown as raw
// bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ConvQtzCastTest : public ::testing::TestWithParam<ChainCase> {};

// The visitor works on an empty graph with empty relations and an empty map, so what is appended
// can depend only on the arguments. It holds pointers to these locals, which therefore have to
// outlive it. The output graph is new, hence counter values from 0.
TEST_P(ConvQtzCastTest, AppendsTheChain) {
  const ChainCase& c = GetParam();
  const ir::InternalGraph input;
  const compile::Relations rel(input);
  const QuantizationInfoMap map;
  ir::InternalGraph out;
  QuantizeReplaceVisitor visitor(&out, &rel, &map);
  ir::Tensor acc = test::F32("acc", {1, 2, 4, 4});
  ir::Tensor target = test::F32("t", {1, 2, 4, 4});
  // Both tensors go in as Float32 and are changed in place: the call sets their types to the
  // accumulator's and the target's. The target's id must survive, because readers find the result
  // under it.
  visitor.ConvQtzCast(acc, target, c.acc_qp, c.target_qp, c.acc_type, c.target_type, c.add_bias,
                      c.clip_max, c.clip_min);
  EXPECT_EQ(Describe(out), c.nodes);
  EXPECT_EQ(acc.type, c.acc_type);
  EXPECT_EQ(target.type, c.target_type);
  EXPECT_EQ(target.id, "t");
  // Looks at the Clip wherever it stands in the list, since its place depends on how many optional
  // nodes come before it. The node list compared above already proves that there is one.
  for (const auto& node : out.operators) {
    if (const auto* clip = node.get<ir::Clip>()) {
      EXPECT_EQ(clip->min, c.min);
      EXPECT_EQ(clip->max, c.max);
    }
  }
}

// Two accumulator scales, as for a weight of two channels, against a single result pair. Cases
// that pass kOut on both sides have equal domains and so get no Requantize.
const Pairs kAcc = {{0.01f, 0}, {0.02f, 0}};
const Pairs kOut = {{0.1f, 4}};

// Full draws seven counter values: 0 for the bias id, 1 for its constant, 2 to 5 for the
// Requantize's constants and 6 for its id. NaN compares unequal to itself, so two NaN scales count
// as different domains and the Requantize stays. With equal types the Clip writes t itself and no
// "t_clipped" appears. An Int32 target has no bounds of its own: given only a maximum of 1000, its
// minimum is 0. The case names become test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Chains, ConvQtzCastTest,
    ::testing::Values(
        ChainCase{"Full",
                  kAcc,
                  kOut,
                  DataType::Int32,
                  DataType::UInt8,
                  true,
                  std::nullopt,
                  std::nullopt,
                  {"i32Const()->Int32VecConstant1", "Bias(acc,Int32VecConstant1)->acc_0_bias",
                   "f32Const()->FloatVecConstant2", "i32Const()->Int32VecConstant3",
                   "f32Const()->FloatVecConstant4", "i32Const()->Int32VecConstant5",
                   "ReQuant(acc_0_bias)->acc_0_bias_6_req", "Clip(acc_0_bias_6_req)->t_clipped",
                   "Cast(t_clipped)->t"},
                  0.0f,
                  255.0f},
        ChainCase{"EqualDomainsNoRequantize",
                  kOut,
                  kOut,
                  DataType::Int32,
                  DataType::UInt8,
                  false,
                  std::nullopt,
                  std::nullopt,
                  {"Clip(acc)->t_clipped", "Cast(t_clipped)->t"},
                  0.0f,
                  255.0f},
        ChainCase{"NaNScaleAlwaysRequantizes",
                  {{NAN, 0}},
                  {{NAN, 0}},
                  DataType::Int32,
                  DataType::UInt8,
                  false,
                  std::nullopt,
                  std::nullopt,
                  {"f32Const()->FloatVecConstant0", "i32Const()->Int32VecConstant1",
                   "f32Const()->FloatVecConstant2", "i32Const()->Int32VecConstant3",
                   "ReQuant(acc)->acc_4_req", "Clip(acc_4_req)->t_clipped", "Cast(t_clipped)->t"},
                  0.0f,
                  255.0f},
        ChainCase{"EqualTypesNoCast",
                  kOut,
                  kOut,
                  DataType::UInt8,
                  DataType::UInt8,
                  false,
                  std::nullopt,
                  std::nullopt,
                  {"Clip(acc)->t"},
                  0.0f,
                  255.0f},
        ChainCase{"Int8KeepsNegativeValues",
                  kOut,
                  kOut,
                  DataType::Int32,
                  DataType::Int8,
                  false,
                  std::nullopt,
                  std::nullopt,
                  {"Clip(acc)->t_clipped", "Cast(t_clipped)->t"},
                  -128.0f,
                  127.0f},
        ChainCase{"GivenBounds",
                  kOut,
                  kOut,
                  DataType::Int32,
                  DataType::Int8,
                  false,
                  100,
                  0,
                  {"Clip(acc)->t_clipped", "Cast(t_clipped)->t"},
                  0.0f,
                  100.0f},
        ChainCase{"Int32TargetWithBound",
                  kOut,
                  kOut,
                  DataType::Int32,
                  DataType::Int32,
                  false,
                  1000,
                  std::nullopt,
                  {"Clip(acc)->t"},
                  0.0f,
                  1000.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of Int32TargetWithBound: the same domains and types, but no maximum is passed.
// An Int32 result then has nothing to clip to, and the call throws instead of picking a bound.
TEST(ConvQtzCast, RefusesATargetWithoutBounds) {
  const ir::InternalGraph input;
  const compile::Relations rel(input);
  const QuantizationInfoMap map;
  ir::InternalGraph out;
  QuantizeReplaceVisitor visitor(&out, &rel, &map);
  ir::Tensor acc = test::F32("acc", {1, 2, 4, 4});
  ir::Tensor target = test::F32("t", {1, 2, 4, 4});
  EXPECT_EQ(ThrownBy([&] {
              visitor.ConvQtzCast(acc, target, kOut, kOut, DataType::Int32, DataType::Int32, false);
            }),
            "Unsupported type for clip casting");
}

// ---- Handlers of the other float operators ----

TEST(QuantizeReplaceHandlers, ReluAfterConvolutionClipsInTheChainOrFromItsZeroPoint) {
  // With r's zero point at 0 the chain's bounds of 0 to 255 already cut off the negative values,
  // so r is the chain's last node and no separate ReLU node follows.
  const ir::InternalGraph zero = Transform(Observe(ConvRelu(false), {{"r", {{0.25f, 0}}}}));
  EXPECT_EQ(Describe(zero), (std::vector<std::string>{
                                "Var()->x",
                                "i8Const()->w",
                                "f32Const()->FloatVecConstant0",
                                "i32Const()->Int32VecConstant1",
                                "f32Const()->FloatVecConstant2",
                                "i32Const()->Int32VecConstant3",
                                "QConv(x,w)->c",
                                "i32Const()->Int32VecConstant5",
                                "Bias(c,Int32VecConstant5)->c_4_bias",
                                "f32Const()->FloatVecConstant6",
                                "i32Const()->Int32VecConstant7",
                                "f32Const()->FloatVecConstant8",
                                "i32Const()->Int32VecConstant9",
                                "ReQuant(c_4_bias)->c_4_bias_10_req",
                                "Clip(c_4_bias_10_req)->r_clipped",
                                "Cast(r_clipped)->r",
                                "Output(r)",
                            }));
  // The inserted bias adds nothing: one zero per output channel of the convolution.
  EXPECT_EQ(Find<ir::Int32VecConstant>(zero, "Int32VecConstant5")->values,
            (std::vector<std::int32_t>{0, 0}));

  // Real 0 is now level 5, which the chain's type bounds do not enforce. The chain therefore ends
  // in "r_cast" with the full range from 0, and a second Clip named r raises the floor to 5. Only
  // that last node may carry the id r, since the graph's readers look for it.
  const ir::InternalGraph five = Transform(Observe(ConvRelu(false), {{"r", {{0.25f, 5}}}}));
  const auto* clip = Find<ir::Clip>(five, "r");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->input.id, "r_cast");
  EXPECT_EQ(clip->input.type, DataType::UInt8);
  EXPECT_EQ(clip->min, 5.0f);
  EXPECT_EQ(clip->max, 255.0f);
  EXPECT_NE(Find<ir::Cast>(five, "r_cast"), nullptr);
  EXPECT_EQ(Find<ir::Clip>(five, "r_cast_clipped")->min, 0.0f);
}

// The sum already supplies a bias, so the single BiasAdd in the result is the copy of "ba", and no
// second one with zeros is put behind it.
TEST(QuantizeReplaceHandlers, ReluAfterBiasAddHasNoZeroBias) {
  const ir::InternalGraph g = Transform(Observe(ConvRelu(true)));
  EXPECT_FALSE(HasIdEndingWith(g, "_bias"));
  EXPECT_EQ(Count<ir::BiasAdd>(g), 1);
}

TEST(QuantizeReplaceHandlers, ReluAfterAnAdditionIsOneClipFromTheZeroPoint) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  b.Output({b.Relu("r", b.Add("a", x, x))});
  // The addition yields stored bytes, not an accumulator, so no chain of Requantize, Clip and Cast
  // is needed. Level 9 is real 0 in r's domain, and raising lower levels to 9 is the whole ReLU.
  const ir::InternalGraph g = Transform(Observe(b, {{"r", {{0.5f, 9}}}}));
  EXPECT_EQ(Count<ir::Clip>(g), 1);
  const auto* clip = Find<ir::Clip>(g, "r");
  EXPECT_EQ(clip->input.id, "a");
  EXPECT_EQ(clip->min, 9.0f);
  EXPECT_EQ(clip->max, 255.0f);
}

TEST(QuantizeReplaceHandlers, HardTanhClipsAtItsQuantizedMaximum) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  // The scale is chosen so that the upper limit of 6 falls on the last level: 6 / (6 / 255) = 255.
  // The bounds go into the chain's own Clip, "h_clipped", and no node for the HardTanh itself
  // remains.
  const auto h = b.Push(ir::HardTanh{
      .input = c, .min_val = -1.0f, .max_val = 6.0f, .output = GraphBuilder::Like(c, "h")});
  b.Output({h});
  const ir::InternalGraph g = Transform(Observe(b, {{"h", {{6.0f / 255.0f, 0}}}}));
  const auto* clip = Find<ir::Clip>(g, "h_clipped");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->min, 0.0f);
  EXPECT_EQ(clip->max, 255.0f);
  EXPECT_NE(Find<ir::BiasAdd>(g, "c_4_bias"), nullptr);
}

// A HardTanh from 0 clips from the level of 0 in its output's domain: level 0 of a domain of
// its own, the zero point of one it shares with a concatenation whose other parts go below 0.
TEST(QuantizeReplaceHandlers, HardTanhFromZeroClipsAtItsOutputsZeroPoint) {
  // With scale 0.05 and zero point 36 the maximum of 6 becomes 6 / 0.05 + 36 = 156, and a floor of
  // 0 becomes 36. In the last row the floor of -1 would fall on level 16, yet the expected lower
  // bound is 0: only a floor of exactly 0 moves it here.
  const struct {
    const char* name;
    float min_val, scale;
    std::int32_t zero_point;
    float clip_min, clip_max;
  } cases[] = {
      {"OwnDomain", 0.0f, 6.0f / 255.0f, 0, 0.0f, 255.0f},
      {"SharedDomain", 0.0f, 0.05f, 36, 36.0f, 156.0f},
      {"NegativeFloorKeepsLevelZero", -1.0f, 0.05f, 36, 0.0f, 156.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto conv = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
    const auto h = b.Push(ir::HardTanh{.input = conv,
                                       .min_val = c.min_val,
                                       .max_val = 6.0f,
                                       .output = GraphBuilder::Like(conv, "h")});
    b.Output({h});
    const ir::InternalGraph g = Transform(Observe(b, {{"h", {{c.scale, c.zero_point}}}}));
    const auto* clip = Find<ir::Clip>(g, "h_clipped");
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->min, c.clip_min);
    EXPECT_EQ(clip->max, c.clip_max);
  }
}

TEST(QuantizeReplaceHandlers, BiasSumGetsOneCopyPerConsumer) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto c = Convolve(b, "c", x, ConvWeight(b, "w", 2, 3, 3));
  const auto ba = b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f}));
  const auto r = b.Relu("r", ba);
  // The sum has two readers of different kinds: the ReLU consumes the accumulator and builds its
  // own chain, while the addition needs bytes and is served by a chain made along with the copy.
  b.Output({b.Add("a", r, ba)});
  const ir::InternalGraph g = Transform(Observe(b));

  std::vector<std::string> dups;
  for (const std::string& id : Ids(g)) {
    if (id.ends_with("_dup")) dups.push_back(id);
  }
  // The copies are numbered together, 4 and 5, before any chain is built. The addition's chain
  // then takes 6 to 9 for its constants and 10 for its Requantize; the ReLU's takes 11 to 14 and
  // 15. The ids checked below rest on this order.
  EXPECT_EQ(dups, (std::vector<std::string>{"ba_4_dup", "ba_5_dup"}));
  EXPECT_EQ(Count<ir::Cast>(g), 2);  // the ReLU's chain and the addition's
  EXPECT_NE(Find<ir::Cast>(g, "ba_5_dup_biasCast"), nullptr);
  // The first copy must have no byte version, because its reader, the ReLU, requantises the
  // accumulator on its own.
  EXPECT_FALSE(HasIdEndingWith(g, "ba_4_dup_biasCast"));
  // The ReLU reads the first copy; the addition the second one's chain.
  EXPECT_NE(Find<ir::Requantize>(g, "ba_4_dup_15_req"), nullptr);
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "a")->rhs.id, "ba_5_dup_biasCast");
  EXPECT_EQ(Find<ir::Clip>(g, "ba_5_dup_biasCast_clipped")->input.id, "ba_5_dup_10_req");
}

TEST(QuantizeReplaceHandlers, BiasSumWithoutConsumersAppendsNothing) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto c = Convolve(b, "c", x, ConvWeight(b, "w", 2, 3, 3));
  b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f}));
  // The ReLU reads c and not the sum, so "ba" has no consumer. As copies are made per consumer,
  // neither the sum nor a copy of it may appear.
  b.Output({b.Relu("r", c)});
  // No observer pass: the lone sum would be pruned before it.
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 3}})},
      {"w", Info("w", {{0.01f, 0}, {0.02f, 0}}, 0, DataType::Int8)},
      {"r", Info("r", {{0.25f, 0}})},
  };
  const ir::InternalModule mod = b.Module();
  const ir::InternalGraph g =
      OnlyGraph(PassReplaceQuantized(mod, PassDeriveQParams(mod, observed)));
  EXPECT_EQ(Find<ir::BiasAdd>(g, "ba"), nullptr);
  EXPECT_FALSE(HasIdEndingWith(g, "_dup"));
}

TEST(QuantizeReplaceHandlers, GraphOutputOfAConvolutionIsListedUnderItsCastChain) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto y = Input(b, "y", {1, 2, 4, 4});
  const auto c = Convolve(b, "c", x, ConvWeight(b, "w", 2, 3, 3));
  // c is read twice as bytes, once by the addition and once as a graph output, and each reading
  // gets its own chain.
  b.Output({c, b.Add("a", c, y)});
  const ir::InternalGraph g = Transform(Observe(b, {{"c", {{0.125f, 6}}}}));
  const auto* out = g.operators.back().get<ir::OutputNode>();
  ASSERT_NE(out, nullptr);
  // Consumers in registration order: the addition first, then the graph outputs.
  EXPECT_EQ(out->outputs.front().id, "c_12_convCast");
  EXPECT_EQ(out->outputs.front().type, DataType::UInt8);
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "a")->lhs.id, "c_4_convCast");
  // The output is now listed under the chain's id, so its parameters have to be found under that
  // id too. Callers that still look up "c" find nothing.
  ASSERT_EQ(g.quantization_params.count("c_12_convCast"), 1u);
  EXPECT_EQ(g.quantization_params.at("c_12_convCast").at(0).zero_point, 6);
  EXPECT_EQ(g.quantization_params.count("c"), 0u);
}

TEST(QuantizeReplaceHandlers, SiluAfterABareConvolutionGetsAZeroBias) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  // Two different activations read the same bare convolution, which shows what they share and what
  // they do not.
  b.Output({test::Unary<ir::SiLUFp>(b, "s", c), test::Unary<ir::HSwishFp>(b, "h", c)});
  const ir::InternalGraph g = Transform(Observe(b));
  // One zero sum for both readers; each requantises it on its own.
  EXPECT_EQ(Count<ir::BiasAdd>(g), 1);
  // The name has no counter value in it, unlike the "c_4_bias" of a ReLU's chain. That makes it
  // the same for both readers, so the second can reuse the node the first one caused.
  EXPECT_NE(Find<ir::BiasAdd>(g, "c_bias"), nullptr);
  const auto* silu = Find<ir::SiLU>(g, "s");
  ASSERT_NE(silu, nullptr);
  // After the convolution's 0 to 3, the zero constant takes 4, the SiLU's Requantize constants 5
  // to 8 and its id 9. The activation's own scales and zero points then run from 10 to 15, each
  // scale on an even number. The input stays Int32: it is requantised but not cast to bytes.
  EXPECT_EQ(silu->input.id, "c_bias_9_req");
  EXPECT_EQ(silu->input.type, DataType::Int32);
  EXPECT_EQ(silu->input_scale.id, "FloatVecConstant10");
  EXPECT_EQ(silu->sigmoid_scale.id, "FloatVecConstant12");
  EXPECT_EQ(silu->output_scale.id, "FloatVecConstant14");
  const auto* hswish = Find<ir::HSwish>(g, "h");
  ASSERT_NE(hswish, nullptr);
  // The hard swish goes on at 16: four constants, then its Requantize with 20.
  EXPECT_EQ(hswish->input.id, "c_bias_20_req");
}

TEST(QuantizeReplaceHandlers, SiluAfterABiasSumReadsItsCopy) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  const auto ba = b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f}));
  b.Output({test::Unary<ir::SiLUFp>(b, "s", ba)});
  const ir::InternalGraph g = Transform(Observe(b));
  // The copy of the real sum takes the place of the zero bias: "ba_4_dup" uses 4, the constants 5
  // to 8 and the Requantize 9.
  EXPECT_FALSE(HasIdEndingWith(g, "_bias"));
  EXPECT_EQ(Find<ir::SiLU>(g, "s")->input.id, "ba_4_dup_9_req");
}

TEST(QuantizeReplaceHandlers, ConvolutionFeedingATransposedOneKeepsItsNegativeValues) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  // The second weight has two input channels to match c's two output channels, and a 1x1 kernel.
  b.Output({Convolve<ir::TransConv2d>(b, "t", c, ConvWeight(b, "w2", 2, 2, 1))});
  const ir::InternalGraph g = Transform(Observe(b));
  // A transposed convolution reads Int8, so the chain on the edge from c must clip to -128 and
  // 127. The UInt8 bounds of 0 and 255 would cut away the negative half before the cast.
  const auto* clip = Find<ir::Clip>(g, "c_4_convCast_clipped");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->min, -128.0f);
  EXPECT_EQ(clip->max, 127.0f);
  EXPECT_EQ(Find<ir::Cast>(g, "c_4_convCast")->output.type, DataType::Int8);
  EXPECT_EQ(Find<ir::QuantizedTransConv2d>(g, "t")->input.id, "c_4_convCast");
}

// A transposed convolution's followers are quantised as a convolution's are: with and without a
// bias sum, each activation gives the same nodes under the same names, only the convolution's
// kind differs (once ReLU and hard swish after a transposed convolution were refused).
struct FollowerCase {
  const char* name;
  bool bias;
  // A plain function pointer is enough because the lambdas capture nothing. Each of them has to
  // name its output "y", so that the descriptions of the two graphs can be equal.
  ir::Tensor (*follow)(GraphBuilder& b, const ir::Tensor& in);
};

class TransposedFollower : public ::testing::TestWithParam<FollowerCase> {};

// Builds the same small graph around either kind of convolution and describes the result.
// Everything but the template argument is fixed, so a difference between two descriptions comes
// from the kind of convolution.
template <typename Conv>
std::vector<std::string> FollowerGraph(const FollowerCase& c) {
  GraphBuilder b;
  auto t = Convolve<Conv>(b, "t", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  if (c.bias) t = b.BiasAdd("ba", t, Bias(b, "b", {0.5f, -0.25f}));
  b.Output({c.follow(b, t)});
  std::vector<std::string> described = Describe(Transform(Observe(b)));
  for (std::string& line : described) {
    // The two kinds print under different names; both prefixes are replaced by one neutral word.
    // The rest of the line, with inputs and id, stays and is still compared.
    for (const char* kind : {"QConv(", "QuantizedTransConv2d("}) {
      if (line.starts_with(kind)) line = "Convolution(" + line.substr(std::string(kind).size());
    }
  }
  return described;
}

TEST_P(TransposedFollower, IsQuantisedAsAConvolutionsFollower) {
  const FollowerCase& c = GetParam();
  // The lists are compared as a whole, so order, kinds, inputs and counter values must all agree.
  EXPECT_EQ(FollowerGraph<ir::TransConv2d>(c), FollowerGraph<ir::Conv2d>(c));
}

// Pairs the activations with and without a bias sum, because the two take different paths to the
// accumulator: the copy of the sum, or a convolution that still needs a zero bias.
INSTANTIATE_TEST_SUITE_P(
    Activations, TransposedFollower,
    ::testing::Values(
        FollowerCase{"ReluOfABiasSum", true,
                     [](GraphBuilder& b, const ir::Tensor& in) { return b.Relu("y", in); }},
        FollowerCase{"BareRelu", false,
                     [](GraphBuilder& b, const ir::Tensor& in) { return b.Relu("y", in); }},
        FollowerCase{"HardSwishOfABiasSum", true,
                     [](GraphBuilder& b, const ir::Tensor& in) {
                       return test::Unary<ir::HSwishFp>(b, "y", in);
                     }},
        FollowerCase{"BareHardSwish", false,
                     [](GraphBuilder& b, const ir::Tensor& in) {
                       return test::Unary<ir::HSwishFp>(b, "y", in);
                     }},
        FollowerCase{"SiluOfABiasSum", true,
                     [](GraphBuilder& b, const ir::Tensor& in) {
                       return test::Unary<ir::SiLUFp>(b, "y", in);
                     }},
        FollowerCase{"BareHardTanh", false,
                     [](GraphBuilder& b, const ir::Tensor& in) {
                       return b.Push(ir::HardTanh{.input = in,
                                                  .min_val = 0.0f,
                                                  .max_val = 6.0f,
                                                  .output = GraphBuilder::Like(in, "y")});
                     }},
        FollowerCase{"BareLeakyRelu", false,
                     [](GraphBuilder& b, const ir::Tensor& in) {
                       return b.Push(ir::LeakyReLUFp{
                           .input = in, .slope = 0.125, .output = GraphBuilder::Like(in, "y")});
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuantizeReplaceHandlers, LeakyReluSharesTheOutputDomain) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  const auto l = b.Push(ir::LeakyReLUFp{.input = c, .slope = 0.125, .output = b.Like(c, "l")});
  b.Output({l});
  // The slope works on values already in l's domain, so the chain ends in "l_cast" with scale 0.25
  // and zero point 4, and the node's input and output constants must agree. An input scale taken
  // from the accumulator would misread those bytes.
  const ir::InternalGraph g = Transform(Observe(b, {{"l", {{0.25f, 4}}}}));
  const auto* leaky = Find<ir::LeakyReLU>(g, "l");
  ASSERT_NE(leaky, nullptr);
  EXPECT_EQ(leaky->input.id, "l_cast");
  EXPECT_EQ(leaky->negative_slope, 0.125);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, leaky->input_scale.id)->values,
            (std::vector<float>{0.25f}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, leaky->output_zero_point.id)->values,
            (std::vector<std::int32_t>{4}));
  EXPECT_NE(Find<ir::BiasAdd>(g, "c_4_bias"), nullptr);
}

// A ReLU of a pool's bytes: in the output's own domain it stays the documented Clip from the
// zero point; in another domain (the pool keeps its input's) a Clip would read the bytes in the
// wrong domain, so it is a LeakyReLU of slope 0 from the pool's domain into the output's.
TEST(QuantizeReplaceHandlers, ReluOfBytesOfAnotherDomainMovesThemIntoItsOwn) {
  // In x's domain byte 3 means (3 - 1) * 0.5 = 1.0. When r has the same pair, a Clip from 1 is
  // right. When r has scale 0.25 and zero point 0, the same value is level 4, so the bytes have to
  // be converted and not merely clipped.
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same domain" : "another domain");
    GraphBuilder b;
    const auto x = Input(b, "x");
    const auto p = b.Push(ir::MaxPool2d{.input = x,
                                        .kernel_h = 2,
                                        .kernel_w = 2,
                                        .strides = {2, 2},
                                        .output = test::F32("p", {1, 3, 3, 3})});
    b.Output({b.Relu("r", p)});
    const ir::InternalGraph g =
        Transform(Observe(b, {{"x", {{0.5f, 1}}}, {"r", {{same ? 0.5f : 0.25f, same ? 1 : 0}}}}));
    // The Clip reads the pool directly and starts at the shared zero point, 1.
    if (same) {
      const auto* clip = Find<ir::Clip>(g, "r");
      ASSERT_NE(clip, nullptr);
      EXPECT_EQ(clip->input.id, "p");
      EXPECT_EQ(clip->min, 1.0f);
      EXPECT_EQ(Count<ir::LeakyReLU>(g), 0);
      continue;
    }
    EXPECT_EQ(Find<ir::Clip>(g, "r"), nullptr);
    const auto* relu = Find<ir::LeakyReLU>(g, "r");
    ASSERT_NE(relu, nullptr);
    EXPECT_EQ(relu->input.id, "p");
    // Slope 0 turns negative inputs into 0, which makes the node a ReLU, while its separate input
    // and output constants do the change of domain in one step.
    EXPECT_EQ(relu->negative_slope, 0.0);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, relu->input_scale.id)->values,
              (std::vector<float>{0.5f}));
    EXPECT_EQ(Find<ir::Int32VecConstant>(g, relu->input_zero_point.id)->values,
              (std::vector<std::int32_t>{1}));
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, relu->output_scale.id)->values,
              (std::vector<float>{0.25f}));
    EXPECT_EQ(Find<ir::Int32VecConstant>(g, relu->output_zero_point.id)->values,
              (std::vector<std::int32_t>{0}));
  }
}

// A leaky ReLU of stored bytes (here a pool's) reads them in their own domain: the
// accumulator's cast chain of a convolution's leaky ReLU would declare the bytes Int32.
TEST(QuantizeReplaceHandlers, LeakyReluOfBytesReadsTheirDomain) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto p = b.Push(ir::MaxPool2d{.input = x,
                                      .kernel_h = 2,
                                      .kernel_w = 2,
                                      .strides = {2, 2},
                                      .output = test::F32("p", {1, 3, 3, 3})});
  b.Output({b.Push(ir::LeakyReLUFp{.input = p, .slope = 0.125, .output = b.Like(p, "l")})});
  // The pool keeps x's pair (0.5, 1) and the activation ends in (0.25, 4). All four constants are
  // checked, since it is their difference that moves the bytes from one domain to the other.
  const ir::InternalGraph g = Transform(Observe(b, {{"x", {{0.5f, 1}}}, {"l", {{0.25f, 4}}}}));
  const auto* leaky = Find<ir::LeakyReLU>(g, "l");
  ASSERT_NE(leaky, nullptr);
  EXPECT_EQ(leaky->input.id, "p");
  // The declared input type must be the one the pool really yields; a type that differs from the
  // producer's would break the link between the two tensors.
  EXPECT_EQ(leaky->input.type, Find<ir::MaxPool2d>(g, "p")->output.type);
  EXPECT_EQ(leaky->negative_slope, 0.125);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, leaky->input_scale.id)->values,
            (std::vector<float>{0.5f}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, leaky->input_zero_point.id)->values,
            (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, leaky->output_scale.id)->values,
            (std::vector<float>{0.25f}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, leaky->output_zero_point.id)->values,
            (std::vector<std::int32_t>{4}));
  // The activation does the conversion by itself, so neither an extra Requantize nor a Cast may
  // appear.
  EXPECT_EQ(Count<ir::Requantize>(g), 0);
  EXPECT_EQ(Count<ir::Cast>(g), 0);
}

// An activation of a convolution whose result is also a graph output (so observed, here in a
// domain of zero point 65): each chain requantises the accumulator from its own domain (x's scale
// times each channel's weight scale, zero point 0), never from the observed one.
TEST(QuantizeReplaceHandlers, ActivationOfAReturnedConvolutionRequantizesTheAccumulator) {
  struct Case {
    const char* name;
    ir::Tensor (*activate)(GraphBuilder& b, const ir::Tensor& in);
  };
  const Case cases[] = {
      {"Relu", [](GraphBuilder& b, const ir::Tensor& in) { return b.Relu("y", in); }},
      {"HardTanh",
       [](GraphBuilder& b, const ir::Tensor& in) {
         return b.Push(ir::HardTanh{
             .input = in, .min_val = 0.0f, .max_val = 6.0f, .output = GraphBuilder::Like(in, "y")});
       }},
      {"LeakyRelu",
       [](GraphBuilder& b, const ir::Tensor& in) {
         return b.Push(
             ir::LeakyReLUFp{.input = in, .slope = 0.125, .output = GraphBuilder::Like(in, "y")});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto conv = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
    // Returning the convolution beside its activation is what gets c observed. The activation then
    // finds two domains for c, the accumulator's and the observed one, and must use the first.
    b.Output({c.activate(b, conv), conv});
    const ir::InternalGraph g =
        Transform(Observe(b, {{"x", {{0.05f, 10}}}, {"c", {{0.2f, 65}}}, {"y", {{0.1f, 0}}}}));
    // Written as products and not as 0.0005 and 0.001, so that the exact comparison of floats sees
    // the same rounding as the multiplication in the pass.
    const std::vector<float> accumulator = {0.05f * 0.01f, 0.05f * 0.02f};
    int from_accumulators = 0;
    for (const auto& node : g.operators) {
      const auto* requantize = node.get<ir::Requantize>();
      // Only a Requantize that reads Int32 starts from an accumulator; one that reads bytes has
      // another source domain and is not the subject here.
      if (requantize == nullptr || requantize->input.type != DataType::Int32) continue;
      SCOPED_TRACE(requantize->output.id);
      ++from_accumulators;
      EXPECT_EQ(Find<ir::FloatVecConstant>(g, requantize->input_scale.id)->values, accumulator);
      EXPECT_EQ(Find<ir::Int32VecConstant>(g, requantize->input_zero_point.id)->values,
                (std::vector<std::int32_t>{0, 0}));
    }
    // The graph output's chain and the activation's.
    EXPECT_EQ(from_accumulators, 2);
  }
}

TEST(QuantizeReplaceHandlers, UpsamplingRequantizesOnlyBetweenDifferentDomains) {
  // A lambda rather than a single graph, since the same float graph is calibrated twice with
  // different pairs for u.
  const auto build = [] {
    GraphBuilder b;
    const auto x = Input(b, "x");
    b.Output({b.Push(ir::UpsamplingFp{.input = x,
                                      .method = "nearest",
                                      .coord_mode = "asymmetric",
                                      .output = test::F32("u", {1, 3, 12, 12})})});
    return b;
  };
  const ir::InternalGraph same =
      Transform(Observe(build(), {{"x", {{0.5f, 1}}}, {"u", {{0.5f, 1}}}}));
  // x and u share the pair (0.5, 1), so the bytes of x can be copied as they are and the
  // upsampling reads x itself.
  EXPECT_EQ(Count<ir::Requantize>(same), 0);
  const auto* up = Find<ir::Upsampling>(same, "u");
  EXPECT_EQ(up->input.id, "x");
  EXPECT_EQ(up->method, "nearest");
  EXPECT_EQ(up->coord_mode, "asymmetric");

  const ir::InternalGraph other =
      Transform(Observe(build(), {{"x", {{0.5f, 1}}}, {"u", {{0.25f, 1}}}}));
  // Here x's values are first moved into u's domain: the constants take 0 to 3 and the Requantize
  // 4. The upsampling's own input scale is therefore constant 5, and it is already u's 0.25.
  EXPECT_EQ(Find<ir::Upsampling>(other, "u")->input.id, "x_4_req");
  EXPECT_EQ(Find<ir::FloatVecConstant>(other, "FloatVecConstant5")->values,
            (std::vector<float>{0.25f}));
}

// An upsampling read by a convolution or by a transposed one: its output is unsigned or signed
// (a transposed convolution reads a symmetric domain), and the Requantize from x's unsigned
// domain ends in that type, so that a signed domain keeps its negative half.
struct UpsamplingReader {
  const char* name;
  bool transposed;
  // The type expected for u, and with it for the Requantize's result and the upsampling's input.
  DataType type;
};

void PrintTo(const UpsamplingReader& c, std::ostream* os) { *os << c.name; }

class UpsamplingIntoItsReadersDomain : public ::testing::TestWithParam<UpsamplingReader> {};

// x -> upsampling u to 1 x 3 x 12 x 12 -> a 1 x 1 convolution t, or a transposed one.
GraphBuilder UpsamplingRead(const std::string& method, const std::string& coord_mode,
                            bool transposed) {
  GraphBuilder b;
  const auto u = b.Push(ir::UpsamplingFp{.input = Input(b, "x"),
                                         .method = method,
                                         .coord_mode = coord_mode,
                                         .output = test::F32("u", {1, 3, 12, 12})});
  const auto w = ConvWeight(b, "w", 2, 3, 1);
  b.Output({transposed ? Convolve<ir::TransConv2d>(b, "t", u, w) : Convolve(b, "t", u, w)});
  return b;
}

TEST_P(UpsamplingIntoItsReadersDomain, RequantizesIntoTheOutputsType) {
  const UpsamplingReader& c = GetParam();
  const ir::InternalGraph g =
      Transform(Observe(UpsamplingRead("nearest", "asymmetric", c.transposed),
                        {{"x", {{0.015625f, 64}}}, {"u", {{0.0078125f, 0}}}}));
  const auto* up = Find<ir::Upsampling>(g, "u");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->output.type, c.type);
  // Searched under the id the upsampling reads, which also proves that the two nodes are linked.
  const auto* requantize = Find<ir::Requantize>(g, up->input.id);
  ASSERT_NE(requantize, nullptr) << up->input.id;
  EXPECT_EQ(requantize->input.type, DataType::UInt8);
  EXPECT_EQ(requantize->output.type, c.type);
  EXPECT_EQ(up->input.type, c.type);
}

INSTANTIATE_TEST_SUITE_P(Readers, UpsamplingIntoItsReadersDomain,
                         ::testing::Values(UpsamplingReader{"Convolution", false, DataType::UInt8},
                                           UpsamplingReader{"TransposedConvolution", true,
                                                            DataType::Int8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A blending upsampling of x into u, read by a convolution or a transposed one: where u's domain
// cannot hold x's, a Requantize before the blend would saturate the neighbours past u's ends and
// move the blended values inside it too (a half-pixel blend of 0.99 and 0 is 0.25, of the 0.74
// that a narrower domain keeps of 0.99 only 0.19), so the blend runs in x's domain and type and
// its result is requantised into u's. A nearest upsampling only picks a neighbour, which
// saturates alike before or after, and a domain that holds x's saturates nothing: both requantise
// first.
struct UpsamplingDomainCase {
  const char* name;
  const char* method;
  // Single pairs for the input and the output. Whether u's range covers x's decides between the
  // two orders of nodes.
  Pairs x, u;
  bool transposed;
  // The expected choice: true when the upsampling runs first and a Requantize named u follows,
  // false when the Requantize comes first.
  bool blends_in_x;
};

void PrintTo(const UpsamplingDomainCase& c, std::ostream* os) { *os << c.name; }

class UpsamplingDomains : public ::testing::TestWithParam<UpsamplingDomainCase> {};

TEST_P(UpsamplingDomains, BlendInTheInputsDomainWhereTheOutputsCannotHoldIt) {
  const UpsamplingDomainCase& c = GetParam();
  const ir::InternalGraph g = Transform(
      Observe(UpsamplingRead(c.method, "half_pixel", c.transposed), {{"x", c.x}, {"u", c.u}}));
  const DataType u_type = c.transposed ? DataType::Int8 : DataType::UInt8;
  const ir::Upsampling* up = nullptr;
  int requantized_data = 0;  // the convolution's accumulator has a cast chain of its own
  // The upsampling is found by its kind, because its id differs between the two forms: "u" in one,
  // an id that ends in "_blended" in the other.
  for (const auto& node : g.operators) {
    if (node.is<ir::Upsampling>()) up = node.get<ir::Upsampling>();
    const auto* requantize = node.get<ir::Requantize>();
    if (requantize != nullptr && requantize->input.type != DataType::Int32) ++requantized_data;
  }
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(Count<ir::Upsampling>(g), 1);
  // In either form the data changes domain exactly once; a second Requantize would round the bytes
  // twice.
  EXPECT_EQ(requantized_data, 1);
  EXPECT_EQ(up->method, c.method);
  // The upsampling's scale shows in which domain it works: x's if it runs before the change of
  // domain, u's if it runs after.
  const float blend_scale = c.blends_in_x ? c.x.front().scale : c.u.front().scale;
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, up->input_scale.id)->values,
            (std::vector<float>{blend_scale}));
  // Requantize first: x is brought into u's domain and type, and the upsampling is the node that
  // carries the id u.
  if (!c.blends_in_x) {
    EXPECT_EQ(up->output.id, "u");
    EXPECT_EQ(up->output.type, u_type);
    const auto* requantize = Find<ir::Requantize>(g, up->input.id);
    ASSERT_NE(requantize, nullptr) << up->input.id;
    EXPECT_EQ(requantize->input.id, "x");
    EXPECT_EQ(requantize->output.type, u_type);
    return;
  }
  // Blend first: the upsampling reads x and keeps its unsigned type, whatever type u has. The
  // Requantize behind it takes over the id u, so that u's readers need no change.
  EXPECT_EQ(up->input.id, "x");
  EXPECT_EQ(up->output.type, DataType::UInt8);
  EXPECT_TRUE(up->output.id.ends_with("_blended")) << up->output.id;
  const auto* requantize = Find<ir::Requantize>(g, "u");
  ASSERT_NE(requantize, nullptr);
  EXPECT_EQ(requantize->input.id, up->output.id);
  EXPECT_EQ(requantize->output.type, u_type);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, requantize->input_scale.id)->values,
            (std::vector<float>{c.x.front().scale}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, requantize->input_zero_point.id)->values,
            (std::vector<std::int32_t>{c.x.front().zero_point}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, requantize->output_scale.id)->values,
            (std::vector<float>{c.u.front().scale}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, requantize->output_zero_point.id)->values,
            (std::vector<std::int32_t>{c.u.front().zero_point}));
}

// x holds -1 .. 2.98 and 0 .. 1.99, u 0 .. 1.99 (unsigned), -1 .. 0.99 (signed) or -1 .. 2.98.
const UpsamplingDomainCase kUpsamplingDomainCases[] = {
    {"BilinearIntoANarrowerDomain", "bilinear", {{0.015625f, 64}}, {{0.0078125f, 0}}, false, true},
    {"LinearIntoATransposedConvolutionsSignedDomain",
     "linear",
     {{0.015625f, 64}},
     {{0.0078125f, 0}},
     true,
     true},
    {"BilinearIntoAWiderDomain", "bilinear", {{0.0078125f, 0}}, {{0.015625f, 64}}, false, false},
    // 0 .. 2.55 into 0 .. 2.547: the last value rounds to u's end, whichever comes first.
    {"BilinearIntoADomainShortOfItByLessThanHalfAStep",
     "bilinear",
     {{0.01f, 0}},
     {{0.00999f, 0}},
     false,
     false},
    {"NearestIntoANarrowerDomain",
     "nearest_neighbor",
     {{0.015625f, 64}},
     {{0.0078125f, 0}},
     false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, UpsamplingDomains, ::testing::ValuesIn(kUpsamplingDomainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pooling of x and the input y concatenated into k: the pooling keeps x's domain, y takes k's.
GraphBuilder PoolingAndInput() {
  GraphBuilder b;
  const auto x = Input(b, "x", {1, 3, 4, 4});
  const auto y = Input(b, "y", {1, 3, 2, 2});
  const auto m = b.Push(ir::MaxPool2d{.input = x,
                                      .kernel_h = 2,
                                      .kernel_w = 2,
                                      .strides = {2, 2},
                                      .output = test::F32("m", {1, 3, 2, 2})});
  b.Output({b.Concat("k", {m, y})});
  return b;
}

// A ReLU r of a convolution that another convolution also reads, concatenated with the input y.
GraphBuilder SharedReluAndInput() {
  GraphBuilder b;
  const auto x = Input(b, "x");
  // The 1x1 kernels keep height and width, so r still fits the input y. The second convolution as
  // a reader gives r a domain of its own, which may differ from k's.
  const auto r = b.Relu("r", Convolve(b, "c", x, ConvWeight(b, "w", 3, 3, 1)));
  const auto c2 = Convolve(b, "c2", r, ConvWeight(b, "w2", 3, 3, 1));
  b.Output({b.Concat("k", {r, Input(b, "y")}), c2});
  return b;
}

// A convolution's bias sum read by the concatenation alone: its cast chain ends in k's domain.
GraphBuilder BiasSumAndInput() {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 3, 3, 1));
  b.Output(
      {b.Concat("k", {b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f, 0.0f})), Input(b, "y")})});
  return b;
}

struct ConcatCase {
  const char* name;
  GraphBuilder (*build)();
  // The pairs for the observed tensors. k has scale 0.5 and zero point 2 in each case of the
  // table, which is why the test can check the target domain against literals.
  std::map<std::string, Pairs> pairs;
  // The Requantize that brings the first input into k's domain, when one is needed: its input
  // pair.
  std::optional<QuantizationParameters> requantized_from;
};

void PrintTo(const ConcatCase& c, std::ostream* os) { *os << c.name; }

class ConcatenationDomain : public ::testing::TestWithParam<ConcatCase> {};

TEST_P(ConcatenationDomain, AnInputOfAnotherDomainIsRequantizedIntoTheResults) {
  const ConcatCase& c = GetParam();
  const ir::InternalGraph g = Transform(Observe(c.build(), c.pairs));
  const auto* concat = Find<ir::Concatenate>(g, "k");
  ASSERT_NE(concat, nullptr);
  ASSERT_EQ(concat->inputs.size(), 2u);
  EXPECT_EQ(concat->output.type, DataType::UInt8);
  // The concatenation joins bytes without converting them, so its inputs must already share the
  // result's type and domain.
  for (const ir::Tensor& input : concat->inputs) EXPECT_EQ(input.type, DataType::UInt8);
  // The second input, unobserved, took k's domain.
  EXPECT_EQ(concat->inputs[1].id, "y");
  // Looked up by the id the concatenation reads: a null result means that its producer is some
  // other kind of node, such as the pool or the Cast at the end of a chain.
  const auto* requantize = Find<ir::Requantize>(g, concat->inputs[0].id);
  if (!c.requantized_from) {
    EXPECT_EQ(requantize, nullptr) << concat->inputs[0].id;
    return;
  }
  ASSERT_NE(requantize, nullptr) << concat->inputs[0].id;
  EXPECT_EQ(requantize->output.type, DataType::UInt8);
  // Resolves a scale and a zero point tensor to the values of their constants, so that a domain
  // can be compared in one step.
  const auto values = [&](const ir::Tensor& scale, const ir::Tensor& zero_point) {
    return std::make_pair(Find<ir::FloatVecConstant>(g, scale.id)->values,
                          Find<ir::Int32VecConstant>(g, zero_point.id)->values);
  };
  EXPECT_EQ(values(requantize->input_scale, requantize->input_zero_point),
            std::make_pair(std::vector<float>{c.requantized_from->scale},
                           std::vector<std::int32_t>{c.requantized_from->zero_point}));
  EXPECT_EQ(values(requantize->output_scale, requantize->output_zero_point),
            std::make_pair(std::vector<float>{0.5f}, std::vector<std::int32_t>{2}));
}

// The pool keeps x's domain, so it needs a Requantize only when x's pair differs from k's. The
// ReLU is in its own observed domain because another convolution reads it. The bias sum is still
// an accumulator, so its chain can end in k's domain directly, and a further Requantize would be
// superfluous.
INSTANTIATE_TEST_SUITE_P(Inputs, ConcatenationDomain,
                         ::testing::Values(ConcatCase{"PoolingInTheResultsDomain",
                                                      PoolingAndInput,
                                                      {{"x", {{0.5f, 2}}}, {"k", {{0.5f, 2}}}},
                                                      std::nullopt},
                                           ConcatCase{"PoolingOfAnotherDomain",
                                                      PoolingAndInput,
                                                      {{"x", {{0.05f, 10}}}, {"k", {{0.5f, 2}}}},
                                                      QuantizationParameters{0.05f, 10}},
                                           ConcatCase{"ReluAnotherConvolutionReads",
                                                      SharedReluAndInput,
                                                      {{"r", {{0.25f, 0}}}, {"k", {{0.5f, 2}}}},
                                                      QuantizationParameters{0.25f, 0}},
                                           ConcatCase{"ReluInTheResultsDomain",
                                                      SharedReluAndInput,
                                                      {{"r", {{0.5f, 2}}}, {"k", {{0.5f, 2}}}},
                                                      std::nullopt},
                                           ConcatCase{"BiasSumReadByTheConcatenationAlone",
                                                      BiasSumAndInput,
                                                      {{"k", {{0.5f, 2}}}},
                                                      std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ReLU r of SharedReluAndInput and the input y concatenated into k, which a transposed
// convolution reads: k's domain is signed, r's (another convolution observes it) unsigned.
GraphBuilder SharedReluIntoATransposedConvolution() {
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto r = b.Relu("r", Convolve(b, "c", x, ConvWeight(b, "w", 3, 3, 1)));
  const auto c2 = Convolve(b, "c2", r, ConvWeight(b, "w2", 3, 3, 1));
  const auto k = b.Concat("k", {r, Input(b, "y")});
  // The weight has six input channels, the three of r and the three of y joined in k.
  b.Output({Convolve<ir::TransConv2d>(b, "t", k, ConvWeight(b, "w3", 3, 6, 1)), c2});
  return b;
}

// An observed input enters a concatenation of another type through a Requantize also where the
// two domains are equal: an unsigned domain of zero point 0 and the symmetric signed one of a
// transposed convolution's input (the input was once only relabelled, and the graph failed its
// validation with "Mismatch tensor types at id r").
TEST(QuantizeReplaceHandlers, AnInputOfAnotherTypeIsRequantizedIntoTheResults) {
  const struct {
    const char* name;
    QuantizationParameters relu;
  } cases[] = {
      {"EqualDomain", {0.25f, 0}},
      {"AnotherScale", {0.125f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::InternalGraph g = Transform(
        Observe(SharedReluIntoATransposedConvolution(), {{"r", {c.relu}}, {"k", {{0.25f, 0}}}}));
    const auto* concat = Find<ir::Concatenate>(g, "k");
    ASSERT_NE(concat, nullptr);
    EXPECT_EQ(concat->output.type, DataType::Int8);
    for (const ir::Tensor& input : concat->inputs) EXPECT_EQ(input.type, DataType::Int8);
    const auto* requantize = Find<ir::Requantize>(g, concat->inputs[0].id);
    // Not optional even in the case of equal domains; a comparison of scale and zero point alone
    // would leave it out.
    ASSERT_NE(requantize, nullptr) << concat->inputs[0].id;
    EXPECT_EQ(requantize->input.type, DataType::UInt8);
    EXPECT_EQ(requantize->output.type, DataType::Int8);
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, requantize->input_scale.id)->values,
              std::vector<float>{c.relu.scale});
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, requantize->output_scale.id)->values,
              std::vector<float>{0.25f});
  }
}

// ---- Refusals ----

struct RefusalCase {
  const char* name;
  // A std::function and not a pointer, so that a case can build its graph with any callable.
  std::function<GraphBuilder()> build;
  std::map<std::string, Pairs> pairs;
  // Compared in full, with the text of the failed condition and its two values. Renaming a
  // variable inside such a check changes the message and needs a change here too.
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, ThrowsItsMessage) {
  const RefusalCase& c = GetParam();
  // Calibration stands outside ThrownBy, so an exception thrown while the case is set up fails the
  // test and is not taken for the refusal.
  const Calibrated calibrated = Observe(c.build(), c.pairs);
  EXPECT_EQ(ThrownBy([&] { PassQuantizeTransform(calibrated.observed, calibrated.q_params); }),
            c.message);
}

// Puts one consumer behind a bare convolution; a case only has to supply that consumer.
GraphBuilder ConvOf(const std::function<ir::Tensor(GraphBuilder&, const ir::Tensor&)>& after) {
  GraphBuilder b;
  const auto c = Convolve(b, "c", Input(b, "x"), ConvWeight(b, "w", 2, 3, 3));
  b.Output({after(b, c)});
  return b;
}

// The first two cases pass two equal pairs, which shows that the number of pairs is refused and
// not a difference between them. The SiLU and hard swish cases expect the same sentence, which
// names SiLU for both, followed by the kind of the operator they read. A convolution put straight
// into a concatenation fails at the choice of Clip bounds, with the text ConvQtzCast throws for a
// target without bounds.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"PerChannelConvInput",
                    [] { return ConvRelu(false); },
                    {{"x", {{0.5f, 3}, {0.5f, 3}}}},
                    "Check failed: conv_in_qinfo.q_params.size() == 1 (2 vs. 1) Only per tensor "
                    "quantization allowed for QConv"},
        RefusalCase{"PerChannelRelu",
                    [] { return ConvRelu(false); },
                    {{"r", {{0.5f, 0}, {0.5f, 0}}}},
                    "Check failed: qinfo_out.q_params.size() == 1 (2 vs. 1) Only per tensor "
                    "quantization supported for ReLU transformation"},
        RefusalCase{
            "HardTanhOfAnInput",
            [] {
              GraphBuilder b;
              const auto x = Input(b, "x");
              b.Output({b.Push(ir::HardTanh{
                            .input = x, .max_val = 6.0f, .output = GraphBuilder::Like(x, "h")}),
                        x});
              return b;
            },
            {},
            "Check failed: has_conv_or_bias_input Input to HardTanh is not Conv or BiasAdd"},
        RefusalCase{"SiluOfAnInput",
                    [] {
                      GraphBuilder b;
                      b.Output({test::Unary<ir::SiLUFp>(b, "s", Input(b, "x"))});
                      return b;
                    },
                    {},
                    "Check failed: false Quantization transformation for SiLU failed: "
                    "Unsupported input operator: Var"},
        RefusalCase{"HSwishOfAPool",
                    [] {
                      GraphBuilder b;
                      const auto m = test::Unary<ir::MaxPool2d>(b, "m", Input(b, "x"));
                      b.Output({test::Unary<ir::HSwishFp>(b, "h", m)});
                      return b;
                    },
                    {},
                    "Check failed: false Quantization transformation for SiLU failed: "
                    "Unsupported input operator: MaxPool2d"},
        RefusalCase{"ConvolutionIntoAConcatenation",
                    [] {
                      return ConvOf([](GraphBuilder& b, const ir::Tensor& c) {
                        return b.Concat("k", {c, c});
                      });
                    },
                    {},
                    "Unsupported type for clip casting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassReplaceQuantized, RefusesWhatTheDerivedMapOrTheGraphLacks) {
  GraphBuilder b;
  const auto x = Input(b, "x");
  b.Output({b.Relu("r", x)});
  const ir::InternalModule mod = b.Module();
  // The map knows x but not r, so the refusal names the first tensor whose parameters cannot be
  // found.
  EXPECT_EQ(ThrownBy([&] {
              PassReplaceQuantized(mod, {{"x", Info("x", {{0.5f, 3}})}});
            }),
            "Check failed: qparam_data.count(t.id) Could not find quantization information for "
            "node r");

  const QuantizationInfoMap float_constant = {
      {"x", Info("x", {{0.5f, 3}})},
      {"w", Info("w", {{0.5f, 0}}, 0, DataType::Float32)},
  };
  GraphBuilder with_constant;
  Input(with_constant, "x");
  with_constant.Output({Bias(with_constant, "w", {1.0f})});
  EXPECT_EQ(ThrownBy([&] { PassReplaceQuantized(with_constant.Module(), float_constant); }),
            "Cannot quantize constant to type dtype(Float32)");

  GraphBuilder with_mean;
  // The map is empty, yet the message is about the operator: what is reported for this graph is
  // the unsupported Mean and not an absent entry.
  with_mean.Output({test::Unary<ir::Mean>(with_mean, "m", Input(with_mean, "x"))});
  EXPECT_EQ(ThrownBy([&] { PassReplaceQuantized(with_mean.Module(), {}); }),
            std::string("Quantization transformation of node ") + typeid(ir::Mean).name() +
                " not supported.");
  // Pins the literal spelling of the type name besides the computed one. It is the mangled form of
  // the Itanium C++ ABI, as GCC and Clang give it; a move of Mean to another namespace changes it.
  EXPECT_EQ(ThrownBy([&] { PassReplaceQuantized(with_mean.Module(), {}); }),
            "Quantization transformation of node N4nyra2ir4MeanE not supported.");

  GraphBuilder with_empty;
  Input(with_empty, "x");
  // A default-constructed node holds no operator, and visiting it must throw instead of being
  // skipped.
  with_empty.graph().operators.emplace_back();
  EXPECT_EQ(ThrownBy([&] { PassReplaceQuantized(with_empty.Module(), {}); }),
            "Called with empty variant");

  // The condition asks for exactly one function, so a module with none is refused by the same
  // check and with the same text as one with several.
  EXPECT_EQ(ThrownBy([] { PassReplaceQuantized(ir::InternalModule{}, {}); }),
            "Check failed: mod.functions.size() == 1 Received more than 1 IR functions in the "
            "module");
}

TEST(PassReplaceQuantized, RefusesAPaddedConvolutionOfAFlatInput) {
  GraphBuilder b;
  // A tensor of rank 1 has no height and width to pad. Building the Pad needs the four dimensions
  // of the input's shape, hence the "1 vs. 4" in the message.
  const auto x = b.Var("x", {27}, DataType::Float32);
  const auto w = ConvWeight(b, "w", 2, 3, 3);
  // The node is filled in by hand so that it has padding on all sides and a flat input at once;
  // without padding no Pad would be built and this check would not be reached.
  ir::Conv2d conv{
      .padding = {1, 1, 1, 1}, .input = x, .weight = w, .output = test::F32("c", {1, 2, 1, 1})};
  b.Push(conv);
  b.Output({b.Relu("r", conv.output)});
  const ir::InternalModule mod = b.Module();
  const QuantizationInfoMap map =
      PassDeriveQParams(mod, {{"x", Info("x", {{0.5f, 3}})},
                              {"w", Info("w", {{0.01f, 0}, {0.02f, 0}}, 0, DataType::Int8)},
                              {"r", Info("r", {{0.25f, 0}})}});
  EXPECT_EQ(ThrownBy([&] { PassReplaceQuantized(mod, map); }),
            "Check failed: s.rank == 4 (1 vs. 4) ");
}

TEST(QuantizeReplaceVisitor, EmptyRedirectQueuesAreRefused) {
  // Each producer leaves one id per consumer edge; a reader that asks once more is refused.
  GraphBuilder b;
  const auto x = Input(b, "x");
  const auto c = Convolve(b, "c", x, ConvWeight(b, "w", 2, 3, 3));
  const auto ba = b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.25f}));
  // c has two readers: the pool needs its bytes, while the bias sum takes the accumulator as it
  // is. Only the pool's edge therefore leaves a cast id to fetch. The sum has one reader, the
  // addition.
  b.Output({b.Add("a", ba, test::Unary<ir::MaxPool2d>(b, "m", c))});
  const ir::InternalModule mod = b.Module();
  const QuantizationInfoMap map =
      PassDeriveQParams(mod, {{"x", Info("x", {{0.5f, 3}})},
                              {"w", Info("w", {{0.01f, 0}, {0.02f, 0}}, 0, DataType::Int8)},
                              {"c", Info("c", {{0.5f, 3}})},
                              {"ba", Info("ba", {{0.5f, 3}})},
                              {"a", Info("a", {{0.25f, 0}})}});
  const compile::Relations rel(OnlyGraph(mod));
  ir::InternalGraph out;
  QuantizeReplaceVisitor visitor(&out, &rel, &map);

  // The handlers are called one by one, c before ba, because QTypeCasted hands out ids that the
  // producer's handler has queued. Each call removes one, so the second request for c finds the
  // queue empty.
  visitor(*rel.ops.at("c").get<ir::Conv2d>());
  EXPECT_EQ(visitor.QTypeCasted(c).id, "c_4_convCast");
  EXPECT_EQ(ThrownBy([&] { visitor.QTypeCasted(c); }),
            "Check failed: !casted_redirect_map_.at(t.id).empty() No casted node left to be "
            "consumed for id c");

  visitor(*rel.ops.at("ba").get<ir::BiasAdd>());
  // The convolution used 0 to 3 and its chain 4 to 11, so the copy of the sum gets 12. Bias sums
  // have a queue of their own, and the message names a duplicated node where c's names a casted
  // one.
  EXPECT_EQ(visitor.QTypeCasted(ba).id, "ba_12_dup_biasCast");
  EXPECT_EQ(ThrownBy([&] { visitor.QTypeCasted(ba); }),
            "Check failed: !dup_redirect_map_.at(t.id).empty() No duplicated node left to be "
            "consumed for id ba");
}

}  // namespace
}  // namespace nyra::quantizer
