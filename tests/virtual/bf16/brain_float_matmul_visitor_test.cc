// The matrix-layout visitor's frame: input loads per batch, constant loads from their reader's
// blob, the block lookup of the current tile, sub-tile offsets and the output stores; and the
// handlers of the matrix layout.
#include "virtual/bf16/brain_float_matmul_visitor.h"
#include "support/check_failure.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bf16_emit_rig.h"
#include "virtual/compile/compile_matmul.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using buffer::BufferVariant;
using buffer::DBuf;
using instructions::MatMulLoadTile;
using instructions::MatMulLoadWeight;
using instructions::MatMulStoreTile;
using instructions::MergeSubTiles;
using ir::DataType;
using mm::MMTile;
using mm::MMTileDependency;
using nyra::test::FloatGraph;
using nyra::test::FT;
using test::OfKind;

constexpr DataType kBf16 = DataType::BrainFloat16;

// One matrix visitor's surroundings.
struct MatRig : test::Bf16Rig {
  explicit MatRig(const ir::InternalGraph& g) : Bf16Rig(g) {}

  // Builds a visitor over this rig's tables. The tests fill sub.params, the offset maps, tiling,
  // arch and ccfg before this call. What they plant in memory_allocations_, mm_outputs and
  // current_dependency goes onto the returned visitor afterwards, because those are its own
  // members. The instructions it emits are read back from rig.code.
  CompileVisitorMatMulBf16 Visitor() {
    return CompileVisitorMatMulBf16(arch, ccfg, sub.relations, sub.params, emitter,
                                    sub.input_offsets, sub.output_offsets, tiling);
  }

  // Builds the unit of work that CompileMM takes: the graph node `name`, the output tile to
  // compile and, per input tensor, the tiles that this output tile needs. Leaving out `in` gives
  // an empty map, which suits graph inputs, constants and casts, whose handlers run here without
  // attached tiles.
  MMTileDependency Dep(const std::string& name, const MMTile& out,
                       std::map<std::string, std::vector<MMTile>> in = {}) const {
    return MMTileDependency{sub.relations.ops.at(name), out, std::move(in)};
  }

  // Empty unless a test fills it. An activation looks here for the tile of the layout conversion
  // that reads it, so AnInvertingConversionConsumerShiftsTheOutput enters that tile under the
  // conversion's name "c".
  MMTilingMap tiling;
};

// x (bf16, 2 x 10 x 64 in NHW) -> graph output.
ir::InternalGraph InputToOutput() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {2, 10, 64}, ir::layout::NHW, kBf16);
  g.Output({x});
  return g.graph;
}

// An MMTile is given as {column, row}, height, width, first batch and batch count. Offsets inside
// a buffer count words of 64 bytes, so one word holds 32 bf16 values of a row, and the words run
// down the rows first, then over the word columns, then over the batches.
TEST(MatMulVisitor, SubTileOffsetWorkedExample) {
  MatRig rig(InputToOutput());
  const CompileVisitorMatMulBf16 v = rig.Visitor();
  const ir::Shape shape({2, 10, 64}, ir::layout::NHW);
  // The outer tile has 64 / 32 = 2 word columns per batch and 10 rows. The sub-tile skips one
  // batch (2 columns) and column 32 (1 more), which is 3 x 10 = 30 words, and then 5 rows, which
  // gives 35. The last argument, 100, is a base that is simply added.
  EXPECT_EQ(v.MatMulActSubTileOffset(MMTile({0, 0}, 10, 64, 0, 2), MMTile({32, 5}, 5, 32, 1, 1),
                                     shape, 100),
            100 + 35);
}

// A tile of a row band (rows 8 to 15 of 24) holds column blocks of its own 8 rows: the sub-tile
// at column 32, row 12 starts one block of 8 rows and 4 rows in; a tile of all rows keeps H.
TEST(MatMulVisitor, ASubTileOfARowBandIsPlacedByTheBandsRows) {
  MatRig rig(InputToOutput());
  const CompileVisitorMatMulBf16 v = rig.Visitor();
  const ir::Shape shape({1, 24, 64}, ir::layout::NHW);
  const struct {
    const char* name;
    MMTile out, sub;
    int64_t offset;
  } cases[] = {
      {"band", MMTile({0, 8}, 8, 64, 0, 1), MMTile({32, 12}, 4, 32, 0, 1), 8 + 4},
      {"all rows", MMTile({0, 0}, 24, 64, 0, 1), MMTile({32, 12}, 4, 32, 0, 1), 24 + 12},
  };
  for (const auto& c : cases) {
    // Both cases ask for the same sub-tile. In the band its row counts from the band's first row,
    // 12 - 8 = 4, and the word column before it is 8 words long, so the offset is 12. In the tile
    // of full height the same place is 24 + 12 = 36.
    EXPECT_EQ(v.MatMulActSubTileOffset(c.out, c.sub, shape, 0), c.offset) << c.name;
  }
}

// A tile of several batches needs one load per batch, each into a buffer of its own, and a
// MergeSubTiles that joins them. The subtile_offset of a load already names the place its batch
// takes in the joined buffer.
TEST(MatMulVisitor, EveryBatchOfATileIsOneLoadAndTheyAreMerged) {
  MatRig rig(InputToOutput());
  rig.sub.input_offsets["x"] = 4096;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTile tile({0, 0}, 10, 64, 0, 2);
  v.CompileMM(rig.Dep("x", tile));
  const std::vector<MatMulLoadTile> loads = OfKind<MatMulLoadTile>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  for (uint32_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    // Outside, a batch takes 10 rows x 64 values x 2 bytes = 1280 bytes, so the two loads read
    // from 4096 and 5376.
    EXPECT_EQ(loads[b].addr, static_cast<int32_t>(4096 + b * 10 * 64 * 2));
    EXPECT_EQ(loads[b].subtile_offset, b * 10 * 2);  // H x c words per batch
    EXPECT_EQ(loads[b].th, 10u);
    // Widths of loads and stores are in bytes: 64 bf16 values are 128.
    EXPECT_EQ(loads[b].tw, 128u);
    EXPECT_EQ(loads[b].in_stride, 10u);
    EXPECT_EQ(loads[b].out_stride, 10u);
    EXPECT_FALSE(loads[b].fp32_to_bf16);
    EXPECT_EQ(loads[b].src_mem_type, instructions::ExtMemType::ExtDataBuf);
  }
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].oH, 10);
  // Two batches of two word columns each make 4 columns of 10 words.
  EXPECT_EQ(merges[0].oW, 4);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{loads[0].dest, loads[1].dest}));
  ASSERT_EQ(v.mm_outputs.at("x").size(), 1u);
  // The merged buffer is what gets recorded for x, not the two loads, so a later reader of this
  // tile sees one block that covers both batches.
  EXPECT_EQ(v.mm_outputs.at("x")[0].buf, merges[0].dest);
  EXPECT_EQ(v.output_shapes.at("x").shape, (std::vector<int32_t>{2, 10, 64}));

  // A one-batch tile is a single load and no merge.
  v.CompileMM(rig.Dep("x", MMTile({32, 0}, 10, 32, 1, 1)));
  EXPECT_EQ(OfKind<MatMulLoadTile>(rig.code).size(), 3u);
  EXPECT_EQ(OfKind<MergeSubTiles>(rig.code).size(), 1u);
  // Batch 1 starts 1280 bytes in. Column 32 is one word column further, and a word column outside
  // is 10 rows x 64 bytes = 640 bytes, so the address is 4096 + 1280 + 640 = 6016.
  EXPECT_EQ(OfKind<MatMulLoadTile>(rig.code)[2].addr, 4096 + 10 * 64 * 2 + 10 * 32 * 2);
}

// StoreOutputs works on what CompileMM recorded for the same dependency, so the compile has to
// come first. It mirrors the load: one store per batch of the block.
TEST(MatMulVisitor, StoresEveryBatchOfEveryBlock) {
  MatRig rig(InputToOutput());
  rig.sub.output_offsets["x"] = 1 << 16;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTileDependency d = rig.Dep("x", MMTile({0, 0}, 10, 64, 0, 2));
  v.CompileMM(d);
  v.StoreOutputs(d);
  const std::vector<MatMulStoreTile> stores = OfKind<MatMulStoreTile>(rig.code);
  ASSERT_EQ(stores.size(), 2u);
  // Batch 1 goes 1280 bytes after the output's own offset and is read 20 words into the buffer,
  // past the 10 x 2 words of batch 0.
  EXPECT_EQ(stores[1].bufferAddr, (1 << 16) + 10 * 64 * 2);
  EXPECT_EQ(stores[1].subtile_offset, 10 * 2);
  EXPECT_EQ(stores[1].w, 128);
  EXPECT_EQ(stores[1].ostride, 10);
  EXPECT_FALSE(stores[1].bf16_to_fp32);
  // The stores read the recorded block, which here is the buffer of the merge.
  EXPECT_EQ(std::get<DBuf>(v.mm_outputs.at("x")[0].buf), stores[0].databuf);
}

// GetOutChecked filters the stored blocks of a tensor by the tiles that the current dependency
// attaches to it. The result follows the order of mm_outputs and not that of the request, and a
// tile requested twice still comes back once.
TEST(MatMulVisitor, GetOutCheckedKeepsTheStoredOrder) {
  MatRig rig(InputToOutput());
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTile a({0, 0}, 10, 32, 0, 1);
  const MMTile b({32, 0}, 10, 32, 0, 1);
  const MMTile c({0, 0}, 10, 32, 1, 1);
  v.mm_outputs["x"] = {MMOutput{DBuf{1}, a}, MMOutput{DBuf{2}, b}, MMOutput{DBuf{3}, c}};
  // The request is c, a, c while the store holds a, b, c. The answer is a, then c: b is dropped
  // because nobody asked for it, and the repeated c adds nothing.
  v.current_dependency = rig.Dep("x", a, {{"x", {c, a, c}}});
  const std::vector<MMOutput> found = v.GetOutChecked("x");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].buf, BufferVariant{DBuf{1}});
  EXPECT_EQ(found[1].buf, BufferVariant{DBuf{3}});
}

// k (a constant) read by `reader` "r"; x is the other operand.
ir::InternalGraph ConstantGraph(bool matmul, bool second_reader = false) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 64}, ir::layout::NHW, kBf16);
  const ir::Tensor k = g.Const("k", {1, 32, 64}, ir::layout::NHW, {}, kBf16);
  ir::Tensor r;
  if (matmul) {
    r = g.Add(ir::MatMul{x, k, FT("r", {1, 8, 32}, ir::layout::NHW)});
  } else {
    r = g.Unary<ir::ReLU>("r", k);
  }
  std::vector<ir::Tensor> outs{r};
  // This extra reader of k serves the failure test: the visitor insists on a single consumer for a
  // constant.
  if (second_reader) outs.push_back(g.Unary<ir::ReLU>("r2", k));
  g.Output(outs);
  return g.graph;
}

// A constant has no offset of its own. Its address comes from the parameter of the MatMul that
// reads it, so the parameter is registered under "r" although the node being compiled is "k".
TEST(MatMulVisitor, AConstantIsLoadedFromItsMatMulsBlob) {
  MatRig rig(ConstantGraph(true));
  parameter::Orvik2ConvParameter p;
  p.offset = 512;
  rig.sub.params["r"] = p;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // The visitor has assigned a memory to k by the time it is constructed. A constant operand of a
  // MatMul goes to weight memory, hence the MatMulLoadWeight below.
  ASSERT_EQ(v.memory_allocations_.at("k"), DestMem::W_MEM);
  v.CompileMM(rig.Dep("k", MMTile({0, 4}, 4, 32, 0, 1)));
  const std::vector<MatMulLoadWeight> loads = OfKind<MatMulLoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  // One column block: the load steps its y_offset of 4 rows into the block itself, so it starts
  // at the block's first row.
  EXPECT_EQ(loads[0].addr, 512);
  EXPECT_EQ(loads[0].tw, 64u);
  EXPECT_EQ(loads[0].th, 4u);
  // The stride is the height of the whole constant, 32 rows, although the tile takes just 4 of
  // them. Together with y_offset it leads from one stored column block to the next.
  EXPECT_EQ(loads[0].input_stride, 32u);
  EXPECT_EQ(loads[0].y_offset, 4u);
  EXPECT_EQ(loads[0].src_mem_type, instructions::ExtMemType::ExtParamBuf);
  EXPECT_EQ(loads[0].mm_aux, 0);
  // Loads are remembered in weight_loads when weight duplication is switched on. The rig's default
  // configuration leaves it off.
  EXPECT_TRUE(v.weight_loads.empty());  // no weight duplication
  EXPECT_EQ(v.mm_outputs.at("k").size(), 1u);
}

// x and k (bf16, 2 x 16 x `width` in NHW) multiplied; k loaded into data memory.
TEST(MatMulVisitor, ADataConstantOfSeveralBatchesIsLoadedPerBatchUnlessItsRowsAreWholeWords) {
  // Whether the batches can share one load depends on the row width. In a buffer a batch starts on
  // a fresh word column, while in the blob the rows are packed, so the two agree just when a row
  // fills whole words.
  struct Case {
    int32_t width;
    size_t loads;
  };
  // 16 values are 32 bytes, half a 64-lane word; 32 values fill one.
  for (const Case c : {Case{16, 2}, Case{32, 1}}) {
    SCOPED_TRACE(c.width);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {2, 16, c.width}, ir::layout::NHW, kBf16);
    const ir::Tensor k = g.Const("k", {2, 16, c.width}, ir::layout::NHW, {}, kBf16);
    g.Output({g.Add(ir::MatMul{x, k, FT("r", {2, 16, c.width}, ir::layout::NHW)})});
    MatRig rig(g.graph);
    parameter::Orvik2ConvParameter p;
    p.offset = 512;
    rig.sub.params["r"] = p;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // Overrides the memory the visitor chose for k, so that the constant is loaded by
    // MatMulLoadTile into a data buffer.
    v.memory_allocations_["k"] = DestMem::D_MEM;
    v.CompileMM(rig.Dep("k", MMTile({0, 0}, 16, static_cast<uint64_t>(c.width), 0, 2)));
    const std::vector<MatMulLoadTile> loads = OfKind<MatMulLoadTile>(rig.code);
    ASSERT_EQ(loads.size(), c.loads);
    const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
    ASSERT_EQ(v.mm_outputs.at("k").size(), 1u);
    if (c.loads == 1) {
      // Both batches as two consecutive column blocks of one load.
      EXPECT_EQ(loads[0].addr, 512);
      // Two batches of 64 bytes per row read as one block of 128 bytes per row: column block 0 is
      // batch 0 and column block 1 is batch 1, 16 words each. That is the place a merge would have
      // given them.
      EXPECT_EQ(loads[0].tw, 128u);
      EXPECT_EQ(loads[0].subtile_offset, 0u);
      EXPECT_TRUE(merges.empty());
      continue;
    }
    for (uint32_t b = 0; b < 2; ++b) {
      SCOPED_TRACE(b);
      // The blob packs a batch into 16 rows x 32 bytes = 512 bytes, so batch 1 is read from 1024.
      // In the buffer it still starts 16 words in, because a half-filled word takes a whole one.
      EXPECT_EQ(loads[b].addr, static_cast<int32_t>(512 + b * 16 * 16 * 2));
      EXPECT_EQ(loads[b].th, 16u);
      EXPECT_EQ(loads[b].tw, 32u);
      EXPECT_EQ(loads[b].in_stride, 16u);
      EXPECT_EQ(loads[b].out_stride, 16u);
      EXPECT_EQ(loads[b].subtile_offset, b * 16);  // H x one block per batch
      EXPECT_EQ(loads[b].src_mem_type, instructions::ExtMemType::ExtParamBuf);
    }
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].oH, 16);
    // One word column for each of the two batches, although a word is only half filled.
    EXPECT_EQ(merges[0].oW, 2);
    EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{loads[0].dest, loads[1].dest}));
    EXPECT_EQ(v.mm_outputs.at("k")[0].buf, merges[0].dest);
  }
}

// A ReLU is not a reader whose parameter holds a matrix blob. The constant is then passed over in
// silence: no instruction is emitted, and mm_outputs gets no entry for k, not even an empty one.
TEST(MatMulVisitor, AConstantOfAnotherReaderLoadsNothing) {
  MatRig rig(ConstantGraph(false));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.CompileMM(rig.Dep("k", MMTile({0, 0}, 4, 32, 0, 1)));
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(v.mm_outputs.count("k"), 0u);
}

// The address of a constant comes from the parameter of its reader, so there has to be exactly
// one. The check runs before anything is loaded.
TEST(MatMulVisitorDeathTest, AConstantWithTwoReadersIsFatal) {
  MatRig rig(ConstantGraph(false, true));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("k", MMTile({0, 0}, 4, 32, 0, 1))),
                       "Expected single consumer: k");
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using instructions::MatMul;

// x (bf16 1 x 8 x 64) times the transpose of constant k (1 x 32 x 64) -> mm (float32 8 x 32).
struct MatMulRig : MatRig {
  // The parameter under "r" is what a load of k needs. Tests that plant the blocks of x and k by
  // hand through Run do not depend on it.
  MatMulRig() : MatRig(ConstantGraph(true)) {
    parameter::Orvik2ConvParameter p;
    p.offset = 512;
    sub.params["r"] = p;
  }

  // Compiles the MatMul "r" for output tile `out` with the given recorded blocks.
  void Run(CompileVisitorMatMulBf16& v, const MMTile& out, const std::vector<MMOutput>& in,
           const std::vector<MMOutput>& w) {
    // The needed tiles are taken from the given blocks themselves, so the lookup by tile finds the
    // whole of `in` and `w`, and a test decides through its blocks alone which pairs the visitor
    // gets to see.
    std::vector<MMTile> in_tiles;
    std::vector<MMTile> w_tiles;
    for (const MMOutput& b : in) in_tiles.push_back(b.tile);
    for (const MMOutput& b : w) w_tiles.push_back(b.tile);
    // Assigning replaces the blocks of an earlier Run on the same visitor, while the recorded
    // results of "r" and the emitted code keep growing.
    v.mm_outputs["x"] = in;
    v.mm_outputs["k"] = w;
    v.CompileMM(Dep("r", out, {{"x", in_tiles}, {"k", w_tiles}}));
  }
};

// The whole product: 8 rows of x by the 32 rows of k, in a single batch.
const MMTile kOutTile({0, 0}, 8, 32, 0, 1);

// The simplest pairing: one input block and one weight block that share the columns 0 to 63. With
// a single pair there is no earlier sum to add to, so accumulate is off and acc keeps id 0.
TEST(MatMulEmission, OnePairIsOneMatMulWithoutAccumulation) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kOutTile, {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 64, 0, 1)}},
          {MMOutput{buffer::WBuf{2}, MMTile({0, 0}, 32, 64, 0, 1)}});
  const std::vector<MatMul> mms = OfKind<MatMul>(rig.code);
  ASSERT_EQ(mms.size(), 1u);
  EXPECT_FALSE(mms[0].accumulate);
  EXPECT_EQ(mms[0].acc.id, 0);
  EXPECT_TRUE(mms[0].bf16on);
  // The input width is in bytes, 64 x 2. The output width `ow` below counts values, one per row of
  // the weight block, because k enters the product transposed.
  EXPECT_EQ(mms[0].iw, 128u);
  EXPECT_EQ(mms[0].ih, 8u);
  EXPECT_EQ(mms[0].oh, 8u);
  EXPECT_EQ(mms[0].ow, 32u);
  // Each operand is stepped by the height of its own block: 8 rows for x and 32 for k.
  EXPECT_EQ(mms[0].input_stride, 8u);
  EXPECT_EQ(mms[0].weight_stride, 32u);
  EXPECT_EQ(mms[0].batch, 1u);
  EXPECT_EQ(mms[0].w_batch, 1u);
  EXPECT_EQ(mms[0].tile_off_in, 0u);
  EXPECT_EQ(mms[0].tile_off_w, 0u);
  EXPECT_EQ(mms[0].lock_group, -1);
  // The destination of the MatMul is recorded as the output block of r.
  EXPECT_EQ(v.mm_outputs.at("r").at(0).buf, BufferVariant{mms[0].dest});
}

// One input block against three weight blocks gives three partial products over the same output
// tile. The first starts a fresh sum and the others add to the destination of the one before, so
// the emission order is also the order of the chain.
TEST(MatMulEmission, NestedPairsChainTheirAccumulators) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kOutTile, {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 64, 0, 1)}},
          {MMOutput{buffer::WBuf{2}, MMTile({0, 0}, 32, 32, 0, 1)},
           MMOutput{buffer::WBuf{3}, MMTile({32, 0}, 32, 32, 0, 1)},
           MMOutput{buffer::WBuf{4}, MMTile({0, 0}, 32, 64, 0, 1)}});
  const std::vector<MatMul> mms = OfKind<MatMul>(rig.code);
  ASSERT_EQ(mms.size(), 3u);
  EXPECT_FALSE(mms[0].accumulate);
  EXPECT_TRUE(mms[1].accumulate);
  EXPECT_TRUE(mms[2].accumulate);
  EXPECT_EQ(mms[1].acc, mms[0].dest);
  EXPECT_EQ(mms[2].acc, mms[1].dest);
  // The second weight block starts one column block into the input block.
  EXPECT_EQ(mms[1].tile_off_in, 8u);
  EXPECT_EQ(mms[1].iw, 64u);
  EXPECT_EQ(mms[1].wbuf.id, 3);
}

// The output tile's rows come from the input band that holds them and its columns from the
// weight band whose rows hold them, each read from the tile's place in the band with the
// band's height as the stride.
TEST(MatMulEmission, ATileReadsTheBandsThatHoldIt) {
  struct Case {
    const char* name;
    MMTile out;
    decltype(DBuf{}.id) in_buf;
    decltype(buffer::WBuf{}.id) w_buf;
    uint32_t tile_off_in, tile_off_w, input_stride, weight_stride;
  };
  // With two input bands of 4 rows and two weight bands of 16 rows there are four candidate pairs.
  // The row range of the output tile picks the input band, and its column range picks the weight
  // band, since a column of the product is a row of k.
  const Case cases[] = {
      {"lower rows, right columns", MMTile({16, 4}, 4, 16, 0, 1), 2, 4, 0, 0, 4, 16},
      {"upper rows, left columns", MMTile({0, 0}, 4, 16, 0, 1), 1, 3, 0, 0, 4, 16},
      {"within a band", MMTile({24, 6}, 2, 8, 0, 1), 2, 4, 2, 8, 4, 16},
  };
  for (const Case& c : cases) {
    MatMulRig rig;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    rig.Run(v, c.out,
            {MMOutput{DBuf{1}, MMTile({0, 0}, 4, 64, 0, 1)},
             MMOutput{DBuf{2}, MMTile({0, 4}, 4, 64, 0, 1)}},
            {MMOutput{buffer::WBuf{3}, MMTile({0, 0}, 16, 64, 0, 1)},
             MMOutput{buffer::WBuf{4}, MMTile({0, 16}, 16, 64, 0, 1)}});
    const std::vector<MatMul> mms = OfKind<MatMul>(rig.code);
    // The other three combinations of bands must yield nothing. An extra MatMul would add values
    // that do not belong to this tile.
    ASSERT_EQ(mms.size(), 1u) << c.name;
    EXPECT_EQ(mms[0].ibuf.id, c.in_buf) << c.name;
    EXPECT_EQ(mms[0].wbuf.id, c.w_buf) << c.name;
    // For the tile at row 6, column 24, the input band starts at row 4, so reading begins 6 - 4 =
    // 2 words in. The weight band starts at row 16, so it begins 24 - 16 = 8 words in.
    EXPECT_EQ(mms[0].tile_off_in, c.tile_off_in) << c.name;
    EXPECT_EQ(mms[0].tile_off_w, c.tile_off_w) << c.name;
    EXPECT_EQ(mms[0].input_stride, c.input_stride) << c.name;
    EXPECT_EQ(mms[0].weight_stride, c.weight_stride) << c.name;
    EXPECT_EQ(mms[0].ih, c.out.height) << c.name;
  }
}

// The input covers columns 0 to 47 and the weights cover 32 to 63. They share 32 to 47, but
// neither range contains the other, so the two blocks are not a pair. A tile left without a pair
// is a logic error, raised before any MatMul is emitted.
TEST(MatMulEmission, OverlappingButNotNestedBlocksDoNotPair) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  EXPECT_THROW(rig.Run(v, kOutTile, {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 48, 0, 1)}},
                       {MMOutput{buffer::WBuf{2}, MMTile({32, 0}, 32, 32, 0, 1)}}),
               std::logic_error);
  EXPECT_TRUE(OfKind<MatMul>(rig.code).empty());
}

TEST(MatMulEmission, WeightDuplicationLoadsACopyForTheSecondUse) {
  MatMulRig rig;
  // The configuration has to be replaced before Visitor() is called, because the constructed
  // visitor already reports weight_duplication in the assertion below.
  rig.ccfg = CCfg::FromString(
                 "max_tile_height: 8\nmax_tile_width: 8\nenable_mm_weight_duplication: true\n"
                 "scheduler_config:\n  wide_input_mode: true\n")
                 .value();
  CompileVisitorMatMulBf16 v = rig.Visitor();
  ASSERT_TRUE(v.weight_duplication);
  const MMTile k_tile({0, 0}, 32, 64, 0, 1);
  v.CompileMM(rig.Dep("k", k_tile));
  // Compiling the constant under duplication records its load. That record is the template for
  // later copies, so k must be compiled before the products that use it.
  ASSERT_EQ(v.weight_loads.size(), 1u);
  const std::vector<MMOutput> k_blocks = v.mm_outputs.at("k");
  const MMOutput x_block{DBuf{1}, MMTile({0, 0}, 8, 64, 0, 1)};
  rig.Run(v, kOutTile, {x_block}, k_blocks);
  // The same weight block serves a second product with a different input buffer. This second use
  // is what triggers the extra load.
  rig.Run(v, MMTile({0, 0}, 8, 32, 0, 1), {MMOutput{DBuf{5}, x_block.tile}}, k_blocks);
  const std::vector<MatMulLoadWeight> loads = OfKind<MatMulLoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  // The original load carries 0 and the copy for the second use carries 2: the number counts uses,
  // not copies.
  EXPECT_EQ(loads[1].mm_aux, 2);
  EXPECT_NE(loads[1].dest, loads[0].dest);
  // The copy reads the same bytes from outside and differs in its destination, so each product
  // gets a weight buffer of its own.
  EXPECT_EQ(loads[1].addr, loads[0].addr);
  const std::vector<MatMul> mms = OfKind<MatMul>(rig.code);
  ASSERT_EQ(mms.size(), 2u);
  EXPECT_EQ(mms[0].wbuf, loads[0].dest);
  EXPECT_EQ(mms[1].wbuf, loads[1].dest);
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

// x (bf16 4 x 8 x 32) -> ConvertMatMulLayout (`invert`, width 32, 2 columns) -> y 2 x 8 x 64.
ir::InternalGraph LayoutGraph(bool invert) {
  // Four batches of width 32 become two batches of width 64. Input batch b lands in output batch b
  // / 2 as column group b % 2, so batch 3 is the right half of output batch 1.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {4, 8, 32}, ir::layout::NHW, kBf16);
  g.Output({g.Add(
      ir::ConvertMatMulLayout{x, invert, 0, 32, 2, FT("y", {2, 8, 64}, ir::layout::NHW, kBf16)})});
  return g.graph;
}

std::vector<MMOutput> PerBatchBlocks() {
  // Gives input batch b the buffer id b + 1, so a test can read the batch off the buffer: DBuf 3
  // is batch 2.
  std::vector<MMOutput> blocks;
  for (int64_t b = 0; b < 4; ++b) {
    blocks.push_back(MMOutput{DBuf{b + 1}, MMTile({0, 0}, 8, 32, static_cast<uint64_t>(b), 1)});
  }
  return blocks;
}

// The forward direction moves no data. The block of x is entered under y with its new tile, and no
// instruction is emitted.
TEST(MatMulLayoutConversion, ForwardRelabelsEachBlockOnce) {
  MatRig rig(LayoutGraph(false));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = PerBatchBlocks();
  const MMTileDependency d =
      rig.Dep("y", MMTile({0, 0}, 8, 32, 0, 1), {{"x", {MMTile({0, 0}, 8, 32, 0, 1)}}});
  v.CompileMM(d);
  // Compiling the same dependency again must not enter the block a second time, or a reader of y
  // would find it twice.
  v.CompileMM(d);
  EXPECT_TRUE(rig.code.program_order.empty());
  ASSERT_EQ(v.mm_outputs.at("y").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("y")[0].buf, BufferVariant{DBuf{1}});
}

// In the inverted direction the handler works out which input batches make up the tile and picks
// their blocks from mm_outputs, which is why the attached list for x can be empty here.
TEST(MatMulLayoutConversion, InvertedGathersTheGroupsOfTheTilesOwnBatch) {
  MatRig rig(LayoutGraph(true));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = PerBatchBlocks();
  const MMTile second({0, 0}, 8, 64, 1, 1);
  v.CompileMM(rig.Dep("y", second, {{"x", {}}}));
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  // Output batch 1 is made of input batches 2 and 3, so buffers 3 and 4, in the order of their
  // column groups. Batches 0 and 1 belong to the other output batch and stay out of the merge.
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{DBuf{3}, DBuf{4}}));
  EXPECT_EQ(merges[0].oH, 8);
  // Two column groups of 32 values, one word each.
  EXPECT_EQ(merges[0].oW, 2);
  ASSERT_EQ(v.mm_outputs.at("y").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("y")[0].buf, merges[0].dest);
  EXPECT_TRUE(v.mm_outputs.at("y")[0].tile == second);
}

TEST(MatMulLayoutConversion, AnInvertedTileOfTwoBatchesHoldsBothBatchesWords) {
  MatRig rig(LayoutGraph(true));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // Input blocks of two batches each: one per output batch.
  v.mm_outputs["x"] = {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 32, 0, 2)},
                       MMOutput{DBuf{2}, MMTile({0, 0}, 8, 32, 2, 2)}};
  const MMTile both({0, 0}, 8, 64, 0, 2);
  v.CompileMM(rig.Dep("y", both, {{"x", {}}}));
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  // Buffer 1 holds input batches 0 and 1, which are the two halves of output batch 0, and buffer 2
  // does the same for output batch 1. Joined in this order, the words already lie as the output
  // tile wants them.
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{DBuf{1}, DBuf{2}}));
  EXPECT_EQ(merges[0].oH, 8);
  EXPECT_EQ(merges[0].oW, 4);  // two words per row, for each of the two batches
}

// CompileMatMul refuses an integer architecture. The offset and shape maps are left empty, and
// comparing the full message shows that the refusal comes from the architecture check and not from
// the missing data.
TEST(CompileMatMul, OnlyTheSecondGenerationIpIsAccepted) {
  MatRig rig(InputToOutput());
  try {
    CompileMatMul(test::IntegerArch(), rig.ccfg, rig.sub.relations, rig.sub.params, {}, {}, {}, {},
                  0);
    ADD_FAILURE() << "expected a logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Call this flow only for BF16+orvik2c for now");
  }
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using instructions::LoadWeight;
using instructions::RunReshaper;

// x (bf16 1 x 64 x 64) -> Transpose "t" -> graph output.
ir::InternalGraph TransposeGraph() {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 64, 64}, ir::layout::NHW, kBf16);
  ir::Transpose t;
  t.input = x;
  t.output = FT("t", {1, 64, 64}, ir::layout::NHW, kBf16);
  g.Output({g.Add(t)});
  return g.graph;
}

// A transpose runs a small program on the reshaper unit. The program is loaded once for the node,
// and each entry of the parameter's runs becomes one RunReshaper that reads the same code buffer.
TEST(MatMulTranspose, OneRunIsOneReshaperRunOverTheProgram) {
  MatRig rig(TransposeGraph());
  parameter::ReshaperParameter p;
  p.offset = 768;
  p.code_size = 256;
  reshaper::PermutatorRun run;
  run.instrs.resize(4);
  run.it_len = 7;
  run.step_in = 32;
  run.step_out = 16;
  p.runs = {run, run};
  // Gives the second run its own output offset, so that the two otherwise equal runs can be told
  // apart in the arguments below.
  p.runs[1].offset_out = 5;
  rig.sub.params["t"] = p;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = {MMOutput{DBuf{9}, MMTile({0, 0}, 64, 64, 0, 1)}};
  const MMTile tile({0, 0}, 64, 64, 0, 1);
  v.CompileMM(rig.Dep("t", tile));
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].buff_addr, 768);
  EXPECT_EQ(loads[0].count, 2);
  const std::vector<RunReshaper> runs = OfKind<RunReshaper>(rig.code);
  ASSERT_EQ(runs.size(), 2u);
  // Argument 0 is the size of the tile in words, 64 x 64 x 2 / 64 = 128. Argument 4 is the number
  // of program instructions minus one, so 4 gives 3. The last three are it_len, step_in and
  // step_out, and argument 2 is offset_out.
  EXPECT_EQ(runs[0].reshaper_args, (std::array<int32_t, 8>{128, 0, 0, 0, 3, 7, 32, 16}));
  EXPECT_EQ(runs[1].reshaper_args[2], 5);
  EXPECT_EQ(runs[0].input_buf.id, 9);
  EXPECT_EQ(runs[0].code_buf, loads[0].dest);
  // The runs do not write into a shared buffer. Each has a destination of its own, and both are
  // recorded for t with the full tile.
  EXPECT_NE(runs[0].dest_buf, runs[1].dest_buf);
  ASSERT_EQ(v.mm_outputs.at("t").size(), 2u);
  EXPECT_TRUE(v.mm_outputs.at("t")[1].tile == tile);
}

// The reshaper reads a single buffer, so an input cut into two column strips is refused and not
// merged.
TEST(MatMulTransposeDeathTest, AnInputOfTwoBlocksIsFatal) {
  MatRig rig(TransposeGraph());
  rig.sub.params["t"] = parameter::ReshaperParameter{};
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = {MMOutput{DBuf{9}, MMTile({0, 0}, 64, 32, 0, 1)},
                       MMOutput{DBuf{10}, MMTile({32, 0}, 64, 32, 0, 1)}};
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("t", MMTile({0, 0}, 64, 64, 0, 1))),
                       "Only single tile input supported right now");
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

// A graph input stored straight back: the tiling's blocks are loaded and stored batch by batch.
TEST(CompileMatMul, StoresEveryBatchOfEveryTileOfAGraphOutput) {
  MatRig rig(InputToOutput());
  rig.sub.output_offsets["x"] = 1 << 16;
  // Goes through the whole flow: CompileMatMul makes its own tiling, so the rig's empty `tiling`
  // plays no part, and the loop below must hold for whatever tiles it picks.
  const auto code =
      CompileMatMul(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.sub.input_offsets,
                    rig.sub.output_offsets, rig.sub.input_shapes, rig.sub.output_shapes, 0);
  const std::vector<MatMulStoreTile> stores = OfKind<MatMulStoreTile>(code);
  const std::vector<MatMulLoadTile> loads = OfKind<MatMulLoadTile>(code);
  ASSERT_FALSE(stores.empty());
  // Every byte of both 10 x 64 bf16 batches is stored once.
  std::map<int64_t, int32_t> bytes;
  for (const MatMulStoreTile& s : stores) {
    // A store covers h rows of w bytes. Counting bytes and not stores leaves the check independent
    // of how the output is cut: a tile stored twice shows up as a count of 2, and a missing one as
    // too few keys.
    for (int32_t i = 0; i < s.h * s.w; ++i) ++bytes[s.bufferAddr + i];
  }
  // 2 batches x 10 rows x 64 values x 2 bytes = 2560 bytes.
  EXPECT_EQ(bytes.size(), 2u * 10 * 64 * 2);
  for (const auto& entry : bytes) ASSERT_EQ(entry.second, 1) << entry.first;
  EXPECT_EQ(bytes.begin()->first, 1 << 16);
  EXPECT_FALSE(loads.empty());
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using instructions::Bf16MatReduceMax;

// x (bf16 4 x 16 x 64 in NHW) -> row maximum m (4 x 16 x 1) -> graph output.
ir::InternalGraph RowMaxGraph(int32_t rank = 3) {
  // Rank 2 drops the batch axis (16 x 64 in HW). It exists for the failure test, since the handler
  // demands three dimensions.
  FloatGraph g;
  const std::vector<int32_t> in_extents =
      rank == 3 ? std::vector<int32_t>{4, 16, 64} : std::vector<int32_t>{16, 64};
  const ir::Layout& layout = rank == 3 ? ir::layout::NHW : ir::layout::HW;
  const std::vector<int32_t> out_extents =
      rank == 3 ? std::vector<int32_t>{4, 16, 1} : std::vector<int32_t>{16, 1};
  const ir::Tensor x = g.Var("x", in_extents, layout, kBf16);
  const ir::Tensor m = g.Add(ir::MatReduceMax{x, FT("m", out_extents, layout, kBf16)});
  g.Output({m});
  return g.graph;
}

struct RowMaxRig : MatRig {
  RowMaxRig() : MatRig(RowMaxGraph()) {}

  // Compiles "m" for output tile `out` over the recorded input blocks `in`.
  void Run(CompileVisitorMatMulBf16& v, const MMTile& out, const std::vector<MMOutput>& in) {
    // The attached tiles are copied from the blocks, so the whole of `in` takes part. The output
    // is placed in data memory here, while the test sets the memory of x itself.
    std::vector<MMTile> tiles;
    for (const MMOutput& b : in) tiles.push_back(b.tile);
    v.mm_outputs["x"] = in;
    v.memory_allocations_["m"] = DestMem::D_MEM;
    v.CompileMM(Dep("m", out, {{"x", tiles}}));
  }
};

// A reduction writes one word per row and batch, so the output of a tile is one word column of 16
// rows for each batch.
TEST(MatRowMax, OneBlockWorkedExample) {
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  const MMTile out({0, 0}, 16, 1, 0, 4);
  rig.Run(v, out, {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 2, 2)}});
  const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].istride, 16u);
  EXPECT_EQ(r[0].ih, 16u);
  EXPECT_EQ(r[0].iw, 128u);
  EXPECT_EQ(r[0].batch, 2u);
  // The block starts at batch 2 of a tile that starts at batch 0, so its maxima go 2 x 16 = 32
  // words in.
  EXPECT_EQ(r[0].offset, 32u);
  EXPECT_EQ(r[0].ostride, 0u);
  EXPECT_EQ(r[0].ibuf, BufferVariant{DBuf{7}});
  EXPECT_TRUE(std::holds_alternative<DBuf>(r[0].dest));
  EXPECT_EQ(r[0].loc.b_st, 0);
  EXPECT_EQ(r[0].loc.width, 0);
  // The block spans all 64 columns, so its row maxima are final. There is nothing to reduce again
  // and nothing to merge, and the reduction's own buffer is recorded.
  EXPECT_TRUE(OfKind<MergeSubTiles>(rig.code).empty());
  ASSERT_EQ(v.mm_outputs.at("m").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("m")[0].buf, r[0].dest);
  EXPECT_EQ(v.mm_outputs.at("m")[0].tile, out);
}

// The memory of the input decides just the kind of buffer that is read. The result still goes to
// data memory.
TEST(MatRowMax, AWeightMemoryInputStillReducesIntoDataMemory) {
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::W_MEM;
  rig.Run(v, MMTile({0, 0}, 16, 1, 0, 1),
          {MMOutput{buffer::WBuf{5}, MMTile({0, 0}, 16, 32, 0, 1)}});
  const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ibuf, BufferVariant{buffer::WBuf{5}});
  EXPECT_TRUE(std::holds_alternative<DBuf>(r[0].dest));
}

// Two column strips of the same rows and batches: a maximum per strip, each written one
// strip's worth of words after the other into one buffer, then the maximum over those words,
// the strip's batches read as rows.
TEST(MatRowMax, ColumnStripsAreReducedAgainOverTheirMaxima) {
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  const MMTile out({0, 0}, 16, 1, 0, 4);
  // The right strip, buffer 8, is listed first on purpose. The assertions expect buffer 7 first,
  // so the strips are handled by column and not in the order they were recorded.
  rig.Run(v, out,
          {MMOutput{DBuf{8}, MMTile({32, 0}, 16, 32, 0, 4)},
           MMOutput{DBuf{7}, MMTile({0, 0}, 16, 32, 0, 4)}});
  const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
  ASSERT_EQ(r.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(r[k].ibuf, BufferVariant{DBuf{static_cast<uint32_t>(7 + k)}}) << k;
    EXPECT_EQ(r[k].iw, 64u) << k;
    EXPECT_EQ(r[k].ih, 16u) << k;
    EXPECT_EQ(r[k].istride, 16u) << k;
    EXPECT_EQ(r[k].batch, 4u) << k;
    // The maxima of one strip take 4 batches x 16 rows = 64 words, so the second strip writes from
    // word 64.
    EXPECT_EQ(r[k].offset, 64u * static_cast<uint32_t>(k)) << k;
  }
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{r[0].dest, r[1].dest}));
  // The merged buffer has one column of 64 words per strip. The second reduction treats it as a
  // matrix of 64 rows and 2 words, and one pass yields the maximum for each row of each batch.
  EXPECT_EQ(merges[0].oH, 64);
  EXPECT_EQ(merges[0].oW, 2);
  EXPECT_EQ(r[2].ibuf, merges[0].dest);
  EXPECT_EQ(r[2].ih, 64u);
  EXPECT_EQ(r[2].istride, 64u);
  EXPECT_EQ(r[2].iw, 2u * static_cast<uint32_t>(rig.arch.channels));
  // The four batches have become rows of the merged buffer, so this pass sees a single batch.
  EXPECT_EQ(r[2].batch, 1u);
  EXPECT_EQ(r[2].offset, 0u);
  ASSERT_EQ(v.mm_outputs.at("m").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("m")[0].buf, r[2].dest);
  EXPECT_EQ(v.mm_outputs.at("m")[0].tile, out);
}

// Three strips where a bank holds the maxima of two (a bank of 128 words, 64 words of maxima
// a strip): the first two are reduced into one buffer and again, then that result and the
// third strip, then the last maximum into the tile.
TEST(MatRowMax, StripsOverABankOfMaximaAreReducedInGroups) {
  RowMaxRig rig;
  // Shrinks the bank so that the grouping sets in with three strips: 64 words of maxima per strip
  // leave room for two in one buffer.
  rig.arch.data_mem_bank_size = 128;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  const MMTile out({0, 0}, 16, 1, 0, 4);
  rig.Run(v, out,
          {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 32, 0, 4)},
           MMOutput{DBuf{8}, MMTile({32, 0}, 16, 16, 0, 4)},
           MMOutput{DBuf{9}, MMTile({48, 0}, 16, 16, 0, 4)}});
  const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  // Three reductions of strips, one in between over the first pair and one final, with a merge in
  // front of each of the last two kinds: 3 + 1 + 1 = 5.
  ASSERT_EQ(r.size(), 5u);
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{r[0].dest, r[1].dest}));
  EXPECT_EQ(r[2].ibuf, merges[0].dest);
  // The in-between result takes the place of a strip: it is written at offset 0 of the next
  // buffer, and the third strip follows it at word 64.
  EXPECT_EQ(r[2].offset, 0u);
  EXPECT_EQ(r[3].ibuf, BufferVariant{DBuf{9}});
  EXPECT_EQ(r[3].offset, 64u);
  EXPECT_EQ(merges[1].inputs, (std::vector<BufferVariant>{r[2].dest, r[3].dest}));
  EXPECT_EQ(r[4].ibuf, merges[1].dest);
  EXPECT_EQ(r[4].ih, 64u);
  EXPECT_EQ(r[4].iw, 2u * static_cast<uint32_t>(rig.arch.channels));
  // The reason for grouping: no merged buffer may outgrow the bank.
  for (const MergeSubTiles& m : merges) EXPECT_LE(m.oH * m.oW, 128);
  ASSERT_EQ(v.mm_outputs.at("m").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("m")[0].buf, r[4].dest);
}

// Blocks of several batch ranges fill the output tile: the merge holds the tile's batches, not
// the whole output's (a buffer over one bank otherwise), each at its batch's words; a
// range of two strips is reduced twice.
TEST(MatRowMax, BatchRangesAreMergedOverTheTilesBatches) {
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  const MMTile out({0, 0}, 16, 1, 2, 2);
  rig.Run(v, out,
          {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 2, 1)},
           MMOutput{DBuf{8}, MMTile({0, 0}, 16, 32, 3, 1)},
           MMOutput{DBuf{9}, MMTile({32, 0}, 16, 32, 3, 1)}});
  const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
  // Batch 2 needs one reduction because its block spans all columns. Batch 3 comes in two strips
  // and needs two plus one over their merge.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].offset, 0u);
  EXPECT_EQ(r[1].offset, 0u);
  // This 16 is the place of the second strip within the merge of the strips, one batch of 16 rows
  // in. The 16 of the next line is the place of batch 3 in the output tile: (3 - 2) x 16.
  EXPECT_EQ(r[2].offset, 16u);
  EXPECT_EQ(r[3].offset, 16u);
  EXPECT_EQ(r[3].ih, 16u);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 2u);
  // Merge 0 joined the two strips of batch 3. Merge 1 joins the finished maxima of the two
  // batches, in batch order.
  EXPECT_EQ(merges[1].inputs, (std::vector<BufferVariant>{r[0].dest, r[3].dest}));
  EXPECT_EQ(merges[1].oH, 16);
  EXPECT_EQ(merges[1].oW, 2);
  ASSERT_EQ(v.mm_outputs.at("m").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("m")[0].buf, merges[1].dest);
}

// The maximum of many sequences is cut into tiles of a bank each: a tile's merge holds one word
// column per batch of the tile, not of the tensor (4356 words for 18 batches of 242 rows, past
// a bank of 4096, where the tile held 16).
TEST(MatRowMax, AMergeHoldsTheBatchesOfItsTile) {
  struct Case {
    const char* name;
    MMTile out;
    std::vector<MMOutput> in;
    std::vector<uint32_t> offsets;
  };
  const std::vector<Case> cases = {
      {"LastTwoBatches",
       MMTile({0, 0}, 16, 1, 2, 2),
       {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 2, 1)},
        MMOutput{DBuf{8}, MMTile({0, 0}, 16, 64, 3, 1)}},
       {0, 16}},
      {"FirstThreeBatches",
       MMTile({0, 0}, 16, 1, 0, 3),
       {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 0, 2)},
        MMOutput{DBuf{8}, MMTile({0, 0}, 16, 64, 2, 1)}},
       {0, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowMaxRig rig;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.memory_allocations_["x"] = DestMem::D_MEM;
    rig.Run(v, c.out, c.in);
    const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
    ASSERT_EQ(r.size(), c.offsets.size());
    // Offsets count from the tile's first batch. For the tile of batches 0 to 2 the second block
    // starts at batch 2, so 2 x 16 = 32, while for the tile of batches 2 and 3 the block of batch
    // 3 goes to 16 and not to 48.
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].offset, c.offsets[i]);
    const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].oH, 16);
    // One word column per batch of the tile: 2 in the first case and 3 in the second.
    EXPECT_EQ(merges[0].oW, static_cast<int32_t>(c.out.batch_count));
  }
}

// Scores cut in row bands (more tokens than half a bank of rows): a block's words lie a column
// of its own rows apart, and the unit writes its maxima that far apart, so each band's strips
// are reduced with the band's rows as stride and merged over the band's rows (two strips of
// 2048 rows in one bank, where the output's 2049 rows passed it); the band's maximum lands at
// its rows in the output tile, which may itself be one band.
TEST(MatRowMax, EachRowBandIsReducedOverItsOwnRows) {
  struct Case {
    const char* name;
    MMTile out;
    std::vector<MMOutput> in;
    std::vector<uint32_t> strides;    // of the four maxima of the strips, in block order
    std::vector<uint32_t> offsets;    // of the two maxima of the bands
    std::vector<int32_t> merge_rows;  // of the strips' merges, then of the bands' merge
  };
  const std::vector<Case> cases = {
      {"TwoBandsInOneTile",
       MMTile({0, 0}, 16, 1, 1, 1),
       {MMOutput{DBuf{7}, MMTile({0, 0}, 12, 32, 1, 1)},
        MMOutput{DBuf{8}, MMTile({32, 0}, 12, 32, 1, 1)},
        MMOutput{DBuf{9}, MMTile({0, 12}, 4, 32, 1, 1)},
        MMOutput{DBuf{10}, MMTile({32, 12}, 4, 32, 1, 1)}},
       {12, 12, 4, 4},
       {0, 12},
       {12, 4, 16}},
      {"ATileOfOneBand",
       MMTile({0, 8}, 8, 1, 1, 1),
       {MMOutput{DBuf{7}, MMTile({0, 8}, 8, 32, 1, 1)},
        MMOutput{DBuf{8}, MMTile({32, 8}, 8, 32, 1, 1)}},
       {8, 8},
       {0},
       {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowMaxRig rig;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.memory_allocations_["x"] = DestMem::D_MEM;
    rig.Run(v, c.out, c.in);
    const std::vector<Bf16MatReduceMax> r = OfKind<Bf16MatReduceMax>(rig.code);
    // The table gives each band exactly two strips, and their maxima fit in one bank, so a band
    // takes three reductions and the indices below step by three.
    ASSERT_EQ(r.size(), 3 * c.offsets.size());
    std::vector<uint32_t> strides, offsets;
    for (std::size_t band = 0; band < c.offsets.size(); ++band) {
      // Per band: the maxima of its two strips, then the maximum over them into the tile.
      const std::size_t first = 3 * band;
      strides.push_back(r[first].istride);
      strides.push_back(r[first + 1].istride);
      EXPECT_EQ(r[first].ih, r[first].istride);
      // With a single batch the maxima of a strip are as many words as the band has rows, so the
      // second strip follows the first after 12 words in one band and after 4 in the other.
      EXPECT_EQ(r[first + 1].offset, r[first].istride);
      EXPECT_EQ(r[first + 2].ih, r[first].istride);
      offsets.push_back(r[first + 2].offset);
    }
    EXPECT_EQ(strides, c.strides);
    // The maximum of a band goes to its rows counted from the tile's top: 0 and 12 for the two
    // bands of 12 and 4 rows. The tile that starts at row 8 is itself the band, so its offset is
    // 0.
    EXPECT_EQ(offsets, c.offsets);
    std::vector<int32_t> merge_rows;
    for (const MergeSubTiles& m : OfKind<MergeSubTiles>(rig.code)) {
      merge_rows.push_back(m.oH);
      EXPECT_LE(m.oH * m.oW, rig.arch.data_mem_bank_size);
    }
    // The merge of the bands, 12 + 4 = 16 rows, comes after those of the strips. A tile of one
    // band has no such last merge.
    EXPECT_EQ(merge_rows, c.merge_rows);
    ASSERT_EQ(v.mm_outputs.at("m").size(), 1u);
    EXPECT_EQ(v.mm_outputs.at("m")[0].tile, c.out);
  }
}

// The recorded block is batch 0 and the attached tile asks for batch 1. Blocks are matched by
// tile, so the tile ends up with nothing to reduce, which is an error and not an empty result. The
// error names the node and leaves neither instructions nor an entry for m.
TEST(MatRowMax, ATileNeedingNoBlockIsALogicErrorNamingNodeAndTile) {
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  v.mm_outputs["x"] = {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 0, 1)}};
  v.memory_allocations_["m"] = DestMem::D_MEM;
  try {
    v.CompileMM(rig.Dep("m", MMTile({0, 0}, 16, 1, 0, 1), {{"x", {MMTile({0, 0}, 16, 64, 1, 1)}}}));
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("'m'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("tile"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(v.mm_outputs.count("m"), 0u);
}

TEST(MatRowMaxDeathTest, FailuresAreFatal) {
  {
    MatRig rig(RowMaxGraph(2));
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.mm_outputs["x"] = {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 0, 1)}};
    EXPECT_CHECK_FAILURE(
        v.CompileMM(rig.Dep("m", MMTile({0, 0}, 16, 1, 0, 1))),
        "Check failed: n.input.shape.rank == 3 \\(2 vs. 3\\) Only allowed for 3D matrices");
  }
  // The checks below share one visitor and are ordered by how far the handler gets: first no
  // blocks for x at all, then an output outside data memory, and finally a block that does not fit
  // the tile.
  RowMaxRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("m", MMTile({0, 0}, 16, 1, 0, 1))),
                       "Expected to find outputs from x");
  v.mm_outputs["x"] = {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 0, 1)}};
  v.memory_allocations_["x"] = DestMem::D_MEM;
  v.memory_allocations_["m"] = DestMem::A_MEM;
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("m", MMTile({0, 0}, 16, 1, 0, 1))),
                       "Currently only DMEM output is supported for MatReduceMax");
  // Puts the valid output memory back, so that the next failure comes from the batches. A block of
  // batch 0 under a tile that starts at batch 1 would need a negative offset.
  v.memory_allocations_["m"] = DestMem::D_MEM;
  v.mm_outputs["x"] = {MMOutput{DBuf{7}, MMTile({0, 0}, 16, 64, 0, 1)}};
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("m", MMTile({0, 0}, 16, 1, 1, 1),
                                           {{"x", {MMTile({0, 0}, 16, 64, 0, 1)}}})),
                       "Check failed: in_tile.batch_start >= out_tile.batch_start");
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using instructions::ActRegular;
using instructions::ActResidual;
using instructions::ActResidualNoAcc;
using instructions::LoadWeight;
using MatImpl = instructions::ActResidual::ActResidualMatMulImpl;
using RegImpl = instructions::ActRegular::ActRegularMatMulImpl;

// x and the residual r (bf16 2 x 16 x 128) -> ActInternal a -> graph output, or through a
// ConvertMatMulLayout c (width 32) when `convert` is set.
ir::InternalGraph ActGraph(ir::ActInternal a, bool convert = false, bool invert = true) {
  // The graph always declares the residual r. Whether the node uses it is decided by has_residual
  // in the `a` that the test passes in, so one graph serves both forms. `a` is taken by value
  // because its tensors are filled in here.
  FloatGraph g;
  a.input = g.Var("x", {2, 16, 128}, ir::layout::NHW, kBf16);
  a.residual = g.Var("r", {2, 16, 128}, ir::layout::NHW, kBf16);
  a.output = FT("a", {2, 16, 128}, ir::layout::NHW, kBf16);
  ir::Tensor out = g.Add(a);
  if (convert) {
    out = g.Add(ir::ConvertMatMulLayout{out, invert, 0, 32, 4,
                                        FT("c", {8, 16, 32}, ir::layout::NHW, kBf16)});
  }
  g.Output({out});
  return g.graph;
}

struct ActRig : MatRig {
  explicit ActRig(ir::ActInternal a = {}, bool convert = false, bool invert = true)
      : MatRig(ActGraph(std::move(a), convert, invert)) {}
  // For tests that need other shapes, such as a residual with one value per row. Run still looks
  // for the names "x", "r" and "a", so the graph has to use them.
  explicit ActRig(const ir::InternalGraph& g) : MatRig(g) {}

  // Compiles "a" for tile `out` over input blocks `in` (and residual blocks `res`), with the
  // given memories of input and output.
  void Run(CompileVisitorMatMulBf16& v, const MMTile& out, const std::vector<MMOutput>& in,
           DestMem in_mem, DestMem out_mem = DestMem::D_MEM,
           const std::vector<MMOutput>& res = {}) {
    // "r" gets attached tiles only when residual blocks are given, so a node without a residual
    // sees no trace of it in the dependency.
    std::map<std::string, std::vector<MMTile>> needs;
    for (const MMOutput& b : in) needs["x"].push_back(b.tile);
    for (const MMOutput& b : res) needs["r"].push_back(b.tile);
    v.mm_outputs["x"] = in;
    if (!res.empty()) v.mm_outputs["r"] = res;
    v.memory_allocations_["x"] = in_mem;
    v.memory_allocations_["r"] = DestMem::D_MEM;
    v.memory_allocations_["a"] = out_mem;
    v.CompileMM(Dep("a", out, needs));
  }
};

// 16 rows by 32 values, exactly one word column.
const MMTile kActTile({0, 0}, 16, 32, 0, 1);

// Three instructions do the work of an activation, chosen by where the input lies. Accumulator
// input takes ActRegular, or ActResidual when there is a residual. Input from data or weight
// memory takes ActResidualNoAcc, with or without one.
TEST(MatActInternal, TheInstructionFollowsTheInputMemory) {
  ir::ActInternal plain;
  ir::ActInternal with_residual;
  with_residual.has_residual = true;
  with_residual.residual_op = ir::ActInternalResidualOp::ResidualAdd;
  struct Case {
    const char* name;
    DestMem in_mem;
    bool residual;
    BufferVariant block;
  };
  const Case cases[] = {
      {"acc", DestMem::A_MEM, false, buffer::ABuf{9}},
      {"data", DestMem::D_MEM, false, DBuf{9}},
      {"weight", DestMem::W_MEM, false, buffer::WBuf{9}},
      {"acc_residual", DestMem::A_MEM, true, buffer::ABuf{9}},
      {"weight_residual", DestMem::W_MEM, true, buffer::WBuf{9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActRig rig(c.residual ? with_residual : plain);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    std::vector<MMOutput> res;
    if (c.residual) res = {MMOutput{DBuf{4}, kActTile}};
    rig.Run(v, kActTile, {MMOutput{c.block, kActTile}}, c.in_mem, DestMem::D_MEM, res);
    // No lookup table belongs to these nodes, so no table is loaded, and ActRegular below names
    // the zero buffer as its parameter.
    EXPECT_TRUE(OfKind<LoadWeight>(rig.code).empty());
    const auto regs = OfKind<ActRegular>(rig.code);
    const auto resids = OfKind<ActResidual>(rig.code);
    const auto no_accs = OfKind<ActResidualNoAcc>(rig.code);
    // Counts the three kinds together, so an instruction of a wrong kind emitted next to the right
    // one fails here as well.
    ASSERT_EQ(regs.size() + resids.size() + no_accs.size(), 1u);
    BufferVariant dest;
    if (c.in_mem == DestMem::A_MEM && !c.residual) {
      ASSERT_EQ(regs.size(), 1u);
      const ActRegular& r = regs[0];
      EXPECT_EQ(BufferVariant{r.input_buf}, c.block);
      EXPECT_EQ(r.height, 16);
      EXPECT_EQ(r.width, 64);
      EXPECT_EQ(r.out_stride, 16);
      EXPECT_EQ(r.param_buf, buffer::W_ZERO_BUFFER);
      const RegImpl& impl = std::get<RegImpl>(r.impl);
      EXPECT_FALSE(impl.aux);
      EXPECT_EQ(impl.input_stride, 16u);
      EXPECT_EQ(impl.b, 1u);
      EXPECT_EQ(impl.lut_scale, 0);
      dest = r.dest;
    } else if (c.in_mem == DestMem::A_MEM) {
      ASSERT_EQ(resids.size(), 1u);
      EXPECT_EQ(BufferVariant{resids[0].i0_buf}, c.block);
      EXPECT_EQ(resids[0].i1_buf, DBuf{4});
      dest = resids[0].dest;
    } else {
      ASSERT_EQ(no_accs.size(), 1u);
      const ActResidualNoAcc& r = no_accs[0];
      const bool weight_in = c.in_mem == DestMem::W_MEM;
      // ActResidualNoAcc has a weight operand i0 and a data operand i1. A weight input sits in i0
      // and leaves i1 to the residual. A data input sits in i1. The operand that is not used reads
      // a zero buffer, so that it contributes nothing.
      EXPECT_EQ(r.i0_buf, weight_in ? std::get<buffer::WBuf>(c.block) : buffer::W_ZERO_BUFFER);
      EXPECT_EQ(r.i1_buf, weight_in ? (c.residual ? DBuf{4} : buffer::D_ZERO_BUFFER)
                                    : std::get<DBuf>(c.block));
      EXPECT_EQ(r.i0h, 16);
      EXPECT_EQ(r.i0w, 64);
      const MatImpl& impl = std::get<MatImpl>(r.impl);
      EXPECT_EQ(impl.i0s, 16);
      EXPECT_EQ(impl.res_offset, 0);
      EXPECT_EQ(impl.aux0, 0);
      dest = r.dest;
    }
    EXPECT_TRUE(std::holds_alternative<DBuf>(dest));
    ASSERT_EQ(v.mm_outputs.at("a").size(), 1u);
    EXPECT_EQ(v.mm_outputs.at("a")[0].buf, dest);
  }
}

// The node and the instruction number the broadcast axes differently: 1 and 2 change places, as do
// 4 and 8. Other values, including combinations such as 5 or 12, come out as 0, which is no
// broadcast.
TEST(MatActInternal, BroadcastCodeExchangesRowAndColumn) {
  const std::pair<uint32_t, int32_t> cases[] = {{0, 0}, {1, 2}, {2, 1},  {4, 8},
                                                {8, 4}, {5, 0}, {12, 0}, {16, 0}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CompileVisitorMatMulBf16::ActBroadcastCode(in), out) << in;
  }
}

TEST(MatActInternal, FlagsOfTheNode) {
  struct Case {
    const char* name;
    ir::ActInternalOp op;
    ir::ActInternalResidualOp res_op;
    bool has_residual;
    bool mul_enable;
    bool flip_sign1;
  };
  using Op = ir::ActInternalOp;
  using Res = ir::ActInternalResidualOp;
  // Squaring and multiplying both switch on the multiplier, even without a residual. The sign of
  // operand 1 is flipped only when there is a residual to subtract, so the subtraction without one
  // leaves the flag off.
  const Case cases[] = {
      {"square", Op::Square, Res::None, false, true, false},
      {"mul_without_residual", Op::None, Res::ResidualMul, false, true, false},
      {"sub_without_residual", Op::None, Res::ResidualSub, false, false, false},
      {"add", Op::None, Res::ResidualAdd, true, false, false},
      {"sub", Op::None, Res::ResidualSub, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::ActInternal a;
    a.op = c.op;
    a.residual_op = c.res_op;
    a.has_residual = c.has_residual;
    a.residual_before_act = true;
    a.broadcast_type = 8;
    ActRig rig(a);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    std::vector<MMOutput> res;
    if (c.has_residual) res = {MMOutput{DBuf{4}, kActTile}};
    // Weight-memory input sends every row of the table through ActResidualNoAcc, so one
    // implementation struct can be checked for all of them.
    rig.Run(v, kActTile, {MMOutput{buffer::WBuf{9}, kActTile}}, DestMem::W_MEM, DestMem::D_MEM,
            res);
    const auto no_accs = OfKind<ActResidualNoAcc>(rig.code);
    ASSERT_EQ(no_accs.size(), 1u);
    const MatImpl& impl = std::get<MatImpl>(no_accs[0].impl);
    EXPECT_EQ(impl.mul_enable, c.mul_enable);
    EXPECT_EQ(impl.flip_sign1, c.flip_sign1);
    // residual_before_act is set in each case, but it takes effect only where a residual exists.
    EXPECT_EQ(impl.add_before_act, c.has_residual);
    EXPECT_FALSE(impl.flip_sign0);
    // The node's 8 becomes 4 by ActBroadcastCode, with or without a residual.
    EXPECT_EQ(impl.bcast_type, 4);
  }
}

// Two offsets with similar names are kept apart here. The parameter's lut_off locates the table
// inside the blob, while the node's own offset, 7, is passed on to the instruction as lut_off.
TEST(MatActInternal, ALookUpTableIsLoadedFromTheNodesParameter) {
  ir::ActInternal a;
  a.op = ir::ActInternalOp::Exp;
  a.approx_op = ir::ActApproxBf16Type::ReLU;
  a.offset = 7;
  ActRig rig(a);
  parameter::ActResidualBf16Parameter p;
  p.offset = 1024;
  p.lut_off = 256;
  p.word_size = 4;
  p.lut_scale = 0x3F80;
  p.lut_zp = 0x4000;
  rig.sub.params["a"] = p;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kActTile, {MMOutput{buffer::ABuf{9}, kActTile}}, DestMem::A_MEM);
  const auto loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  // The blob's offset plus the table's place in it: 1024 + 256 = 1280.
  EXPECT_EQ(loads[0].buff_addr, 1280);
  EXPECT_EQ(loads[0].count, 4);
  const auto regs = OfKind<ActRegular>(rig.code);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].param_buf, loads[0].dest);
  const RegImpl& impl = std::get<RegImpl>(regs[0].impl);
  EXPECT_EQ(impl.lut_scale, 0x3F80);
  EXPECT_EQ(impl.lut_zp, 0x4000);
  EXPECT_EQ(impl.lut_off, 7);
  EXPECT_TRUE(impl.exp_en);
  EXPECT_EQ(impl.act_type, ir::ActApproxBf16Type::ReLU);
}

// When the reader is an inverting conversion, the activation writes its block straight to the
// place it will have in the conversion's tile. The visitor finds that tile in the tiling map, so
// the map is filled before Visitor() is called.
TEST(MatActInternal, AnInvertingConversionConsumerShiftsTheOutput) {
  ActRig rig({}, true);
  // The conversion's tile at x 64 (width 32) reads the activation's tile of batch 3.
  const MMTile cur({0, 0}, 16, 32, 3, 1);
  rig.tiling["c"] = {MMTileDependency{
      rig.sub.relations.ops.at("c"), MMTile({64, 0}, 16, 32, 0, 1), {{"a", {cur}}}}};
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, cur, {MMOutput{DBuf{9}, cur}}, DestMem::D_MEM);
  const auto no_accs = OfKind<ActResidualNoAcc>(rig.code);
  ASSERT_EQ(no_accs.size(), 1u);
  // Column 64 is group 2 of output batch 0, so the conversion's tile starts at input batch 2.
  // Batch 3 is one block further, which is 16 words.
  EXPECT_EQ(no_accs[0].osub_off, 16);  // 16 x 1 x 32 x 2 / 64

  // A conversion tile of column groups 1 and 2 over output batches 0 and 1 holds, batch after
  // batch, two blocks per batch: batch 6 (group 2 of output batch 1) is its fourth block.
  ActRig joined({}, true);
  const MMTile sixth({0, 0}, 16, 32, 6, 1);
  joined.tiling["c"] = {MMTileDependency{
      joined.sub.relations.ops.at("c"), MMTile({32, 0}, 16, 64, 0, 2), {{"a", {sixth}}}}};
  CompileVisitorMatMulBf16 u = joined.Visitor();
  joined.Run(u, sixth, {MMOutput{DBuf{9}, sixth}}, DestMem::D_MEM);
  // Groups 1 and 2 of output batches 0 and 1 are the input batches 1, 2, 5 and 6, with four groups
  // to a batch. Batch 6 has three blocks before it, so 3 x 16 = 48.
  EXPECT_EQ(OfKind<ActResidualNoAcc>(joined.code).at(0).osub_off, 48);  // 16 x 3 x 32 x 2 / 64

  // A forward conversion leaves the offset at 0.
  ActRig forward({}, true, false);
  CompileVisitorMatMulBf16 w = forward.Visitor();
  forward.Run(w, cur, {MMOutput{DBuf{9}, cur}}, DestMem::D_MEM);
  EXPECT_EQ(OfKind<ActResidualNoAcc>(forward.code).at(0).osub_off, 0);
}

// Shows the place of an input block inside a larger residual block. The offset is counted in the
// residual block's own layout, of 128 / 32 = 4 word columns per batch and 16 rows.
TEST(MatActInternal, ResidualOffsetWorkedExample) {
  ir::ActInternal a;
  a.has_residual = true;
  ActRig rig(a);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTile in_tile({64, 8}, 8, 32, 1, 1);
  rig.Run(v, MMTile({0, 0}, 16, 128, 0, 2), {MMOutput{buffer::ABuf{9}, in_tile}}, DestMem::A_MEM,
          DestMem::D_MEM, {MMOutput{DBuf{4}, MMTile({0, 0}, 16, 128, 0, 2)}});
  const auto resids = OfKind<ActResidual>(rig.code);
  ASSERT_EQ(resids.size(), 1u);
  // Batch 1 skips 4 columns x 16 rows = 64 words, column 64 skips 2 x 16 = 32, and row 8 adds 8:
  // 64 + 32 + 8 = 104.
  EXPECT_EQ(std::get<MatImpl>(resids[0].impl).res_offset, 104);
  // The location describes the part that this instruction computes, taken from the input block and
  // not from the whole output tile.
  EXPECT_EQ(resids[0].loc.pos_x, 64);
  EXPECT_EQ(resids[0].loc.height, 8);
}

// a := x + r (2 x 16 x 128) over the band of rows 8 to 15, the input block the accumulator tile
// of 8 rows x 32 columns at column 64 of batch `batch`: a residual block of the band holds its
// own 8 rows per word column and batch, a block of all rows 16.
TEST(MatActInternal, AResidualOfARowBandIsSteppedByItsOwnRows) {
  struct Case {
    const char* name;
    uint64_t batch;
    MMTile residual;
    int32_t res_offset;
  };
  const Case cases[] = {
      {"band", 0, MMTile({0, 8}, 8, 128, 0, 2), 16},                // 2 word columns x 8
      {"band, second batch", 1, MMTile({0, 8}, 8, 128, 0, 2), 48},  // (4 + 2) x 8
      {"all rows", 0, MMTile({0, 0}, 16, 128, 0, 2), 40},           // 2 x 16 + row 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::ActInternal a;
    a.has_residual = true;
    ActRig rig(a);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    const MMTile in_tile({64, 8}, 8, 32, c.batch, 1);
    rig.Run(v, MMTile({0, 8}, 8, 128, 0, 2), {MMOutput{buffer::ABuf{9}, in_tile}}, DestMem::A_MEM,
            DestMem::D_MEM, {MMOutput{DBuf{4}, c.residual}});
    const auto resids = OfKind<ActResidual>(rig.code);
    ASSERT_EQ(resids.size(), 1u);
    // The row also counts from the residual block's first row. Within the band that is 8 - 8 = 0,
    // so only columns and batches remain, while the block of all rows adds the 8.
    EXPECT_EQ(std::get<MatImpl>(resids[0].impl).res_offset, c.res_offset);
  }
}

// a := x - r, r one value per row (2 x 16 x 1, the row maximum of softmax): a tile of the
// second column strip reads the block of r that holds its batch, from that batch's first word,
// whatever its columns.
TEST(MatActInternal, APerRowResidualServesEveryColumnStrip) {
  FloatGraph g;
  ir::ActInternal a;
  a.input = g.Var("x", {2, 16, 128}, ir::layout::NHW, kBf16);
  a.residual = g.Var("r", {2, 16, 1}, ir::layout::NHW, kBf16);
  a.has_residual = true;
  a.residual_op = ir::ActInternalResidualOp::ResidualSub;
  a.residual_before_act = true;
  a.broadcast_type = ir::ActInternal::I1_BCAST_COL;
  a.output = FT("a", {2, 16, 128}, ir::layout::NHW, kBf16);
  g.Output({g.Add(a)});
  struct Case {
    const char* name;
    std::vector<MMOutput> residual;
    BufferVariant read;
    int32_t res_offset;
  };
  // In a single block over both batches, batch 1 starts after the 16 words of batch 0. With a
  // block per batch, the visitor has to choose the second block and read it from its start.
  const Case cases[] = {
      {"one block over both batches",
       {MMOutput{DBuf{4}, MMTile({0, 0}, 16, 1, 0, 2)}},
       DBuf{4},
       16},
      {"a block per batch",
       {MMOutput{DBuf{4}, MMTile({0, 0}, 16, 1, 0, 1)},
        MMOutput{DBuf{5}, MMTile({0, 0}, 16, 1, 1, 1)}},
       DBuf{5},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActRig rig(g.graph);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // This strip starts at column 64, far outside the residual's width of 1. A lookup that
    // compared columns would find no residual block, so for a broadcast residual only rows and
    // batch may count.
    const MMTile strip({64, 0}, 16, 64, 1, 1);
    rig.Run(v, strip, {MMOutput{buffer::ABuf{9}, strip}}, DestMem::A_MEM, DestMem::D_MEM,
            c.residual);
    const auto resids = OfKind<ActResidual>(rig.code);
    ASSERT_EQ(resids.size(), 1u);
    EXPECT_EQ(BufferVariant{resids[0].i1_buf}, c.read);
    EXPECT_EQ(std::get<MatImpl>(resids[0].impl).res_offset, c.res_offset);
  }
}

// Scores cut in row bands (1 x 24 x 128, bands of 8 rows): the unit reads a data or weight
// block's word columns, and each batch of a per-row residual, i0s apart, so a band is read with
// its own rows as stride; the accumulator is read by rows, and a bias row is not strided, so
// those keep the output's H, as does a block of all rows.
TEST(MatActInternal, ARowBandIsReadWithItsOwnRowsAsStride) {
  enum class Res { kNone, kPerRow, kMatrix, kBias };
  struct Case {
    const char* name;
    DestMem in_mem;
    Res residual;
    MMTile tile;
    int32_t i0s;
  };
  const MMTile band({0, 8}, 8, 64, 0, 1);
  const MMTile whole({0, 0}, 24, 64, 0, 1);
  const Case cases[] = {
      {"weight band", DestMem::W_MEM, Res::kNone, band, 8},
      {"data band", DestMem::D_MEM, Res::kNone, band, 8},
      {"weight band minus its row maxima", DestMem::W_MEM, Res::kPerRow, band, 8},
      {"accumulator band minus its row maxima", DestMem::A_MEM, Res::kPerRow, band, 8},
      {"accumulator band times a matrix band", DestMem::A_MEM, Res::kMatrix, band, 8},
      {"accumulator band plus a bias", DestMem::A_MEM, Res::kBias, band, 24},
      {"weight block of all rows", DestMem::W_MEM, Res::kPerRow, whole, 24},
      {"accumulator block of all rows times a matrix", DestMem::A_MEM, Res::kMatrix, whole, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    ir::ActInternal a;
    a.input = g.Var("x", {1, 24, 128}, ir::layout::NHW, kBf16);
    const MMTile& t = c.tile;
    std::vector<MMOutput> res;
    if (c.residual != Res::kNone) {
      a.has_residual = true;
      a.residual_op = ir::ActInternalResidualOp::ResidualSub;
      a.residual_before_act = true;
    }
    switch (c.residual) {
      case Res::kNone:
        break;
      case Res::kPerRow:
        a.residual = g.Var("r", {1, 24, 1}, ir::layout::NHW, kBf16);
        a.broadcast_type = ir::ActInternal::I1_BCAST_COL;
        // The residual is cut into the same row band as the input, but is one value wide.
        res = {MMOutput{DBuf{4}, MMTile(t.position, t.height, 1, 0, 1)}};
        break;
      case Res::kMatrix:
        a.residual = g.Var("r", {1, 24, 128}, ir::layout::NHW, kBf16);
        // A matrix residual spans the full 128 columns of the band, so it is read by word columns,
        // and the distance between them is the band's height.
        res = {MMOutput{DBuf{4}, MMTile({0, t.position.y}, t.height, 128, 0, 1)}};
        break;
      case Res::kBias:
        a.residual = g.Var("r", {1, 1, 128}, ir::layout::NHW, kBf16);
        // A bias is a single row that is used for each row of the tile, so cutting the scores into
        // bands leaves it whole.
        res = {MMOutput{DBuf{4}, MMTile({0, 0}, 1, 128, 0, 1)}};
        break;
    }
    a.output = FT("a", {1, 24, 128}, ir::layout::NHW, kBf16);
    g.Output({g.Add(a)});
    ActRig rig(g.graph);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // The kind of the buffer has to match the declared memory. An input declared in accumulator
    // memory but held in another buffer is a fatal error, as FailuresAreFatal shows.
    BufferVariant block = DBuf{9};
    if (c.in_mem == DestMem::W_MEM) block = buffer::WBuf{9};
    if (c.in_mem == DestMem::A_MEM) block = buffer::ABuf{9};
    rig.Run(v, t, {MMOutput{block, t}}, c.in_mem, DestMem::D_MEM, res);
    const auto resids = OfKind<ActResidual>(rig.code);
    const auto no_accs = OfKind<ActResidualNoAcc>(rig.code);
    ASSERT_EQ(resids.size() + no_accs.size(), 1u);
    // One of the two lists is empty, depending on the input's memory. Both instructions carry the
    // same implementation struct, so one check of i0s covers them.
    const auto& impl = std::get<MatImpl>(resids.empty() ? no_accs[0].impl : resids[0].impl);
    EXPECT_EQ(impl.i0s, c.i0s);
  }
}

// An output tile made of several input blocks gets one activation per block and a merge. The
// buffers are weight buffers throughout, because the output is declared in weight memory, which is
// also what aux0 = 1 marks.
TEST(MatActInternal, SeveralWeightResultsAreMergedAndRepeatsComeFromTheCache) {
  ActRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTile cur({0, 0}, 16, 96, 0, 1);
  const std::vector<MMOutput> blocks{MMOutput{DBuf{1}, MMTile({0, 0}, 16, 32, 0, 1)},
                                     MMOutput{DBuf{2}, MMTile({32, 0}, 16, 32, 0, 1)},
                                     MMOutput{DBuf{3}, MMTile({64, 0}, 16, 32, 0, 1)}};
  rig.Run(v, cur, blocks, DestMem::D_MEM, DestMem::W_MEM);
  const auto no_accs = OfKind<ActResidualNoAcc>(rig.code);
  ASSERT_EQ(no_accs.size(), 3u);
  std::vector<BufferVariant> dests;
  for (const ActResidualNoAcc& r : no_accs) {
    EXPECT_TRUE(std::holds_alternative<buffer::WBuf>(r.dest));
    EXPECT_EQ(std::get<MatImpl>(r.impl).aux0, 1);
    dests.push_back(r.dest);
  }
  EXPECT_EQ(no_accs[1].osub_off, 16);  // the second column block
  const auto merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, dests);
  EXPECT_EQ(merges[0].oH, 16);
  EXPECT_EQ(merges[0].oW, 3);
  ASSERT_EQ(v.mm_outputs.at("a").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("a")[0].buf, merges[0].dest);

  // Compiling the same tile again is answered from the cache: no instruction is added, but the
  // merged buffer is entered a second time in mm_outputs, at index 1.
  const size_t emitted = rig.code.program_order.size();
  v.CompileMM(rig.Dep("a", cur, {{"x", {blocks[0].tile, blocks[1].tile, blocks[2].tile}}}));
  EXPECT_EQ(rig.code.program_order.size(), emitted);
  EXPECT_EQ(v.mm_outputs.at("a")[1].buf, merges[0].dest);
}

// One residual block (loaded once, or not by a load of its own) read by the eight tiles of
// a := x + r (2 batches x 2 row bands x 2 column strips, each tile two accumulator blocks
// merged): every output tile in data memory takes another data bank than the block it reads, so
// a block serves at most data_mem_banks tiles and the next ones read a fresh load of it; both
// blocks of one tile read the same load, and so does the tile compiled again. Weight-memory
// outputs take no data bank.
TEST(MatActInternal, AResidualServesNoMoreDataTilesThanThereAreDataBanks) {
  struct Case {
    const char* name;
    int banks;
    DestMem out_mem;
    bool loaded;                     // the block has a load of its own
    std::vector<int> load_per_tile;  // which load each tile reads: 0 the block's own
  };
  // The limit is counted in output tiles, not in instructions, although each tile emits two
  // activations. With three banks, eight tiles read the loads in groups of 3, 3 and 2.
  const Case cases[] = {
      {"three banks", 3, DestMem::D_MEM, true, {0, 0, 0, 1, 1, 1, 2, 2}},
      {"four banks", 4, DestMem::D_MEM, true, {0, 0, 0, 0, 1, 1, 1, 1}},
      {"as many banks as tiles", 8, DestMem::D_MEM, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"weight-memory output", 3, DestMem::W_MEM, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"no load of its own", 3, DestMem::D_MEM, false, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::ActInternal a;
    a.has_residual = true;
    ActRig rig(a);
    rig.arch.data_mem_banks = c.banks;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    MatMulLoadTile load;
    // Buffer and instruction ids come from the generator of the same program, so the ids that the
    // visitor draws later cannot collide with those of this hand-made load.
    load.dest = rig.code.id_gen->NewBuffer<buffer::DATA>();
    load.id = rig.code.id_gen->NewInstrId();
    load.addr = 4096;
    load.th = 16;
    // Two batches of 128 bf16 values per row: 2 x 256 = 512 bytes.
    load.tw = 512;
    load.in_stride = 16;
    load.out_stride = 16;
    // The visitor makes a copy by repeating the load that filled the residual's buffer. Without
    // such a load in the program there is nothing to repeat, and the tiles go on sharing the one
    // buffer.
    if (c.loaded) rig.code.insertAt(load, rig.code.program_order.end());
    const MMOutput residual{load.dest, MMTile({0, 0}, 16, 128, 0, 2)};
    std::vector<DBuf> read;
    for (uint64_t k = 0; k < 8; ++k) {
      // Tile k is strip k % 2 of row band (k / 2) % 2 in batch k / 4. Tile 5, for example, is the
      // right strip of the upper band in batch 1.
      const uint64_t x = 64 * (k % 2);
      const uint64_t y = 8 * ((k / 2) % 2);
      const uint64_t b = k / 4;
      const std::vector<MMOutput> blocks{
          MMOutput{buffer::ABuf{static_cast<int32_t>(10 + 2 * k)}, MMTile({x, y}, 8, 32, b, 1)},
          MMOutput{buffer::ABuf{static_cast<int32_t>(11 + 2 * k)},
                   MMTile({x + 32, y}, 8, 32, b, 1)}};
      // The program grows with each tile, so the two activations of this tile are found by the
      // count from before the run.
      const size_t before = OfKind<ActResidual>(rig.code).size();
      // The residual is planted with its original buffer each time. Which copy a tile reads is
      // therefore kept by the visitor itself and not by mm_outputs.
      rig.Run(v, MMTile({x, y}, 8, 64, b, 1), blocks, DestMem::A_MEM, c.out_mem, {residual});
      const auto resids = OfKind<ActResidual>(rig.code);
      ASSERT_EQ(resids.size(), before + 2);
      EXPECT_EQ(resids[before].i1_buf, resids[before + 1].i1_buf) << "tile " << k;
      read.push_back(resids[before].i1_buf);
    }
    const auto loads = OfKind<MatMulLoadTile>(rig.code);
    const int copies = *std::max_element(c.load_per_tile.begin(), c.load_per_tile.end());
    // The highest index in the table is the number of extra loads. The block's own load is added
    // only when it was put into the program.
    ASSERT_EQ(loads.size(), static_cast<size_t>(copies + (c.loaded ? 1 : 0)));
    for (size_t k = 0; k < loads.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(loads[k].addr, load.addr);
      EXPECT_EQ(loads[k].tw, load.tw);
      EXPECT_EQ(loads[k].th, load.th);
    }
    for (size_t k = 0; k < read.size(); ++k) {
      // Index 0 stands for the block's own buffer, which is known even when no load for it exists.
      // Higher indices are positions in the program's list of loads.
      const int which = c.load_per_tile[k];
      EXPECT_EQ(read[k], which == 0 ? load.dest : loads.at(static_cast<size_t>(which)).dest)
          << "tile " << k;
    }
    // The first tile compiled again reads its own load, not the latest, and loads nothing.
    rig.Run(v, MMTile({0, 0}, 8, 64, 0, 1),
            {MMOutput{buffer::ABuf{10}, MMTile({0, 0}, 8, 32, 0, 1)},
             MMOutput{buffer::ABuf{11}, MMTile({32, 0}, 8, 32, 0, 1)}},
            DestMem::A_MEM, c.out_mem, {residual});
    EXPECT_EQ(OfKind<MatMulLoadTile>(rig.code).size(), loads.size());
    for (const ActResidual& r : OfKind<ActResidual>(rig.code)) {
      // Picks the activations of the first tile's left block, from both compiles, by their place
      // in the output.
      if (r.loc.pos_x == 0 && r.loc.pos_y == 0 && r.loc.b_st == 0) {
        EXPECT_EQ(r.i1_buf, read[0]);
      }
    }
  }
}

// A block merged into a tile's buffer is the merge's, not a buffer of its own: a reader of a
// one-batch tile equal to the first block of a two-batch tile (two copies of one tensor, one
// cut per batch) gets a load or activation of its own, in either order, and the scheduler
// never meets a merged block read elsewhere.
struct MergedBlockCase {
  const char* name;
  bool act;           // an activation of x, else the graph input x itself
  bool merged_first;  // the two-batch tile compiles first
};

class MergedBlocks : public testing::TestWithParam<MergedBlockCase> {};

TEST_P(MergedBlocks, AOneBatchTileNeverReadsABlockOfAMerge) {
  const MergedBlockCase& c = GetParam();
  ActRig act_rig;
  MatRig var_rig(InputToOutput());
  var_rig.sub.input_offsets["x"] = 4096;
  // Each case uses one of the two rigs through the common base. The cast is needed because a
  // conditional expression has to have a single type for both branches.
  MatRig& rig = c.act ? static_cast<MatRig&>(act_rig) : var_rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // The sizes follow the graphs: the activation's block is one word column of 16 rows, and the
  // graph input's is its full 10 x 64 matrix.
  const uint64_t h = c.act ? 16 : 10;
  const uint64_t w = c.act ? 32 : 64;
  const std::string id = c.act ? "a" : "x";
  const MMOutput b0{DBuf{1}, MMTile({0, 0}, h, w, 0, 1)};
  const MMOutput b1{DBuf{2}, MMTile({0, 0}, h, w, 1, 1)};
  // Compiles one tile and returns the buffer recorded last for it. The graph input is loaded from
  // outside, so `in` matters only to the activation.
  const auto compile = [&](const MMTile& tile, const std::vector<MMOutput>& in) {
    if (c.act) {
      act_rig.Run(v, tile, in, DestMem::D_MEM);
    } else {
      v.CompileMM(rig.Dep("x", tile));
    }
    return v.mm_outputs.at(id).back().buf;
  };
  BufferVariant single;
  if (!c.merged_first) single = compile(b0.tile, {b0});
  compile(MMTile({0, 0}, h, w, 0, 2), {b0, b1});
  if (c.merged_first) single = compile(b0.tile, {b0});
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs.size(), 2u);
  for (const BufferVariant& in : merges[0].inputs) EXPECT_NE(in, single);
  EXPECT_NE(merges[0].dest, single);
  const size_t emitted =
      c.act ? OfKind<ActResidualNoAcc>(rig.code).size() : OfKind<MatMulLoadTile>(rig.code).size();
  // Two for the merged tile and one for the single tile. A count of 2 would mean that the single
  // tile had been served from a block of the merge, or the merge from the single block.
  EXPECT_EQ(emitted, 3u);
}

INSTANTIATE_TEST_SUITE_P(MatMulVisitor, MergedBlocks,
                         testing::Values(MergedBlockCase{"InputMergedFirst", false, true},
                                         MergedBlockCase{"InputSingleFirst", false, false},
                                         MergedBlockCase{"ActivationMergedFirst", true, true},
                                         MergedBlockCase{"ActivationSingleFirst", true, false}),
                         [](const testing::TestParamInfo<MergedBlockCase>& info) {
                           // The case name becomes part of the test's name, where GoogleTest
                           // accepts letters, digits and underscores.
                           return info.param.name;
                         });

TEST(MatActInternal, InvariantsAreLogicErrorsNamingNodeAndTile) {
  {
    ActRig rig;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.mm_outputs["x"] = {MMOutput{DBuf{1}, kActTile}};
    // The needed tile at column 32 matches no recorded block. The activation then has no input,
    // which is raised as an error before anything is emitted or recorded.
    EXPECT_THROW(v.CompileMM(rig.Dep("a", kActTile, {{"x", {MMTile({32, 0}, 16, 32, 0, 1)}}})),
                 std::logic_error);
    EXPECT_TRUE(rig.code.program_order.empty());
    EXPECT_EQ(v.mm_outputs.count("a"), 0u);
  }
  ir::ActInternal a;
  a.has_residual = true;
  ActRig rig(a);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  try {
    // The residual block starts at column 32 while the input block starts at column 0, so the
    // input's place lies outside the residual and no valid offset into it exists.
    rig.Run(v, kActTile, {MMOutput{buffer::ABuf{9}, kActTile}}, DestMem::A_MEM, DestMem::D_MEM,
            {MMOutput{DBuf{4}, MMTile({32, 0}, 16, 32, 0, 1)}});
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("'a'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("right of or below"), std::string::npos) << e.what();
  }
  EXPECT_EQ(v.mm_outputs.count("a"), 0u);
}

TEST(MatActInternalDeathTest, FailuresAreFatal) {
  ir::ActInternal square;
  square.op = ir::ActInternalOp::Square;
  {
    ActRig rig(square);
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // Squaring multiplies the input by itself, and that path is closed to accumulator memory.
    EXPECT_CHECK_FAILURE(
        rig.Run(v, kActTile, {MMOutput{buffer::ABuf{9}, kActTile}}, DestMem::A_MEM),
        "Input of accmem cannot be directly fed to x\\^2 operation");
  }
  {
    ActRig rig;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    EXPECT_CHECK_FAILURE(rig.Run(v, kActTile, {MMOutput{DBuf{9}, kActTile}}, DestMem::A_MEM),
                         "Input0 to a is not on AMEM");
  }
  ir::ActInternal res;
  res.has_residual = true;
  ActRig rig(res);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // Two residual blocks that both hold the input block: the network's fault, not the
  // process's.
  try {
    // The two kinds of failure differ in how they are reported. This one arrives as a
    // std::runtime_error that the caller can catch, and the whole message is compared, including
    // the two values of the check.
    rig.Run(v, kActTile, {MMOutput{buffer::ABuf{9}, kActTile}}, DestMem::A_MEM, DestMem::D_MEM,
            {MMOutput{DBuf{4}, kActTile}, MMOutput{DBuf{5}, kActTile}});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: residual_blocks.size() == 1 (2 vs. 1) Only 1 residual block at a "
              "time is allowed");
  }
  // Data memory can feed just one operand of the instruction. Since the residual already lies
  // there, the input would have to come from accumulator or weight memory.
  EXPECT_CHECK_FAILURE(rig.Run(v, kActTile, {MMOutput{DBuf{9}, kActTile}}, DestMem::D_MEM,
                               DestMem::D_MEM, {MMOutput{DBuf{4}, kActTile}}),
                       "Unsupported Act.input_0 memory: D_MEM");
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using instructions::ActRegular;
using instructions::LoadWeight;
using RegImpl = instructions::ActRegular::ActRegularMatMulImpl;

// x (1 x 32 x 96 of type `in`) -> ConvertType t (type `out`) -> graph output.
ir::InternalGraph ConvertGraph(DataType in, DataType out) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 32, 96}, ir::layout::NHW, in);
  const ir::Tensor t =
      g.Add(ir::ConvertType{x, {}, {}, FT("t", {1, 32, 96}, ir::layout::NHW, out)});
  g.Output({t});
  return g.graph;
}

struct ConvertRig : MatRig {
  ConvertRig(DataType in, DataType out) : MatRig(ConvertGraph(in, out)) {
    parameter::NodeParameter p;
    p.offset = 0x100000200ull;  // only the low 32 bits address the blob
    sub.params["t"] = p;
  }

  void Run(CompileVisitorMatMulBf16& v, const MMTile& out, const std::vector<MMOutput>& in,
           DestMem in_mem, DestMem out_mem) {
    std::vector<MMTile> tiles;
    for (const MMOutput& b : in) tiles.push_back(b.tile);
    v.mm_outputs["x"] = in;
    v.memory_allocations_["x"] = in_mem;
    v.memory_allocations_["t"] = out_mem;
    v.CompileMM(Dep("t", out, {{"x", tiles}}));
  }
};

const MMTile kConvertTile({0, 0}, 32, 96, 0, 1);

// A conversion between bf16 and an 8-bit type takes two ConvertType instructions on the same input
// buffer, told apart by ch_half, and a merge of their two results. Both use the one parameter
// load.
TEST(MatConvertType, Bf16ToInt8WorkedExample) {
  ConvertRig rig(kBf16, DataType::Int8);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kConvertTile, {MMOutput{DBuf{9}, kConvertTile}}, DestMem::D_MEM, DestMem::D_MEM);
  const auto loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].buff_addr, 0x200);
  EXPECT_EQ(loads[0].count, 4);
  const auto converts = OfKind<instructions::ConvertType>(rig.code);
  ASSERT_EQ(converts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const instructions::ConvertType& c = converts[i];
    EXPECT_EQ(c.i_stride, 2);
    EXPECT_EQ(c.o_stride, 32);
    EXPECT_EQ(c.in_h, 2);
    EXPECT_EQ(c.in_w, 32);
    EXPECT_TRUE(c.is_signed);
    EXPECT_TRUE(c.bf16_to_i8);
    EXPECT_EQ(c.ch_half, i == 1);
    EXPECT_FALSE(c.bcast_dmem);
    EXPECT_EQ(c.ibuf, DBuf{9});
    EXPECT_EQ(c.pbuf, loads[0].dest);
    EXPECT_TRUE(std::holds_alternative<DBuf>(c.dest));
    EXPECT_EQ(c.loc.width, 96);
  }
  const auto merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{converts[0].dest, converts[1].dest}));
  EXPECT_EQ(merges[0].oH, 32);
  EXPECT_EQ(merges[0].oW, 3);
  ASSERT_EQ(v.mm_outputs.at("t").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("t")[0].buf, merges[0].dest);
}

// The opposite direction has the same shape, two conversions and a merge. The declared output
// memory decides the kind of buffer of the halves and of the merge alike, since a merge joins
// buffers of one kind.
TEST(MatConvertType, Uint8ToBf16IntoWeightMemory) {
  ConvertRig rig(DataType::UInt8, kBf16);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kConvertTile, {MMOutput{DBuf{9}, kConvertTile}}, DestMem::D_MEM, DestMem::W_MEM);
  EXPECT_EQ(OfKind<LoadWeight>(rig.code).at(0).count, 4);
  const auto converts = OfKind<instructions::ConvertType>(rig.code);
  ASSERT_EQ(converts.size(), 2u);
  for (const instructions::ConvertType& c : converts) {
    EXPECT_FALSE(c.is_signed);
    EXPECT_FALSE(c.bf16_to_i8);
    EXPECT_TRUE(std::holds_alternative<buffer::WBuf>(c.dest));
  }
  const auto merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<buffer::WBuf>(merges[0].dest));
}

// Values of type int32 lie in accumulator memory, which ConvertType does not read here, so the
// activation unit converts them. A single instruction covers the whole tile, hence no merge.
TEST(MatConvertType, Int32AccumulatorsAreOneActRegularWithoutMerge) {
  ConvertRig rig(DataType::Int32, kBf16);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  rig.Run(v, kConvertTile, {MMOutput{buffer::ABuf{9}, kConvertTile}}, DestMem::A_MEM,
          DestMem::D_MEM);
  const auto loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].count, 8);
  const auto regs = OfKind<ActRegular>(rig.code);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].input_buf, buffer::ABuf{9});
  EXPECT_EQ(regs[0].param_buf, loads[0].dest);
  EXPECT_EQ(regs[0].height, 32);
  // The output width in bytes: 96 bf16 values.
  EXPECT_EQ(regs[0].width, 192);
  EXPECT_EQ(regs[0].out_stride, 32);
  const RegImpl& impl = std::get<RegImpl>(regs[0].impl);
  EXPECT_TRUE(impl.int32_to_fp32_en);
  EXPECT_EQ(impl.input_stride, 0u);
  EXPECT_FALSE(impl.aux);
  EXPECT_EQ(impl.b, 1u);
  EXPECT_TRUE(OfKind<MergeSubTiles>(rig.code).empty());
  EXPECT_TRUE(OfKind<instructions::ConvertType>(rig.code).empty());
  ASSERT_EQ(v.mm_outputs.at("t").size(), 1u);
  EXPECT_EQ(v.mm_outputs.at("t")[0].buf, regs[0].dest);
}

TEST(MatConvertType, ATileNeedingNoBlockIsALogicError) {
  ConvertRig rig(kBf16, DataType::Int8);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = {MMOutput{DBuf{9}, kConvertTile}};
  // The attached tile has 16 rows and the recorded block 32. Blocks are matched by the exact tile,
  // so a block that merely contains the needed rows does not count.
  EXPECT_THROW(v.CompileMM(rig.Dep("t", kConvertTile, {{"x", {MMTile({0, 0}, 16, 96, 0, 1)}}})),
               std::logic_error);
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(v.mm_outputs.count("t"), 0u);
}

// A Cast is a change of label within the chip. The type conversion itself is done by the load or
// the store at the border, so the handler hands over the buffers and emits nothing.
TEST(MatCast, TheOutputTakesOverEveryInputBlock) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 32, 96}, ir::layout::NHW, kBf16);
  const ir::Tensor c = g.Cast("c", x, DataType::Float32);
  g.Output({c});
  MatRig rig(g.graph);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const std::vector<MMOutput> blocks{MMOutput{DBuf{1}, MMTile({0, 0}, 32, 32, 0, 1)},
                                     MMOutput{DBuf{2}, MMTile({32, 0}, 32, 32, 0, 1)},
                                     MMOutput{DBuf{3}, MMTile({64, 0}, 32, 32, 0, 1)}};
  v.mm_outputs["x"] = blocks;
  // An older block under c has to disappear: the handler replaces the list and does not append to
  // it. It also takes over all three input blocks, although the dependency names only the first
  // tile.
  v.mm_outputs["c"] = {MMOutput{DBuf{7}, kConvertTile}};
  v.CompileMM(rig.Dep("c", MMTile({0, 0}, 32, 32, 0, 1)));
  const std::vector<MMOutput>& got = v.mm_outputs.at("c");
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].buf, blocks[i].buf);
    EXPECT_EQ(got[i].tile, blocks[i].tile);
  }
  EXPECT_TRUE(rig.code.program_order.empty());

  // An input without blocks leaves the output with none.
  v.mm_outputs.erase("x");
  v.CompileMM(rig.Dep("c", MMTile({0, 0}, 32, 32, 0, 1)));
  // The entry exists but is empty. A missing input is not an error for a Cast, unlike for the
  // handlers that look up their blocks.
  EXPECT_TRUE(v.mm_outputs.at("c").empty());
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

// x (bf16 2 x 16 x 64) -> row maximum m and x - m (an ActInternal with row-broadcast
// residual) -> graph outputs, compiled whole with the subgraph's own tiling and memories.
TEST(CompileMatMul, SoftmaxStepsCompileWhole) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {2, 16, 64}, ir::layout::NHW, kBf16);
  const ir::Tensor m = g.Add(ir::MatReduceMax{x, FT("m", {2, 16, 1}, ir::layout::NHW, kBf16)});
  ir::ActInternal sub;
  sub.input = x;
  sub.residual = m;
  sub.output = FT("d", {2, 16, 64}, ir::layout::NHW, kBf16);
  sub.has_residual = true;
  sub.residual_op = ir::ActInternalResidualOp::ResidualSub;
  sub.broadcast_type = ir::ActInternal::I1_BCAST_ROW;
  const ir::Tensor d = g.Add(sub);
  // Both tensors are graph outputs, so the row maximum is stored as well as read as the residual
  // of d.
  g.Output({m, d});
  MatRig rig(g.graph);
  rig.sub.output_offsets["m"] = 1 << 16;
  rig.sub.output_offsets["d"] = 1 << 17;
  const auto code =
      CompileMatMul(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.sub.input_offsets,
                    rig.sub.output_offsets, rig.sub.input_shapes, rig.sub.output_shapes, 0);
  const auto maxima = OfKind<instructions::Bf16MatReduceMax>(code);
  ASSERT_FALSE(maxima.empty());
  std::vector<instructions::ActResidual> acts;
  // Which of the two instructions appears depends on the memory that the flow assigns to x, so
  // both kinds are collected and checked alike.
  for (const auto& r : OfKind<instructions::ActResidualNoAcc>(code)) acts.push_back(r);
  for (const auto& r : OfKind<instructions::ActResidual>(code)) acts.push_back(r);
  ASSERT_FALSE(acts.empty());
  for (const instructions::ActResidual& a : acts) {
    const auto& impl = std::get<instructions::ActResidual::ActResidualMatMulImpl>(a.impl);
    EXPECT_TRUE(impl.flip_sign1);
    // The instruction's code after the exchange of row and column: ActBroadcastCode turns 4 into
    // 8.
    EXPECT_EQ(impl.bcast_type, 8);
  }
  // Both outputs are stored.
  std::set<int64_t> stored;
  // The outputs start at 1 << 16 and 1 << 17 and are far smaller than 65536 bytes, so the upper
  // bits of a store's address tell which output it belongs to: 1 for m and 2 for d.
  for (const MatMulStoreTile& s : OfKind<MatMulStoreTile>(code)) stored.insert(s.bufferAddr >> 16);
  EXPECT_EQ(stored, (std::set<int64_t>{1, 2}));
}

}  // namespace
}  // namespace nyra::compile

namespace nyra::compile {
namespace {

using buffer::WBuf;
using instructions::MatMul;

// GetOutChecked has two preconditions, checked in this order: the tensor has recorded blocks, and
// the current dependency attaches tiles to it. Either one missing is fatal and not an empty
// result.
TEST(MatMulVisitorDeathTest, GetOutCheckedNeedsBlocksAndAttachedTiles) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.current_dependency = rig.Dep("r", kOutTile, {{"k", {}}});
  EXPECT_CHECK_FAILURE(
      v.GetOutChecked("x"),
      "Check failed: mm_outputs.contains\\(name\\) Could not find buffer outputs at "
      "tensor x");
  v.mm_outputs["x"] = {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 64, 0, 1)}};
  EXPECT_CHECK_FAILURE(
      v.GetOutChecked("x"),
      "Check failed: current_dependency.in_tiles.contains\\(name\\) Could not find any "
      "attached input tiles on tensor x from node r");
}

// A load starts at a whole word, so a tile's column must be a multiple of 32 bf16 values. Column
// 16 would fall into the middle of a word.
TEST(MatMulVisitorDeathTest, AnUnalignedInputTileIsFatal) {
  MatRig rig(InputToOutput());
  CompileVisitorMatMulBf16 v = rig.Visitor();
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("x", MMTile({16, 0}, 10, 16, 0, 1))),
                       "Tile is not column aligned: ");
}

TEST(MatMulVisitorDeathTest, KindsWithoutAMatrixHandlerAreFatal) {
  MatRig rig(InputToOutput());
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // The graph's output node is an operator in the relations too, and it serves here as a kind for
  // which the matrix visitor has no handler.
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("GraphOutputs", MMTile({0, 0}, 10, 64, 0, 1))),
                       "Unsupported node compilation for IR type ");
}

// A weight-memory input of three batches: three weight loads whose sub-blocks step by H x c,
// merged in batch order.
TEST(MatMulVisitor, AWeightMemoryInputIsMergedAsWeights) {
  MatRig rig(InputToOutput());
  rig.sub.input_offsets["x"] = 0;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::W_MEM;
  v.CompileMM(rig.Dep("x", MMTile({0, 0}, 10, 32, 0, 3)));
  const std::vector<MatMulLoadWeight> loads = OfKind<MatMulLoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 3u);
  for (uint32_t b = 0; b < 3; ++b) {
    // The tile takes 32 of the 64 columns, but outside the batches are still a whole matrix of
    // 1280 bytes apart. In the buffer they are just the tile's 10 words apart, since the tile is
    // one word column wide.
    EXPECT_EQ(loads[b].addr, static_cast<int32_t>(b * 10 * 64 * 2));
    EXPECT_EQ(loads[b].subtile_offset, b * 10 * 1);
    EXPECT_EQ(loads[b].mm_aux, 0);
  }
  const auto merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WBuf>(merges[0].dest));
  EXPECT_EQ(merges[0].oH, 10);
  EXPECT_EQ(merges[0].oW, 3);
  EXPECT_EQ(merges[0].inputs,
            (std::vector<BufferVariant>{loads[0].dest, loads[1].dest, loads[2].dest}));
  EXPECT_EQ(v.mm_outputs.at("x").at(0).buf, merges[0].dest);
}

// x (float32 1 x 8 x 64) read by the given Casts (and a ReLU when `other_reader`).
ir::InternalGraph Float32Input(int casts, bool other_reader = false) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 64}, ir::layout::NHW, DataType::Float32);
  std::vector<ir::Tensor> outs;
  // The casts are named c0, c1 and so on, the names under which the tests set their memories.
  // Without any reader the graph gets no output node.
  for (int i = 0; i < casts; ++i) outs.push_back(g.Cast("c" + std::to_string(i), x, kBf16));
  if (other_reader) outs.push_back(g.Unary<ir::ReLU>("r", x));
  if (!outs.empty()) g.Output(outs);
  return g.graph;
}

// A float32 input is converted while it is loaded, so the load does the work of the casts that
// read it. It therefore goes to the memory of the casts: x itself is set to data memory here, yet
// the load is a weight load.
TEST(MatMulVisitor, AFloat32InputIsConvertedByItsLoadWhereItsCastsWantIt) {
  MatRig rig(Float32Input(2));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.memory_allocations_["x"] = DestMem::D_MEM;
  v.memory_allocations_["c0"] = DestMem::W_MEM;
  v.memory_allocations_["c1"] = DestMem::W_MEM;
  v.CompileMM(rig.Dep("x", MMTile({0, 0}, 8, 64, 0, 1)));
  const std::vector<MatMulLoadWeight> loads = OfKind<MatMulLoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].fp32_to_bf16);
  EXPECT_EQ(loads[0].tw, 256u);  // four bytes per element as stored outside
  EXPECT_TRUE(OfKind<MatMulLoadTile>(rig.code).empty());
}

TEST(MatMulVisitorDeathTest, Float32InputsGoOnlyToCastsThatAgree) {
  {
    MatRig rig(Float32Input(1, true));
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // A reader other than a Cast would expect the float32 values, which no longer exist once the
    // load has converted them.
    EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("x", MMTile({0, 0}, 8, 64, 0, 1))),
                         "Multiple Var with conversions can only go to Cast node");
  }
  {
    MatRig rig(Float32Input(2));
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.memory_allocations_["c0"] = DestMem::W_MEM;
    v.memory_allocations_["c1"] = DestMem::D_MEM;
    // There is one load for all casts, so their memories have to agree. The check wants exactly
    // one distinct memory, and this is the case of two.
    EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("x", MMTile({0, 0}, 8, 64, 0, 1))),
                         "Check failed: all_allocs.size\\(\\) == 1 \\(2 vs. 1\\) Multiple memory "
                         "destinations have been detected for Var x");
  }
  MatRig rig(Float32Input(0));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // The same check from the other side: without any cast the set of memories is empty, and there
  // is no place to load x to.
  EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("x", MMTile({0, 0}, 8, 64, 0, 1))),
                       "Multiple memory destinations have been detected for Var x");
}

TEST(MatMulVisitor, AnInt8ConstantIsLoadedLikeAFloatOne) {
  std::vector<MatMulLoadWeight> loads;
  for (const bool int8 : {false, true}) {
    // The graph is altered before the rig is built from it, so the relations already hold the int8
    // node.
    ir::InternalGraph graph = ConstantGraph(true);
    if (int8) {
      for (ir::InternalNodeVariant& node : graph.operators) {
        if (const auto* k = node.get<ir::FloatVecConstant>()) {
          // Keeps the output tensor of the float constant, so name, shape and element type stay
          // the same and only the kind of the node differs. The new node is complete, with its own
          // copy of that tensor, before the assignment replaces the one that `k` points into.
          node = ir::Int8VecConstant{std::vector<int8_t>(32 * 64), k->output};
        }
      }
    }
    MatRig rig(graph);
    parameter::Orvik2ConvParameter p;
    p.offset = 512;
    rig.sub.params["r"] = p;
    CompileVisitorMatMulBf16 v = rig.Visitor();
    v.memory_allocations_["k"] = DestMem::W_MEM;
    v.CompileMM(rig.Dep("k", MMTile({0, 4}, 4, 32, 0, 1)));
    const auto emitted = OfKind<MatMulLoadWeight>(rig.code);
    ASSERT_EQ(emitted.size(), 1u);
    loads.push_back(emitted[0]);
    EXPECT_EQ(v.mm_outputs.at("k").size(), 1u);
  }
  // The blob is addressed by the tensor's shape and type and not by the kind of the constant, so
  // the two loads must agree.
  EXPECT_EQ(loads[0].addr, loads[1].addr);
  EXPECT_EQ(loads[0].th, loads[1].th);
  EXPECT_EQ(loads[0].tw, loads[1].tw);
  EXPECT_EQ(loads[0].input_stride, loads[1].input_stride);
  EXPECT_EQ(loads[0].y_offset, loads[1].y_offset);
  EXPECT_EQ(loads[0].src_mem_type, loads[1].src_mem_type);
}

TEST(MatMulVisitor, OnlyGraphOutputsAreStoredAndOnlyFromDataMemory) {
  // The constant's block is read by the MatMul only: no store.
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTileDependency k = rig.Dep("k", MMTile({0, 0}, 32, 64, 0, 1));
  v.CompileMM(k);
  // StoreOutputs can be called for any node. For a tensor that is no graph output it does nothing,
  // even though the block exists.
  v.StoreOutputs(k);
  EXPECT_TRUE(OfKind<MatMulStoreTile>(rig.code).empty());
  // The product is a graph output but lies in accumulator memory.
  rig.Run(v, kOutTile, {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 64, 0, 1)}}, v.mm_outputs.at("k"));
  try {
    // Stores read data buffers. The product of a MatMul lies in an accumulator buffer, so it would
    // first have to pass through an activation.
    v.StoreOutputs(rig.Dep("r", kOutTile));
    ADD_FAILURE() << "expected a logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Expected previous outputs to be in data mem");
  }
  EXPECT_TRUE(OfKind<MatMulStoreTile>(rig.code).empty());
}

TEST(MatMulVisitor, ACastToFloat32IsStoredWidened) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 64}, ir::layout::NHW, kBf16);
  g.Output({g.Cast("c", x, DataType::Float32)});
  MatRig rig(g.graph);
  rig.sub.output_offsets["c"] = 4096;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // The right half of the matrix, one word column of bf16 values, whose stored form is twice as
  // wide.
  v.mm_outputs["x"] = {MMOutput{DBuf{1}, MMTile({32, 0}, 8, 32, 0, 1)}};
  const MMTileDependency d = rig.Dep("c", MMTile({32, 0}, 8, 32, 0, 1));
  v.CompileMM(d);
  v.StoreOutputs(d);
  const auto stores = OfKind<MatMulStoreTile>(rig.code);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_TRUE(stores[0].bf16_to_fp32);
  EXPECT_EQ(stores[0].w, 4 * 32);
  // Outside, a 64-byte word holds 16 float32 values, so column 32 lies two blocks in. A block is 8
  // rows x 64 bytes = 512 bytes, and the address is 4096 + 1024 = 5120.
  EXPECT_EQ(stores[0].bufferAddr, 4096 + 8 * 32 * 4);  // 16 float32 elements per block
  // The Cast passed on the buffer of x unchanged. The widening happens in the store.
  EXPECT_EQ(stores[0].databuf, DBuf{1});
}

TEST(MatMulEmission, NoPairIsALogicErrorNamingTheNodeAndTheTile) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  try {
    rig.Run(v, kOutTile, {MMOutput{DBuf{1}, MMTile({0, 0}, 8, 48, 0, 1)}},
            {MMOutput{WBuf{2}, MMTile({32, 0}, 32, 32, 0, 1)}});
    ADD_FAILURE() << "expected a logic error";
  } catch (const std::logic_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("'r'"), std::string::npos) << what;
    // The tile is printed with its position, its height by width and its batches, so the message
    // alone identifies the failing tile.
    EXPECT_NE(what.find("{(0,0)->8x32|B0-1}"), std::string::npos) << what;
  }
  // A failed product leaves no entry for r, so a later reader cannot pick up a half-built result.
  EXPECT_EQ(v.mm_outputs.count("r"), 0u);
}

// x (bf16 `batch` x 8 x 64, NHW, or 8 x 64 in HW when batch is 0) times constant k (32 x 64, HW).
ir::InternalGraph BatchedMatMul(int32_t batch) {
  FloatGraph g;
  const ir::Tensor x = batch > 0 ? g.Var("x", {batch, 8, 64}, ir::layout::NHW, kBf16)
                                 : g.Var("x", {8, 64}, ir::layout::HW, kBf16);
  const ir::Tensor k = g.Const("k", {32, 64}, ir::layout::HW, {}, kBf16);
  g.Output({g.Add(ir::MatMul{
      x, k,
      batch > 0 ? FT("r", {batch, 8, 32}, ir::layout::NHW) : FT("r", {8, 32}, ir::layout::HW)})});
  return g.graph;
}

TEST(MatMulEmission, BatchTermsFollowTheOperandsBatchAxes) {
  struct Case {
    const char* name;
    int32_t batch;  // 0: no N axis
    MMTile out;
    uint32_t ob;
    uint32_t tile_off_in;
  };
  const Case cases[] = {
      // Batch 1 of a block of both batches: one batch of H x c = 8 x 2 words in.
      {"batched", 2, MMTile({0, 0}, 8, 32, 1, 1), 1, 16},
      {"both_batches", 2, MMTile({0, 0}, 8, 32, 0, 2), 2, 0},
      {"unbatched", 0, MMTile({0, 0}, 8, 32, 1, 2), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatRig rig(BatchedMatMul(c.batch));
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // An operand without a batch axis has a single batch in its tile, whatever the output tile
    // says.
    const MMTile in_tile({0, 0}, 8, 64, 0, c.batch > 0 ? 2 : 1);
    const MMTile k_tile({0, 0}, 32, 64, 0, 1);
    v.mm_outputs["x"] = {MMOutput{DBuf{1}, in_tile}};
    v.mm_outputs["k"] = {MMOutput{WBuf{2}, k_tile}};
    v.CompileMM(rig.Dep("r", c.out, {{"x", {in_tile}}, {"k", {k_tile}}}));
    const auto mms = OfKind<MatMul>(rig.code);
    ASSERT_EQ(mms.size(), 1u);
    EXPECT_EQ(mms[0].batch, c.ob);
    EXPECT_EQ(mms[0].w_batch, 1u);  // the weight has no N axis
    EXPECT_EQ(mms[0].tile_off_in, c.tile_off_in);
    EXPECT_EQ(mms[0].tile_off_w, 0u);
  }
}

// The input block holds batch 1, but the output tile starts at batch 0. The offset is the tile's
// first batch minus the block's, here -1, and reading before the start of a buffer is refused.
TEST(MatMulEmissionDeathTest, AnInputBlockOfALaterBatchIsFatal) {
  MatRig rig(BatchedMatMul(2));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  const MMTile in_tile({0, 0}, 8, 64, 1, 1);
  const MMTile k_tile({0, 0}, 32, 64, 0, 1);
  v.mm_outputs["x"] = {MMOutput{DBuf{1}, in_tile}};
  v.mm_outputs["k"] = {MMOutput{WBuf{2}, k_tile}};
  EXPECT_CHECK_FAILURE(
      v.CompileMM(rig.Dep("r", MMTile({0, 0}, 8, 32, 0, 2), {{"x", {in_tile}}, {"k", {k_tile}}})),
      "Check failed: batch_off_in >= 0");
}

TEST(MatMulEmission, EveryFurtherUseOfAWeightBlockLoadsACopyNumberedByTheUse) {
  MatMulRig rig;
  rig.ccfg = CCfg::FromString(
                 "max_tile_height: 8\nmax_tile_width: 8\nenable_mm_weight_duplication: true\n"
                 "scheduler_config:\n  wide_input_mode: true\n")
                 .value();
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.CompileMM(rig.Dep("k", MMTile({0, 0}, 32, 64, 0, 1)));
  const std::vector<MMOutput> k_blocks = v.mm_outputs.at("k");
  // The same weight block is used three times, with a different input buffer each time.
  for (int64_t use = 0; use < 3; ++use) {
    rig.Run(v, kOutTile, {MMOutput{DBuf{10 + use}, MMTile({0, 0}, 8, 64, 0, 1)}}, k_blocks);
  }
  const std::vector<MatMulLoadWeight> loads = OfKind<MatMulLoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 3u);
  const std::vector<MatMul> mms = OfKind<MatMul>(rig.code);
  ASSERT_EQ(mms.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The first use takes the original load, numbered 0. Uses two and three get copies numbered 2
    // and 3, so the number 1 does not occur.
    EXPECT_EQ(loads[i].mm_aux, i == 0 ? 0 : static_cast<int32_t>(i + 1));
    EXPECT_EQ(mms[i].wbuf, loads[i].dest);
    // Apart from the destination, the id and the copy number, each copy is the first load.
    const MatMulLoadWeight& copy = loads[i];
    EXPECT_EQ(copy.addr, loads[0].addr);
    EXPECT_EQ(copy.th, loads[0].th);
    EXPECT_EQ(copy.tw, loads[0].tw);
    EXPECT_EQ(copy.input_stride, loads[0].input_stride);
    EXPECT_EQ(copy.output_stride, loads[0].output_stride);
    EXPECT_EQ(copy.y_offset, loads[0].y_offset);
    EXPECT_EQ(copy.src_mem_type, loads[0].src_mem_type);
    EXPECT_EQ(copy.subtile_offset, loads[0].subtile_offset);
    EXPECT_EQ(copy.fp32_to_bf16, loads[0].fp32_to_bf16);
    EXPECT_EQ(copy.loc.pos_y, loads[0].loc.pos_y);
  }
  EXPECT_NE(loads[1].dest, loads[2].dest);
  // The record of the load keeps the number of the latest use, which is how the next copy gets its
  // number.
  EXPECT_EQ(v.weight_loads.begin()->second.mm_aux, 3);
}

// DuplicateWeight copies a remembered load. Duplication is off in this rig and k was not compiled,
// so weight_loads is empty and the lookup fails.
TEST(MatMulEmission, WithoutARecordedLoadDuplicationThrowsOutOfRange) {
  MatMulRig rig;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  EXPECT_THROW(v.DuplicateWeight(MMOutput{WBuf{2}, MMTile({0, 0}, 32, 64, 0, 1)}),
               std::out_of_range);
}

TEST(MatMulLayoutConversion, AnInvertedTileOfOneGroupPassesItsBlockThrough) {
  MatRig rig(LayoutGraph(true));
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = PerBatchBlocks();
  // The second column group of output batch 1 is input batch 3.
  const MMTile tile({32, 0}, 8, 32, 1, 1);
  v.CompileMM(rig.Dep("y", tile, {{"x", {}}}));
  EXPECT_TRUE(rig.code.program_order.empty());
  ASSERT_EQ(v.mm_outputs.at("y").size(), 1u);
  // Output batch 1, group 1 is input batch 1 x 2 + 1 = 3, held in buffer 4. A merge of one block
  // would change nothing, so the buffer is entered under y as it is.
  EXPECT_EQ(v.mm_outputs.at("y")[0].buf, BufferVariant{DBuf{4}});
}

TEST(MatMulLayoutConversionDeathTest, FailuresAreFatal) {
  {
    MatRig rig(LayoutGraph(true));
    CompileVisitorMatMulBf16 v = rig.Visitor();
    // Only input batch 0 is recorded, while output batch 1 needs batches 2 and 3, so no block is
    // left to gather.
    v.mm_outputs["x"] = {PerBatchBlocks()[0]};
    EXPECT_CHECK_FAILURE(v.CompileMM(rig.Dep("y", MMTile({0, 0}, 8, 64, 1, 1), {{"x", {}}})),
                         "Empty input tiles for inverted ConvertMatMulLayout");
  }
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {4, 8, 16}, ir::layout::NHW, kBf16);
  g.Output({g.Add(
      ir::ConvertMatMulLayout{x, true, 0, 16, 2, FT("y", {2, 8, 32}, ir::layout::NHW, kBf16)})});
  MatRig rig(g.graph);
  CompileVisitorMatMulBf16 v = rig.Visitor();
  // Relabelling works because a group of columns fills whole words. A group of 16 values is half a
  // word, 16 % 32 = 16, so the data would have to be moved, which this handler refuses.
  EXPECT_CHECK_FAILURE(
      v.CompileMM(rig.Dep("y", MMTile({0, 0}, 8, 32, 0, 1), {{"x", {}}})),
      "Check failed: n.width % \\(arch.channels / sizeof\\(uint16_t\\)\\) == 0 \\(16 vs. "
      "0\\) Non NOP Convert layout not supported yet");
}

TEST(MatMulTranspose, AnInt8OutputTakesOneByteAnElement) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 64, 64}, ir::layout::NHW, DataType::Int8);
  ir::Transpose t;
  t.input = x;
  t.output = FT("t", {1, 64, 64}, ir::layout::NHW, DataType::Int8);
  g.Output({g.Add(t)});
  MatRig rig(g.graph);
  parameter::ReshaperParameter p;
  p.runs.resize(1);
  p.runs[0].instrs.resize(1);
  rig.sub.params["t"] = p;
  CompileVisitorMatMulBf16 v = rig.Visitor();
  v.mm_outputs["x"] = {MMOutput{DBuf{9}, MMTile({0, 0}, 64, 64, 0, 1)}};
  v.CompileMM(rig.Dep("t", MMTile({0, 0}, 64, 64, 0, 1)));
  const auto runs = OfKind<instructions::RunReshaper>(rig.code);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].reshaper_args[0], 64);  // 4096 bytes in words of 64
  // One program instruction, passed on as the count minus one.
  EXPECT_EQ(runs[0].reshaper_args[4], 0);
}

}  // namespace
}  // namespace nyra::compile
