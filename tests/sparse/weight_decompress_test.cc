// The weight decompressor: the worked bytes of each encoding, the block layouts, and weights
// packed by the weight packer decompressing back to their dense blocks.
#include "sparse/weight_decompress.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/arch.h"
#include "sparse/weight_compress.h"

namespace nyra::sparse {
namespace {

constexpr int kLanes = 64;

PackedLanes Memory(int lanes = kLanes, int rows = 64) {
  return PackedLanes(static_cast<size_t>(lanes), std::vector<int8_t>(static_cast<size_t>(rows)));
}

int8_t B(int v) { return static_cast<int8_t>(v); }

TEST(MaskDecoding, ASetBitTakesARowAndTheNextMaskStartsAGranuleLater) {
  PackedLanes mem = Memory();
  std::vector<std::vector<int8_t>> out(kLanes, std::vector<int8_t>(kLanes));
  // Lane 0: mask 0x01, value 5, mask 0x00, mask 0x02, value 6.
  for (int r = 0; r < 5; ++r) mem[0][r] = B(std::vector<int>{1, 5, 0, 2, 6}[r]);
  MaskGroupDecompressImpl(mem, out, 0, 0, 8, false, 5);
  EXPECT_EQ(out[0][0], 5);
  for (int p = 1; p < 8; ++p) EXPECT_EQ(out[0][p], 0);
  // The zero mask skipped positions 8 to 15; 0x02 puts 6 at position 17.
  EXPECT_EQ(out[0][17], 6);
  EXPECT_EQ(out[0][16], 0);
}

TEST(MaskDecoding, APairedMaskCoversSixteenPositions) {
  PackedLanes mem = Memory();
  std::vector<std::vector<int8_t>> out(kLanes, std::vector<int8_t>(kLanes));
  mem[2][0] = 0x00;
  mem[3][0] = B(0x80);
  mem[2][1] = 0x11;
  mem[3][1] = 0x22;
  mem[2][2] = 0x01;  // next mask: position 16
  mem[3][2] = 0x00;
  mem[2][3] = 0x33;
  mem[3][3] = 0x44;
  MaskGroupDecompressImpl(mem, out, 2, 0, 2, true, 4);
  EXPECT_EQ(out[2][15], 0x11);
  EXPECT_EQ(out[3][15], 0x22);
  EXPECT_EQ(out[2][16], 0x33);
  EXPECT_EQ(out[3][16], 0x44);
  EXPECT_EQ(out[2][0], 0);
}

TEST(IndexDecoding, AnIndexByteSelectsLaneAndPosition) {
  PackedLanes mem = Memory();
  std::vector<std::vector<int8_t>> out(kLanes, std::vector<int8_t>(kLanes));
  // 8 lanes per group: two passes over 4 lanes; this record is the second pass's first.
  mem[4][0] = 0x45;
  mem[4][1] = 0x7F;
  IndexGroupDecompressImpl(mem, out, 0, 0, 8, false, 2);
  EXPECT_EQ(out[5][5], 0x7F);
  // A record cut off by the end of a lane's rows continues in the next lane.
  PackedLanes cross = Memory();
  std::vector<std::vector<int8_t>> out2(kLanes, std::vector<int8_t>(kLanes));
  cross[0][0] = 0x01;
  cross[0][1] = 0x0A;
  cross[0][2] = B(0xC2);
  cross[1][0] = 0x0B;
  IndexGroupDecompressImpl(cross, out2, 0, 0, 8, false, 3);
  EXPECT_EQ(out2[0][1], 0x0A);
  EXPECT_EQ(out2[3][2], 0x0B);
}

TEST(WeightDecompressor, AlignedBlocksFollowEachOther) {
  PackedLanes mem = Memory();
  // Block size 3 (0xC3): sub-kernel 2 starts 6 rows after the base in every group.
  for (int g = 0; g < 8; ++g) {
    mem[static_cast<size_t>(8 * g)][10 + 6] = 0x01;
    mem[static_cast<size_t>(8 * g)][10 + 7] = B(g + 1);
  }
  MaskWeightDecompressor d(mem, 10, 0xC3, 8);
  d.Decompress(true, false, 2);
  for (int g = 0; g < 8; ++g) EXPECT_EQ(d.decompressed[static_cast<size_t>(8 * g)][0], g + 1);
  // A fresh decompression forgets what the last one wrote.
  d.Decompress(true, false, 0);
  EXPECT_EQ(d.decompressed[0][0], 0);
  EXPECT_EQ(d.GetDecompressedAsArray().size(), size_t{kLanes * kLanes});
}

TEST(WeightDecompressor, UnalignedGroupZeroSkipsItsHeaderRows) {
  PackedLanes mem = Memory();
  // Header row 0 at the base: group 0 has 2 rows, group 1 has 3, the others 0.
  mem[0][4] = B(0xC2);  // upper bits ignored
  mem[1][4] = 3;
  mem[0][5] = 0x01;  // group 0, block 0 from base + 1
  mem[0][6] = 0x09;
  mem[8][4] = 0x01;  // group 1, block 0 from base
  mem[8][5] = 0x07;
  // Header row 1 after group 0's block: group 0 one row, group 1 two.
  mem[0][7] = 1;
  mem[1][7] = 2;
  IndexWeightDecompressor index(mem, 4, 0, 8);
  const auto info = index.GetUnalignedGroupInfo(1);
  EXPECT_EQ(info[0], (std::pair<uint64_t, uint64_t>{2, 1}));
  EXPECT_EQ(info[1], (std::pair<uint64_t, uint64_t>{3, 2}));
  EXPECT_EQ(info[2], (std::pair<uint64_t, uint64_t>{0, 0}));
  MaskWeightDecompressor mask(mem, 4, 0, 8);
  mask.Decompress(false, false, 0);
  EXPECT_EQ(mask.decompressed[0][0], 9);
  EXPECT_EQ(mask.decompressed[8][0], 7);
}

// Random sparse (one in 32, so that every layout takes them) sub-kernels of 64 positions x 64 byte
// columns, packed by the packer, come back from the decompressor for every tap, in every layout and
// encoding.
TEST(WeightDecompressor, UndoesTheWeightPacker) {
  const Arch arch = Arch::FromString("arch: \"AXOM180R0003\"").value();
  constexpr int kTaps = 3;
  std::mt19937 rng(7);
  std::vector<std::vector<std::vector<int8_t>>> kernels(
      kTaps, std::vector<std::vector<int8_t>>(kLanes, std::vector<int8_t>(kLanes)));
  std::vector<signed char> flat;
  for (auto& tap : kernels) {
    for (auto& row : tap) {
      for (int8_t& v : row) {
        v = rng() % 32 == 0 ? static_cast<int8_t>(1 + rng() % 100) : 0;
        flat.push_back(v);
      }
    }
  }
  std::vector<brain_float::bf16> pairs;
  for (size_t i = 0; i < flat.size(); i += 2) {
    pairs.push_back(brain_float::bf16::FromRaw(static_cast<uint16_t>(
        static_cast<uint8_t>(flat[i]) | static_cast<uint8_t>(flat[i + 1]) << 8)));
  }
  for (const PackingType type : {PackingType::ALIGNED, PackingType::UNALIGNED}) {
    for (const PackingMethod method : {PackingMethod::MASK, PackingMethod::INDEX}) {
      for (const bool paired : {false, true}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(type)) + "/" +
                     std::to_string(static_cast<int>(method)) + (paired ? " bf16" : " int8"));
        const WeightPackingResult packed = paired
                                               ? CompressWeights(kTaps, pairs, type, method, arch)
                                               : CompressWeights(kTaps, flat, type, method, arch);
        EXPECT_TRUE(packed.valid);
        const PackedLanes mem = packed.ToMatrix(kLanes);
        std::unique_ptr<WeightDecompressor> d;
        if (method == PackingMethod::MASK) {
          d = std::make_unique<MaskWeightDecompressor>(mem, 0, packed.aligned_depth, 8);
        } else {
          d = std::make_unique<IndexWeightDecompressor>(mem, 0, packed.aligned_depth, 8);
        }
        const bool aligned = type == PackingType::ALIGNED;
        for (int tap = 0; tap < kTaps; ++tap) {
          d->Decompress(aligned, paired, static_cast<uint64_t>(tap));
          int wrong = 0;
          for (int row = 0; row < kLanes; ++row) {
            for (int col = 0; col < kLanes; ++col) {
              wrong += d->decompressed[static_cast<size_t>(col)][static_cast<size_t>(row)] !=
                       kernels[static_cast<size_t>(tap)][static_cast<size_t>(row)]
                              [static_cast<size_t>(col)];
            }
          }
          EXPECT_EQ(wrong, 0) << "tap " << tap;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nyra::sparse
