// The residual activation handlers of both generations: the parameter block's sections, one
// activation per accumulator sub-tile reading the residual tile of its channel group, the
// merge with the small accumulator memory, and the failures of the producer lookups.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "activation_rig.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::BufferVariant;
using buffer::DBuf;
using instructions::ActResidual;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using nyra::test::FusedInt8GraphBuilder;
using parameter::ActResidualOrvik1Parameter;
using parameter::ActResidualParameter;
using test::AccGroup;
using test::BatchInput;
using test::OfKind;
using test::SmallAccMem;
using test::SubTile;
using test::VisitorRig;

// Compiles an activation that adds a second input, and checks how its instructions combine three
// sources: the accumulator records of "conv", the residual records of "in" and the node's
// parameter block. Produce writes both record lists into v.outputs, then Compile runs on
// ResRecord, whose input_offsets tell where the residual window starts. Group g of one list is
// paired with group g of the other by position, so the residual list must not be the shorter one.
// The lookup tests break one link of this chain at a time.
constexpr int32_t kLanes = 16;
constexpr uint64_t kOffset = 2000;
// All sections present: 4 rows at b0, 8 for act0 and 5 each for req0, req1, req2 and leaky, so 12
// + 20 = 32.
constexpr int32_t kGroupSize = 512;  // 32 rows of 16 one-byte weights
// Set for "in" in ResRecord and expected again in i1_off. Being non-zero, it cannot be mistaken
// for the offset 0 of "conv".
constexpr int32_t kResidualOffset = 37;

// "in" {1, 32, 12, 12} -> "conv"; "res" adds "in" to the convolution's result.
ir::InternalGraph ConvResidual(ir::DataType type = ir::DataType::Int8,
                               bool add_before_act = false) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 2 * kLanes, 12, 12);
  b.Residual("res", b.Conv("conv", in, 2 * kLanes, 3), in);
  ir::ActResidual* res = b.graph().operators.back().get<ir::ActResidual>();
  res->output.type = type;
  res->add_before_act = add_before_act;
  b.Output({res->output});
  return b.graph();
}

// These parameters have no has_bias or has_req flags: act and leaky are the two sections a block
// can lack, which gives the four section cases below.
ActResidualParameter Param(bool act = true, bool leaky = true) {
  return ActResidualParameter{.offset = kOffset,
                              .act_type = 5,
                              .input0_zp = 1,
                              .output0_zp = 2,
                              .input1_zp = 3,
                              .output1_zp = 4,
                              .input2_zp = 5,
                              .output2_zp = 6,
                              .group_size = kGroupSize,
                              .has_act = act,
                              .has_leaky = leaky};
}

// The four 2 x 3 sub-tiles of a 4 x 6 output tile.
std::vector<TileMap> FourSubTiles() {
  // The order is left to right, then top to bottom, with columns 0 and 3 and rows 0 and 2. The
  // last argument is the stride of the 6-column output tile, so the sub-tile at row 2, column 3
  // gets osub_off 2 * 6 + 3 = 15.
  return {SubTile(0, 0, 3, 2, 6), SubTile(3, 0, 3, 2, 6), SubTile(0, 2, 3, 2, 6),
          SubTile(3, 2, 3, 2, 6)};
}

// The residual tile of group g: data buffer 41 + g, ten rows and ten columns, and a second
// tile the handler must not read.
StructuredOutput ResidualGroup(int64_t g) {
  StructuredOutput group;
  Dependencies dep;
  // Inclusive bounds: columns 2 to 11 and rows 4 to 13 are ten each. They become i1w and i1h, so
  // the handler takes the residual's size from the producer's record and not from the activation's
  // tile.
  dep.otile = Tile(2, 4, 11, 13);
  group.outs.push_back(Output{DBuf{41 + g}, dep});
  group.outs.push_back(Output{DBuf{99}, {}});
  return group;
}

struct ResidualRig : VisitorRig {
  explicit ResidualRig(ir::InternalGraph g = ConvResidual()) : VisitorRig(std::move(g)) {
    sub.params["res"] = Param();
  }

  // An output tile of 4 rows and 6 columns whose residual window starts 37 elements into the
  // residual buffer.
  Dependencies ResRecord() const {
    Dependencies d = Record("res", Tile(4, 6, 9, 9), Tile(4, 6, 9, 9));
    // Offsets are keyed by the producing node's name, and Compile throws std::out_of_range if the
    // entry for "in" is missing.
    d.input_offsets = {{"conv", 0}, {"in", kResidualOffset}};
    return d;
  }

  // The accumulator records of both groups and the residual records.
  void Produce(CompileVisitor& v, const std::vector<TileMap>& maps) const {
    std::vector<int64_t> first;
    std::vector<int64_t> second;
    // Sub-tile i gets accumulator buffer 21 + i in group 0 and 31 + i in group 1, which keeps the
    // groups apart for up to ten maps. The residual buffers 41 and 42 are data buffers, a
    // different type.
    for (size_t i = 0; i < maps.size(); ++i) {
      first.push_back(21 + static_cast<int64_t>(i));
      second.push_back(31 + static_cast<int64_t>(i));
    }
    v.outputs["conv"] = {AccGroup(first, maps, 4, 6), AccGroup(second, maps, 4, 6)};
    v.outputs["in"] = {ResidualGroup(0), ResidualGroup(1)};
  }
};

TEST(ActResidualHandler, FourSubTilesReadTheResidualTileOfTheirGroup) {
  ResidualRig rig;
  rig.ccfg = SmallAccMem(2, 3);
  CompileVisitor v = rig.Visitor(1);
  rig.Produce(v, FourSubTiles());
  v.Compile(rig.ResRecord());

  const std::vector<InstructionVariant> program = rig.Program();
  ASSERT_EQ(program.size(), 12u);
  for (size_t g = 0; g < 2; ++g) {
    EXPECT_TRUE(std::holds_alternative<LoadWeight>(program[g * 6]));
    for (size_t i = 1; i <= 4; ++i) {
      EXPECT_TRUE(std::holds_alternative<ActResidual>(program[g * 6 + i]));
    }
    EXPECT_TRUE(std::holds_alternative<MergeSubTiles>(program[g * 6 + 5]));
  }
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  const std::vector<ActResidual> acts = OfKind<ActResidual>(rig.code);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  EXPECT_EQ(loads[0].buff_addr, 2000);
  EXPECT_EQ(loads[1].buff_addr, 2000 + kGroupSize);
  const std::vector<TileMap> maps = FourSubTiles();
  // The sub-tile at row 2, column 3 lies 2 x 10 + 3 elements into the 10-wide residual tile.
  const int32_t res_in_sub_off[] = {0, 3, 20, 23};
  // The same sub-tile has two offsets because the two tiles differ in width: row 2, column 3 is 2
  // * 6 + 3 = 15 in the 6-wide output and 23 in the residual.
  const int32_t osub_off[] = {0, 3, 12, 15};
  const std::vector<StructuredOutput>& records = v.outputs.at("res");
  ASSERT_EQ(records.size(), 2u);
  for (size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(loads[g].count, 32);
    std::vector<BufferVariant> dests;
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const ActResidual& a = acts[g * 4 + i];
      EXPECT_EQ(a.param_buf, loads[g].dest);
      EXPECT_EQ(a.i0_buf, ABuf{static_cast<int64_t>((g == 0 ? 21 : 31) + i)});
      // One residual buffer serves all four sub-tiles of a group, 41 for group 0 and 42 for group
      // 1. DBuf 99, the second tile of the residual record, must not turn up.
      EXPECT_EQ(a.i1_buf, DBuf{static_cast<int64_t>(41 + g)});
      EXPECT_EQ(a.i0h, 2);
      EXPECT_EQ(a.i0w, 3);
      EXPECT_EQ(a.out_stride, 6);
      EXPECT_EQ(a.osub_off, osub_off[i]);
      EXPECT_EQ(a.batch_index, 1);
      EXPECT_TRUE(a.duplicates.empty());
      EXPECT_EQ(a.loc.tensor.id, "res");
      EXPECT_TRUE(a.loc.deps.op.is<ir::ActResidual>());
      EXPECT_EQ(a.loc.b, 1);
      EXPECT_EQ(a.loc.pane, static_cast<int32_t>(g));
      EXPECT_EQ(a.loc.off_y, maps[i].y);
      EXPECT_EQ(a.loc.off_x, maps[i].x);
      const auto& impl = std::get<ActResidual::ActResidualImpl>(a.impl);
      EXPECT_EQ(impl.i1h, 10);
      EXPECT_EQ(impl.i1w, 10);
      EXPECT_EQ(impl.activationType, 5);
      EXPECT_EQ(impl.i0zp, 1);
      EXPECT_EQ(impl.o0zp, 2);
      EXPECT_EQ(impl.i1zp, 3);
      EXPECT_EQ(impl.o1zp, 4);
      EXPECT_EQ(impl.i2zp, 5);
      EXPECT_EQ(impl.o2zp, 6);
      // The window's start stays 37 for all sub-tiles. A sub-tile's own distance into the residual
      // tile is kept apart in res_in_sub_off and not added in.
      EXPECT_EQ(impl.i1_off, kResidualOffset);
      EXPECT_EQ(impl.res_in_sub_off, res_in_sub_off[i]);
      EXPECT_TRUE(impl.signed_output);
      EXPECT_FALSE(impl.pattern_sel);
      dests.push_back(a.dest);
    }
    EXPECT_EQ(merges[g].inputs, dests);
    EXPECT_EQ(merges[g].oH, 4);
    EXPECT_EQ(merges[g].oW, 6);
    ASSERT_EQ(records[g].outs.size(), 1u);
    EXPECT_EQ(records[g].outs[0].buf, merges[g].dest);
    EXPECT_TRUE(records[g].tile_maps.empty());
    EXPECT_EQ(records[g].oh, 0);
    EXPECT_EQ(records[g].ow, 0);
  }
  // The residual records are read, not changed.
  EXPECT_EQ(v.outputs.at("in").size(), 2u);
}

TEST(ActResidualHandler, OneSubTileIsRecordedWithoutMerge) {
  ResidualRig rig;
  CompileVisitor v = rig.Visitor();
  // A single sub-tile as large as the output tile, 6 columns by 4 rows, works with the default
  // configuration, as there is nothing to merge.
  rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
  v.Compile(rig.ResRecord());

  const std::vector<ActResidual> acts = OfKind<ActResidual>(rig.code);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_TRUE(OfKind<MergeSubTiles>(rig.code).empty());
  const std::vector<StructuredOutput>& records = v.outputs.at("res");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outs.at(0).buf, acts[0].dest);
  EXPECT_EQ(records[1].outs.at(0).buf, acts[1].dest);
  EXPECT_EQ(std::get<ActResidual::ActResidualImpl>(acts[0].impl).res_in_sub_off, 0);
  EXPECT_EQ(acts[0].osub_off, 0);
}

TEST(ActResidualHandler, NodeFlagsAndOutputType) {
  struct Case {
    ir::DataType type;
    bool add_before_act;
  };
  // In both cases signed_output and pattern_sel are expected to be opposite, so the test would
  // fail if the handler drew either one from the other's source.
  for (const Case c : {Case{ir::DataType::Int8, false}, Case{ir::DataType::UInt8, true}}) {
    SCOPED_TRACE(c.add_before_act);
    ResidualRig rig(ConvResidual(c.type, c.add_before_act));
    CompileVisitor v = rig.Visitor();
    rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
    v.Compile(rig.ResRecord());
    // A copy: OfKind returns its instructions by value.
    const auto impl = std::get<ActResidual::ActResidualImpl>(OfKind<ActResidual>(rig.code)[0].impl);
    EXPECT_EQ(impl.signed_output, c.type == ir::DataType::Int8);
    EXPECT_EQ(impl.pattern_sel, c.add_before_act);
  }
}

// Row offsets from the block's start, with -1 for an absent section. b0 sits at 0 in all cases and
// so has no field.
struct SectionCase {
  const char* name;
  bool act, leaky;
  int32_t act0_off, req0_off, req1_off, req2_off, leaky_off, rows;
};

class ActResidualSections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ActResidualSections, OffsetsAndRowCount) {
  const SectionCase& c = GetParam();
  ResidualRig rig;
  rig.sub.params["res"] = Param(c.act, c.leaky);
  CompileVisitor v = rig.Visitor();
  rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
  v.Compile(rig.ResRecord());

  EXPECT_EQ(OfKind<LoadWeight>(rig.code).at(0).count, c.rows);
  // A copy: OfKind returns its instructions by value.
  const auto impl =
      std::get<ActResidual::ActResidualImpl>(OfKind<ActResidual>(rig.code).at(0).impl);
  EXPECT_EQ(impl.b0_off, 0);
  EXPECT_EQ(impl.act0_off, c.act0_off);
  EXPECT_EQ(impl.req0_off, c.req0_off);
  EXPECT_EQ(impl.req1_off, c.req1_off);
  EXPECT_EQ(impl.req2_off, c.req2_off);
  EXPECT_EQ(impl.leaky_offset, c.leaky_off);
}

// Leaky: without act, req0 moves up to 4, then req1 is at 4 + 5 = 9, req2 at 14, leaky at 19, and
// the load has 19 + 5 = 24 rows.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ActResidualSections,
    ::testing::Values(SectionCase{"ActLeaky", true, true, 4, 12, 17, 22, 27, 32},
                      SectionCase{"Act", true, false, 4, 12, 17, 22, -1, 27},
                      SectionCase{"Leaky", false, true, -1, 4, 9, 14, 19, 24},
                      SectionCase{"Neither", false, false, -1, 4, 9, 14, -1, 19}),
    [](const auto& info) { return std::string(info.param.name); });

// One req section fewer than above, hence 27 rows for the full block instead of 32.
struct Orvik1SectionCase {
  const char* name;
  bool act, leaky;
  int32_t act0_off, req0_off, req1_off, leaky_off, rows;
};

class ActResidualOrvik1Sections : public ::testing::TestWithParam<Orvik1SectionCase> {};

TEST_P(ActResidualOrvik1Sections, OffsetsAndRowCountOfTheFirstGenerationRecord) {
  const Orvik1SectionCase& c = GetParam();
  ResidualRig rig(ConvResidual(ir::DataType::Int8, true));
  rig.sub.params["res"] = ActResidualOrvik1Parameter{.offset = kOffset,
                                                     .act_type = 4,
                                                     .input0_zp = 1,
                                                     .output_zp = 2,
                                                     .input1_zp = 3,
                                                     .input2_zp = 4,
                                                     .group_size = kGroupSize,
                                                     .has_act = c.act,
                                                     .has_leaky = c.leaky};
  CompileVisitorOrvik1 v(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.emitter,
                         rig.sub.input_offsets, rig.sub.output_offsets, 1, rig.weight_copy_next, 0,
                         rig.sub.relations);
  rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
  CompileVisitor& base = v;
  base.Compile(rig.ResRecord());

  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].count, c.rows);
  // 2000 + 512 = 2512 in all four cases: the step is group_size, even when a load has just 14
  // rows.
  EXPECT_EQ(loads[1].buff_addr, 2000 + kGroupSize);
  const std::vector<ActResidual> acts = OfKind<ActResidual>(rig.code);
  ASSERT_EQ(acts.size(), 2u);
  for (size_t g = 0; g < 2; ++g) {
    const auto& impl = std::get<ActResidual::ActResidualOrvik1Impl>(acts[g].impl);
    EXPECT_EQ(acts[g].i1_buf, DBuf{static_cast<int64_t>(41 + g)});
    EXPECT_EQ(impl.i1h, 10);
    EXPECT_EQ(impl.i1w, 10);
    EXPECT_EQ(impl.activationType, 4);
    // The record's first five integers, in order.
    EXPECT_EQ(impl.i0zp, 1);
    EXPECT_EQ(impl.o0zp, 2);
    EXPECT_EQ(impl.i1zp, 3);
    // o1zp receives input2_zp, as this generation's parameter has a single output_zp. Matching the
    // fields by name would put the value in the wrong place.
    EXPECT_EQ(impl.o1zp, 4);
    EXPECT_EQ(impl.i1_off, kResidualOffset);
    EXPECT_TRUE(impl.signed_output);
    EXPECT_TRUE(impl.pattern_sel);
    EXPECT_EQ(impl.b0_off, 0);
    EXPECT_EQ(impl.act0_off, c.act0_off);
    EXPECT_EQ(impl.req0_off, c.req0_off);
    EXPECT_EQ(impl.req1_off, c.req1_off);
    EXPECT_EQ(impl.leaky_offset, c.leaky_off);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ActResidualOrvik1Sections,
    ::testing::Values(Orvik1SectionCase{"ActLeaky", true, true, 4, 12, 17, 22, 27},
                      Orvik1SectionCase{"Act", true, false, 4, 12, 17, -1, 22},
                      Orvik1SectionCase{"Leaky", false, true, -1, 4, 9, 14, 19},
                      Orvik1SectionCase{"Neither", false, false, -1, 4, 9, -1, 14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActResidualHandler, EmptyAccumulatorListEmitsNothingButNeedsBothLists) {
  ResidualRig rig;
  CompileVisitor v = rig.Visitor();
  // An empty list differs from a missing one: "conv" is found here, and the throw comes from the
  // lookup of "in", which is made even though there is no group to read from it.
  v.outputs["conv"] = {};
  EXPECT_THROW(v.Compile(rig.ResRecord()), std::out_of_range);  // no residual records

  // The same visitor goes on after the throw, so the empty program below also shows that the
  // failed attempt emitted nothing.
  v.outputs["in"] = {};
  v.Compile(rig.ResRecord());
  EXPECT_TRUE(rig.code.program_order.empty());
  // With no group there is no record, and no empty entry for "res" is created either, so a lookup
  // of it with at would throw.
  EXPECT_FALSE(v.outputs.contains("res"));
}

TEST(ActResidualHandler, FailuresOfTheResidualLookups) {
  // spoil breaks one lookup in otherwise complete input. A plain function pointer is enough
  // because the lambdas capture nothing.
  struct Case {
    const char* name;
    void (*spoil)(CompileVisitor&, Dependencies&);
  };
  // The first two cases damage group 1 and leave group 0 whole, so a handler that looked just at
  // the first residual group would miss them.
  const Case cases[] = {
      {"fewer residual groups",
       [](CompileVisitor& v, Dependencies&) { v.outputs["in"].pop_back(); }},
      {"residual group without tiles",
       [](CompileVisitor& v, Dependencies&) { v.outputs["in"][1].outs.clear(); }},
      {"no residual offset", [](CompileVisitor&, Dependencies& d) { d.input_offsets.erase("in"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidualRig rig;
    CompileVisitor v = rig.Visitor();
    rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
    Dependencies d = rig.ResRecord();
    c.spoil(v, d);
    EXPECT_THROW(v.Compile(d), std::out_of_range);
  }

  ResidualRig rig;
  CompileVisitor v = rig.Visitor();
  rig.Produce(v, {SubTile(0, 0, 6, 4, 6)});
  // The residual must be a data buffer. With an accumulator buffer the lookups succeed and taking
  // out the DBuf fails, hence std::bad_variant_access and not std::out_of_range.
  v.outputs["in"][0].outs[0].buf = ABuf{3};
  EXPECT_THROW(v.Compile(rig.ResRecord()), std::bad_variant_access);
}

TEST(ActResidualHandler, SeveralSubTilesNeedTheSmallAccumulatorMemory) {
  ResidualRig rig;
  CompileVisitor v = rig.Visitor();
  rig.Produce(v, FourSubTiles());
  try {
    v.Compile(rig.ResRecord());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Activation 'res': the accumulator record of channel group 0 holds 4 sub-tiles, "
                 "which only use_small_acc_mem can merge: without it, max_acc_tile_height and "
                 "max_acc_tile_width must cover the output tile");
  }
  // The check on the number of sub-tiles comes before the first weight load, so the program stays
  // empty.
  EXPECT_TRUE(rig.code.program_order.empty());
}

}  // namespace
}  // namespace nyra::compile
