// Quantisation-domain derivation: accumulator, bias, sum, pooling and concatenation domains,
// and the refusals of graphs the derivation has no rule for.
#include "quantizer/pass_derive_qparams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quantizer/pass_add_quantizer_observers.h"
#include "quantizer/pass_strip_observers.h"
#include "quantizer/quantizer_graphs.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using test::GraphBuilder;
using Pairs = std::vector<QuantizationParameters>;

// The defaults, axis 0 and UInt8, are those of the measured activations in these tests; weights
// pass Int8 and derived accumulators and biases Int32 with their own axis.
QuantizationParamNodeInfo Info(const std::string& id, Pairs pairs, std::int32_t axis = 0,
                               DataType dtype = DataType::UInt8) {
  return {.q_params = std::move(pairs), .axis = axis, .tensor_id = id, .dtype = dtype};
}

// Domains are compared as text so that a failure shows the values. Nine significant digits tell
// two different floats apart, and the precision stays set on the stream for the pairs written
// after it. The type is printed as its number.
std::string Text(const QuantizationParamNodeInfo& info) {
  std::ostringstream os;
  os << std::setprecision(9) << info.tensor_id << " axis " << info.axis << " d"
     << static_cast<int>(info.dtype);
  for (const auto& pair : info.q_params) os << " " << pair;
  return os.str();
}

// key: text of the entry, so that a key differing from its tensor_id shows.
std::vector<std::string> Text(const QuantizationInfoMap& map) {
  // One line for each entry, so a failure points at the entry that differs, and a missing or extra
  // entry changes the number of lines.
  std::vector<std::string> lines;
  for (const auto& [key, info] : map) lines.push_back(key + ": " + Text(info));
  return lines;
}

// The Var joins the graph even if the returned tensor is ignored, as in the EmptyNode case below.
ir::Tensor In(GraphBuilder& b, const std::string& id) {
  return b.Var(id, {1, 16, 8, 8}, DataType::Float32);
}

TEST(DomainMul, MultipliesScalesPairByPair) {
  struct Case {
    Pairs lhs, rhs, expected;
  };
  // In order: one pair by one, 0.5 * 0.25 = 0.125; a single left pair spread over three; a single
  // right pair spread over two, 4 * 0.25 = 1 and 4 * 2 = 8; and two by two, 0.5 * 0.5 = 0.25 and 3
  // * 0.25 = 0.75. The zero points of the operands, such as 3 and -2, never enter the product,
  // whose own is 0. These scales are exact in binary, so the products carry no rounding.
  const Case cases[] = {
      {{{0.5f, 3}}, {{0.25f, -2}}, {{0.125f, 0}}},
      {{{0.5f, 3}}, {{0.25f, 0}, {2.0f, 0}, {0.125f, 0}}, {{0.125f, 0}, {1.0f, 0}, {0.0625f, 0}}},
      {{{0.25f, 0}, {2.0f, 0}}, {{4.0f, 9}}, {{1.0f, 0}, {8.0f, 0}}},
      {{{0.5f, 1}, {3.0f, 2}}, {{0.5f, 0}, {0.25f, 0}}, {{0.25f, 0}, {0.75f, 0}}},
  };
  for (const Case& c : cases) {
    // Info serves here just to reuse Text; the id "p" has no meaning of its own.
    EXPECT_EQ(Text(Info("p", DomainMul(c.lhs, c.rhs))), Text(Info("p", c.expected)));
  }
}

TEST(DomainMul, RefusesSizesThatDoNotPair) {
  const Pairs three(3, {1.0f, 0});
  const Pairs two(2, {1.0f, 0});
  try {
    DomainMul(three, two);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: (lhs.size() == 1 || rhs.size() == 1) || lhs.size() == rhs.size() ");
  }
  // Both calls would satisfy the size rule quoted above, by 0 == 0 and by a right side of size 1,
  // so empty lists need a refusal of their own.
  EXPECT_THROW(DomainMul({}, {}), std::runtime_error);
  EXPECT_THROW(DomainMul({}, {{1.0f, 0}}), std::runtime_error);
}

// x -> conv(w) -> c -> bias(b) -> ba -> relu -> r -> output, observed and stripped.
ir::InternalModule ConvBiasRelu(std::size_t channels) {
  GraphBuilder b;
  const auto x = In(b, "x");
  // The channel count applies to the weight and the bias alike; the tests pass as many weight
  // pairs as channels.
  const auto w = test::Weight(b, "w", channels);
  const auto bias = test::Weight(b, "b", channels);
  const auto c = b.Conv("c", x, w);
  b.Output({b.Relu("r", b.BiasAdd("ba", c, bias))});
  // Stripping removes the observers again, so the derivation sees the plain ids x, w, b, c, ba and
  // r. The measured domains reach it through the map, not through the graph.
  return PassStripObservers(PassAddQuantizerObservers(b.Module()));
}

TEST(PassDeriveQParams, ConvolutionAccumulatorBiasAndBiasSum) {
  const Pairs weights = {{0.25f, 0}, {0.125f, 0}, {2.0f, 0}};
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 3}})},
      {"w", Info("w", weights, 0, DataType::Int8)},
      {"r", Info("r", {{0.1f, 7}})},
  };
  const QuantizationInfoMap derived = PassDeriveQParams(ConvBiasRelu(3), observed);
  // The step of x times each weight step: 0.5 * 0.25 = 0.125, 0.5 * 0.125 = 0.0625, 0.5 * 2 = 1.
  // The zero point 3 of x does not carry over.
  const Pairs acc = {{0.125f, 0}, {0.0625f, 0}, {1.0f, 0}};
  // The whole map is compared, so the measured entries must also come back unchanged. The same
  // pairs serve three tensors but along different axes: channels are axis 0 of the bias constant
  // and axis 1 of the activations c and ba.
  EXPECT_EQ(Text(derived), Text(QuantizationInfoMap{
                               {"b", Info("b", acc, 0, DataType::Int32)},
                               {"ba", Info("ba", acc, 1, DataType::Int32)},
                               {"c", Info("c", acc, 1, DataType::Int32)},
                               {"r", Info("r", {{0.1f, 7}})},
                               {"w", Info("w", weights, 0, DataType::Int8)},
                               {"x", Info("x", {{0.5f, 3}})},
                           }));
}

// A trained bias behind an input calibrated all zero (step FLT_EPSILON) would saturate as an
// int32 of the accumulator: the weight steps of its channels grow just enough to hold it in
// 2^30 accumulator steps, and stay where it fits.
TEST(PassDeriveQParams, WeightStepsGrowToHoldTheirBiasInTheAccumulator) {
  // input is the step of x. weights holds either one pair for the whole tensor or one for each
  // bias value, and bias holds one value for each channel; the index arithmetic below relies on
  // these two forms.
  struct Case {
    const char* name;
    float input;
    Pairs weights;
    std::vector<float> bias;
  };
  constexpr float kEpsilon = 1.1920929e-07f;
  // First case, channel 0: the accumulator step is 1.19e-7 * 3.5e-4 = 4.17e-11, so -5.57 would
  // take about 1.33e11 steps, some 124 times 2^30, and the weight step grows by that factor to
  // about 0.0435. Channel 1 needs about 6e8 steps and a zero bias needs none, so both stay. In the
  // last case 40 / 2e-5 = 2e6 and 300 / 8e-5 = 3.75e6 steps fit easily.
  const Case cases[] = {
      {"all-zero input, trained bias",
       kEpsilon,
       {{3.5e-4f, 0}, {7e-3f, 0}, {1e-3f, 0}},
       {-5.57f, 0.5f, 0.0f}},
      {"all-zero input, one channel fits", kEpsilon, {{3.5e-4f, 0}, {0.5f, 0}}, {0.1f, 1.0f}},
      {"one weight pair for every channel", kEpsilon, {{1e-3f, 0}}, {0.2f, -3.0f, 1.0f}},
      {"ordinary steps", 0.02f, {{1e-3f, 0}, {4e-3f, 0}}, {-40.0f, 300.0f}},
  };
  constexpr double kHalfInt32 = 1073741824.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const auto x = In(b, "x");
    const auto conv = b.Conv("c", x, test::Weight(b, "w", c.bias.size()));
    // The bias values must be in the graph as a constant, since the map gives the derivation steps
    // for x, w and r but nothing about the size of the bias.
    b.Output({b.Relu("r", b.BiasAdd("ba", conv, b.FloatConst("b", c.bias)))});
    const QuantizationInfoMap observed = {
        {"x", Info("x", {{c.input, 0}})},
        {"w", Info("w", c.weights, 0, DataType::Int8)},
        {"r", Info("r", {{0.1f, 7}})},
    };
    const QuantizationInfoMap derived =
        PassDeriveQParams(PassStripObservers(PassAddQuantizerObservers(b.Module())), observed);
    const Pairs& w = derived.at("w").q_params;
    const Pairs& acc = derived.at("c").q_params;
    ASSERT_EQ(w.size(), c.weights.size());
    // The bias must use the accumulator's steps after the growth; steps from before it would put
    // the two on different scales when they are added.
    EXPECT_EQ(Text(derived.at("b")), Text(Info("b", acc, 0, DataType::Int32)));
    for (std::size_t ch = 0; ch < c.bias.size(); ++ch) {
      // With one pair w.size() - 1 is 0, so every channel uses pair 0; with a pair for each
      // channel the minimum is ch itself.
      const std::size_t k = std::min(ch, w.size() - 1);
      // Exact equality: the accumulator step must be the float product of the input step and the
      // returned weight step, not of the observed one.
      EXPECT_EQ(acc[k].scale, c.input * w[k].scale) << "channel " << ch;
      // A step that grew lands right at the bound, where float rounding can push the quotient
      // slightly above 2^30; the factor allows for that.
      EXPECT_LE(std::abs(c.bias[ch]) / acc[k].scale, kHalfInt32 * (1 + 1e-6)) << "channel " << ch;
    }
    for (std::size_t k = 0; k < w.size(); ++k) {
      double steps = 0;  // the largest bias of the pair's channels, in the observed steps
      // For a single pair the loop visits every channel. Otherwise it starts at channel k and the
      // increment jumps past the end, so the body runs once.
      for (std::size_t ch = k; ch < c.bias.size(); ch += (w.size() == 1 ? 1 : c.bias.size())) {
        // Computed in double from the observed weight step, so that the expected growth does not
        // depend on the values under test.
        steps = std::max(steps, std::abs(c.bias[ch]) / (double(c.input) * c.weights[k].scale));
      }
      if (steps <= kHalfInt32) {
        // A step whose bias fits must not move even by a rounding error, hence the exact
        // comparison.
        EXPECT_EQ(w[k].scale, c.weights[k].scale) << "pair " << k;
      } else {
        // The growth is just the overshoot, steps / 2^30, within a relative error of 1e-5. In the
        // case with one shared pair the largest bias, -3, decides: 3 / 1.19e-10 is about 2.5e10
        // steps, so the step grows about 23 times for all three channels.
        EXPECT_NEAR(w[k].scale / c.weights[k].scale, steps / kHalfInt32, 1e-5 * steps / kHalfInt32)
            << "pair " << k;
      }
    }
  }
}

TEST(PassDeriveQParams, PerChannelInputPairsWithItsWeightChannels) {
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 0}, {4.0f, 0}})},
      {"w", Info("w", {{0.5f, 0}, {0.25f, 0}}, 0, DataType::Int8)},
      {"r", Info("r", {{0.1f, 7}})},
  };
  // Pair by pair: 0.5 * 0.5 = 0.25 for the first channel and 4 * 0.25 = 1 for the second.
  EXPECT_EQ(Text(PassDeriveQParams(ConvBiasRelu(2), observed).at("c")),
            Text(Info("c", {{0.25f, 0}, {1.0f, 0}}, 1, DataType::Int32)));

  // Two input pairs against three weight pairs. The condition in the message is narrower than
  // DomainMul's: a single input pair is spread over the weight's channels, but a single weight
  // pair does not satisfy it when the input has two.
  const QuantizationInfoMap mismatched = {
      {"x", Info("x", {{0.5f, 0}, {4.0f, 0}})},
      {"w", Info("w", {{0.5f, 0}, {0.25f, 0}, {1.0f, 0}}, 0, DataType::Int8)},
      {"r", Info("r", {{0.1f, 7}})},
  };
  try {
    PassDeriveQParams(ConvBiasRelu(3), mismatched);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: conv_input_qinfo.q_params.size() == 1 || "
                 "conv_input_qinfo.q_params.size() == conv_weight_qinfo.q_params.size() ");
  }
}

TEST(PassDeriveQParams, ExistingEntriesStay) {
  // An observed sum keeps its own domain although a ReLU follows; the accumulator of an
  // observed convolution output is not recomputed.
  GraphBuilder b;
  const auto x = In(b, "x");
  const auto y = In(b, "y");
  const auto w = test::Weight(b, "w", 1);
  const auto c = b.Conv("c", x, w);
  b.Output({b.Relu("r", b.Add("a", c, y))});
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 3}})}, {"y", Info("y", {{0.25f, 1}})}, {"w", Info("w", {{0.5f, 0}})},
      {"c", Info("c", {{2.0f, 5}})}, {"a", Info("a", {{0.3f, 2}})},  {"r", Info("r", {{0.7f, 0}})},
  };
  // A derived c would be 0.5 * 0.5 = 0.25 with zero point 0, and a would take 0.7 from r. Both
  // keep their measured values, and no entry is added.
  EXPECT_EQ(Text(PassDeriveQParams(b.Module(), observed)), Text(observed));
}

TEST(PassDeriveQParams, UnobservedSumTakesTheDomainOfItsRelu) {
  GraphBuilder b;
  const auto x = In(b, "x");
  const auto y = In(b, "y");
  const auto a = b.Add("a", x, y);
  // Two ReLUs with different domains read the sum.
  b.Output({b.Relu("r", a), b.Relu("r2", a)});
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 3}})},
      {"y", Info("y", {{0.25f, 1}})},
      {"r", Info("r", {{0.75f, 4}}, 0, DataType::Int8)},
      {"r2", Info("r2", {{0.5f, 0}})},
  };
  // The sum takes the domain of r, the first of the two, and takes it whole: Int8 comes along with
  // the scale and the zero point.
  EXPECT_EQ(Text(PassDeriveQParams(b.Module(), observed).at("a")),
            Text(Info("a", {{0.75f, 4}}, 0, DataType::Int8)));
}

TEST(PassDeriveQParams, PoolingAndConcatenationShareDomains) {
  GraphBuilder b;
  const auto x = In(b, "x");
  const auto y = In(b, "y");
  const auto m = test::Unary<ir::MaxPool2d>(b, "m", x);
  const auto p = test::Unary<ir::AvgPooling2d>(b, "p", m);
  // Domains run forward through pooling and backward through concatenation. m and p inherit from
  // x, while k gives its domain to y, which has none.
  b.Output({b.Concat("k", {p, y, x})});
  const QuantizationInfoMap observed = {
      {"x", Info("x", {{0.5f, 3}})},
      {"k", Info("k", {{0.25f, 1}})},
  };
  // p and x also feed k but already have a domain, so they keep 0.5 with zero point 3 and are not
  // overwritten with the 0.25 of k.
  EXPECT_EQ(Text(PassDeriveQParams(b.Module(), observed)), Text(QuantizationInfoMap{
                                                               {"k", Info("k", {{0.25f, 1}})},
                                                               {"m", Info("m", {{0.5f, 3}})},
                                                               {"p", Info("p", {{0.5f, 3}})},
                                                               {"x", Info("x", {{0.5f, 3}})},
                                                               {"y", Info("y", {{0.25f, 1}})},
                                                           }));
}

// A residual sum whose ReLU only a concatenation reads (as in a feature pyramid): no observer
// measures the ReLU, which takes the concatenation's domain, and the sum the ReLU's; through a
// concatenation of a concatenation too.
TEST(PassDeriveQParams, SumWhoseReluAConcatenationReadsTakesTheConcatenationsDomain) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested" : "one concatenation");
    GraphBuilder b;
    const auto x = In(b, "x");
    const auto y = In(b, "y");
    const auto r = b.Relu("r", b.Add("a", x, y));
    const auto k = b.Concat("k", {r, x});
    // In the nested form k is no longer a graph result, and k2 is its one reader.
    b.Output({nested ? b.Concat("k2", {k, y}) : k});
    QuantizationInfoMap observed = {
        {"x", Info("x", {{0.5f, 3}})},
        {"y", Info("y", {{0.25f, 1}})},
    };
    const std::string outer = nested ? "k2" : "k";
    // Besides the inputs, only the outermost concatenation is given a domain. It has to travel
    // against the node order, from k2 to k, then to r and last to a.
    observed.emplace(outer, Info(outer, {{0.125f, 7}}));
    const QuantizationInfoMap derived = PassDeriveQParams(b.Module(), observed);
    // Without nesting k is the measured entry itself, and the check on it says that it stays.
    for (const std::string id : {"a", "r", "k"}) {
      EXPECT_EQ(Text(derived.at(id)), Text(Info(id, {{0.125f, 7}}))) << id;
    }
  }
}

// Concatenations that only other concatenations read are not observed: the innermost one and
// its unobserved input y take the domain of the outermost, the graph output (once the inner
// concatenation's rule refused with "Could not find Q parameters for node k1"). Read by one
// concatenation, and by two nested ones as in a generated network (seed 13593 of a run).
TEST(PassDeriveQParams, ConcatenationOnlyConcatenationsReadTakesTheirDomain) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "read by two" : "read by one");
    GraphBuilder b;
    const auto x = In(b, "x");
    const auto k1 = b.Concat("k1", {x, In(b, "y")});
    const auto k2 = b.Concat("k2", {k1, x});
    // In the second form k1 has two readers, k2 and k3, and k2 has no domain of its own either, so
    // k1 can get one only from k3, directly or through k2.
    b.Output({twice ? b.Concat("k3", {k2, k1}) : k2});
    const std::string outer = twice ? "k3" : "k2";
    const QuantizationInfoMap observed = {{"x", Info("x", {{0.5f, 3}})},
                                          {outer, Info(outer, {{0.125f, 7}})}};
    const QuantizationInfoMap derived = PassDeriveQParams(b.Module(), observed);
    // x is read by the same concatenations but was measured, so its domain must survive; y differs
    // from it just in having no entry.
    EXPECT_EQ(Text(derived.at("x")), Text(Info("x", {{0.5f, 3}})));
    for (const std::string id : {"k1", "k2", "y"}) {
      EXPECT_EQ(Text(derived.at(id)), Text(Info(id, {{0.125f, 7}}))) << id;
    }
  }
}

// A concatenation that only a ReLU reads (the ReLU of two activated convolutions' results
// joined, a generated network's shape) is not observed: it and its unobserved inputs take the
// ReLU's domain, as a sum does (once "Could not find Q parameters for node k"); an inner
// concatenation takes it through the outer one.
TEST(PassDeriveQParams, ConcatenationOnlyAReluReadsTakesTheRelusDomain) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "through a concatenation" : "one concatenation");
    GraphBuilder b;
    const auto x = In(b, "x");
    const auto y = In(b, "y");
    const auto k = b.Concat("k", {x, y});
    b.Output({b.Relu("r", nested ? b.Concat("k2", {k, x}) : k)});
    // Even the inputs have no entry here, so the domain of r must reach k and, through it, both x
    // and y.
    const QuantizationInfoMap observed = {{"r", Info("r", {{0.125f, 7}})}};
    const QuantizationInfoMap derived = PassDeriveQParams(b.Module(), observed);
    std::vector<std::string> ids = {"k", "x", "y"};
    // k2 exists in the nested graph alone; looking it up in the other form would throw.
    if (nested) ids.push_back("k2");
    for (const std::string& id : ids) {
      EXPECT_EQ(Text(derived.at(id)), Text(Info(id, {{0.125f, 7}}))) << id;
    }
  }
}

// observed is the map handed to the pass, so a case can provoke a refusal by leaving out an entry
// or by giving one too many. message is compared in full.
struct RefusedCase {
  const char* name;
  std::function<void(GraphBuilder&)> build;
  QuantizationInfoMap observed;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    {"SharedWeightWithDomain",
     [](GraphBuilder& b) {
       // The weight has a domain, but two convolutions read it. A weight step may be changed to
       // suit the bias of its convolution, and a constant with two readers is refused whatever
       // domain it has.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w", 1);
       b.Output({b.Conv("c1", x, w), b.Conv("c2", x, w)});
     },
     {{"x", Info("x", {{0.5f, 3}})}, {"w", Info("w", {{0.5f, 0}})}},
     "Check failed: rel.consumers.at(n.output.id).size() == 1 Unexpected number of consumers for "
     "FloatConstant w"},
    {"SharedWeightWithoutDomain",
     [](GraphBuilder& b) {
       // The same graph without a domain for w gives the same text, so the reader count is judged
       // before the missing domain.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w", 1);
       b.Output({b.Conv("c1", x, w), b.Conv("c2", x, w)});
     },
     {{"x", Info("x", {{0.5f, 3}})}},
     "Check failed: rel.consumers.at(n.output.id).size() == 1 Unexpected number of consumers for "
     "FloatConstant w"},
    {"ConstantWithoutDomainOutsideBias",
     [](GraphBuilder& b) {
       // x and a have domains, which leaves the constant k. A constant gets a derived domain as a
       // bias, and this one is an operand of a sum.
       const auto x = In(b, "x");
       b.Output({b.Add("a", x, test::Weight(b, "k", 1))});
     },
     {{"x", Info("x", {{0.5f, 3}})}, {"a", Info("a", {{0.5f, 3}})}},
     "Unimplemented Quantization domain derivation for FloatVecConstant k"},
    {"SumWhoseReluHasNoDomain",
     [](GraphBuilder& b) {
       // The sum depends on r, which has no entry. The domain of x does not stand in for it,
       // although both operands have one.
       const auto x = In(b, "x");
       b.Output({b.Relu("r", b.Add("a", x, x))});
     },
     {{"x", Info("x", {{0.5f, 3}})}},
     "Node 'a' (Add) takes the domain of the ReLU 'r' that reads it, and no observer measures that "
     "ReLU: Fused AddOp + ReLU has missing Qinfo"},
    {"ConcatenationWhoseReluHasNoDomain",
     [](GraphBuilder& b) {
       // r2 is measured, but k looks at its direct reader r and does not search on through a
       // second ReLU.
       const auto x = In(b, "x");
       b.Output({b.Relu("r2", b.Relu("r", b.Concat("k", {x, x})))});
     },
     {{"x", Info("x", {{0.5f, 3}})}, {"r2", Info("r2", {{0.5f, 3}})}},
     "Node 'k' (Concatenate) takes the domain of the ReLU 'r' that reads it, and no observer "
     "measures that ReLU: Concatenate + ReLU has missing Qinfo"},
    // A ReLU6 on a value no convolution computes: no accumulator to clip, and no domain for what
    // it reads (the concatenation's rule missed it: "Could not find Q parameters").
    {"HardTanhOfAConcatenation",
     [](GraphBuilder& b) {
       // t has a domain, yet the case is refused for what t reads, not for a missing entry of k or
       // x.
       const auto x = In(b, "x");
       b.Output({test::Unary<ir::HardTanh>(b, "t", b.Concat("k", {x, x}))});
     },
     {{"t", Info("t", {{0.5f, 3}})}},
     "Node 't' (HardTanh) cannot be quantized: it reads 'k' (Concat), and the quantizer "
     "computes a HardTanh only on the result of a convolution: Input to HardTanh is not Conv or "
     "BiasAdd"},
    {"HardTanhOfANestedConcatenation",
     [](GraphBuilder& b) {
       // The message names k2, the direct input of t, not the inner concatenation.
       const auto x = In(b, "x");
       const auto k = b.Concat("k", {x, x});
       b.Output({test::Unary<ir::HardTanh>(b, "t", b.Concat("k2", {k, x}))});
     },
     {{"t", Info("t", {{0.5f, 3}})}},
     "Node 't' (HardTanh) cannot be quantized: it reads 'k2' (Concat), and the quantizer "
     "computes a HardTanh only on the result of a convolution: Input to HardTanh is not Conv or "
     "BiasAdd"},
    {"BiasAddNotAfterConvolution",
     [](GraphBuilder& b) {
       // The accumulator domain of a bias sum comes from a convolution, so a BiasAdd that reads an
       // input directly has nothing to take it from, even with x measured.
       const auto x = In(b, "x");
       b.Output({b.BiasAdd("ba", x, test::Weight(b, "b", 16))});
     },
     {{"x", Info("x", {{0.5f, 3}})}},
     "Check failed: is_input_conv Input on data path to ba is not a Conv, instead it's a Var"},
    {"PoolingOutputWithDomain",
     [](GraphBuilder& b) { b.Output({test::Unary<ir::MaxPool2d>(b, "m", In(b, "x"))}); },
     {{"x", Info("x", {{0.5f, 3}})}, {"m", Info("m", {{0.5f, 3}})}},
     "Check failed: q_params.count(to.id) == 0 We already have Q parameters for tensor m"},
    {"PoolingInputWithoutDomain",
     [](GraphBuilder& b) { b.Output({test::Unary<ir::AvgPooling2d>(b, "p", In(b, "x"))}); },
     {},
     "Check failed: q_params.count(from) Could not find Q parameters for node x"},
    {"NodeLeftWithoutDomain",
     [](GraphBuilder& b) { b.Output({b.Relu("r", In(b, "x"))}); },
     {{"r", Info("r", {{0.5f, 3}})}},
     "Node 'x' (Var) gets no quantisation parameters: no observer measures it and no rule derives "
     "them from its neighbours: Missing node Q info for node x"},
    {"EmptyNode",
     [](GraphBuilder& b) {
       // x has no domain either, but the empty node is reported first: it stops the pass before
       // nodes left without a domain are counted as an error.
       In(b, "x");
       b.graph().operators.emplace_back();
     },
     {},
     "Called with Empty Variant"},
};

class PassDeriveQParamsRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PassDeriveQParamsRefuses, WithTheRuleText) {
  GraphBuilder b;
  GetParam().build(b);
  try {
    // These graphs go straight from the builder to the pass, without inserting and stripping
    // observers, so a refusal here comes from the derivation.
    PassDeriveQParams(b.Module(), GetParam().observed);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, PassDeriveQParamsRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PassDeriveQParams, ConvolutionWithoutWeightDomainIsAnUnknownId) {
  GraphBuilder b;
  const auto x = In(b, "x");
  // The weight is a Var, so no rule for constants applies, and its missing entry surfaces as a
  // failed lookup. std::out_of_range is not a std::runtime_error, which keeps this case out of the
  // table above.
  b.Output({b.Conv("c", x, In(b, "w"))});
  EXPECT_THROW(PassDeriveQParams(b.Module(), {{"x", Info("x", {{0.5f, 3}})}}), std::out_of_range);
}

}  // namespace
}  // namespace nyra::quantizer
