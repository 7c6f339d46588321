// Tests of the reference transpose.
#include "reshaper/reshaper.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "reshaper/permutator.h"

namespace nyra::reshaper {
namespace {

using Axes = std::vector<ir::TransposeAxisData>;

TEST(ReshaperImpl, IdentityCopiesTheInput) {
  std::vector<int16_t> in(2 * 3 * 4);
  std::iota(in.begin(), in.end(), 100);
  std::vector<int16_t> out(in.size(), -1);
  // Each axis is {extent, pad_before, pad_after}, perm[i] names the input axis that becomes output
  // axis i, and the last argument is the element size in bytes.
  ReshaperImpl(out.data(), in.data(), {{2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, {0, 1, 2}, 2);
  EXPECT_EQ(out, in);
}

TEST(ReshaperImpl, TransposesAMatrix) {
  const std::vector<int8_t> in = {1, 2, 3, 4, 5, 6};  // 2 x 3
  std::vector<int8_t> out(6, -1);
  ReshaperImpl(out.data(), in.data(), {{2, 0, 0}, {3, 0, 0}}, {1, 0}, 1);
  EXPECT_EQ(out, (std::vector<int8_t>{1, 4, 2, 5, 3, 6}));
}

TEST(ReshaperImpl, PadsBeforeTheData) {
  const std::vector<int8_t> in = {1, 2, 3, 4, 5, 6};
  std::vector<int8_t> out(8, -1);
  // The padding belongs to input axis 1, which perm makes the output's row axis. It therefore adds
  // a full row of two zeros, not a column.
  ReshaperImpl(out.data(), in.data(), {{2, 0, 0}, {3, 1, 0}}, {1, 0}, 1);
  EXPECT_EQ(out, (std::vector<int8_t>{0, 0, 1, 4, 2, 5, 3, 6}));  // 4 x 2, first row zeros
}

TEST(ReshaperImpl, PadsBothSidesOfEveryAxis) {
  const std::vector<int8_t> in = {1, 2};  // 1 x 2
  std::vector<int8_t> out(3 * 4, -1);
  // Rows grow to 1 + 1 + 1 = 3 and columns to 0 + 2 + 2 = 4, so the data starts at row 1, column
  // 0, which is element 4.
  ReshaperImpl(out.data(), in.data(), {{1, 1, 1}, {2, 0, 2}}, {0, 1}, 1);
  EXPECT_EQ(out, (std::vector<int8_t>{0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(ReshaperImpl, ThreeAxesMoveTheInnermostOutward) {
  std::vector<int32_t> in(2 * 2 * 3);
  std::iota(in.begin(), in.end(), 0);
  std::vector<int32_t> out(in.size(), -1);
  // The input index is 6 * i + 3 * j + k. Output element 5 is k = 1, i = 0, j = 1 and takes input
  // element 4.
  ReshaperImpl(out.data(), in.data(), {{2, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {2, 0, 1}, 4);
  // out[k][i][j] = in[i][j][k]
  EXPECT_EQ(out, (std::vector<int32_t>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
}

TEST(ReshaperImpl, EmptyInputLeavesOnlyPadding) {
  std::vector<int8_t> out(4, -1);
  // A zero extent means no source element exists, so the null input is not read. The output still
  // has 0 + 2 + 2 = 4 elements.
  ReshaperImpl(out.data(), nullptr, {{0, 2, 2}}, {0}, 1);
  EXPECT_EQ(out, std::vector<int8_t>(4, 0));
}

TEST(ReshaperImpl, NoAxesCopiesOneElement) {
  const int16_t in = 0x1234;
  int16_t out = 0;
  // The element count is a product over the axes, which is 1 when there are none.
  ReshaperImpl(&out, &in, {}, {}, 2);
  EXPECT_EQ(out, 0x1234);
}

TEST(TransposeIdxImpl, FlatSourceIndices) {
  // Entry n is the flat input index for output element n. Element 1 is column 0 of row 1, at 1 * 3
  // + 0 = 3.
  EXPECT_EQ(TransposeIdxImpl(2, 3, {1, 0}), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(TransposeIdxImpl(2, 3, {0, 1}), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(CheckReshaperParamsDeathTest, RejectsBadPermutations) {
  // Two axes, so a valid perm holds 0 and 1 once each.
  const Axes dims = {{2, 0, 0}, {3, 0, 0}};
  EXPECT_CHECK_FAILURE(CheckReshaperParams(dims, {0}),
                       "dim and perm input vectors must have the same size");
  EXPECT_CHECK_FAILURE(CheckReshaperParams(dims, {0, 2}),
                       "Cannot permute to an index out of bounds from the dim list");
  EXPECT_CHECK_FAILURE(CheckReshaperParams(dims, {-1, 0}),
                       "Cannot permute to an index out of bounds from the dim list");
  EXPECT_CHECK_FAILURE(CheckReshaperParams(dims, {1, 1}),
                       "Dim axis 1 has already been used for this permute");
}

}  // namespace
}  // namespace nyra::reshaper
