// The regular activation handlers of both generations: the parameter block's sections, one
// weight load per channel group, one activation per accumulator sub-tile, the merge of the
// sub-tiles with the small accumulator memory, and the records they leave.
#include <algorithm>
#include <cstdint>
#include <map>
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
using instructions::ActRegular;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using nyra::test::FusedInt8GraphBuilder;
using parameter::ActRegularOrvik1Parameter;
using parameter::ActRegularParameter;
using test::AccGroup;
using test::BatchInput;
using test::OfKind;
using test::SmallAccMem;
using test::SubTile;
using test::ThreeRows;
using test::VisitorRig;

// Feeds hand-made accumulator records to the visitor's Compile for one activation node and checks
// the instructions, ids and output records that come back. A test sets up the rig's configuration
// and parameter block, makes a visitor, puts the producer's records into v.outputs["conv"] and
// compiles the record of "act". The convolution itself is not compiled, so buffer numbers such as
// 21 or 31 are free choices that input_buf has to repeat. State lasts across Compile calls on one
// rig and visitor: rig.code keeps instructions and id counters, v.outputs the records, and the
// reuse tests depend on that.
constexpr int32_t kLanes = 16;
constexpr uint64_t kOffset = 1000;
// With every section present the block has 4 bias rows, 8 act rows and 5 each for req0, req1 and
// leaky: 4 + 8 + 5 + 5 + 5 = 27, and 27 * 16 = 432 bytes.
constexpr int32_t kGroupSize = 432;  // 27 rows of 16 one-byte weights

// "in" {1, 32, 12, 12} -> "conv" -> "act" (of `type`) -> graph output.
ir::InternalGraph ConvAct(ir::DataType type = ir::DataType::Int8) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 2 * kLanes, 12, 12);
  b.Act("act", b.Conv("conv", in, 2 * kLanes, 3));
  // The activation was added last, so it is the back operator. Its type has to be set before
  // Output takes a copy of the tensor, or the graph output would keep the builder's type.
  ir::ActRegular* act = b.graph().operators.back().get<ir::ActRegular>();
  act->output.type = type;
  b.Output({act->output});
  return b.graph();
}

// The act_type and the four _zp values all differ, so an expectation fails if two of them are
// exchanged on the way into the instruction.
ActRegularParameter Param(bool act = true, bool leaky = true) {
  return ActRegularParameter{.offset = kOffset,
                             .act_type = 3,
                             .input0_zp = 11,
                             .output0_zp = 12,
                             .input1_zp = 13,
                             .output1_zp = 14,
                             .group_size = kGroupSize,
                             .has_bias = true,
                             .has_act = act,
                             .has_req0 = true,
                             .has_req1 = true,
                             .has_leaky = leaky};
}

// The activation's record: an output tile of 6 rows and 4 columns at column 4, row 6.
Dependencies ActRecord(const VisitorRig& rig) {
  // Tile bounds are inclusive, in the order left, top, right, bottom: columns 4 to 7 are 4 columns
  // and rows 6 to 11 are 6 rows.
  return rig.Record("act", Tile(4, 6, 7, 11), Tile(4, 6, 7, 11));
}

struct ActRig : VisitorRig {
  explicit ActRig(ir::DataType type = ir::DataType::Int8) : VisitorRig(ConvAct(type)) {
    sub.params["act"] = Param();
  }
};

TEST(ActRegularHandler, ThreeSubTilesPerGroupMergeWithTheSmallAccumulatorMemory) {
  ActRig rig;
  rig.ccfg = SmallAccMem();
  // Batch 1 instead of 0, so that batch_index and loc.b below cannot pass on a zero default.
  CompileVisitor v = rig.Visitor(1);
  v.outputs["conv"] = {AccGroup({21, 22, 23}, ThreeRows(), 6, 4),
                       AccGroup({31, 32, 33}, ThreeRows(), 6, 4)};
  v.Compile(ActRecord(rig));

  // Per group the block's load, the sub-tiles' activations, their merge.
  const std::vector<InstructionVariant> program = rig.Program();
  // Two groups of 1 load + 3 activations + 1 merge, so group g starts at program[g * 5]. The
  // ASSERT keeps the indexing below within the program.
  ASSERT_EQ(program.size(), 10u);
  for (size_t g = 0; g < 2; ++g) {
    EXPECT_TRUE(std::holds_alternative<LoadWeight>(program[g * 5]));
    for (size_t i = 1; i <= 3; ++i)
      EXPECT_TRUE(std::holds_alternative<ActRegular>(program[g * 5 + i]));
    EXPECT_TRUE(std::holds_alternative<MergeSubTiles>(program[g * 5 + 4]));
  }
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  // Group 1's block follows group 0's.
  EXPECT_EQ(loads[0].buff_addr, 1000);
  EXPECT_EQ(loads[1].buff_addr, 1000 + kGroupSize);
  const std::vector<TileMap> maps = ThreeRows();
  const std::vector<StructuredOutput>& records = v.outputs.at("act");
  ASSERT_EQ(records.size(), 2u);
  for (size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(loads[g].count, 27);
    EXPECT_EQ(loads[g].batch_index, 1);
    std::vector<BufferVariant> dests;
    for (size_t i = 0; i < 3; ++i) {
      const ActRegular& a = acts[g * 3 + i];
      SCOPED_TRACE(i);
      EXPECT_EQ(a.param_buf, loads[g].dest);
      EXPECT_EQ(a.input_buf, ABuf{static_cast<int64_t>(g == 0 ? 21 + i : 31 + i)});
      EXPECT_EQ(a.height, 2);
      EXPECT_EQ(a.width, 4);
      EXPECT_EQ(a.out_stride, 4);
      EXPECT_EQ(a.osub_off, maps[i].osub_off);
      EXPECT_EQ(a.batch_index, 1);
      EXPECT_EQ(a.id2, instructions::InstrId{});
      EXPECT_TRUE(a.duplicates.empty());
      EXPECT_EQ(a.loc.instr_id, 0);
      EXPECT_EQ(a.loc.tensor.id, "act");
      EXPECT_TRUE(a.loc.deps.op.is<ir::ActRegular>());
      EXPECT_EQ(a.loc.b, 1);
      EXPECT_EQ(a.loc.pane, static_cast<int32_t>(g));
      // The location is relative to the output tile: it repeats the map's y and does not add row
      // 6, where the tile starts.
      EXPECT_EQ(a.loc.off_y, maps[i].y);
      EXPECT_EQ(a.loc.off_x, 0);
      const auto& impl = std::get<ActRegular::ActRegularImpl>(a.impl);
      EXPECT_EQ(impl.activationType, 3);
      EXPECT_EQ(impl.input0_zp, 11);
      EXPECT_EQ(impl.output0_zp, 12);
      EXPECT_EQ(impl.input1_zp, 13);
      EXPECT_EQ(impl.output1_zp, 14);
      EXPECT_TRUE(impl.signed_output);
      dests.push_back(a.dest);
    }
    // Ids: weight load, activation; the repeated loads of the block are cache hits whose ids
    // are spent all the same.
    EXPECT_EQ(acts[g * 3].id.value, loads[g].id.value + 1);
    // With n as the load's id, the first activation has n + 1, the cache hit of the second load
    // takes n + 2 and the second activation gets n + 3.
    EXPECT_EQ(acts[g * 3 + 1].id.value, acts[g * 3].id.value + 2);
    EXPECT_EQ(merges[g].id.value, acts[g * 3 + 2].id.value + 1);
    // Order counts: the merge lists its inputs in the order of the record's sub-tiles.
    EXPECT_EQ(merges[g].inputs, dests);
    EXPECT_EQ(merges[g].oH, 6);
    EXPECT_EQ(merges[g].oW, 4);
    EXPECT_EQ(merges[g].batch_index, 1);
    ASSERT_EQ(records[g].outs.size(), 1u);
    EXPECT_EQ(records[g].outs[0].buf, merges[g].dest);
    EXPECT_TRUE(records[g].outs[0].dep.op.is<ir::ActRegular>());
    // The merged result is one whole tile, so the record carries no sub-tile maps and leaves oh
    // and ow at zero, unlike the accumulator records it came from.
    EXPECT_TRUE(records[g].tile_maps.empty());
    EXPECT_EQ(records[g].oh, 0);
    EXPECT_EQ(records[g].ow, 0);
  }
}

TEST(ActRegularHandler, OneSubTileIsRecordedWithoutMerge) {
  ActRig rig;
  CompileVisitor v = rig.Visitor();
  // One record means one group is compiled although the graph has 32 channels: the handler goes by
  // the producer's records, not by the tensor's shape.
  v.outputs["conv"] = {AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4)};
  v.Compile(ActRecord(rig));

  ASSERT_EQ(rig.code.program_order.size(), 2u);
  const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].height, 6);
  EXPECT_EQ(acts[0].osub_off, 0);
  ASSERT_EQ(v.outputs.at("act").size(), 1u);
  EXPECT_EQ(v.outputs.at("act")[0].outs.at(0).buf, acts[0].dest);
}

TEST(ActRegularHandler, OutputTypeGivesTheSign) {
  for (const ir::DataType type : {ir::DataType::Int8, ir::DataType::UInt8}) {
    SCOPED_TRACE(static_cast<int>(type));
    // A fresh rig per type, so that at(0) below is this pass's activation and not the Int8 one.
    ActRig rig(type);
    CompileVisitor v = rig.Visitor();
    v.outputs["conv"] = {AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4)};
    v.Compile(ActRecord(rig));
    const ActRegular act = OfKind<ActRegular>(rig.code).at(0);
    EXPECT_EQ(std::get<ActRegular::ActRegularImpl>(act.impl).signed_output,
              type == ir::DataType::Int8);
  }
}

// A sub-tile activated before with the same block and geometry is a cache hit: nothing is
// appended, the earlier result is recorded, and one data buffer and two ids are spent.
TEST(ActRegularHandler, RepeatedSubTileIsReused) {
  ActRig rig;
  CompileVisitor v = rig.Visitor();
  v.outputs["conv"] = {AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4)};
  v.Compile(ActRecord(rig));
  const instructions::IdGen before = *rig.code.id_gen;
  v.Compile(ActRecord(rig));

  EXPECT_EQ(rig.code.program_order.size(), 2u);
  const std::vector<StructuredOutput>& records = v.outputs.at("act");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].outs.at(0).buf, records[0].outs.at(0).buf);
  // The load and the activation each spend an id although both are hits. The weight counter moves
  // by one in the same way, for a buffer number that the hit leaves unused.
  EXPECT_EQ(rig.code.id_gen->instr_counter, before.instr_counter + 2);
  EXPECT_EQ(rig.code.id_gen->data_counter, before.data_counter + 1);
  EXPECT_EQ(rig.code.id_gen->weight_counter, before.weight_counter + 1);
}

// Two tiles of one node in a subgraph (the whole tile for a network output, fewer rows for a
// reader) have equal sub-tiles where they agree, but each sub-tile lies inside the buffer of its
// merge: no data buffer is taken by two merges, and every merge input is an activation's
// result. Only a whole repeated merge is a hit.
TEST(ActRegularHandler, MergesOfTwoTilesTakeSubTilesOfTheirOwn) {
  const std::vector<TileMap> two_rows = {SubTile(0, 0, 4, 2, 4), SubTile(0, 2, 4, 2, 4)};
  struct Case {
    const char* name;
    StructuredOutput first;
    StructuredOutput second;
    size_t activations;
    size_t merges;
  };
  // Tiles of 3 and 2 sub-tiles give 3 + 2 = 5 activations even where buffers 21 and 22 occur in
  // both. The exact repeat alone stays at 3 and 1, as its second pass is all hits.
  const Case cases[] = {
      {"a shorter tile with the first sub-tiles of the other",
       AccGroup({21, 22, 23}, ThreeRows(), 6, 4), AccGroup({21, 22}, two_rows, 4, 4), 5, 2},
      {"a taller tile with the sub-tiles of the other", AccGroup({21, 22}, two_rows, 4, 4),
       AccGroup({21, 22, 24}, ThreeRows(), 6, 4), 5, 2},
      {"the same tile again", AccGroup({21, 22, 23}, ThreeRows(), 6, 4),
       AccGroup({21, 22, 23}, ThreeRows(), 6, 4), 3, 1},
      {"tiles of other accumulators", AccGroup({21, 22, 23}, ThreeRows(), 6, 4),
       AccGroup({41, 42}, two_rows, 4, 4), 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActRig rig;
    rig.ccfg = SmallAccMem();
    CompileVisitor v = rig.Visitor();
    v.outputs["conv"] = {c.first};
    v.Compile(ActRecord(rig));
    // Replaces the producer's records, while those of "act" pile up, one per pass.
    v.outputs["conv"] = {c.second};
    v.Compile(ActRecord(rig));

    const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
    const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
    EXPECT_EQ(acts.size(), c.activations);
    ASSERT_EQ(merges.size(), c.merges);
    // Counts how many merges list each buffer. The count has to be 1, because a sub-tile lies
    // inside its merge's buffer and cannot lie in two.
    std::map<BufferVariant, int> takers;
    for (const MergeSubTiles& m : merges) {
      for (const BufferVariant& input : m.inputs) ++takers[input];
    }
    for (const auto& [input, count] : takers) {
      EXPECT_EQ(count, 1) << "a sub-tile taken by " << count << " merges";
      EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [&](const ActRegular& a) {
        return a.dest == input;
      })) << "a merge input that no activation writes";
    }
    // Each tile's record is the merge of its own sub-tiles, of its own height.
    const std::vector<StructuredOutput>& records = v.outputs.at("act");
    ASSERT_EQ(records.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
      const auto merge = std::find_if(merges.begin(), merges.end(), [&](const MergeSubTiles& m) {
        return m.dest == records[t].outs.at(0).buf;
      });
      ASSERT_NE(merge, merges.end());
      EXPECT_EQ(merge->oH, (t == 0 ? c.first : c.second).oh);
      ASSERT_EQ(merge->inputs.size(), (t == 0 ? c.first : c.second).outs.size());
      for (size_t i = 0; i < merge->inputs.size(); ++i) {
        const auto writer = std::find_if(acts.begin(), acts.end(), [&](const ActRegular& a) {
          return a.dest == merge->inputs[i];
        });
        ASSERT_NE(writer, acts.end());
        // Follows the chain back from record to merge to activation to accumulator buffer: input i
        // has to come from sub-tile i of its own tile. input_buf is an ABuf, so it is wrapped to
        // compare with the variant in outs.
        EXPECT_EQ(BufferVariant(writer->input_buf), (t == 0 ? c.first : c.second).outs[i].buf);
      }
    }
  }
}

// The offsets are rows from the start of the block, -1 marks an absent section, and rows is the
// number of rows to load.
struct SectionCase {
  const char* name;
  bool bias, act, req0, req1, leaky;
  int32_t bias_off, act_off, req0_off, req1_off, leaky_off, rows;
};

class ActRegularSections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ActRegularSections, OffsetsAndRowCount) {
  const SectionCase& c = GetParam();
  ActRig rig;
  // group_size stays 432 in all cases, so a count taken from it would be 27 and miss the rows of
  // the shorter blocks.
  ActRegularParameter p = Param(c.act, c.leaky);
  p.has_bias = c.bias;
  p.has_req0 = c.req0;
  p.has_req1 = c.req1;
  rig.sub.params["act"] = p;
  CompileVisitor v = rig.Visitor();
  v.outputs["conv"] = {AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4)};
  v.Compile(ActRecord(rig));

  EXPECT_EQ(OfKind<LoadWeight>(rig.code).at(0).count, c.rows);
  // A copy: OfKind returns its instructions by value.
  const auto impl = std::get<ActRegular::ActRegularImpl>(OfKind<ActRegular>(rig.code).at(0).impl);
  EXPECT_EQ(impl.bias_off, c.bias_off);
  EXPECT_EQ(impl.act_off, c.act_off);
  EXPECT_EQ(impl.req0_off, c.req0_off);
  EXPECT_EQ(impl.req1_off, c.req1_off);
  EXPECT_EQ(impl.leaky_offset, c.leaky_off);
}

// An absent section moves the later ones up. NoBias: act at 0, req0 at 0 + 8 = 8, req1 at 8 + 5 =
// 13, rows 13 + 5 = 18. The names become part of the test names, where gtest takes no spaces.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ActRegularSections,
    ::testing::Values(
        SectionCase{"ActLeaky", true, true, true, true, true, 0, 4, 12, 17, 22, 27},
        SectionCase{"Act", true, true, true, true, false, 0, 4, 12, 17, -1, 22},
        SectionCase{"Leaky", true, false, true, true, true, 0, -1, 4, 9, 14, 19},
        SectionCase{"Neither", true, false, true, true, false, 0, -1, 4, 9, -1, 14},
        // The general form, with sections the parameter computation always sets left out.
        SectionCase{"NoBias", false, true, true, true, false, -1, 0, 8, 13, -1, 18},
        SectionCase{"OnlyReq1", false, false, false, true, false, -1, -1, -1, 0, -1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// This generation's block has a single req section, so the full block is 4 + 8 + 5 + 5 = 22 rows.
// Bias and req are set in all cases, so bias_off is 0 throughout and has no field here.
struct Orvik1SectionCase {
  const char* name;
  bool act, leaky;
  int32_t act_off, req_off, leaky_off, rows;
};

class ActRegularOrvik1Sections : public ::testing::TestWithParam<Orvik1SectionCase> {};

TEST_P(ActRegularOrvik1Sections, OffsetsAndRowCountOfTheFirstGenerationRecord) {
  const Orvik1SectionCase& c = GetParam();
  ActRig rig;
  rig.sub.params["act"] = ActRegularOrvik1Parameter{.offset = kOffset,
                                                    .act_type = 2,
                                                    .input_zp = -7,
                                                    .output_zp = 9,
                                                    .group_size = kGroupSize,
                                                    .has_bias = true,
                                                    .has_act = c.act,
                                                    .has_req = true,
                                                    .has_leaky = c.leaky};
  CompileVisitorOrvik1 v(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.emitter,
                         rig.sub.input_offsets, rig.sub.output_offsets, 1, rig.weight_copy_next, 0,
                         rig.sub.relations);
  v.outputs["conv"] = {AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4),
                       AccGroup({22}, {SubTile(0, 0, 4, 6, 4)}, 6, 4)};
  // Compile is called through the base type, and the std::get below throws unless the activation
  // still carries the Orvik1 alternative.
  CompileVisitor& base = v;
  base.Compile(ActRecord(rig));

  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].count, c.rows);
  EXPECT_EQ(loads[1].buff_addr, 1000 + kGroupSize);
  // The loop keeps the returned vector alive, so impl may be a reference here. The section test
  // above takes one element out of a temporary and has to copy.
  for (const ActRegular& a : OfKind<ActRegular>(rig.code)) {
    const auto& impl = std::get<ActRegular::ActRegularOrvik1Impl>(a.impl);
    EXPECT_EQ(impl.activationType, 2);
    EXPECT_EQ(impl.input_zp, -7);
    EXPECT_EQ(impl.output_zp, 9);
    EXPECT_TRUE(impl.signed_output);
    EXPECT_EQ(impl.bias_off, 0);
    EXPECT_EQ(impl.act_off, c.act_off);
    EXPECT_EQ(impl.req_off, c.req_off);
    EXPECT_EQ(impl.leaky_offset, c.leaky_off);
  }
}

// Leaky: without act, req moves up to row 4, leaky to 4 + 5 = 9, and the load has 9 + 5 = 14 rows.
INSTANTIATE_TEST_SUITE_P(Blocks, ActRegularOrvik1Sections,
                         ::testing::Values(Orvik1SectionCase{"ActLeaky", true, true, 4, 12, 17, 22},
                                           Orvik1SectionCase{"Act", true, false, 4, 12, -1, 17},
                                           Orvik1SectionCase{"Leaky", false, true, -1, 4, 9, 14},
                                           Orvik1SectionCase{"Neither", false, false, -1, 4, -1,
                                                             9}),
                         [](const auto& info) { return std::string(info.param.name); });

// Accumulator records the handler cannot activate: rejected before anything is emitted.
TEST(ActRegularHandler, RejectsRecordsWithoutUsableSubTiles) {
  struct Case {
    const char* name;
    StructuredOutput record;
    const char* text;
  };
  StructuredOutput no_maps = AccGroup({21}, {SubTile(0, 0, 4, 6, 4)}, 6, 4);
  no_maps.tile_maps.clear();
  const Case cases[] = {
      {"several sub-tiles", AccGroup({21, 22, 23}, ThreeRows(), 6, 4),
       "Activation 'act': the accumulator record of channel group 0 holds 3 sub-tiles, which "
       "only use_small_acc_mem can merge: without it, max_acc_tile_height and "
       "max_acc_tile_width must cover the output tile"},
      {"no sub-tile", AccGroup({}, {}, 6, 4),
       "Activation 'act': the accumulator record of channel group 0 holds no sub-tile"},
      {"no tile maps", no_maps,
       "Activation 'act': the accumulator record of channel group 0 holds no tile maps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActRig rig;
    // The rig keeps its default configuration, without the small accumulator memory, and that is
    // what makes the first case an error.
    CompileVisitor v = rig.Visitor();
    v.outputs["conv"] = {c.record};
    try {
      v.Compile(ActRecord(rig));
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The checks come before the group's weight load, so a rejected record leaves the program
    // empty. contains is used for "act" because at would throw on the missing entry.
    EXPECT_TRUE(rig.code.program_order.empty());
    EXPECT_FALSE(v.outputs.contains("act"));
  }
}

TEST(ActRegularHandler, LookupFailuresOfTheProducerRecords) {
  {
    ActRig rig;
    CompileVisitor v = rig.Visitor();
    EXPECT_THROW(v.Compile(ActRecord(rig)), std::out_of_range);  // no records of "conv"
  }
  {
    ActRig rig;
    // Needed to get past the check for several sub-tiles, which would otherwise throw its own
    // error before the missing map is reached.
    rig.ccfg = SmallAccMem();
    CompileVisitor v = rig.Visitor();
    v.outputs["conv"] = {AccGroup({21, 22}, {SubTile(0, 0, 4, 2, 4)}, 6, 4)};
    EXPECT_THROW(v.Compile(ActRecord(rig)), std::out_of_range);  // fewer tile maps than outs
  }
  {
    ActRig rig;
    CompileVisitor v = rig.Visitor();
    StructuredOutput data = AccGroup({}, {SubTile(0, 0, 4, 6, 4)}, 6, 4);
    // A data buffer where the handler expects an accumulator buffer. The record has one sub-tile
    // and one map, so it passes the checks on their number and fails when the ABuf is taken out of
    // the variant.
    data.outs.push_back(Output{DBuf{5}, {}});
    v.outputs["conv"] = {data};
    EXPECT_THROW(v.Compile(ActRecord(rig)), std::bad_variant_access);
  }
}

}  // namespace
}  // namespace nyra::compile
