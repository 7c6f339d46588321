// Upsampling on the integer path: one load of the scale tables shared by every channel group,
// one Upsampling per producer tile with the tiles' absolute positions, and the cache.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using instructions::Upsampling;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::OfKind;
using test::VisitorRig;

constexpr int32_t kLanes = 16;

// "in" {1, 32, 8, 16} of `type` upsampled twice to {1, 32, 16, 32}.
ir::InternalGraph Upsampled(ir::DataType type = ir::DataType::Int8) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 2 * kLanes, 8, 16, type);
  b.Output({b.Upsample("up", in, 2)});
  return b.graph();
}

struct UpRig : VisitorRig {
  explicit UpRig(ir::DataType type = ir::DataType::Int8) : VisitorRig(Upsampled(type)) {
    sub.params["up"] = parameter::UpsamplingParameter{
        .offset = 3000, .data = {}, .entry_size = 8, .height_entries = 16, .width_entries = 32};
  }

  // Output rows 8 to 15 and columns 0 to 15, fed by input rows 4 to 7 and columns 0 to 7.
  Dependencies UpRecord() const { return Record("up", Tile(0, 4, 7, 7), Tile(0, 8, 15, 15)); }
};

void Produce(CompileVisitor& v, const std::vector<std::vector<int64_t>>& groups) {
  for (const auto& buffers : groups) {
    StructuredOutput group;
    for (int64_t id : buffers) group.outs.push_back(Output{DBuf{id}, {}});
    v.outputs["in"].push_back(group);
  }
}

TEST(UpsamplingHandler, TwoGroupsShareOneLoadOfTheTables) {
  UpRig rig;
  CompileVisitor v = rig.Visitor(1);
  Produce(v, {{7}, {9}});
  v.Compile(rig.UpRecord());

  const std::vector<InstructionVariant> program = rig.Program();
  ASSERT_EQ(program.size(), 3u);
  const auto& load = std::get<LoadWeight>(program[0]);
  // 16 + 32 entries of 8 bytes in rows of 16: 24 rows, the column table from row 8 on.
  EXPECT_EQ(load.buff_addr, 3000);
  EXPECT_EQ(load.count, 24);
  EXPECT_EQ(load.batch_index, 1);
  const std::vector<StructuredOutput>& records = v.outputs.at("up");
  ASSERT_EQ(records.size(), 2u);
  for (int32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& up = std::get<Upsampling>(program[1 + k]);
    EXPECT_EQ(up.param_buf, load.dest);
    EXPECT_EQ(up.in_buf, DBuf{k == 0 ? 7 : 9});
    EXPECT_EQ(up.oH, 8);
    EXPECT_EQ(up.oW, 16);
    EXPECT_EQ(up.up_aux0, 4);  // the input tile's height
    EXPECT_EQ(up.in_stride, 8);
    EXPECT_EQ(up.dim_start_h, 8);
    EXPECT_EQ(up.dim_start_w, 0);
    EXPECT_EQ(up.dim_off_h, 4);
    EXPECT_EQ(up.dim_off_w, 0);
    EXPECT_EQ(up.up_aux1, 8);  // the column table's first row
    EXPECT_TRUE(up.signed_input);
    EXPECT_TRUE(up.duplicates.empty());
    EXPECT_EQ(up.batch_index, 1);
    EXPECT_EQ(up.loc.tensor.id, "up");
    EXPECT_TRUE(up.loc.deps.op.is<ir::Upsampling>());
    EXPECT_EQ(up.loc.b, 1);
    EXPECT_EQ(up.loc.pane, k);
    EXPECT_EQ(up.loc.off_y, 0);
    EXPECT_EQ(up.loc.off_x, 0);
    ASSERT_EQ(records[k].outs.size(), 1u);
    EXPECT_EQ(records[k].outs[0].buf, buffer::BufferVariant(up.dest));
    EXPECT_TRUE(records[k].outs[0].dep.op.is<ir::Upsampling>());
    EXPECT_TRUE(records[k].tile_maps.empty());
    EXPECT_EQ(records[k].oh, 0);
    EXPECT_EQ(records[k].ow, 0);
  }
}

// A concatenation of the graph input and its pooling: the input's part is held on the wider
// tile the pooling's halo asked for, so its rows are longer and start earlier than the
// upsampling's input tile. Each piece is read at its place inside the tile its buffer holds; a
// piece whose buffer holds the input tile alone (or does not cover it) is read as the input tile.
TEST(UpsamplingHandler, ReadsEachPieceAtItsPlaceInTheTileItsBufferHolds) {
  struct Case {
    const char* name;
    Tile held;  // the piece's record's output tile
    int32_t rows, stride, off_h, off_w;
  };
  const Case cases[] = {
      {"the input tile", Tile(0, 4, 7, 7), 4, 8, 4, 0},
      {"a halo row above and below, a column to the right", Tile(0, 3, 8, 8), 6, 9, 3, 0},
      {"a halo column to the right", Tile(0, 4, 8, 7), 4, 9, 4, 0},
      {"a halo row above", Tile(0, 3, 7, 7), 5, 8, 3, 0},
      {"a tile that does not cover the input tile", Tile(1, 4, 7, 7), 4, 8, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpRig rig;
    CompileVisitor v = rig.Visitor();
    v.outputs["in"].push_back(test::PartsHeldApart(c.held));
    v.Compile(rig.UpRecord());
    const std::vector<Upsampling> ups = OfKind<Upsampling>(rig.code);
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].in_buf, DBuf{7});
    EXPECT_EQ(ups[0].up_aux0, c.rows);
    EXPECT_EQ(ups[0].in_stride, c.stride);
    EXPECT_EQ(ups[0].dim_off_h, c.off_h);
    EXPECT_EQ(ups[0].dim_off_w, c.off_w);
    // The output tile is the one asked for, whatever the piece holds.
    EXPECT_EQ(ups[0].oH, 8);
    EXPECT_EQ(ups[0].oW, 16);
    EXPECT_EQ(ups[0].dim_start_h, 8);
    EXPECT_EQ(ups[0].dim_start_w, 0);
    // The other part of the concatenation, held on the input tile.
    EXPECT_EQ(ups[1].in_buf, DBuf{9});
    EXPECT_EQ(ups[1].up_aux0, 4);
    EXPECT_EQ(ups[1].in_stride, 8);
    EXPECT_EQ(ups[1].dim_off_h, 4);
    EXPECT_EQ(ups[1].dim_off_w, 0);
  }
}

TEST(UpsamplingHandler, InputTypeGivesTheSign) {
  for (const ir::DataType type : {ir::DataType::Int8, ir::DataType::UInt8}) {
    SCOPED_TRACE(static_cast<int>(type));
    UpRig rig(type);
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}});
    v.Compile(rig.UpRecord());
    EXPECT_EQ(OfKind<Upsampling>(rig.code).at(0).signed_input, type == ir::DataType::Int8);
  }
}

// The tables' load of a later tile and an Upsampling equal to an earlier one are cache hits:
// nothing is appended, the earlier destination is recorded, and the ids are spent.
TEST(UpsamplingHandler, RepeatedTileIsReused) {
  UpRig rig;
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}, {9}});
  v.Compile(rig.UpRecord());
  const instructions::IdGen before = *rig.code.id_gen;
  v.Compile(rig.UpRecord());

  EXPECT_EQ(rig.code.program_order.size(), 3u);
  const std::vector<StructuredOutput>& records = v.outputs.at("up");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].outs.at(0).buf, records[0].outs.at(0).buf);
  EXPECT_EQ(records[3].outs.at(0).buf, records[1].outs.at(0).buf);
  EXPECT_EQ(rig.code.id_gen->instr_counter, before.instr_counter + 3);
  EXPECT_EQ(rig.code.id_gen->data_counter, before.data_counter + 2);
}

TEST(UpsamplingHandler, ProducerFailures) {
  {
    UpRig rig;
    CompileVisitor v = rig.Visitor();
    EXPECT_THROW(v.Compile(rig.UpRecord()), std::out_of_range);
  }
  UpRig rig;
  CompileVisitor v = rig.Visitor();
  v.outputs["in"] = {StructuredOutput{{Output{ABuf{4}, {}}}, {}, 0, 0}};
  EXPECT_THROW(v.Compile(rig.UpRecord()), std::bad_variant_access);
}

}  // namespace
}  // namespace nyra::compile
