// Integer max pooling, concatenation and upsampling: the documented values, the checks and the
// bind-time refusals.
#include "interpreter/integer_cnn_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "interpreter/concatenate_ops.h"
#include "interpreter/execute_util.h"
#include "qtz_op_rig.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::OpRig;
using Values = std::vector<std::int64_t>;

// Impl is named by the caller and N is deduced from the node. The rig must be the one in which the
// node's tensors were created, since the output is read back from it.
template <typename Impl, typename N>
Values Evaluate(OpRig& rig, const N& node) {
  rig.Bind<Impl>(node)->Evaluate();
  return rig.Values(node.output);
}

// Expects binding `node` to throw std::runtime_error holding every text of `texts`.
template <typename Impl, typename N>
void ExpectRefused(OpRig& rig, const N& node, const std::vector<std::string>& texts) {
  // Only binds, so a check that fires during evaluation does not count as a refusal and ends in
  // the failure below.
  try {
    rig.Bind<Impl>(node);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    for (const std::string& text : texts) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// ---- Max pooling ----

ir::MaxPool2d Pool(OpRig& rig, DataType type, const Values& input, ir::Padding padding,
                   std::vector<std::int32_t> out_extents, int kernel_h = 2) {
  // The input is always one 2x2 plane, with kernel width 2 and stride 2. The output extents are
  // the caller's choice and are not derived from the padding, which lets tests ask for extra
  // windows or mismatched channels.
  ir::MaxPool2d node;
  node.input = rig.Data("in", type, {1, 1, 2, 2}, input);
  node.kernel_h = kernel_h;
  node.kernel_w = 2;
  node.strides = {2, 2};
  node.padding = padding;
  node.output = rig.Zeros("pool", type, std::move(out_extents));
  return node;
}

TEST(MaxPool2dQtzImpl, TakesTheWindowMaximum) {
  OpRig rig;
  // One window covers the whole plane. The negative inputs show that the comparison is signed:
  // read as unsigned bytes, -1 would be 255 and beat 7.
  EXPECT_EQ(Evaluate<MaxPool2dQtzImpl>(
                rig, Pool(rig, DataType::Int8, {-5, 3, 7, -1}, {0, 0, 0, 0}, {1, 1, 1, 1})),
            (Values{7}));
}

TEST(MaxPool2dQtzImpl, SkipsWindowPositionsOutsideTheInput) {
  OpRig rig;
  // One row of padding on top and one column on the left shift the windows so that each holds a
  // single input element: the first covers rows and columns -1 to 0, the last 1 to 2. The result
  // is the input itself.
  EXPECT_EQ(Evaluate<MaxPool2dQtzImpl>(
                rig, Pool(rig, DataType::Int8, {-5, 3, 7, -1}, {1, 0, 1, 0}, {1, 1, 2, 2})),
            (Values{-5, 3, 7, -1}));
}

TEST(MaxPool2dQtzImpl, EmptyKernelGivesTheTypeMinimum) {
  for (const DataType type : {DataType::Int8, DataType::UInt8}) {
    OpRig rig;
    // A kernel of height 0 visits no element, so the starting value of the maximum comes through.
    // The inputs are all above that minimum and could not be mistaken for it.
    const Values expected(4, type == DataType::Int8 ? -128 : 0);
    EXPECT_EQ(Evaluate<MaxPool2dQtzImpl>(
                  rig, Pool(rig, type, {5, 3, 7, 1}, {1, 0, 1, 0}, {1, 1, 2, 2}, /*kernel_h=*/0)),
              expected);
  }
}

TEST(MaxPool2dQtzImpl, RefusesAnOutputWithMoreChannelsThanItsInput) {
  OpRig rig;
  // The single input plane cannot supply a second output channel. The message puts the output's
  // count first.
  ExpectRefused<MaxPool2dQtzImpl>(
      rig, Pool(rig, DataType::Int8, {1, 2, 3, 4}, {0, 0, 0, 0}, {1, 2, 1, 1}),
      {"MaxPool2d pool: ", "output channels <= input channels (2 vs. 1)"});
}

// Pools of more elements than the walk fills on one thread, on a team of four, against every
// window's maximum: each type, padding on every side, a batch of two, a 3x3 window at stride 2
// (overlapping windows), 2x2 at stride 2, 3x3 at stride 1, 3x3 at stride 3 and 4x4 at stride 2
// with a left padding of three.
TEST(MaxPool2dQtzImpl, LargePoolsOnTheTeamTakeEveryWindowMaximum) {
  struct Type {
    DataType type;
    std::int64_t low, high;
  };
  // The int32 limits are computed in int64 because shifting a 32-bit 1 by 31 places and negating
  // it would not stay within int.
  const Type types[] = {{DataType::Int8, -128, 127},
                        {DataType::UInt8, 0, 255},
                        {DataType::Int32, -(std::int64_t{1} << 31), (std::int64_t{1} << 31) - 1}};
  struct Geometry {
    int kernel, stride;
    ir::Padding padding;
  };
  // Padding is listed as top, bottom, left, right. Each pad is smaller than its kernel, so every
  // window still touches at least one input element.
  const Geometry geometries[] = {{3, 2, {1, 1, 1, 1}},
                                 {2, 2, {0, 1, 1, 0}},
                                 {3, 1, {1, 1, 1, 1}},
                                 {3, 3, {2, 2, 2, 2}},
                                 {4, 2, {1, 2, 3, 0}}};
  const int batch = 2, channels = 16, height = 143, width = 129;
  // Held in a named local so that the team lasts for the whole test; an unnamed temporary would be
  // gone after this statement.
  const threads::TeamScope team(4);
  std::mt19937 rng(5);
  for (const Type& t : types) {
    // The distribution runs on int64 for all three types, as the standard does not allow 8-bit
    // types as its parameter.
    std::uniform_int_distribution<std::int64_t> value(t.low, t.high);
    Values input(static_cast<std::size_t>(batch) * channels * height * width);
    for (auto& v : input) v = value(rng);
    for (const Geometry& g : geometries) {
      const ir::Padding& pad = g.padding;
      // The division rounds down, dropping a last window that does not fit. For kernel 3, stride 3
      // and padding 2 the height is (143 + 4 - 3) / 3 + 1 = 49 and the width (129 + 4 - 3) / 3 + 1
      // = 44.
      const int oh = (height + pad.t + pad.b - g.kernel) / g.stride + 1;
      const int ow = (width + pad.l + pad.r - g.kernel) / g.stride + 1;
      // Guards the purpose of the test: below the threshold the walk would stay on one thread. The
      // smallest output here has 2 * 16 * 49 * 44 = 68992 elements, so shrinking the extents or
      // raising the threshold can trip this.
      ASSERT_GE(std::int64_t{batch} * channels * oh * ow, kParallelWalkThreshold);
      OpRig rig;
      ir::MaxPool2d node;
      node.input = rig.Data("in", t.type, {batch, channels, height, width}, input);
      node.kernel_h = g.kernel;
      node.kernel_w = g.kernel;
      node.strides = {g.stride, g.stride};
      node.padding = pad;
      node.output = rig.Zeros("pool", t.type, {batch, channels, oh, ow});
      const Values got = Evaluate<MaxPool2dQtzImpl>(rig, node);
      std::size_t at = 0;
      // Batch and channel are merged into one plane index, and the output position advances with
      // the innermost loop, which matches the row-major order of the values read back.
      for (int plane = 0; plane < batch * channels; ++plane) {
        for (int y = 0; y < oh; ++y) {
          for (int x = 0; x < ow; ++x, ++at) {
            std::int64_t want = t.low;
            // Recomputes the window from its definition. At stride 2 with one row of padding, y =
            // 0 covers rows -1 to 1 for a 3x3 kernel.
            for (int i = y * g.stride - pad.t; i < y * g.stride - pad.t + g.kernel; ++i) {
              for (int j = x * g.stride - pad.l; j < x * g.stride - pad.l + g.kernel; ++j) {
                // Has to come before the indexing below: a negative i or j would wrap to a huge
                // number in the unsigned index.
                if (i < 0 || i >= height || j < 0 || j >= width) continue;
                want = std::max(want,
                                input[(static_cast<std::size_t>(plane) * height + i) * width + j]);
              }
            }
            // Stops at the first mismatch, as a broken pool could otherwise report many thousands
            // of elements.
            ASSERT_EQ(got[at], want) << "plane " << plane << " (" << y << ", " << x << ")";
          }
        }
      }
    }
  }
}

// ---- Concatenation ----

// Input k holds 100 * k + its flat index.
ir::Concatenate Cat(OpRig& rig, const std::vector<std::vector<std::int32_t>>& inputs,
                    std::vector<std::int32_t> out_extents, DataType type = DataType::Int8) {
  // Input 1 starts at 50. The inputs built here have at most 48 elements each, so no value occurs
  // in two inputs, and the largest, 50 + 47 = 97, still fits int8. Larger or additional inputs
  // could break either property.
  ir::Concatenate node;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::int64_t count = 1;
    for (const std::int32_t e : inputs[k]) count *= e;
    Values values;
    for (std::int64_t i = 0; i < count; ++i)
      values.push_back(static_cast<std::int64_t>(k) * 50 + i);
    node.inputs.push_back(rig.Data("in" + std::to_string(k), type, inputs[k], values));
  }
  node.axis = 3;  // not read
  node.output = rig.Zeros("cat", type, std::move(out_extents));
  return node;
}

TEST(ConcatenateImpl, StacksChannelsBatchByBatch) {
  for (const int batches : {1, 2}) {
    OpRig rig;
    // The depths 2 and 3 add up to the output's 5 in dimension 1, although the node's axis says 3.
    const ir::Concatenate node =
        Cat(rig, {{batches, 2, 2, 2}, {batches, 3, 2, 2}}, {batches, 5, 2, 2});
    Values expected;
    // Each batch takes its slice of every input before the next batch starts. For two batches the
    // second part is 8 to 15 from input 0, then 62 to 73 from input 1. Copying each input whole
    // would pass with one batch and fail with two.
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < 8; ++i) expected.push_back(b * 8 + i);         // input 0: 2 planes
      for (int i = 0; i < 12; ++i) expected.push_back(50 + b * 12 + i);  // input 1: 3 planes
    }
    EXPECT_EQ(Evaluate<ConcatenateImpl>(rig, node), expected) << batches;
  }
}

TEST(ConcatenateImpl, CopiesUint8ValuesUnchanged) {
  OpRig rig;
  const ir::Concatenate node =
      Cat(rig, {{1, 1, 1, 2}, {1, 1, 1, 2}}, {1, 2, 1, 2}, DataType::UInt8);
  EXPECT_EQ(Evaluate<ConcatenateImpl>(rig, node), (Values{0, 1, 50, 51}));
}

TEST(ConcatenateImpl, RefusesNoInputsAndOtherBatches) {
  OpRig rig;
  ExpectRefused<ConcatenateImpl>(rig, Cat(rig, {}, {1, 1, 1, 1}),
                                 {"Concatenate cat has no inputs"});
  // The batch is compared with the output's, not with that of the first input. The name in1 comes
  // from the numbering in Cat.
  ExpectRefused<ConcatenateImpl>(rig, Cat(rig, {{1, 1, 2, 2}, {2, 1, 2, 2}}, {1, 2, 2, 2}),
                                 {"Concatenate cat: input in1 has batch 2, the output 1"});
}

// ---- Upsampling ----

ir::Upsampling Resample(OpRig& rig, const Values& input, std::vector<std::int32_t> in_extents,
                        std::vector<std::int32_t> out_extents, const std::string& method,
                        const std::string& coord_mode, DataType type = DataType::UInt8) {
  // The expected values of the tests are plain interpolations of the stored integers, for example
  // 15 halfway between 10 and 20, so the zero point of 7 and the scale must not shift them.
  ir::Upsampling node;
  node.input = rig.Data("in", type, std::move(in_extents), input);
  node.input_scale = rig.Float("in_scale", 0.1f);
  node.input_zero_point = rig.Int32("in_zp", 7);
  node.method = method;
  node.coord_mode = coord_mode;
  node.output = rig.Zeros("up", type, std::move(out_extents));
  return node;
}

TEST(UpsamplingImpl, ResamplesByMethodAndCoordinateMode) {
  struct Case {
    const char* method;
    const char* coord_mode;
    Values expected;
  };
  // Width 2 grows to 4, a step of 0.5. Asymmetric coordinates are 0, 0.5, 1 and 1.5: nearest
  // rounds them down, and bilinear has no right neighbour at 1.5 and stays at 20. Half-pixel
  // coordinates are -0.25, 0.25, 0.75 and 1.25: the ends are held to 10 and 20, while 12.5 and
  // 17.5 round up to 13 and 18.
  const Case cases[] = {
      {"nearest_neighbor", "asymmetric", {10, 10, 20, 20}},
      {"bilinear", "asymmetric", {10, 15, 20, 20}},
      {"linear", "asymmetric", {10, 15, 20, 20}},
      {"bilinear", "half_pixel", {10, 13, 18, 20}},
  };
  for (const Case& c : cases) {
    for (const DataType type : {DataType::UInt8, DataType::Int8}) {
      OpRig rig;
      const ir::Upsampling node =
          Resample(rig, {10, 20}, {1, 1, 1, 2}, {1, 1, 1, 4}, c.method, c.coord_mode, type);
      EXPECT_EQ(Evaluate<UpsamplingImpl>(rig, node), c.expected) << c.method << " " << c.coord_mode;
    }
  }
}

TEST(UpsamplingImpl, AlignCornersKeepsBothEnds) {
  OpRig rig;
  // The step is (2 - 1) / (3 - 1) = 0.5, so the columns sit at 0, 0.5 and 1 and both source ends
  // are hit exactly. The two rows map onto themselves.
  const ir::Upsampling node =
      Resample(rig, {10, 20, 10, 20}, {1, 1, 2, 2}, {1, 1, 2, 3}, "bilinear", "align_corners");
  EXPECT_EQ(Evaluate<UpsamplingImpl>(rig, node), (Values{10, 15, 20, 10, 15, 20}));
}

TEST(UpsamplingImpl, AlignCornersWithOneOutputRowReadsTheFirstSourceRow) {
  OpRig rig;
  // The usual step divides by the output extent minus one, which is 0 for a single row. The
  // expected values come from the first row alone; across, the step is (3 - 1) / (5 - 1) = 0.5.
  const ir::Upsampling node = Resample(rig, {10, 20, 30, 40, 50, 60}, {1, 1, 2, 3}, {1, 1, 1, 5},
                                       "bilinear", "align_corners");
  EXPECT_EQ(Evaluate<UpsamplingImpl>(rig, node), (Values{10, 15, 20, 25, 30}));
  OpRig single;
  // Here both axes have a single output position, so the top left element is expected.
  const ir::Upsampling one = Resample(single, {10, 20, 30, 40}, {1, 1, 2, 2}, {1, 1, 1, 1},
                                      "nearest_neighbor", "align_corners");
  EXPECT_EQ(Evaluate<UpsamplingImpl>(single, one), (Values{10}));
}

TEST(UpsamplingImpl, UnknownMethodThrowsBeforeWriting) {
  OpRig rig;
  const ir::Upsampling node =
      Resample(rig, {10, 20}, {1, 1, 1, 2}, {1, 1, 1, 4}, "cubic", "asymmetric");
  // Binding accepts the unknown method; the exception comes from Evaluate.
  auto op = rig.Bind<UpsamplingImpl>(node);
  auto* out = static_cast<std::uint8_t*>(rig.Pointer(node.output));
  // The output starts as zeros, so it is filled with a value that is neither 0 nor one of the
  // inputs. A write made before the throw would then show up in the final comparison.
  std::fill(out, out + 4, std::uint8_t{77});
  try {
    op->Evaluate();
    ADD_FAILURE() << "not thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown upsampling method: cubic");
  }
  EXPECT_EQ(rig.Values(node.output), (Values{77, 77, 77, 77}));
}

TEST(UpsamplingImpl, RefusesAnOutputBeyondTheInput) {
  OpRig rig;
  ExpectRefused<UpsamplingImpl>(
      rig, Resample(rig, {1, 2}, {1, 1, 1, 2}, {2, 1, 1, 4}, "bilinear", "asymmetric"),
      {"Upsampling up: ", "output batches <= input batches (2 vs. 1)"});
  OpRig empty;
  // A source height of 0 leaves no row to read for the two rows of output asked for, and the empty
  // value list matches that extent.
  ExpectRefused<UpsamplingImpl>(
      empty, Resample(empty, {}, {1, 1, 0, 2}, {1, 1, 2, 4}, "bilinear", "asymmetric"),
      {"Upsampling up: input in has nothing to resample"});
}

// ---- Fatal checks ----

class IntegerCnnDeathTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so each death test starts its child process in the same
  // style.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IntegerCnnDeathTest, ConcatenationChannelsMustAddUp) {
  OpRig rig;
  // The inputs bring 2 + 3 = 5 channels for an output of 6. Binding lets this pass and the sum is
  // checked on evaluation. The expected text is a regular expression, hence the escaped
  // parentheses.
  const ir::Concatenate node = Cat(rig, {{1, 2, 4, 4}, {1, 3, 4, 4}}, {1, 6, 4, 4});
  auto op = rig.Bind<ConcatenateImpl>(node);
  EXPECT_CHECK_FAILURE(op->Evaluate(),
                       "Check failed: expected_depth == out_shape.shape.at\\(1\\) \\(5 vs. 6\\)");
}

TEST_F(IntegerCnnDeathTest, ConcatenationHeightsMustAgree) {
  OpRig rig;
  // The channels do add up, 1 + 1 = 2, so the height of 3 against the first input's 4 is the one
  // thing wrong.
  const ir::Concatenate node = Cat(rig, {{1, 1, 4, 4}, {1, 1, 3, 4}}, {1, 2, 4, 4});
  auto op = rig.Bind<ConcatenateImpl>(node);
  EXPECT_CHECK_FAILURE(op->Evaluate(),
                       "Check failed: input.shape.shape.at\\(2\\) == first_shape.shape.at\\(2\\)");
}

TEST_F(IntegerCnnDeathTest, RanksMustBe4) {
  OpRig rig;
  ir::Upsampling up = Resample(rig, {10, 20}, {1, 1, 1, 2}, {1, 1, 1, 4}, "bilinear", "asymmetric");
  // The shape is replaced after the tensor was created. The element count stays at 2, so only the
  // rank differs from a valid node.
  up.input.shape = ir::Shape({1, 2}, ir::Layout{'H', 'W'});
  auto op = rig.Bind<UpsamplingImpl>(up);
  EXPECT_CHECK_FAILURE(op->Evaluate(), "Only valid for 4D tensors");
  ir::Upsampling up_out =
      Resample(rig, {10, 20}, {1, 1, 1, 2}, {1, 1, 1, 4}, "bilinear", "asymmetric");
  // The input keeps rank 4 here, so evaluation gets past the input's rank check and reaches the
  // one on the output.
  up_out.output.shape = ir::Shape({1, 4}, ir::Layout{'H', 'W'});
  auto op_out = rig.Bind<UpsamplingImpl>(up_out);
  EXPECT_CHECK_FAILURE(op_out->Evaluate(), "Only 4 dim output supported");
  ir::MaxPool2d pool = Pool(rig, DataType::Int8, {1, 2, 3, 4}, {0, 0, 0, 0}, {1, 1, 1, 1});
  pool.input.shape = ir::Shape({4}, ir::Layout{'C'});
  auto op_pool = rig.Bind<MaxPool2dQtzImpl>(pool);
  EXPECT_CHECK_FAILURE(op_pool->Evaluate(), "Only valid for 4D tensors");
}

}  // namespace
}  // namespace nyra::execute::interpreter
