// Tile loads of the subgraph inputs and stores of the results that leave the subgraph, on a
// 16-lane architecture.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using buffer::DBuf;
using instructions::InstrId;
using instructions::LoadTile;
using instructions::StoreTile;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::IntegerArch;
using test::OfKind;
using test::VisitorRig;

// One input of the given channels, height 8 and width 10, pooled into the graph output.
ir::InternalGraph OneInput(int32_t channels) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, channels, 8, 10);
  b.Output({b.MaxPool("pool", in, 1, 1, 0)});
  return b.graph();
}

TEST(VarHandler, FewChannelsLoadAsOneNarrowGroup) {
  VisitorRig rig(OneInput(3));
  rig.sub.input_offsets["in"] = 100;
  CompileVisitor visitor = rig.Visitor(1);
  // Columns 2 to 5, rows 1 to 3.
  visitor.Compile(rig.Record("in", Tile(2, 1, 5, 3), Tile(2, 1, 5, 3)));

  const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  const LoadTile& load = loads[0];
  EXPECT_EQ(load.addr, (10 * 1 + 2) * 3 + 100);
  EXPECT_EQ(load.h, 3);
  EXPECT_EQ(load.w, 4);
  EXPECT_EQ(load.d, 3);
  EXPECT_EQ(load.stride, 10);
  EXPECT_FALSE(load.duplicate);  // read by a pool, not by convolutions
  EXPECT_FALSE(load.is_fill);
  EXPECT_EQ(load.batch_index, 1);
  EXPECT_EQ(load.id2, InstrId{});
  EXPECT_EQ(load.loc.instr_id, 0);
  EXPECT_EQ(load.loc.tensor.id, "in");
  EXPECT_EQ(load.loc.deps.itile, Tile(2, 1, 5, 3));
  EXPECT_EQ(load.loc.b, 1);
  EXPECT_EQ(load.loc.pane, 0);

  const std::vector<StructuredOutput>& groups = visitor.outputs.at("in");
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].outs.size(), 1u);
  EXPECT_EQ(groups[0].outs[0].buf, buffer::BufferVariant(load.dest));
  EXPECT_EQ(groups[0].outs[0].dep.itile, Tile(2, 1, 5, 3));
  EXPECT_TRUE(groups[0].tile_maps.empty());
  EXPECT_EQ(groups[0].oh, 0);
  EXPECT_EQ(groups[0].ow, 0);
  EXPECT_EQ(visitor.output_shapes.at("in").shape, (std::vector<int32_t>{1, 3, 8, 10}));
}

TEST(VarHandler, GroupsLieOnePlaneApartInByteAddresses) {
  VisitorRig rig(OneInput(48), IntegerArch(16, /*a_width=*/16));
  rig.sub.input_offsets["in"] = 8;
  CompileVisitor visitor = rig.Visitor();
  visitor.Compile(rig.Record("in", Tile(1, 2, 4, 5), Tile(1, 2, 4, 5)));

  const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
  ASSERT_EQ(loads.size(), 3u);
  const std::vector<StructuredOutput>& groups = visitor.outputs.at("in");
  ASSERT_EQ(groups.size(), 3u);
  for (int32_t g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    // Bytes: (element offset) x a_width / 8, with a plane of 8 x 10 pixels of 16 elements.
    EXPECT_EQ(loads[g].addr, ((10 * 2 + 1 + g * 8 * 10) * 16 + 8) * 2);
    EXPECT_EQ(loads[g].d, 16);
    EXPECT_EQ(loads[g].loc.pane, g);
    EXPECT_EQ(groups[g].outs.at(0).buf, buffer::BufferVariant(loads[g].dest));
  }
  EXPECT_EQ(loads[1].addr - loads[0].addr, 8 * 10 * 16 * 2);
}

TEST(VarHandler, RejectsChannelsThatAreNoMultipleOfTheLanes) {
  VisitorRig rig(OneInput(40));
  CompileVisitor visitor = rig.Visitor();
  try {
    visitor.Compile(rig.Record("in", Tile(0, 0, 9, 7), Tile(0, 0, 9, 7)));
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Expected input channels to be a multiple of Arch.channels");
  }
  EXPECT_TRUE(rig.code.program_order.empty());
}

TEST(VarHandler, InputMissingFromTheOffsetsIsMapAt) {
  VisitorRig rig(OneInput(16));
  rig.sub.input_offsets.clear();
  CompileVisitor visitor = rig.Visitor();
  EXPECT_THROW(visitor.Compile(rig.Record("in", Tile(0, 0, 9, 7), Tile(0, 0, 9, 7))),
               std::out_of_range);
}

TEST(VarHandler, SmallChannelInputOfAConvolutionIsDuplicated) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 3, 8, 8);
  b.Output({b.Conv("conv", in, 16, 3)});
  VisitorRig rig(b.graph());
  CompileVisitor visitor = rig.Visitor();
  visitor.Compile(rig.Record("in", Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)));
  ASSERT_EQ(OfKind<LoadTile>(rig.code).size(), 1u);
  EXPECT_TRUE(OfKind<LoadTile>(rig.code)[0].duplicate);
}

TEST(VarHandler, CoincidingWindowsShareOneLoad) {
  VisitorRig rig(OneInput(32));
  CompileVisitor first = rig.Visitor();
  CompileVisitor second = rig.Visitor();
  first.Compile(rig.Record("in", Tile(0, 0, 4, 3), Tile(0, 0, 4, 3)));
  const int64_t data_ids = rig.code.id_gen->data_counter;
  second.Compile(rig.Record("in", Tile(0, 0, 4, 3), Tile(0, 0, 4, 3)));

  EXPECT_EQ(OfKind<LoadTile>(rig.code).size(), 2u);  // one per channel group
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(first.outputs.at("in")[g].outs[0].buf, second.outputs.at("in")[g].outs[0].buf);
  }
  // The dropped candidates still drew their buffers.
  EXPECT_EQ(rig.code.id_gen->data_counter, data_ids + 2);
}

// in -> a -> b, in -> c; the graph outputs are a and b. a feeds both b and the outputs, c
// feeds nothing.
class StoreOutputsTest : public ::testing::Test {
 protected:
  static ir::InternalGraph Chain() {
    FusedInt8GraphBuilder b;
    const ir::Tensor in = BatchInput(b, "in", 1, 32, 6, 9);
    const ir::Tensor a = b.MaxPool("a", in, 1, 1, 0);
    b.MaxPool("c", in, 1, 1, 0);
    b.Output({a, b.MaxPool("b", a, 1, 1, 0)});
    return b.graph();
  }

  // Two channel groups for `name`, in data buffers 7 and 8.
  void Record(const std::string& name) {
    for (int64_t id : {7, 8}) {
      StructuredOutput group;
      group.outs.push_back(Output{DBuf{id}, {}});
      visitor_.outputs[name].push_back(group);
    }
  }

  VisitorRig rig_{Chain(), IntegerArch(16, 16)};
  CompileVisitor visitor_ = rig_.Visitor(1);
};

TEST_F(StoreOutputsTest, StoresEveryGroupOfATensorThatLeavesTheSubgraph) {
  Record("a");
  rig_.sub.output_offsets["a"] = 40;
  // Columns 1 to 4, rows 2 and 3 of the 6 x 9 plane.
  visitor_.StoreOutputs(rig_.Record("a", Tile(1, 2, 4, 3), Tile(1, 2, 4, 3)));

  const std::vector<StoreTile> stores = OfKind<StoreTile>(rig_.code);
  ASSERT_EQ(stores.size(), 2u);
  for (int32_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const StoreTile& s = stores[g];
    EXPECT_EQ(s.databuf, DBuf{7 + g});
    EXPECT_EQ(s.bufferAddr, ((2 * 9 + 1 + g * 6 * 9) * 16 + 40) * 2);
    EXPECT_EQ(s.h, 2);
    EXPECT_EQ(s.w, 4);
    EXPECT_EQ(s.stride, 9);
    EXPECT_EQ(s.input_stride, 4);
    EXPECT_EQ(s.tile_depth, 16);
    EXPECT_FALSE(s.is_spill);
    EXPECT_EQ(s.batch_index, 1);
    EXPECT_EQ(s.loc.tensor.id, "");
    EXPECT_TRUE(s.loc.deps.op.empty());
    EXPECT_EQ(s.loc.b, 0);
  }
}

// A group is stored as its buffer holds it: a concatenation's part made for a wider tile than
// the stored record's writes the wider tile to its place, the rows and columns beside the
// record's with the values the neighbouring tiles write there. A held tile that does not
// contain the record's is not taken.
TEST_F(StoreOutputsTest, StoresAGroupAsItsBufferHoldsIt) {
  struct Case {
    const char* name;
    Tile held;  // the tile the group's producer made
    Tile stored;
  };
  const Tile record(3, 2, 5, 3);  // columns 3 to 5, rows 2 and 3 of the 6 x 9 plane
  const Case cases[] = {
      {"the record's tile", record, record},
      {"a column to the left", Tile(2, 2, 5, 3), Tile(2, 2, 5, 3)},
      {"halo rows above and below", Tile(3, 1, 5, 4), Tile(3, 1, 5, 4)},
      {"a halo all round", Tile(2, 1, 6, 4), Tile(2, 1, 6, 4)},
      {"narrower", Tile(3, 2, 4, 3), record},
      {"beside", Tile(6, 2, 8, 3), record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisitorRig rig{Chain(), IntegerArch(16, 16)};
    CompileVisitor visitor = rig.Visitor(1);
    for (int64_t id : {7, 8}) {
      StructuredOutput group;
      group.outs.push_back(Output{DBuf{id}, {}});
      group.outs[0].dep.otile = c.held;
      visitor.outputs["a"].push_back(group);
    }
    rig.sub.output_offsets["a"] = 40;
    visitor.StoreOutputs(rig.Record("a", record, record));

    const std::vector<StoreTile> stores = OfKind<StoreTile>(rig.code);
    ASSERT_EQ(stores.size(), 2u);
    const int32_t h = c.stored.end_y - c.stored.start_y + 1;
    const int32_t w = c.stored.end_x - c.stored.start_x + 1;
    for (int32_t g = 0; g < 2; ++g) {
      SCOPED_TRACE(g);
      const StoreTile& s = stores[g];
      EXPECT_EQ(s.databuf, DBuf{7 + g});
      EXPECT_EQ(s.bufferAddr,
                ((c.stored.start_y * 9 + c.stored.start_x + g * 6 * 9) * 16 + 40) * 2);
      EXPECT_EQ(s.h, h);
      EXPECT_EQ(s.w, w);
      EXPECT_EQ(s.stride, 9);
      EXPECT_EQ(s.input_stride, w);
    }
  }
}

TEST_F(StoreOutputsTest, LeavesInnerTensorsAlone) {
  Record("in");  // feeds only a and c
  Record("c");   // feeds nothing
  visitor_.StoreOutputs(rig_.Record("in", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5)));
  visitor_.StoreOutputs(rig_.Record("c", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5)));
  // Nothing recorded for b: nothing to store.
  visitor_.StoreOutputs(rig_.Record("b", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5)));
  EXPECT_TRUE(rig_.code.program_order.empty());
}

TEST_F(StoreOutputsTest, RepeatedStoresAreDropped) {
  Record("a");
  visitor_.StoreOutputs(rig_.Record("a", Tile(0, 0, 3, 1), Tile(0, 0, 3, 1)));
  CompileVisitor again = rig_.Visitor(0);  // the batch index is no part of the comparison
  again.outputs = visitor_.outputs;
  again.StoreOutputs(rig_.Record("a", Tile(0, 0, 3, 1), Tile(0, 0, 3, 1)));
  EXPECT_EQ(OfKind<StoreTile>(rig_.code).size(), 2u);
  // Both drew an id.
  EXPECT_EQ(rig_.code.id_gen->instr_counter, 4);
}

// The same data buffer stored to a second place, as when a concatenation lists a tensor
// twice: the second store is kept although the cache finds it equal.
TEST_F(StoreOutputsTest, EqualStoresToAnotherAddressAreKept) {
  Record("a");
  visitor_.StoreOutputs(rig_.Record("a", Tile(0, 0, 3, 1), Tile(0, 0, 3, 1)));
  visitor_.StoreOutputs(rig_.Record("a", Tile(4, 0, 7, 1), Tile(4, 0, 7, 1)));
  const std::vector<StoreTile> stores = OfKind<StoreTile>(rig_.code);
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores[2].databuf, stores[0].databuf);
  EXPECT_EQ(stores[2].bufferAddr, stores[0].bufferAddr + 4 * 16 * 2);
}

TEST_F(StoreOutputsTest, RejectsGroupsOutsideDataMemory) {
  Record("a");
  visitor_.outputs["a"][1].outs[0].buf = buffer::ABuf{3};
  try {
    visitor_.StoreOutputs(rig_.Record("a", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5)));
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Expected previous outputs to be in data mem");
  }
  EXPECT_TRUE(rig_.code.program_order.empty());
}

TEST_F(StoreOutputsTest, GroupWithoutOutputAndMissingOffsetAreOutOfRange) {
  visitor_.outputs["a"].emplace_back();
  EXPECT_THROW(visitor_.StoreOutputs(rig_.Record("a", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5))),
               std::out_of_range);
  visitor_.outputs.clear();
  Record("a");
  rig_.sub.output_offsets.erase("a");
  EXPECT_THROW(visitor_.StoreOutputs(rig_.Record("a", Tile(0, 0, 8, 5), Tile(0, 0, 8, 5))),
               std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile
