// Tests of the compression search, the sparsity measure and the text forms for examining weights.
#include "sparse/compress_search.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace nyra::sparse {
namespace {

constexpr int kChannels = 64;
constexpr int kSubKernelBytes = kChannels * kChannels;

Arch SecondGeneration() { return Arch::FromString("arch: \"AXOM180R0003\"").value(); }

// Byte (row, column) of sub-kernel s inside an int8 weight vector.
int8_t& At(std::vector<int8_t>& weights, int s, int row, int column) {
  return weights[(s * kChannels + row) * kChannels + column];
}

std::vector<int8_t> WithZeros(int zeros, int count) {
  std::vector<int8_t> w(count, 1);
  for (int i = 0; i < zeros; ++i) w[i] = 0;
  return w;
}

TEST(CompressWeightsBest, ThresholdIsAZeroShareAbove15Percent) {
  const Arch arch = SecondGeneration();
  // No sub-kernels: every candidate is empty, so only the threshold decides.
  EXPECT_FALSE(CompressWeightsBest(0, WithZeros(3, 20), arch, false).has_value());
  const auto found = CompressWeightsBest(0, WithZeros(4, 20), arch, false);
  ASSERT_TRUE(found.has_value());
  // All four are 0 bytes long: the first in the order stays.
  EXPECT_EQ(found->packing_type, PackingType::ALIGNED);
  EXPECT_EQ(found->packing_method, PackingMethod::MASK);
  // An empty vector is 0/0: the search goes on.
  EXPECT_TRUE(CompressWeightsBest(0, std::vector<int8_t>{}, arch, false).has_value());
  // force skips the threshold.
  EXPECT_TRUE(CompressWeightsBest(0, WithZeros(0, 20), arch, true).has_value());
}

TEST(CompressWeightsBest, SingleByteChoosesAlignedIndex) {
  std::vector<int8_t> weights(kSubKernelBytes, 0);
  At(weights, 0, 5, 2) = 0x11;
  const auto best = CompressWeightsBest(1, weights, SecondGeneration(), false);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->packing_type, PackingType::ALIGNED);
  EXPECT_EQ(best->packing_method, PackingMethod::INDEX);
  EXPECT_EQ(best->rows, 2u);
  EXPECT_TRUE(best->valid);
}

TEST(CompressWeightsBest, ForceLetsAShorterInvalidCandidateWin) {
  // Sub-kernel 0: 32 non-zero bytes in lane 0 (INDEX depth 16, too deep unaligned);
  // sub-kernel 1: all zero. Lengths: 5120, 3200, 2048 and 1152 (invalid) bytes.
  std::vector<int8_t> weights(2 * kSubKernelBytes, 0);
  for (int r = 0; r < 32; ++r) At(weights, 0, r, 0) = 9;
  const Arch arch = SecondGeneration();
  const auto normal = CompressWeightsBest(2, weights, arch, false);
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->packing_type, PackingType::ALIGNED);
  EXPECT_EQ(normal->packing_method, PackingMethod::INDEX);
  EXPECT_EQ(normal->packed.size(), 2048u);
  const auto forced = CompressWeightsBest(2, weights, arch, true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->packing_type, PackingType::UNALIGNED);
  EXPECT_EQ(forced->packing_method, PackingMethod::INDEX);
  EXPECT_EQ(forced->packed.size(), 1152u);
  EXPECT_FALSE(forced->valid);
}

TEST(CompressWeightsBest, NoValidCandidateGivesNothing) {
  // Lanes 0 and 1 full and one byte in lane 2: MASK depth 72, INDEX depth 66.
  std::vector<int8_t> weights(kSubKernelBytes, 0);
  for (int r = 0; r < kChannels; ++r) At(weights, 0, r, 0) = At(weights, 0, r, 1) = 1;
  At(weights, 0, 0, 2) = 1;
  const Arch arch = SecondGeneration();
  EXPECT_FALSE(CompressWeightsBest(1, weights, arch, false).has_value());
  EXPECT_TRUE(CompressWeightsBest(1, weights, arch, true).has_value());
}

TEST(CompressWeightsBest, NeverPicksAnAlignedDepthThatDoesNotFit) {
  // INDEX depth 64 everywhere else would be the only short candidate.
  std::vector<int8_t> weights(kSubKernelBytes, 0);
  for (int r = 0; r < kChannels; ++r) At(weights, 0, r, 0) = At(weights, 0, r, 1) = 1;
  EXPECT_FALSE(CompressWeightsBest(1, weights, SecondGeneration(), false).has_value());
}

TEST(CompressWeightsBest, Bf16NegativeZeroIsNotAZero) {
  const Arch arch = SecondGeneration();
  const std::vector<brain_float::bf16> negative_zeros(20, brain_float::BF16_MINUS_ZERO);
  EXPECT_FALSE(CompressWeightsBest(0, negative_zeros, arch, false).has_value());
  ir::FloatVecConstant floats;
  floats.values.assign(20, -0.0f);
  EXPECT_EQ(MeasureSparsity(floats).used, 0u);
  std::vector<brain_float::bf16> some_zeros = negative_zeros;
  for (int i = 0; i < 4; ++i) some_zeros[i] = brain_float::BF16_PLUS_ZERO;
  EXPECT_TRUE(CompressWeightsBest(0, some_zeros, arch, false).has_value());
}

TEST(CompressWeightsBest, Bf16SingleElementChoosesAlignedIndex) {
  // 0x3F80 at row 17, element column 1: INDEX depth 3 against MASK depth 5.
  std::vector<brain_float::bf16> weights(kChannels * kChannels / 2, brain_float::BF16_PLUS_ZERO);
  weights[17 * (kChannels / 2) + 1] = brain_float::BF16_PLUS_ONE;
  const auto best = CompressWeightsBest(1, weights, SecondGeneration(), false);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->packing_type, PackingType::ALIGNED);
  EXPECT_EQ(best->packing_method, PackingMethod::INDEX);
  EXPECT_EQ(best->rows, 3u);
  EXPECT_EQ(static_cast<uint8_t>(best->packed[2]), 0x51);
  EXPECT_EQ(static_cast<uint8_t>(best->packed[3]), 0x51);
  EXPECT_EQ(static_cast<uint8_t>(best->packed[kChannels + 2]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(best->packed[kChannels + 3]), 0x3F);
}

TEST(SparseStatistics, Percentages) {
  EXPECT_EQ((SparseStatistics{0, 0}).UsedPercentage(), 100.0);
  EXPECT_EQ((SparseStatistics{3, 4}).UsedPercentage(), 75.0);
  std::ostringstream a;
  a << SparseStatistics{3, 4};
  EXPECT_EQ(a.str(), "3/4 [75% full]");
  std::ostringstream b;
  b << SparseStatistics{1, 3};
  EXPECT_EQ(b.str(), "1/3 [33.3333% full]");
}

TEST(MeasureSparsity, CountsNonZeroValues) {
  ir::FloatVecConstant floats;
  floats.values = {0.0f, -0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
  const SparseStatistics f = MeasureSparsity(floats);
  EXPECT_EQ(f.used, 2u);
  EXPECT_EQ(f.total, 4u);
  ir::Int8VecConstant bytes;
  bytes.values = {0, -1, 0, 0, 5};
  const SparseStatistics i = MeasureSparsity(bytes);
  EXPECT_EQ(i.used, 2u);
  EXPECT_EQ(i.total, 5u);
}

TEST(WeightMatrices, ToMatrixInterleavesWholeBlocks) {
  WeightPackingResult r;
  for (int i = 0; i < 10; ++i) r.packed.push_back(static_cast<int8_t>(i));
  EXPECT_EQ(r.ToMatrix(4), (WeightMatrix{{0, 4}, {1, 5}, {2, 6}, {3, 7}}));
  EXPECT_EQ(r.ToMatrix(11), WeightMatrix(11));
}

TEST(WeightMatrices, AsMatrixCutsConsecutiveRows) {
  EXPECT_EQ(AsMatrix({1, 2, 3, 4, 5, 6}, 2), (WeightMatrix{{1, 2, 3}, {4, 5, 6}}));
}

TEST(WeightMatrices, DisplayBlockMatrix) {
  EXPECT_EQ(DisplayBlockMatrix({{0x01, 0x02}}), "\n+-------+\n| 02 01 |\n+ 02 ---+");
  EXPECT_EQ(DisplayBlockMatrix({{1, 2}, {-1, 0x0A}}),
            "\n+-------+\n| 0a ff |\n| 02 01 |\n+ 02 ---+");
  const std::string eight = DisplayBlockMatrix({std::vector<int8_t>(8, 0)});
  EXPECT_THAT(eight, ::testing::EndsWith("|\n+ 08 " + std::string(21, '-') + "+"));
}

TEST(WeightMatricesDeathTest, RejectMisalignedInput) {
  EXPECT_CHECK_FAILURE(AsMatrix({1, 2, 3}, 2), "data.size\\(\\) % N == 0");
  EXPECT_CHECK_FAILURE(DisplayBlockMatrix({{1, 2}, {3}}), "Block is misaligned");
}

}  // namespace
}  // namespace nyra::sparse
