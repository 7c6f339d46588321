// Tests of the packed weight-memory layouts: worked sizes and bytes, and a reader that
// walks the packed rows as the IP does and gives back the original weights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/arch.h"
#include "sparse/weight_compress.h"
#include "support/check_failure.h"
#include "support/group_reader.h"

namespace nyra::sparse {
namespace {

// Builds sub-kernels of 64 x 64 bytes, packs them with CompressWeights in the aligned and
// unaligned layouts by mask or by index, and checks sizes, chosen bytes and the `valid` flag.
// Weights start as Zeros, get a few or random bytes, and pass through Flatten, or ToBf16 for
// two-byte elements, into CompressWeights. ReadPacked then rebuilds the same nested shape, so a
// plain comparison with the input shows what was lost or moved. It relies on depths that fit six
// bits, so the random tests call it for valid results only.
constexpr int kChannels = 64;
// Serves both as the number of column groups in a row and as the number of byte lanes in a group;
// this works because 8 * 8 = 64 = kChannels.
constexpr int kGroups = 8;

// Returns a fresh Arch on each call, so a test may change a member of its own copy without
// touching the others.
Arch SecondGeneration() { return Arch::FromString("arch: \"AXOM180R0003\"").value(); }

// Bytes of the weight vector as sub-kernels of 64 rows x 64 byte columns.
using ByteKernels = std::vector<std::vector<std::vector<int8_t>>>;

ByteKernels Zeros(int n) {
  return ByteKernels(
      n, std::vector<std::vector<int8_t>>(kChannels, std::vector<int8_t>(kChannels, 0)));
}

// Order is sub-kernel, then row, then column: byte (s, r, c) lands at s * 4096 + r * 64 + c, so
// (0, 5, 2) is element 322.
std::vector<int8_t> Flatten(const ByteKernels& kernels) {
  std::vector<int8_t> out;
  for (const auto& s : kernels) {
    for (const auto& row : s) out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The bf16 elements whose bytes, low byte first, are the given byte kernels.
std::vector<brain_float::bf16> ToBf16(const ByteKernels& kernels) {
  const std::vector<int8_t> bytes = Flatten(kernels);
  std::vector<brain_float::bf16> out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The casts to uint8_t stop sign extension: a low byte of 0x80 would otherwise become
    // 0xFFFFFF80 and overwrite the high byte. With them, 0x80 and 0x3F give 0x3F80.
    out.push_back(brain_float::bf16::FromRaw(static_cast<uint16_t>(
        static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

// Reads the packed rows of `result` back into sub-kernel bytes, walking the aligned or
// unaligned layout from its own fields only (aligned depth, information bytes).
ByteKernels ReadPacked(const WeightPackingResult& result, int n, int element_bytes) {
  ByteKernels kernels = Zeros(n);
  const bool index = result.packing_method == PackingMethod::INDEX;
  // Bounds are tested here because a wrong depth would send the walk past the end. The failure is
  // recorded without leaving the function, since googletest's fatal assertions need a void return,
  // and the walk goes on with 0.
  auto cell = [&](std::size_t row, int column) -> uint8_t {
    const std::size_t at = row * kChannels + column;
    if (at >= result.packed.size()) {
      ADD_FAILURE() << "read beyond the packed rows at row " << row;
      return 0;
    }
    return static_cast<uint8_t>(result.packed[at]);
  };
  // Lane l of group g is byte column g * 8 + l, so group 1 fills columns 8 to 15.
  auto store = [&](int s, int g, const testing::Lanes& lanes) {
    for (int l = 0; l < kGroups; ++l) {
      for (int r = 0; r < kChannels; ++r) kernels[s][r][g * kGroups + l] = lanes[l][r];
    }
  };
  // With one depth for all groups, sub-kernel s starts at row s * depth in every column block and
  // no information row has to be read.
  if (result.packing_type == PackingType::ALIGNED) {
    const int depth = result.aligned_depth;
    for (int s = 0; s < n; ++s) {
      for (int g = 0; g < kGroups; ++g) {
        store(s, g,
              testing::DecodeGroup(
                  [&](int lane, int j) {
                    return cell(std::size_t(s) * depth + j, g * kGroups + lane);
                  },
                  depth, index, element_bytes));
      }
    }
    return kernels;
  }
  std::size_t info_row = 0;
  // Each block of 8 byte columns advances on its own, so groups of one sub-kernel may start at
  // different rows. Blocks 1 to 7 start at row 0.
  std::vector<std::size_t> next_row(kGroups, 0);
  for (int s = 0; s < n; ++s) {
    // The information bytes sit in columns 0 to 7, which belong to block 0, so only that block
    // gives up a row before its data.
    next_row[0] = info_row + 1;
    std::vector<int> depth(kGroups);
    for (int g = 0; g < kGroups; ++g) {
      const uint8_t info = cell(info_row, g);
      // The low six bits hold the depth and the top two the method: 0xC2 is index with depth 2,
      // and 9 is mask with depth 9.
      depth[g] = info & 63;
      EXPECT_EQ(info >> 6, index ? 3 : 0) << "method bits of sub-kernel " << s << " group " << g;
    }
    for (int g = 0; g < kGroups; ++g) {
      const std::size_t first = next_row[g];
      store(
          s, g,
          testing::DecodeGroup([&](int lane, int j) { return cell(first + j, g * kGroups + lane); },
                               depth[g], index, element_bytes));
      next_row[g] = first + depth[g];
    }
    // The next information row follows directly after group 0's data, wherever the other blocks
    // end. With depth 9 in group 0 the first sub-kernel uses rows 0 to 9 of block 0, and the next
    // information row is row 10.
    info_row = next_row[0];
  }
  return kernels;
}

TEST(WeightPacking, SingleByteWorkedExample) {
  ByteKernels kernels = Zeros(1);
  // Row 5, byte column 2: lane 2 of group 0. The expected bytes below all follow from this
  // position.
  kernels[0][5][2] = 0x11;
  const std::vector<int8_t> weights = Flatten(kernels);
  const Arch arch = SecondGeneration();

  const auto am = CompressWeights(1, weights, PackingType::ALIGNED, PackingMethod::MASK, arch);
  // 8 mask rows and 1 value row make 9 rows of 64 bytes, 576 in all.
  EXPECT_EQ(am.packed.size(), 576u);
  EXPECT_EQ(am.rows, 9u);
  EXPECT_EQ(am.aligned_depth, 9);
  // Bit 5 of lane 2's first mask byte marks row 5 (1 << 5 = 0x20). The value comes in the very
  // next row, ahead of the remaining masks.
  EXPECT_EQ(am.packed[2], 0x20);
  EXPECT_EQ(am.packed[kChannels + 2], 0x11);
  EXPECT_EQ(am.packing_type, PackingType::ALIGNED);
  EXPECT_EQ(am.packing_method, PackingMethod::MASK);

  const auto um = CompressWeights(1, weights, PackingType::UNALIGNED, PackingMethod::MASK, arch);
  EXPECT_EQ(um.packed.size(), 640u);
  EXPECT_EQ(um.rows, 10u);
  EXPECT_EQ(um.aligned_depth, 0);
  // Groups without a nonzero byte still need their 8 mask rows; only group 0 adds a value row.
  EXPECT_THAT(std::vector<int8_t>(um.packed.begin(), um.packed.begin() + 8),
              ::testing::ElementsAre(9, 8, 8, 8, 8, 8, 8, 8));

  const auto ai = CompressWeights(1, weights, PackingType::ALIGNED, PackingMethod::INDEX, arch);
  std::vector<int8_t> expected(128, 0);
  // One entry fills all four slots of its half: the index byte 0x85 is 2 * 64 + 5, lane 2 and row
  // 5, and the value stands one row below it.
  for (int c = 0; c < 4; ++c) {
    expected[c] = static_cast<int8_t>(0x85);
    expected[kChannels + c] = 0x11;
  }
  EXPECT_EQ(ai.packed, expected);
  EXPECT_EQ(ai.rows, 2u);
  EXPECT_EQ(ai.aligned_depth, 2);

  const auto ui = CompressWeights(1, weights, PackingType::UNALIGNED, PackingMethod::INDEX, arch);
  // An empty group has depth 0 in the index method, so its information byte keeps just the method
  // bits, 0xC0. The rest of the information row is zero, and the aligned index bytes follow
  // unchanged.
  std::vector<int8_t> info = {static_cast<int8_t>(0xC2)};
  info.resize(8, static_cast<int8_t>(0xC0));
  info.resize(kChannels, 0);
  info.insert(info.end(), expected.begin(), expected.end());
  EXPECT_EQ(ui.packed, info);
  EXPECT_EQ(ui.rows, 3u);

  for (const auto* r : {&am, &um, &ai, &ui}) EXPECT_TRUE(r->valid);
}

// With nothing to pack, no layout may emit a row, not even the information row of the unaligned
// one, and the empty result still counts as valid.
TEST(WeightPacking, NoSubKernels) {
  const Arch arch = SecondGeneration();
  for (PackingType type : {PackingType::ALIGNED, PackingType::UNALIGNED}) {
    for (PackingMethod method : {PackingMethod::MASK, PackingMethod::INDEX}) {
      const auto r = CompressWeights(0, std::vector<int8_t>{}, type, method, arch);
      EXPECT_TRUE(r.packed.empty());
      EXPECT_EQ(r.rows, 0u);
      EXPECT_TRUE(r.valid);
    }
  }
}

TEST(WeightPacking, AlignedPadsToTheDeepestGroupUnalignedKeepsEach) {
  ByteKernels kernels = Zeros(1);
  kernels[0][0][0] = 1;                              // group 0: depth 9
  // All four values share one lane, so they cannot sit side by side and need four value rows below
  // the 8 masks.
  for (int r = 0; r < 4; ++r) kernels[0][r][8] = 7;  // group 1: depth 12
  const std::vector<int8_t> weights = Flatten(kernels);
  const Arch arch = SecondGeneration();
  const auto aligned = CompressWeights(1, weights, PackingType::ALIGNED, PackingMethod::MASK, arch);
  EXPECT_EQ(aligned.aligned_depth, 12);
  EXPECT_EQ(aligned.rows, 12u);
  const auto unaligned =
      CompressWeights(1, weights, PackingType::UNALIGNED, PackingMethod::MASK, arch);
  EXPECT_THAT(std::vector<int8_t>(unaligned.packed.begin(), unaligned.packed.begin() + 8),
              ::testing::ElementsAre(9, 12, 8, 8, 8, 8, 8, 8));
  // Column block 0 holds the information row and 9 rows, block 1 its 12 rows.
  EXPECT_EQ(unaligned.rows, 12u);
  EXPECT_EQ(ReadPacked(aligned, 1, 1), kernels);
  EXPECT_EQ(ReadPacked(unaligned, 1, 1), kernels);
}

// One sub-kernel needs 64 * 64 = 4096 bytes and gets 4095, so the missing last byte has to surface
// as an exception and not as a packed result.
TEST(WeightPacking, ShortWeightVectorThrows) {
  EXPECT_THROW(CompressWeights(1, std::vector<int8_t>(kChannels * kChannels - 1),
                               PackingType::ALIGNED, PackingMethod::MASK, SecondGeneration()),
               std::out_of_range);
}

TEST(WeightPacking, AlignedIndexDepthMustFitSixBits) {
  // Two full lanes of one half make 128 entries: 32 rows of 4 pairs, depth 64, which
  // the six-bit aligned depth would store as 0. 124 entries give depth 62, which fits.
  const Arch arch = SecondGeneration();
  ByteKernels deep = Zeros(1);
  for (int r = 0; r < kChannels; ++r) deep[0][r][0] = deep[0][r][1] = 3;
  const auto too_deep =
      CompressWeights(1, Flatten(deep), PackingType::ALIGNED, PackingMethod::INDEX, arch);
  // The rows are laid out and counted even when the depth does not fit, so `valid` has to be
  // checked before the packing is used.
  EXPECT_EQ(too_deep.rows, 64u);
  EXPECT_FALSE(too_deep.valid);

  ByteKernels fits = Zeros(1);
  // Four more entries in a half add an index row and a value row, so the depth grows by two and 62
  // is the largest that fits.
  for (int r = 0; r < 62; ++r) fits[0][r][0] = fits[0][r][1] = 3;
  const auto ok =
      CompressWeights(1, Flatten(fits), PackingType::ALIGNED, PackingMethod::INDEX, arch);
  EXPECT_TRUE(ok.valid);
  EXPECT_EQ(ok.aligned_depth, 62);
  EXPECT_EQ(ReadPacked(ok, 1, 1), fits);
}

TEST(WeightPacking, PrintsTypesAndMethods) {
  std::ostringstream os;
  os << PackingType::ALIGNED << " " << PackingType::UNALIGNED << " " << PackingMethod::MASK << " "
     << PackingMethod::INDEX;
  EXPECT_EQ(os.str(), "ALIGNED UNALIGNED MASK INDEX");
}

// Names ending in DeathTest are run by googletest ahead of the other suites.
TEST(WeightPackingDeathTest, UnknownEnumValuesAreFatal) {
  std::ostringstream os;
  EXPECT_CHECK_FAILURE(os << static_cast<PackingType>(2), "Unknown PackingType");
  EXPECT_CHECK_FAILURE(os << static_cast<PackingMethod>(2), "Unknown PackingMethod");
  // The combination is rejected even with zero sub-kernels, where there would be nothing to pack.
  EXPECT_CHECK_FAILURE(CompressWeights(0, std::vector<int8_t>{}, PackingType::ALIGNED,
                                       static_cast<PackingMethod>(5), SecondGeneration()),
                       "Unknown packing type and method combination");
  // 128-byte rows spread their byte columns over 16 groups of 8 lanes, beyond the 8 groups.
  Arch wide = SecondGeneration();
  // Byte column 64 is the first to fall outside: 64 / 8 = group 8, while valid groups are 0 to 7.
  wide.channels = 128;
  EXPECT_CHECK_FAILURE(CompressWeights(1, std::vector<int8_t>(128 * 128, 1), PackingType::ALIGNED,
                                       PackingMethod::MASK, wide),
                       "Check failed: subk_grp_idx < num_groups_");
}

TEST(WeightCompressData, ForEachSubKernelVisitsInOrder) {
  const WeightCompressData data(SecondGeneration(), 2, 1);
  int calls = 0;
  const auto table = data.ForEachSubKernel_<int>([&](const SubKernelGroup& group) {
    EXPECT_EQ(group.depth, kChannels);
    EXPECT_EQ(group.num_lanes, 8);
    // The running count is the result, so table[s][g] must be s * 8 + g. Entry [1][3] is 11 only
    // if the groups form the inner loop.
    return calls++;
  });
  ASSERT_EQ(table.size(), 2u);
  ASSERT_EQ(table[1].size(), 8u);
  EXPECT_EQ(table[1][3], 11);
  // An empty std::function throws when it is called, which shows that the callback is really
  // invoked.
  EXPECT_THROW(data.ForEachSubKernel_<int>(std::function<int(const SubKernelGroup&)>{}),
               std::bad_function_call);
}

TEST(WeightPacking, Bf16SingleElementSizes) {
  ByteKernels kernels = Zeros(1);
  kernels[0][17][2] = static_cast<int8_t>(0x80);  // element column 1 of group 0
  kernels[0][17][3] = 0x3F;
  const std::vector<brain_float::bf16> weights = ToBf16(kernels);
  // Checks the byte order of ToBf16 before the sizes depend on it: a row holds 32 elements, and
  // bytes 2 and 3 of row 17 are element 17 * 32 + 1 = 545.
  ASSERT_EQ(weights[17 * 32 + 1], brain_float::BF16_PLUS_ONE);
  const Arch arch = SecondGeneration();
  struct Case {
    PackingType type;
    PackingMethod method;
    uint64_t rows;
  };
  // MASK depth 5 (4 masks for the other groups), INDEX depth 3 (0 elsewhere); the
  // unaligned layouts add one information row.
  for (const Case& c : {Case{PackingType::ALIGNED, PackingMethod::MASK, 5},
                        Case{PackingType::UNALIGNED, PackingMethod::MASK, 6},
                        Case{PackingType::ALIGNED, PackingMethod::INDEX, 3},
                        Case{PackingType::UNALIGNED, PackingMethod::INDEX, 4}}) {
    const auto r = CompressWeights(1, weights, c.type, c.method, arch);
    EXPECT_EQ(r.rows, c.rows) << c.type << " " << c.method;
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(ReadPacked(r, 1, 2), kernels) << c.type << " " << c.method;
  }
}

// Random sparse bf16 weights, with elements whose low or high byte alone is zero (-0.0
// among them): every valid packing reads back to the original bytes.
TEST(WeightPacking, EveryValidPackingReadsBackBf16) {
  // A fixed seed makes each run draw the same weights, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(5);
  const Arch arch = SecondGeneration();
  int valid_seen[2][2] = {};
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 1 + trial % 3;
    // Every fourth trial has about 1 percent nonzero elements; the others draw 0 to 39 percent,
    // and 0 leaves all kernels empty.
    const int density = trial % 4 == 0 ? 1 : static_cast<int>(rng() % 40);
    ByteKernels kernels = Zeros(n);
    for (auto& s : kernels) {
      for (auto& row : s) {
        for (int k = 0; k < kChannels / 2; ++k) {
          if (static_cast<int>(rng() % 100) >= density) continue;
          // 0x8000 has a zero low byte, 0x0001 a zero high byte and 0x3F80 neither. Dropping an
          // element because one of its bytes is zero would therefore show up in the comparison.
          const uint16_t patterns[] = {0x8000, 0x3F80, 0x0001, static_cast<uint16_t>(rng())};
          const uint16_t bits = patterns[rng() % 4];
          row[2 * k] = static_cast<int8_t>(bits & 0xFF);
          row[2 * k + 1] = static_cast<int8_t>(bits >> 8);
        }
      }
    }
    const std::vector<brain_float::bf16> weights = ToBf16(kernels);
    for (PackingType type : {PackingType::ALIGNED, PackingType::UNALIGNED}) {
      for (PackingMethod method : {PackingMethod::MASK, PackingMethod::INDEX}) {
        const auto r = CompressWeights(n, weights, type, method, arch);
        // Holds for invalid packings too, hence its place before the `continue`.
        EXPECT_EQ(r.rows * kChannels, r.packed.size());
        if (!r.valid) continue;
        ++valid_seen[int(type)][int(method)];
        ASSERT_EQ(ReadPacked(r, n, 2), kernels)
            << "trial " << trial << " " << type << " " << method;
      }
    }
  }
  // Without this count the test would pass even if every packing of some layout were reported
  // invalid and skipped. The indexing relies on the enum values being 0 and 1.
  for (auto& row : valid_seen) {
    for (int count : row) EXPECT_GT(count, 0);
  }
}

// Random sparse int8 weights: every valid packing reads back to the original bytes.
TEST(WeightPacking, EveryValidPackingReadsBackInt8) {
  std::mt19937 rng(99);
  const Arch arch = SecondGeneration();
  int valid_seen[2][2] = {};
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 1 + trial % 3;
    const int density = trial % 4 == 0 ? 1 : static_cast<int>(rng() % 40);
    ByteKernels kernels = Zeros(n);
    for (auto& s : kernels) {
      for (auto& row : s) {
        for (auto& b : row) {
          // 1 + rng() % 255 lies in 1 to 255, so a chosen byte is never zero and the density is
          // not diluted.
          if (static_cast<int>(rng() % 100) < density) b = static_cast<int8_t>(1 + rng() % 255);
        }
      }
    }
    const std::vector<int8_t> weights = Flatten(kernels);
    for (PackingType type : {PackingType::ALIGNED, PackingType::UNALIGNED}) {
      for (PackingMethod method : {PackingMethod::MASK, PackingMethod::INDEX}) {
        const auto r = CompressWeights(n, weights, type, method, arch);
        EXPECT_EQ(r.rows * kChannels, r.packed.size());
        if (!r.valid) continue;
        ++valid_seen[int(type)][int(method)];
        // A fatal assertion ends the test at the first mismatch, so one fault does not flood the
        // log with thousands of bytes for each later trial.
        ASSERT_EQ(ReadPacked(r, n, 1), kernels)
            << "trial " << trial << " " << type << " " << method;
      }
    }
  }
  for (auto& row : valid_seen) {
    for (int count : row) EXPECT_GT(count, 0);
  }
}

}  // namespace
}  // namespace nyra::sparse
