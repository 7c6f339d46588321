// Tensor access, observer access and single-operator evaluation: buffer records, the node list, the
// observers in tensor-id order, the quantizer dump file and RunOnOperator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/interpreter_op.h"
#include "interpreter_test_util.h"
#include "ir/relations.h"
#include "quantizer/observer_impl_base.h"
#include "support/check_failure.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::Graph;
using testing::Outputs;
using testing::T;

TEST(GetInterpreterBuffer, DescribesBoundOutputsOnly) {
  const ir::Tensor c = T("c", DataType::Int32, {1, 2, 1, 2});
  // x is a Var and c a constant. Creation gives c an operator, while a Var has only a buffer,
  // which is why the lookup of x below comes back empty just like that of an unknown id.
  const auto interpreter =
      CreateInterpreter(Graph(ir::Var{T("x", DataType::Int8, {2})},
                              ir::Int32VecConstant{{1, 2, 3, 4}, c}, Outputs({c})),
                        "f", compile::ExecutionTarget::InterpreterHw, CompatibilityMode::NONE,
                        testing::TestArch(), testing::DefaultCCfg());
  EXPECT_FALSE(interpreter->GetInterpreterBuffer("x").has_value());
  EXPECT_FALSE(interpreter->GetInterpreterBuffer("nothing").has_value());
  const auto info = interpreter->GetInterpreterBuffer("c");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->dims, (std::vector<std::int32_t>{1, 2, 1, 2}));
  // The size counts elements, not bytes: 1 * 2 * 1 * 2 = 4, although four Int32 values take 16
  // bytes.
  EXPECT_EQ(info->size, 4);
  EXPECT_EQ(info->data, interpreter->outputs.at("c"));
  EXPECT_EQ(info->dtype, DataType::Int32);
}

TEST(GetInterpreterNodeList, ListsOperatorsInIdOrder) {
  ir::QuantizedConv2d conv;
  conv.input = T("x", DataType::UInt8, {1, 1, 2, 2});
  conv.weight = T("w", DataType::Int8, {1, 1, 1, 1});
  conv.input_scale = T("in_scale", DataType::Float32, {1});
  conv.input_zero_point = T("in_zp", DataType::Int32, {1});
  conv.weight_scale = T("w_scale", DataType::Float32, {1});
  conv.weight_zero_point = T("w_zp", DataType::Int32, {1});
  conv.output = T("conv", DataType::Int32, {1, 1, 2, 2});
  ir::MinMaxObserver observer;
  observer.input = conv.output;
  observer.output = T("conv_observed", DataType::Int32, {1, 1, 2, 2});
  // The constants enter the graph as w, in_scale, in_zp, w_scale, w_zp, with conv after them, so
  // graph order and id order differ and the test can tell which one the list follows.
  const QtzInterpreter interpreter(Graph(ir::Var{conv.input}, ir::Int8VecConstant{{1}, conv.weight},
                                         ir::FloatVecConstant{{1.0f}, conv.input_scale},
                                         ir::Int32VecConstant{{0}, conv.input_zero_point},
                                         ir::FloatVecConstant{{1.0f}, conv.weight_scale},
                                         ir::Int32VecConstant{{0}, conv.weight_zero_point}, conv,
                                         observer, Outputs({observer.output})),
                                   "f", testing::TestArch(), testing::DefaultCCfg());
  // Sorted by id, so "w" comes before "w_scale", which it is a prefix of. The Var, the observer
  // and the output node do not appear in the list.
  const InterpreterNodeList expected{{"conv", "QConv"},       {"in_scale", "f32Const"},
                                     {"in_zp", "i32Const"},   {"w", "i8Const"},
                                     {"w_scale", "f32Const"}, {"w_zp", "i32Const"}};
  EXPECT_EQ(interpreter.GetInterpreterNodeList(), expected);
}

// An observer that records nothing and dumps one line.
class TestObserver final : public InterpreterOpImpl_<ir::MinMaxObserver>,
                           public quantizer::ObserverImplBase {
 public:
  // Both bases are built from the same node, relations and buffers, so one object serves as an
  // operator in the interpreter's map and as an observer in its observer list.
  TestObserver(const ir::MinMaxObserver& node, const compile::Relations& relations,
               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
      : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
        ObserverImplBase(node, relations, buffers, arch, false) {}
  void Evaluate() override {}
  // Writes the output id in place of a real observer type. Two observers of the same input would
  // otherwise dump identical text, and their order could not be checked.
  void DumpRawParameters(std::ostream& os) const override {
    os << "\"observer_type\" : \"" << InterpreterOpImpl_::node_->output.id << "\"\n";
  }
  quantizer::QuantizationParamNodeInfo CalculateQParams() const override { return {}; }
};

// A float32 interpreter whose observers are bound by the test.
class ObservedInterpreter final : public F32Interpreter {
 public:
  using F32Interpreter::F32Interpreter;
  // Builds one TestObserver for each MinMaxObserver node, on the interpreter's own buffers, and
  // files it under the node's output id. It has to run before the observers are listed or dumped,
  // as the tests find them through this map.
  void BindTestObservers() {
    const compile::Relations relations(graph_);
    for (const auto& node : graph_.operators) {
      if (!node.is<ir::MinMaxObserver>()) continue;
      const ir::MinMaxObserver& observer = *node.get<ir::MinMaxObserver>();
      // emplace keeps an entry that already exists, so a second call would leave the first
      // observers in place.
      op_impls_.emplace(observer.output.id,
                        std::make_unique<TestObserver>(observer, relations, outputs, arch_, ccfg_));
    }
  }
};

// Every observer made here watches the same tensor x; only the output id tells them apart.
ir::MinMaxObserver Observer(const std::string& id) {
  ir::MinMaxObserver observer;
  observer.input = T("x", DataType::Float32, {2});
  observer.output = T(id, DataType::Float32, {2});
  return observer;
}

// Runs the test in a fresh working directory, where the dump file goes.
class QuantizerDumpTest : public ::testing::Test {
 protected:
  // Remembers the current directory before changing it, because TearDown has to return there. The
  // working directory belongs to the whole process, so a test that left it changed would affect
  // the ones that follow. The random seed and the test name make up the directory name.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("nyra_dump_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  // Steps out of the directory before deleting it; otherwise the process would be left with a
  // working directory that no longer exists.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  // Reads the dump through a relative path, so it depends on SetUp having changed the directory. A
  // missing file gives an empty string, which matches neither expected text.
  static std::string DumpText() {
    std::ifstream file("qtzer_dump.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

TEST_F(QuantizerDumpTest, ObserversComeInIdOrder) {
  const ir::Tensor x = T("x", DataType::Float32, {2});
  // "b" is placed before "a" in the graph, so a listing in graph order would fail the checks
  // below.
  ObservedInterpreter interpreter(Graph(ir::Var{x}, Observer("b"), Observer("a"), Outputs({x})),
                                  "f", testing::TestArch(), testing::DefaultCCfg());
  interpreter.BindTestObservers();
  const auto observers = interpreter.GetAllObservers();
  ASSERT_EQ(observers.size(), 2u);
  // The map stores operators, while the list holds ObserverImplBase pointers. With two base
  // classes these can be different addresses inside one object, so the cast to the other base is
  // needed before comparing.
  EXPECT_EQ(observers[0],
            dynamic_cast<quantizer::ObserverImplBase*>(interpreter.op_impls().at("a").get()));
  EXPECT_EQ(observers[1],
            dynamic_cast<quantizer::ObserverImplBase*>(interpreter.op_impls().at("b").get()));
  interpreter.QuantizerDebugDump();
  // The id and channel lines are not written by TestObserver, which adds only the "observer_type"
  // line. The match is on exact text, including the comma after the last entry.
  EXPECT_EQ(DumpText(),
            "[\n"
            "{\n\"observed_id\" : \"x\",\n\"channels\" : 1,\n\"observer_type\" : \"a\"\n},\n"
            "{\n\"observed_id\" : \"x\",\n\"channels\" : 1,\n\"observer_type\" : \"b\"\n},\n"
            "]");
}

TEST_F(QuantizerDumpTest, WithoutObserversWritesAnEmptyList) {
  const ir::Tensor x = T("x", DataType::Float32, {2});
  // The old text is longer than the expected "[\n]", so a dump that failed to truncate the file
  // would leave a visible tail. The temporary stream closes at the end of this statement, so the
  // text is on disk before the dump.
  std::ofstream("qtzer_dump.json") << "older and longer contents";
  const auto interpreter =
      CreateInterpreter(Graph(ir::Var{x}, Outputs({x})), "f", compile::ExecutionTarget::Interpreter,
                        CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
  // A reference cast throws if the type is wrong, so this also checks that the Interpreter target
  // yields an F32Interpreter.
  auto& f32 = dynamic_cast<F32Interpreter&>(*interpreter);
  EXPECT_TRUE(f32.GetAllObservers().empty());
  f32.QuantizerDebugDump();
  EXPECT_EQ(DumpText(), "[\n]");
}

class RunOnOperatorTest : public ::testing::Test {
 protected:
  // Stores the node first and passes on a reference to the stored copy, so the node outlives the
  // call. The returned pointer is the node's result, which callers cast to its element type.
  template <typename N>
  void* Run(N node) {
    nodes_.emplace_back(std::move(node));
    return interpreter_.RunOnOperator(nodes_.back());
  }

  // A deque keeps references to its elements valid when more are appended, so nodes from earlier
  // runs stay where they are. It is declared before the interpreter and therefore destroyed after
  // it.
  std::deque<ir::InternalNodeVariant> nodes_;
  QtzInterpreter interpreter_{testing::TestArch(), testing::DefaultCCfg()};
};

TEST_F(RunOnOperatorTest, RepeatedRunsReuseTheOperator) {
  const ir::Tensor c = T("c", DataType::Int32, {2});
  nodes_.emplace_back(ir::Int32VecConstant{{7, 8}, c});
  auto* first = static_cast<std::int32_t*>(interpreter_.RunOnOperator(nodes_.back()));
  // Spoils the result in place. If the second run returned the buffer without evaluating, the 0
  // would still be there instead of 7.
  first[0] = 0;
  auto* second = static_cast<std::int32_t*>(interpreter_.RunOnOperator(nodes_.back()));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second[0], 7);  // evaluated again
  // The two counts differ on purpose: each call adds the node to the graph, but the operator is
  // kept by output id, so the second call finds the first one's.
  EXPECT_EQ(interpreter_.graph().operators.size(), 2u);
  EXPECT_EQ(interpreter_.op_impls().size(), 1u);
}

TEST_F(RunOnOperatorTest, ConsumersReadTheConstantsRunBefore) {
  // w links the two runs: the constant fills the buffer under this id, and the clip finds it
  // there. With limits -4 and 4, the values -9, 0, 9 become -4, 0, 4.
  const ir::Tensor w = T("w", DataType::Int8, {3});
  Run(ir::Int8VecConstant{{-9, 0, 9}, w});
  const auto* clipped =
      static_cast<const std::int8_t*>(Run(ir::Clip{-4.0f, 4.0f, w, T("wc", DataType::Int8, {3})}));
  EXPECT_EQ(std::vector<std::int8_t>(clipped, clipped + 3), (std::vector<std::int8_t>{-4, 0, 4}));
}

TEST(RunOnOperator, BufferWithoutOperatorThrows) {
  const ir::Tensor x = T("x", DataType::Int8, {1});
  QtzInterpreter interpreter(Graph(ir::Var{x}, Outputs({x})), "f", testing::TestArch(),
                             testing::DefaultCCfg());
  // The constant reuses the id x, which already has a buffer from the graph's Var but no operator.
  // The run therefore fails when it looks up the operator.
  const ir::InternalNodeVariant node(ir::Int8VecConstant{{1}, x});
  EXPECT_THROW(interpreter.RunOnOperator(node), std::out_of_range);
}

class RunOnOperatorDeathTest : public RunOnOperatorTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunOnOperatorDeathTest, RefusesGraphEndsUnknownArgumentsAndUnboundKinds) {
  const char* kEnds =
      "!node.is<ir::Var>\\(\\) && !node.is<ir::OutputNode>\\(\\) Individual operator run should "
      "not be called with Var or OutputNode nodes";
  EXPECT_CHECK_FAILURE(Run(ir::Var{T("v", DataType::Int8, {1})}), kEnds);
  EXPECT_CHECK_FAILURE(Run(Outputs({})), kEnds);
  EXPECT_THAT(
      [&] {
        // No earlier run produced "ghost", so it has no buffer. Only part of the message is
        // matched, since the check's own text comes before it.
        Run(ir::Clip{0.0f, 1.0f, T("ghost", DataType::Int8, {1}), T("y", DataType::Int8, {1})});
      },
      ::testing::Throws<std::runtime_error>(
          ::testing::Property(&std::runtime_error::what,
                              ::testing::HasSubstr("Could not find input ghost in buffers"))));
  // Only the output is filled in. That is enough, because the error concerns the node's kind and
  // not its arguments.
  ir::Fc fc;
  fc.output = T("fc", DataType::Int8, {1});
  EXPECT_THAT([&] { Run(fc); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Could not find binding for IR operation N4nyra2ir2FcE on quantized "
                  "interpreter"));
}

}  // namespace
}  // namespace nyra::execute::interpreter
