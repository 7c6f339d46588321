// Sub-kernel plans of small-channel convolutions (candidate order, covering and records) and
// the column ranges of width-dilated depthwise kernels.
#include "base/small_channels_params_base.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Plan = SmallChannelsParametersBase;

// Formats shapes as height x width, so a mismatch in the long candidate lists prints as readable
// text.
std::string Shapes(const std::vector<Plan::Rect>& shapes) {
  std::string text;
  for (const auto& r : shapes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.height) + "x" + std::to_string(r.width);
  }
  return text;
}

// Candidates run from the largest tap count down to 2. Square shapes appear twice, and the order
// among shapes of equal area is irregular but significant, because covering a kernel depends on
// which fitting shape comes first.
TEST(SmallChannelsCandidates, OrderForTheBuiltInTapCounts) {
  EXPECT_EQ(Shapes(Plan::CandidateShapes(4)), "1x4, 4x1, 2x2, 2x2, 1x3, 3x1, 1x2, 2x1");
  EXPECT_EQ(Shapes(Plan::CandidateShapes(8)),
            "4x2, 2x4, 8x1, 1x8, 1x7, 7x1, 1x6, 6x1, 2x3, 3x2, 1x5, 5x1, 4x1, 1x4, 2x2, 2x2, "
            "3x1, 1x3, 1x2, 2x1");
  EXPECT_EQ(Shapes(Plan::CandidateShapes(16)),
            "8x2, 2x8, 16x1, 1x16, 4x4, 4x4, 1x15, 5x3, 3x5, 15x1, 2x7, 7x2, 14x1, 1x14, 13x1, "
            "1x13, 3x4, 2x6, 6x2, 4x3, 12x1, 1x12, 11x1, 1x11, 10x1, 1x10, 5x2, 2x5, 9x1, 1x9, "
            "3x3, 3x3, 8x1, 1x8, 2x4, 4x2, 7x1, 1x7, 3x2, 2x3, 1x6, 6x1, 5x1, 1x5, 4x1, 1x4, "
            "2x2, 2x2, 3x1, 1x3, 1x2, 2x1");
  // One-tap shapes are never listed, so a limit of 1 leaves nothing. The 1x1 kernel below
  // nevertheless gets a 1x1 sub-kernel.
  EXPECT_TRUE(Plan::CandidateShapes(1).empty());
}

// (height, width, row, col) of each sub-kernel in id order.
using Rects = std::vector<std::tuple<int, int, int, int>>;

// Returns the rectangles and checks the bookkeeping on the way: keys count up from 0 without gaps,
// last_row and last_col are inclusive, and weights start at key * accmem_ch. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value.
Rects SubKernels(const Plan& plan) {
  Rects rects;
  int expected_key = 0;
  for (const auto& [key, sk] : plan.sub_kernels) {
    EXPECT_EQ(key, expected_key++);
    EXPECT_EQ(sk.last_row, sk.row + sk.height - 1);
    EXPECT_EQ(sk.last_col, sk.col + sk.width - 1);
    EXPECT_EQ(sk.weight_offset, key * plan.accmem_ch);
    rects.emplace_back(sk.height, sk.width, sk.row, sk.col);
  }
  EXPECT_EQ(static_cast<int>(rects.size()), plan.num_sub_kernels);
  return rects;
}

struct CoverCase {
  int kh, kw, accmem, data_row_merge;
  Rects expected;
};

// The expected covers follow from taking, at the first uncovered tap in row order, the first
// candidate that fits. For 7x7, 4x2 fits three times; at column 6 only 7x1 does. Then 2x4 starts
// at (4, 0), 3x2 at (4, 4), and 1x4 fills what is left of row 6.
TEST(SmallChannelsPlan, CoversKernelsAsDocumented) {
  const CoverCase cases[] = {
      {3, 3, 64, 8, {{2, 3, 0, 0}, {1, 3, 2, 0}}},
      {7,
       7,
       64,
       8,
       {{4, 2, 0, 0},
        {4, 2, 0, 2},
        {4, 2, 0, 4},
        {7, 1, 0, 6},
        {2, 4, 4, 0},
        {3, 2, 4, 4},
        {1, 4, 6, 0}}},
      {5, 5, 64, 8, {{4, 2, 0, 0}, {4, 2, 0, 2}, {5, 1, 0, 4}, {1, 4, 4, 0}}},
      {3, 3, 64, 16, {{2, 2, 0, 0}, {3, 1, 0, 2}, {1, 2, 2, 0}}},
      {3, 3, 64, 4, {{3, 3, 0, 0}}},
      {1, 1, 64, 8, {{1, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    const Plan plan(c.kh, c.kw, 0, 64, 64, 64, c.accmem, c.data_row_merge);
    EXPECT_EQ(SubKernels(plan), c.expected) << c.kh << "x" << c.kw << " A=" << plan.max_taps;
    // Every tap belongs to exactly the sub-kernel whose rectangle holds it.
    for (int r = 0; r < c.kh; ++r) {
      for (int col = 0; col < c.kw; ++col) {
        // The map stores sub-kernel id plus 1. A tap left at 0 would look up key -1 and make at()
        // throw.
        const auto& sk = plan.sub_kernels.at(plan.tap_map[r][col] - 1);
        EXPECT_TRUE(r >= sk.row && r <= sk.last_row && col >= sk.col && col <= sk.last_col);
      }
    }
  }
}

TEST(SmallChannelsPlan, RecordsTheLayoutFigures) {
  const Plan plan(3, 3, 0, 64, 64, 64, 64, 8);
  EXPECT_EQ(plan.max_taps, 8);
  EXPECT_EQ(plan.num_sub_kernels, 2);
  // Equals 2 sub-kernels * 64 * 64.
  EXPECT_EQ(plan.weight_count, 8192);
  EXPECT_EQ(plan.sub_kernels.at(1).weight_offset, 64);
  EXPECT_EQ(plan.free_merge, 8);
  const Plan bf16_plan(3, 3, 2, 3, 16, 32, 64, 8);
  // 64 accumulator lanes over 32 data lanes give 2.
  EXPECT_EQ(bf16_plan.acc_per_data, 2);
  EXPECT_EQ(bf16_plan.free_merge, 6);
  EXPECT_EQ(bf16_plan.weight_count, 0);  // fewer channels than one block
}

TEST(SmallChannelsPlanDeathTest, RejectsMoreDataLanesThanAccumulatorLanes) {
  EXPECT_CHECK_FAILURE(Plan(3, 3, 0, 3, 64, 64, 32, 8), "datamem_ch <= accmem_ch");
  // 24 is below 64 and so passes the first check, but 64 % 24 leaves 16.
  EXPECT_CHECK_FAILURE(Plan(3, 3, 0, 3, 64, 24, 64, 8), "accmem_ch % datamem_ch == 0");
  EXPECT_CHECK_FAILURE(Plan(3, 3, 0, 3, 64, 32, 64, 0), "data_row_merge > 0");
}

using Ranges = std::vector<std::pair<int, int>>;

struct DilationCase {
  int rows, kernel_w, dilation, span;
  // Both lists hold (start column, width) pairs for a single row, and the same lists are expected
  // for each row.
  Ranges source;
  Ranges packed;
  int packed_width;
  int num_chunks;
};

// With 3 taps and dilation 2 the taps sit at columns 0, 2 and 4. A span of 3 covers the first two
// as {0, 3}, leaving {4, 1}. Packing closes the gap, so the second range moves to column 3 and the
// width is 4; 3 rows of 2 ranges make 6 chunks. With dilation 3 a span reaches only one tap, so
// ranges shrink to width 1.
TEST(DepthwiseDilationPlan, CutsSpreadRowsIntoRanges) {
  const DilationCase cases[] = {
      {3, 3, 2, 3, {{0, 3}, {4, 1}}, {{0, 3}, {3, 1}}, 4, 6},
      {3, 5, 2, 3, {{0, 3}, {4, 3}, {8, 1}}, {{0, 3}, {3, 3}, {6, 1}}, 7, 9},
      {3, 3, 3, 3, {{0, 1}, {3, 1}, {6, 1}}, {{0, 1}, {1, 1}, {2, 1}}, 3, 9},
      {3, 2, 2, 3, {{0, 3}}, {{0, 3}}, 3, 3},
      // Span 1: one tap per range, at columns 0, d, 2d, ...
      {3, 3, 2, 1, {{0, 1}, {2, 1}, {4, 1}}, {{0, 1}, {1, 1}, {2, 1}}, 3, 9},
      {2, 4, 3, 1, {{0, 1}, {3, 1}, {6, 1}, {9, 1}}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 8},
      {1, 3, 1, 1, {{0, 1}, {1, 1}, {2, 1}}, {{0, 1}, {1, 1}, {2, 1}}, 3, 3},
  };
  for (const auto& c : cases) {
    const DepthwiseConvDilationParameters plan(c.rows, c.kernel_w, c.dilation, c.span);
    SCOPED_TRACE(::testing::Message() << "rows " << c.rows << " kernel_w " << c.kernel_w
                                      << " dilation " << c.dilation << " span " << c.span);
    // Stops here on a wrong row count, since the loop below indexes both vectors.
    ASSERT_EQ(plan.source_ranges.size(), static_cast<size_t>(c.rows));
    ASSERT_EQ(plan.packed_ranges.size(), static_cast<size_t>(c.rows));
    for (int r = 0; r < c.rows; ++r) {
      EXPECT_EQ(plan.source_ranges[r], c.source) << "row " << r;
      EXPECT_EQ(plan.packed_ranges[r], c.packed) << "row " << r;
    }
    EXPECT_EQ(plan.packed_width, c.packed_width);
    EXPECT_EQ(plan.num_chunks, c.num_chunks);
  }
}

TEST(DepthwiseDilationPlanDeathTest, NeedsRowsAndDilation) {
  EXPECT_CHECK_FAILURE(DepthwiseConvDilationParameters(0, 3, 2, 3), "rows >= 1");
  EXPECT_CHECK_FAILURE(DepthwiseConvDilationParameters(3, 3, 0, 3), "dilation >= 1");
}

}  // namespace
