// Max pooling on the integer path: one RunMaxPool per producer tile, in the producer's
// channel-group order.
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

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
