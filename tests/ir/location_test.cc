// Debug locations: defaults, copies, moves and their libnop form.
#include "ir/location.h"
#include "support/check_failure.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>
#include <nop/base/encoding.h>

#include "base/nop_utils.h"
#include "ir/node_variant.h"

namespace nyra::debug {
namespace {

// Sets only the group count, the three ids and the output shape. CopyHoldsAnIndependentNode reads
// groups, weight.id and output.id back as literals, so change both places together.
ir::QuantizedConv2d SampleConv() {
  ir::QuantizedConv2d conv;
  conv.groups = 2;
  conv.input.id = "in";
  conv.weight.id = "w";
  conv.output.id = "conv_out";
  conv.output.shape = ir::Shape({1, 16, 8, 8}, ir::Layout{'N', 'C', 'H', 'W'});
  return conv;
}

// Builds a fresh value on each call, so a test can move from one sample and compare the result
// with a second. tensor.shape is not set and keeps its default.
Location SampleLocation() {
  Location loc{};
  // 3 * 2^32 + 17 needs more than 32 bits; cut down to 32 bits it would come back as 17.
  loc.instr_id = (int64_t{3} << 32) + 17;
  loc.tensor.id = "conv_out";
  loc.tensor.type = ir::DataType::Int8;
  loc.deps.op = SampleConv();
  loc.deps.itile = compile::Tile(0, 0, 15, 7);
  loc.deps.otile = compile::Tile(1, 2, 3, 4);
  // Reaches one past itile on all four sides, so negative coordinates pass through the encoding
  // too.
  loc.deps.unclamped_itile = compile::Tile(-1, -1, 16, 8);
  loc.deps.top = 1;
  loc.deps.left = 2;
  loc.deps.right = 3;
  loc.deps.bottom = 4;
  // The zero offset of "b" matters: a form that dropped zero entries would return one entry
  // instead of two.
  loc.deps.input_offsets = {{"a", 5}, {"b", 0}};
  loc.deps.consumer_tiles = {{"next", compile::Tile(0, 0, 1, 1)}};
  loc.b = 1;
  loc.pane = 2;
  loc.off_y = 3;
  loc.off_x = 4;
  loc.skip_ref_check = true;
  // Set to true so that the round trip can show it coming back false.
  loc.skip_trace = true;
  loc.b_st = 5;
  loc.pos_x = 6;
  loc.pos_y = 7;
  loc.width = 8;
  loc.height = 9;
  return loc;
}

void ExpectSameTile(const compile::Tile& a, const compile::Tile& b) {
  EXPECT_EQ(a.start_x, b.start_x);
  EXPECT_EQ(a.start_y, b.start_y);
  EXPECT_EQ(a.end_x, b.end_x);
  EXPECT_EQ(a.end_y, b.end_y);
}

// Every member except skip_trace, which the libnop form leaves out.
void ExpectSameStored(const Location& a, const Location& b) {
  EXPECT_EQ(a.instr_id, b.instr_id);
  EXPECT_EQ(a.tensor.id, b.tensor.id);
  EXPECT_EQ(a.tensor.type, b.tensor.type);
  EXPECT_EQ(a.tensor.shape.shape, b.tensor.shape.shape);
  // Compares which node kind is held, not the node's contents. CopyHoldsAnIndependentNode looks
  // inside the node.
  EXPECT_EQ(a.deps.op.index(), b.deps.op.index());
  ExpectSameTile(a.deps.itile, b.deps.itile);
  ExpectSameTile(a.deps.otile, b.deps.otile);
  ExpectSameTile(a.deps.unclamped_itile, b.deps.unclamped_itile);
  EXPECT_EQ(a.deps.top, b.deps.top);
  EXPECT_EQ(a.deps.left, b.deps.left);
  EXPECT_EQ(a.deps.right, b.deps.right);
  EXPECT_EQ(a.deps.bottom, b.deps.bottom);
  EXPECT_EQ(a.deps.input_offsets, b.deps.input_offsets);
  // With equal sizes, finding each name of a in b proves that both have the same names, so one
  // loop is enough. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(a.deps.consumer_tiles.size(), b.deps.consumer_tiles.size());
  for (const auto& [name, tile] : a.deps.consumer_tiles) {
    ExpectSameTile(tile, b.deps.consumer_tiles.at(name));
  }
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.pane, b.pane);
  EXPECT_EQ(a.off_y, b.off_y);
  EXPECT_EQ(a.off_x, b.off_x);
  EXPECT_EQ(a.skip_ref_check, b.skip_ref_check);
  EXPECT_EQ(a.b_st, b.b_st);
  EXPECT_EQ(a.pos_x, b.pos_x);
  EXPECT_EQ(a.pos_y, b.pos_y);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
}

// The tiles, b_st, pos_x, pos_y, width and height are not read here. They are checked in the next
// test, which creates the object with braces.
TEST(Location, DefaultHasTheDefaultTensorAndNoNode) {
  const Location loc;
  EXPECT_EQ(loc.instr_id, 0);
  EXPECT_EQ(loc.tensor.type, ir::DataType::UInt8);
  EXPECT_EQ(loc.tensor.shape.shape, std::vector<int32_t>{1});
  EXPECT_EQ(loc.tensor.shape.layout.AsStr(), "x");
  EXPECT_EQ(loc.tensor.id, "");
  EXPECT_TRUE(loc.deps.op.empty());
  // An empty variant reports index -1, while a held node reports 0 or more.
  EXPECT_EQ(loc.deps.op.index(), -1);
  EXPECT_TRUE(loc.deps.input_offsets.empty());
  EXPECT_TRUE(loc.deps.consumer_tiles.empty());
  EXPECT_EQ(loc.deps.top + loc.deps.left + loc.deps.right + loc.deps.bottom, 0);
  EXPECT_EQ(loc.b, 0);
  EXPECT_EQ(loc.pane, 0);
  EXPECT_EQ(loc.off_y, 0);
  EXPECT_EQ(loc.off_x, 0);
  EXPECT_FALSE(loc.skip_ref_check);
  EXPECT_FALSE(loc.skip_trace);
}

TEST(Location, ValueInitialisedHasZeroTilesAndMatrixMembers) {
  // The braces ask for value-initialisation, which is what the zeros below depend on; dropping
  // them would change what is tested.
  const Location loc{};
  ExpectSameTile(loc.deps.itile, compile::Tile(0, 0, 0, 0));
  ExpectSameTile(loc.deps.otile, compile::Tile(0, 0, 0, 0));
  ExpectSameTile(loc.deps.unclamped_itile, compile::Tile(0, 0, 0, 0));
  EXPECT_EQ(loc.b_st, 0);
  EXPECT_EQ(loc.pos_x, 0);
  EXPECT_EQ(loc.pos_y, 0);
  EXPECT_EQ(loc.width, 0);
  EXPECT_EQ(loc.height, 0);
}

TEST(Location, CopyHoldsAnIndependentNode) {
  Location copy;
  {
    // The source dies at the end of this block, before the copy is read, so a copy that merely
    // shared the node would be left pointing at a destroyed one.
    const Location source = SampleLocation();
    copy = Location(source);
  }
  // Without this check a copy holding another node kind would skip the branch in the visitor and
  // its three expectations.
  ASSERT_TRUE(copy.deps.op.is<ir::QuantizedConv2d>());
  copy.deps.op.Visit([](const auto& node) {
    // The visitor is compiled for the other node kinds as well, and those without groups or weight
    // would not compile unless the branch were discarded.
    if constexpr (std::is_same_v<std::decay_t<decltype(node)>, ir::QuantizedConv2d>) {
      EXPECT_EQ(node.output.id, "conv_out");
      EXPECT_EQ(node.weight.id, "w");
      EXPECT_EQ(node.groups, 2);
    }
  });
  EXPECT_TRUE(copy.skip_trace);
  ExpectSameStored(copy, SampleLocation());
}

// The target starts full, so an assignment that skipped an empty source would leave the old node
// and maps behind and fail.
TEST(Location, CopyAssignmentOfAnEmptyNodeEmptiesTheTarget) {
  Location target = SampleLocation();
  const Location empty;
  target = empty;
  EXPECT_TRUE(target.deps.op.empty());
  EXPECT_TRUE(target.deps.input_offsets.empty());
  EXPECT_TRUE(target.deps.consumer_tiles.empty());
  EXPECT_FALSE(target.skip_trace);
}

TEST(Location, CopyAssignmentReplacesAnotherNodeKind) {
  Location target;
  ir::Var var;
  var.output.id = "v";
  // The target holds a Var first, so the assignment has to destroy one alternative and build
  // another.
  target.deps.op = var;
  const Location source = SampleLocation();
  target = source;
  EXPECT_TRUE(target.deps.op.is<ir::QuantizedConv2d>());
  ExpectSameStored(target, source);
}

TEST(Location, MoveHandsOverContainers) {
  Location source = SampleLocation();
  const Location moved(std::move(source));
  EXPECT_TRUE(moved.skip_trace);
  ExpectSameStored(moved, SampleLocation());
  // Reading the moved-from source is deliberate: the test pins that both maps and the id are left
  // empty.
  EXPECT_TRUE(source.deps.input_offsets.empty());
  EXPECT_TRUE(source.deps.consumer_tiles.empty());
  EXPECT_TRUE(source.tensor.id.empty());

  Location assigned;
  Location other = SampleLocation();
  assigned = std::move(other);
  ExpectSameStored(assigned, SampleLocation());
  EXPECT_TRUE(other.deps.consumer_tiles.empty());
}

TEST(Location, RoundTripsThroughLibnopWithoutSkipTrace) {
  const Location loc = SampleLocation();
  const std::vector<uint8_t> bytes = NopSerialize(loc);
  // A structure of 13 members.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(nop::EncodingByte::Structure));
  // The count equals the members compared in ExpectSameStored, with tensor and deps as one each.
  // Adding a stored member changes this byte and needs a line in that helper.
  EXPECT_EQ(bytes[1], 13);
  const Location back = NopDeserialize<Location>(bytes);
  ExpectSameStored(back, loc);
  EXPECT_FALSE(back.skip_trace);
}

TEST(Dependencies, RoundTripsTenMembersWithEmptyMaps) {
  compile::Dependencies d;
  ir::Var var;
  var.output.id = "x";
  d.op = var;
  d.itile = compile::Tile(0, 0, 3, 3);
  d.otile = compile::Tile(1, 1, 2, 2);
  d.unclamped_itile = compile::Tile(-1, -1, 4, 4);
  // Of the four borders only right is set, so a mix-up with top shows as 7 in the wrong place.
  d.right = 7;
  const std::vector<uint8_t> bytes = NopSerialize(d);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(nop::EncodingByte::Structure));
  EXPECT_EQ(bytes[1], 10);
  const auto back = NopDeserialize<compile::Dependencies>(bytes);
  EXPECT_TRUE(back.op.is<ir::Var>());
  ExpectSameTile(back.itile, d.itile);
  ExpectSameTile(back.otile, d.otile);
  ExpectSameTile(back.unclamped_itile, d.unclamped_itile);
  EXPECT_EQ(back.top, 0);
  EXPECT_EQ(back.right, 7);
  EXPECT_TRUE(back.input_offsets.empty());
  EXPECT_TRUE(back.consumer_tiles.empty());
}

TEST(Dependencies, EmptyNodeRoundTripsEmpty) {
  const compile::Dependencies d{};
  const auto back = NopDeserialize<compile::Dependencies>(NopSerialize(d));
  EXPECT_TRUE(back.op.empty());
}

TEST(Tile, EncodesAsFourMemberStructure) {
  const std::vector<uint8_t> bytes = NopSerialize(compile::Tile(1, 2, 3, 4));
  // One tag byte, one count byte and four coordinates; libnop writes integers from 0 to 127 in a
  // single byte.
  ASSERT_EQ(bytes.size(), 6u);
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(nop::EncodingByte::Structure));
  EXPECT_EQ(bytes[1], 4);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[5], 4);
}

TEST(Dependencies, PrintsNodeAndTiles) {
  compile::Dependencies d;
  ir::Var var;
  var.output.id = "conv_out";
  d.op = var;
  d.itile = d.otile = d.unclamped_itile = compile::Tile(0, 0, 15, 15);
  std::ostringstream os;
  os << d;
  EXPECT_EQ(os.str(),
            "Dependencies{conv_out, itile=Tile[(0,0), (15,15)], otile=Tile[(0,0), (15,15)]}");
  // OutputNode holds a list of tensors instead of one output, so a fixed name is printed where the
  // id stood.
  d.op = ir::OutputNode{};
  std::ostringstream out;
  out << d;
  // "Dependencies{" and "GraphOutputs," have 13 characters each, hence 26; the tiles after them
  // are not compared.
  EXPECT_EQ(out.str().substr(0, 26), "Dependencies{GraphOutputs,");
}

// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(DependenciesDeathTest, PrintingARecordWithoutNodeFails) {
  const compile::Dependencies d{};
  std::ostringstream os;
  EXPECT_CHECK_FAILURE(os << d, "Empty Variant");
}

}  // namespace
}  // namespace nyra::debug
