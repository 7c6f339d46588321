// Tests of the MASK and INDEX encodings of one weight group, decoded by an independent
// reader that follows the decompressor's reading rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sparse/weight_compress.h"
#include "support/check_failure.h"
#include "support/group_reader.h"

namespace nyra::sparse {
namespace {

using ::testing::ElementsAreArray;

constexpr int kDepth = 64;
constexpr int kLanes = 8;

std::vector<int8_t> Bytes(std::initializer_list<int> values) {
  std::vector<int8_t> out;
  for (int v : values) out.push_back(static_cast<int8_t>(v));
  return out;
}

std::vector<int8_t> Repeat(const std::vector<int8_t>& pattern, int times) {
  std::vector<int8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

// Decodes a group from its rows the way the IP does.
SubKernelGroup Decode(const CompressResult& result, bool index, int ch_group) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes = testing::DecodeGroup([&](int lane, int j) { return result.At(lane, j); },
                                     static_cast<int>(result.GetDepth()), index, ch_group);
  return group;
}

TEST(WeightGroupMask, Int8SingleByte) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[2][5] = 0x11;
  const MaskCompressResult mask = group.CompressMask(1);
  EXPECT_EQ(mask.num_lanes, 8u);
  EXPECT_EQ(mask.GetDepth(), 9u);
  EXPECT_EQ(mask.ComputeBlockInformation(), 9u);
  EXPECT_EQ(mask.bufs[2], Bytes({0x20, 0x11, 0, 0, 0, 0, 0, 0, 0}));
  for (int lane : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(mask.bufs[lane], std::vector<int8_t>(9, 0));
}

TEST(WeightGroupIndex, Int8SingleByte) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[2][5] = 0x11;
  const IndexCompressResult index = group.CompressIndex(1);
  EXPECT_EQ(index.GetDepth(), 2u);
  EXPECT_EQ(index.bufs[0], Repeat(Bytes({0x85, 0x11}), 4));
  EXPECT_EQ(index.bufs[1], std::vector<int8_t>(8, 0));
  EXPECT_EQ(index.ComputeBlockInformation() & 0xFF, 0xC2u);
  EXPECT_EQ(index.At(0, 0), 0x85);
  EXPECT_EQ(index.At(3, 1), 0x11);
  EXPECT_EQ(index.At(4, 0), 0);
}

TEST(WeightGroupMask, Bf16SingleElement) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[2][17] = static_cast<int8_t>(0x80);
  group.lanes[3][17] = 0x3F;
  const MaskCompressResult mask = group.CompressMask(2);
  EXPECT_EQ(mask.GetDepth(), 5u);
  EXPECT_EQ(mask.bufs[2], Bytes({0, 0x02, 0x80, 0, 0}));
  EXPECT_EQ(mask.bufs[3], Bytes({0, 0, 0x3F, 0, 0}));
  EXPECT_EQ(mask.bufs[0], std::vector<int8_t>(5, 0));
}

TEST(WeightGroupIndex, Bf16SingleElement) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[2][17] = static_cast<int8_t>(0x80);
  group.lanes[3][17] = 0x3F;
  const IndexCompressResult index = group.CompressIndex(2);
  EXPECT_EQ(index.GetDepth(), 3u);
  EXPECT_EQ(index.bufs[0], Repeat(Bytes({0x51, 0x80, 0x80}), 4));
  EXPECT_EQ(index.bufs[1], Repeat(Bytes({0x51, 0x3F, 0x3F}), 4));
  EXPECT_EQ(index.ComputeBlockInformation() & 0xFF, 0xC3u);
}

TEST(WeightGroup, NegativeZeroBf16IsStored) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[7][63] = static_cast<int8_t>(0x80);  // high byte of -0.0 in column 3
  const MaskCompressResult mask = group.CompressMask(2);
  EXPECT_EQ(mask.bufs[6], Bytes({0, 0, 0, 0, 0}));
  EXPECT_EQ(mask.bufs[7], Bytes({0, 0, 0, 0x80, 0x80}));
  const IndexCompressResult index = group.CompressIndex(2);
  EXPECT_EQ(index.GetDepth(), 3u);
  EXPECT_EQ(index.At(0, 0), 0xFF);  // column 3, position 63
}

TEST(WeightGroup, AllZero) {
  const SubKernelGroup group(kDepth, kLanes);
  for (int ch_group : {1, 2}) {
    const MaskCompressResult mask = group.CompressMask(ch_group);
    EXPECT_EQ(mask.GetDepth(), ch_group == 1 ? 8u : 4u);
    for (const auto& stream : mask.bufs) EXPECT_EQ(stream, std::vector<int8_t>(mask.GetDepth(), 0));
    const IndexCompressResult index = group.CompressIndex(ch_group);
    EXPECT_EQ(index.GetDepth(), 0u);
    EXPECT_EQ(index.bufs,
              std::vector<std::vector<int8_t>>(2, std::vector<int8_t>(ch_group + 1, 0)));
    EXPECT_EQ(index.ComputeBlockInformation() & 0xFF, 0xC0u);
    for (int lane = 0; lane < kLanes; ++lane) EXPECT_EQ(index.At(lane, 0), 0);
  }
}

TEST(WeightGroupValidate, Boundaries) {
  auto mask_of_depth = [](int depth) {
    return MaskCompressResult(kLanes,
                              std::vector<std::vector<int8_t>>(kLanes, std::vector<int8_t>(depth)));
  };
  auto index_of_depth = [](int depth, int ch_group) {
    return IndexCompressResult(
        kLanes, std::vector<std::vector<int8_t>>(2, std::vector<int8_t>(4 * depth)), ch_group);
  };
  struct Case {
    bool index;
    int ch_group;
    int depth;
    bool aligned;
    bool valid;
  };
  const Case cases[] = {
      {false, 1, 1, true, false},   {false, 1, 2, true, true},   {false, 1, 63, true, true},
      {false, 1, 64, true, false},  {false, 1, 0, false, true},  {false, 1, 63, false, true},
      {false, 1, 64, false, false}, {true, 1, 14, false, true},  {true, 1, 16, false, false},
      {true, 2, 12, false, true},   {true, 2, 15, false, false}, {true, 2, 4, true, false},
      {true, 2, 63, true, true},    {true, 1, 62, true, true},   {true, 1, 64, true, false},
      {true, 1, 66, true, false},   {true, 1, 0, true, true},    {true, 1, 3, true, false},
  };
  for (const Case& c : cases) {
    const bool valid = c.index ? index_of_depth(c.depth, c.ch_group).Validate(c.aligned, 64)
                               : mask_of_depth(c.depth).Validate(c.aligned, 64);
    EXPECT_EQ(valid, c.valid) << (c.index ? "INDEX" : "MASK") << " ch_group " << c.ch_group
                              << " depth " << c.depth << (c.aligned ? " aligned" : " unaligned");
  }
}

TEST(WeightGroupDeathTest, RejectsElementSizes) {
  const SubKernelGroup group(kDepth, kLanes);
  EXPECT_CHECK_FAILURE(group.CompressMask(3), "Grouping can only be 1 or 2");
  EXPECT_CHECK_FAILURE(group.CompressIndex(0), "Grouping can only be 1 or 2");
}

TEST(WeightGroupDeathTest, IndexPadToNeedsWholeElements) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[0][0] = 1;
  IndexCompressResult index = group.CompressIndex(2);  // depth 3, 24 bytes
  EXPECT_CHECK_FAILURE(index.PadTo(24 + 8),
                       "pad_amount_bytes % \\(el_size \\* bufs.size\\(\\)\\) == 0");
}

TEST(WeightGroupMask, PadToAddsEmptyMasks) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[0][0] = 5;
  MaskCompressResult mask = group.CompressMask(1);
  mask.PadTo(8 * 12);
  EXPECT_EQ(mask.GetDepth(), 12u);
  EXPECT_EQ(mask.bufs[0], Bytes({1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WeightGroupIndex, PadToRepeatsTheLastEntry) {
  SubKernelGroup group(kDepth, kLanes);
  group.lanes[2][17] = static_cast<int8_t>(0x80);
  group.lanes[3][17] = 0x3F;
  group.lanes[6][40] = 0x01;
  IndexCompressResult index = group.CompressIndex(2);  // depth 3
  index.PadTo(8 * 6);
  EXPECT_EQ(index.GetDepth(), 6u);
  // Last entry e1 is (column 3, position 40, 0x01 0x00); both padding elements repeat it.
  EXPECT_THAT(std::vector<int8_t>(index.bufs[0].end() - 3, index.bufs[0].end()),
              ElementsAreArray(Bytes({0xE8, 1, 1})));
  EXPECT_THAT(std::vector<int8_t>(index.bufs[1].end() - 3, index.bufs[1].end()),
              ElementsAreArray(Bytes({0xE8, 0, 0})));
}

// Random groups of every density decode back to themselves, before and after padding
// to a deeper common depth.
class WeightGroupRoundTrip : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(WeightGroupRoundTrip, DecodesToTheOriginalBytes) {
  const auto [index, ch_group] = GetParam();
  std::mt19937 rng(1234 + ch_group + (index ? 10 : 0));
  for (int n = 0; n < 300; ++n) {
    SubKernelGroup group(kDepth, kLanes);
    const int density = n % 101;  // percent of non-zero elements
    for (int lane = 0; lane + ch_group <= kLanes; lane += ch_group) {
      for (int p = 0; p < kDepth; ++p) {
        if (static_cast<int>(rng() % 100) >= density) continue;
        for (int t = 0; t < ch_group; ++t)
          group.lanes[lane + t][p] = static_cast<int8_t>(rng() % 256);
      }
    }
    std::unique_ptr<CompressResult> result;
    if (index) {
      result = std::make_unique<IndexCompressResult>(group.CompressIndex(ch_group));
    } else {
      result = std::make_unique<MaskCompressResult>(group.CompressMask(ch_group));
    }
    SubKernelGroup decoded = Decode(*result, index, ch_group);
    ASSERT_EQ(decoded.lanes, group.lanes) << "group " << n;
    const std::size_t deeper = result->GetDepth() + 3 * (ch_group + 1) * 2;
    result->PadTo(kLanes * deeper);
    ASSERT_EQ(result->GetDepth(), deeper);
    decoded = Decode(*result, index, ch_group);
    ASSERT_EQ(decoded.lanes, group.lanes) << "padded group " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, WeightGroupRoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Index" : "Mask") + "Ch" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace nyra::sparse
