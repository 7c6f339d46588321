// Concatenation on the integer path: the inputs' channel groups listed one after the other,
// without any instruction.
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

}  // namespace
}  // namespace nyra::compile
