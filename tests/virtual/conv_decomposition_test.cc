// The convolution decomposition: sub-tile order and geometry, the instruction kind, the fields
// it copies, the cache and the accumulator chain.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/check_failure.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/code.h"
#include "virtual/data_deps.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using buffer::WBuf;
using instructions::CachedCodeEmitter;
using instructions::CodeEmitter;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::WeightPackMode;
using parameter::WeightPackInfo;

constexpr DBuf kData{5};
constexpr WBuf kWeight{6};

// A convolution node of kind T: kernel k x k, 16 input channels per group unless depthwise.
template <typename T = ir::QuantizedConv2d>
T ConvNode(int32_t kernel, int32_t stride = 1, int32_t groups = 1, int32_t out_channels = 16,
           int32_t weight_in = 16) {
  T node;
  node.dilations = {1, 1};
  node.strides = {stride, stride};
  node.groups = groups;
  node.output_channels = out_channels;
  node.input = ir::Tensor{ir::DataType::Int8, ir::Shape({1, 16, 64, 64}, ir::layout::NCHW), "in"};
  node.weight =
      ir::Tensor{ir::DataType::Int8,
                 ir::Shape({out_channels, weight_in, kernel, kernel}, ir::layout::OIHW), "w"};
  node.output =
      ir::Tensor{ir::DataType::Int32, ir::Shape({1, out_channels, 64, 64}, ir::layout::NCHW), "c"};
  return node;
}

Dependencies Record(Tile itile, Tile otile, int32_t top = 0, int32_t left = 0) {
  Dependencies d;
  d.itile = itile;
  d.otile = otile;
  d.top = top;
  d.left = left;
  return d;
}

struct Rig {
  CodeEmitter<InstructionVariant> code{0};
  CachedCodeEmitter emitter{code};

  template <typename T>
  std::vector<TileMap> Run(const T& node, int32_t th, int32_t tw, std::vector<ABuf>& accumulators,
                           const Dependencies& d, bool accumulate = false,
                           const std::optional<WeightPackInfo>& packing = std::nullopt) {
    return DecomposeConvolution(emitter, node, th, tw, accumulators, kData, kWeight, d,
                                /*zero_point=*/-3, accumulate, /*small_channels=*/false,
                                /*batch=*/0, /*bf16=*/false, /*fast_depthwise=*/true, packing);
  }

  template <typename I>
  std::vector<I> Program() const {
    std::vector<I> found;
    for (const InstrId id : code.program_order) {
      if (const auto* i = std::get_if<I>(&code.instructions.at(id).first)) found.push_back(*i);
    }
    return found;
  }
};

struct SubTile {
  int32_t x, y;
  int32_t tpad, lpad;
  Tile in;
  int32_t isub_off, osub_off;
};

TEST(DecomposeConvolution, SixteenSquareTileInEightSquareSubTiles) {
  Rig rig;
  std::vector<ABuf> acc(4);
  const std::vector<TileMap> maps =
      rig.Run(ConvNode(3), 8, 8, acc, Record(Tile(0, 0, 15, 15), Tile(0, 0, 15, 15), 1, 1));
  const SubTile expected[] = {
      {0, 0, 1, 1, Tile(0, 0, 15, 15), 0, 0},
      {8, 0, 1, 0, Tile(7, 0, 15, 15), 7, 8},
      {0, 8, 0, 1, Tile(0, 7, 15, 15), 112, 128},
      {8, 8, 0, 0, Tile(7, 7, 15, 15), 119, 136},
  };
  const std::vector<Convolution> convs = rig.Program<Convolution>();
  ASSERT_EQ(convs.size(), 4u);
  ASSERT_EQ(maps.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const SubTile& e = expected[k];
    const Convolution& c = convs[k];
    EXPECT_EQ(c.toh, 8);
    EXPECT_EQ(c.tow, 8);
    EXPECT_EQ(c.tpad, e.tpad);
    EXPECT_EQ(c.lpad, e.lpad);
    EXPECT_EQ(c.tih, e.in.end_y - e.in.start_y + 1);
    EXPECT_EQ(c.tiw, e.in.end_x - e.in.start_x + 1);
    EXPECT_EQ(c.isub_off, e.isub_off);
    EXPECT_EQ(c.inStride, 16);
    EXPECT_EQ(c.acc, buffer::ZERO_BUFFER);
    // Entry k now names the sub-tile's convolution; destinations are drawn in order.
    EXPECT_EQ(acc[k], c.dest);
    EXPECT_EQ(c.dest.id, static_cast<int64_t>(k) + 1);
    EXPECT_EQ(c.id, InstrId{static_cast<int64_t>(k) + 1});
    EXPECT_EQ(maps[k].id, c.id);
    EXPECT_EQ(maps[k].itile, e.in);
    EXPECT_EQ(maps[k].otile, Tile(e.x, e.y, e.x + 7, e.y + 7));
    EXPECT_EQ(maps[k].isub_off, e.isub_off);
    EXPECT_EQ(maps[k].osub_off, e.osub_off);
    EXPECT_EQ(maps[k].x, e.x);
    EXPECT_EQ(maps[k].y, e.y);
  }
  EXPECT_EQ(convs[0].tih, 16);
  EXPECT_EQ(convs[0].tiw, 16);
  EXPECT_EQ(convs[1].tiw, 9);
  EXPECT_EQ(convs[2].tih, 9);
}

TEST(DecomposeConvolution, LastRowOfSubTilesTakesTheRemainder) {
  Rig rig;
  std::vector<ABuf> acc(3);
  const std::vector<TileMap> maps =
      rig.Run(ConvNode(1), 2, 8, acc, Record(Tile(0, 0, 5, 4), Tile(0, 0, 5, 4)));
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].y, 0);
  EXPECT_EQ(maps[1].y, 2);
  EXPECT_EQ(maps[2].y, 4);
  EXPECT_EQ(maps[2].otile, Tile(0, 4, 5, 4));
  EXPECT_EQ(rig.Program<Convolution>()[2].toh, 1);
  EXPECT_EQ(rig.Program<Convolution>()[2].tow, 6);
}

TEST(DecomposeConvolution, ShortAccumulatorListThrowsAfterTheEarlierSubTiles) {
  Rig rig;
  std::vector<ABuf> acc(2);
  EXPECT_THROW(rig.Run(ConvNode(1), 2, 8, acc, Record(Tile(0, 0, 5, 4), Tile(0, 0, 5, 4))),
               std::out_of_range);
  EXPECT_EQ(rig.Program<Convolution>().size(), 2u);
}

// The end of a regular window counts the strided position twice; the simulators do the same.
TEST(DecomposeConvolution, RegularWindowEndCountsTheStridedPositionTwice) {
  Rig rig;
  std::vector<ABuf> acc(16);
  const std::vector<TileMap> maps =
      rig.Run(ConvNode(3, 2), 4, 4, acc, Record(Tile(0, 0, 31, 31), Tile(0, 0, 15, 15)));
  ASSERT_EQ(maps.size(), 16u);
  // Sub-tile (0,0)-(3,3) reads up to 2 * 3 * 2 + 2 = 14, not 3 * 2 + 2 = 8.
  EXPECT_EQ(maps[0].itile, Tile(0, 0, 14, 14));
  // The last sub-tile is cut to the input tile.
  EXPECT_EQ(maps[15].itile, Tile(24, 24, 31, 31));
  EXPECT_EQ(maps[15].isub_off, 24 * 32 + 24);
}

// The tile maps of a `k` x `k` transposed convolution of stride `stride` and `padding` over the
// record `d`, in sub-tiles of `th` x `tw`, and its program in `rig`.
std::vector<TileMap> TransposedMaps(Rig& rig, int32_t k, int32_t stride, ir::Padding padding,
                                    int32_t th, int32_t tw, size_t sub_tiles,
                                    const Dependencies& d) {
  auto node = ConvNode<ir::QuantizedTransConv2d>(k, stride);
  node.padding = padding;
  std::vector<ABuf> acc(sub_tiles);
  return rig.Run(node, th, tw, acc, d);
}

TEST(DecomposeConvolution, TransposedWindowAndPadding) {
  Rig rig;
  const std::vector<TileMap> maps = TransposedMaps(rig, 3, 2, {1, 1, 1, 1}, 8, 8, 4,
                                                   Record(Tile(0, 0, 7, 7), Tile(0, 0, 15, 15)));
  ASSERT_EQ(maps.size(), 4u);
  const std::vector<Convolution> convs = rig.Program<Convolution>();
  // (0 - 2 + 1 + 1) / 2 = 0 to (1 + 7) / 2 = 4; padding 0 - 0 + 1 + 0.
  EXPECT_EQ(maps[0].itile, Tile(0, 0, 4, 4));
  EXPECT_EQ(convs[0].tpad, 1);
  EXPECT_EQ(convs[0].lpad, 1);
  // Columns (8 - 2 + 1 + 1) / 2 = 4 to min(7, (1 + 15) / 2); left padding 8 - 4 * 2 + 1.
  EXPECT_EQ(maps[1].itile, Tile(4, 0, 7, 4));
  EXPECT_EQ(convs[1].lpad, 1);
  EXPECT_EQ(convs[1].tpad, 1);
  EXPECT_EQ(maps[1].isub_off, 4);
  for (const Convolution& c : convs) EXPECT_TRUE(c.is_transposed);
}

// Output row o of a transposed convolution reads the input rows whose window, placed at the row
// times the stride less the top padding, covers it: the last is (o + top) / stride, whatever
// the bottom padding (which an output padding makes smaller than the top one); columns alike.
TEST(DecomposeConvolution, TransposedWindowEndFollowsTheTopAndLeftPadding) {
  struct Case {
    ir::Padding padding;
    Tile first;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, Tile(0, 0, 4, 4)},
      // An output padding of one: (1 + 7) / 2 = 4, not (0 + 7) / 2.
      {{1, 0, 1, 0}, Tile(0, 0, 4, 4)},
      {{0, 1, 0, 1}, Tile(0, 0, 3, 3)},
      {{1, 0, 0, 1}, Tile(0, 0, 3, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.padding.t << c.padding.b << c.padding.l << c.padding.r);
    Rig rig;
    const std::vector<TileMap> maps =
        TransposedMaps(rig, 3, 2, c.padding, 8, 8, 4, Record(Tile(0, 0, 7, 7), Tile(0, 0, 15, 15)));
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_EQ(maps[0].itile, c.first);
  }
}

// A 2 x 2 transposed convolution of stride 2 with top and left padding 1 (an output padding of
// one): an output tile starting on an odd row starts a row before the output of its first input
// row (border -1). Output rows -1 and 0 of that frame read input row 0, row 1 reads row 1; each
// one-row sub-tile's window starts where it ends.
TEST(DecomposeConvolution, TransposedWindowOfANegativeBorderStartsWithItsEnd) {
  Rig rig;
  const std::vector<TileMap> maps = TransposedMaps(
      rig, 2, 2, {1, 0, 1, 0}, 1, 1, 9, Record(Tile(0, 0, 1, 1), Tile(0, 0, 2, 2), -1, -1));
  ASSERT_EQ(maps.size(), 9u);
  const int32_t row[] = {0, 0, 1};
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(maps[static_cast<size_t>(y * 3 + x)].itile, Tile(row[x], row[y], row[x], row[y]))
          << y << "," << x;
    }
  }
}

// A transposed convolution of a graph input that another reader loaded with its halo: the buffer
// holds a wider tile than the record's input tile. The windows, borders and tile maps are worked
// out on the input tile as before; only the row length and the first position move to the input
// tile's place inside the held one.
TEST(DecomposeConvolution, TransposedWindowReadsAtItsPlaceInTheHeldTile) {
  struct Case {
    const char* name;
    std::optional<Tile> held;
    int32_t stride, first_off, second_off;
  };
  const Case cases[] = {
      {"the input tile itself", std::nullopt, 8, 0, 4},
      {"a column and a row before it", Tile(0, 0, 8, 8), 9, 9 + 1, 9 + 4 + 1},
      {"a column after it", Tile(1, 1, 9, 8), 9, 0, 4},
      {"a row before it", Tile(1, 0, 8, 8), 8, 8, 8 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ConvNode<ir::QuantizedTransConv2d>(3, 2);
    node.padding = {1, 1, 1, 1};
    Rig rig;
    std::vector<ABuf> acc(4);
    const std::vector<TileMap> maps = DecomposeConvolution(
        rig.emitter, node, 8, 8, acc, kData, kWeight, Record(Tile(1, 1, 8, 8), Tile(0, 0, 15, 15)),
        /*zero_point=*/-3, /*accumulate=*/false, /*small_channels=*/false, /*batch=*/0,
        /*bf16=*/false, /*fast_depthwise=*/true, std::nullopt, std::nullopt, c.held);
    ASSERT_EQ(maps.size(), 4u);
    const std::vector<Convolution> convs = rig.Program<Convolution>();
    ASSERT_EQ(convs.size(), 4u);
    EXPECT_EQ(maps[0].itile, Tile(0, 0, 4, 4));
    EXPECT_EQ(maps[1].itile, Tile(4, 0, 7, 4));
    for (const Convolution& conv : convs) {
      EXPECT_EQ(conv.inStride, c.stride);
      EXPECT_EQ(conv.tpad, 1);
      EXPECT_EQ(conv.lpad, 1);
    }
    EXPECT_EQ(convs[0].isub_off, c.first_off);
    EXPECT_EQ(convs[1].isub_off, c.second_off);
    EXPECT_EQ(maps[1].isub_off, c.second_off);
  }
}

TEST(DecomposeConvolutionDeathTest, SubTileSizeBelowOneIsFatal) {
  std::vector<ABuf> acc(4);
  const Dependencies d = Record(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7));
  EXPECT_CHECK_FAILURE(Rig().Run(ConvNode(3), 0, 4, acc, d), "Found negative sized tile on y-axis");
  EXPECT_CHECK_FAILURE(Rig().Run(ConvNode(3), 0, 0, acc, d), "Found negative sized tile on y-axis");
  EXPECT_CHECK_FAILURE(Rig().Run(ConvNode(3), 4, 0, acc, d), "Found negative sized tile on x-axis");
}

struct KindCase {
  const char* name;
  int32_t groups;
  int32_t out_channels;
  bool depthwise;
};

class DecomposeConvolutionKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(DecomposeConvolutionKind, DepthwiseOnlyWithOneInputChannelPerOutputChannel) {
  const KindCase& c = GetParam();
  Rig rig;
  std::vector<ABuf> acc(1);
  rig.Run(ConvNode(3, 1, c.groups, c.out_channels, 1), 8, 8, acc,
          Record(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)));
  EXPECT_EQ(rig.Program<DWConvolution>().size(), c.depthwise ? 1u : 0u);
  EXPECT_EQ(rig.Program<Convolution>().size(), c.depthwise ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Groups, DecomposeConvolutionKind,
                         ::testing::Values(KindCase{"Depthwise", 32, 32, true},
                                           KindCase{"Grouped", 32, 64, false},
                                           KindCase{"Plain", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecomposeConvolution, CopiesTheArgumentsAndTheNodeFields) {
  auto node = ConvNode(3, 2);
  node.strides = {2, 1};
  node.dilations = {2, 3};
  node.input.type = ir::DataType::UInt8;
  Rig rig;
  std::vector<ABuf> acc{ABuf{40}};
  DecomposeConvolution(rig.emitter, node, 8, 8, acc, kData, kWeight,
                       Record(Tile(0, 0, 9, 9), Tile(0, 0, 3, 3)), 7, true, true, 3, true, false,
                       std::nullopt);
  const Convolution c = rig.Program<Convolution>().at(0);
  EXPECT_EQ(c.acc, ABuf{40});
  EXPECT_EQ(c.dbuf, kData);
  EXPECT_EQ(c.wbuf, kWeight);
  EXPECT_EQ(c.kh, 3);
  EXPECT_EQ(c.kw, 3);
  EXPECT_EQ(c.ys, 2);
  EXPECT_EQ(c.xs, 1);
  EXPECT_EQ(c.dil_h, 2);
  EXPECT_EQ(c.dil_w, 3);
  EXPECT_TRUE(c.accumulate);
  EXPECT_EQ(c.zero_point, 7);
  EXPECT_FALSE(c.signed_input);
  EXPECT_TRUE(c.is_small);
  EXPECT_FALSE(c.is_transposed);
  EXPECT_TRUE(c.bf16_on);
  EXPECT_EQ(c.batch_index, 3);
  EXPECT_EQ(c.id2, InstrId{});
  EXPECT_FALSE(c.reduct_prev);
  EXPECT_FALSE(c.reduct_next);
  EXPECT_EQ(c.lock_group, -1);
  EXPECT_EQ(c.d_ord, -1);
  EXPECT_EQ(c.d_cnt, -1);
  EXPECT_EQ(c.w_ord, -1);
  EXPECT_EQ(c.w_cnt, -1);
  EXPECT_EQ(c.interconnect, instructions::InterconnectType::None);
  EXPECT_FALSE(c.wait_for_idle);

  Rig dw_rig;
  acc = {ABuf{40}};
  auto dw = ConvNode(3, 1, 16, 16, 1);
  DecomposeConvolution(dw_rig.emitter, dw, 8, 8, acc, kData, kWeight,
                       Record(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)), 7, false, true, 0, false, false,
                       std::nullopt);
  ASSERT_EQ(dw_rig.Program<DWConvolution>().size(), 1u);
  EXPECT_FALSE(dw_rig.Program<DWConvolution>()[0].is_fast);
  EXPECT_TRUE(dw_rig.Program<DWConvolution>()[0].signed_input);
  EXPECT_EQ(dw_rig.Program<DWConvolution>()[0].acc, ABuf{40});
}

struct PackingCase {
  const char* name;
  std::optional<WeightPackInfo> info;
  WeightPackMode mode;
  bool aligned;
  uint8_t block_info;
};

class DecomposeConvolutionPacking : public ::testing::TestWithParam<PackingCase> {};

TEST_P(DecomposeConvolutionPacking, FieldsFollowTheDescriptor) {
  Rig rig;
  std::vector<ABuf> acc(1);
  rig.Run(ConvNode(1), 8, 8, acc, Record(Tile(0, 0, 3, 3), Tile(0, 0, 3, 3)), false,
          GetParam().info);
  const Convolution c = rig.Program<Convolution>().at(0);
  EXPECT_EQ(c.pack_mode, GetParam().mode);
  EXPECT_EQ(c.pack_aligned, GetParam().aligned);
  EXPECT_EQ(c.pack_block_info, GetParam().block_info);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, DecomposeConvolutionPacking,
    ::testing::Values(PackingCase{"Absent", std::nullopt, WeightPackMode::None, false, 0},
                      PackingCase{"Unpacked",
                                  WeightPackInfo{.packed = false,
                                                 .type = sparse::PackingType::ALIGNED,
                                                 .method = sparse::PackingMethod::MASK,
                                                 .block_info = 9},
                                  WeightPackMode::None, false, 0},
                      PackingCase{"MaskAligned",
                                  WeightPackInfo{.packed = true,
                                                 .type = sparse::PackingType::ALIGNED,
                                                 .method = sparse::PackingMethod::MASK,
                                                 .block_info = 9},
                                  WeightPackMode::Mask, true, 9},
                      PackingCase{"IndexUnaligned",
                                  WeightPackInfo{.packed = true,
                                                 .type = sparse::PackingType::UNALIGNED,
                                                 .method = sparse::PackingMethod::INDEX,
                                                 .block_info = 0},
                                  WeightPackMode::Index, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecomposeConvolution, RepeatedCallReusesTheConvolutionsAndSpendsIds) {
  Rig rig;
  const Dependencies d = Record(Tile(0, 0, 15, 15), Tile(0, 0, 15, 15), 1, 1);
  std::vector<ABuf> first(4);
  rig.Run(ConvNode(3), 8, 8, first, d);
  // Something else is appended last before the repeat.
  const WBuf loaded = rig.emitter.EmitLoadWeight(64, 9, 0);
  const InstrId last = rig.code.program_order.back();

  std::vector<ABuf> second(4);
  const std::vector<TileMap> maps = rig.Run(ConvNode(3), 8, 8, second, d);
  EXPECT_EQ(rig.Program<Convolution>().size(), 4u);
  EXPECT_EQ(second, first);
  ASSERT_EQ(maps.size(), 4u);
  for (const TileMap& m : maps) EXPECT_EQ(m.id, last);
  EXPECT_NE(loaded, buffer::W_ZERO_BUFFER);
  // Four accumulators and four ids more were drawn for the dropped candidates.
  EXPECT_EQ(rig.code.id_gen->acc_counter, 9);
  EXPECT_EQ(rig.code.id_gen->instr_counter, 9);
}

TEST(DecomposeConvolution, ChainsTheAccumulatorsOfSuccessiveBlocks) {
  Rig rig;
  const Dependencies d = Record(Tile(0, 0, 7, 15), Tile(0, 0, 7, 15));
  std::vector<ABuf> acc(2);
  rig.Run(ConvNode(1), 8, 8, acc, d, false);
  const std::vector<ABuf> after_first = acc;
  rig.Run(ConvNode(1), 8, 8, acc, d, true);
  const std::vector<Convolution> convs = rig.Program<Convolution>();
  ASSERT_EQ(convs.size(), 4u);
  EXPECT_EQ(convs[2].acc, after_first[0]);
  EXPECT_EQ(convs[3].acc, after_first[1]);
  EXPECT_TRUE(convs[2].accumulate);
  EXPECT_EQ(acc[0], convs[2].dest);
  EXPECT_EQ(acc[1], convs[3].dest);
}

// Two reductions over the same output tile whose first `shared` input blocks are the same (two
// recomputed copies of one node read the same first block) and whose later blocks differ. An
// accumulating convolution adds into its partial sum in place, so each partial sum may go on in
// one convolution only; the second reduction goes on from a copy of the shared partial sums.
struct SharedPrefixCase {
  const char* name;
  int32_t blocks;
  int32_t shared;
};

class ReductionsSharingTheirFirstBlocks : public ::testing::TestWithParam<SharedPrefixCase> {};

TEST_P(ReductionsSharingTheirFirstBlocks, GoOnFromTheirOwnPartialSums) {
  const SharedPrefixCase& p = GetParam();
  Rig rig;
  const Dependencies d = Record(Tile(0, 0, 7, 15), Tile(0, 0, 7, 15));
  const auto data_of = [&](int32_t reduction, int32_t block) {
    return DBuf{100 + (block < p.shared ? 0 : 10 * reduction) + block};
  };
  std::vector<std::vector<ABuf>> finals;
  for (int32_t reduction = 0; reduction < 2; ++reduction) {
    std::vector<ABuf> acc(2);
    for (int32_t block = 0; block < p.blocks; ++block) {
      DecomposeConvolution(rig.emitter, ConvNode(1), 8, 8, acc, data_of(reduction, block), kWeight,
                           d, /*zero_point=*/0, /*accumulate=*/block > 0,
                           /*small_channels=*/false, /*batch=*/0, /*bf16=*/false,
                           /*fast_depthwise=*/true, std::nullopt);
    }
    finals.push_back(acc);
  }
  std::map<ABuf, Convolution> writer;
  std::map<ABuf, int> goes_on;
  for (const Convolution& c : rig.Program<Convolution>()) {
    writer.emplace(c.dest, c);
    if (c.accumulate) ++goes_on[c.acc];
  }
  for (const auto& [partial, count] : goes_on) {
    EXPECT_EQ(count, 1) << "partial sum " << partial << " goes on in " << count << " convolutions";
  }
  // Walking each final sum back to its first block reads the reduction's own blocks in order.
  for (int32_t reduction = 0; reduction < 2; ++reduction) {
    for (const ABuf& last : finals[reduction]) {
      std::vector<DBuf> read;
      ABuf at = last;
      for (;;) {
        const auto w = writer.find(at);
        ASSERT_NE(w, writer.end()) << "no convolution wrote " << at;
        read.insert(read.begin(), w->second.dbuf);
        if (!w->second.accumulate) break;
        at = w->second.acc;
      }
      std::vector<DBuf> expected;
      for (int32_t block = 0; block < p.blocks; ++block)
        expected.push_back(data_of(reduction, block));
      EXPECT_EQ(read, expected) << "reduction " << reduction;
    }
  }
  const size_t copies = p.shared == p.blocks ? 0 : static_cast<size_t>(p.shared);
  EXPECT_EQ(rig.Program<Convolution>().size(), 2u * (2 * p.blocks - p.shared + copies));
}

INSTANTIATE_TEST_SUITE_P(DecomposeConvolution, ReductionsSharingTheirFirstBlocks,
                         ::testing::Values(SharedPrefixCase{"OneOfTwoBlocks", 2, 1},
                                           SharedPrefixCase{"TwoOfThreeBlocks", 3, 2},
                                           SharedPrefixCase{"OneOfThreeBlocks", 3, 1},
                                           SharedPrefixCase{"NoBlock", 2, 0},
                                           SharedPrefixCase{"EveryBlockIsOneReduction", 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecomposeConvolution, EmptyOutputTileEmitsNothing) {
  Rig rig;
  std::vector<ABuf> acc;
  Dependencies d = Record(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7));
  d.otile.end_y = -1;
  EXPECT_TRUE(rig.Run(ConvNode(3), 0, 0, acc, d).empty());
  d = Record(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7));
  d.otile.end_x = -1;
  EXPECT_TRUE(rig.Run(ConvNode(3), 0, 0, acc, d).empty());
  EXPECT_TRUE(rig.code.program_order.empty());
}

// The float kinds of the bf16 road decompose alike.
TEST(DecomposeConvolution, FloatKindsMatchTheirQuantizedForms) {
  Rig quantized;
  Rig fp;
  Rig quantized_t;
  Rig fp_t;
  const Dependencies d = Record(Tile(0, 0, 9, 9), Tile(0, 0, 12, 12), 1, 1);
  std::vector<ABuf> a(4), b(4), c(4), e(4);
  quantized.Run(ConvNode(3), 7, 7, a, d);
  fp.Run(ConvNode<ir::Conv2d>(3), 7, 7, b, d);
  quantized_t.Run(ConvNode<ir::QuantizedTransConv2d>(3), 7, 7, c, d);
  fp_t.Run(ConvNode<ir::TransConv2d>(3), 7, 7, e, d);
  EXPECT_EQ(quantized.Program<Convolution>(), fp.Program<Convolution>());
  EXPECT_EQ(quantized_t.Program<Convolution>(), fp_t.Program<Convolution>());
}

}  // namespace
}  // namespace nyra::compile
