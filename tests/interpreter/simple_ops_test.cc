// The constant, clip, cast, pad and bias operators, each bound and evaluated alone by a quantized
// interpreter, and their refusals.
#include "interpreter/simple_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::T;

class SimpleOpsTest : public ::testing::Test {
 protected:
  // Evaluates `node` alone; it stays alive as long as the interpreter that refers to it.
  template <typename N>
  void* Run(N node) {
    // The deque keeps references to earlier nodes valid when another is appended; a vector could
    // move them while the interpreter still refers to them.
    nodes_.emplace_back(std::move(node));
    return interpreter_.RunOnOperator(nodes_.back());
  }
  // Reads `count` elements of type V from the node's output and copies them out. Neither is
  // checked against the tensor, so both must match the output declared in the node.
  template <typename V, typename N>
  std::vector<V> RunAs(N node, std::size_t count) {
    const V* data = static_cast<const V*>(Run(std::move(node)));
    return std::vector<V>(data, data + count);
  }

  // Declared before the interpreter and hence destroyed after it, so the nodes outlive the object
  // that refers to them.
  std::deque<ir::InternalNodeVariant> nodes_;
  // One interpreter serves all Run calls in a test, so a later node can read an earlier node's
  // output by tensor name. GoogleTest builds a new fixture per test, so names do not carry over.
  QtzInterpreter interpreter_{testing::TestArch(), testing::DefaultCCfg()};
};

TEST_F(SimpleOpsTest, ConstantsCopyTheirValues) {
  EXPECT_EQ(RunAs<float>(ir::FloatVecConstant{{1.5f, -2.0f}, T("f", DataType::Float32, {2})}, 2),
            (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(RunAs<std::int32_t>(ir::Int32VecConstant{{7, -8, 9}, T("i", DataType::Int32, {3})}, 3),
            (std::vector<std::int32_t>{7, -8, 9}));
  // More values than the shape holds: the shape decides.
  EXPECT_EQ(RunAs<std::int8_t>(ir::Int8VecConstant{{-1, 2, 3}, T("b", DataType::Int8, {2})}, 2),
            (std::vector<std::int8_t>{-1, 2}));
  // Operators are looked up by the name of their output tensor, here "b".
  EXPECT_EQ(interpreter_.op_impls().at("b")->buffers().size(), 1u);
}

TEST_F(SimpleOpsTest, EmptyConstantWritesNothing) {
  Run(ir::Int32VecConstant{{}, T("e", DataType::Int32, {0})});
  EXPECT_EQ(interpreter_.GetInterpreterBuffer("e")->size, 0);
}

TEST_F(SimpleOpsTest, ConstantWithTooFewValuesIsRefused) {
  // Caught by hand, not with EXPECT_THROW, because the message must name the offending tensor.
  try {
    Run(ir::FloatVecConstant{{1.0f}, T("short_const", DataType::Float32, {2})});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("short_const"), std::string::npos) << e.what();
  }
}

TEST_F(SimpleOpsTest, ConstantOfAnotherElementSizeIsRefused) {
  // The value count matches the shape, so the refusal comes from 4-byte floats meeting a 1-byte
  // element type.
  EXPECT_THROW(Run(ir::FloatVecConstant{{1.0f, 2.0f}, T("narrow", DataType::Int8, {2})}),
               std::runtime_error);
}

TEST_F(SimpleOpsTest, ClipTruncatesBoundsByType) {
  // The int8 constant fills a uint8 tensor: the element sizes agree and the bytes are kept, so -1
  // reads as 255. The upper bound 6.9 becomes 6, and both 7 and 255 are clipped to it.
  Run(ir::Int8VecConstant{{0, 3, 7, -1}, T("u", DataType::UInt8, {4})});
  EXPECT_EQ(
      RunAs<std::uint8_t>(
          ir::Clip{0.0f, 6.9f, T("u", DataType::UInt8, {4}), T("u_clip", DataType::UInt8, {4})}, 4),
      (std::vector<std::uint8_t>{0, 3, 6, 6}));
  // Truncation goes towards zero, so -2.5 becomes -2 and not -3. The float tensor below keeps the
  // bound at -2.5.
  Run(ir::Int32VecConstant{{-5, -2, 2, 5}, T("w", DataType::Int32, {4})});
  EXPECT_EQ(RunAs<std::int32_t>(ir::Clip{-2.5f, 2.5f, T("w", DataType::Int32, {4}),
                                         T("w_clip", DataType::Int32, {4})},
                                4),
            (std::vector<std::int32_t>{-2, -2, 2, 2}));
  Run(ir::FloatVecConstant{{-5.0f, 0.25f}, T("x", DataType::Float32, {2})});
  EXPECT_EQ(RunAs<float>(ir::Clip{-2.5f, 2.5f, T("x", DataType::Float32, {2}),
                                  T("x_clip", DataType::Float32, {2})},
                         2),
            (std::vector<float>{-2.5f, 0.25f}));
}

TEST_F(SimpleOpsTest, CastNarrowsAndWidens) {
  // Narrowing keeps the low eight bits and does not saturate: 300 - 256 = 44, and -1 becomes 255.
  // Widening back is unsigned, so 255 stays 255.
  Run(ir::Int32VecConstant{{300, -1}, T("w", DataType::Int32, {2})});
  EXPECT_EQ(RunAs<std::uint8_t>(
                ir::Cast{T("w", DataType::Int32, {2}), T("w_u8", DataType::UInt8, {2})}, 2),
            (std::vector<std::uint8_t>{44, 255}));
  EXPECT_EQ(RunAs<std::int32_t>(
                ir::Cast{T("w_u8", DataType::UInt8, {2}), T("w_back", DataType::Int32, {2})}, 2),
            (std::vector<std::int32_t>{44, 255}));
}

TEST_F(SimpleOpsTest, PadSurroundsHeightAndWidth) {
  Run(ir::Int8VecConstant{{1, 2, 3, 4}, T("p", DataType::Int8, {1, 1, 2, 2})});
  // The pad value is passed as the double -128.0 and must arrive as int8's lowest value. One row
  // or column on each side turns 2 x 2 into 4 x 4.
  const std::int8_t b = -128;
  EXPECT_EQ(
      RunAs<std::int8_t>(ir::Pad{T("p", DataType::Int8, {1, 1, 2, 2}), ir::Padding{1, 1, 1, 1},
                                 -128.0, T("p_pad", DataType::Int8, {1, 1, 4, 4})},
                         16),
      (std::vector<std::int8_t>{b, b, b, b, b, 1, 2, b, b, 3, 4, b, b, b, b, b}));
}

TEST_F(SimpleOpsTest, BiasAddAddsPerChannel) {
  Run(ir::Int32VecConstant{{1, 2, 3, 4}, T("d", DataType::Int32, {1, 2, 1, 2})});
  // One bias per channel of the 1 x 2 x 1 x 2 data: 10 goes to the values 1 and 2, 100 to 3 and 4.
  Run(ir::Int32VecConstant{{10, 100}, T("bias", DataType::Int32, {2})});
  EXPECT_EQ(RunAs<std::int32_t>(
                ir::BiasAdd{T("d", DataType::Int32, {1, 2, 1, 2}), T("bias", DataType::Int32, {2}),
                            T("d_bias", DataType::Int32, {1, 2, 1, 2})},
                4),
            (std::vector<std::int32_t>{11, 12, 103, 104}));
}

class SimpleOpsDeathTest : public SimpleOpsTest {
 protected:
  // The child process runs the test from its start, so the constants that feed the failing
  // operator are evaluated there again.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SimpleOpsDeathTest, RefusesUnsupportedTypes) {
  Run(ir::Int8VecConstant{{1, 2}, T("i8", DataType::Int8, {2})});
  // The message gives the data types as numbers, Int8 as 1 and Int32 as 2. Widening from int8 is
  // refused, although the cast from uint8 to int32 works.
  EXPECT_CHECK_FAILURE(
      Run(ir::Cast{T("i8", DataType::Int8, {2}), T("i8_wide", DataType::Int32, {2})}),
      "Unsupported combination of in and out dtype: 1, 2");
  Run(ir::Int32VecConstant{{1, 2}, T("i32", DataType::Int32, {2})});
  Run(ir::Int32VecConstant{{1}, T("i32_bias", DataType::Int32, {1})});
  // Input and bias are both Int32, so the Float32 output alone breaks the condition. The ".*"
  // skips whatever stands between the condition and its explanation.
  EXPECT_CHECK_FAILURE(
      Run(ir::BiasAdd{T("i32", DataType::Int32, {2}), T("i32_bias", DataType::Int32, {1}),
                      T("i32_sum", DataType::Float32, {2})}),
      "in_dtype == bias_dtype && in_dtype == out_dtype.*input, bias and output dtype "
      "should be the same");
}

TEST(SimpleOpsGraphDeathTest, Bf16DataIsUnsupported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ir::Tensor x = T("x", DataType::BrainFloat16, {1, 1, 1, 2});
  const ir::Tensor y = T("y", DataType::BrainFloat16, {1, 1, 1, 2});
  // Both nodes produce "y", so one lookup serves the two of them. The shapes agree and the padding
  // is left at its default, which leaves the data type as the reason to fail.
  const std::vector<ir::InternalNodeVariant> nodes{
      ir::InternalNodeVariant(ir::Clip{0.0f, 1.0f, x, y}),
      ir::InternalNodeVariant(ir::Pad{x, ir::Padding{}, 0.0, y})};
  for (const ir::InternalNodeVariant& node : nodes) {
    QtzInterpreter interpreter(
        testing::Graph(ir::Var{x}, node, testing::Outputs({T("y", DataType::Int8, {1})})), "f",
        testing::TestArch(), testing::DefaultCCfg());
    // Binding has to succeed for these types and comes first, because it creates the entry that
    // op_impls() is asked for. The refusal is expected from Evaluate().
    interpreter.BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
    EXPECT_CHECK_FAILURE(interpreter.op_impls().at("y")->Evaluate(), "Unsupported dtype: 4")
        << node.index();
  }
}

}  // namespace
}  // namespace nyra::execute::interpreter
