// Second-generation bf16 parameter blobs, byte for byte: activation blocks with their lookup
// tables, element-wise activation blocks with residual constants, type conversions,
// transposes and bf16 upsampling tables.
#include "support/check_failure.h"
#include "virtual/parameter/compute_parameters_act_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "brain_float/pwla.h"
#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "reshaper/permutator.h"
#include "support/bf16_reference.h"
#include "support/ir_builders.h"

namespace nyra::compile::parameter {
namespace {

using brain_float::bf16;
using test::T;
using ::testing::HasSubstr;

// Lane count of the preset, and so the byte length of one row. Rows uses it as its default stride,
// LutHalf assumes it, and literal sizes such as 64, 128 and 256 in the tests below follow from it.
// A test with another lane count has to pass that count to both Preset and Rows.
constexpr int kC = 64;

// Only the lane count is overridden after parsing; every other field stays as the preset string
// gives it.
Arch Preset(int channels = kC) {
  Arch arch = *Arch::FromString("arch: AXOM180R0003");  // second generation, 64 lanes
  arch.channels = channels;
  return arch;
}

uint16_t Bf16Bits(float v) { return bf16(v, true).Raw(); }

// Used where a node's extents, layout or element type affect the result; elsewhere T(id) is
// enough.
ir::Tensor Shaped(const std::string& id, std::vector<int32_t> extents, ir::Layout layout,
                  ir::DataType type = ir::DataType::BrainFloat16) {
  return ir::Tensor{.type = type, .shape = ir::Shape(std::move(extents), layout), .id = id};
}

// Rows of `channels` bytes; row r of group g starts at (g * rows_per_group + r) * channels.
struct Rows {
  // A reference, not a copy: the parameter that owns the bytes has to outlive this view.
  const std::vector<uint8_t>& data;
  int rows_per_group;
  int channels = kC;

  // The bounds-checked access turns a blob that is too short into an exception. Only the final
  // offset is checked, so a row index of rows_per_group or more reads into the next group.
  uint8_t At(int g, int r, int c) const {
    return data.at(static_cast<size_t>((g * rows_per_group + r) * channels + c));
  }
  // Joins a value whose bytes sit in the same lane of consecutive rows, lowest byte in the first
  // row. With two planes, 0x80 in one row and 0x3F in the next give 0x3F80, which is 1.0 in bf16;
  // four planes give an fp32 pattern.
  uint32_t Word(int g, int first_row, int c, int planes) const {
    uint32_t v = 0;
    for (int k = 0; k < planes; ++k) v |= uint32_t{At(g, first_row + k, c)} << (8 * k);
    return v;
  }
};

// A graph of constants followed by the node under test.
struct Graph {
  ir::InternalGraph graph;

  // The operator and the caller get tensors with the same id, and that id is how a node finds its
  // constant. The shape may stay empty when the test does not depend on it.
  ir::Tensor Float(const std::string& id, std::vector<float> values, ir::Shape shape = {}) {
    const ir::Tensor t{.type = ir::DataType::Float32, .shape = std::move(shape), .id = id};
    graph.operators.emplace_back(ir::FloatVecConstant{.values = std::move(values), .output = t});
    return t;
  }
  // Appends a copy of the node and then builds the relations over the whole graph, so constants
  // have to be added before this call. Changing the test's own node afterwards does not change the
  // graph.
  template <typename N>
  Relations With(const N& node) {
    graph.operators.emplace_back(node);
    return Relations(graph);
  }
};

std::vector<float> Biases(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 0.25f * static_cast<float>(i) - 3.0f;
  return values;
}

// The bias count decides how many groups the blob gets: 128 values at 64 lanes make two.
ActRegularBf16Parameter Regular(size_t bias_count, ir::ActApproxBf16Type type,
                                const Arch& arch = Preset(), double slope = 0.0) {
  Graph g;
  ir::ActRegularBf16 node{.input = T("in"),
                          .bias = g.Float("bias", Biases(bias_count)),
                          .output = T("act"),
                          .negative_slope = slope,
                          .act_type = type};
  return ComputeActRegularBf16Parameters(node, g.With(node), arch);
}

// ---- Activation blocks ----

TEST(ActRegularBf16Parameters, BiasRowsOnlyWithoutTable) {
  // Two groups of four rows, one row per byte of the fp32 bias: 2 * 4 * 64 = 512 bytes. word_size
  // counts the bytes per lane in a group and group_size the bytes from one group to the next.
  const ActRegularBf16Parameter p = Regular(2 * kC, ir::ActApproxBf16Type::None);
  ASSERT_EQ(p.data.size(), 8u * kC);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.word_size, 4u);
  EXPECT_EQ(p.group_size, 4u * kC);
  // Counted in rows, not in blob bytes: the four bias rows come first. It stays 4 even though no
  // table follows. The element-wise blocks further down give lut_off in bytes instead.
  EXPECT_EQ(p.lut_off, 4u);
  EXPECT_EQ(p.bias_off, 0u);
  EXPECT_EQ(p.lut_scale, 0u);
  EXPECT_EQ(p.lut_zp, 0u);
  EXPECT_EQ(p.act_type, 0u);
  const Rows rows{p.data, 4};
  for (int g = 0; g < 2; ++g) {
    for (int c = 0; c < kC; ++c) {
      const float bias = 0.25f * static_cast<float>(g * kC + c) - 3.0f;
      EXPECT_EQ(rows.Word(g, 0, c, 4), test::FloatToBits(bias)) << g << " " << c;
    }
  }
  // -3.0 = 0xC0400000, least significant byte first.
  EXPECT_EQ(rows.At(0, 0, 0), 0x00);
  EXPECT_EQ(rows.At(0, 2, 0), 0x40);
  EXPECT_EQ(rows.At(0, 3, 0), 0xC0);
}

TEST(ActRegularBf16Parameters, ReluTableRowsRepeatInEveryGroup) {
  // Each group now has eight rows: bias in 0 to 3, slope in 4 and 5, offset in 6 and 7. The size
  // doubles to 2 * 8 * 64 = 1024 bytes.
  const ActRegularBf16Parameter p = Regular(2 * kC, ir::ActApproxBf16Type::ReLU);
  ASSERT_EQ(p.data.size(), 16u * kC);
  EXPECT_EQ(p.word_size, 8u);
  EXPECT_EQ(p.group_size, 8u * kC);
  EXPECT_EQ(p.lut_off, 4u);
  EXPECT_EQ(p.act_type, 1u);
  // 64 segments over [-1, 1]: scale 32 and zero point 32.
  EXPECT_EQ(p.lut_scale, 0x4200);
  EXPECT_EQ(p.lut_zp, 0x4200);
  const Rows rows{p.data, 8};
  for (int c = 0; c < kC; ++c) {
    // Slope 0 below zero, 1.0 (0x3F80) above; every offset 0.
    EXPECT_EQ(rows.Word(0, 4, c, 2), c < 32 ? 0x0000u : 0x3F80u) << c;
    EXPECT_EQ(rows.Word(0, 6, c, 2), 0u) << c;
    // Only the table rows are compared between the groups; the bias rows above them differ.
    for (int r = 4; r < 8; ++r) EXPECT_EQ(rows.At(1, r, c), rows.At(0, r, c)) << r << " " << c;
    EXPECT_EQ(rows.Word(1, 0, c, 4), test::FloatToBits(0.25f * static_cast<float>(kC + c) - 3.0f));
  }
}

TEST(ActRegularBf16Parameters, ValuesPastTheLastGroupAreNotStored) {
  // 69 biases fill one group of 64, and the last five are dropped rather than padded into a second
  // group.
  const ActRegularBf16Parameter p = Regular(kC + 5, ir::ActApproxBf16Type::None);
  EXPECT_EQ(p.data.size(), 4u * kC);
  // With 63 biases there is no whole group, so the table is not written either, although SiLU has
  // one.
  EXPECT_TRUE(Regular(kC - 1, ir::ActApproxBf16Type::SiLU).data.empty());
}

TEST(ActRegularBf16Parameters, LeakySlopeFromTheNode) {
  // Lane 0 holds a segment below zero and takes the node's slope; lane 63 lies above zero and
  // keeps slope 1.0.
  const ActRegularBf16Parameter p = Regular(kC, ir::ActApproxBf16Type::LeakyReLU, Preset(), 0.1);
  const Rows rows{p.data, 8};
  // fp32 0.1 is 0x3DCCCCCD. The dropped half 0xCCCD is more than 0x8000, so the value rounds up to
  // 0x3DCD; cutting it off would give 0x3DCC.
  EXPECT_EQ(rows.Word(0, 4, 0, 2), 0x3DCDu);  // bf16 of 0.1
  EXPECT_EQ(rows.Word(0, 4, 63, 2), 0x3F80u);
}

TEST(ActRegularBf16Parameters, TableLanesFollowTheChannelCount) {
  const brain_float::SiLuPwLa silu;
  // 32 lanes keep segments 0..31; 128 lanes leave lanes 64 and above zero.
  for (const int channels : {32, 128}) {
    // As many biases as lanes gives exactly one group, so the size depends on the lane count
    // alone.
    const ActRegularBf16Parameter p =
        Regular(static_cast<size_t>(channels), ir::ActApproxBf16Type::SiLU, Preset(channels));
    ASSERT_EQ(p.data.size(), 8u * channels);
    const Rows rows{p.data, 8, channels};
    for (int c = 0; c < channels; ++c) {
      // This 64 is the number of table segments, not the lane count. At 32 lanes the condition
      // holds for every lane, and segments 32 to 63 do not appear in the blob.
      const bool has_segment = c < 64;
      EXPECT_EQ(rows.Word(0, 4, c, 2), has_segment ? silu.GetAParams()[c].Raw() : 0u) << c;
      EXPECT_EQ(rows.Word(0, 6, c, 2), has_segment ? silu.GetBParams()[c].Raw() : 0u) << c;
    }
    // Scale and zero point still describe the full 64-segment table, whatever part of it the lanes
    // hold.
    EXPECT_EQ(p.lut_scale, silu.GetScale().Raw());
    EXPECT_EQ(p.lut_zp, silu.GetZeroPoint().Raw());
  }
}

TEST(ActResidualBf16Parameters, SameLayoutFromBias0) {
  Graph g;
  ir::ActResidualBf16 node{.input0 = T("a"),
                           .input1 = T("b"),
                           .bias0 = g.Float("bias0", Biases(kC)),
                           .output = T("res"),
                           .min_val = -2.0,
                           .max_val = 3.0,
                           .act_type = ir::ActApproxBf16Type::HardTanh};
  // One group of 64 biases with a table: four bias rows and four table rows, 512 bytes, as for
  // ActRegularBf16.
  const ActResidualBf16Parameter p = ComputeActResidualBf16Parameters(node, g.With(node), Preset());
  const brain_float::HardTanhPwLa table(-2.0f, 3.0f);
  ASSERT_EQ(p.data.size(), 8u * kC);
  EXPECT_EQ(p.act_type, 5u);
  EXPECT_EQ(p.lut_scale, table.GetScale().Raw());
  const Rows rows{p.data, 8};
  EXPECT_EQ(rows.Word(0, 6, 0, 2), table.GetBParams()[0].Raw());  // the lower bound
  // The last segment lies past the upper bound, so its offset is that bound, 3.0.
  EXPECT_EQ(rows.Word(0, 6, 63, 2), Bf16Bits(3.0f));
  EXPECT_EQ(ActResidualBf16ParamsWordSize(Preset(), node), 8);
  // The bounds stay set on the node; the activation type alone brings the word size down from 8 to
  // 4.
  node.act_type = ir::ActApproxBf16Type::None;
  EXPECT_EQ(ActResidualBf16ParamsWordSize(Preset(), node), 4);
}

TEST(ActRegularBf16Parameters, RejectsUnsupportedTablesAndBiases) {
  for (const auto type : {ir::ActApproxBf16Type::HardSigmoid, ir::ActApproxBf16Type::HardSwish}) {
    // A try block instead of EXPECT_THROW, because the text is checked as well. FAIL() returns
    // from the test body, so a missing exception cannot pass unnoticed.
    try {
      Regular(kC, type);
      FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
      const std::string name =
          type == ir::ActApproxBf16Type::HardSigmoid ? "HardSigmoid" : "HardSwish";
      EXPECT_EQ(std::string(e.what()),
                "Check failed: false Activation type " + name + " is not currently supported.");
    }
  }
  EXPECT_THROW(Regular(kC, static_cast<ir::ActApproxBf16Type>(9)), std::runtime_error);
  // An empty HardTanh interval has no table.
  EXPECT_THROW(Regular(kC, ir::ActApproxBf16Type::HardTanh), std::runtime_error);

  Graph g;
  // This bias id is in the graph but belongs to an int32 constant. That is a failed check naming
  // the node, while the unknown id further down fails in the lookup with std::out_of_range.
  g.graph.operators.emplace_back(ir::Int32VecConstant{.values = {1}, .output = T("ib")});
  const ir::ActRegularBf16 node{.input = T("in"), .bias = T("ib"), .output = T("act")};
  try {
    ComputeActRegularBf16Parameters(node, g.With(node), Preset());
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("ActRegularBf16 'act'"));
  }
  const ir::ActRegularBf16 unknown{.input = T("in"), .bias = T("nowhere"), .output = T("act2")};
  EXPECT_THROW(ComputeActRegularBf16Parameters(unknown, g.With(unknown), Preset()),
               std::out_of_range);
  // Four lanes are refused even with type None, so the limit does not depend on a table being
  // stored.
  EXPECT_THROW(Regular(kC, ir::ActApproxBf16Type::None, Preset(4)), std::invalid_argument);
}

// ---- Element-wise activation blocks ----

struct InternalInputs {
  // While this is false, Internal ignores residual and residual_shape and leaves the node's
  // residual tensor at its default.
  bool has_residual = false;
  std::vector<float> residual;
  ir::Shape residual_shape;
  // Its batch extent sets how often a vector residual is repeated. The default HW shape has no
  // batch axis and gives one copy.
  ir::Shape output_shape = ir::Shape({2, 64}, ir::layout::HW);
  // Both op and approx can select a table, but a node may use only one of them; Rejections covers
  // the clash.
  ir::ActInternalOp op = ir::ActInternalOp::None;
  ir::ActApproxBf16Type approx = ir::ActApproxBf16Type::None;
};

ActResidualBf16Parameter Internal(const InternalInputs& s, const Arch& arch = Preset()) {
  Graph g;
  ir::ActInternal node;
  node.input = T("in");
  node.output = ir::Tensor{.type = ir::DataType::BrainFloat16, .shape = s.output_shape, .id = "ai"};
  node.op = s.op;
  node.approx_op = s.approx;
  node.has_residual = s.has_residual;
  // The constant goes into the graph here, before With(node) builds the relations that look it up.
  if (s.has_residual) node.residual = g.Float("res", s.residual, s.residual_shape);
  return ComputeActInternalBf16Parameters(node, g.With(node), arch);
}

// Counting starts at 1, so no stored value can be mistaken for zero padding.
std::vector<float> Count(size_t n) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i + 1);
  return values;
}

// For residual values, whose two bytes are adjacent. Table values have their bytes a whole row
// apart and need LutHalf.
uint16_t HalfAt(const std::vector<uint8_t>& data, size_t index) {
  return static_cast<uint16_t>(data.at(2 * index) | (data.at(2 * index + 1) << 8));
}

// The slope (first = 0) or offset (first = 2) of lane c in the table rows at byte `lut_off`.
uint16_t LutHalf(const std::vector<uint8_t>& data, size_t lut_off, int first, int c) {
  const size_t low = lut_off + static_cast<size_t>(first * kC + c);
  return static_cast<uint16_t>(data.at(low) | (data.at(low + kC) << 8));
}

TEST(ActInternalBf16Parameters, NothingToStore) {
  // Square needs no table, and without a residual every field stays zero.
  const ActResidualBf16Parameter p = Internal({.op = ir::ActInternalOp::Square});
  EXPECT_TRUE(p.data.empty());
  EXPECT_EQ(p.lut_off, 0u);
  EXPECT_EQ(p.word_size, 0u);
  EXPECT_EQ(p.group_size, 0u);
  EXPECT_EQ(p.act_type, 0u);
}

TEST(ActInternalBf16Parameters, ExpTableAlone) {
  // Without a residual the table starts at byte 0: two slope rows and two offset rows, 256 bytes.
  // Exp takes its segments from the base-2 table.
  const ActResidualBf16Parameter p = Internal({.op = ir::ActInternalOp::Exp});
  const brain_float::Exp2PwLa exp2;
  ASSERT_EQ(p.data.size(), 4u * kC);
  EXPECT_EQ(p.lut_off, 0u);
  EXPECT_EQ(p.word_size, 4u);
  EXPECT_EQ(p.lut_scale, exp2.GetScale().Raw());
  EXPECT_EQ(p.lut_zp, exp2.GetZeroPoint().Raw());
  const Rows rows{p.data, 4};
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.Word(0, 0, c, 2), exp2.GetAParams()[c].Raw()) << c;
    EXPECT_EQ(rows.Word(0, 2, c, 2), exp2.GetBParams()[c].Raw()) << c;
  }
}

TEST(ActInternalBf16Parameters, VectorResidualPaddedToWholeRows) {
  InternalInputs setup{.has_residual = true,
                       .residual = Count(10),
                       .residual_shape = ir::Shape({10}, ir::layout::W)};
  const ActResidualBf16Parameter alone = Internal(setup);
  // Ten bf16 values take 20 bytes, and zeros fill the row up to 64. word_size remains 0 below,
  // since it does not count the residual.
  ASSERT_EQ(alone.data.size(), 64u);
  EXPECT_EQ(alone.lut_off, 64u);
  EXPECT_EQ(alone.word_size, 0u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(HalfAt(alone.data, i), Bf16Bits(i + 1.0f)) << i;
  for (size_t b = 20; b < 64; ++b) EXPECT_EQ(alone.data[b], 0) << b;
  EXPECT_EQ(alone.data[0], 0x80);  // 1.0 = 0x3F80, low byte first
  EXPECT_EQ(alone.data[1], 0x3F);

  // Adding a table must leave the residual bytes as they were: the four table rows are appended at
  // byte 64.
  setup.op = ir::ActInternalOp::Sqrt;
  const ActResidualBf16Parameter with_table = Internal(setup);
  ASSERT_EQ(with_table.data.size(), 64u + 256u);
  EXPECT_EQ(with_table.lut_off, 64u);
  EXPECT_EQ(std::vector<uint8_t>(with_table.data.begin(), with_table.data.begin() + 64),
            alone.data);
  const brain_float::SqrtPwLa sqrt;
  EXPECT_EQ(LutHalf(with_table.data, 64, 0, 40), sqrt.GetAParams()[40].Raw());
  EXPECT_EQ(LutHalf(with_table.data, 64, 2, 40), sqrt.GetBParams()[40].Raw());
}

TEST(ActInternalBf16Parameters, VectorResidualOncePerBatch) {
  const ActResidualBf16Parameter p =
      Internal({.has_residual = true,
                .residual = Count(40),
                .residual_shape = ir::Shape({40}, ir::layout::W),
                .output_shape = ir::Shape({3, 5, 40}, ir::layout::NHW)});
  // 40 values take 80 bytes, padded to 128, and are stored once for each of the three batches. The
  // height of 5 adds no copies. Batch k therefore starts at half-word 64 * k.
  ASSERT_EQ(p.data.size(), 3u * 128u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(HalfAt(p.data, 64 * k), Bf16Bits(1.0f)) << k;
    EXPECT_EQ(HalfAt(p.data, 64 * k + 39), Bf16Bits(40.0f)) << k;
    EXPECT_EQ(HalfAt(p.data, 64 * k + 40), 0u) << k;
  }
  EXPECT_EQ(p.lut_off, 384u);
}

TEST(ActInternalBf16Parameters, MatrixResidualInColumnBlocks) {
  // 1 x 2 x 40 at 64 lanes: blocks of 32 and 8 columns.
  std::vector<float> values;
  for (int y = 0; y < 2; ++y) {
    // The value encodes its row and column. The largest, 139, still fits the eight significant
    // bits of bf16, so no two positions round to the same number.
    for (int x = 0; x < 40; ++x) values.push_back(static_cast<float>(100 * y + x));
  }
  InternalInputs setup{.has_residual = true,
                       .residual = values,
                       .residual_shape = ir::Shape({1, 2, 40}, ir::layout::NHW)};
  const ActResidualBf16Parameter alone = Internal(setup);
  ASSERT_EQ(alone.data.size(), 160u);
  // The 80 values take 160 bytes, and lut_off is already rounded up to the next whole row. Without
  // a table the blob itself ends at 160 with no padding, unlike the vector residual.
  EXPECT_EQ(alone.lut_off, 192u);
  std::vector<float> expected;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 32; ++x) expected.push_back(static_cast<float>(100 * y + x));
  }
  // The second block follows directly, with its rows packed eight values wide: index 64 holds 32.0
  // and index 72 holds 132.0. The first block is 32 columns wide because a 64-byte row holds 32
  // bf16 values.
  for (int y = 0; y < 2; ++y) {
    for (int x = 32; x < 40; ++x) expected.push_back(static_cast<float>(100 * y + x));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(HalfAt(alone.data, i), Bf16Bits(expected[i])) << i;
  }

  setup.approx = ir::ActApproxBf16Type::ReLU;
  const ActResidualBf16Parameter with_table = Internal(setup);
  // Once a table follows, zeros fill bytes 160 to 191 so that it starts at lut_off.
  ASSERT_EQ(with_table.data.size(), 192u + 256u);
  EXPECT_EQ(with_table.act_type, 1u);
  for (size_t b = 160; b < 192; ++b) EXPECT_EQ(with_table.data[b], 0) << b;
  EXPECT_EQ(LutHalf(with_table.data, 192, 0, 63), 0x3F80u);
  EXPECT_EQ(LutHalf(with_table.data, 192, 0, 0), 0u);
}

TEST(ActInternalBf16Parameters, LeakyApproximationTakesTheReluTable) {
  const ActResidualBf16Parameter leaky = Internal({.approx = ir::ActApproxBf16Type::LeakyReLU});
  const ActResidualBf16Parameter relu = Internal({.approx = ir::ActApproxBf16Type::ReLU});
  EXPECT_EQ(leaky.data, relu.data);
  // The tables are identical, so act_type is the only thing that tells the two apart. In the
  // ActRegularBf16 blocks above, the leaky slope goes into the table itself.
  EXPECT_EQ(leaky.act_type, 2u);
}

TEST(ActInternalBf16Parameters, NonConstantResidualStoresNothing) {
  Graph g;
  g.graph.operators.emplace_back(ir::Var{.output = T("x")});
  ir::ActInternal node{.input = T("in"), .residual = T("x"), .output = T("ai")};
  node.has_residual = true;
  node.op = ir::ActInternalOp::Inv;
  // The residual id exists but is produced by a Var, so there are no values to store. The block
  // then holds just the Inv table, starting at byte 0. An id that no operator produces throws
  // instead, as Rejections shows.
  const ActResidualBf16Parameter p = ComputeActInternalBf16Parameters(node, g.With(node), Preset());
  EXPECT_EQ(p.lut_off, 0u);
  EXPECT_EQ(p.data.size(), 256u);
}

TEST(ActInternalBf16Parameters, Rejections) {
  try {
    Internal({.op = ir::ActInternalOp::Sqrt, .approx = ir::ActApproxBf16Type::ReLU});
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: !(has_approx_lut && has_internal_lut) Can't have both an internal "
              "LUT Op with an approx LUT op");
  }
  try {
    // The shape 1 x 2 x 40 calls for 80 values and the constant has 79. The message has to name
    // both the node and the count found.
    Internal({.has_residual = true,
              .residual = Count(79),
              .residual_shape = ir::Shape({1, 2, 40}, ir::layout::NHW)});
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("ActInternal 'ai'"));
    EXPECT_THAT(e.what(), HasSubstr("79"));
  }
  Graph g;
  ir::ActInternal node{.input = T("in"), .residual = T("nowhere"), .output = T("ai")};
  node.has_residual = true;
  EXPECT_THROW(ComputeActInternalBf16Parameters(node, g.With(node), Preset()), std::out_of_range);
  EXPECT_THROW(Internal({.approx = ir::ActApproxBf16Type::HardTanh}), std::runtime_error);
}

TEST(GetLUTFromTypeDeath, ElementWiseOpsWithoutTable) {
  std::vector<bf16> a;
  std::vector<bf16> b;
  bf16 scale;
  bf16 zero_point;
  // Square is valid in a block, as NothingToStore shows, but asking for its table is a failed
  // check. A caller has to know that the op has a table before calling.
  EXPECT_CHECK_FAILURE(GetLUTFromType(ir::ActInternalOp::Square, a, b, scale, zero_point),
                       "Op type Square does not have LUT table or is not supported");
}

// ---- Type conversion ----

struct ConvertInputs {
  std::vector<float> scales;
  std::vector<float> zero_points;
  // The extent that the scale and zero-point tensors declare. It is separate from the length of
  // the vectors, so a test can declare more entries than the constants hold.
  int32_t scale_count = 1;
  ir::DataType input_type = ir::DataType::BrainFloat16;
  ir::DataType output_type = ir::DataType::Int8;
  // Selects the mode: NHW gives per-tensor conversion and NCHW per-channel.
  ir::Layout output_layout = ir::layout::NHW;
};

NodeParameter Convert(const ConvertInputs& s) {
  Graph g;
  g.Float("s", s.scales);
  g.Float("z", s.zero_points);
  // The number of extents has to match the layout: four for NCHW, three for NHW.
  const std::vector<int32_t> extents = s.output_layout == ir::layout::NCHW
                                           ? std::vector<int32_t>{1, 8, 4, 4}
                                           : std::vector<int32_t>{1, 4, 4};
  const ir::ConvertType node{
      .input = ir::Tensor{.type = s.input_type, .id = "in"},
      .scale = Shaped("s", {s.scale_count}, ir::layout::C, ir::DataType::Float32),
      .zero_point = Shaped("z", {s.scale_count}, ir::layout::C, ir::DataType::Float32),
      .output = Shaped("cv", extents, s.output_layout, s.output_type)};
  return ComputeConvertTypeParameters(node, g.With(node), Preset());
}

TEST(ConvertTypeParameters, PerTensorBf16FillsEveryLane) {
  const NodeParameter p = Convert({.scales = {0.5f}, .zero_points = {3.0f}});
  ASSERT_EQ(p.data.size(), 256u);
  EXPECT_EQ(p.offset, 0u);
  // Scale comes first in bf16: 0.5 is 0x3F00 in rows 0 and 1, and 3.0 is 0x4040 in rows 2 and 3.
  const Rows rows{p.data, 4};
  for (int c = 0; c < kC; ++c) {
    EXPECT_EQ(rows.At(0, 0, c), 0x00) << c;
    EXPECT_EQ(rows.At(0, 1, c), 0x3F) << c;
    EXPECT_EQ(rows.At(0, 2, c), 0x40) << c;
    EXPECT_EQ(rows.At(0, 3, c), 0x40) << c;
  }
}

TEST(ConvertTypeParameters, PerChannelBf16FillsItsEntriesOnly) {
  // The same values as above with a channel axis: the single entry fills lane 0 and the rest stay
  // zero, although the output has eight channels. The blob still takes a whole group.
  const NodeParameter p =
      Convert({.scales = {0.5f}, .zero_points = {3.0f}, .output_layout = ir::layout::NCHW});
  ASSERT_EQ(p.data.size(), 256u);
  const Rows rows{p.data, 4};
  EXPECT_EQ(rows.Word(0, 0, 0, 2), 0x3F00u);
  EXPECT_EQ(rows.Word(0, 2, 0, 2), 0x4040u);
  for (int r = 0; r < 4; ++r) {
    for (int c = 1; c < kC; ++c) EXPECT_EQ(rows.At(0, r, c), 0) << r << " " << c;
  }
}

std::vector<float> Ramp(size_t n, float first, float step) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = first + step * static_cast<float>(i);
  return values;
}

TEST(ConvertTypeParameters, Int32ToBf16ZeroPointFirstInFp32) {
  const ConvertInputs setup{.scales = Ramp(70, 0.5f, 0.125f),
                            .zero_points = Ramp(70, -3.0f, 1.0f),
                            .scale_count = 70,
                            .input_type = ir::DataType::Int32,
                            .output_type = ir::DataType::BrainFloat16,
                            .output_layout = ir::layout::NCHW};
  const NodeParameter p = Convert(setup);
  // 70 entries need two groups of eight rows: 2 * 8 * 64 = 1024 bytes. Entry 69 lands in group 1,
  // lane 5, so lanes 6 and up of that group are zero. The order is the reverse of the bf16 case:
  // zero point in rows 0 to 3, scale in 4 to 7.
  ASSERT_EQ(p.data.size(), 1024u);
  const Rows rows{p.data, 8};
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(rows.Word(i / kC, 0, i % kC, 4), test::FloatToBits(setup.zero_points[i])) << i;
    EXPECT_EQ(rows.Word(i / kC, 4, i % kC, 4), test::FloatToBits(setup.scales[i])) << i;
  }
  for (int r = 0; r < 8; ++r) {
    for (int c = 6; c < kC; ++c) EXPECT_EQ(rows.At(1, r, c), 0) << r << " " << c;
  }

  ConvertInputs per_tensor = setup;
  per_tensor.output_layout = ir::layout::NHW;
  const NodeParameter q = Convert(per_tensor);
  // The 70 declared entries still decide the number of groups, but only the first zero point and
  // scale are used, and they fill all 128 lanes.
  ASSERT_EQ(q.data.size(), 1024u);
  const Rows qrows{q.data, 8};
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(qrows.Word(i / kC, 0, i % kC, 4), test::FloatToBits(-3.0f)) << i;
    EXPECT_EQ(qrows.Word(i / kC, 4, i % kC, 4), test::FloatToBits(0.5f)) << i;
  }
}

TEST(ConvertTypeParameters, Rejections) {
  // Four entries are declared but the scale constant holds three, so reading the fourth throws.
  EXPECT_THROW(Convert({.scales = Ramp(3, 1, 1),
                        .zero_points = Ramp(4, 1, 1),
                        .scale_count = 4,
                        .output_layout = ir::layout::NCHW}),
               std::out_of_range);
  EXPECT_THROW(Convert({.scales = {}, .zero_points = {1.0f}}), std::out_of_range);

  Graph g;
  // One int32 and one float constant trade places between the two nodes below, so each of the two
  // type checks fails on its own.
  g.graph.operators.emplace_back(ir::Int32VecConstant{.values = {1}, .output = T("si")});
  g.Float("zf", {0.0f});
  const ir::ConvertType int_scale{
      .input = T("in"), .scale = T("si"), .zero_point = T("zf"), .output = T("cv")};
  try {
    ComputeConvertTypeParameters(int_scale, g.With(int_scale), Preset());
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    // The message contains the text of the checked expression, so renaming its variables also
    // changes what this test expects.
    EXPECT_THAT(e.what(), HasSubstr("Check failed: r.ops.at(n.scale.id).is<ir::FloatVecConstant>() "
                                    "ConvertType 'cv'"));
  }
  const ir::ConvertType int_zp{
      .input = T("in"), .scale = T("zf"), .zero_point = T("si"), .output = T("cv2")};
  try {
    ComputeConvertTypeParameters(int_zp, g.With(int_zp), Preset());
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Check failed: r.ops.at(n.zero_point.id).is<ir::FloatVecConstant>() "));
  }
  const ir::ConvertType missing{
      .input = T("in"), .scale = T("zf"), .zero_point = T("nowhere"), .output = T("cv3")};
  EXPECT_THROW(ComputeConvertTypeParameters(missing, g.With(missing), Preset()), std::out_of_range);
}

// ---- Transpose ----

TEST(TransposeParameters, PackedProgramOfTheRun) {
  const ir::Transpose node{.input = T("in"),
                           .dims = {{3, 0, 0}, {11, 0, 0}},
                           .perm = {1, 0},
                           .output = ir::Tensor{.type = ir::DataType::BrainFloat16, .id = "tr"}};
  const ReshaperParameter p = ComputeTransposeParameters(node, Preset());
  // The reference program is generated for elements of two bytes, the size of bf16. Its three
  // instructions of 64 bytes each give the 192 bytes expected below.
  const reshaper::PermutatorRun run =
      reshaper::CodeGeneratorFactory::Reshaper2D(node.dims, node.perm, 2);
  ASSERT_EQ(run.instrs.size(), 3u);
  EXPECT_EQ(p.data.size(), 192u);
  EXPECT_EQ(p.code_size, 192u);
  EXPECT_EQ(p.offset, 0u);
  ASSERT_EQ(p.runs.size(), 1u);
  EXPECT_EQ(p.runs[0].instrs, run.instrs);
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<int8_t> packed = run.instrs[i].Pack();
    // Pack() returns signed bytes. Copying them into uint8_t keeps the bit pattern, so -1 compares
    // as 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + 64 * i, p.data.begin() + 64 * (i + 1)),
              std::vector<uint8_t>(packed.begin(), packed.end()))
        << i;
  }
}

TEST(TransposeParameters, ElementSizeFromTheOutputType) {
  ir::Transpose node{.input = T("in"),
                     .dims = {{2, 0, 0}, {3, 0, 0}},
                     .perm = {1, 0},
                     .output = ir::Tensor{.type = ir::DataType::Int8, .id = "tr"}};
  const ReshaperParameter p = ComputeTransposeParameters(node, Preset());
  // An Int8 output means one-byte elements, so the expected program is generated with size 1
  // instead of 2.
  EXPECT_EQ(p.runs[0].instrs,
            reshaper::CodeGeneratorFactory::Reshaper2D(node.dims, node.perm, 1).instrs);
  EXPECT_EQ(p.code_size, 64u * p.runs[0].instrs.size());
}

// ---- bf16 upsampling ----

struct Entry {
  // lo and hi are the two source positions to blend, and weight is the bf16 share of hi: position
  // 0.25 gives lo 0, hi 1 and 0x3E80, which is 0.25.
  uint16_t lo;
  uint16_t hi;
  uint16_t weight;
};

// The index k runs through the height table first and then the width table. Each entry is four
// half-words, and every read also checks that the last one is zero. EXPECT is needed because
// gtest's ASSERT macros only work in functions returning void.
Entry EntryAt(const UpsamplingParameter& p, size_t k) {
  const auto half = [&](size_t b) {
    return static_cast<uint16_t>(p.data.at(8 * k + b) | (p.data.at(8 * k + b + 1) << 8));
  };
  EXPECT_EQ(half(6), 0u) << "entry " << k;
  return {half(0), half(2), half(4)};
}

UpsamplingParameter Upsample(int in_h, int in_w, int out_h, int out_w, const std::string& method,
                             const std::string& coord_mode) {
  const ir::UpsamplingFp node{.input = Shaped("in", {1, kC, in_h, in_w}, ir::layout::NCHW),
                              .method = method,
                              .coord_mode = coord_mode,
                              .output = Shaped("up", {1, kC, out_h, out_w}, ir::layout::NCHW)};
  Graph g;
  return ComputeUpsamplingBf16Parameters(node, g.With(node), Preset());
}

void ExpectEntry(const UpsamplingParameter& p, size_t k, Entry expected) {
  const Entry e = EntryAt(p, k);
  EXPECT_EQ(e.lo, expected.lo) << "entry " << k;
  EXPECT_EQ(e.hi, expected.hi) << "entry " << k;
  EXPECT_EQ(e.weight, expected.weight) << "entry " << k;
}

TEST(UpsamplingBf16Parameters, TablesPaddedToAnEighthOfTheLanes) {
  const UpsamplingParameter p = Upsample(2, 3, 3, 5, "bilinear", "asymmetric");
  // Each table is padded to 64 / 8 = 8 entries of 8 bytes, so the width table starts at byte 64.
  // Three height entries end at byte 24 and five width entries at 64 + 40 = 104, with zeros after
  // both.
  ASSERT_EQ(p.data.size(), 128u);
  EXPECT_EQ(p.entry_size, 8);
  EXPECT_EQ(p.height_entries, 8);
  EXPECT_EQ(p.width_entries, 8);
  for (size_t b = 24; b < 64; ++b) EXPECT_EQ(p.data[b], 0) << b;
  for (size_t b = 104; b < 128; ++b) EXPECT_EQ(p.data[b], 0) << b;
  ExpectEntry(p, 8 + 4, {2, 2, Bf16Bits(0.4f)});  // column 4: s = 4 * 0.6 = 2.4 (float)
}

TEST(UpsamplingBf16Parameters, HalfPixelDoubling) {
  const UpsamplingParameter bilinear = Upsample(4, 4, 8, 8, "bilinear", "half_pixel");
  // The position is (k + 0.5) * 4 / 8 - 0.5. The weight is taken before clamping: -0.25 - (-1) =
  // 0.75. Both positions then read 0, so the blend is unaffected.
  ExpectEntry(bilinear, 0, {0, 0, 0x3F40});  // s = -0.25: lo -1 and hi 0 clamp to 0; 0.75
  ExpectEntry(bilinear, 1, {0, 1, 0x3E80});  // s = 0.25
  ExpectEntry(bilinear, 7, {3, 3, 0x3E80});  // s = 3.25: hi 4 clamps to 3; 0.25
  // Eight height entries fill their table without padding, so the width table starts at entry 8.
  ExpectEntry(bilinear, 8 + 7, {3, 3, 0x3E80});
  const UpsamplingParameter nearest = Upsample(4, 4, 8, 8, "nearest_neighbor", "half_pixel");
  // Nearest mode uses the same layout with a weight of 0 or 1. Position -0.25 rounds to 0, which
  // is hi before clamping, hence 1.0; position 0.25 rounds to lo, hence 0.
  ExpectEntry(nearest, 0, {0, 0, 0x3F80});
  ExpectEntry(nearest, 1, {0, 1, 0x0000});
}

TEST(UpsamplingBf16Parameters, ExactHalfRoundsDown) {
  const UpsamplingParameter p = Upsample(4, 4, 8, 8, "nearest_neighbor", "asymmetric");
  // Asymmetric mode puts output 1 at 1 * 0.5 = 0.5. The tie goes to lo, so the weight is 0; linear
  // mode below keeps the fraction 0.5, 0x3F00.
  ExpectEntry(p, 1, {0, 1, 0x0000});
  const UpsamplingParameter linear = Upsample(4, 4, 8, 8, "linear", "asymmetric");
  ExpectEntry(linear, 1, {0, 1, 0x3F00});
}

TEST(UpsamplingBf16Parameters, AlignCorners) {
  // The position is k * (in - 1) / (out - 1), so the three rows read 0, 0.5 and 1. At 1, hi would
  // be 2 and clamps to 1. The width of 1 would make the divisor zero and needs its own case.
  const UpsamplingParameter p = Upsample(2, 2, 3, 1, "bilinear", "align_corners");
  ExpectEntry(p, 0, {0, 0, 0});
  ExpectEntry(p, 1, {0, 1, 0x3F00});
  ExpectEntry(p, 2, {1, 1, 0});
  // An output extent of 1 reads source position 0.
  ExpectEntry(p, 8, {0, 0, 0});
}

TEST(UpsamplingBf16Parameters, SingleSourcePosition) {
  const UpsamplingParameter p = Upsample(1, 1, 4, 4, "bilinear", "half_pixel");
  // Both positions clamp to 0 for every output. The weight is not checked, since it cannot change
  // a blend of a value with itself.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(EntryAt(p, k).lo, 0u) << k;
    EXPECT_EQ(EntryAt(p, k).hi, 0u) << k;
  }
}

TEST(UpsamplingBf16Parameters, UnknownMethod) {
  try {
    Upsample(2, 2, 4, 4, "cubic", "half_pixel");
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown upsampling method: cubic");
  }
  // The method name is only examined while entries are computed. With both output extents zero
  // there are none, so even an unknown name passes.
  EXPECT_NO_THROW(Upsample(2, 2, 0, 0, "cubic", "half_pixel"));
}

}  // namespace
}  // namespace nyra::compile::parameter
