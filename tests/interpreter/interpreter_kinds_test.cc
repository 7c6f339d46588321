// Interpreter kinds and binding: which kind the factory builds, the binders' refusals with their
// run-time type names, the multi-type rows of the bf16 binder, duplicate ids, and the settings
// the bf16 kind gives its convolutions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/interpreter_op_bf16.h"
#include "interpreter/orvik2c_convolutions.h"
#include "interpreter_test_util.h"
#include "ir/relations.h"
#include "support/check_failure.h"

namespace nyra::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using testing::DataType;
using testing::Graph;
using testing::Outputs;
using testing::T;

// A graph every kind can bind: an input and one Int32 constant as the output.
ir::InternalGraph ConstantGraph() {
  // The same tensor `c` is the constant's result and the graph's output; its id links the two
  // nodes, and its shape {2} matches the two values 5 and 6.
  const ir::Tensor c = T("c", DataType::Int32, {2});
  return Graph(ir::Var{T("a", DataType::Int8, {1})}, ir::Int32VecConstant{{5, 6}, c}, Outputs({c}));
}

// Shared entry to the factory. The name "f" is fixed here and PicksKind compares name() with it;
// `has_axo2` reaches the factory only through the test arch.
std::unique_ptr<Interpreter> Create(const ir::InternalGraph& graph, ExecutionTarget target,
                                    bool has_axo2, CompatibilityMode mode) {
  return CreateInterpreter(graph, "f", target, mode, testing::TestArch(has_axo2),
                           testing::DefaultCCfg());
}

enum class Kind { kF32, kQtz, kOrvik2 };

// Tries the three interpreter classes in turn. An interpreter of none of them fails the
// expectation but is still reported as kOrvik2, so a caller comparing kinds may pass while the
// test as a whole fails.
Kind KindOf(const Interpreter& interpreter) {
  if (dynamic_cast<const F32Interpreter*>(&interpreter)) return Kind::kF32;
  if (dynamic_cast<const QtzInterpreter*>(&interpreter)) return Kind::kQtz;
  EXPECT_NE(dynamic_cast<const Orvik2Interpreter*>(&interpreter), nullptr);
  return Kind::kOrvik2;
}

// One row of the kind table. `mode` is a plain number because two rows pass 2, a value the
// quantized path refuses as unhandled; the tests cast it to CompatibilityMode when they use it.
struct KindCase {
  std::string name;
  ExecutionTarget target;
  bool has_axo2;
  std::uint32_t mode;
  Kind kind;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Both TEST_P bodies below run once for each row, so every row must name a target, arch and mode
// from which the factory can build an interpreter of ConstantGraph.
class CreateInterpreterTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(CreateInterpreterTest, PicksKind) {
  const KindCase& c = GetParam();
  const auto interpreter =
      Create(ConstantGraph(), c.target, c.has_axo2, static_cast<CompatibilityMode>(c.mode));
  EXPECT_EQ(KindOf(*interpreter), c.kind);
  // The graph holds three nodes, the input, the constant and the output, yet one operator is
  // expected: the input and output nodes get none.
  EXPECT_EQ(interpreter->op_impls().size(), 1u);
  EXPECT_EQ(interpreter->name(), "f");
}

// A graph without operators (a compile or an artifact can bring one) is refused with an error
// for every kind, by the factory and by the compile's check alike, instead of ending the process.
TEST_P(CreateInterpreterTest, RefusesAGraphWithoutOperators) {
  const KindCase& c = GetParam();
  // The target's printed form is part of the message, so it is streamed here rather than repeated
  // as text in each row.
  std::ostringstream target;
  target << c.target;
  const std::string text = "The graph has no operators: the interpreter of target " + target.str() +
                           " has nothing to run";
  const ir::InternalGraph empty;
  // ThrowsMessage calls the lambda itself and, given a plain string, requires the whole message to
  // be equal, not just a part of it.
  EXPECT_THAT([&] { Create(empty, c.target, c.has_axo2, static_cast<CompatibilityMode>(c.mode)); },
              ::testing::ThrowsMessage<std::invalid_argument>(text));
  // CheckBindable takes the arch by pointer, so it needs a named object that outlives the call
  // made inside the lambda.
  const Arch arch = testing::TestArch(c.has_axo2);
  EXPECT_THAT(
      [&] { CheckBindable(empty, c.target, static_cast<CompatibilityMode>(c.mode), &arch); },
      ::testing::ThrowsMessage<std::invalid_argument>(text));
}

// Rows 2 and 5 pass mode 2 and still get an interpreter, which shows that the float32 and Orvik2
// choices are made without looking at the mode. Row 3 shows that a bf16 target without axo2 ends
// at the quantized kind, and row 4 that mode 1 gives the same class as mode 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CreateInterpreterTest,
    ::testing::Values(
        KindCase{"Float32", ExecutionTarget::Interpreter, false, 0, Kind::kF32},
        KindCase{"Float32IgnoresArchAndMode", ExecutionTarget::Interpreter, true, 2, Kind::kF32},
        KindCase{"Bf16TargetWithoutAxo2", ExecutionTarget::InterpreterBf16, false, 0, Kind::kQtz},
        KindCase{"Orvik1Mode", ExecutionTarget::InterpreterHw, false, 1, Kind::kQtz},
        KindCase{"Axo2IgnoresMode", ExecutionTarget::InterpreterHw, true, 2, Kind::kOrvik2},
        KindCase{"Bf16Target", ExecutionTarget::InterpreterHwBf16, true, 0, Kind::kOrvik2}),
    [](const auto& info) { return info.param.name; });

TEST(BindOperators, FirstOperatorOfAnIdStays) {
  // Both constants below write the tensor `c`, so they share one output id with the values {1, 2}
  // and {3, 4}.
  const ir::Tensor c = T("c", DataType::Int32, {2});
  auto interpreter =
      Create(Graph(ir::Var{T("a", DataType::Int8, {1})}, ir::Int32VecConstant{{1, 2}, c},
                   ir::Int32VecConstant{{3, 4}, c}, Outputs({c})),
             ExecutionTarget::InterpreterHw, false, CompatibilityMode::NONE);
  // Two nodes with one id leave one operator; the run below then tells which of them was kept.
  EXPECT_EQ(interpreter->op_impls().size(), 1u);
  std::int8_t in = 0;
  std::vector<std::int32_t> out(2);
  // The argument list holds the graph's input buffer first and its output buffer second. `in` is a
  // single Int8 because `a` has one element, and `out` has room for the two Int32 values of `c`.
  interpreter->Run({&in, out.data()});
  // {3, 4} here would mean that the later node had replaced the earlier one.
  EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2}));
}

TEST(BindOperators, GraphWithQuantizedMulCannotBeBound) {
  const ir::Tensor x = T("x", DataType::UInt8, {1});
  const ir::Tensor y = T("y", DataType::UInt8, {1});
  ir::QuantizedMul mul;
  // Both factors are the same tensor, so one input node is enough to feed the multiplication.
  mul.lhs = x;
  mul.rhs = x;
  mul.output = y;
  try {
    Create(Graph(ir::Var{x}, mul, Outputs({y})), ExecutionTarget::InterpreterHw, false,
           CompatibilityMode::NONE);
    // Reached only when Create returns normally; an exception of another type than runtime_error
    // passes the handler and fails the test by itself.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The whole text is compared because it differs from the binders' refusals: this graph stops
    // at the operator relations and not with "Could not find binding".
    EXPECT_STREQ(e.what(), "Unknown operator relations.");
  }
}

// Applies the binder of column `kColumn` directly to `node`.
enum class Binder { kF32, kQtz, kOrvik1, kBf16 };

// Visits `node` with one binder directly, without the factory's choice of kind. This lets the
// tests hand a binder nodes such as Var that the factory does not pass on: ConstantGraph contains
// a Var and still gets a quantized interpreter, although the quantized binder refuses one.
void ApplyBinder(Binder which, const ir::InternalNodeVariant& node) {
  // An empty variant is kept out of the graph, so the relations are built over no nodes and the
  // visit below is the first step to meet it.
  const ir::InternalGraph graph = node.empty() ? ir::InternalGraph{} : Graph(node);
  const compile::Relations relations(graph);
  // No buffer is registered, which is enough for nodes that are expected to be refused; this
  // helper does not prepare a node for evaluation.
  BufferMap buffers;
  const Arch arch = testing::TestArch();
  const compile::CCfg ccfg;
  switch (which) {
    case Binder::kF32:
      node.Visit(F32Interpreter::F32InterpreterOpBinder(relations, buffers, arch, ccfg));
      return;
    case Binder::kQtz:
      node.Visit(QtzInterpreter::QtzInterpreterOpBinder(relations, buffers, arch, ccfg));
      return;
    case Binder::kOrvik1:
      // The quantized interpreter has two binders, and this is the one for the ORVIK1 mode. Its
      // refusals name "ORVIK1 quantized interpreter" where the other says "quantized interpreter".
      node.Visit(QtzInterpreter::QtzInterpreterOrvik1OpBinder(relations, buffers, arch, ccfg));
      return;
    case Binder::kBf16:
      node.Visit(Orvik2Interpreter::Orvik2InterpreterOpBinder(relations, buffers, arch, ccfg));
      return;
  }
}

// One binder, one node and the refusal it must give. For a node that is not empty, `message` is
// the complete exception text; for an empty variant it is what the failed check is matched
// against.
struct RefusalCase {
  std::string name;
  Binder binder;
  ir::InternalNodeVariant node;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BinderDeathTest : public ::testing::TestWithParam<RefusalCase> {
 protected:
  // The threadsafe style runs the test program again for the child process instead of continuing
  // from a bare fork, so threads that already exist in the parent cannot disturb the death test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A node kind without an operator comes from the host's module or artifact: an error. An empty
// variant is no node at all and stays fatal.
TEST_P(BinderDeathTest, Refuses) {
  const RefusalCase& c = GetParam();
  // The two outcomes need different assertions: a fatal check cannot be caught as an exception,
  // and a thrown error does not satisfy the check-failure macro.
  if (c.node.empty()) {
    EXPECT_CHECK_FAILURE(ApplyBinder(c.binder, c.node), c.message);
    return;
  }
  EXPECT_THAT([&] { ApplyBinder(c.binder, c.node); },
              ::testing::ThrowsMessage<std::runtime_error>(c.message));
}

template <typename N>
ir::InternalNodeVariant Node(const ir::DataType output_type = DataType::Int8) {
  // Value-initialized, so all fields but the output keep their defaults. The multi-type rows below
  // pass Float32, Int32 and UInt8 here and find exactly that type in the message, so for these
  // nodes the bf16 binder reads the type from the output.
  N node{};
  node.output = T("out", output_type, {1, 1, 1, 1});
  return ir::InternalNodeVariant(node);
}

// The operation name that follows this prefix is the run-time type name of the Itanium C++ ABI:
// each part of the qualified name preceded by its length. "N4nyra2ir2FcE" is nyra (4), ir (2), Fc
// (2) between N and E. Renaming an IR struct or its namespace therefore changes the expected
// texts, and an ABI with other type names gives other ones.
const std::string kNoBinding = "Could not find binding for IR operation ";
// Used where the binder knows the node kind but has no implementation for its type. Unlike the
// prefix above, it is followed by the plain operator name, as in "MaxPool2d with type Float32".
const std::string kMultiType = "Could not find a multi type implementation for node ";

// The rows fall into three groups: node kinds that a binder has no entry for, the bf16 binder's
// nodes with an unsupported type, and the empty variant for each of the four binders. The name in
// each row becomes the test's suffix, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Binding, BinderDeathTest,
    ::testing::Values(
        RefusalCase{"F32Fc", Binder::kF32, Node<ir::Fc>(),
                    kNoBinding + "N4nyra2ir2FcE on float32 interpreter"},
        RefusalCase{"F32Mean", Binder::kF32, Node<ir::Mean>(),
                    kNoBinding + "N4nyra2ir4MeanE on float32 interpreter"},
        RefusalCase{"F32Quantize", Binder::kF32, Node<ir::Quantize>(),
                    kNoBinding + "N4nyra2ir8QuantizeE on float32 interpreter"},
        RefusalCase{"F32MovingAvg", Binder::kF32, Node<ir::MovingAvgObserver>(),
                    kNoBinding + "N4nyra2ir17MovingAvgObserverE on float32 interpreter"},
        RefusalCase{"QtzAddOp", Binder::kQtz, Node<ir::AddOp>(),
                    kNoBinding + "N4nyra2ir5AddOpE on quantized interpreter"},
        RefusalCase{"QtzVar", Binder::kQtz,
                    ir::InternalNodeVariant(ir::Var{T("v", DataType::Int8, {1})}),
                    kNoBinding + "N4nyra2ir3VarE on quantized interpreter"},
        RefusalCase{"Orvik1Transpose", Binder::kOrvik1, Node<ir::Transpose>(),
                    kNoBinding + "N4nyra2ir9TransposeE on ORVIK1 quantized interpreter"},
        RefusalCase{
            "Orvik1QTransConv", Binder::kOrvik1, Node<ir::QuantizedTransConv2d>(),
            kNoBinding + "N4nyra2ir20QuantizedTransConv2dE on ORVIK1 quantized interpreter"},
        RefusalCase{"Bf16Clip", Binder::kBf16, Node<ir::Clip>(),
                    kNoBinding + "N4nyra2ir4ClipE on BF16 interpreter"},
        RefusalCase{"Bf16Output", Binder::kBf16, ir::InternalNodeVariant(Outputs({})),
                    kNoBinding + "N4nyra2ir10OutputNodeE on BF16 interpreter"},
        RefusalCase{"Bf16MaxPoolFloat", Binder::kBf16, Node<ir::MaxPool2d>(DataType::Float32),
                    kMultiType + "MaxPool2d with type Float32"},
        RefusalCase{"Bf16ConcatInt32", Binder::kBf16, Node<ir::Concatenate>(DataType::Int32),
                    kMultiType + "Concatenate with type Int32"},
        RefusalCase{"Bf16MatMulUInt8", Binder::kBf16, Node<ir::MatMul>(DataType::UInt8),
                    kMultiType + "MatMul with type UInt8"},
        RefusalCase{"F32Empty", Binder::kF32, ir::InternalNodeVariant(), "Received empty variant"},
        RefusalCase{"QtzEmpty", Binder::kQtz, ir::InternalNodeVariant(), "Received empty variant"},
        RefusalCase{"Orvik1Empty", Binder::kOrvik1, ir::InternalNodeVariant(),
                    "Received empty variant"},
        RefusalCase{"Bf16Empty", Binder::kBf16, ir::InternalNodeVariant(),
                    "Received empty variant"}),
    [](const auto& info) { return info.param.name; });

// A separate fixture without parameters, needed because the fatal case below has one fixed input
// but still wants the threadsafe death-test style.
class CreateInterpreterDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CreateInterpreterDeathTest, UnknownModeIsFatalOnTheQuantizedRoad) {
  // Target and arch are chosen so that the mode matters: without axo2 this target leads to the
  // quantized kind. The same value 2 passes in the table above, once with the float32 target and
  // once with axo2 present.
  EXPECT_CHECK_FAILURE(Create(ConstantGraph(), ExecutionTarget::InterpreterHw, false,
                              static_cast<CompatibilityMode>(2)),
                       "Unhandled interpreter compatibility mode 2");
}

TEST(CreateInterpreter, BindingNamesTheStructAndTheKind) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 1, 1});
  ir::Mean mean;
  mean.input = x;
  mean.output = T("m", DataType::Float32, {1, 1, 1, 1});
  // The mean's output is also the graph's output, and its id "m" is the name by which
  // CheckBindable reports the node further down.
  const ir::InternalGraph with_mean = Graph(ir::Var{x}, mean, Outputs({mean.output}));
  EXPECT_THAT(
      [&] { Create(with_mean, ExecutionTarget::Interpreter, false, CompatibilityMode::NONE); },
      ::testing::ThrowsMessage<std::runtime_error>(
          "Could not find binding for IR operation N4nyra2ir4MeanE on float32 interpreter"));
  ir::Transpose transpose;
  transpose.input = x;
  transpose.output = T("t", DataType::Float32, {1, 1, 1, 1});
  const ir::InternalGraph with_transpose =
      Graph(ir::Var{x}, transpose, Outputs({transpose.output}));
  EXPECT_THAT(
      [&] {
        // Transpose is missing from the ORVIK1 binder only, so the mode is what makes this Create
        // fail.
        Create(with_transpose, ExecutionTarget::InterpreterHw, false, CompatibilityMode::ORVIK1);
      },
      ::testing::ThrowsMessage<std::runtime_error>(
          ::testing::HasSubstr("N4nyra2ir9TransposeE on ORVIK1 quantized interpreter")));
  // CheckBindable names the same nodes before any binding, with the target.
  EXPECT_THAT(
      [&] {
        // No arch is given: for the float32 target the check reaches its verdict without one. It
        // throws invalid_argument with the node's id and plain kind, whereas the binder above
        // threw runtime_error with the run-time type name.
        CheckBindable(with_mean, ExecutionTarget::Interpreter, CompatibilityMode::NONE, nullptr);
      },
      ::testing::ThrowsMessage<std::invalid_argument>(
          "Node 'm' (Mean) cannot run on the float32 interpreter of target Interpreter"));
  const Arch arch = testing::TestArch();
  EXPECT_THAT(
      [&] {
        CheckBindable(with_transpose, ExecutionTarget::InterpreterHw, CompatibilityMode::ORVIK1,
                      &arch);
      },
      ::testing::ThrowsMessage<std::invalid_argument>(
          "Node 't' (Transpose) cannot run on the first-generation quantized interpreter of "
          "target InterpreterHw"));
  // The same graph, target and arch pass once the mode is NONE, which ties the refusal above to
  // the ORVIK1 mode alone.
  EXPECT_NO_THROW(CheckBindable(with_transpose, ExecutionTarget::InterpreterHw,
                                CompatibilityMode::NONE, &arch));
}

// The quantized kinds' max pooling compares stored integers: one of float values, from a float
// network or an artifact, pooled their bytes into wrong outputs. CheckBindable refuses it on both
// quantized columns, naming the node and its input's type; the integer types still bind.
TEST(CheckBindable, TheQuantizedKindsPoolOnlyIntegers) {
  // Two float types that must be refused and three integer types that must pass; each is tried in
  // both modes, which gives ten checks.
  const struct {
    DataType type;
    bool refused;
  } cases[] = {
      {DataType::Float32, true}, {DataType::BrainFloat16, true}, {DataType::UInt8, false},
      {DataType::Int8, false},   {DataType::Int32, false},
  };
  const Arch arch = testing::TestArch();
  for (const auto& c : cases) {
    const ir::Tensor x = T("x", c.type, {1, 2, 4, 4});
    // A 2x2 window with stride 2 and no padding turns 4x4 into 2x2, since (4 - 2) / 2 + 1 = 2. The
    // shapes agree, so the element type is the only thing left to refuse.
    const ir::MaxPool2d pool{x, 2, 2, {2, 2}, {0, 0, 0, 0}, T("p", c.type, {1, 2, 2, 2})};
    const ir::InternalGraph graph = Graph(ir::Var{x}, pool, Outputs({pool.output}));
    // Each mode is paired with the words that the message uses for its column, so one expected
    // text serves both.
    for (const auto& [mode, kind] :
         {std::pair{CompatibilityMode::NONE, "quantized"},
          std::pair{CompatibilityMode::ORVIK1, "first-generation quantized"}}) {
      // The type's name is looked up with the enum value as index, so type_map must keep the order
      // of DataType. The trace tells which of the ten combinations failed.
      SCOPED_TRACE(std::string(kind) + " " +
                   std::string(ir::type_map[static_cast<int>(c.type)].name));
      const auto check = [&] { CheckBindable(graph, ExecutionTarget::InterpreterHw, mode, &arch); };
      if (!c.refused) {
        EXPECT_NO_THROW(check());
        // Goes on to the next mode; a return here would skip the types that are still to be
        // checked.
        continue;
      }
      EXPECT_THAT(check, ::testing::ThrowsMessage<std::invalid_argument>(
                             "Node 'p' (MaxPool2d) cannot run on the " + std::string(kind) +
                             " interpreter of target InterpreterHw: its input 'x' holds " +
                             std::string(ir::type_map[static_cast<int>(c.type)].name) +
                             " values, and the quantized interpreter pools UInt8, Int8 and Int32 "
                             "ones"));
    }
  }
}

// An operator that declares more elements of an input than its producer makes is refused before
// it reads past that buffer, by single-operator evaluation (constant folding) and by the factory.
TEST(CreateInterpreter, RefusesAnInputLargerThanItsProducerMakes) {
  const ir::Tensor bias = T("b", DataType::Int32, {2});
  ir::BiasAdd add;
  // Carries the id "b" of the two-element tensor but declares 16 elements. Both inputs of the
  // addition therefore name one producer, and only this one asks for more than that producer
  // makes.
  add.data = T("b", DataType::Int32, {16});
  add.bias = bias;
  add.output = T("s", DataType::Int32, {16});
  const std::string text = "Node 's' reads 16 elements of 'b', whose producer makes 2";
  QtzInterpreter folding(testing::TestArch(), testing::DefaultCCfg());
  // The constant has to run first: `folding` keeps its result, and the second call is checked
  // against the 2 elements made here.
  folding.RunOnOperator(ir::InternalNodeVariant(ir::Int32VecConstant{{5, 6}, bias}));
  EXPECT_THAT([&] { folding.RunOnOperator(ir::InternalNodeVariant(add)); },
              ::testing::ThrowsMessage<std::invalid_argument>(text));
  // In the graph the producer of "b" is an input node instead of a constant, and the factory must
  // refuse with the same text before anything runs.
  const ir::InternalGraph graph = Graph(ir::Var{bias}, add, Outputs({add.output}));
  EXPECT_THAT(
      [&] { Create(graph, ExecutionTarget::InterpreterHw, false, CompatibilityMode::NONE); },
      ::testing::ThrowsMessage<std::invalid_argument>(text));
}

TEST(ConcatChannelChunks, SplitsEachInputIntoChunksOf32) {
  // Builds a node with nothing but its inputs, since their channel extents at index 1 are all that
  // these expectations depend on.
  const auto concat = [](std::vector<std::int32_t> channels) {
    ir::Concatenate node;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      node.inputs.push_back(
          T("in" + std::to_string(i), DataType::BrainFloat16, {1, channels[i], 2, 2}));
    }
    return ConcatChannelChunks(node);
  };
  // 64 splits into 32 + 32 and 40 into 32 + 8. Each input starts a chunk of its own, so the 8 left
  // over is not filled up from a neighbour.
  EXPECT_EQ(concat({64, 40}), (std::vector<std::uint64_t>{32, 32, 32, 8}));
  // Two inputs of 16 stay apart although together they would fill one chunk of 32.
  EXPECT_EQ(concat({16, 16}), (std::vector<std::uint64_t>{16, 16}));
  // An exact multiple of 32 leaves no empty chunk at the end.
  EXPECT_EQ(concat({32}), (std::vector<std::uint64_t>{32}));
}

// A concatenation of concatenations: the compile pads the innermost parts one by one, so the
// chunks follow them, at any depth, not the inner concatenation's total.
TEST(ConcatChannelChunks, FlattensNestedConcatenations) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> inner;  // channels of the inner concatenation's inputs
    std::int32_t outer;               // channels of the outer one's first input
    std::vector<std::uint64_t> chunks;
  };
  // In the last row the outer input comes first: 33 gives 32 + 1, then the inner parts 40 and 8
  // give 32 + 8 and 8. Taking the inner concatenation as one part of 48 would give 32 + 16
  // instead.
  const Case cases[] = {
      {"OneChannelParts", {1, 1}, 1, {1, 1, 1}},
      {"FiveChannelParts", {5, 5}, 5, {5, 5, 5}},
      {"WideParts", {40, 8}, 33, {32, 1, 32, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::Concatenate inner;
    std::int32_t total = 0;
    ir::InternalGraph graph;
    for (std::size_t i = 0; i < c.inner.size(); ++i) {
      inner.inputs.push_back(
          T("in" + std::to_string(i), DataType::BrainFloat16, {1, c.inner[i], 2, 2}));
      // Every innermost part gets its own input node, so the relations can follow the inner
      // concatenation down to nodes that are not concatenations.
      graph.operators.emplace_back(ir::Var{inner.inputs.back()});
      total += c.inner[i];
    }
    inner.axis = 1;
    inner.output = T("inner", DataType::BrainFloat16, {1, total, 2, 2});
    graph.operators.emplace_back(inner);
    ir::Concatenate outer;
    outer.axis = 1;
    // `x` stands before the inner concatenation, which fixes the order of the expected chunks.
    outer.inputs = {T("x", DataType::BrainFloat16, {1, c.outer, 2, 2}), inner.output};
    graph.operators.emplace_back(ir::Var{outer.inputs[0]});
    outer.output = T("outer", DataType::BrainFloat16, {1, total + c.outer, 2, 2});
    graph.operators.emplace_back(outer);
    graph.operators.emplace_back(ir::OutputNode{{outer.output}});
    const compile::Relations relations(graph);
    EXPECT_EQ(ConcatChannelChunks(outer, relations), c.chunks);
    // Without the graph the inner concatenation counts as one part.
    EXPECT_NE(ConcatChannelChunks(outer), c.chunks);
  }
}

// A bf16 convolution whose evaluation does nothing: only its settings are looked at.
class SettingsOnlyConv final : public Conv2dBf16Impl {
 public:
  using Conv2dBf16Impl::Conv2dBf16Impl;
  void Evaluate() override {}
};

// Makes a 1x1 convolution for the settings tests. `weight_channels` must be the input's channels
// divided by `groups`: 104 for "pw" over `cat_`, 1 for a depthwise one, 8 for 16 channels in 2
// groups. The weight's id is derived from `out`, so distinct outputs give distinct weights.
ir::Conv2d Conv(const std::string& out, const ir::Tensor& input, std::int32_t groups,
                std::int32_t output_channels, std::int32_t weight_channels) {
  ir::Conv2d conv;
  conv.groups = groups;
  conv.output_channels = output_channels;
  conv.input = input;
  conv.weight = T(out + "_w", DataType::BrainFloat16, {output_channels, weight_channels, 1, 1});
  conv.output = T(out, DataType::BrainFloat16, {1, output_channels, 4, 4});
  return conv;
}

// The graph of `convs` fed by inputs a (64 channels), b (40), their concatenation cat and d
// (16), with one SettingsOnlyConv bound per convolution.
class Bf16ConvolutionSettingsTest : public ::testing::Test {
 protected:
  // Rebuilds `graph_` and binds its convolutions. A second call replaces the graph but leaves
  // earlier entries in `buffers_` and `op_impls_`; the test that builds twice looks only at the
  // graph afterwards.
  void Build(const std::vector<ir::Conv2d>& convs) {
    const ir::Tensor a = T("a", DataType::BrainFloat16, {1, 64, 4, 4});
    const ir::Tensor b = T("b", DataType::BrainFloat16, {1, 40, 4, 4});
    graph_ = Graph(ir::Var{a}, ir::Var{b}, ir::Var{T("d", DataType::BrainFloat16, {1, 16, 4, 4})},
                   ir::Concatenate{{a, b}, 1, cat_});
    std::vector<ir::Tensor> outputs;
    for (const ir::Conv2d& conv : convs) {
      // The weight is a graph input too, because the relations and the buffer map need an entry
      // for each tensor that a convolution reads.
      graph_.operators.emplace_back(ir::Var{conv.weight});
      graph_.operators.emplace_back(conv);
      outputs.push_back(conv.output);
    }
    graph_.operators.emplace_back(Outputs(outputs));
    const compile::Relations relations(graph_);
    // All ids share one int as their buffer. That suffices because these convolutions evaluate
    // nothing, so no element is read or written through it.
    for (const auto& [id, node] : relations.ops) buffers_[id] = &storage_;
    for (const auto& node : graph_.operators) {
      if (!node.is<ir::Conv2d>()) continue;
      // Taken from `graph_` and not from `convs`, so the node handed to the operator belongs to
      // the fixture and not to the caller's temporary list.
      const ir::Conv2d& conv = *node.get<ir::Conv2d>();
      op_impls_[conv.output.id] =
          std::make_unique<SettingsOnlyConv>(conv, relations, buffers_, arch_, ccfg_);
    }
  }
  // Throws instead of returning null: at() when no operator has this id, and the reference cast
  // when the operator is not a bf16 convolution.
  const Conv2dBf16Impl& Bound(const std::string& id) const {
    return dynamic_cast<const Conv2dBf16Impl&>(*op_impls_.at(id));
  }

  // 104 channels are the 64 of `a` followed by the 40 of `b`.
  const ir::Tensor cat_ = T("cat", DataType::BrainFloat16, {1, 104, 4, 4});
  const ir::Tensor d_ = T("d", DataType::BrainFloat16, {1, 16, 4, 4});
  int storage_ = 0;
  ir::InternalGraph graph_;
  BufferMap buffers_;
  OpImplMap op_impls_;
  const Arch arch_ = testing::TestArch(true);
  const compile::CCfg ccfg_;
};

TEST_F(Bf16ConvolutionSettingsTest, ConcatFedConvolutionGetsChunksAndDepthwiseTheConfiguration) {
  // One convolution for each treatment: "pw" sums over the concatenation, "dw" is depthwise with
  // 16 groups over 16 channels, and "plain" reads an input directly.
  Build({Conv("pw", cat_, 1, 8, 104), Conv("dw", d_, 16, 16, 1), Conv("plain", d_, 1, 8, 16)});
  // Turns the fast depthwise kernel off, while the convolutions were built with the default
  // configuration. A false value read back must therefore come from ConfigureBf16Convolutions.
  const compile::CCfg slow =
      compile::CCfg::FromString("max_tile_height: 8\nmax_tile_width: 8\nuse_fast_dwconv: false\n")
          .value();
  ConfigureBf16Convolutions(graph_, op_impls_, slow);
  EXPECT_EQ(Bound("pw").ich_decomposition(), (std::vector<std::uint64_t>{32, 32, 32, 8}));
  // Still true although `slow` says false: the setting is handed to depthwise convolutions only,
  // and "pw" has one group.
  EXPECT_TRUE(Bound("pw").use_fast_dwconv());
  EXPECT_FALSE(Bound("dw").ich_decomposition().has_value());
  EXPECT_FALSE(Bound("dw").use_fast_dwconv());
  EXPECT_FALSE(Bound("plain").ich_decomposition().has_value());
  EXPECT_TRUE(Bound("plain").use_fast_dwconv());
}

// The bf16 kernels compute groups 1 and depthwise convolutions; any other grouping is refused
// by the compile's check, naming the node, not by the kernel's end of the process at run.
TEST_F(Bf16ConvolutionSettingsTest, CompileRefusesGroupedConvolutionsOnly) {
  Build({Conv("dw", d_, 16, 16, 1), Conv("plain", d_, 1, 8, 16)});
  EXPECT_NO_THROW(
      CheckBindable(graph_, ExecutionTarget::InterpreterBf16, CompatibilityMode::NONE, &arch_));
  // 16 input channels in 2 groups leave 8 channels per filter: neither one group nor one group per
  // channel.
  Build({Conv("grouped", d_, 2, 8, 8)});
  for (const ExecutionTarget target :
       {ExecutionTarget::InterpreterBf16, ExecutionTarget::InterpreterHwBf16}) {
    std::ostringstream name;
    name << target;
    EXPECT_THAT(
        [&] { CheckBindable(graph_, target, CompatibilityMode::NONE, &arch_); },
        ::testing::ThrowsMessage<std::invalid_argument>(
            "Node 'grouped' (Conv2d) cannot run on the bf16 interpreter of target " + name.str() +
            ": a grouped convolution (groups 2 of 8 output channels) is not computed in "
            "bf16; only groups 1 and depthwise ones are"));
  }
}

TEST_F(Bf16ConvolutionSettingsTest, ConfiguredConvolutionMustBeBound) {
  Build({Conv("pw", cat_, 1, 8, 104)});
  // The graph still contains "pw", but no operator is bound under its id, so the lookup fails with
  // out_of_range instead of passing over the convolution.
  op_impls_.clear();
  EXPECT_THROW(ConfigureBf16Convolutions(graph_, op_impls_, ccfg_), std::out_of_range);
}

// Spatial padding and upsampling keep a concatenation's parts where the compile placed them, so a
// convolution that reads the concatenation through them reduces the same padded chunks as one
// that reads it directly; any other node between them gives the convolution one plain input.
TEST(Bf16ConvolutionChunks, FollowThePartsThroughPaddingAndUpsampling) {
  struct Case {
    const char* name;
    std::vector<const char*> between;  // node kinds from the concatenation to the convolution
    bool chunked;
    // An index into `between`, where -1 stands for none. With {"pad", "up"} and 1, the tensor
    // "up1" is read by the convolution and by the output node.
    int output = -1;  // the node of `between` that is also a graph output, if any
  };
  const Case cases[] = {
      {"Direct", {}, true},
      {"Upsampled", {"up"}, true},
      {"Padded", {"pad"}, true},
      {"UpsampledTwiceAndPadded", {"up", "pad", "up"}, true},
      {"ThroughACast", {"cast"}, false},
      {"UpsampledThenCast", {"up", "cast"}, false},
      // A carrier that a graph output also reads takes the densely repacked concatenation.
      {"UpsampledAndAnOutput", {"up"}, false, 0},
      {"UpsampledTwiceTheFirstAnOutput", {"up", "up"}, false, 0},
      {"PaddedThenUpsampledAnOutput", {"pad", "up"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1 and 40 channels the parts give {1, 32, 8}, while a single input of 41 would give 32 +
    // 9, so chunks that follow the parts cannot be mistaken for a plain split.
    const ir::Tensor a = T("a", DataType::BrainFloat16, {1, 1, 2, 2});
    const ir::Tensor b = T("b", DataType::BrainFloat16, {1, 40, 2, 2});
    ir::Tensor at = T("cat", DataType::BrainFloat16, {1, 41, 2, 2});
    ir::InternalGraph graph = Graph(ir::Var{a}, ir::Var{b}, ir::Concatenate{{a, b}, 1, at});
    for (std::size_t i = 0; i < c.between.size(); ++i) {
      const std::string kind = c.between[i];
      ir::Tensor next = at;
      // The position is part of the id, so that repeated kinds stay distinct: {"up", "pad", "up"}
      // gives "up0", "pad1" and "up2".
      next.id = kind + std::to_string(i);
      if (kind == "up") {
        graph.operators.emplace_back(ir::UpsamplingFp{at, "nearest_neighbor", "", next});
      } else if (kind == "pad") {
        graph.operators.emplace_back(ir::Pad{at, {}, 0.0, next});
      } else {
        graph.operators.emplace_back(ir::Cast{at, next});
      }
      // Each new node reads the previous one; after the loop `at` is the tensor that the
      // convolution reads, or the concatenation itself when `between` is empty.
      at = next;
    }
    const ir::Conv2d conv = Conv("conv", at, 1, 8, 41);
    graph.operators.emplace_back(ir::Var{conv.weight});
    graph.operators.emplace_back(conv);
    std::vector<ir::Tensor> outputs{conv.output};
    if (c.output >= 0) {
      ir::Tensor carried = at;
      // Repeats the id scheme of the loop above, and the two must stay in step. Copying `at` is
      // enough for the other fields, because every tensor in the chain has the concatenation's
      // shape and type.
      carried.id = c.between[c.output] + std::to_string(c.output);
      outputs.push_back(carried);
    }
    graph.operators.emplace_back(Outputs(outputs));
    const compile::Relations relations(graph);
    int storage = 0;
    BufferMap buffers;
    for (const auto& [id, node] : relations.ops) buffers[id] = &storage;
    const Arch arch = testing::TestArch(true);
    const compile::CCfg ccfg;
    OpImplMap op_impls;
    op_impls["conv"] = std::make_unique<SettingsOnlyConv>(conv, relations, buffers, arch, ccfg);
    ConfigureBf16Convolutions(graph, op_impls, ccfg);
    const auto& bound = dynamic_cast<const Conv2dBf16Impl&>(*op_impls.at("conv"));
    if (c.chunked) {
      EXPECT_EQ(bound.ich_decomposition(), (std::vector<std::uint64_t>{1, 32, 8}));
    } else {
      EXPECT_FALSE(bound.ich_decomposition().has_value());
    }
  }
}

// A depthwise convolution over a concatenation sums over no channels: its parts need no chunks
// (the compile refuses the grouped ones).
TEST_F(Bf16ConvolutionSettingsTest, ConcatFedDepthwiseGetsNoChunks) {
  // 104 groups over 104 channels with one weight channel each: the same concatenation that gives
  // "pw" its chunks gives none here.
  Build({Conv("dw", cat_, 104, 104, 1)});
  ConfigureBf16Convolutions(graph_, op_impls_, ccfg_);
  EXPECT_FALSE(Bound("dw").ich_decomposition().has_value());
  EXPECT_TRUE(Bound("dw").use_fast_dwconv());
}

TEST_F(Bf16ConvolutionSettingsTest, RefusesOtherOperators) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Build({Conv("pw", cat_, 1, 8, 104)});
  const compile::Relations relations(graph_);
  // Static, so the node outlives the operator that the fixture keeps in `op_impls_` until it is
  // destroyed.
  static const ir::Int32VecConstant constant{{1}, T("pw", DataType::Int32, {1})};
  // Puts an operator of another class under the id of the convolution. The entry exists, so the
  // lookup succeeds and it is the check on the operator's class that ends the process.
  op_impls_["pw"] =
      std::make_unique<Int32VecConstantImpl>(constant, relations, buffers_, arch_, ccfg_);
  EXPECT_CHECK_FAILURE(ConfigureBf16Convolutions(graph_, op_impls_, ccfg_),
                       "'impl' Must be non NULL");
}

}  // namespace
}  // namespace nyra::execute::interpreter
