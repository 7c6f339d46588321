// Matrix-multiply tiles: the tiling search, exact cover, re-cutting, printers and order.
#include "virtual/mm_data_deps.h"
#include "support/check_failure.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "ir/short_names.h"

namespace nyra::compile::mm {
namespace {

using Fields = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

// (block width, x, y, width, height, batch start, batch count)
std::vector<Fields> FieldsOf(const std::vector<InternalTile>& tiles) {
  std::vector<Fields> out;
  for (const auto& t : tiles) {
    out.emplace_back(t.block_width, t.start_pos.x, t.start_pos.y, t.width, t.height, t.batch_start,
                     t.batch_count);
  }
  return out;
}

InternalTile Tile(uint64_t bw, uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                  uint64_t bs = 0, uint64_t bc = 1) {
  return InternalTile{bw, Position{x, y}, width, height, bs, bc};
}

struct TilingCase {
  const char* name;
  int batch, height, width, block_width, max_words, min_blocks;
  std::vector<Fields> tiles;
};

class Tiling : public testing::TestWithParam<TilingCase> {};

TEST_P(Tiling, MatchesTheWorkedExamples) {
  const auto& c = GetParam();
  EXPECT_EQ(FieldsOf(RunInternalTiling(c.batch, c.height, c.width, c.block_width, c.max_words,
                                       c.min_blocks)),
            c.tiles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tiling,
    testing::Values(
        TilingCase{"Whole", 1, 4, 100, 16, 64, 2, {{16, 0, 0, 100, 4, 0, 1}}},
        TilingCase{
            "Batches", 4, 4, 32, 16, 20, 2, {{16, 0, 0, 32, 4, 0, 2}, {16, 0, 0, 32, 4, 2, 2}}},
        TilingCase{
            "Narrowed", 1, 2, 80, 16, 6, 2, {{16, 0, 0, 48, 2, 0, 1}, {16, 48, 0, 32, 2, 0, 1}}},
        TilingCase{"Clipped",
                   1,
                   1,
                   100,
                   16,
                   3,
                   2,
                   {{16, 0, 0, 48, 1, 0, 1}, {16, 48, 0, 48, 1, 0, 1}, {16, 96, 0, 4, 1, 0, 1}}},
        TilingCase{"NoBatch", 0, 4, 32, 16, 0, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TilingDeathTest, NoRowFits) {
  EXPECT_CHECK_FAILURE(RunInternalTiling(1, 3, 16, 16, 0, 2),
                       "Check failed: h > 0 Invalid tiling calculated for 1 3 16");
}

// Every element of the array lies in exactly one tile.
void ExpectExactCover(int batch, int height, int width, int block_width, int max_words,
                      int min_blocks) {
  SCOPED_TRACE(testing::Message() << batch << " " << height << " " << width << " " << block_width
                                  << " " << max_words << " " << min_blocks);
  std::vector<int> hits(static_cast<std::size_t>(batch * height * width), 0);
  for (const auto& t :
       RunInternalTiling(batch, height, width, block_width, max_words, min_blocks)) {
    const int words = nyra::CeilDiv(static_cast<int>(t.width), block_width);
    EXPECT_LE(words * static_cast<int>(t.height * t.batch_count), max_words);
    for (uint64_t n = t.batch_start; n < t.batch_start + t.batch_count; ++n) {
      for (uint64_t y = t.start_pos.y; y < t.start_pos.y + t.height; ++y) {
        for (uint64_t x = t.start_pos.x; x < t.start_pos.x + t.width; ++x) {
          ASSERT_LT(n, static_cast<uint64_t>(batch));
          ASSERT_LT(y, static_cast<uint64_t>(height));
          ASSERT_LT(x, static_cast<uint64_t>(width));
          ++hits[(n * height + y) * width + x];
        }
      }
    }
  }
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(Tiling, CoversEveryElementOnce) {
  // Blocks 0 to 3 with one batch, then block 4: every strip keeps its width.
  const auto tiles = RunInternalTiling(4, 1, 80, 16, 4, 2);
  EXPECT_EQ(tiles.size(), 8u);
  ExpectExactCover(4, 1, 80, 16, 4, 2);
  std::mt19937 rng(34);
  for (int i = 0; i < 200; ++i) {
    const int batch = std::uniform_int_distribution<int>(1, 4)(rng);
    const int height = std::uniform_int_distribution<int>(1, 9)(rng);
    const int width = std::uniform_int_distribution<int>(1, 100)(rng);
    const int block_width = std::uniform_int_distribution<int>(1, 16)(rng);
    const int min_blocks = std::uniform_int_distribution<int>(1, 3)(rng);
    const int max_words = std::uniform_int_distribution<int>(min_blocks, 60)(rng);
    ExpectExactCover(batch, height, width, block_width, max_words, min_blocks);
  }
}

TEST(MMTile, PrintersAndOrder) {
  std::ostringstream text;
  text << Position{16, 3} << " " << MMTile({16, 0}, 8, 32, 2, 3) << " "
       << MMTile({0, 8}, 8, 64, 0, 1);
  EXPECT_EQ(text.str(), "(3,16) {(0,16)->8x32|B2-5} {(8,0)->8x64|B0-1}");
  EXPECT_EQ(PrintVec<InternalTile>(std::vector<InternalTile>{Tile(16, 0, 0, 64, 4)}, ','),
            "[[B0-1|(0,0)->4,64]<16 W>]");
  EXPECT_EQ(PrintVec<int>(std::set<int>{32, 0}, ','), "[0,32]");
  EXPECT_TRUE(MMTile({99, 99}, 1, 1, 0, 1) < MMTile({0, 0}, 1, 1, 1, 1));
  EXPECT_TRUE(MMTile({0, 1}, 1, 1, 0, 1) < MMTile({0, 2}, 1, 1, 0, 1));
  EXPECT_FALSE(MMTile({0, 1}, 1, 1, 0, 1) < MMTile({0, 1}, 1, 1, 0, 1));
  EXPECT_TRUE(MMTile({0, 1}, 1, 1, 0, 1) == MMTile({0, 1}, 1, 1, 0, 1));
  EXPECT_FALSE(MMTile({0, 1}, 1, 1, 0, 1) == MMTile({0, 1}, 1, 2, 0, 1));
}

TEST(MMTileDeathTest, EmptyExtents) {
  EXPECT_CHECK_FAILURE(MMTile({0, 0}, 0, 0, 0, 1), "Found negative sized tile on y-axis");
  EXPECT_CHECK_FAILURE(MMTile({0, 0}, 1, 0, 0, 1), "Found negative sized tile on x-axis");
}

TEST(RetileOnOverlap, CutsAtEveryReferenceBoundary) {
  const std::vector<InternalTile> wide = {Tile(16, 0, 0, 64, 4)};
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)})),
            FieldsOf({Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)}));
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 0, 4, 32, 4)})), FieldsOf(wide));
  EXPECT_EQ(FieldsOf(RetileOnOverlap(wide, {Tile(16, 16, 0, 64, 4)})),
            FieldsOf({Tile(16, 0, 0, 16, 4), Tile(16, 16, 0, 48, 4)}));
  // A second row band of a weight over one bank of rows (the row of a 2049 x 2049 matrix past
  // 2048) is cut at the input's strips as the first band is.
  const std::vector<InternalTile> lower = {Tile(16, 0, 8, 64, 1)};
  EXPECT_EQ(FieldsOf(RetileOnOverlap(lower, {Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4),
                                             Tile(16, 0, 4, 32, 4), Tile(16, 32, 4, 32, 4)})),
            FieldsOf({Tile(16, 0, 8, 32, 1), Tile(16, 32, 8, 32, 1)}));
  // A tile over several strips is cut at each of their boundaries: a weight strip of 608 to 2016
  // against input strips ending at 1216, 1824 and 2048 (a 205-row linear of 2048 features),
  // whose piece 1824..2016 a product would otherwise not pair with the input strip 1824..2048.
  const std::vector<InternalTile> weight = {Tile(16, 608, 0, 1408, 65)};
  EXPECT_EQ(
      FieldsOf(RetileOnOverlap(weight, {Tile(16, 0, 0, 608, 205), Tile(16, 608, 0, 608, 205),
                                        Tile(16, 1216, 0, 608, 205), Tile(16, 1824, 0, 224, 205)})),
      FieldsOf(
          {Tile(16, 608, 0, 608, 65), Tile(16, 1216, 0, 608, 65), Tile(16, 1824, 0, 192, 65)}));
  EXPECT_EQ(TilingXPos({Tile(16, 0, 0, 1, 1), Tile(16, 32, 0, 1, 1), Tile(16, 0, 1, 1, 1),
                        Tile(16, 64, 0, 1, 1)}),
            (std::set<int>{0, 32, 64}));
}

struct CutCase {
  const char* name;
  std::vector<InternalTile> tiles, reference;
  bool columns;
  std::vector<InternalTile> pieces;
};

class CutAtBoundariesCases : public testing::TestWithParam<CutCase> {};

TEST_P(CutAtBoundariesCases, CutsWhereAnOverlappingReferenceTileEnds) {
  EXPECT_EQ(FieldsOf(CutAtBoundaries(GetParam().tiles, GetParam().reference, GetParam().columns)),
            FieldsOf(GetParam().pieces));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutAtBoundariesCases,
    testing::Values(
        // Accumulator tiles of 64 columns against data tiles [0, 416) and [416, 448).
        CutCase{"product_across_activation",
                {Tile(64, 320, 0, 64, 300), Tile(64, 384, 0, 64, 300)},
                {Tile(32, 0, 0, 416, 300), Tile(32, 416, 0, 32, 300)},
                true,
                {Tile(64, 320, 0, 64, 300), Tile(64, 384, 0, 32, 300), Tile(64, 416, 0, 32, 300)}},
        // Every boundary inside the tile, on any row, in columns and batches; column pieces
        // within batch pieces.
        CutCase{"columns_and_batches",
                {Tile(16, 0, 0, 64, 4, 0, 4)},
                {Tile(16, 0, 2, 16, 2, 0, 3), Tile(16, 16, 0, 48, 4, 0, 3),
                 Tile(16, 0, 0, 64, 4, 3, 1)},
                true,
                {Tile(16, 0, 0, 16, 4, 0, 3), Tile(16, 16, 0, 48, 4, 0, 3),
                 Tile(16, 0, 0, 16, 4, 3, 1), Tile(16, 16, 0, 48, 4, 3, 1)}},
        // A reference tile of other batches does not cut the tile's columns.
        CutCase{"other_batches",
                {Tile(16, 0, 0, 64, 4, 0, 2)},
                {Tile(16, 0, 0, 32, 4, 2, 1)},
                true,
                {Tile(16, 0, 0, 64, 4, 0, 2)}},
        // Batches only: the reference's columns are not compared.
        CutCase{"batches_only",
                {Tile(64, 0, 0, 64, 8, 0, 2)},
                {Tile(32, 128, 0, 32, 8, 0, 1), Tile(32, 128, 0, 32, 8, 1, 1)},
                false,
                {Tile(64, 0, 0, 64, 8, 0, 1), Tile(64, 0, 0, 64, 8, 1, 1)}},
        CutCase{"aligned",
                {Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)},
                {Tile(16, 0, 0, 64, 4)},
                true,
                {Tile(16, 0, 0, 32, 4), Tile(16, 32, 0, 32, 4)}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nyra::compile::mm

namespace nyra::compile::mm {
namespace {

ir::Tensor T(const std::string& id, std::vector<int32_t> nhw) {
  return ir::Tensor{ir::DataType::BrainFloat16, ir::Shape(std::move(nhw), ir::layout::NHW), id};
}

Arch MatArch(int data_bank, int acc_bank) {
  Arch arch = Arch::FromString("arch: AXOK145T0001").value();
  arch.channels = 2;  // one element per data word, two per accumulator word
  arch.data_mem_bank_size = data_bank;
  arch.acc_mem_bank_size = acc_bank;
  return arch;
}

// out := m0 (1 x 1 x 64, accumulator tiles of 32 columns) times d (1 x 2 x 64).
ir::InternalGraph TwoMatMuls() {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("p", {1, 1, 8})});
  g.operators.emplace_back(ir::Var{T("q", {1, 1, 8})});
  g.operators.emplace_back(ir::MatMul{T("p", {1, 1, 8}), T("q", {1, 1, 8}), T("m0", {1, 1, 64})});
  g.operators.emplace_back(ir::Var{T("d", {1, 2, 64})});
  g.operators.emplace_back(
      ir::MatMul{T("m0", {1, 1, 64}), T("d", {1, 2, 64}), T("out", {1, 1, 64})});
  g.operators.emplace_back(ir::OutputNode{{T("out", {1, 1, 64})}});
  return g;
}

TEST(MMComputeTiling, VarFeedingTheOutput) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("v", {1, 1, 64})});
  g.operators.emplace_back(ir::OutputNode{{T("v", {1, 1, 64})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(32, 32));
  ASSERT_EQ(deps.size(), 1u);
  ASSERT_EQ(deps.at("v").size(), 2u);
  for (const auto& d : deps.at("v")) EXPECT_TRUE(d.in_tiles.empty());
  std::ostringstream text;
  text << deps.at("v")[1];
  EXPECT_EQ(text.str(), "MMDep{v, {(0,32)->1x32|B0-1} []}");
}

TEST(MMComputeTiling, AlignedAndMisalignedVariableOperands) {
  // Data tiles of 16 columns: {0, 32} lies within {0, 16, 32, 48}.
  EXPECT_NO_THROW(MMComputeTiling(Relations(TwoMatMuls()), MatArch(32, 16)));
  // Data tiles of 24 columns.
  try {
    MMComputeTiling(Relations(TwoMatMuls()), MatArch(48, 16));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "[out] Unaligned MatMul input tiles not supported yet with variable MatMuls. input X "
              "pos: [0,32] weight X pos: [0,24,48]");
  }
}

TEST(MMTileDependency, Printer) {
  ir::InternalNodeVariant op;
  op = ir::MatMul{T("a", {1, 8, 64}), T("w", {1, 16, 64}), T("out", {1, 8, 16})};
  MMTileDependency dep{op, MMTile({0, 0}, 8, 16, 0, 1), {}};
  dep.in_tiles["a"].push_back(MMTile({0, 0}, 8, 64, 0, 1));
  dep.in_tiles["w"].push_back(MMTile({0, 0}, 16, 64, 0, 1));
  std::ostringstream text;
  text << dep;
  EXPECT_EQ(
      text.str(),
      "MMDep{out, {(0,0)->8x16|B0-1} [<a({(0,0)->8x64|B0-1},)>, <w({(0,0)->16x64|B0-1},)>, ]}");
}

TEST(MMDepAttachVisitor, LayoutConversionCoversBatches) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("in", {1, 1, 256})});
  ir::ConvertMatMulLayout convert;
  convert.input = T("in", {1, 1, 256});
  convert.output = T("c", {4, 1, 64});
  g.operators.emplace_back(convert);
  g.operators.emplace_back(ir::OutputNode{{T("c", {4, 1, 64})}});
  const Relations relations(g);
  const std::map<std::string, std::vector<InternalTile>> tiling = {
      {"in", {InternalTile{1, {128, 0}, 128, 1, 0, 1}}}};
  const MMDepAttachVisitor takes{InternalTile{1, {0, 0}, 64, 1, 2, 2}, tiling, relations};
  EXPECT_EQ(takes(convert).in_tiles.at("in").size(), 1u);
  const MMDepAttachVisitor skips{InternalTile{1, {0, 0}, 64, 1, 1, 2}, tiling, relations};
  EXPECT_TRUE(skips(convert).in_tiles.empty());
}

// in (2 x 1 x 128) -> conversion (width 64, 2 groups) -> c (4 x 1 x 64): input batch b holds
// output batches 2b and 2b + 1, whatever batch the input tile starts at.
TEST(MMDepAttachVisitor, LayoutConversionOfSeveralInputBatches) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("in", {2, 1, 128})});
  const ir::ConvertMatMulLayout convert{T("in", {2, 1, 128}), false, 0, 64, 2, T("c", {4, 1, 64})};
  g.operators.emplace_back(convert);
  g.operators.emplace_back(ir::OutputNode{{T("c", {4, 1, 64})}});
  const Relations relations(g);
  struct Case {
    InternalTile in;
    InternalTile out;
    bool taken;
  };
  const Case cases[] = {
      // The second batch, whole: output batches 2 and 3, not 0 and 1.
      {InternalTile{1, {0, 0}, 128, 1, 1, 1}, InternalTile{1, {0, 0}, 64, 1, 2, 2}, true},
      {InternalTile{1, {0, 0}, 128, 1, 1, 1}, InternalTile{1, {0, 0}, 64, 1, 0, 2}, false},
      // The second group of the first batch: output batch 1 alone.
      {InternalTile{1, {64, 0}, 64, 1, 0, 1}, InternalTile{1, {0, 0}, 64, 1, 1, 1}, true},
      {InternalTile{1, {64, 0}, 64, 1, 0, 1}, InternalTile{1, {0, 0}, 64, 1, 0, 1}, false},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::vector<InternalTile>> tiling = {{"in", {c.in}}};
    const MMDepAttachVisitor visitor{c.out, tiling, relations};
    EXPECT_EQ(visitor(convert).in_tiles.contains("in"), c.taken)
        << "input tile at batch " << c.in.batch_start << ", column " << c.in.start_pos.x
        << "; output batch " << c.out.batch_start;
  }
}

// in (1 x 1 x 6), data tiles of 4 words, converted in groups of 3 (2 groups): the input is
// tiled again in whole groups, so that no tile ends inside a group.
TEST(MMComputeTiling, AConversionInputIsTiledInWholeGroups) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("in", {1, 1, 6})});
  g.operators.emplace_back(
      ir::ConvertMatMulLayout{T("in", {1, 1, 6}), false, 0, 3, 2, T("c", {2, 1, 3})});
  g.operators.emplace_back(ir::OutputNode{{T("c", {2, 1, 3})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(4, 4));
  ASSERT_EQ(deps.at("in").size(), 2u);
  EXPECT_EQ(deps.at("in")[0].out_tile, MMTile({0, 0}, 1, 3, 0, 1));
  EXPECT_EQ(deps.at("in")[1].out_tile, MMTile({3, 0}, 1, 3, 0, 1));
}

// in (4 x 1 x 32) -> inverted conversion (width 32, 2 groups) -> c (2 x 1 x 64), its input
// tiled per batch.
struct InvertedConversion {
  ir::InternalGraph graph;
  ir::ConvertMatMulLayout convert;
  InvertedConversion() {
    graph.operators.emplace_back(ir::Var{T("in", {4, 1, 32})});
    convert = ir::ConvertMatMulLayout{T("in", {4, 1, 32}), true, 0, 32, 2, T("c", {2, 1, 64})};
    graph.operators.emplace_back(convert);
    graph.operators.emplace_back(ir::OutputNode{{T("c", {2, 1, 64})}});
  }
};

TEST(MMDepAttachVisitor, InvertedConversionTakesTheGroupsOfEachOutputBatch) {
  const InvertedConversion g;
  const Relations relations(g.graph);
  std::map<std::string, std::vector<InternalTile>> tiling;
  for (uint64_t b = 0; b < 4; ++b) tiling["in"].push_back(InternalTile{32, {0, 0}, 32, 1, b, 1});
  const auto batches_taken = [&](const InternalTile& t) {
    std::vector<uint64_t> batches;
    const MMDepAttachVisitor visitor{t, tiling, relations};
    auto dep = visitor(g.convert);
    for (const MMTile& s : dep.in_tiles["in"]) batches.push_back(s.batch_start);
    return batches;
  };
  EXPECT_EQ(batches_taken(InternalTile{32, {0, 0}, 64, 1, 1, 1}), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(batches_taken(InternalTile{32, {32, 0}, 32, 1, 1, 1}), (std::vector<uint64_t>{3}));
  EXPECT_EQ(batches_taken(InternalTile{32, {0, 0}, 32, 1, 0, 2}), (std::vector<uint64_t>{0, 2}));
}

// The conversion keeps rows where they are: with the input in row bands (attention over more
// than 2048 tokens), an output tile joins the blocks of its own rows only.
TEST(MMDepAttachVisitor, InvertedConversionTakesTheRowsOfEachOutputTile) {
  const InvertedConversion g;
  const Relations relations(g.graph);
  std::map<std::string, std::vector<InternalTile>> tiling;
  for (uint64_t b = 0; b < 4; ++b) {
    tiling["in"].push_back(InternalTile{32, {0, 0}, 32, 2, b, 1});
    tiling["in"].push_back(InternalTile{32, {0, 2}, 32, 1, b, 1});
  }
  using Taken = std::vector<std::pair<uint64_t, uint64_t>>;  // (batch, first row)
  const struct {
    const char* name;
    InternalTile out;
    Taken taken;
  } cases[] = {
      {"first band", InternalTile{32, {0, 0}, 64, 2, 1, 1}, {{2, 0}, {3, 0}}},
      {"second band", InternalTile{32, {0, 2}, 64, 1, 1, 1}, {{2, 2}, {3, 2}}},
      {"second band, one group", InternalTile{32, {32, 2}, 32, 1, 0, 1}, {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MMDepAttachVisitor visitor{c.out, tiling, relations};
    auto dep = visitor(g.convert);
    Taken taken;
    for (const MMTile& s : dep.in_tiles["in"]) taken.emplace_back(s.batch_start, s.position.y);
    EXPECT_EQ(taken, c.taken);
  }
}

// One data tile holds all four input batches, but each output batch joins only two of them:
// the input is cut between the sequences.
TEST(MMComputeTiling, AnInvertedConversionCutsItsInputAtEachOutputBatch) {
  const InvertedConversion g;
  const auto deps = MMComputeTiling(Relations(g.graph), MatArch(1024, 1024));
  ASSERT_EQ(deps.at("in").size(), 2u);
  EXPECT_EQ(deps.at("in")[0].out_tile, MMTile({0, 0}, 1, 32, 0, 2));
  EXPECT_EQ(deps.at("in")[1].out_tile, MMTile({0, 0}, 1, 32, 2, 2));
  ASSERT_EQ(deps.at("c").size(), 1u);
  std::ostringstream text;
  text << deps.at("c")[0];
  EXPECT_EQ(text.str(),
            "MMDep{c, {(0,0)->1x64|B0-2} [<in({(0,0)->1x32|B0-2},{(0,0)->1x32|B2-4},)>, ]}");
}

TEST(MMComputeTiling, ConsumersOfAConversionReadItsInput) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("in", {1, 1, 128})});
  ir::ConvertMatMulLayout convert;
  convert.input = T("in", {1, 1, 128});
  convert.output = T("c", {2, 1, 64});
  g.operators.emplace_back(convert);
  g.operators.emplace_back(ir::Cast{T("c", {2, 1, 64}), T("z", {2, 1, 64})});
  g.operators.emplace_back(ir::OutputNode{{T("z", {2, 1, 64})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(1024, 1024));
  ASSERT_EQ(deps.at("z").size(), 1u);
  std::ostringstream text;
  text << deps.at("z")[0];
  EXPECT_EQ(text.str(), "MMDep{z, {(0,0)->1x64|B0-2} [<c({(0,0)->1x128|B0-1},)>, ]}");
}

// a := ActInternal(m, residual r), m := p times q (1 x 1 x 6). Data tiles of 4 columns, one
// accumulator tile of 6: the product tile is cut at column 4, the residual already matches.
// q's rows come in bands of 2, each read by product tiles of its own: m is cut at 2 as well.
TEST(MMComputeTiling, AProductAcrossAnActivationCutIsCutThere) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("p", {1, 1, 8})});
  g.operators.emplace_back(ir::Var{T("q", {1, 6, 8})});
  g.operators.emplace_back(ir::MatMul{T("p", {1, 1, 8}), T("q", {1, 6, 8}), T("m", {1, 1, 6})});
  g.operators.emplace_back(ir::Var{T("r", {1, 1, 6})});
  ir::ActInternal act;
  act.input = T("m", {1, 1, 6});
  act.residual = T("r", {1, 1, 6});
  act.has_residual = true;
  act.output = T("a", {1, 1, 6});
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::OutputNode{{T("a", {1, 1, 6})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(4, 3));
  ASSERT_EQ(deps.at("m").size(), 3u);
  EXPECT_EQ(deps.at("m")[0].out_tile, MMTile({0, 0}, 1, 2, 0, 1));
  EXPECT_EQ(deps.at("m")[1].out_tile, MMTile({2, 0}, 1, 2, 0, 1));
  EXPECT_EQ(deps.at("m")[2].out_tile, MMTile({4, 0}, 1, 2, 0, 1));
  std::vector<std::string> printed;
  for (const auto& d : deps.at("a")) {
    std::ostringstream text;
    text << d;
    printed.push_back(text.str());
  }
  EXPECT_EQ(printed,
            (std::vector<std::string>{"MMDep{a, {(0,0)->1x4|B0-1} [<m({(0,0)->1x2|B0-1},"
                                      "{(0,2)->1x2|B0-1},)>, <r({(0,0)->1x4|B0-1},)>, ]}",
                                      "MMDep{a, {(0,4)->1x2|B0-1} [<m({(0,4)->1x2|B0-1},)>, "
                                      "<r({(0,4)->1x2|B0-1},)>, ]}"}));
}

// a := ActInternal(m), m := x (N x 2 x 64) times a constant w (C x 64) on "AXOM180R0003": w
// lies in bands of 2048 rows, so a product of more than 2048 columns is cut there, its tiles
// over every batch, while a tile of `a` holds all columns. An activation writes each block of m
// it reads batch after batch, the block's own words apart: a tile of `a` over several batches
// reading a narrower block of several batches would write its second batch into the columns of
// its first, so such a tile takes one batch.
TEST(MMComputeTiling, AnActivationOfAProductCutInColumnsTakesOneBatchPerTileWhereCut) {
  struct Case {
    const char* name;
    int32_t batches;
    int32_t columns;
    bool batches_together;
  };
  const Case cases[] = {
      {"one batch", 1, 2049, false},
      {"product in one band", 2, 2048, true},
      {"product cut past 2048 columns", 2, 2049, false},
      {"three batches", 3, 2049, false},
      {"two cuts", 2, 4097, false},
  };
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::Tensor x = T("x", {c.batches, 2, 64});
    const ir::Tensor m = T("m", {c.batches, 2, c.columns});
    const ir::Tensor out = T("a", {c.batches, 2, c.columns});
    const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({c.columns, 64}, ir::layout::HW), "w"};
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{x});
    g.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(static_cast<size_t>(c.columns) * 64, 1.0f), w});
    g.operators.emplace_back(ir::MatMul{x, w, m});
    ir::ActInternal act;
    act.input = m;
    act.output = out;
    g.operators.emplace_back(act);
    g.operators.emplace_back(ir::OutputNode{{out}});
    const auto deps = MMComputeTiling(Relations(g), arch);
    bool together = false;
    std::vector<int> covered(static_cast<size_t>(c.batches) * static_cast<size_t>(c.columns), 0);
    for (const MMTileDependency& d : deps.at("a")) {
      const MMTile& t = d.out_tile;
      together = together || t.batch_count > 1;
      for (uint64_t b = t.batch_start; b < t.batch_start + t.batch_count; ++b) {
        for (uint64_t col = t.position.x; col < t.position.x + t.width; ++col) {
          ++covered.at(b * static_cast<uint64_t>(c.columns) + col);
        }
      }
      for (const MMTile& block : d.in_tiles.at("m")) {
        if (block.batch_count < 2) continue;
        EXPECT_EQ(block.width, t.width) << t << " reads " << block;
      }
    }
    EXPECT_EQ(together, c.batches_together);
    EXPECT_EQ(covered, std::vector<int>(covered.size(), 1));
  }
}

// out := x (1 x 4 x 8) times c, a constant of 8 x 8 cut into several tiles: each tile's
// dependency names the constant's tensor and holds none of its values (a LayerNorm of 3072
// features has two such matrices of 9.4 million values, in 96 tiles each).
TEST(MMComputeTiling, TheTilesOfAConstantHoldNoCopyOfItsValues) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("x", {1, 4, 8})});
  const ir::Tensor c{ir::DataType::BrainFloat16, ir::Shape({8, 8}, ir::layout::HW), "c"};
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(64, 0.5f), c});
  g.operators.emplace_back(ir::MatMul{T("x", {1, 4, 8}), c, T("out", {1, 4, 8})});
  g.operators.emplace_back(ir::OutputNode{{T("out", {1, 4, 8})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(8, 8));
  ASSERT_GT(deps.at("c").size(), 1u);
  for (const MMTileDependency& d : deps.at("c")) {
    const auto* constant = d.op.get<ir::FloatVecConstant>();
    ASSERT_NE(constant, nullptr) << d;
    EXPECT_EQ(constant->output.id, "c") << d;
    EXPECT_EQ(constant->output.shape.size, 64) << d;
    EXPECT_TRUE(constant->values.empty()) << d;
  }
}

// a := ActInternal(m), m := p (1 x R x 8) times q (1 x 2 x 8): the product's accumulator bands
// hold fewer rows than a's data-memory tiles, and a's tiles are cut in rows once R rows pass
// one data bank (scores of more than 2048 tokens). Every tile of a reads exactly the bands
// that hold its rows, each band read by one tile.
struct RowBandCase {
  int rows, data_bank, acc_bank;
  std::vector<std::vector<uint64_t>> band_rows;  // the first rows of the bands of each tile of a
  const char* name;
};

class RowBands : public ::testing::TestWithParam<RowBandCase> {};

TEST_P(RowBands, EachActivationTileReadsTheBandsOfItsOwnRows) {
  const RowBandCase c = GetParam();
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("p", {1, c.rows, 8})});
  g.operators.emplace_back(ir::Var{T("q", {1, 2, 8})});
  g.operators.emplace_back(
      ir::MatMul{T("p", {1, c.rows, 8}), T("q", {1, 2, 8}), T("m", {1, c.rows, 2})});
  ir::ActInternal act;
  act.input = T("m", {1, c.rows, 2});
  act.output = T("a", {1, c.rows, 2});
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::OutputNode{{T("a", {1, c.rows, 2})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, c.acc_bank));
  ASSERT_EQ(deps.at("a").size(), c.band_rows.size());
  for (std::size_t i = 0; i < c.band_rows.size(); ++i) {
    const MMTileDependency& d = deps.at("a")[i];
    std::vector<uint64_t> firsts;
    for (const MMTile& band : d.in_tiles.at("m")) {
      EXPECT_GE(band.position.y, d.out_tile.position.y) << d;
      EXPECT_LE(band.position.y + band.height, d.out_tile.position.y + d.out_tile.height) << d;
      firsts.push_back(band.position.y);
    }
    EXPECT_EQ(firsts, c.band_rows[i]) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowBands,
    ::testing::Values(RowBandCase{7, 8, 2, {{0, 2}, {4, 6}}, "TwoTilesOfTwoBands"},
                      RowBandCase{9, 8, 2, {{0, 2}, {4, 6}, {8}}, "ALastTileOfOneRow"},
                      RowBandCase{4, 8, 2, {{0, 2}}, "OneTileOfAllBands"}),
    [](const ::testing::TestParamInfo<RowBandCase>& info) { return info.param.name; });

// a := x - m, m the row maximum of x (2 x 4 x 8) read as one value per row: x is cut into one
// batch and two column strips per tile, m is one tile over both batches. Every tile of a, the
// second strip as the first, reads m's tile; the maximum reads every strip of its batches.
TEST(MMDepAttachVisitor, APerRowResidualIsReadByEveryColumnStrip) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("x", {2, 4, 8})});
  g.operators.emplace_back(ir::MatReduceMax{T("x", {2, 4, 8}), T("m", {2, 4, 1})});
  ir::ActInternal act;
  act.input = T("x", {2, 4, 8});
  act.residual = T("m", {2, 4, 1});
  act.has_residual = true;
  act.residual_op = ir::ActInternalResidualOp::ResidualSub;
  act.residual_before_act = true;
  act.broadcast_type = ir::ActInternal::I1_BCAST_COL;
  act.output = T("a", {2, 4, 8});
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::OutputNode{{T("a", {2, 4, 8})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(16, 16));
  ASSERT_EQ(deps.at("m").size(), 1u);
  EXPECT_EQ(deps.at("m")[0].in_tiles.at("x").size(), 4u);
  ASSERT_EQ(deps.at("a").size(), 4u);
  for (const MMTileDependency& d : deps.at("a")) {
    ASSERT_TRUE(d.in_tiles.contains("m")) << d;
    EXPECT_EQ(d.in_tiles.at("m"), (std::vector<MMTile>{MMTile({0, 0}, 4, 1, 0, 2)})) << d;
  }
  EXPECT_EQ(deps.at("a")[1].out_tile, MMTile({4, 0}, 4, 4, 0, 1));
}

// x, its row maximum m and a = x - m broadcast over the columns, a graph output: the chain of a
// softmax's scores.
ir::InternalGraph RowMaxChain(const std::vector<int32_t>& shape) {
  const std::vector<int32_t> rows{1, shape[1], 1};
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("x", shape)});
  g.operators.emplace_back(ir::MatReduceMax{T("x", shape), T("m", rows)});
  ir::ActInternal act;
  act.input = T("x", shape);
  act.residual = T("m", rows);
  act.has_residual = true;
  act.residual_op = ir::ActInternalResidualOp::ResidualSub;
  act.residual_before_act = true;
  act.broadcast_type = ir::ActInternal::I1_BCAST_COL;
  act.output = T("a", shape);
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::OutputNode{{T("a", shape)}});
  return g;
}

// a := x - m, m the row maximum of x (1 x R x W), as the softmax takes them. Where x's rows
// are cut in bands and one band of all its strips takes more than a quarter of the data memory
// (6 banks here), the bands are cut again in whole accumulator bands, at least one, and m in
// the same bands: each tile of m reads the strips of its own rows only, each tile of a the
// tile of m that holds its rows.
TEST(MMComputeTiling, WideRowBandsOfARowWiseReductionFitAQuarterOfTheDataMemory) {
  const struct {
    const char* name;
    int rows, width, data_bank, acc_bank;
    uint64_t band;          // the most rows of a tile of x and a
    std::size_t max_tiles;  // tiles of m
  } cases[] = {
      {"one accumulator band at least", 10, 8, 8, 2, 2, 5},
      {"two accumulator bands", 10, 3, 8, 2, 4, 3},
      {"bands within a quarter stay", 10, 2, 8, 2, 4, 2},
      {"rows not cut stay", 3, 8, 8, 2, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> shape{1, c.rows, c.width};
    const ir::InternalGraph g = RowMaxChain(shape);
    const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, c.acc_bank));
    for (const char* id : {"x", "a"}) {
      uint64_t most = 0;
      for (const MMTileDependency& d : deps.at(id)) most = std::max(most, d.out_tile.height);
      EXPECT_EQ(most, c.band) << id;
    }
    ASSERT_EQ(deps.at("m").size(), c.max_tiles);
    const auto within = [](const MMTile& inner, const MMTile& outer) {
      return outer.position.y <= inner.position.y &&
             inner.position.y + inner.height <= outer.position.y + outer.height;
    };
    for (const MMTileDependency& d : deps.at("m")) {
      uint64_t elements = 0;
      for (const MMTile& s : d.in_tiles.at("x")) {
        EXPECT_TRUE(within(s, d.out_tile)) << d;
        elements += s.height * s.width;
      }
      EXPECT_EQ(elements, d.out_tile.height * static_cast<uint64_t>(c.width)) << d;
    }
    for (const MMTileDependency& d : deps.at("a")) {
      ASSERT_EQ(d.in_tiles.at("m").size(), 1u) << d;
      EXPECT_TRUE(within(d.out_tile, d.in_tiles.at("m").front())) << d;
    }
  }
}

// The same chain over several batches (N x R x W, m of N x R x 1): m takes one word a row, x
// one a column of a row, so a bank holds more batches of m than of x. Each tile of m must
// read whole tiles of x within its own batches, all of its batches' rows, and each tile of a
// the one tile of m that holds it; a tile of m ending inside a tile of x read none of it.
TEST(MMComputeTiling, RowMaximaOverBatchesReadWholeBlocksOfTheirInput) {
  const struct {
    const char* name;
    int batches, rows, width, data_bank;
  } cases[] = {
      {"a bank of maxima ends inside a block of two batches", 8, 1, 2, 5},
      {"blocks of three batches, maxima of seven", 9, 1, 3, 7},
      {"blocks of one batch stay as they were", 6, 2, 4, 8},
      {"all batches in one block", 4, 1, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> shape{c.batches, c.rows, c.width};
    ir::InternalGraph g = RowMaxChain(shape);
    const std::vector<int32_t> rows{c.batches, c.rows, 1};
    g.operators.at(1) = ir::MatReduceMax{T("x", shape), T("m", rows)};
    g.operators.at(2).get<ir::ActInternal>()->residual = T("m", rows);
    const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, 2));
    uint64_t batches = 0;
    for (const MMTileDependency& d : deps.at("m")) {
      const MMTile& o = d.out_tile;
      EXPECT_LE(o.batch_count * o.height, static_cast<uint64_t>(c.data_bank)) << d;
      batches += o.batch_count;
      uint64_t elements = 0;
      for (const MMTile& s : d.in_tiles.at("x")) {
        EXPECT_GE(s.batch_start, o.batch_start) << d;
        EXPECT_LE(s.batch_start + s.batch_count, o.batch_start + o.batch_count) << d;
        elements += s.batch_count * s.height * s.width;
      }
      EXPECT_EQ(elements, o.batch_count * o.height * static_cast<uint64_t>(c.width)) << d;
    }
    EXPECT_EQ(batches, static_cast<uint64_t>(c.batches));
    for (const MMTileDependency& d : deps.at("a")) {
      const auto m_tiles = d.in_tiles.find("m");
      if (m_tiles == d.in_tiles.end() || m_tiles->second.size() != 1) {
        ADD_FAILURE() << "not one tile of m: " << d;
        continue;
      }
      const MMTile& m = m_tiles->second.front();
      EXPECT_LE(m.batch_start, d.out_tile.batch_start) << d;
      EXPECT_GE(m.batch_start + m.batch_count, d.out_tile.batch_start + d.out_tile.batch_count)
          << d;
    }
  }
}

// The same chain with rows that are not cut: it stays whole while all its strips take at most
// half the weight memory (scaled or masked scores live there whole and are never spilled), and
// is cut in bands like cut rows once they take more.
TEST(MMComputeTiling, RowsNotCutArePutInBandsPastHalfTheWeightMemory) {
  const struct {
    const char* name;
    int weight_banks, weight_bank;  // half of it: 24 and 23 words
    uint64_t band;                  // the most rows of a tile of x and a
    std::size_t max_tiles;          // tiles of m
  } cases[] = {
      {"within half stay", 4, 12, 3, 1},
      {"past half are cut", 2, 23, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> shape{1, 3, 8};  // 3 rows of 8 blocks: 24 words
    const ir::InternalGraph g = RowMaxChain(shape);
    Arch arch = MatArch(8, 2);
    arch.weight_mem_banks = c.weight_banks;
    arch.weight_mem_bank_size = c.weight_bank;
    const auto deps = MMComputeTiling(Relations(g), arch);
    for (const char* id : {"x", "a"}) {
      uint64_t most = 0;
      for (const MMTileDependency& d : deps.at(id)) most = std::max(most, d.out_tile.height);
      EXPECT_EQ(most, c.band) << id;
    }
    EXPECT_EQ(deps.at("m").size(), c.max_tiles);
  }
}

// The chain over the scores of two heads (2 x 4 x 16: strips of 4 rows by 2 columns, 8 words,
// 8 strips a head), whose maximum m (8 words) fits one tile over both heads. Strips of more than
// half a weight bank never share a bank: where one tile of m reads more of them than there are
// banks, every head's strips would be held at once, so m is cut into one tile a head; each tile
// of m then reads its own head's strips and each tile of a the maximum of its own head.
TEST(MMComputeTiling, ARowMaximumReadingMoreWideStripsThanWeightBanksTakesOneHeadATile) {
  const struct {
    const char* name;
    int weight_banks, weight_bank;
    std::vector<uint64_t> batches;  // batch count of each tile of m
  } cases[] = {
      {"more wide strips than banks", 12, 14, {1, 1}},
      {"as many wide strips as banks", 16, 14, {2}},
      {"strips of half a bank", 12, 16, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> shape{2, 4, 16};
    ir::InternalGraph g = RowMaxChain(shape);
    const std::vector<int32_t> rows{2, 4, 1};
    g.operators.at(1) = ir::MatReduceMax{T("x", shape), T("m", rows)};
    g.operators.at(2).get<ir::ActInternal>()->residual = T("m", rows);
    Arch arch = MatArch(8, 2);
    arch.weight_mem_banks = c.weight_banks;
    arch.weight_mem_bank_size = c.weight_bank;
    const auto deps = MMComputeTiling(Relations(g), arch);
    ASSERT_EQ(deps.at("x").size(), 16u);
    std::vector<uint64_t> batches;
    for (const MMTileDependency& d : deps.at("m")) {
      const MMTile& o = d.out_tile;
      batches.push_back(o.batch_count);
      EXPECT_EQ(d.in_tiles.at("x").size(), 8u * o.batch_count) << d;
      for (const MMTile& s : d.in_tiles.at("x")) {
        EXPECT_GE(s.batch_start, o.batch_start) << d;
        EXPECT_LE(s.batch_start + s.batch_count, o.batch_start + o.batch_count) << d;
      }
    }
    EXPECT_EQ(batches, c.batches);
    for (const MMTileDependency& d : deps.at("a")) {
      ASSERT_EQ(d.in_tiles.at("m").size(), 1u) << d;
      const MMTile& m = d.in_tiles.at("m").front();
      EXPECT_LE(m.batch_start, d.out_tile.batch_start) << d;
      EXPECT_GE(m.batch_start + m.batch_count, d.out_tile.batch_start + d.out_tile.batch_count)
          << d;
    }
  }
}

// out := Cast(x) (2 x 4 x 8, one data tile over both batches) times a broadcast weight w
// (16 x 8) cut into two column strips of 4: a product over both batches steps from batch to
// batch by the rows of the strip it reads, so the input and its cast are cut into single
// batches, and the product with them.
TEST(MMComputeTiling, AnInputOverSeveralBatchesCutByTheWeightColumnsTakesOneBatchPerTile) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("x", {2, 4, 8})});
  g.operators.emplace_back(ir::Cast{T("x", {2, 4, 8}), T("xc", {2, 4, 8})});
  const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({16, 8}, ir::layout::HW), "w"};
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(16 * 8, 1.0f), w});
  g.operators.emplace_back(ir::MatMul{T("xc", {2, 4, 8}), w, T("out", {2, 4, 16})});
  g.operators.emplace_back(ir::OutputNode{{T("out", {2, 4, 16})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(64, 64));
  ASSERT_EQ(deps.at("w").size(), 2u);
  for (const std::string id : {"x", "xc"}) {
    ASSERT_EQ(deps.at(id).size(), 2u) << id;
    EXPECT_EQ(deps.at(id)[0].out_tile, MMTile({0, 0}, 4, 8, 0, 1)) << id;
    EXPECT_EQ(deps.at(id)[1].out_tile, MMTile({0, 0}, 4, 8, 1, 1)) << id;
  }
  ASSERT_EQ(deps.at("out").size(), 2u);
  EXPECT_EQ(deps.at("out")[0].out_tile, MMTile({0, 0}, 4, 16, 0, 1));
  EXPECT_EQ(deps.at("out")[1].out_tile, MMTile({0, 0}, 4, 16, 1, 1));

  // A weight in one strip leaves the batches together.
  const auto whole = MMComputeTiling(Relations(g), MatArch(128, 64));
  ASSERT_EQ(whole.at("x").size(), 1u);
  EXPECT_EQ(whole.at("x")[0].out_tile, MMTile({0, 0}, 4, 8, 0, 2));
}

// A graph input read through two casts: one feeds the product above, which takes one batch per
// tile and so cuts x; the other hands x's blocks on as they are, so it is cut at the same
// batches (a reader of it over both batches would find no block of its tile).
TEST(MMComputeTiling, ACastOfAnInputCutByAnotherReaderIsCutAlike) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("x", {2, 4, 8})});
  g.operators.emplace_back(ir::Cast{T("x", {2, 4, 8}), T("xc", {2, 4, 8})});
  g.operators.emplace_back(ir::Cast{T("x", {2, 4, 8}), T("xd", {2, 4, 8})});
  const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({16, 8}, ir::layout::HW), "w"};
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(16 * 8, 1.0f), w});
  g.operators.emplace_back(ir::MatMul{T("xc", {2, 4, 8}), w, T("out", {2, 4, 16})});
  g.operators.emplace_back(ir::OutputNode{{T("out", {2, 4, 16}), T("xd", {2, 4, 8})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(64, 64));
  for (const std::string id : {"x", "xc", "xd"}) {
    ASSERT_EQ(deps.at(id).size(), 2u) << id;
    EXPECT_EQ(deps.at(id)[0].out_tile, MMTile({0, 0}, 4, 8, 0, 1)) << id;
    EXPECT_EQ(deps.at(id)[1].out_tile, MMTile({0, 0}, 4, 8, 1, 1)) << id;
  }
  EXPECT_EQ(deps.at("xd")[1].in_tiles.at("x"), std::vector<MMTile>{MMTile({0, 0}, 4, 8, 1, 1)});
}

// out := x (1 x 1 x 2) times a constant weight w (rows x 2), one accumulator tile over all of
// out. A weight over one data bank comes in row bands. Where a band ends off an accumulator word
// (two columns here), out cannot be cut there, and w is tiled one word column wide instead, each
// tile over all rows; where the bands end on words, out is cut at them and w keeps its bands.
TEST(MMComputeTiling, EveryProductTileReadsItsColumnsFromOneWeightBand) {
  struct Case {
    const char* name;
    int32_t rows;
    int data_bank;
    std::vector<MMTile> weight;
    std::vector<MMTile> product;
  };
  const Case cases[] = {
      {"band_end_off_words",
       5,
       6,
       {MMTile({0, 0}, 5, 1, 0, 1), MMTile({1, 0}, 5, 1, 0, 1)},
       {MMTile({0, 0}, 1, 5, 0, 1)}},
      {"band_end_on_words",
       4,
       4,
       {MMTile({0, 0}, 2, 2, 0, 1), MMTile({0, 2}, 2, 2, 0, 1)},
       {MMTile({0, 0}, 1, 2, 0, 1), MMTile({2, 0}, 1, 2, 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{T("x", {1, 1, 2})});
    const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({c.rows, 2}, ir::layout::HW), "w"};
    g.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(static_cast<size_t>(c.rows) * 2, 1.0f), w});
    g.operators.emplace_back(ir::MatMul{T("x", {1, 1, 2}), w, T("out", {1, 1, c.rows})});
    g.operators.emplace_back(ir::OutputNode{{T("out", {1, 1, c.rows})}});
    const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, 64));
    std::vector<MMTile> weight, product;
    for (const auto& d : deps.at("w")) weight.push_back(d.out_tile);
    for (const auto& d : deps.at("out")) product.push_back(d.out_tile);
    EXPECT_EQ(weight, c.weight);
    EXPECT_EQ(product, c.product);
    // Each product tile reads at least one weight tile whose rows hold all of its columns.
    for (const auto& d : deps.at("out")) {
      const mm::MMTile& t = d.out_tile;
      ASSERT_TRUE(d.in_tiles.contains("w")) << t;
      const auto& read = d.in_tiles.at("w");
      EXPECT_TRUE(std::any_of(read.begin(), read.end(), [&](const MMTile& b) {
        return b.position.y <= t.position.x && t.position.x + t.width <= b.position.y + b.height;
      })) << t;
    }
  }
}

// A weight cut in several tiles: each tile's dependency keeps the constant's tensor but not its
// values (the parameters carry them), so a wide weight is held once, not once a tile.
TEST(MMComputeTiling, TilesOfAConstantHoldItsTensorNotItsValues) {
  const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({5, 2}, ir::layout::HW), "w"};
  std::vector<ir::InternalNodeVariant> constants(2);
  constants[0] = ir::FloatVecConstant{std::vector<float>(10, 1.0f), w};
  constants[1] = ir::Int8VecConstant{std::vector<std::int8_t>(10, 1), w};
  for (const ir::InternalNodeVariant& constant : constants) {
    SCOPED_TRACE(ir::OperatorIdToStr(constant.index()));
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{T("x", {1, 1, 2})});
    g.operators.push_back(constant);
    g.operators.emplace_back(ir::MatMul{T("x", {1, 1, 2}), w, T("out", {1, 1, 5})});
    g.operators.emplace_back(ir::OutputNode{{T("out", {1, 1, 5})}});
    const auto deps = MMComputeTiling(Relations(g), MatArch(6, 64));
    ASSERT_EQ(deps.at("w").size(), 2u);
    for (const auto& d : deps.at("w")) {
      ASSERT_EQ(d.op.index(), constant.index());
      if (const auto* f = d.op.get<ir::FloatVecConstant>()) {
        EXPECT_TRUE(f->values.empty());
        EXPECT_EQ(f->output.id, "w");
        EXPECT_EQ(f->output.shape.shape, w.shape.shape);
      }
      if (const auto* q = d.op.get<ir::Int8VecConstant>()) {
        EXPECT_TRUE(q->values.empty());
        EXPECT_EQ(q->output.id, "w");
        EXPECT_EQ(q->output.shape.shape, w.shape.shape);
      }
    }
  }
}

// a := Cast(x) times wa (one strip), b := Cast(x) times wb (two column strips): wb has x cut
// into single batches, and a cast hands its input's blocks on as they are, so both casts are
// tiled as x is and each product tile reads cast tiles that exist.
TEST(MMComputeTiling, CastsOfOneInputKeepTheInputTiles) {
  struct Case {
    int32_t batch, tokens, wb_rows;
  };
  const Case cases[] = {{1, 1, 256},  {2, 2, 256},  {3, 2, 256}, {2, 1, 256},
                        {2, 65, 256}, {3, 65, 200}, {2, 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "batch " << c.batch << " tokens " << c.tokens << " rows " << c.wb_rows);
    const std::vector<int32_t> xs = {c.batch, c.tokens, 8};
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{T("x", xs)});
    g.operators.emplace_back(ir::Cast{T("x", xs), T("xa", xs)});
    g.operators.emplace_back(ir::Cast{T("x", xs), T("xb", xs)});
    const ir::Tensor wa{ir::DataType::BrainFloat16, ir::Shape({16, 8}, ir::layout::HW), "wa"};
    const ir::Tensor wb{ir::DataType::BrainFloat16, ir::Shape({c.wb_rows, 8}, ir::layout::HW),
                        "wb"};
    g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(16 * 8, 1.0f), wa});
    g.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(static_cast<size_t>(c.wb_rows) * 8, 1.0f), wb});
    g.operators.emplace_back(ir::MatMul{T("xa", xs), wa, T("a", {c.batch, c.tokens, 16})});
    g.operators.emplace_back(ir::MatMul{T("xb", xs), wb, T("b", {c.batch, c.tokens, c.wb_rows})});
    g.operators.emplace_back(
        ir::OutputNode{{T("a", {c.batch, c.tokens, 16}), T("b", {c.batch, c.tokens, c.wb_rows})}});
    const auto deps = MMComputeTiling(Relations(g), MatArch(1024, 4096));
    const auto tiles = [&](const std::string& id) {
      std::vector<MMTile> out;
      for (const auto& d : deps.at(id)) out.push_back(d.out_tile);
      return out;
    };
    EXPECT_EQ(tiles("xa"), tiles("x"));
    EXPECT_EQ(tiles("xb"), tiles("x"));
    for (const std::string product : {"a", "b"}) {
      const std::string cast = product == "a" ? "xa" : "xb";
      const std::vector<MMTile> have = tiles(cast);
      for (const auto& d : deps.at(product)) {
        ASSERT_TRUE(d.in_tiles.contains(cast)) << d;
        for (const MMTile& t : d.in_tiles.at(cast)) {
          EXPECT_NE(std::find(have.begin(), have.end(), t), have.end()) << d;
          EXPECT_EQ(t.batch_start, d.out_tile.batch_start) << d;
          EXPECT_EQ(t.batch_count, d.out_tile.batch_count) << d;
        }
      }
    }
  }
}

// out := c times w, c the heads of `in` joined into columns by an inverting conversion, w a
// constant cut into column strips. A product over several batches steps from batch to batch by
// the rows of the strip it reads, so c, too, is cut into single batches, and the product with
// it; each c tile joins the input tiles of its own batch.
TEST(MMComputeTiling, AJoinedOperandCutByTheWeightColumnsTakesOneBatchPerTile) {
  struct Case {
    int32_t batch, tokens, heads, rows;
  };
  const Case cases[] = {{1, 2, 1, 160},  {2, 2, 1, 160}, {3, 2, 1, 160},  {2, 1, 1, 160},
                        {2, 65, 1, 160}, {2, 2, 2, 160}, {3, 65, 2, 100}, {2, 2, 1, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << " tokens " << c.tokens << " heads "
                                    << c.heads << " rows " << c.rows);
    const int32_t cols = 32 * c.heads;
    const std::vector<int32_t> in_shape = {c.batch * c.heads, c.tokens, 32};
    const std::vector<int32_t> joined = {c.batch, c.tokens, cols};
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{T("in", in_shape)});
    g.operators.emplace_back(
        ir::ConvertMatMulLayout{T("in", in_shape), true, 0, 32, c.heads, T("c", joined)});
    const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({c.rows, cols}, ir::layout::HW), "w"};
    g.operators.emplace_back(
        ir::FloatVecConstant{std::vector<float>(static_cast<size_t>(c.rows * cols), 1.0f), w});
    g.operators.emplace_back(ir::MatMul{T("c", joined), w, T("out", {c.batch, c.tokens, c.rows})});
    g.operators.emplace_back(ir::OutputNode{{T("out", {c.batch, c.tokens, c.rows})}});
    std::map<std::string, std::vector<MMTileDependency>> deps;
    ASSERT_NO_THROW(deps = MMComputeTiling(Relations(g), MatArch(4096, 4096)));
    std::set<uint64_t> strips;
    for (const auto& d : deps.at("w")) strips.insert(d.out_tile.position.x);
    std::vector<MMTile> joined_tiles;
    for (const auto& d : deps.at("c")) {
      joined_tiles.push_back(d.out_tile);
      EXPECT_TRUE(d.in_tiles.contains("in")) << d;
    }
    for (const auto& d : deps.at("out")) {
      ASSERT_TRUE(d.in_tiles.contains("c")) << d;
      for (const MMTile& t : d.in_tiles.at("c")) {
        EXPECT_NE(std::find(joined_tiles.begin(), joined_tiles.end(), t), joined_tiles.end()) << d;
        EXPECT_EQ(t.batch_start, d.out_tile.batch_start) << d;
        EXPECT_EQ(t.batch_count, d.out_tile.batch_count) << d;
        if (strips.size() > 1) {
          EXPECT_EQ(t.batch_count, 1u) << d;
        }
      }
    }
  }
}

// c := an inverted conversion of in (4 x 4 x 4, width 4, 2 groups) into 2 x 4 x 8; a := c + r,
// r a cast of x, which a product with a broadcast weight w (16 x 8) reads too. Where w comes
// in two column strips, x, its casts and so a are cut into single batches; c is then cut
// alike, so that each tile of a reads the block of its own batch (a block over both batches
// read from a tile of the second gave it the first batch's words).
struct JoinedReaderCase {
  const char* name;
  int data_bank;
  std::vector<MMTile> tiles;  // of c and of a, alike
};

class JoinedReader : public testing::TestWithParam<JoinedReaderCase> {};

TEST_P(JoinedReader, EachTileOfAReaderOfAnInvertedConversionReadsItsOwnBatches) {
  const JoinedReaderCase& c = GetParam();
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("in", {4, 4, 4})});
  g.operators.emplace_back(
      ir::ConvertMatMulLayout{T("in", {4, 4, 4}), true, 0, 4, 2, T("c", {2, 4, 8})});
  g.operators.emplace_back(ir::Var{T("x", {2, 4, 8})});
  g.operators.emplace_back(ir::Cast{T("x", {2, 4, 8}), T("xc", {2, 4, 8})});
  const ir::Tensor w{ir::DataType::BrainFloat16, ir::Shape({16, 8}, ir::layout::HW), "w"};
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(16 * 8, 1.0f), w});
  g.operators.emplace_back(ir::MatMul{T("xc", {2, 4, 8}), w, T("out", {2, 4, 16})});
  g.operators.emplace_back(ir::Cast{T("x", {2, 4, 8}), T("r", {2, 4, 8})});
  ir::ActInternal act;
  act.input = T("c", {2, 4, 8});
  act.residual = T("r", {2, 4, 8});
  act.has_residual = true;
  act.output = T("a", {2, 4, 8});
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::OutputNode{{T("out", {2, 4, 16}), T("a", {2, 4, 8})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, 64));
  for (const std::string id : {"c", "a"}) {
    std::vector<MMTile> tiles;
    for (const auto& d : deps.at(id)) tiles.push_back(d.out_tile);
    EXPECT_EQ(tiles, c.tiles) << id;
  }
  for (const auto& d : deps.at("a")) {
    ASSERT_TRUE(d.in_tiles.contains("c")) << d;
    for (const MMTile& t : d.in_tiles.at("c")) {
      EXPECT_EQ(t.batch_start, d.out_tile.batch_start) << d;
      EXPECT_EQ(t.batch_count, d.out_tile.batch_count) << d;
    }
  }
  // The conversion's input follows: each of its tiles lies within the batches of one tile of c.
  for (const auto& d : deps.at("c")) {
    ASSERT_TRUE(d.in_tiles.contains("in")) << d;
    for (const MMTile& t : d.in_tiles.at("in")) {
      EXPECT_GE(t.batch_start, 2 * d.out_tile.batch_start) << d;
      EXPECT_LE(t.batch_start + t.batch_count,
                2 * (d.out_tile.batch_start + d.out_tile.batch_count))
          << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    MMComputeTiling, JoinedReader,
    testing::Values(JoinedReaderCase{"WeightInOneStrip", 128, {MMTile({0, 0}, 4, 8, 0, 2)}},
                    JoinedReaderCase{"WeightInTwoStrips",
                                     64,
                                     {MMTile({0, 0}, 4, 8, 0, 1), MMTile({0, 0}, 4, 8, 1, 1)}}),
    [](const testing::TestParamInfo<JoinedReaderCase>& info) { return info.param.name; });

// The element-wise sum `input` + `residual` into `output`.
ir::ActInternal ResidualSum(const ir::Tensor& input, const ir::Tensor& residual,
                            const ir::Tensor& output) {
  ir::ActInternal sum;
  sum.has_residual = true;
  std::tie(sum.input, sum.residual, sum.output) = std::tie(input, residual, output);
  return sum;
}

// c := an inverted conversion of in (heads x 3 x 6, width 6) into 1 x 3 x (6 heads); m := a copy
// of c (as one that places an attention's result for its reader); a := m + r, r a cast of x. A
// bank of 33 words holds 11 columns of 3 rows, so c is tiled in whole groups of 6 columns and a
// copy tiled on its own would end at column 11, inside a group: its tile from column 11 read no
// tile of c and its first tile only the first group. Each tile of a reader of the chain reads
// input tiles that lie within it and make it up whole.
TEST(MMComputeTiling, TheReadersOfAnInvertedConversionInWholeGroupsTakeItsTiles) {
  for (const int32_t heads : {2, 3}) {
    SCOPED_TRACE(testing::Message() << heads << " heads");
    const int32_t cols = 6 * heads;
    const std::vector<int32_t> joined = {1, 3, cols};
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{T("in", {heads, 3, 6})});
    g.operators.emplace_back(
        ir::ConvertMatMulLayout{T("in", {heads, 3, 6}), true, 0, 6, heads, T("c", joined)});
    ir::ActInternal copy;
    copy.input = T("c", joined);
    copy.output = T("m", joined);
    g.operators.emplace_back(copy);
    g.operators.emplace_back(ir::Var{T("x", joined)});
    g.operators.emplace_back(ir::Cast{T("x", joined), T("r", joined)});
    g.operators.emplace_back(ResidualSum(T("m", joined), T("r", joined), T("a", joined)));
    g.operators.emplace_back(ir::OutputNode{{T("a", joined)}});
    const auto deps = MMComputeTiling(Relations(g), MatArch(33, 64));
    ASSERT_GT(deps.at("c").size(), 1u);
    for (const auto& [reader, input] : {std::pair{"m", "c"}, {"a", "m"}, {"a", "r"}}) {
      for (const auto& d : deps.at(reader)) {
        ASSERT_TRUE(d.in_tiles.contains(input)) << d;
        uint64_t columns = 0;
        for (const MMTile& t : d.in_tiles.at(input)) {
          EXPECT_GE(t.position.x, d.out_tile.position.x) << d;
          EXPECT_LE(t.position.x + t.width, d.out_tile.position.x + d.out_tile.width) << d;
          columns += t.width;
        }
        EXPECT_EQ(columns, d.out_tile.width) << d;
      }
    }
  }
}

// One attention's score product s := q' x k'^T and its value side a := act(s x vt^T) (vt a
// constant), of heads of
// `head` columns over `tokens` rows, the heads turned into batches (q', k') and joined back (o)
// from a, on a chip of one element a data word and two an accumulator word: a bank of
// `data_bank` words holds data_bank / head rows of a head whole.
struct WideHeadCase {
  const char* name;
  int32_t tokens, head, heads, data_bank;
  std::vector<std::pair<uint64_t, uint64_t>> bands;  // (first row, rows) of the heads' tiles
};

class WideHeads : public ::testing::TestWithParam<WideHeadCase> {};

ir::InternalGraph WideHeadAttention(int32_t tokens, int32_t head, int32_t heads) {
  const std::vector<int32_t> joined = {1, tokens, head * heads};
  const std::vector<int32_t> batched = {heads, tokens, head};
  ir::InternalGraph g;
  for (const char* side : {"q", "k"}) {
    const std::string id = side;
    g.operators.emplace_back(ir::Var{T(id, joined)});
    g.operators.emplace_back(
        ir::ConvertMatMulLayout{T(id, joined), false, 0, head, heads, T(id + "c", batched)});
  }
  g.operators.emplace_back(
      ir::MatMul{T("qc", batched), T("kc", batched), T("s", {heads, tokens, tokens})});
  g.operators.emplace_back(ir::FloatVecConstant{
      std::vector<float>(static_cast<std::size_t>(heads * head * tokens), 1.0f),
      T("vt", {heads, head, tokens})});
  g.operators.emplace_back(
      ir::MatMul{T("s", {heads, tokens, tokens}), T("vt", {heads, head, tokens}), T("m", batched)});
  ir::ActInternal act;
  act.input = T("m", batched);
  act.output = T("a", batched);
  g.operators.emplace_back(act);
  g.operators.emplace_back(
      ir::ConvertMatMulLayout{T("a", batched), true, 0, head, heads, T("o", joined)});
  g.operators.emplace_back(ir::OutputNode{{T("o", joined)}});
  return g;
}

TEST_P(WideHeads, EachProductTileReadsWholeHeadsOfItsRowsFromOneBand) {
  const WideHeadCase c = GetParam();
  const auto deps = MMComputeTiling(Relations(WideHeadAttention(c.tokens, c.head, c.heads)),
                                    MatArch(c.data_bank, 64));
  for (const char* grouped : {"q", "k", "o"}) {
    std::vector<std::pair<uint64_t, uint64_t>> bands;
    for (const MMTileDependency& d : deps.at(grouped)) {
      EXPECT_EQ(d.out_tile.position.x % static_cast<uint64_t>(c.head), 0u) << d;
      EXPECT_EQ(d.out_tile.width % static_cast<uint64_t>(c.head), 0u) << d;
      bands.emplace_back(d.out_tile.position.y, d.out_tile.height);
    }
    EXPECT_EQ(std::set(bands.begin(), bands.end()), std::set(c.bands.begin(), c.bands.end()))
        << grouped;
  }
  // The score product reads its rows from one band of the queries, its columns from one band
  // of the keys, each a whole head.
  for (const MMTileDependency& d : deps.at("s")) {
    const MMTile& t = d.out_tile;
    const auto holds = [&](const std::string& id, uint64_t first, uint64_t count) {
      const std::vector<MMTile>& tiles = d.in_tiles.at(id);
      return std::any_of(tiles.begin(), tiles.end(), [&](const MMTile& b) {
        return b.position.y <= first && first + count <= b.position.y + b.height &&
               b.width % static_cast<uint64_t>(c.head) == 0;
      });
    };
    EXPECT_TRUE(holds("qc", t.position.y, t.height)) << d;
    EXPECT_TRUE(holds("kc", t.position.x, t.width)) << d;
  }
  // The activation under the joined heads holds the joined tile's rows and reads products of
  // its own rows.
  for (const MMTileDependency& d : deps.at("a")) {
    const MMTile& t = d.out_tile;
    EXPECT_TRUE(std::find(c.bands.begin(), c.bands.end(), std::pair{t.position.y, t.height}) !=
                c.bands.end())
        << d;
    for (const MMTile& product : d.in_tiles.at("m")) {
      EXPECT_GE(product.position.y, t.position.y) << d;
      EXPECT_LE(product.position.y + product.height, t.position.y + t.height) << d;
    }
  }
}

// Two attentions of other head widths joined and summed (the copy that places the first for its
// reader, then the sum with the second): each reader takes whole tiles of both, whichever
// conversion the tiling meets first.
struct MixedGroupsCase {
  const char* name;
  int32_t first_width, second_width, cols, rows, data_bank;
};

class MixedGroups : public testing::TestWithParam<MixedGroupsCase> {};

TEST_P(MixedGroups, TheReadersOfConversionsOfOtherGroupWidthsReadWholeTilesOfEach) {
  const MixedGroupsCase& c = GetParam();
  const std::vector<int32_t> joined = {1, c.rows, c.cols};
  const auto conversion = [&](const std::string& in, int32_t width, const std::string& out) {
    const int32_t groups = c.cols / width;
    return ir::ConvertMatMulLayout{
        T(in, {groups, c.rows, width}), true, 0, width, groups, T(out, joined)};
  };
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("p", {c.cols / c.first_width, c.rows, c.first_width})});
  g.operators.emplace_back(ir::Var{T("q", {c.cols / c.second_width, c.rows, c.second_width})});
  g.operators.emplace_back(conversion("p", c.first_width, "a"));
  g.operators.emplace_back(conversion("q", c.second_width, "b"));
  ir::ActInternal copy;
  copy.input = T("a", joined);
  copy.output = T("m", joined);
  g.operators.emplace_back(copy);
  g.operators.emplace_back(ResidualSum(T("m", joined), T("b", joined), T("s", joined)));
  g.operators.emplace_back(ir::OutputNode{{T("s", joined)}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(c.data_bank, 64));
  ASSERT_GT(deps.at("s").size(), 1u);
  for (const auto& [reader, input] : {std::pair{"m", "a"}, {"s", "m"}, {"s", "b"}}) {
    for (const auto& d : deps.at(reader)) {
      ASSERT_TRUE(d.in_tiles.contains(input)) << reader << " reads no tile of " << input << d;
      uint64_t columns = 0;
      for (const MMTile& t : d.in_tiles.at(input)) {
        EXPECT_GE(t.position.x, d.out_tile.position.x) << d;
        EXPECT_LE(t.position.x + t.width, d.out_tile.position.x + d.out_tile.width) << d;
        columns += t.width;
      }
      EXPECT_EQ(columns, d.out_tile.width) << reader << " of " << input << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideHeads,
    ::testing::Values(
        // 12 words hold 4 rows of a head of 3 words, on whole accumulator words of rows.
        WideHeadCase{"BandsOfFourRows", 7, 3, 1, 12, {{0, 4}, {4, 3}}},
        // 15 words hold 5 rows, cut down to the 4 of two accumulator words.
        WideHeadCase{"BandsCutToAccumulatorWords", 9, 3, 1, 15, {{0, 4}, {4, 4}, {8, 1}}},
        // Two heads a row: each band holds one head.
        WideHeadCase{"TwoHeads", 5, 3, 2, 12, {{0, 4}, {4, 1}}},
        // All tokens in one bank: one tile of the head.
        WideHeadCase{"OneBank", 4, 3, 1, 12, {{0, 4}}}),
    [](const ::testing::TestParamInfo<WideHeadCase>& info) { return info.param.name; });

// out := p x a^T, p (1 x 5 x 6) cut by its bank in strips at columns 0, 2 and 4, a the
// activation of a product x y^T (1 x 4 x 6) cut in strips at 0 and 3: no strip of one nests in the
// other's, so a is tiled again in bands of whole rows, two rows a band (one accumulator word).
TEST(MMComputeTiling, AnActivationDataCutInOtherStripsThanTheInputComesInBandsOfWholeRows) {
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{T("p", {1, 5, 6})});
  g.operators.emplace_back(ir::Var{T("x", {1, 4, 2})});
  g.operators.emplace_back(ir::Var{T("y", {1, 6, 2})});
  g.operators.emplace_back(ir::MatMul{T("x", {1, 4, 2}), T("y", {1, 6, 2}), T("m", {1, 4, 6})});
  ir::ActInternal act;
  act.input = T("m", {1, 4, 6});
  act.output = T("a", {1, 4, 6});
  g.operators.emplace_back(act);
  g.operators.emplace_back(ir::MatMul{T("p", {1, 5, 6}), T("a", {1, 4, 6}), T("out", {1, 5, 4})});
  g.operators.emplace_back(ir::OutputNode{{T("out", {1, 5, 4})}});
  const auto deps = MMComputeTiling(Relations(g), MatArch(12, 64));
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  for (const MMTileDependency& d : deps.at("a")) {
    EXPECT_EQ(d.out_tile.position.x, 0u) << d;
    EXPECT_EQ(d.out_tile.width, 6u) << d;
    rows.emplace_back(d.out_tile.position.y, d.out_tile.height);
    for (const MMTile& product : d.in_tiles.at("m")) {
      EXPECT_GE(product.position.y, d.out_tile.position.y) << d;
      EXPECT_LE(product.position.y + product.height, d.out_tile.position.y + d.out_tile.height)
          << d;
    }
  }
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {2, 2}}));
  // Each product tile's columns are the rows of one band.
  for (const MMTileDependency& d : deps.at("out")) {
    const MMTile& t = d.out_tile;
    const std::vector<MMTile>& bands = d.in_tiles.at("a");
    EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [&](const MMTile& b) {
      return b.position.y <= t.position.x && t.position.x + t.width <= b.position.y + b.height;
    })) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAttentions, MixedGroups,
                         testing::Values(
                             // A bank of 33 words holds 5 groups of 2 over 3 rows, 2 groups of 4.
                             MixedGroupsCase{"NarrowThenWide", 2, 4, 12, 3, 33},
                             MixedGroupsCase{"WideThenNarrow", 4, 2, 12, 3, 33},
                             // Widths of no common divisor past one: groups of 6 columns.
                             MixedGroupsCase{"TwoAndThree", 2, 3, 18, 2, 20}),
                         [](const testing::TestParamInfo<MixedGroupsCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nyra::compile::mm
