// The bf16 matrix-layout operators: the matrix-product shape rules, both products against the
// kernels and an exact integer reference, the column blocks and their inverse, the row maximum,
// and the type conversions' worked values.
#include "interpreter/interpreter_op_bf16_matrix.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bf16_graph_runner.h"
#include "brain_float/brain_float16_nn.h"
#include "f32_graph_runner.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;
using testing::Bf16GraphRunner;
using testing::DataType;
using testing::RandomBf16;
using testing::Raw;
using testing::T;
using testing::TL;

// The letters name the extents in order. The data tensor's layout decides how a product is read:
// with HW data a rank-3 input is folded into rows, with another layout the extents are looked up
// by letter.
const ir::Layout kNHW{'N', 'H', 'W'};
const ir::Layout kHW{'H', 'W'};

// The nine values that CheckMatMulParams reports. The batch counts default to 1, so an expectation
// without batches lists just the first six; the defaulted comparison covers all nine.
struct Extents {
  int in_h = 0, in_w = 0, w_h = 0, w_w = 0, out_h = 0, out_w = 0, in_b = 1, w_b = 1, out_b = 1;
  bool operator==(const Extents&) const = default;
};

// Used by GoogleTest to print both sides when a comparison of extents fails.
std::ostream& operator<<(std::ostream& os, const Extents& e) {
  return os << "in " << e.in_b << "x" << e.in_h << "x" << e.in_w << ", w " << e.w_b << "x" << e.w_h
            << "x" << e.w_w << ", out " << e.out_b << "x" << e.out_h << "x" << e.out_w;
}

// CheckMatMulParams returns its results through reference parameters, with height before width and
// the batches last; collecting them in one struct lets a test compare them in a single step.
Extents ParamsOf(const ir::MatMul& node) {
  Extents e;
  CheckMatMulParams(node, e.in_h, e.in_w, e.w_h, e.w_w, e.out_h, e.out_w, e.in_b, e.w_b, e.out_b);
  return e;
}

ir::MatMul MatMulOf(ir::Tensor input, ir::Tensor data, ir::Tensor output) {
  return ir::MatMul{std::move(input), std::move(data), std::move(output)};
}

TEST(CheckMatMulParams, FoldsRank3InputsByTheOutput) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {2, 3, 4}, kNHW);
  // Input extent 0 equals the output's: rows of 3 x 4.
  EXPECT_EQ(ParamsOf(MatMulOf(in, TL("d", DataType::BrainFloat16, {5, 12}, kHW),
                              TL("o", DataType::Float32, {2, 5}, kHW))),
            (Extents{2, 12, 5, 12, 2, 5}));
  // Otherwise the leading extents fold into rows of 4.
  EXPECT_EQ(ParamsOf(MatMulOf(in, TL("d", DataType::BrainFloat16, {5, 4}, kHW),
                              TL("o", DataType::Float32, {6, 5}, kHW))),
            (Extents{6, 4, 5, 4, 6, 5}));
  // The output has rank 3 here, but the data is HW, so the input still folds: 2 x 3 = 6 rows of 4,
  // and the output likewise becomes 6 rows of 5 with all batch counts at 1.
  EXPECT_EQ(ParamsOf(MatMulOf(in, TL("d", DataType::BrainFloat16, {5, 4}, kHW),
                              TL("o", DataType::Float32, {2, 3, 5}, kNHW))),
            (Extents{6, 4, 5, 4, 6, 5}));
  // Data of another layout than HW: all three read by letter, batches included. A rank-2 data
  // tensor in layout WH is such a tensor.
  EXPECT_EQ(ParamsOf(MatMulOf(in, TL("d", DataType::BrainFloat16, {2, 5, 4}, kNHW),
                              TL("o", DataType::Float32, {2, 3, 5}, kNHW))),
            (Extents{3, 4, 5, 4, 3, 5, 2, 2, 2}));
  // The extents {4, 5} in layout WH mean W = 4 and H = 5, so the data counts as 5 rows of 4, as
  // the HW tensor {5, 4} would.
  EXPECT_EQ(ParamsOf(MatMulOf(TL("in", DataType::BrainFloat16, {3, 4}, kHW),
                              TL("d", DataType::BrainFloat16, {4, 5}, {'W', 'H'}),
                              TL("o", DataType::Float32, {3, 5}, kHW))),
            (Extents{3, 4, 5, 4, 3, 5, 1, 1, 1}));
}

TEST(MatMulBf16, IsTheBatchedKernelWithTheDataTransposed) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {2, 3, 40}, kNHW);
  const ir::Tensor data = TL("data", DataType::BrainFloat16, {1, 5, 40}, kNHW);
  const ir::Tensor out = TL("out", DataType::Float32, {2, 3, 5}, kNHW);
  // 2 x 3 x 40 = 240 values for the input and 1 x 5 x 40 = 200 for the data; the single data batch
  // serves both input batches.
  const std::vector<bf16> a = RandomBf16(240, 21);
  const std::vector<bf16> b = RandomBf16(200, 22);
  Bf16GraphRunner run;
  run.Input(in, a).Input(data, b).Node(MatMulOf(in, data, out));
  std::vector<float> expected(30);
  brain_float::BatchMatMul(expected.data(), a.data(), b.data(), 2, 2, 1, 3, 40, 5, 40, 3, 5, {},
                           ir::Padding{}, ir::Strides{1, 1});
  // Compared as bits, so a difference in the last place or in the sign of a zero counts as a
  // failure.
  EXPECT_EQ(testing::Bits(run.Run<float>(out)), testing::Bits(expected));
}

TEST(MatMulInt8, ReusesABatchOfOneForEveryOutputBatch) {
  const ir::Tensor in = TL("in", DataType::UInt8, {1, 3, 5}, kNHW);
  const ir::Tensor data = TL("data", DataType::Int8, {4, 2, 5}, kNHW);
  const ir::Tensor out = TL("out", DataType::Int32, {4, 3, 2}, kNHW);
  std::vector<int> a;
  // Runs from 250 down to 12. The values above 127 would turn negative if the input were read as
  // signed bytes.
  for (int i = 0; i < 15; ++i) a.push_back(250 - 17 * i);
  std::vector<int> b;
  // Spreads over the signed byte range, starting -128, -91, -54, -17, 20.
  for (int i = 0; i < 40; ++i) b.push_back((i * 37) % 256 - 128);
  Bf16GraphRunner run;
  run.InputBytes(in, a).InputBytes(data, b).Node(MatMulOf(in, data, out));
  std::vector<std::int32_t> expected;
  for (int n = 0; n < 4; ++n) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) {
        std::int32_t sum = 0;
        for (int k = 0; k < 5; ++k) {
          // The data index moves with the batch `n` while the input index does not, which is the
          // reuse under test. The first sum is 250 x -128 + 233 x -91 + 216 x -54 + 199 x -17 +
          // 182 x 20 = -64610, which no longer fits in 16 bits.
          sum += static_cast<std::uint8_t>(a[i * 5 + k]) *
                 static_cast<std::int8_t>(b[(n * 2 + j) * 5 + k]);
        }
        expected.push_back(sum);
      }
    }
  }
  EXPECT_EQ(run.Run<std::int32_t>(out), expected);
}

TEST(MatMulInt8, DataRowsShorterThanTheInputsAreRefusedWhenBound) {
  const ir::Tensor in = TL("in", DataType::UInt8, {1, 2, 6}, kNHW);
  // Rows of 4 against input rows of 6: a product over the input's width would run past each data
  // row, so binding must already throw.
  const ir::Tensor data = TL("data", DataType::Int8, {1, 2, 4}, kNHW);
  Bf16GraphRunner run;
  run.InputBytes(in, std::vector<int>(12, 1))
      .InputBytes(data, std::vector<int>(8, 1))
      .Node(MatMulOf(in, data, TL("prod", DataType::Int32, {1, 2, 2}, kNHW)));
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

// ---- Column blocks ----

TEST(ConvertMatMulLayout, CutsRowsIntoBlocksAndJoinsThemBack) {
  // Rows of 8 are cut into two blocks of 4 columns; the block number becomes the leading extent,
  // giving {2, 3, 4}. The second conversion joins the blocks into {1, 3, 8} again.
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 3, 8}, kNHW);
  const ir::Tensor blocks = TL("blocks", DataType::BrainFloat16, {2, 3, 4}, kNHW);
  const ir::Tensor back = TL("back", DataType::BrainFloat16, {1, 3, 8}, kNHW);
  std::vector<float> x;
  // Small whole numbers are exact in bf16, so each value shows the position it came from.
  for (int i = 0; i < 24; ++i) x.push_back(static_cast<float>(i));
  Bf16GraphRunner run;
  run.Input(in, x)
      .Node(ir::ConvertMatMulLayout{in, false, 0, 4, 2, blocks})
      .Node(ir::ConvertMatMulLayout{blocks, true, 0, 0, 2, back});
  run.Evaluate();
  const std::vector<bf16> got = run.Read(blocks);
  // Element (block, row, column) comes from x[row * 8 + block * 4 + column]; block 1, row 2,
  // column 0 is 16 + 4 = 20.
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()),
            (std::vector<float>{0, 1, 2, 3, 8,  9,  10, 11, 16, 17, 18, 19,  // left halves
                                4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23}));
  EXPECT_EQ(Raw(run.Read(back)), Raw(run.Read(in)));
}

TEST(ConvertMatMulLayout, BlocksPastTheRowOrTheOutputAreRefusedWhenBound) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 3, 8}, kNHW);
  Bf16GraphRunner past_row;
  // Two blocks of 4 already fill a row of 8, so starting at 1 instead of 0 runs past its end.
  past_row.Input(in, std::vector<float>(24, 1.0f))
      .Node(ir::ConvertMatMulLayout{in, false, 1, 4, 2,
                                    TL("cut", DataType::BrainFloat16, {2, 3, 4}, kNHW)});
  try {
    past_row.Bind();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message must name the operator and its output, so that a failing graph can be traced to
    // the node "cut".
    EXPECT_NE(std::string(e.what()).find("ConvertMatMulLayout cut"), std::string::npos) << e.what();
  }
  // Blocks that fit the row, but more of them than the output holds.
  Bf16GraphRunner past_output;
  // Two blocks of 3 x 4 are 24 values, while the output has room for 12.
  past_output.Input(in, std::vector<float>(24, 1.0f))
      .Node(ir::ConvertMatMulLayout{in, false, 0, 4, 2,
                                    TL("few", DataType::BrainFloat16, {1, 3, 4}, kNHW)});
  EXPECT_THROW(past_output.Bind(), std::runtime_error);
}

// ---- Row maximum ----

TEST(MatReduceMax, TakesTheSignAwareMaximumFromMinusInfinity) {
  const ir::Tensor in = TL("in", DataType::BrainFloat16, {1, 3, 3}, kNHW);
  const ir::Tensor out = TL("out", DataType::BrainFloat16, {1, 3, 1}, kNHW);
  const float inf = std::numeric_limits<float>::infinity();
  Bf16GraphRunner run;
  // The first row gives the right answer only if the search starts from minus infinity, not from
  // zero or the lowest finite value. In the second row -0.5 must win, although its bit pattern,
  // read as an unsigned number, is the smallest of the three.
  run.Input(in, {-inf, -inf, -inf, -3.0f, -0.5f, -2.0f, 1.0f, -0.0f, 7.0f})
      .Node(ir::MatReduceMax{in, out});
  // The bit patterns are those of minus infinity, -0.5 and 7.
  EXPECT_EQ(Raw(run.Run(out)), (std::vector<std::uint16_t>{0xFF80, 0xBF00, 0x40E0}));
}

// ---- Type conversion ----

TEST(ConvertType, WorkedValues) {
  const ir::Tensor i32 = TL("i32", DataType::Int32, {1, 1, 2}, kNHW);
  // The Int32 conversion takes its scale and zero as Float32, while the 8-bit conversions below
  // take them as BrainFloat16.
  const ir::Tensor fscale = TL("fscale", DataType::Float32, {1}, {'x'});
  const ir::Tensor fzero = TL("fzero", DataType::Float32, {1}, {'x'});
  const ir::Tensor bf = TL("bf", DataType::BrainFloat16, {1, 1, 2}, kNHW);
  const ir::Tensor values = TL("values", DataType::BrainFloat16, {1, 1, 3}, kNHW);
  const ir::Tensor one = TL("one", DataType::BrainFloat16, {1}, {'x'});
  const ir::Tensor zero = TL("zero", DataType::BrainFloat16, {1}, {'x'});
  const ir::Tensor u8 = TL("u8", DataType::UInt8, {1, 1, 3}, kNHW);
  const ir::Tensor i8 = TL("i8", DataType::Int8, {1, 1, 3}, kNHW);
  Bf16GraphRunner run;
  // 3 x 0.5 = 1.5 and -7 x 0.5 = -3.5.
  run.InputInt32(i32, {3, -7})
      .Input(fscale, {0.5f})
      .Input(fzero, {0.0f})
      .Input(values, {-3.0f, 127.5f, 2.5f})
      .Input(one, {1.0f})
      .Input(zero, {0.0f})
      .Node(ir::ConvertType{i32, fscale, fzero, bf})
      .Node(ir::ConvertType{values, one, zero, u8})
      .Node(ir::ConvertType{values, one, zero, i8});
  run.Evaluate();
  const std::vector<bf16> converted = run.Read(bf);
  EXPECT_EQ(std::vector<float>(converted.begin(), converted.end()),
            (std::vector<float>{1.5f, -3.5f}));
  // -3 is clamped to 0, 127.5 rounds to 128, and 2.5 rounds to 2: ties go to the even neighbour.
  // For Int8 below, the same 128 is clamped to 127 and -3 stays.
  EXPECT_EQ(run.Read<std::uint8_t>(u8), (std::vector<std::uint8_t>{0, 128, 2}));
  EXPECT_EQ(run.Read<std::int8_t>(i8), (std::vector<std::int8_t>{-3, 127, 2}));
}

TEST(ConvertType, EightBitToBf16PerChannel) {
  // Two channels of two values each, so the first pair uses scale 0.5 with zero 1 and the second
  // pair scale 2 with zero -1.
  const ir::Tensor q = T("q", DataType::Int8, {1, 2, 1, 2});
  const ir::Tensor u = T("u", DataType::UInt8, {1, 2, 1, 2});
  const ir::Tensor scale = T("scale", DataType::BrainFloat16, {2});
  const ir::Tensor zero = T("zero", DataType::BrainFloat16, {2});
  const ir::Tensor qo = T("qo", DataType::BrainFloat16, {1, 2, 1, 2});
  const ir::Tensor uo = T("uo", DataType::BrainFloat16, {1, 2, 1, 2});
  Bf16GraphRunner run;
  run.InputBytes(q, {-128, 5, 127, -1})
      .InputBytes(u, {255, 0, 200, 1})
      .Input(scale, {0.5f, 2.0f})
      .Input(zero, {1.0f, -1.0f})
      .Node(ir::ConvertType{q, scale, zero, qo})
      .Node(ir::ConvertType{u, scale, zero, uo});
  run.Evaluate();
  const std::vector<bf16> qv = run.Read(qo);
  const std::vector<bf16> uv = run.Read(uo);
  // (x + zero) x scale per channel.
  EXPECT_EQ(std::vector<float>(qv.begin(), qv.end()),
            (std::vector<float>{-63.5f, 3.0f, 252.0f, -4.0f}));
  // The first value is (255 + 1) x 0.5 = 128 and the third (200 - 1) x 2 = 398. Reading the bytes
  // as signed would make 255 into -1 and give 0 instead.
  EXPECT_EQ(std::vector<float>(uv.begin(), uv.end()),
            (std::vector<float>{128.0f, 0.5f, 398.0f, 0.0f}));
}

TEST(ConvertType, EmptyParametersOfAnNhwInputAreRefusedWhenBound) {
  const ir::Tensor values = TL("values", DataType::BrainFloat16, {1, 1, 2}, kNHW);
  // Has no elements at all, so there is no scale to read; the zero tensor keeps its one value,
  // which leaves the scale as the only cause of the error.
  const ir::Tensor one = TL("one", DataType::BrainFloat16, {0}, {'x'});
  const ir::Tensor zero = TL("zero", DataType::BrainFloat16, {1}, {'x'});
  Bf16GraphRunner run;
  run.Input(values, {1.0f, 2.0f})
      .Input(one, std::vector<float>{})
      .Input(zero, {0.0f})
      .Node(ir::ConvertType{values, one, zero, TL("conv", DataType::Int8, {1, 1, 2}, kNHW)});
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

// ---- Check texts ----

struct DeathCase {
  // `run` holds the whole scenario and is called inside the check macro, so nothing is built
  // before the assertion begins. `message` is a pattern, which is why bars and parentheses are
  // escaped in the rows.
  std::string name;
  std::function<void()> run;
  std::string message;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class Bf16MatrixDeathTest : public ::testing::TestWithParam<DeathCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(Bf16MatrixDeathTest, EndsWithTheCheckText) {
  EXPECT_CHECK_FAILURE(GetParam().run(), GetParam().message);
}

// Packs inputs and a node into a callable that builds its own runner. The arguments are captured
// by copy because the callable runs long after the table's temporaries are gone.
template <typename N>
std::function<void()> Evaluating(std::vector<ir::Tensor> bf16_inputs, N node) {
  return [bf16_inputs, node] {
    Bf16GraphRunner run;
    for (const ir::Tensor& t : bf16_inputs) {
      // The values do not matter, as each row fails on a type, rank, layout or extent; only the
      // number of values has to match the shape.
      run.Input(t, std::vector<float>(static_cast<std::size_t>(t.shape.size), 1.0f));
    }
    run.Node(node).Evaluate();
  };
}

// Shared by most rows: a valid {1, 2, 4} matrix in NHW layout, so that a row has to spell out just
// the part that breaks a rule. `kScale` below serves as scale and as zero point.
const ir::Tensor kM = TL("m", DataType::BrainFloat16, {1, 2, 4}, kNHW);
const ir::Tensor kScale = TL("s", DataType::BrainFloat16, {1}, {'x'});

// The numbers in parentheses are the two sides of the failed comparison. In LayoutInvertWidth the
// input has leading extent 1, but joining 2 blocks into an output of leading extent 1 needs 1 x 2
// = 2. In ConvertChannels the input has 2 channels and the scale one value. ConvertPair asks for
// bf16 to Float32, which is none of the three supported directions.
INSTANTIATE_TEST_SUITE_P(
    Checks, Bf16MatrixDeathTest,
    ::testing::Values(
        DeathCase{"MatMulRank",
                  Evaluating({T("v", DataType::BrainFloat16, {4}), kM},
                             MatMulOf(T("v", DataType::BrainFloat16, {4}), kM,
                                      TL("o", DataType::Float32, {1, 2, 2}, kNHW))),
                  "Check failed: n.input.shape.rank == 3 \\|\\| n.input.shape.rank == 2 Input "
                  "must be 3D or 2D"},
        DeathCase{"MatMulType",
                  Evaluating({TL("f", DataType::Float32, {1, 2, 4}, kNHW), kM},
                             MatMulOf(TL("f", DataType::Float32, {1, 2, 4}, kNHW), kM,
                                      TL("o", DataType::Float32, {1, 2, 2}, kNHW))),
                  "Check failed: n.input.type == ir::DataType::BrainFloat16 "},
        DeathCase{"MatMulRank2Output",
                  Evaluating({TL("a", DataType::BrainFloat16, {2, 4}, kHW),
                              TL("d", DataType::BrainFloat16, {3, 4}, kHW)},
                             MatMulOf(TL("a", DataType::BrainFloat16, {2, 4}, kHW),
                                      TL("d", DataType::BrainFloat16, {3, 4}, kHW),
                                      TL("o", DataType::Float32, {1, 2, 3}, kNHW))),
                  "Check failed: o_shape.rank == 2 \\(3 vs. 2\\)"},
        DeathCase{"LayoutRank",
                  Evaluating({TL("a", DataType::BrainFloat16, {2, 4}, kHW)},
                             ir::ConvertMatMulLayout{TL("a", DataType::BrainFloat16, {2, 4}, kHW),
                                                     true, 0, 0, 1,
                                                     TL("o", DataType::BrainFloat16, {2, 4}, kHW)}),
                  "Check failed: n.input.shape.rank == 3 \\(2 vs. 3\\) Only 3D tensors allowed"},
        DeathCase{"LayoutInvertWidth",
                  Evaluating({kM}, ir::ConvertMatMulLayout{kM, true, 0, 0, 2,
                                                           TL("o", DataType::BrainFloat16,
                                                              {1, 1, 8}, kNHW)}),
                  "Check failed: iN == N \\* C \\(1 vs. 2\\)"},
        DeathCase{"ReduceMaxWidth",
                  Evaluating({kM}, ir::MatReduceMax{kM, TL("o", DataType::BrainFloat16, {1, 2, 2},
                                                           kNHW)}),
                  "Check failed: n.output.shape.at\\(2\\) == 1 \\(2 vs. 1\\)"},
        DeathCase{
            "ConvertPair",
            Evaluating({kM, kScale}, ir::ConvertType{kM, kScale, kScale,
                                                     TL("o", DataType::Float32, {1, 2, 4}, kNHW)}),
            "Check failed: int32_to_bf16 \\|\\| int8_to_bf16 \\|\\| bf16_to_int8 "},
        DeathCase{"ConvertScaleType",
                  Evaluating({kM, TL("fs", DataType::Float32, {1}, {'x'}), kScale},
                             ir::ConvertType{kM, TL("fs", DataType::Float32, {1}, {'x'}), kScale,
                                             TL("o", DataType::Int8, {1, 2, 4}, kNHW)}),
                  "Check failed: n.scale.type == ir::DataType::BrainFloat16 "},
        DeathCase{"ConvertNhwScaleLayout",
                  Evaluating({kM, T("c", DataType::BrainFloat16, {1}), kScale},
                             ir::ConvertType{kM, T("c", DataType::BrainFloat16, {1}), kScale,
                                             TL("o", DataType::Int8, {1, 2, 4}, kNHW)}),
                  "Check failed: n.scale.shape.layout == ir::layout::x "},
        DeathCase{"ConvertChannels",
                  Evaluating({T("x4", DataType::BrainFloat16, {1, 2, 1, 2}), kScale},
                             ir::ConvertType{T("x4", DataType::BrainFloat16, {1, 2, 1, 2}), kScale,
                                             kScale, T("o", DataType::Int8, {1, 2, 1, 2})}),
                  "Check failed: n.input.shape.DimOf\\('C'\\) == n.scale.shape.size \\(2 vs. 1\\)"},
        DeathCase{"ConvertLayout",
                  Evaluating({TL("hw", DataType::BrainFloat16, {2, 4}, kHW), kScale},
                             ir::ConvertType{TL("hw", DataType::BrainFloat16, {2, 4}, kHW), kScale,
                                             kScale, TL("o", DataType::Int8, {2, 4}, kHW)}),
                  "Unsupported Convert type rank 2"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::execute::interpreter
