// The observer base: what it takes from the node, the relations and the buffers, its dump record
// and the nodes it refuses.
#include "quantizer/observer_impl_base.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "config/arch.h"
#include "ir/relations.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;

// Four extents get the layout O, I, H, W, so axis 0 is O and axis 1 is I; the per-channel tests
// rely on those positions. Any other number of extents gets the single letter x.
ir::Tensor T(const std::string& id, DataType type, std::vector<std::int32_t> extents) {
  const ir::Layout layout = extents.size() == 4 ? ir::Layout{'O', 'I', 'H', 'W'} : ir::Layout{'x'};
  return ir::Tensor{type, ir::Shape(std::move(extents), layout), id};
}

// The static local is parsed on the first call and lives until the program ends, so a probe may
// hold the reference for as long as it needs.
const Arch& TestArch() {
  static const Arch arch = Arch::FromString("arch: AXOM180R0001").value();
  return arch;
}

// Exposes what the base keeps.
class Probe final : public ObserverImplBase {
 public:
  Probe(const ir::QuantizerObserver& node, const compile::Relations& rel,
        execute::interpreter::BufferMap& buffers, bool reduced_range)
      : ObserverImplBase(node, rel, buffers, TestArch(), reduced_range) {}
  // Writes the inherited counter and ends its own line, since the base puts the closing brace
  // straight after this text.
  void DumpRawParameters(std::ostream& os) const override { os << "\"raw\" : " << count_ << "\n"; }
  QuantizationParamNodeInfo CalculateQParams() const override { return {}; }
  // Steps the base's counter directly, so a test can see Reset() clear it without evaluating a
  // sample.
  void Count() { ++count_; }
  bool is_constant() const { return is_constant_; }
  std::uint64_t axis() const { return axis_; }
  std::uint64_t channels() const { return channels_; }
  std::uint64_t size() const { return size_; }
  const float* data() const { return data_; }
  bool reduced_range() const { return reduced_range_; }
};

// The output starts as a copy of the input and only its id changes, which keeps type and element
// count equal as the base demands. The scheme and the quantized type stay at the node's defaults.
ir::MinMaxObserver Observer(const ir::Tensor& input, ir::QuantizationMode mode,
                            ir::QuantizerObserverTarget target) {
  ir::MinMaxObserver observer;
  observer.input = input;
  observer.mode = mode;
  observer.target = target;
  observer.output = input;
  observer.output.id = input.id + "_observed";
  return observer;
}

class ObserverImplBaseTest : public ::testing::Test {
 protected:
  // Puts the producer ahead of the observer in a two-node graph. What the producer is decides
  // whether the observed tensor counts as constant.
  compile::Relations RelationsOf(const ir::InternalNodeVariant& producer,
                                 const ir::MinMaxObserver& observer) {
    ir::InternalGraph graph;
    graph.operators.push_back(producer);
    graph.operators.emplace_back(observer);
    return compile::Relations(graph);
  }

  // Two halves of 12 floats, one for the observed tensor (3 * 2 * 2 * 1 = 12 elements) and one for
  // its copy. It is declared before the buffer map, whose initializer takes its address.
  float data_[24] = {};
  execute::interpreter::BufferMap buffers_{{"w", data_}, {"w_observed", data_ + 12}};
  const ir::Tensor weight_ = T("w", DataType::Float32, {3, 2, 2, 1});
};

TEST_F(ObserverImplBaseTest, PerTensorObserverOfAConstant) {
  const auto observer =
      Observer(weight_, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Weight);
  // The producer is a constant node, which is what turns is_constant() on; the next test uses a
  // Var and expects false.
  const auto relations = RelationsOf(
      ir::InternalNodeVariant(ir::FloatVecConstant{std::vector<float>(12), weight_}), observer);
  Probe probe(observer, relations, buffers_, true);
  EXPECT_TRUE(probe.is_constant());
  EXPECT_EQ(probe.observed_id(), "w");
  // Per-tensor mode treats the whole tensor as one channel on axis 0, although the extent of that
  // axis is 3.
  EXPECT_EQ(probe.axis(), 0u);
  EXPECT_EQ(probe.channels(), 1u);
  EXPECT_EQ(probe.size(), 12u);
  // The probe points at the caller's buffer itself, so values written there later are what it
  // would read.
  EXPECT_EQ(probe.data(), data_);
  EXPECT_TRUE(probe.reduced_range());
}

TEST_F(ObserverImplBaseTest, PerChannelAxisFollowsTheTarget) {
  const ir::InternalNodeVariant input(ir::Var{weight_});
  const auto weights =
      Observer(weight_, ir::QuantizationMode::PER_CHANNEL, ir::QuantizerObserverTarget::Weight);
  const Probe by_output_channel(weights, RelationsOf(input, weights), buffers_, false);
  EXPECT_FALSE(by_output_channel.is_constant());
  EXPECT_EQ(by_output_channel.axis(), 0u);
  EXPECT_EQ(by_output_channel.channels(), 3u);
  // Same tensor and mode as above, only the target differs: a weight is split along axis 0 (extent
  // 3), an activation along axis 1 (extent 2).
  const auto activations =
      Observer(weight_, ir::QuantizationMode::PER_CHANNEL, ir::QuantizerObserverTarget::Activation);
  const Probe by_channel(activations, RelationsOf(input, activations), buffers_, false);
  EXPECT_EQ(by_channel.axis(), 1u);
  EXPECT_EQ(by_channel.channels(), 2u);
}

TEST_F(ObserverImplBaseTest, DebugDumpWritesOneRecordAndResetClearsTheCount) {
  const auto observer =
      Observer(weight_, ir::QuantizationMode::PER_CHANNEL, ir::QuantizerObserverTarget::Weight);
  Probe probe(observer, RelationsOf(ir::InternalNodeVariant(ir::Var{weight_}), observer), buffers_,
              false);
  probe.Count();
  std::ostringstream dump;
  probe.DebugDump(dump);
  // The derived class's text sits between the channel count and the closing brace. The trailing
  // comma and newline let records be written one after another.
  EXPECT_EQ(dump.str(), "{\n\"observed_id\" : \"w\",\n\"channels\" : 3,\n\"raw\" : 1\n},\n");
  probe.Reset();
  std::ostringstream after;
  probe.DumpRawParameters(after);
  EXPECT_EQ(after.str(), "\"raw\" : 0\n");
}

TEST_F(ObserverImplBaseTest, ObservedTensorNeedsAProducer) {
  const auto observer =
      Observer(weight_, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Weight);
  // The graph holds the observer alone, so nothing produces "w". The buffers are complete, which
  // leaves the missing producer as the only cause of the exception.
  ir::InternalGraph graph;
  graph.operators.emplace_back(observer);
  EXPECT_THROW(Probe(observer, compile::Relations(graph), buffers_, false), std::out_of_range);
}

TEST_F(ObserverImplBaseTest, MissingBufferIsFatal) {
  // This style runs the death test in a freshly started process instead of a bare fork, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto observer =
      Observer(weight_, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Weight);
  // The producer is present here, so construction gets past the relations and fails on the buffer
  // lookup.
  const auto relations = RelationsOf(ir::InternalNodeVariant(ir::Var{weight_}), observer);
  execute::interpreter::BufferMap empty;
  EXPECT_CHECK_FAILURE(Probe(observer, relations, empty, false),
                       "Could not find tensor w in buffer");
}

// A node the statistics cannot serve is refused when the observer is built.
TEST_F(ObserverImplBaseTest, RefusesNodesItCannotServe) {
  const auto per_tensor =
      Observer(weight_, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Weight);
  // The target selects the axis in per-channel mode, so this case changes the mode along with the
  // target.
  auto bad_target = per_tensor;
  bad_target.mode = ir::QuantizationMode::PER_CHANNEL;
  bad_target.target = static_cast<ir::QuantizerObserverTarget>(2);
  auto int_output = per_tensor;
  int_output.output.type = DataType::Int8;
  auto int_input = per_tensor;
  int_input.input.type = DataType::Int32;
  auto int32_target = per_tensor;
  // This is the type to quantize to; the tensors themselves stay Float32, so the case passes the
  // two float32 checks.
  int32_target.dtype = DataType::Int32;
  auto bad_scheme = per_tensor;
  bad_scheme.scheme = static_cast<ir::QuantizationScheme>(2);
  auto longer_output = per_tensor;
  // 3 * 2 * 2 * 2 = 24 elements against the input's 12. The id is kept because the message names
  // it.
  longer_output.output = T("w_observed", DataType::Float32, {3, 2, 2, 2});
  const struct {
    ir::MinMaxObserver node;
    std::string message;
  } cases[] = {
      {bad_target, "Unknown QuantizerObserverTarget"},
      {int_output,
       "Check failed: node.output.type == ir::DataType::Float32 Only float32 observers are "
       "allowed"},
      {int_input,
       "Check failed: node.input.type == ir::DataType::Float32 Only float32 observers are allowed"},
      {int32_target, "Unsupported target type for quantization"},
      {bad_scheme, "Unknown Quantization scheme"},
      {longer_output, "Observer w_observed and the tensor w it observes differ in element count"},
  };
  for (const auto& c : cases) {
    const auto relations = RelationsOf(ir::InternalNodeVariant(ir::Var{weight_}), c.node);
    try {
      Probe probe(c.node, relations, buffers_, false);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      // The whole text is compared, including the condition printed by a failed check, so
      // rewording or renaming there breaks this test. An exception of another type is not caught
      // here and fails the test.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace nyra::quantizer
