// Concatenation on the integer path: the inputs' channel groups listed one after the other,
// without any instruction.
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"

namespace nyra::compile {
namespace {

using buffer::DBuf;
using instructions::CodeEmitter;
using instructions::InstructionVariant;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::VisitorRig;

const Tile kTile(0, 0, 3, 3);

// Records `groups` channel groups for `name` in data buffers first, first + 1, ...; each
// group carries tile maps and sizes, which the concatenation must not carry over.
void Produce(CompileVisitor& visitor, const std::string& name, int groups, int64_t first) {
  for (int g = 0; g < groups; ++g) {
    StructuredOutput group;
    group.outs.push_back(Output{DBuf{first + g}, {}});
    group.tile_maps.emplace_back(1);
    group.oh = 4;
    group.ow = 4;
    visitor.outputs[name].push_back(group);
  }
}

ir::InternalGraph TwoInputs(bool same_input_twice = false) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = BatchInput(b, "x", 1, 32, 4, 4);
  const ir::Tensor y = BatchInput(b, "y", 1, 32, 4, 4);
  b.Output({b.Concat("cat", {x, same_input_twice ? x : y})});
  return b.graph();
}

// The data buffer ids of the records under `name`, in order.
std::vector<int64_t> Buffers(const CompileVisitor& visitor, const std::string& name) {
  std::vector<int64_t> ids;
  for (const StructuredOutput& group : visitor.outputs.at(name)) {
    EXPECT_EQ(group.outs.size(), 1u);
    ids.push_back(std::get<DBuf>(group.outs.at(0).buf).id);
  }
  return ids;
}

TEST(ConcatenateHandler, ListsTheInputsGroupsInInputOrder) {
  VisitorRig rig(TwoInputs());
  CompileVisitor visitor = rig.Visitor();
  Produce(visitor, "x", 2, 10);
  Produce(visitor, "y", 2, 20);
  visitor.Compile(rig.Record("cat", kTile, kTile));

  EXPECT_EQ(Buffers(visitor, "cat"), (std::vector<int64_t>{10, 11, 20, 21}));
  for (const StructuredOutput& group : visitor.outputs.at("cat")) {
    EXPECT_TRUE(group.outs[0].dep.op.is<ir::Concatenate>());
    EXPECT_TRUE(group.tile_maps.empty());
    EXPECT_EQ(group.oh, 0);
    EXPECT_EQ(group.ow, 0);
  }
  EXPECT_EQ(Buffers(visitor, "x"), (std::vector<int64_t>{10, 11}));  // inputs keep their own
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(visitor.output_shapes.at("cat").shape, (std::vector<int32_t>{1, 64, 4, 4}));
}

// A part whose producer worked on a wider tile than the concatenation's (a halo reader of
// the producer asked for more) is listed with the tile its buffer holds; a part of the
// concatenation's own tile keeps that tile. Either stays under the concatenation's record.
TEST(ConcatenateHandler, APartMadeForAWiderTileKeepsTheTileItsBufferHolds) {
  VisitorRig rig(TwoInputs());
  CompileVisitor visitor = rig.Visitor();
  const Tile wider(0, 0, 3, 4);  // one row more than kTile, the row below it
  Produce(visitor, "x", 2, 10);
  Produce(visitor, "y", 2, 20);
  for (StructuredOutput& group : visitor.outputs.at("x")) group.outs[0].dep.otile = wider;
  for (StructuredOutput& group : visitor.outputs.at("y")) group.outs[0].dep.otile = kTile;
  visitor.Compile(rig.Record("cat", kTile, kTile));

  const std::vector<StructuredOutput>& parts = visitor.outputs.at("cat");
  ASSERT_EQ(parts.size(), 4u);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(parts[i].outs[0].dep.op.is<ir::Concatenate>());
    EXPECT_EQ(parts[i].outs[0].dep.otile, i < 2 ? wider : kTile);
    EXPECT_EQ(parts[i].outs[0].dep.itile, kTile);
  }
}

// A reader or store asks for a tile; the buffer of a part holds its producer's output tile.
// The wider held tile is taken only when it contains the asked one, and a convolution's record
// then reads its window at its place inside it: its input tile becomes the held one, and its
// top and left borders go negative by the rows and columns the held tile starts earlier.
TEST(ConcatenateHandler, ReadersFindTheirWindowInsideTheTileAPartHolds) {
  struct Case {
    const char* name;
    Tile asked;   // the reader's input tile
    int32_t top;  // the reader's borders
    int32_t left;
    Tile produced;  // the tile the part's producer made
    Tile held;      // what the reader reads it as
    int32_t moved_top;
    int32_t moved_left;
  };
  const Case cases[] = {
      {"same tile", Tile(0, 8, 15, 15), 0, 0, Tile(0, 8, 15, 15), Tile(0, 8, 15, 15), 0, 0},
      // The second tile of a 33-column image whose first tile is 31 columns wide: a 3x3 reader
      // of the part's producer asked for column 30 too.
      {"one column to the left", Tile(31, 0, 32, 15), 0, 0, Tile(30, 0, 32, 15),
       Tile(30, 0, 32, 15), 0, -1},
      {"halo rows above and below", Tile(0, 8, 15, 15), 0, 0, Tile(0, 7, 15, 16),
       Tile(0, 7, 15, 16), -1, 0},
      {"two halo rows and columns", Tile(10, 10, 19, 19), 0, 0, Tile(8, 8, 21, 21),
       Tile(8, 8, 21, 21), -2, -2},
      {"wider at the right only", Tile(0, 0, 30, 15), 0, 0, Tile(0, 0, 31, 15), Tile(0, 0, 31, 15),
       0, 0},
      // At the tensor's top edge the reader has a border of padding, and the held tile starts
      // at the same edge.
      {"edge border kept", Tile(0, 0, 15, 8), 1, 1, Tile(0, 0, 15, 9), Tile(0, 0, 15, 9), 1, 1},
      {"narrower part", Tile(0, 7, 15, 16), 0, 0, Tile(0, 8, 15, 15), Tile(0, 7, 15, 16), 0, 0},
      {"overlapping part", Tile(0, 8, 15, 15), 0, 0, Tile(0, 9, 15, 16), Tile(0, 8, 15, 15), 0, 0},
      {"no producer record", Tile(2, 2, 5, 5), 0, 0, Tile(), Tile(2, 2, 5, 5), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output part{DBuf{3}, {}};
    part.dep.otile = c.produced;
    EXPECT_EQ(HeldTile(c.asked, part), c.held);

    Dependencies reader;
    reader.itile = c.asked;
    reader.otile = Tile(0, 0, 1, 1);
    reader.unclamped_itile = c.asked;
    reader.top = c.top;
    reader.left = c.left;
    reader.right = 1;
    reader.bottom = 1;
    const Dependencies moved = ReaderOfPiece(reader, part);
    EXPECT_EQ(moved.itile, c.held);
    EXPECT_EQ(moved.top, c.moved_top);
    EXPECT_EQ(moved.left, c.moved_left);
    // What the window produces and the borders at its end stay the reader's.
    EXPECT_EQ(moved.otile, reader.otile);
    EXPECT_EQ(moved.unclamped_itile, reader.unclamped_itile);
    EXPECT_EQ(moved.right, 1);
    EXPECT_EQ(moved.bottom, 1);
  }
}

TEST(ConcatenateHandler, AnInputGivenTwiceAppearsTwice) {
  VisitorRig rig(TwoInputs(true));
  CompileVisitor visitor = rig.Visitor();
  Produce(visitor, "x", 2, 10);
  visitor.Compile(rig.Record("cat", kTile, kTile));
  EXPECT_EQ(Buffers(visitor, "cat"), (std::vector<int64_t>{10, 11, 10, 11}));
}

TEST(ConcatenateHandler, InputFromAPadHasNoRecords) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = BatchInput(b, "x", 1, 16, 4, 4);
  const ir::Tensor padded =
      b.Push(ir::Pad{x,
                     {0, 0, 0, 0},
                     0.0,
                     FusedInt8GraphBuilder::Activation("pad", ir::DataType::Int8, {1, 16, 4, 4})});
  b.Output({b.Concat("cat", {padded})});
  VisitorRig rig(b.graph());
  CompileVisitor visitor = rig.Visitor();
  visitor.Compile(rig.Record("pad", kTile, kTile));
  try {
    visitor.Compile(rig.Record("cat", kTile, kTile));
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(ConcatenateHandler, InputOutsideDataMemoryIsABadVariantAccess) {
  VisitorRig rig(TwoInputs());
  CompileVisitor visitor = rig.Visitor();
  Produce(visitor, "x", 1, 10);
  visitor.outputs["y"].push_back(StructuredOutput{{Output{buffer::ABuf{5}, {}}}, {}, 0, 0});
  EXPECT_THROW(visitor.Compile(rig.Record("cat", kTile, kTile)), std::bad_variant_access);
}

// Stored, the concatenation of a tensor with itself fills both channel-group planes from the
// same data buffer.
TEST(ConcatenateHandler, TensorListedTwiceIsStoredToBothPlanes) {
  FusedInt8GraphBuilder b;
  const ir::Tensor pool = b.MaxPool("pool", BatchInput(b, "x", 1, 16, 4, 4), 1, 1, 0);
  b.Output({b.Concat("cat", {pool, pool})});
  test::Subgraph sub(b.graph());
  const CodeEmitter<InstructionVariant> code = sub.Compile(test::IntegerArch(), test::Config());
  const std::vector<instructions::StoreTile> stores = test::OfKind<instructions::StoreTile>(code);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].databuf, stores[1].databuf);
  EXPECT_EQ(stores[0].bufferAddr, test::Subgraph::kOutputBase);
  EXPECT_EQ(stores[1].bufferAddr, test::Subgraph::kOutputBase + 4 * 4 * 16);
}

// concat(x, x) read by a 3x3 max pooling and, with the pooling, by the graph-output
// concatenation: x is loaded with the pooling's halo, a row more than the output tile on each
// side inside the image, and the output stores its parts from those loads. Each store of a
// loaded buffer must write what the load holds, from the load's first pixel, for every tile
// size; it once wrote the load as if it began at the output tile's first row or column.
TEST(ConcatenateHandler, OutputStoresOfAHaloReadersPartsWriteWhatTheirLoadsHold) {
  constexpr int32_t kH = 8;
  constexpr int32_t kW = 6;
  FusedInt8GraphBuilder b;
  const ir::Tensor x = BatchInput(b, "x", 1, 16, kH, kW);
  const ir::Tensor cat = b.Concat("cat", {x, x});
  b.Output({b.Concat("out", {cat, b.MaxPool("pool", cat, 3, 1, 1)})});
  const struct {
    const char* name;
    const char* limits;
    int32_t min_stores;  // 4 planes a tile
  } cases[] = {
      {"row tiles", "max_tile_height: 4\nmax_tile_width: 8", 4 * 4},
      {"column tiles", "max_tile_height: 10\nmax_tile_width: 4", 4 * 3},
      {"both", "max_tile_height: 4\nmax_tile_width: 4", 4 * 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Subgraph sub(b.graph());
    const CodeEmitter<InstructionVariant> code =
        sub.Compile(test::IntegerArch(), test::Config(c.limits));
    std::map<DBuf, instructions::LoadTile> loads;
    for (const instructions::LoadTile& load : test::OfKind<instructions::LoadTile>(code)) {
      loads.emplace(load.dest, load);
    }
    const std::vector<instructions::StoreTile> stores = test::OfKind<instructions::StoreTile>(code);
    EXPECT_GE(stores.size(), static_cast<size_t>(c.min_stores));
    int32_t checked = 0;
    for (const instructions::StoreTile& store : stores) {
      const auto load = loads.find(store.databuf);
      if (load == loads.end()) continue;  // the pooling's results
      SCOPED_TRACE(store.bufferAddr);
      ++checked;
      const int32_t pixel = (store.bufferAddr - test::Subgraph::kOutputBase) / 16 % (kH * kW);
      EXPECT_EQ(pixel, load->second.addr / 16);
      EXPECT_EQ(store.h, load->second.h);
      EXPECT_EQ(store.w, load->second.w);
      EXPECT_EQ(store.input_stride, load->second.w);
    }
    EXPECT_EQ(checked * 2, static_cast<int32_t>(stores.size()));
  }
}

}  // namespace
}  // namespace nyra::compile
