// The compile visitor's frame: dispatch of a record to its handler, the node kinds without
// integer code generation, and the text forms of the result records.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "support/check_failure.h"

namespace nyra::compile {
namespace {

using buffer::DBuf;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::VisitorRig;

// Corners are inclusive and give the column before the row, so this covers the whole 4 x 4 plane
// of "x".
const Tile kTile(0, 0, 3, 3);

// One graph with three kinds of node: an input that emits a load, a pad that emits nothing and a
// cast that has no handler. The pad's output shape is written by hand and must follow its borders:
// 4 + 1 + 1 = 6.
ir::InternalGraph PaddedInput() {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = BatchInput(b, "x", 1, 16, 4, 4);
  const ir::Tensor padded =
      b.Push(ir::Pad{x,
                     {1, 1, 1, 1},
                     0.0,
                     FusedInt8GraphBuilder::Activation("pad", ir::DataType::Int8, {1, 16, 6, 6})});
  b.Output({b.Cast("cast", padded, ir::DataType::UInt8)});
  return b.graph();
}

TEST(CompileVisitor, PadRecordsOnlyItsShape) {
  VisitorRig rig(PaddedInput());
  CompileVisitor visitor = rig.Visitor();
  visitor.Compile(rig.Record("pad", kTile, kTile));
  EXPECT_TRUE(rig.code.program_order.empty());
  // With no entry here, a later node that looks up the pad's outputs fails with std::out_of_range,
  // as the concatenation tests show.
  EXPECT_TRUE(visitor.outputs.empty());
  // The shape is that of the whole padded tensor, 6 x 6, not of the 4 x 4 tile in the record.
  EXPECT_EQ(visitor.output_shapes.at("pad").shape, (std::vector<int32_t>{1, 16, 6, 6}));
  EXPECT_TRUE(visitor.deps.op.is<ir::Pad>());
}

TEST(CompileVisitor, FirstGenerationVisitorSharesTheHandlers) {
  VisitorRig rig(PaddedInput());
  // Built by hand because the rig's Visitor() returns the base type. The architecture is still the
  // generic one, so the class is under test here and not the selection.
  CompileVisitorOrvik1 visitor(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.emitter,
                               rig.sub.input_offsets, rig.sub.output_offsets, 1,
                               rig.weight_copy_next, 0, rig.sub.relations);
  CompileVisitor& base = visitor;
  base.Compile(rig.Record("x", kTile, kTile));
  // The 16 channels of "x" fill one group of 16 lanes, hence a single instruction and a single
  // output record.
  EXPECT_EQ(rig.code.program_order.size(), 1u);
  EXPECT_EQ(visitor.outputs.at("x").size(), 1u);
  EXPECT_EQ(visitor.output_shapes.at("x").shape, (std::vector<int32_t>{1, 16, 4, 4}));
}

// The message names the node, so that a host whose network holds a node without integer code
// (a float node given to a compile-road target) learns which one.
TEST(CompileVisitorDeathTest, NodeWithoutIntegerCodegenIsFatal) {
  VisitorRig rig(PaddedInput());
  CompileVisitor visitor = rig.Visitor();
  EXPECT_CHECK_FAILURE(
      visitor.Compile(rig.Record("cast", kTile, kTile)),
      "Unsupported node compilation for IR type N4nyra2ir4CastE \\(node 'cast'\\)");
}

TEST(CompileVisitorDeathTest, EmptyNodeIsFatal) {
  VisitorRig rig(PaddedInput());
  CompileVisitor visitor = rig.Visitor();
  // A default record holds no node, so the type named is the variant's empty state,
  // nop::EmptyVariant.
  EXPECT_CHECK_FAILURE(visitor.Compile(Dependencies{}),
                       "Unsupported node compilation for IR type N3nop12EmptyVariantE");
}

TEST(CompileVisitor, RecordsPrintTheirDependencies) {
  VisitorRig rig(PaddedInput());
  const Output a{DBuf{1}, rig.Record("x", Tile(0, 0, 3, 3), Tile(0, 0, 3, 3))};
  // The two tiles differ, so printing them in the wrong order would show.
  const Output b{DBuf{2}, rig.Record("pad", Tile(0, 0, 3, 3), Tile(1, 1, 4, 4))};
  std::ostringstream one;
  one << a;
  EXPECT_EQ(one.str(),
            "Output{dep=Dependencies{x, itile=Tile[(0,0), (3,3)], otile=Tile[(0,0), "
            "(3,3)]}}");

  std::ostringstream two;
  // The buffers and the tile maps are left out of the text; 2 and 3 are oh and ow.
  two << StructuredOutput{{a, b}, {}, 2, 3};
  EXPECT_EQ(two.str(),
            "StructuredOutput{outs=[Output{dep=Dependencies{x, itile=Tile[(0,0), (3,3)], "
            "otile=Tile[(0,0), (3,3)]}},Output{dep=Dependencies{pad, itile=Tile[(0,0), (3,3)], "
            "otile=Tile[(1,1), (4,4)]}}], oh=2, ow=3}");

  std::ostringstream none;
  none << StructuredOutput{};
  EXPECT_EQ(none.str(), "StructuredOutput{outs=[], oh=0, ow=0}");
}

}  // namespace
}  // namespace nyra::compile
