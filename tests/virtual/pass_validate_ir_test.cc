// Input IR validation: the messages of each check and the order in which faults are met.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/graph_builder.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

using test::GraphBuilder;
using test::MakeTensor;
using ::testing::HasSubstr;

// Turns the outcome into a string: the message if validation threw a std::runtime_error, or "" if
// it accepted the module. Exceptions of other types are not caught and fail the calling test.
std::string ValidationError(const ir::InternalModule& mod) {
  try {
    PassValidateInputIr(mod);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// x (1x16x8x8) and y concatenated into `out_extents`.
ir::InternalModule ConcatModule(std::vector<std::int32_t> y_extents,
                                std::vector<std::int32_t> out_extents, std::int32_t axis = 1,
                                ir::DataType y_type = ir::DataType::Int8) {
  // The output extents are taken as given and not computed from the inputs, which is how the tests
  // below get concatenations that contradict themselves. x stays fixed, so a fault comes from y,
  // the output or the axis.
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto y = b.Var("y", std::move(y_extents), y_type);
  ir::Concatenate cat;
  cat.inputs = {x, y};
  cat.axis = axis;
  cat.output = MakeTensor("out", std::move(out_extents));
  b.Push(cat);
  b.Output({cat.output});
  return b.Module();
}

TEST(ValidateInputIr, AcceptsASoundGraphAndReturnsItUnchanged) {
  ir::InternalModule mod = ConcatModule({1, 16, 8, 8}, {1, 32, 8, 8});
  // Non-default parameters and counter, so that a result rebuilt from the operators alone would
  // not pass as unchanged.
  mod.functions.at("main").quantization_params = {{"x", {{0.5F, 1}}}};
  mod.functions.at("main").name_counter = 3;
  const ir::InternalModule result = PassValidateInputIr(mod);
  EXPECT_EQ(test::Bytes(result), test::Bytes(mod));
  EXPECT_EQ(result.functions.at("main").name_counter, 3);
}

TEST(ValidateInputIr, RejectsTwoFunctions) {
  ir::InternalModule mod = ConcatModule({1, 16, 8, 8}, {1, 32, 8, 8});
  // The added function has no operators; the number of functions is enough for the refusal.
  mod.AddFunction("second");
  EXPECT_EQ(
      ValidationError(mod),
      "Check failed: mod.functions.size() == 1 Received more than 1 IR functions in the module");
}

// Messages are compared whole, including the condition text and the printed values, so rewording a
// check or its condition in the validator means changing the strings here too.
TEST(ValidateInputIr, ReportsExactMessages) {
  struct Case {
    // Printed when a comparison fails, to tell which row it was.
    const char* name;
    ir::InternalModule mod;
    std::string message;
  };
  GraphBuilder missing_weight;
  {
    // x is declared through the builder, but w is just a tensor that the node refers to. No
    // operator produces it, so the weight is the input that gets reported.
    ir::Conv2d conv;
    conv.input = missing_weight.Var("x", {1, 16, 8, 8}, ir::DataType::Float32);
    conv.weight = MakeTensor("w", {16, 16, 3, 3}, ir::DataType::Float32);
    conv.output = MakeTensor("y", {1, 16, 8, 8}, ir::DataType::Float32);
    missing_weight.Push(conv);
    missing_weight.Output({conv.output});
  }
  GraphBuilder wrong_type;
  {
    // The node carries its own copy of the input tensor, so its type can differ from the one the
    // producer declares under the same id: Int8 at the Var, Float32 in the ReLU.
    wrong_type.Var("x", {1, 16, 8, 8}, ir::DataType::Int8);
    ir::ReLU relu;
    relu.input = MakeTensor("x", {1, 16, 8, 8}, ir::DataType::Float32);
    relu.output = MakeTensor("y", {1, 16, 8, 8}, ir::DataType::Float32);
    wrong_type.Push(relu);
    wrong_type.Output({relu.output});
  }
  // In the printed pairs the output or summed depth comes first: depth is 16 + 16 = 32 against the
  // declared 30, and a height of (8 vs. 4) is 8 in 'out' and 4 in 'y'. The "height before depth"
  // row has both faults and expects the height message, which fixes the order of those two checks.
  const std::vector<Case> cases = {
      {"missing producer", missing_weight.Module(),
       "Check failed: rel.ops.count(in_tensor.id) Input tensor producer of w does not exist in the "
       "graph"},
      {"type mismatch", wrong_type.Module(),
       "Check failed: in_tensor.type == rel.ops.at(in_tensor.id).Visit(GetTensor{}).type Mismatch "
       "tensor types "
       "at id x"},
      {"depth", ConcatModule({1, 16, 8, 8}, {1, 30, 8, 8}),
       "Check failed: depth == out.shape.shape[1] (32 vs. 30) Concat depth does not match between "
       "inputs and "
       "output"},
      {"height before depth", ConcatModule({1, 16, 4, 8}, {1, 30, 8, 8}),
       "Check failed: a.shape.shape[dim] == b.shape.shape[dim] (8 vs. 4) Shape validation failed. "
       "Tensor height "
       "dimension does not match between 'out' and 'y'"},
      {"batch", ConcatModule({2, 16, 8, 8}, {1, 32, 8, 8}),
       "Check failed: a.shape.shape[dim] == b.shape.shape[dim] (1 vs. 2) Shape validation failed. "
       "Tensor batch "
       "dimension does not match between 'out' and 'y'"},
      {"width", ConcatModule({1, 16, 8, 4}, {1, 32, 8, 8}),
       "Check failed: a.shape.shape[dim] == b.shape.shape[dim] (8 vs. 4) Shape validation failed. "
       "Tensor width "
       "dimension does not match between 'out' and 'y'"},
      {"type after dimensions", ConcatModule({1, 16, 8, 8}, {1, 32, 8, 8}, 1, ir::DataType::UInt8),
       "Check failed: a.type == b.type Type validation failed. Tensor out does not match with y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidationError(c.mod), c.message) << c.name;
}

// Heights 4 + 4 = 8 would add up along axis 2, yet the graph is refused: the height of each input
// is compared with the output's whatever the axis says, so only joins along the channels can pass.
// x is the first input, hence the one named.
TEST(ValidateInputIr, ConcatenationAlongAnotherAxisFailsTheHeightCheck) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 16, 4, 8});
  const auto y = b.Var("y", {1, 16, 4, 8});
  ir::Concatenate cat;
  cat.inputs = {x, y};
  cat.axis = 2;
  cat.output = MakeTensor("out", {1, 16, 8, 8});
  b.Push(cat);
  b.Output({cat.output});
  EXPECT_THAT(
      ValidationError(b.Module()),
      HasSubstr(
          "Shape validation failed. Tensor height dimension does not match between 'out' and 'x'"));
}

// Height and width are read at extents 2 and 3, which a tensor of two or three extents does not
// fully have, so the count must be checked before those comparisons. The message names the
// concatenation and the short tensor, be it an input or the output.
TEST(ValidateInputIr, RejectsConcatenationsOfFewerThanFourExtents) {
  const std::string error = ValidationError(ConcatModule({1, 16}, {1, 32, 8, 8}));
  EXPECT_THAT(error, HasSubstr("Concatenation out"));
  EXPECT_THAT(error, HasSubstr("tensor y has 2 extents"));
  EXPECT_THAT(ValidationError(ConcatModule({1, 16, 8, 8}, {1, 32, 8})),
              HasSubstr("tensor out has 3 extents"));
}

TEST(ValidateInputIr, ReportsTheFirstFaultyNodeInIdOrder) {
  GraphBuilder b;
  const auto x = b.Var("x");
  // Both nodes lack a producer for their input. Were the nodes visited in the order of insertion,
  // missing_z would be reported; sorted by id, "a" is visited before "z".
  ir::ReLU late_id;  // first in node order, but "z" sorts after "a"
  late_id.input = MakeTensor("missing_z");
  late_id.output = MakeTensor("z");
  b.Push(late_id);
  ir::ReLU early_id;
  early_id.input = MakeTensor("missing_a");
  early_id.output = MakeTensor("a");
  b.Push(early_id);
  b.Output({x});
  EXPECT_THAT(ValidationError(b.Module()),
              HasSubstr("Input tensor producer of missing_a does not exist"));
}

TEST(ValidateInputIr, ConcatenationChecksComeBeforeProducerChecks) {
  GraphBuilder b;
  const auto x = b.Var("x");
  ir::Concatenate cat;
  // The node has two faults: the second input has no producer, and the output depth is 30 where
  // the inputs give 32. The depth message shows which check runs first.
  cat.inputs = {x, MakeTensor("no_producer")};
  cat.axis = 1;
  cat.output = MakeTensor("out", {1, 30, 8, 8});
  b.Push(cat);
  b.Output({cat.output});
  EXPECT_THAT(ValidationError(b.Module()), HasSubstr("Concat depth does not match"));
}

TEST(ValidateInputIr, ProducerChecksOfANodeComeBeforeItsTypeChecks) {
  GraphBuilder b;
  b.Var("x", {1, 16, 8, 8}, ir::DataType::Int8);
  ir::AddOp add;
  // The type fault sits on the first input and the missing producer on the second. Reporting
  // "nobody" means that the producers of both inputs are looked up before the type of either is
  // compared.
  add.lhs = MakeTensor("x", {1, 16, 8, 8}, ir::DataType::Float32);  // wrong type
  add.rhs = MakeTensor("nobody");                                   // no producer
  add.output = MakeTensor("sum");
  b.Push(add);
  b.Output({add.output});
  EXPECT_THAT(ValidationError(b.Module()), HasSubstr("Input tensor producer of nobody"));
}

// The scales and zero points that quantise a node's tensors must be produced in the graph by a
// float constant and an int32 constant with values: the export and the interpreter read them as
// such, and the passes' sorts follow them as arguments.
TEST(ValidateInputIr, RejectsQuantisationParametersOfTheWrongKind) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The builder is
    // passed along for the cases that have to add a constant of the wrong kind to the graph.
    void (*spoil)(GraphBuilder&, ir::Requantize&);
    std::string message;
  };
  // The rows cover three stages for a parameter: it has a producer, the producer is a constant of
  // the right kind, and a scale holds at least one value. The message names both the parameter and
  // the node that reads it.
  const std::vector<Case> cases = {
      {"ScaleIsAnInt32Constant",
       [](GraphBuilder& b, ir::Requantize& n) { n.input_scale = b.IntConst("int_scale", {1}); },
       "Check failed: scale.is<ir::FloatVecConstant>() Scale int_scale of node rq is not a float "
       "constant"},
      {"ZeroPointIsAFloatConstant",
       [](GraphBuilder& b, ir::Requantize& n) {
         n.output_zero_point = b.FloatConst("float_zp", {1.0F});
       },
       "Check failed: zero_point.is<ir::Int32VecConstant>() Zero point float_zp of node rq is not "
       "an int32 constant"},
      {"ScaleIsAnotherNode", [](GraphBuilder&, ir::Requantize& n) { n.output_scale = n.input; },
       "Check failed: scale.is<ir::FloatVecConstant>() Scale x of node rq is not a float "
       "constant"},
      {"EmptyScale",
       [](GraphBuilder& b, ir::Requantize& n) { n.input_scale = b.FloatConst("no_scale", {}); },
       "Check failed: !scale.values.empty() Scale no_scale of node rq holds no value"},
      {"ScaleWithoutProducer",
       [](GraphBuilder&, ir::Requantize& n) { n.output_scale = MakeTensor("ghost_scale"); },
       "Check failed: rel.ops.count(tensor.id) Scale ghost_scale of node rq has no producer in "
       "the graph"},
      {"ZeroPointWithoutProducer",
       [](GraphBuilder&, ir::Requantize& n) { n.input_zero_point = MakeTensor("ghost_zp"); },
       "Check failed: rel.ops.count(tensor.id) Zero point ghost_zp of node rq has no producer in "
       "the graph"},
  };
  // Each round starts from a sound Requantize and spoils one parameter, so the message can come
  // from nothing else.
  for (const Case& c : cases) {
    GraphBuilder b;
    ir::Requantize n;
    n.input = b.Var("x", {1, 16, 8, 8}, ir::DataType::Int8);
    n.input_scale = b.FloatConst("is", {0.5F});
    n.input_zero_point = b.IntConst("iz", {0});
    n.output_scale = b.FloatConst("os", {0.25F});
    n.output_zero_point = b.IntConst("oz", {0});
    n.output = MakeTensor("rq", {1, 16, 8, 8}, ir::DataType::Int8);
    // The spoiling comes before the push, so the node enters the graph with the bad parameter and
    // after any constant the case adds. The constant it replaced stays in the graph unread.
    c.spoil(b, n);
    b.Push(n);
    b.Output({n.output});
    EXPECT_EQ(ValidationError(b.Module()), c.message) << c.name;
  }
}

TEST(IrChecker, CheckTensorTileRejectsMissingExtents) {
  // The last argument is the index of the extent to compare. Index 3 exists in both tensors here,
  // while {1, 16} below ends at index 1, so asking for index 2 must throw and not read past the
  // end.
  EXPECT_NO_THROW(IrChecker::CheckTensorTile(MakeTensor("a"), MakeTensor("b"), 3));
  EXPECT_THROW(IrChecker::CheckTensorTile(MakeTensor("a"), MakeTensor("b", {1, 16}), 2),
               std::runtime_error);
}

}  // namespace
}  // namespace nyra::compile
