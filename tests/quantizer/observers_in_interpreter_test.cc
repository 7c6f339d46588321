// Observers bound by the float32 interpreter: data passes through them unchanged, the interpreter
// finds them among its operators and writes their dump file.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "quantizer/histogram_observer_impl.h"
#include "quantizer/min_max_observer_impl.h"
#include "quantizer/observer_impl_base.h"
#include "support/ir_builders.h"
#include "support/temp_dir.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;

// Sets only fields that both observer node kinds have; anything specific to one kind, such as the
// histogram's reduce_range, is left to the caller. The output copies the input under a new id.
template <typename N>
N Observer(const ir::Tensor& input, ir::QuantizationMode mode, ir::QuantizerObserverTarget target,
           ir::QuantizationScheme scheme, DataType dtype) {
  N node;
  node.input = input;
  node.target = target;
  node.mode = mode;
  node.scheme = scheme;
  node.dtype = dtype;
  node.output = input;
  node.output.id = input.id + "_observed";
  return node;
}

// The working directory for one test, restored afterwards.
class InDirectory {
 public:
  // The old directory is recorded before the change, because the initializer runs ahead of the
  // body.
  explicit InDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(ObserversInInterpreter, PassDataThroughAndDumpInTensorIdOrder) {
  const ir::Tensor x = test::MakeTensor("x", {2, 3}, DataType::Float32);
  const ir::Tensor w = test::MakeTensor("w", {2, 2}, DataType::Float32);
  auto histogram = Observer<ir::HistogramObserver>(
      x, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Activation,
      ir::QuantizationScheme::Asymmetric, DataType::UInt8);
  histogram.reduce_range = true;
  // Weights are split along axis 0, so the 2 x 2 constant below forms two channels: {1, -2} and
  // {3, 0.5}. That gives the minima -2 and 0.5 and the maxima 1 and 3 expected in the dump.
  const auto min_max = Observer<ir::MinMaxObserver>(
      w, ir::QuantizationMode::PER_CHANNEL, ir::QuantizerObserverTarget::Weight,
      ir::QuantizationScheme::Symmetric, DataType::Int8);
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(ir::FloatVecConstant{{1.0f, -2.0f, 3.0f, 0.5f}, w});
  graph.operators.emplace_back(histogram);
  graph.operators.emplace_back(min_max);
  graph.operators.emplace_back(ir::OutputNode{{histogram.output, min_max.output}});

  execute::interpreter::F32Interpreter interpreter(
      graph, "f", Arch::FromString("arch: AXOK160R0001").value(), compile::CCfg());
  // Binding creates the observer operators, so it has to come before the runs and before
  // GetAllObservers().
  interpreter.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();

  std::vector<float> in{-0.5f, 0.5f, 0.25f, 0.0f, 0.125f, -0.25f};
  std::vector<float> out_x(6);
  std::vector<float> out_w(4);
  // The second run shows that histogram counts accumulate: each bin that was hit must end at 2,
  // not 1.
  for (int run = 0; run < 2; ++run) {
    // The pointers are the graph's input followed by its outputs in the order of the OutputNode.
    // The constant "w" takes no slot.
    interpreter.Run({in.data(), out_x.data(), out_w.data()});
    EXPECT_EQ(out_x, in);
    EXPECT_EQ(out_w, (std::vector<float>{1.0f, -2.0f, 3.0f, 0.5f}));
  }

  // The histogram observer comes first in the graph, yet "w" is expected ahead of "x": the order
  // follows the tensor id.
  const std::vector<ObserverImplBase*> observers = interpreter.GetAllObservers();
  ASSERT_EQ(observers.size(), 2u);
  EXPECT_EQ(observers[0]->observed_id(), "w");
  EXPECT_EQ(observers[1]->observed_id(), "x");
  EXPECT_NE(dynamic_cast<MinMaxObserverImpl*>(observers[0]), nullptr);
  EXPECT_NE(dynamic_cast<HistogramObserverImpl*>(observers[1]), nullptr);

  const test::TempDir dir;
  {
    // The dump goes to a fixed file name in the working directory. The inner block ends before the
    // file is read and before the temporary directory goes away, so the process has left that
    // directory by then.
    const InDirectory in_dir(dir.path());
    interpreter.QuantizerDebugDump();
  }
  std::ifstream file(dir.File("qtzer_dump.json"));
  std::stringstream text;
  text << file.rdbuf();

  std::string expected =
      "[\n{\n\"observed_id\" : \"w\",\n\"channels\" : 2,\n"
      "\"min_vals\" : [-2.000000, 0.500000],\n\"max_vals\" : [1.000000, 3.000000],\n"
      "\"observer_type\" : \"MinMaxObserver\"\n},\n"
      "{\n\"observed_id\" : \"x\",\n\"channels\" : 1,\n\"min_val\" : -0.500000,\n"
      "\"max_val\" : 0.500000,\n\"histogram_data\" : [";
  // Bins 0, 512, 1024, 1280, 1536 and 2047 of [-0.5, 0.5], each counted in both runs.
  for (int i = 0; i < 2048; ++i) {
    if (i > 0) expected += ", ";
    // The range has width 1, so a value v lands in bin (v + 0.5) * 2048: 0.125 gives 1280. The
    // maximum 0.5 would give 2048, one past the end, and is counted in the last bin.
    const bool counted = i == 0 || i == 512 || i == 1024 || i == 1280 || i == 1536 || i == 2047;
    expected += counted ? "2.000000" : "0.000000";
  }
  // Each record ends in a comma, the last one included, and no newline follows the closing
  // bracket; the comparison is on the exact text.
  expected += "],\n\"observer_type\" : \"HistogramObserver\"\n},\n]";
  EXPECT_EQ(text.str(), expected);
}

TEST(ObserversInInterpreter, BinderRefusesABadObserverNode) {
  const ir::Tensor x = test::MakeTensor("x", {4}, DataType::Float32);
  // Only the scheme is out of the ordinary; producer, types and output are well formed, so binding
  // gets as far as the scheme check.
  const auto observer = Observer<ir::MinMaxObserver>(
      x, ir::QuantizationMode::PER_TENSOR, ir::QuantizerObserverTarget::Activation,
      static_cast<ir::QuantizationScheme>(7), DataType::UInt8);
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(observer);
  graph.operators.emplace_back(ir::OutputNode{{observer.output}});
  // Construction stays outside the try block: the node is expected to be accepted here and refused
  // only when its operator is bound.
  execute::interpreter::F32Interpreter interpreter(
      graph, "f", Arch::FromString("arch: AXOK160R0001").value(), compile::CCfg());
  try {
    interpreter.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
    ADD_FAILURE() << "the observer was bound";
  } catch (const std::runtime_error& e) {
    // The error raised while the observer is built reaches the caller of BindOperators with its
    // text unchanged.
    EXPECT_STREQ(e.what(), "Unknown Quantization scheme");
  }
}

}  // namespace
}  // namespace nyra::quantizer
