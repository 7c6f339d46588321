// The operator base: what it resolves from the shared buffers and the relations, and its checks.
#include "interpreter/interpreter_op.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "interpreter_test_util.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::Graph;
using testing::Outputs;
using testing::T;

// An operator that only binds.
template <typename N>
class Probe final : public InterpreterOpImpl_<N> {
 public:
  using InterpreterOpImpl_<N>::InterpreterOpImpl_;
  // Does nothing, so whatever a test reads from a Probe was set by its constructor.
  void Evaluate() override {}
};

class InterpreterOpTest : public ::testing::Test {
 protected:
  const Arch arch_ = testing::TestArch();
  const compile::CCfg ccfg_;
  // Only the addresses matter. The tests compare pointers and never read these values, so a plain
  // int can stand in for a buffer of another element type.
  int a_ = 0, b_ = 0, y_ = 0;
};

TEST_F(InterpreterOpTest, ResolvesOutputAndEachArgumentOnce) {
  const ir::Tensor x = T("x", DataType::Int8, {1, 2, 1, 1});
  // x is both operands of the add, yet the resolved map must hold it once, next to the output y.
  const ir::AddOp add{x, x, T("y", DataType::Int32, {1, 2, 1, 1})};
  const compile::Relations relations(Graph(ir::Var{x}, add, Outputs({add.output})));
  // The shared map covers more than one node's tensors. An entry the node does not use, here
  // "unrelated", must stay out of the operator's own map.
  BufferMap buffers{{"x", &a_}, {"y", &y_}, {"unrelated", &b_}};
  const Probe<ir::AddOp> op(add, relations, buffers, arch_, ccfg_);
  EXPECT_EQ(op.buffers(), (BufferMap{{"x", &a_}, {"y", &y_}}));
  EXPECT_EQ(op.output_name(), "y");
  EXPECT_EQ(op.output_data(), &y_);
  EXPECT_EQ(op.shape().shape, (std::vector<std::int32_t>{1, 2, 1, 1}));
  EXPECT_EQ(op.dtype(), DataType::Int32);
}

TEST_F(InterpreterOpTest, ConstantHoldsOnlyItsOutput) {
  const ir::Int8VecConstant constant{{1}, T("c", DataType::Int8, {1})};
  const compile::Relations relations(Graph(constant));
  BufferMap buffers{{"c", &a_}};
  const Probe<ir::Int8VecConstant> op(constant, relations, buffers, arch_, ccfg_);
  EXPECT_EQ(op.buffers().size(), 1u);
}

TEST_F(InterpreterOpTest, OutputUnknownToTheRelationsThrows) {
  const ir::Int8VecConstant constant{{1}, T("c", DataType::Int8, {1})};
  // This graph knows only v. The buffer for c exists, so the exception comes from looking c up in
  // the relations and not from the buffer map.
  const compile::Relations relations(Graph(ir::Var{T("v", DataType::Int8, {1})}));
  BufferMap buffers{{"c", &a_}};
  EXPECT_THROW(Probe<ir::Int8VecConstant>(constant, relations, buffers, arch_, ccfg_),
               std::out_of_range);
}

TEST_F(InterpreterOpTest, GetCheckedFindsTheTensor) {
  BufferMap buffers{{"x", &a_}};
  EXPECT_EQ(GetChecked<int>(T("x", DataType::Int32, {1}), buffers), &a_);
}

// The ids come from a stored graph, which a host may hand in damaged: a missing output or
// argument is an error, not the end of the process.
TEST_F(InterpreterOpTest, MissingBuffersAreRefused) {
  const ir::Tensor x = T("x", DataType::Int8, {1});
  const ir::Clip clip{0.0f, 1.0f, x, T("y", DataType::Int8, {1})};
  const compile::Relations relations(Graph(ir::Var{x}, clip, Outputs({clip.output})));
  // Only the output is missing here and only the input in the map further down, so each message
  // can be tied to one lookup.
  BufferMap no_output{{"x", &a_}};
  EXPECT_THAT([&] { Probe<ir::Clip>(clip, relations, no_output, arch_, ccfg_); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Check failed: buffers.find(output_name) != buffers.end() Could not find output "
                  "y in buffers"));
  BufferMap no_input{{"y", &y_}};
  EXPECT_THAT([&] { Probe<ir::Clip>(clip, relations, no_input, arch_, ccfg_); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Check failed: buffers.find(ins) != buffers.end() Could not find input x in "
                  "buffers"));
}

class InterpreterOpDeathTest : public InterpreterOpTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterpreterOpDeathTest, ChecksTheBuffers) {
  const ir::Tensor x = T("x", DataType::Int8, {1});
  const ir::Clip clip{0.0f, 1.0f, x, T("y", DataType::Int8, {1})};
  const compile::Relations relations(Graph(ir::Var{x}, clip, Outputs({clip.output})));
  BufferMap no_input{{"y", &y_}};
  // The key x is present but maps to null. It passes the "Could not find input" lookup and is
  // stopped by the separate null check.
  BufferMap null_input{{"x", nullptr}, {"y", &y_}};
  EXPECT_CHECK_FAILURE(Probe<ir::Clip>(clip, relations, null_input, arch_, ccfg_),
                       "'ptr' Must be non NULL");
  // The expected text is a regular expression, hence the escaped parentheses. The map holds only
  // y, so q is not found.
  EXPECT_CHECK_FAILURE(GetChecked<int>(T("q", DataType::Int32, {1}), no_input),
                       "map.find\\(t.id\\) != map.end\\(\\) Could not find tensor q in buffer");
}

}  // namespace
}  // namespace nyra::execute::interpreter
