// The observers: quantisation ranges, the formula from a range to scale and zero point, the
// statistics the two observer kinds collect, their reset and their dump text.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/relations.h"
#include "quantizer/histogram_observer_impl.h"
#include "quantizer/min_max_observer_impl.h"
#include "quantizer/observer_impl_base.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/quantization_ranges.h"
#include "support/check_failure.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using ir::QuantizationMode;
using ir::QuantizationScheme;
using ir::QuantizerObserverTarget;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kFltMax = "340282346638528859811704183484516925440.000000";

ir::Tensor T(const std::string& id, std::vector<std::int32_t> extents) {
  const ir::Layout layout = extents.size() == 4 ? ir::Layout{'O', 'I', 'H', 'W'} : ir::Layout{'x'};
  return ir::Tensor{DataType::Float32, ir::Shape(std::move(extents), layout), id};
}

TEST(CalculateQtzRanges, RangesOfTheQuantizedTypes) {
  using Range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(CalculateQtzRanges(DataType::Int8, false), (Range{-128, 127}));
  EXPECT_EQ(CalculateQtzRanges(DataType::Int8, true), (Range{-64, 63}));
  EXPECT_EQ(CalculateQtzRanges(DataType::UInt8, false), (Range{0, 255}));
  EXPECT_EQ(CalculateQtzRanges(DataType::UInt8, true), (Range{0, 127}));
  for (const DataType other : {DataType::Int32, DataType::Float32, DataType::BrainFloat16}) {
    for (const bool reduced : {false, true}) {
      try {
        CalculateQtzRanges(other, reduced);
        ADD_FAILURE() << "no error for type " << static_cast<int>(other);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported target type for quantization");
      }
    }
  }
}

TEST(CheckMinMaxValid, UnmeasuredChannelsAreInvalid) {
  EXPECT_TRUE(CheckMinMaxValid({-1.0f, 0.0f}, {1.0f, 2.0f}));
  EXPECT_FALSE(CheckMinMaxValid({}, {}));
  EXPECT_FALSE(CheckMinMaxValid({-1.0f, FLT_MAX}, {1.0f, 2.0f}));
  EXPECT_FALSE(CheckMinMaxValid({-1.0f, 0.0f}, {-FLT_MAX, 2.0f}));
  EXPECT_TRUE(CheckMinMaxValid({kNaN}, {kNaN}));
}

TEST(QuantizationParameters, TextForm) {
  std::ostringstream text;
  text << QuantizationParameters{0.25f, -3} << QuantizationParameters{0.5f, 0};
  EXPECT_EQ(text.str(), "[0.25, -3][0.5, 0]");
}

// Builds observers of node kind N over one tensor "x" made by a Var (or a constant) and keeps the
// buffers they use.
class ObserverFixture : public ::testing::Test {
 protected:
  template <typename N>
  N Node(QuantizationMode mode, QuantizerObserverTarget target, QuantizationScheme scheme,
         DataType dtype) {
    N node;
    node.input = x_;
    node.target = target;
    node.mode = mode;
    node.scheme = scheme;
    node.dtype = dtype;
    node.output = x_;
    node.output.id = "x_observed";
    return node;
  }

  template <typename Impl, typename N>
  std::unique_ptr<Impl> Bind(const N& node, bool constant_input = false) {
    ir::InternalGraph graph;
    if (constant_input) {
      graph.operators.emplace_back(
          ir::FloatVecConstant{std::vector<float>(static_cast<std::size_t>(x_.shape.size)), x_});
    } else {
      graph.operators.emplace_back(ir::Var{x_});
    }
    graph.operators.emplace_back(node);
    // The operator refers to its node, which must outlive it.
    const auto owned = std::make_shared<N>(node);
    nodes_.push_back(owned);
    const compile::Relations relations(graph);
    return std::make_unique<Impl>(*owned, relations, buffers_, arch_, ccfg_);
  }

  // The parameters of a per-tensor activation observer of "h", the output of the last of
  // `producers` (which read "x"), for the range min..max.
  QuantizationParamNodeInfo ResultQParams(const std::vector<ir::InternalNodeVariant>& producers,
                                          const Arch& arch, QuantizationScheme scheme, float min,
                                          float max);

  // Into the observed buffer, which stays where the observers point.
  void SetInput(const std::vector<float>& values) {
    ASSERT_EQ(values.size(), input_.size());
    std::copy(values.begin(), values.end(), input_.begin());
  }
  std::string Dump(const ObserverImplBase& observer) {
    std::ostringstream text;
    observer.DebugDump(text);
    return text.str();
  }

  ir::Tensor x_ = T("x", {3, 2, 2, 1});
  std::vector<float> input_ = std::vector<float>(12);
  std::vector<float> output_ = std::vector<float>(12);
  execute::interpreter::BufferMap buffers_{{"x", input_.data()}, {"x_observed", output_.data()}};
  Arch arch_ = Arch::FromString("arch: AXOK160R0001").value();
  compile::CCfg ccfg_;
  std::vector<std::shared_ptr<const void>> nodes_;
};

// ---- The formula from a range to scale and zero point ----

struct QParamsCase {
  std::string name;
  DataType dtype;
  QuantizationScheme scheme;
  bool reduced;
  std::vector<float> min_v;
  std::vector<float> max_v;
  std::vector<QuantizationParameters> expected;
};

class CalculateQParamsImplTest : public ObserverFixture,
                                 public ::testing::WithParamInterface<QParamsCase> {};

// The base alone, with the reduced-range flag of the case.
class Probe final : public ObserverImplBase {
 public:
  Probe(const ir::QuantizerObserver& node, const compile::Relations& rel,
        execute::interpreter::BufferMap& buffers, const Arch& arch, bool reduced_range)
      : ObserverImplBase(node, rel, buffers, arch, reduced_range) {}
  void DumpRawParameters(std::ostream&) const override {}
  QuantizationParamNodeInfo CalculateQParams() const override { return {}; }
};

QuantizationParamNodeInfo ObserverFixture::ResultQParams(
    const std::vector<ir::InternalNodeVariant>& producers, const Arch& arch,
    QuantizationScheme scheme, float min, float max) {
  auto node = Node<ir::MinMaxObserver>(
      QuantizationMode::PER_TENSOR, QuantizerObserverTarget::Activation, scheme, DataType::UInt8);
  node.input = T("h", {3, 2, 2, 1});
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{x_});
  for (const ir::InternalNodeVariant& producer : producers) graph.operators.push_back(producer);
  graph.operators.emplace_back(node);
  execute::interpreter::BufferMap buffers{{"h", input_.data()}, {"x_observed", output_.data()}};
  const Probe probe(node, compile::Relations(graph), buffers, arch, false);
  return probe.CalculateQParamsImpl({min}, {max});
}

TEST_P(CalculateQParamsImplTest, ScalesAndZeroPoints) {
  const QParamsCase& c = GetParam();
  const QuantizationMode mode =
      c.min_v.size() == 1 ? QuantizationMode::PER_TENSOR : QuantizationMode::PER_CHANNEL;
  ASSERT_TRUE(c.min_v.size() == 1 || c.min_v.size() == 3);
  const auto node =
      Node<ir::MinMaxObserver>(mode, QuantizerObserverTarget::Weight, c.scheme, c.dtype);
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{x_});
  graph.operators.emplace_back(node);
  const Probe probe(node, compile::Relations(graph), buffers_, arch_, c.reduced);
  const QuantizationParamNodeInfo info = probe.CalculateQParamsImpl(c.min_v, c.max_v);
  ASSERT_EQ(info.q_params.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(info.q_params[i].scale, c.expected[i].scale) << "channel " << i;
    EXPECT_EQ(info.q_params[i].zero_point, c.expected[i].zero_point) << "channel " << i;
  }
  EXPECT_EQ(info.axis, 0);
  EXPECT_EQ(info.tensor_id, "x");
  EXPECT_EQ(info.dtype, c.dtype);
}

constexpr auto kSym = QuantizationScheme::Symmetric;
constexpr auto kAsym = QuantizationScheme::Asymmetric;

INSTANTIATE_TEST_SUITE_P(
    , CalculateQParamsImplTest,
    ::testing::Values(
        QParamsCase{"NoSamples", DataType::UInt8, kAsym, true, {FLT_MAX}, {-FLT_MAX}, {{1.0f, 0}}},
        QParamsCase{
            "ZerosAsymUInt8", DataType::UInt8, kAsym, true, {0.0f}, {0.0f}, {{FLT_EPSILON, 0}}},
        QParamsCase{
            "ZerosAsymInt8", DataType::Int8, kAsym, false, {0.0f}, {0.0f}, {{FLT_EPSILON, -128}}},
        QParamsCase{
            "ZerosSymUInt8", DataType::UInt8, kSym, false, {0.0f}, {0.0f}, {{FLT_EPSILON, 128}}},
        QParamsCase{
            "ZerosSymInt8", DataType::Int8, kSym, false, {0.0f}, {0.0f}, {{FLT_EPSILON, 0}}},
        // mx is taken as 0: scale -mn / 127, zero point 127.
        QParamsCase{"NegativeUInt8Reduced",
                    DataType::UInt8,
                    kAsym,
                    true,
                    {-12.7f},
                    {-1.0f},
                    {{12.7f / 127.0f, 127}}},
        // mn is taken as 0: zero point qmin.
        QParamsCase{"PositiveAsymUInt8",
                    DataType::UInt8,
                    kAsym,
                    true,
                    {2.0f},
                    {10.0f},
                    {{10.0f / 127.0f, 0}}},
        QParamsCase{"PositiveAsymInt8",
                    DataType::Int8,
                    kAsym,
                    false,
                    {2.0f},
                    {10.0f},
                    {{10.0f / 255.0f, -128}}},
        QParamsCase{
            "ConstantSymInt8", DataType::Int8, kSym, false, {3.0f}, {3.0f}, {{3.0f / 127.5f, 0}}},
        // -1 / (4 / 255) = -63.75 rounds to -64.
        QParamsCase{
            "AsymUInt8", DataType::UInt8, kAsym, false, {-1.0f}, {3.0f}, {{4.0f / 255.0f, 64}}},
        // -0.5 / 1 rounds to the even -0: zero point 0, not 1.
        QParamsCase{
            "AsymTiesToEven", DataType::UInt8, kAsym, false, {-0.5f}, {254.5f}, {{1.0f, 0}}},
        QParamsCase{"SymPerChannel",
                    DataType::Int8,
                    kSym,
                    false,
                    {-1.0f, -4.0f, 0.5f},
                    {2.0f, 1.0f, 0.75f},
                    {{2.0f / 127.5f, 0}, {4.0f / 127.5f, 0}, {0.75f / 127.5f, 0}}},
        // One unmeasured channel: every channel gets 1.0 and 0.
        QParamsCase{"OneChannelUnmeasured",
                    DataType::Int8,
                    kSym,
                    false,
                    {-1.0f, FLT_MAX, 0.0f},
                    {2.0f, -FLT_MAX, 1.0f},
                    {{1.0f, 0}, {1.0f, 0}, {1.0f, 0}}}),
    [](const auto& info) { return info.param.name; });

// The generic activation unit holds a hard swish's round(6 / scale) in 9 bits, so the output of
// a hard swish, and of a SiLU, which runs as one, keeps a scale of at least 6/255 there; the zero
// point follows the raised scale. So does a ReLU of a concatenation of one: the concatenation,
// which only the ReLU reads, takes the ReLU's domain, and its inputs take it in turn. Other
// producers keep the scale of their range, and so does every producer for the first-generation
// chip, which applies the hard swish in the accumulator domain.
TEST_F(ObserverFixture, HardSwishAndSiLUOutputsKeepTheSmallestHardSwishScale) {
  const ir::Tensor s = T("s", {3, 2, 2, 1});
  const ir::Tensor k = T("k", {3, 2, 2, 1});
  const ir::Tensor h = T("h", {3, 2, 2, 1});
  const Arch first_generation = Arch::FromString("arch: AXOM180R0002").value();
  using Nodes = std::vector<ir::InternalNodeVariant>;
  const ir::InternalNodeVariant silu(ir::SiLUFp{x_, s});
  const ir::InternalNodeVariant relu(ir::ReLU{k, h});
  const auto node = [](auto n) { return ir::InternalNodeVariant(n); };
  const struct {
    const char* name;
    Nodes producers;
    const Arch* arch;
    float scale;
    std::int32_t zero_point;
  } cases[] = {
      // -0.375 / (6 / 255) = -15.9 rounds to -16.
      {"HSwish", {node(ir::HSwishFp{x_, h})}, &arch_, 6.0f / 255.0f, 16},
      {"SiLU", {node(ir::SiLUFp{x_, h})}, &arch_, 6.0f / 255.0f, 16},
      {"ReluOfAConcatenationOfASiLU",
       {silu, node(ir::Concatenate{{s, x_}, 1, k}), relu},
       &arch_,
       6.0f / 255.0f,
       16},
      // 2.675 / 255 and -0.375 / that = -35.7.
      {"ReLU", {node(ir::ReLU{x_, h})}, &arch_, 2.675f / 255.0f, 36},
      {"ReluOfASumOfASiLU", {silu, node(ir::AddOp{s, x_, k}), relu}, &arch_, 2.675f / 255.0f, 36},
      {"ReluOfAHardSwishOfASiLU",
       {silu, node(ir::HSwishFp{s, k}), relu},
       &arch_,
       2.675f / 255.0f,
       36},
      {"FirstGenerationHSwish",
       {node(ir::HSwishFp{x_, h})},
       &first_generation,
       2.675f / 255.0f,
       36},
      {"FirstGenerationSiLU", {node(ir::SiLUFp{x_, h})}, &first_generation, 2.675f / 255.0f, 36},
  };
  for (const auto& c : cases) {
    const QuantizationParamNodeInfo info =
        ResultQParams(c.producers, *c.arch, kAsym, -0.375f, 2.3f);
    ASSERT_EQ(info.q_params.size(), 1u) << c.name;
    EXPECT_FLOAT_EQ(info.q_params[0].scale, c.scale) << c.name;
    EXPECT_EQ(info.q_params[0].zero_point, c.zero_point) << c.name;
  }
}

// Its gate bounds a hard swish at round(6 / scale) steps and rescales by scale / 6, so past a
// scale of 6 it scales the part above 3 up, and past 12 it gives 0 for every value: the output
// of a hard swish or SiLU keeps a scale of at most 6 there, in either scheme, and saturates what
// lies above. A smaller scale, the other producers and the first-generation chip keep their own.
TEST_F(ObserverFixture, HardSwishAndSiLUOutputsKeepTheLargestHardSwishScale) {
  const ir::Tensor h = T("h", {3, 2, 2, 1});
  const Arch first_generation = Arch::FromString("arch: AXOM180R0002").value();
  const auto node = [](auto n) { return ir::InternalNodeVariant(n); };
  const struct {
    const char* name;
    ir::InternalNodeVariant producer;
    const Arch* arch;
    QuantizationScheme scheme;
    float max;
    float scale;
    std::int32_t zero_point;
  } cases[] = {
      // 3300.375 / 255 = 12.94; -0.375 / 6 rounds to 0.
      {"HSwish", node(ir::HSwishFp{x_, h}), &arch_, kAsym, 3300.0f, 6.0f, 0},
      {"SiLU", node(ir::SiLUFp{x_, h}), &arch_, kAsym, 3300.0f, 6.0f, 0},
      {"SymmetricSiLU", node(ir::SiLUFp{x_, h}), &arch_, kSym, 3300.0f, 6.0f, 128},
      // 1400.375 / 255 = 5.49 lies below the bound.
      {"SmallerHSwish", node(ir::HSwishFp{x_, h}), &arch_, kAsym, 1400.0f, 1400.375f / 255.0f, 0},
      {"ReLU", node(ir::ReLU{x_, h}), &arch_, kAsym, 3300.0f, 3300.375f / 255.0f, 0},
      {"FirstGenerationSiLU", node(ir::SiLUFp{x_, h}), &first_generation, kAsym, 3300.0f,
       3300.375f / 255.0f, 0},
  };
  for (const auto& c : cases) {
    const QuantizationParamNodeInfo info =
        ResultQParams({c.producer}, *c.arch, c.scheme, -0.375f, c.max);
    ASSERT_EQ(info.q_params.size(), 1u) << c.name;
    EXPECT_FLOAT_EQ(info.q_params[0].scale, c.scale) << c.name;
    EXPECT_EQ(info.q_params[0].zero_point, c.zero_point) << c.name;
  }
}

TEST_F(ObserverFixture, QParamsNeedOneValuePerChannel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto observer = Bind<MinMaxObserverImpl>(Node<ir::MinMaxObserver>(
      QuantizationMode::PER_CHANNEL, QuantizerObserverTarget::Weight, kSym, DataType::Int8));
  EXPECT_CHECK_FAILURE(observer->CalculateQParamsImpl({0.0f}, {1.0f, 2.0f, 3.0f}),
                       "min_v.size\\(\\) == channels_");
  EXPECT_CHECK_FAILURE(observer->CalculateQParamsImpl({0.0f, 1.0f, 2.0f}, {1.0f}),
                       "max_v.size\\(\\) == channels_");
}

// ---- The min/max observer ----

TEST_F(ObserverFixture, MinMaxPerChannelStatisticsAndCopy) {
  auto observer = Bind<MinMaxObserverImpl>(Node<ir::MinMaxObserver>(
      QuantizationMode::PER_CHANNEL, QuantizerObserverTarget::Weight, kSym, DataType::Int8));
  SetInput({1, -2, 3, kNaN, 0.5f, 0.25f, 4, 2, -1, -3, kNaN, 0});
  observer->Evaluate();
  EXPECT_EQ(observer->min_vals(), (std::vector<float>{-2.0f, 0.25f, -3.0f}));
  EXPECT_EQ(observer->max_vals(), (std::vector<float>{3.0f, 4.0f, 0.0f}));
  SetInput({-5, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  EXPECT_EQ(observer->min_vals(), (std::vector<float>{-5.0f, 0.0f, -3.0f}));
  EXPECT_EQ(observer->max_vals(), (std::vector<float>{3.0f, 9.0f, 0.0f}));
  // The latest sample, unchanged.
  EXPECT_EQ(output_, input_);
  const QuantizationParamNodeInfo info = observer->CalculateQParams();
  ASSERT_EQ(info.q_params.size(), 3u);
  EXPECT_EQ(info.q_params[1].scale, 9.0f / 127.5f);
}

TEST_F(ObserverFixture, MinMaxMeasuresAConstantOnce) {
  auto observer = Bind<MinMaxObserverImpl>(
      Node<ir::MinMaxObserver>(QuantizationMode::PER_TENSOR, QuantizerObserverTarget::Weight, kSym,
                               DataType::Int8),
      /*constant_input=*/true);
  SetInput({1, -2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  SetInput({100, -200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  EXPECT_EQ(observer->min_vals(), std::vector<float>{-2.0f});
  EXPECT_EQ(observer->max_vals(), std::vector<float>{3.0f});
  EXPECT_EQ(output_, input_);
  // After a reset the constant is measured again.
  observer->Reset();
  observer->Evaluate();
  EXPECT_EQ(observer->min_vals(), std::vector<float>{-200.0f});
}

TEST_F(ObserverFixture, MinMaxIgnoresTrailingElements) {
  // 13 elements over 3 channels: blocks of 4, the last element is not read.
  x_.shape.size = 13;
  input_.assign(13, 0.0f);
  output_.assign(13, 0.0f);
  buffers_ = {{"x", input_.data()}, {"x_observed", output_.data()}};
  auto observer = Bind<MinMaxObserverImpl>(Node<ir::MinMaxObserver>(
      QuantizationMode::PER_CHANNEL, QuantizerObserverTarget::Weight, kSym, DataType::Int8));
  SetInput({1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 99});
  observer->Evaluate();
  EXPECT_EQ(observer->max_vals(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(output_[12], 99.0f);
}

TEST_F(ObserverFixture, MinMaxResetAndDump) {
  auto observer = Bind<MinMaxObserverImpl>(Node<ir::MinMaxObserver>(
      QuantizationMode::PER_CHANNEL, QuantizerObserverTarget::Weight, kAsym, DataType::UInt8));
  const std::string fresh = "{\n\"observed_id\" : \"x\",\n\"channels\" : 3,\n\"min_vals\" : [" +
                            kFltMax + ", " + kFltMax + ", " + kFltMax + "],\n\"max_vals\" : [-" +
                            kFltMax + ", -" + kFltMax + ", -" + kFltMax +
                            "],\n\"observer_type\" : \"MinMaxObserver\"\n},\n";
  EXPECT_EQ(Dump(*observer), fresh);
  SetInput({0.5f, -0.25f, 1, 2, 3, 4, 5, 6, -7, 8, 9, 10.125f});
  observer->Evaluate();
  EXPECT_EQ(Dump(*observer),
            "{\n\"observed_id\" : \"x\",\n\"channels\" : 3,\n"
            "\"min_vals\" : [-0.250000, 3.000000, -7.000000],\n"
            "\"max_vals\" : [2.000000, 6.000000, 10.125000],\n"
            "\"observer_type\" : \"MinMaxObserver\"\n},\n");
  observer->Reset();
  EXPECT_EQ(Dump(*observer), fresh);
  const QuantizationParamNodeInfo info = observer->CalculateQParams();
  ASSERT_EQ(info.q_params.size(), 3u);
  for (const QuantizationParameters& p : info.q_params) {
    EXPECT_EQ(p.scale, 1.0f);
    EXPECT_EQ(p.zero_point, 0);
  }
}

// ---- The histogram observer ----

std::string HistogramDump(const std::string& min_val, const std::string& max_val,
                          const std::vector<float>& counts) {
  std::string text = "{\n\"observed_id\" : \"x\",\n\"channels\" : 1,\n\"min_val\" : " + min_val +
                     ",\n\"max_val\" : " + max_val + ",\n\"histogram_data\" : [";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(counts[i]);
  }
  return text + "],\n\"observer_type\" : \"HistogramObserver\"\n},\n";
}

ir::HistogramObserver Reduced(ir::HistogramObserver node) {
  node.reduce_range = true;
  return node;
}

TEST_F(ObserverFixture, HistogramSamplesResetAndDump) {
  auto observer = Bind<HistogramObserverImpl>(Reduced(Node<ir::HistogramObserver>(
      QuantizationMode::PER_TENSOR, QuantizerObserverTarget::Activation, kAsym, DataType::UInt8)));
  std::vector<float> empty(2048, 0.0f);
  const std::string fresh = HistogramDump(kFltMax, "-" + kFltMax, empty);
  EXPECT_EQ(Dump(*observer), fresh);
  const QuantizationParamNodeInfo unmeasured = observer->CalculateQParams();
  ASSERT_EQ(unmeasured.q_params.size(), 1u);
  EXPECT_EQ(unmeasured.q_params[0].scale, 1.0f);
  EXPECT_EQ(unmeasured.q_params[0].zero_point, 0);

  SetInput({-0.5f, 0.5f, 0.25f, 0, kNaN, -0.25f, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  EXPECT_EQ(output_[0], -0.5f);
  EXPECT_TRUE(std::isnan(output_[4]));
  observer->Evaluate();  // the same sample again: counts added bin by bin
  std::vector<float> counts = empty;
  counts[0] = 2;
  counts[512] = 2;
  counts[1024] = 14;
  counts[1536] = 2;
  counts[2047] = 2;
  EXPECT_EQ(Dump(*observer), HistogramDump("-0.500000", "0.500000", counts));

  observer->Reset();
  EXPECT_EQ(Dump(*observer), fresh);
}

// Of a minimum or maximum of zero the first zero of the sample gives the sign, wherever the
// zeros of either sign lie in it.
TEST_F(ObserverFixture, HistogramTakesTheFirstOfEqualZeroExtremes) {
  struct Case {
    const char* name;
    std::vector<float> sample;
    bool negative_min;
    bool negative_max;
  };
  const Case cases[] = {
      {"MinusZeroBeforePlusZero", {1, 1, 1, 1, 1, -0.0f, 1, 1, 0.0f, 1, 1, 1}, true, false},
      {"PlusZeroBeforeMinusZero", {1, 1, 1, 1, 1, 0.0f, 1, 1, -0.0f, 1, 1, 1}, false, false},
      {"MaxPlusZeroFirst", {-1, -1, -1, -1, -1, 0.0f, -1, -1, -0.0f, -1, -1, -1}, true, false},
      {"MaxMinusZeroFirst", {-1, -1, -1, -1, -1, -0.0f, -1, -1, 0.0f, kNaN, -1, -1}, true, true},
      {"OnlyZeros", {kNaN, -0.0f, 0.0f, 0, 0, 0, 0, 0, 0, 0, 0, -0.0f}, true, true},
  };
  for (const Case& c : cases) {
    auto observer = Bind<HistogramObserverImpl>(Node<ir::HistogramObserver>(
        QuantizationMode::PER_TENSOR, QuantizerObserverTarget::Activation, kAsym, DataType::UInt8));
    SetInput(c.sample);
    observer->Evaluate();
    EXPECT_EQ(std::signbit(observer->histogram().min_val()), c.negative_min) << c.name;
    EXPECT_EQ(std::signbit(observer->histogram().max_val()), c.negative_max) << c.name;
  }
}

TEST_F(ObserverFixture, HistogramMeasuresAConstantOnce) {
  auto observer = Bind<HistogramObserverImpl>(
      Node<ir::HistogramObserver>(QuantizationMode::PER_TENSOR, QuantizerObserverTarget::Weight,
                                  kSym, DataType::Int8),
      /*constant_input=*/true);
  SetInput({-0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  SetInput({-9.0f, 9.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  observer->Evaluate();
  EXPECT_EQ(observer->histogram().min_val(), -0.5f);
  EXPECT_EQ(observer->histogram().max_val(), 0.5f);
  EXPECT_EQ(observer->histogram().Sum(), 12.0);
  EXPECT_EQ(output_, input_);
}

TEST_F(ObserverFixture, HistogramObserverIsPerTensorOnly) {
  try {
    Bind<HistogramObserverImpl>(Node<ir::HistogramObserver>(
        QuantizationMode::PER_CHANNEL, QuantizerObserverTarget::Weight, kSym, DataType::Int8));
    ADD_FAILURE() << "a per-channel histogram observer was built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: node.mode == ir::QuantizationMode::PER_TENSOR Histogram observer "
                 "can only be PER_TENSOR mode");
  }
}

// A tensor large enough to be scanned and counted in parallel gives what one thread gives, on
// an idle machine and on a busy one (where the calling thread scans alone), and of equal
// extremes (-0 and +0) the first in memory stays.
TEST_F(ObserverFixture, HistogramLargeSampleIsIndependentOfThreads) {
  constexpr std::int32_t kCount = 3 * 65536 + 7;
  x_ = T("x", {1, 1, 1, kCount});
  input_.assign(kCount, 0.0f);
  output_.assign(kCount, 0.0f);
  buffers_ = {{"x", input_.data()}, {"x_observed", output_.data()}};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(0.0f, 3.0f);
  std::vector<float> first(kCount), second(kCount);
  for (float& v : first) v = d(rng);
  for (float& v : second) v = d(rng) * 2.0f - 1.5f;
  first[10] = -0.0f;
  first[kCount - 10] = 0.0f;
  first[kCount / 2] = kNaN;

  struct Run {
    int team;
    threads::MachineLoad load;
  };
  const Run runs[] = {{1, threads::MachineLoad::kIdle},
                      {4, threads::MachineLoad::kIdle},
                      {4, threads::MachineLoad::kBusy},
                      {8, threads::MachineLoad::kIdle},
                      {8, threads::MachineLoad::kBusy}};
  const int threads = omp_get_max_threads();
  std::vector<std::string> dumps;
  for (const auto& [team, load] : runs) {
    omp_set_num_threads(team);
    threads::SetMachineLoad(load);
    auto observer = Bind<HistogramObserverImpl>(Reduced(
        Node<ir::HistogramObserver>(QuantizationMode::PER_TENSOR,
                                    QuantizerObserverTarget::Activation, kAsym, DataType::UInt8)));
    SetInput(first);
    observer->Evaluate();
    EXPECT_TRUE(std::signbit(observer->histogram().min_val())) << team;
    SetInput(second);
    observer->Evaluate();
    dumps.push_back(Dump(*observer));
  }
  omp_set_num_threads(threads);
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
  EXPECT_EQ(dumps[0], dumps[1]);
  for (std::size_t i = 1; i < dumps.size(); ++i) EXPECT_EQ(dumps[0], dumps[i]) << "run " << i;
}

// Of equal zero extremes of a tensor scanned in parallel the first in memory gives the sign,
// wherever the two zeros lie (next to each other across the places a team may split the scan,
// far apart, at the ends), at every team: where each zero lies, and whether the zeros are the
// minimum (the other values positive) or the maximum (negative) -> the extreme's sign.
TEST_F(ObserverFixture, HistogramLargeSampleTakesTheFirstZeroAtEveryTeam) {
  constexpr std::int32_t kCount = 3 * 65536 + 7;
  x_ = T("x", {1, 1, 1, kCount});
  input_.assign(kCount, 0.0f);
  output_.assign(kCount, 0.0f);
  buffers_ = {{"x", input_.data()}, {"x_observed", output_.data()}};
  struct Case {
    const char* name;
    std::int32_t minus_at, plus_at;
    bool zeros_are_min;
  };
  const Case cases[] = {
      {"MinusThenPlusAcrossAQuarter", 16383, 16384, true},
      {"PlusThenMinusAcrossAQuarter", 16384, 16383, true},
      {"PlusJustBeforeMinus", 65536, 65535, true},
      {"MinusLastPlusFirst", kCount - 1, 0, true},
      {"MinusFirstPlusLast", 0, kCount - 1, false},
      {"PlusInTheLastPartMinusInTheFirst", 100, kCount - 3, false},
      {"MaxPlusBeforeMinusAcrossAHalf", 98304, 98303, false},
      {"MaxMinusBeforePlusFarApart", 20000, 150000, false},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(1.0f, 3.0f);
  std::vector<float> magnitudes(kCount);
  for (float& v : magnitudes) v = d(rng);
  const int threads = omp_get_max_threads();
  threads::SetMachineLoad(threads::MachineLoad::kIdle);
  for (const Case& c : cases) {
    std::vector<float> sample = magnitudes;
    if (!c.zeros_are_min) {
      for (float& v : sample) v = -v;
    }
    sample[static_cast<std::size_t>(c.minus_at)] = -0.0f;
    sample[static_cast<std::size_t>(c.plus_at)] = 0.0f;
    const bool negative = c.minus_at < c.plus_at;
    for (const int team : {1, 2, 3, 4, 8, 15}) {
      omp_set_num_threads(team);
      auto observer = Bind<HistogramObserverImpl>(
          Node<ir::HistogramObserver>(QuantizationMode::PER_TENSOR,
                                      QuantizerObserverTarget::Activation, kAsym, DataType::UInt8));
      SetInput(sample);
      observer->Evaluate();
      const float extreme =
          c.zeros_are_min ? observer->histogram().min_val() : observer->histogram().max_val();
      EXPECT_EQ(extreme, 0.0f) << c.name << ", team " << team;
      EXPECT_EQ(std::signbit(extreme), negative) << c.name << ", team " << team;
    }
  }
  omp_set_num_threads(threads);
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
}

}  // namespace
}  // namespace nyra::quantizer
