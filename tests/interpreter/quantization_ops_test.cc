// The quantize, requantize and dequantize operators, each bound and evaluated alone by a quantized
// interpreter: their dispatch by type, the tensors they read, and their refusals.
#include "interpreter/quantization_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::T;

// Puts nodes one at a time through a single interpreter and reads back the buffer each one yields.
// A test first runs constant nodes, which hold data, scales and zero points under tensor ids, and
// then the operator node that names those ids, so the constants must come first. The node builders
// hard-code ids such as q_scale and r_iz, and the names given to Floats and Ints have to match
// them. The last test instead binds a whole graph.
class QuantizationOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Evaluates `node` alone; it stays alive as long as the interpreter that refers to it.
  template <typename N>
  void* Run(N node) {
    // A deque that grows at its end leaves its elements in place, so references to earlier nodes
    // stay valid; a vector could move them.
    nodes_.emplace_back(std::move(node));
    return interpreter_.RunOnOperator(nodes_.back());
  }
  // V has to match the node's output type, because the buffer comes back untyped. Widening to int
  // makes 8-bit results print as numbers.
  template <typename V, typename N>
  std::vector<int> RunAs(N node, std::size_t count) {
    const V* data = static_cast<const V*>(Run(std::move(node)));
    return std::vector<int>(data, data + count);
  }
  void Floats(const std::string& id, std::vector<float> values) {
    const auto count = static_cast<std::int32_t>(values.size());
    Run(ir::FloatVecConstant{std::move(values), T(id, DataType::Float32, {count})});
  }
  void Ints(const std::string& id, std::vector<std::int32_t> values) {
    const auto count = static_cast<std::int32_t>(values.size());
    Run(ir::Int32VecConstant{std::move(values), T(id, DataType::Int32, {count})});
  }

  // Declared before the interpreter and so destroyed after it, which keeps every node alive while
  // the interpreter exists.
  std::deque<ir::InternalNodeVariant> nodes_;
  QtzInterpreter interpreter_{testing::TestArch(), testing::DefaultCCfg()};
};

ir::Quantize QuantizeNode(const ir::Tensor& input, std::int32_t scales, std::int32_t axis,
                          DataType out_type, const std::string& out_id) {
  return ir::Quantize{input, T("q_scale", DataType::Float32, {scales}),
                      T("q_zp", DataType::Int32, {1}), axis,
                      T(out_id, out_type, input.shape.shape)};
}

TEST_F(QuantizationOpsTest, QuantizeUsesTheScaleOfEachChannel) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 2, 1, 2});
  Run(ir::FloatVecConstant{{1.25f, -1.25f, 1.25f, -100.0f}, x});
  Floats("q_scale", {0.5f, 0.25f});
  Ints("q_zp", {10});
  EXPECT_EQ(RunAs<std::uint8_t>(QuantizeNode(x, 2, 1, DataType::UInt8, "q"), 4),
            (std::vector<int>{13, 8, 15, 0}));
}

// 1000 / 0.5 = 2000 saturates to 127 as int8 but is kept as int32; -2.5 rounds to -3 in both.
TEST_F(QuantizationOpsTest, QuantizeWritesTheOutputType) {
  const ir::Tensor x = T("x", DataType::Float32, {3});
  Run(ir::FloatVecConstant{{-1.25f, 1000.0f, 0.0f}, x});
  Floats("q_scale", {0.5f});
  Ints("q_zp", {0});
  EXPECT_EQ(RunAs<std::int8_t>(QuantizeNode(x, 1, 0, DataType::Int8, "q8"), 3),
            (std::vector<int>{-3, 127, 0}));
  EXPECT_EQ(RunAs<std::int32_t>(QuantizeNode(x, 1, 0, DataType::Int32, "q32"), 3),
            (std::vector<int>{-3, 2000, 0}));
}

TEST_F(QuantizationOpsTest, QuantizeRefusesAFloatOutput) {
  const ir::Tensor x = T("x", DataType::Float32, {1});
  Run(ir::FloatVecConstant{{1.0f}, x});
  Floats("q_scale", {1.0f});
  Ints("q_zp", {0});
  EXPECT_CHECK_FAILURE(Run(QuantizeNode(x, 1, 0, DataType::Float32, "qf")),
                       "Unsupported out dtype: 3");
}

// The input scale has two elements, so inputs need two channels on axis 1. The caller passes the
// output scale, which lets a test give one of the wrong size.
ir::Requantize RequantizeNode(const ir::Tensor& input, const ir::Tensor& output_scale,
                              DataType out_type, const std::string& out_id) {
  return ir::Requantize{
      input,        T("r_is", DataType::Float32, {2}), T("r_iz", DataType::Int32, {1}),
      output_scale, T("r_oz", DataType::Int32, {1}),   T(out_id, out_type, input.shape.shape)};
}

// Unlike quantize, this rounds before adding the output zero point: 5.5 goes to 6 and then 5, and
// 4.5 to 4 and then 3. Adding -1 first would leave 4.5 and 3.5, which both round to 4.
TEST_F(QuantizationOpsTest, RequantizeReadsBothScalesAndZeroPoints) {
  const ir::Tensor x = T("x", DataType::Int32, {1, 2, 1, 2});
  Run(ir::Int32VecConstant{{15, 13, 14, 4}, x});
  Floats("r_is", {0.25f, 0.5f});
  Ints("r_iz", {4});
  Floats("r_os", {0.5f});
  Ints("r_oz", {-1});
  // (x - 4) * s / 0.5 - 1 with s = 0.25 and 0.5 by channel; 5.5 and 4.5 go to the even neighbour.
  EXPECT_EQ(RunAs<std::int8_t>(
                RequantizeNode(x, T("r_os", DataType::Float32, {1}), DataType::Int8, "r"), 4),
            (std::vector<int>{5, 3, 9, -1}));
}

TEST_F(QuantizationOpsTest, RequantizeRefusals) {
  const ir::Tensor u = T("u", DataType::UInt8, {1, 2, 1, 1});
  Run(ir::Int8VecConstant{{5, 6}, u});
  Floats("r_is", {1.0f, 1.0f});
  Ints("r_iz", {0});
  Floats("r_os", {1.0f});
  // Two elements where one is allowed, for the first refusal; the second uses r_os to get past
  // that check and fail on the type pair.
  Floats("r_os2", {1.0f, 2.0f});
  Ints("r_oz", {0});
  EXPECT_CHECK_FAILURE(
      Run(RequantizeNode(u, T("r_os2", DataType::Float32, {2}), DataType::Int32, "r1")),
      "n.output_scale.shape.size == 1 Output scale should be a scalar");
  EXPECT_CHECK_FAILURE(
      Run(RequantizeNode(u, T("r_os", DataType::Float32, {1}), DataType::UInt8, "r2")),
      "Unsupported combination of in and out dtype: 0, 0");
}

ir::Dequantize DequantizeNode(const ir::Tensor& input, const std::string& out_id,
                              std::int32_t scales = 1) {
  return ir::Dequantize{input, T("d_scale", DataType::Float32, {scales}),
                        T("d_zp", DataType::Int32, {1}),
                        T(out_id, DataType::Float32, input.shape.shape)};
}

// The byte for 128 tells the two readings apart. As int8 it is -128, which zero point -128 turns
// into 0; as uint8 it is 128, which zero point 128 turns into 0. Either one misread would be 256
// steps off, or 25.6.
TEST_F(QuantizationOpsTest, DequantizeReadsSignedAndUnsignedData) {
  const ir::Tensor s = T("s", DataType::Int8, {2});
  Run(ir::Int8VecConstant{{-128, 2}, s});
  const ir::Tensor u = T("u", DataType::UInt8, {2});
  Run(ir::Int8VecConstant{{0, -128}, u});  // 0 and 128 as uint8
  Floats("d_scale", {0.1f});
  Ints("d_zp", {-128});
  const float* signed_out = static_cast<const float*>(Run(DequantizeNode(s, "ds")));
  EXPECT_EQ(signed_out[0], 0.0f);
  EXPECT_EQ(signed_out[1], 130.0f * 0.1f);
  Ints("d_zp128", {128});
  const float* unsigned_out = static_cast<const float*>(
      Run(ir::Dequantize{u, T("d_scale", DataType::Float32, {1}),
                         T("d_zp128", DataType::Int32, {1}), T("du", DataType::Float32, {2})}));
  // Multiplying by 128 is exact in binary, so the result carries just the error of 0.1f, and
  // comparing as double pins that value.
  EXPECT_EQ(static_cast<double>(unsigned_out[0]), -12.800000190734863);
  EXPECT_EQ(unsigned_out[1], 0.0f);
}

TEST_F(QuantizationOpsTest, DequantizeRefusesSeveralScales) {
  const ir::Tensor s = T("s", DataType::Int8, {3});
  Run(ir::Int8VecConstant{{1, 2, 3}, s});
  Floats("d_scale", {0.1f, 0.2f, 0.3f});
  Ints("d_zp", {0});
  EXPECT_CHECK_FAILURE(Run(DequantizeNode(s, "d", 3)),
                       "n.input_scale.shape.size == 1.*Per channel dequantize "
                       "not supported");
}

// The first-generation binder binds the same three operators.
TEST(QuantizationOpsBinding, FirstGenerationKindRunsThem) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 1, 2});
  const ir::Tensor q = T("q", DataType::UInt8, {1, 1, 1, 2});
  const ir::Tensor scale = T("scale", DataType::Float32, {1});
  const ir::Tensor zp = T("zp", DataType::Int32, {1});
  const ir::Tensor wide = T("wide", DataType::Int32, {1, 1, 1, 2});
  const ir::Tensor back = T("back", DataType::Float32, {1, 1, 1, 2});
  QtzInterpreter interpreter(
      testing::Graph(ir::Var{T("unused", DataType::Int8, {1})},
                     ir::FloatVecConstant{{1.25f, -1.25f}, x}, ir::FloatVecConstant{{0.5f}, scale},
                     ir::Int32VecConstant{{10}, zp}, ir::Quantize{x, scale, zp, 1, q},
                     ir::Requantize{q, scale, zp, scale, zp, wide},
                     ir::Dequantize{q, scale, zp, back}, testing::Outputs({back})),
      "f", testing::TestArch(), testing::DefaultCCfg());
  interpreter.BindOperators<QtzInterpreter::QtzInterpreterOrvik1OpBinder>();
  std::int8_t unused = 0;
  std::vector<float> out(2);
  // Buffers are passed with the graph's input first and then its output. The tensor wide is not a
  // graph output, so it is read from the interpreter by id.
  interpreter.Run({&unused, out.data()});
  const auto* wide_values = static_cast<const std::int32_t*>(interpreter.outputs.at("wide"));
  // Equal scales and zero points on both sides leave 13 and 8 unchanged; dequantizing gives (13 -
  // 10) * 0.5 = 1.5 and (8 - 10) * 0.5 = -1.
  EXPECT_EQ(wide_values[0], 13);
  EXPECT_EQ(wide_values[1], 8);
  EXPECT_EQ(out, (std::vector<float>{1.5f, -1.0f}));
}

}  // namespace
}  // namespace nyra::execute::interpreter
