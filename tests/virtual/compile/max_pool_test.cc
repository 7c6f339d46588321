// Max pooling on the integer path: one RunMaxPool per producer tile, in the producer's
// channel-group order.
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using buffer::DBuf;
using instructions::InstrId;
using instructions::RunMaxPool;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::OfKind;
using test::VisitorRig;

// A 3 x 2 pool (strides 2 and 1) of a 32-channel input of the given type.
ir::InternalGraph Pooled(ir::DataType type) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 32, 12, 12, type);
  ir::MaxPool2d pool;
  pool.input = in;
  pool.kernel_h = 3;
  pool.kernel_w = 2;
  pool.strides = {2, 1};
  pool.padding = {1, 1, 1, 1};
  pool.output = FusedInt8GraphBuilder::Activation("pool", type, {1, 32, 6, 13});
  b.Output({b.Push(pool)});
  return b.graph();
}

// The pool's record: output columns 0 to 4, rows 2 to 3, read from input rows 3 to 8 and
// columns 0 to 5, one row and one column of padding above and left.
Dependencies PoolRecord(const VisitorRig& rig) {
  Dependencies d = rig.Record("pool", Tile(0, 3, 5, 8), Tile(0, 2, 4, 3));
  d.top = 1;
  d.left = 1;
  return d;
}

void Produce(CompileVisitor& visitor, std::vector<std::vector<int64_t>> groups) {
  for (const auto& buffers : groups) {
    StructuredOutput group;
    for (int64_t id : buffers) group.outs.push_back(Output{DBuf{id}, {}});
    visitor.outputs["in"].push_back(group);
  }
}

TEST(MaxPoolHandler, PoolsEveryProducerTileInGroupOrder) {
  VisitorRig rig(Pooled(ir::DataType::Int8));
  CompileVisitor visitor = rig.Visitor(1);
  Produce(visitor, {{7}, {9}});
  visitor.Compile(PoolRecord(rig));

  const std::vector<RunMaxPool> pools = OfKind<RunMaxPool>(rig.code);
  ASSERT_EQ(pools.size(), 2u);
  const std::vector<StructuredOutput>& groups = visitor.outputs.at("pool");
  ASSERT_EQ(groups.size(), 2u);
  for (int32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const RunMaxPool& p = pools[k];
    EXPECT_EQ(p.dbuf, DBuf{k == 0 ? 7 : 9});
    EXPECT_EQ(p.toh, 2);
    EXPECT_EQ(p.tow, 5);
    EXPECT_EQ(p.tih, 6);
    EXPECT_EQ(p.tiw, 6);
    EXPECT_EQ(p.pool_aux, 6);  // the input row stride
    EXPECT_EQ(p.tpad, 1);
    EXPECT_EQ(p.lpad, 1);
    EXPECT_EQ(p.ph, 3);
    EXPECT_EQ(p.pw, 2);
    EXPECT_EQ(p.ys, 2);
    EXPECT_EQ(p.xs, 1);
    EXPECT_TRUE(p.duplicates.empty());
    EXPECT_EQ(p.batch_index, 1);
    EXPECT_EQ(p.id2, InstrId{});
    EXPECT_EQ(p.loc.tensor.id, "pool");
    EXPECT_EQ(p.loc.deps.otile, Tile(0, 2, 4, 3));
    EXPECT_EQ(p.loc.b, 1);
    EXPECT_EQ(p.loc.pane, k);
    ASSERT_EQ(groups[k].outs.size(), 1u);
    EXPECT_EQ(groups[k].outs[0].buf, buffer::BufferVariant(p.dest));
    EXPECT_TRUE(groups[k].outs[0].dep.op.is<ir::MaxPool2d>());
  }
  // Each pool drew its destination first, then its id.
  EXPECT_EQ(pools[0].dest.id, 1);
  EXPECT_EQ(pools[0].id, InstrId{1});
  EXPECT_EQ(pools[1].dest.id, 2);
  EXPECT_EQ(pools[1].id, InstrId{2});
}

// A concatenation's part made for a wider tile than the pooling's input tile (the graph input
// held for a halo reader beside the concatenation) starts earlier and has longer rows: the
// pooling reads it whole, from its first row and column, and records the larger output tile
// it then computes, every output of which reads the held tile (or the tensor's border) alone.
TEST(MaxPoolHandler, PoolsAPieceHeldForAWiderTileWhole) {
  struct Case {
    const char* name;
    Tile held;  // the piece's record's output tile
    int32_t tih, tiw, toh, tow, tpad, lpad;
    Tile recorded;  // the output tile the pooled piece holds
  };
  // The pool's own record: output rows 2 to 3 and columns 1 to 4 from input rows 3 to 7 and
  // columns 0 to 4, without a border.
  const Tile own(1, 2, 4, 3);
  const Case cases[] = {
      {"the input tile", Tile(0, 3, 4, 7), 5, 5, 2, 4, 0, 0, own},
      {"two rows above, on the stride grid", Tile(0, 1, 4, 7), 7, 5, 3, 4, 0, 0, Tile(1, 1, 4, 3)},
      {"two rows below and two columns right", Tile(0, 3, 6, 9), 7, 7, 3, 6, 0, 0,
       Tile(1, 2, 6, 4)},
      {"the whole plane: the border above is the tensor's", Tile(0, 0, 11, 11), 12, 12, 6, 12, 1, 0,
       Tile(1, 0, 12, 5)},
      {"a tile that does not cover the input tile", Tile(1, 3, 4, 7), 5, 5, 2, 4, 0, 0, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisitorRig rig(Pooled(ir::DataType::Int8));
    CompileVisitor visitor = rig.Visitor();
    visitor.outputs["in"].push_back(test::PartsHeldApart(c.held));
    visitor.Compile(rig.Record("pool", Tile(0, 3, 4, 7), own));
    const std::vector<RunMaxPool> pools = OfKind<RunMaxPool>(rig.code);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].dbuf, DBuf{7});
    EXPECT_EQ(pools[0].tih, c.tih);
    EXPECT_EQ(pools[0].tiw, c.tiw);
    EXPECT_EQ(pools[0].pool_aux, c.tiw);
    EXPECT_EQ(pools[0].toh, c.toh);
    EXPECT_EQ(pools[0].tow, c.tow);
    EXPECT_EQ(pools[0].tpad, c.tpad);
    EXPECT_EQ(pools[0].lpad, c.lpad);
    const std::vector<Output>& pooled = visitor.outputs.at("pool")[0].outs;
    ASSERT_EQ(pooled.size(), 2u);
    EXPECT_EQ(pooled[0].dep.otile, c.recorded);
    // The other part of the concatenation, held on the input tile.
    EXPECT_EQ(pools[1].tih, 5);
    EXPECT_EQ(pools[1].tiw, 5);
    EXPECT_EQ(pools[1].toh, 2);
    EXPECT_EQ(pools[1].tow, 4);
    EXPECT_EQ(pooled[1].dep.otile, own);
  }
}

// A held tile that starts inside the plane between two window starts of a strided pooling
// cannot be read from its first row: the compile stops naming the node.
TEST(MaxPoolHandler, APieceHeldOffTheStrideGridIsRefusedNamingTheNode) {
  VisitorRig rig(Pooled(ir::DataType::Int8));
  CompileVisitor visitor = rig.Visitor();
  Dependencies held;
  held.otile = Tile(0, 2, 4, 7);  // window starts lie on the odd rows
  visitor.outputs["in"].push_back(StructuredOutput{{Output{DBuf{7}, held}}, {}, 0, 0});
  EXPECT_THAT([&] { visitor.Compile(rig.Record("pool", Tile(0, 3, 4, 7), Tile(1, 2, 4, 3))); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "Node 'pool' (MaxPool2d) reads a buffer held for a tile that starts at "
                  "position 2, off its stride grid of 2 with padding 1")));
}

struct PadValueCase {
  const char* name;
  ir::DataType type;
  int32_t acc;
  bool signed_input;
};

class MaxPoolPadValue : public ::testing::TestWithParam<PadValueCase> {};

TEST_P(MaxPoolPadValue, IsTheLowestValueOfTheInputType) {
  VisitorRig rig(Pooled(GetParam().type));
  CompileVisitor visitor = rig.Visitor();
  Produce(visitor, {{7}});
  visitor.Compile(PoolRecord(rig));
  ASSERT_EQ(OfKind<RunMaxPool>(rig.code).size(), 1u);
  EXPECT_EQ(OfKind<RunMaxPool>(rig.code)[0].acc, GetParam().acc);
  EXPECT_EQ(OfKind<RunMaxPool>(rig.code)[0].signed_input, GetParam().signed_input);
}

INSTANTIATE_TEST_SUITE_P(Types, MaxPoolPadValue,
                         ::testing::Values(PadValueCase{"Int8", ir::DataType::Int8, -128, true},
                                           PadValueCase{"UInt8", ir::DataType::UInt8, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MaxPoolHandler, RecordWithoutTilesGivesAnEmptyRecord) {
  VisitorRig rig(Pooled(ir::DataType::Int8));
  CompileVisitor visitor = rig.Visitor();
  Produce(visitor, {{}, {7}});
  visitor.Compile(PoolRecord(rig));
  ASSERT_EQ(visitor.outputs.at("pool").size(), 2u);
  EXPECT_TRUE(visitor.outputs.at("pool")[0].outs.empty());
  ASSERT_EQ(OfKind<RunMaxPool>(rig.code).size(), 1u);
  EXPECT_EQ(OfKind<RunMaxPool>(rig.code)[0].loc.pane, 1);
}

TEST(MaxPoolHandler, EqualPoolsAreEmittedOnceAndStillSpendIds) {
  VisitorRig rig(Pooled(ir::DataType::Int8));
  CompileVisitor first = rig.Visitor(0);
  CompileVisitor second = rig.Visitor(1);  // the batch index is no part of the comparison
  Produce(first, {{7}});
  Produce(second, {{7}});
  first.Compile(PoolRecord(rig));
  second.Compile(PoolRecord(rig));
  EXPECT_EQ(OfKind<RunMaxPool>(rig.code).size(), 1u);
  EXPECT_EQ(second.outputs.at("pool")[0].outs[0].buf, first.outputs.at("pool")[0].outs[0].buf);
  EXPECT_EQ(rig.code.id_gen->data_counter, 3);
  EXPECT_EQ(rig.code.id_gen->instr_counter, 2);
}

TEST(MaxPoolHandler, MissingOrNonDataProducerThrows) {
  VisitorRig rig(Pooled(ir::DataType::Int8));
  CompileVisitor visitor = rig.Visitor();
  EXPECT_THROW(visitor.Compile(PoolRecord(rig)), std::out_of_range);
  visitor.outputs["in"].push_back(StructuredOutput{{Output{buffer::WBuf{4}, {}}}, {}, 0, 0});
  EXPECT_THROW(visitor.Compile(PoolRecord(rig)), std::bad_variant_access);
}

}  // namespace
}  // namespace nyra::compile
