// The interpreter object: buffers, movers, NHWC/NCHW import and export, quantised inputs and
// outputs, the run loop and its failures.
#include "interpreter/interpreter.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/nyax_flags.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::Graph;
using testing::Outputs;
using testing::T;

// A bound quantized interpreter over `graph`.
std::unique_ptr<Interpreter> Bound(const ir::InternalGraph& graph) {
  // CreateInterpreter also binds the operators. A QtzInterpreter constructed directly from a graph
  // only allocates buffers, and running it fails at the first node that needs an operator.
  return CreateInterpreter(graph, "f", compile::ExecutionTarget::InterpreterHw,
                           CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
}

// Copies elements out of the interpreter's internal buffer. The map holds untyped pointers without
// a length, so the caller must give the matching element type and a count within the buffer. An
// unknown id throws.
template <typename V>
std::vector<V> BufferOf(const Interpreter& interpreter, const std::string& id, std::size_t count) {
  const V* data = static_cast<const V*>(interpreter.outputs.at(id));
  return std::vector<V>(data, data + count);
}

TEST(Interpreter, ReordersRank4InputsToNchwAndBack) {
  // The shape is in N, C, H, W order, while the host passes its data as NHWC. With two channels
  // the even positions belong to channel 0 and the odd ones to channel 1, which gives 0, 2, 4, 6,
  // 1, 3, 5, 7 inside.
  const ir::Tensor x = T("x", DataType::UInt8, {1, 2, 2, 2});
  auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
  std::vector<std::uint8_t> in{0, 1, 2, 3, 4, 5, 6, 7};
  // 99 does not occur in the input, so an element that the export skipped would show.
  std::vector<std::uint8_t> out(8, 99);
  // The pointers come in graph order, the inputs first and then the outputs.
  interpreter->Run({in.data(), out.data()});
  EXPECT_EQ(BufferOf<std::uint8_t>(*interpreter, "x", 8),
            (std::vector<std::uint8_t>{0, 2, 4, 6, 1, 3, 5, 7}));
  EXPECT_EQ(out, in);
}

TEST(Interpreter, ReordersFourByteElements) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 1, 3});
  auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
  std::vector<float> in{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
  std::vector<float> out(6);
  interpreter->Run({in.data(), out.data()});
  EXPECT_EQ(BufferOf<float>(*interpreter, "x", 6),
            (std::vector<float>{0.5f, 2.5f, 4.5f, 1.5f, 3.5f, 5.5f}));
  EXPECT_EQ(out, in);
}

// Every (N, C, H, W) element lands at its NCHW place and comes back to its NHWC one, whether the
// two orders differ or are the same bytes (one channel, planes of one element).
TEST(Interpreter, ReordersEveryRank4ShapeToNchwAndBack) {
  // In five of these shapes both orders are the same bytes, because there is one channel or H * W
  // is 1. {2, 2, 1, 2}, {2, 3, 2, 1} and {3, 2, 2, 2} really move elements. The largest has 24
  // elements, so the values 1 to 24 fit in a uint8.
  const std::vector<std::vector<std::int32_t>> shapes{{1, 6, 1, 1}, {2, 3, 1, 1}, {1, 1, 2, 3},
                                                      {2, 1, 3, 1}, {2, 2, 1, 2}, {2, 3, 2, 1},
                                                      {1, 1, 1, 1}, {3, 2, 2, 2}};
  for (const DataType type : {DataType::UInt8, DataType::Float32}) {
    for (const std::vector<std::int32_t>& s : shapes) {
      // Adds the shape and type to any failure message, as the loops share the same assertions.
      SCOPED_TRACE(::testing::PrintToString(s) + (type == DataType::UInt8 ? " uint8" : " float"));
      const ir::Tensor x = T("x", type, s);
      auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
      const int count = s[0] * s[1] * s[2] * s[3];
      std::vector<float> expected(static_cast<std::size_t>(count));
      for (int n = 0; n < s[0]; ++n) {
        for (int c = 0; c < s[1]; ++c) {
          // Both layouts walk H and W in the same order, so one index can cover the two.
          for (int hw = 0; hw < s[2] * s[3]; ++hw) {
            // For shape {2, 2, 1, 2} with n = 1, c = 0, hw = 1, the NHWC index is (1 * 1 * 2 + 1)
            // * 2 + 0 = 6 and the NCHW index is (1 * 2 + 0) * 1 * 2 + 1 = 5, so expected[5] is 7.
            // The added 1 keeps every value different from the zeros that fresh buffers hold.
            const int nhwc = (n * s[2] * s[3] + hw) * s[1] + c;
            expected[static_cast<std::size_t>((n * s[1] + c) * s[2] * s[3] + hw)] =
                static_cast<float>(nhwc + 1);
          }
        }
      }
      if (type == DataType::UInt8) {
        std::vector<std::uint8_t> in(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
          in[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
        std::vector<std::uint8_t> out(in.size(), 0);
        interpreter->Run({in.data(), out.data()});
        const std::vector<std::uint8_t> buffer =
            BufferOf<std::uint8_t>(*interpreter, "x", in.size());
        // The expected values are floats for both types, so the bytes are widened before
        // comparing. Integers this small convert exactly.
        EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.end()), expected);
        EXPECT_EQ(out, in);
      } else {
        std::vector<float> in(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) in[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
        std::vector<float> out(in.size(), 0.0f);
        interpreter->Run({in.data(), out.data()});
        EXPECT_EQ(BufferOf<float>(*interpreter, "x", in.size()), expected);
        EXPECT_EQ(out, in);
      }
    }
  }
}

TEST(Interpreter, CopiesOtherRanksByteForByte) {
  // Both shapes, of rank 3 and rank 2, hold four elements, so the same data serves for both. The
  // internal buffer must equal the input as it stands, with no change of order.
  for (const std::vector<std::int32_t>& extents :
       {std::vector<std::int32_t>{2, 1, 2}, std::vector<std::int32_t>{2, 2}}) {
    const ir::Tensor x = T("x", DataType::Int32, extents);
    auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
    std::vector<std::int32_t> in{-1, 2, -3, 4};
    std::vector<std::int32_t> out(4);
    interpreter->Run({in.data(), out.data()});
    EXPECT_EQ(BufferOf<std::int32_t>(*interpreter, "x", 4), in);
    EXPECT_EQ(out, in);
  }
}

TEST(Interpreter, QuantisesInputsAndDequantisesOutputs) {
  const ir::Tensor x = T("x", DataType::UInt8, {1, 2, 1, 2});
  ir::InternalGraph graph = Graph(ir::Var{x}, Outputs({x}));
  // One pair of scale and zero point for the whole tensor. Having an entry here is what makes the
  // host side of x float while the buffer stays UInt8.
  graph.quantization_params["x"] = {{0.5f, 128}};
  auto interpreter = Bound(graph);
  // NHWC: (w0: c0, c1), (w1: c0, c1).
  std::vector<float> in{1.0f, -64.0f, 0.25f, 63.5f};
  std::vector<float> out(4);
  interpreter->Run({in.data(), out.data()});
  // Channel 0 holds 1.0 and 0.25, channel 1 holds -64 and 63.5. With scale 0.5 and zero point 128,
  // 1.0 becomes 2 + 128 = 130, -64 becomes 0 and 63.5 becomes 255. 0.25 gives 128.5, and the half
  // goes up to 129.
  EXPECT_EQ(BufferOf<std::uint8_t>(*interpreter, "x", 4),
            (std::vector<std::uint8_t>{130, 129, 0, 255}));
  // 0.25 is lost to the step of 0.5: its stored 129 comes back as (129 - 128) * 0.5 = 0.5. The
  // other three are exact multiples and survive.
  EXPECT_EQ(out, (std::vector<float>{1.0f, -64.0f, 0.5f, 63.5f}));
}

TEST(Interpreter, QuantisesSignedInputs) {
  const ir::Tensor x = T("x", DataType::Int8, {3});
  const ir::Tensor y = T("y", DataType::Int8, {3});
  // The clip spans the whole Int8 range and so changes nothing. It provides a separate output y
  // without quantisation parameters, which is exported as raw Int8; a quantised Int8 output would
  // be refused.
  ir::InternalGraph graph = Graph(ir::Var{x}, ir::Clip{-128.0f, 127.0f, x, y}, Outputs({y}));
  graph.quantization_params["x"] = {{1.0f, 0}};
  auto interpreter = Bound(graph);
  std::vector<float> in{-1.7f, 127.4f, -200.0f};
  std::vector<std::int8_t> out(3);
  interpreter->Run({in.data(), out.data()});
  // -1.7 gives -1, not the nearest integer -2: adding 0.5 makes -1.2, and truncating toward zero
  // leaves -1. Likewise 127.4 becomes 127.9 and then 127, while -200 saturates at -128.
  EXPECT_EQ(out, (std::vector<std::int8_t>{-1, 127, -128}));
}

TEST(Interpreter, RunsAreIndependent) {
  const ir::Tensor x = T("x", DataType::Int32, {3});
  const ir::Tensor y = T("y", DataType::Int32, {3});
  auto interpreter = Bound(Graph(ir::Var{x}, ir::Clip{-2.0f, 2.0f, x, y}, Outputs({y})));
  std::vector<std::int32_t> out(3);
  std::vector<std::int32_t> first{-5, 1, 5};
  interpreter->Run({first.data(), out.data()});
  EXPECT_EQ(out, (std::vector<std::int32_t>{-2, 1, 2}));
  // The same interpreter and the same output vector are used again. No position has the same
  // result in both runs except the last, so a stale value in the first two would show.
  std::vector<std::int32_t> second{0, -1, 3};
  interpreter->Run({second.data(), out.data()});
  EXPECT_EQ(out, (std::vector<std::int32_t>{0, -1, 2}));
}

TEST(Interpreter, AllocatesZeroFilledBuffersPerNodeButTheOutput) {
  const ir::Tensor x = T("x", DataType::BrainFloat16, {3});
  const QtzInterpreter interpreter(
      Graph(ir::Var{x}, ir::Int32VecConstant{{1, 2}, T("c", DataType::Int32, {2})}, Outputs({x})),
      "f", testing::TestArch(), testing::DefaultCCfg());
  // Three nodes but two buffers: the output node has none of its own and refers to x.
  EXPECT_EQ(interpreter.outputs.size(), 2u);
  EXPECT_EQ(BufferOf<std::uint16_t>(interpreter, "x", 3), std::vector<std::uint16_t>(3, 0));
  // The constant's 1 and 2 are not there yet. Construction only allocates, and the values are
  // written when the constant's operator is evaluated.
  EXPECT_EQ(BufferOf<std::int32_t>(interpreter, "c", 2), std::vector<std::int32_t>(2, 0));
}

TEST(Interpreter, QuantisedInputOfAWideTypeIsRefused) {
  const ir::Tensor x = T("wide_input", DataType::Float32, {3});
  ir::InternalGraph graph = Graph(ir::Var{x}, Outputs({x}));
  // The parameters alone turn x into a quantised input, and Float32 is not accepted as the stored
  // type of one. The error comes from the constructor, before any run, and must name the tensor.
  graph.quantization_params["wide_input"] = {{1.0f, 0}};
  try {
    QtzInterpreter interpreter(graph, "f", testing::TestArch(), testing::DefaultCCfg());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("wide_input"), std::string::npos) << e.what();
  }
}

TEST(Interpreter, MissingInputPointerThrows) {
  const ir::Tensor a = T("a", DataType::Int8, {1});
  auto interpreter = Bound(Graph(ir::Var{a}, ir::Var{T("b", DataType::Int8, {1})}, Outputs({a})));
  std::int8_t value = 0;
  // The graph has two Vars, but only one pointer is passed. It serves a, and the access for b goes
  // past the end of the list.
  EXPECT_THROW(interpreter->Run({&value}), std::out_of_range);
}

TEST(Interpreter, UnboundNodeThrows) {
  const ir::Tensor c = T("c", DataType::Int32, {1});
  QtzInterpreter interpreter(
      Graph(ir::Var{T("a", DataType::Int8, {1})}, ir::Int32VecConstant{{1}, c}, Outputs({c})), "f",
      testing::TestArch(), testing::DefaultCCfg());
  std::int8_t in = 0;
  std::int32_t out = 0;
  // Both pointers are supplied, so the exception is not about their number. The Var needs no
  // operator, but the constant does, and the direct constructor bound none.
  EXPECT_THROW(interpreter.Run({&in, &out}), std::out_of_range);
}

TEST(Interpreter, UnallocatableBufferThrows) {
  QtzInterpreter interpreter(testing::TestArch(), testing::DefaultCCfg());
  // This many four-byte elements overflow the size in bytes. Array new reports that with
  // bad_array_new_length instead of allocating a wrapped, too small block.
  EXPECT_THROW(interpreter.AllocateOutput("huge", std::numeric_limits<std::size_t>::max(),
                                          DataType::Float32),
               std::bad_array_new_length);
}

// The profiling flag is read when the library loads, so the profiled run happens in a child
// process started with NYRA_PROFILING set: this same test, which then only runs the graph.
// Shapes from a damaged stored graph that oneDNN cannot combine reach the host as an error
// naming the node, not as oneDNN's own exception type.
TEST(Interpreter, OneDnnRefusalsNameTheNode) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 2, 2});
  // Three channels against the two of x: the extents are neither equal nor 1, so the shapes cannot
  // be broadcast. Creating the interpreter still succeeds, and the refusal comes from Run.
  const ir::Tensor r = T("r", DataType::Float32, {1, 3, 2, 2});
  const ir::Tensor sum = T("sum", DataType::Float32, {1, 2, 2, 2});
  const auto interpreter =
      CreateInterpreter(Graph(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(12, 1.0f), r},
                              ir::AddOp{x, r, sum}, Outputs({sum})),
                        "f", compile::ExecutionTarget::Interpreter, CompatibilityMode::NONE,
                        testing::TestArch(), testing::DefaultCCfg());
  std::vector<float> in(8, 1.0f), out(8);
  try {
    interpreter->Run({in.data(), out.data()});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests only for a prefix. The rest of the message is left open, since
    // it can carry oneDNN's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("Node sum: oneDNN refused its shapes: ", 0), 0u)
        << e.what();
  }
}

TEST(ProfiledRun, LogsTheTableAfterTheRun) {
  const ir::Tensor a = T("a", DataType::Int8, {1});
  // This branch is the child's. It returns before the code that starts a process, so the child
  // never launches another one.
  if (flags::kProfileMode) {
    FLAGS_minloglevel = google::GLOG_INFO;
    auto interpreter = Bound(Graph(ir::Var{a}, ir::Var{T("b", DataType::Int8, {1})},
                                   ir::Var{T("c", DataType::Int8, {1})}, Outputs({a})));
    // Three inputs and one output, each a single Int8, need four pointers. The table's counts
    // checked below come from this graph.
    std::vector<std::int8_t> buffers(4);
    interpreter->Run({&buffers[0], &buffers[1], &buffers[2], &buffers[3]});
    return;
  }
  // On Linux this link leads to the running executable, so the child is the same test binary
  // wherever it was started from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable is set for the child alone. popen passes on only standard output, so standard
  // error is merged into it to catch log lines written there.
  const std::string command =
      "NYRA_PROFILING=1 '" + self + "' --gtest_filter=ProfiledRun.LogsTheTableAfterTheRun 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string log;
  char chunk[4096];
  // Reads until the end of the stream before closing. A child with much to log could otherwise
  // block on a full pipe or lose its output.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), child)) > 0;) log.append(chunk, n);
  // A nonzero status means that the child's own test run failed; its log is then shown.
  ASSERT_EQ(pclose(child), 0) << log;
  EXPECT_NE(log.find("| Node Type             | Node Count |"), std::string::npos) << log;
  EXPECT_NE(log.find("|                   Var |          3 |"), std::string::npos) << log;
  EXPECT_NE(log.find("|                Output |          1 |"), std::string::npos) << log;
  EXPECT_NE(log.find("|                 TOTAL |          4 |"), std::string::npos) << log;
}

class InterpreterDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The output list is the stored graph's: an id no node makes is refused as an error.
TEST(Interpreter, OnlyOutputNodeFailsOnTheFirstOutput) {
  const ir::Tensor y = T("y", DataType::Int8, {1});
  // Building succeeds although nothing produces y. The id is only looked up when Run exports the
  // outputs.
  auto interpreter = Bound(Graph(Outputs({y})));
  EXPECT_TRUE(interpreter->outputs.empty());
  std::int8_t in = 0, out = 0;
  try {
    interpreter->Run({&in, &out});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Check failed: it != outputs.end() Output id y not found");
  }
}

TEST_F(InterpreterDeathTest, LastNodeMustBeTheOutputNode) {
  const ir::Tensor x = T("x", DataType::Int8, {1});
  // The graph ends in a constant, with no output node. That is accepted when the interpreter is
  // built and checked only by Run.
  auto interpreter =
      Bound(Graph(ir::Var{x}, ir::Int8VecConstant{{1}, T("c", DataType::Int8, {1})}));
  std::int8_t in = 0;
  EXPECT_CHECK_FAILURE(interpreter->Run({&in}),
                       "graph_.operators.back\\(\\).is<ir::OutputNode>\\(\\)");
}

TEST_F(InterpreterDeathTest, ExportNeedsAnInputPointer) {
  const ir::Tensor x = T("x", DataType::Int8, {1});
  auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
  std::int8_t in = 0;
  // The Var takes the only pointer, so none is left when the output is to be exported.
  EXPECT_CHECK_FAILURE(interpreter->Run({&in}), "num_inputs > 0");
}

TEST_F(InterpreterDeathTest, Bf16IsNotReordered) {
  // Rank 4 is what leads to the reordering and its type check, even though with one channel both
  // orders would be the same bytes. The type itself can be allocated, as the rank 1 buffer test
  // shows.
  const ir::Tensor x = T("x", DataType::BrainFloat16, {1, 1, 1, 2});
  auto interpreter = Bound(Graph(ir::Var{x}, Outputs({x})));
  std::vector<std::uint16_t> in(2), out(2);
  EXPECT_CHECK_FAILURE(interpreter->Run({in.data(), out.data()}),
                       "Unknown data type for reordering: dtype\\(BrainFloat16\\)");
}

TEST_F(InterpreterDeathTest, RefusesBadQuantisation) {
  const ir::Tensor x = T("x", DataType::Int8, {2});
  const ir::Tensor u = T("u", DataType::UInt8, {2});
  // Only constructs the interpreter: all three refusals must come before any run.
  const auto build = [](const ir::InternalGraph& graph) {
    QtzInterpreter interpreter(graph, "f", testing::TestArch(), testing::DefaultCCfg());
  };
  ir::InternalGraph int8_output = Graph(ir::Var{x}, Outputs({x}));
  // The list of parameters is empty, but the key exists, and that is enough for x to count as
  // quantised and be refused for its type.
  int8_output.quantization_params["x"] = {};
  try {
    build(int8_output);
    ADD_FAILURE() << "an Int8 quantised output was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Quantised output x has type dtype(Int8); quantised outputs must be UInt8: Cannot "
                 "dequantize output data for type dtype(Int8)");
  }
  ir::InternalGraph per_channel_input = Graph(ir::Var{x}, Outputs({u}));
  // Two pairs of scale and zero point mean one per channel, while inputs take a single pair. The
  // output u has no parameters here, so the failure belongs to the input x.
  per_channel_input.quantization_params["x"] = {{1.0f, 0}, {2.0f, 0}};
  EXPECT_CHECK_FAILURE(build(per_channel_input), "Only per tensor quant/dequant allowed");
  ir::InternalGraph per_channel_output = Graph(ir::Var{u}, Outputs({u}));
  per_channel_output.quantization_params["u"] = {{1.0f, 0}, {2.0f, 0}};
  EXPECT_CHECK_FAILURE(build(per_channel_output), "Only per tensor quant/dequant allowed");
}

TEST_F(InterpreterDeathTest, RefusesEmptyGraphsAndUnknownTypes) {
  EXPECT_CHECK_FAILURE(
      QtzInterpreter(ir::InternalGraph{}, "f", testing::TestArch(), testing::DefaultCCfg()),
      "graph.operators.size\\(\\) > 0");
  // The constructor without a graph is accepted, unlike an empty graph passed explicitly, so
  // AllocateOutput can be called on its own.
  QtzInterpreter interpreter(testing::TestArch(), testing::DefaultCCfg());
  EXPECT_CHECK_FAILURE(interpreter.AllocateOutput("t", 1, static_cast<DataType>(9)),
                       "Unsupproted dtype: 9");
}

}  // namespace
}  // namespace nyra::execute::interpreter
