// The relation index and the node visitors beside it: one table row per node type with
// the arguments, roles, quantisation parameters, attributes and data inputs it yields,
// then the index-wide edge cases.
#include "ir/relations.h"
#include "support/check_failure.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;

using ir::InternalGraph;
using ir::InternalNodeVariant;
using ir::Tensor;
using test::Make;
using test::T;

using Role = std::pair<std::string, std::string>;                // (tensor id, role)
using Attr = std::tuple<std::string, std::string, std::string>;  // (tensor, scale, zero point)

// Holds one node together with all that the index and the data visitor should yield for it. The
// rows share the output id "out", OutputNode excepted, and the ids within a row are distinct, so a
// swapped field shows up as a wrong id.
struct Case {
  std::string name;
  InternalNodeVariant node;
  // Compared in order, so a row pins the sequence in which the rule registers its tensors,
  // parameters included.
  std::vector<std::string> arguments;
  // Compared without regard to order, because the test collects them by walking a map keyed by
  // tensor.
  std::vector<Role> roles;
  // Ids that must land in qtz_params. An id can be listed here and still have no entry in attrs,
  // as the sigmoid pair of SiLU does.
  std::set<std::string> params;
  // Ties a scale and zero point to the tensor they describe, which is "out" when they describe the
  // node's own result.
  std::vector<Attr> attrs;
  std::vector<std::string> data_inputs;  // what TensorInputDataVisitor hands out, in order
};

// Single-input nodes registered as ("in", "Input"), with no parameters.
template <typename NT>
Case Unary(const std::string& name) {
  // The lambda sets only the input. The output id "out" that the tests look up has to come from
  // Make.
  return {name,  Make<NT>([](NT& n) { n.input = T("in"); }), {"in"}, {{"in", "Input"}}, {}, {},
          {"in"}};
}

// Rows for nodes that read nothing. The expectations are all empty, but the row still checks that
// the node is listed in op_ids and named by its output.
template <typename NT>
Case Constant(const std::string& name) {
  return {name, Make<NT>([](NT&) {}), {}, {}, {}, {}, {}};
}

// The two data tensors come first in the arguments, followed by the input pair and the weight
// pair. There is no output pair here, so nothing is attached to "out".
template <typename NT>
Case QuantizedConv(const std::string& name) {
  return {name,
          Make<NT>([](NT& n) {
            n.input = T("in");
            n.weight = T("w");
            n.input_scale = T("isc");
            n.input_zero_point = T("izp");
            n.weight_scale = T("wsc");
            n.weight_zero_point = T("wzp");
          }),
          {"in", "w", "isc", "izp", "wsc", "wzp"},
          {{"in", "Input"}, {"w", "Weights"}},
          {"isc", "izp", "wsc", "wzp"},
          {{"in", "isc", "izp"}, {"w", "wsc", "wzp"}},
          {"in", "w"}};
}

// The same roles and data inputs as QuantizedConv, but without parameters, so params and attrs
// stay empty.
template <typename NT>
Case FloatConv(const std::string& name) {
  return {name,
          Make<NT>([](NT& n) {
            n.input = T("in");
            n.weight = T("w");
          }),
          {"in", "w"},
          {{"in", "Input"}, {"w", "Weights"}},
          {},
          {},
          {"in", "w"}};
}

// Nodes with an input pair and an output pair, registered input pair first.
template <typename NT>
Case InOutQuantized(const std::string& name) {
  // Requantize sets the same five fields but registers its output pair first, so it can't use this
  // helper and has a row of its own.
  return {name,
          Make<NT>([](NT& n) {
            n.input = T("in");
            n.input_scale = T("isc");
            n.input_zero_point = T("izp");
            n.output_scale = T("osc");
            n.output_zero_point = T("ozp");
          }),
          {"in", "isc", "izp", "osc", "ozp"},
          {{"in", "Input"}},
          {"isc", "izp", "osc", "ozp"},
          {{"in", "isc", "izp"}, {"out", "osc", "ozp"}},
          {"in"}};
}

// Builds the table afresh on each call. It feeds both the parameterised suite and the coverage
// test, so a row added here reaches both. Row names become test names and must therefore be unique
// and made of letters, digits or underscores.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  cases.push_back(Constant<ir::Var>("Var"));
  cases.push_back(Constant<ir::FloatVecConstant>("FloatVecConstant"));
  cases.push_back(Constant<ir::Int32VecConstant>("Int32VecConstant"));
  cases.push_back(Unary<ir::ReLU>("ReLU"));
  cases.push_back({"AddOp",
                   Make<ir::AddOp>([](ir::AddOp& n) {
                     n.lhs = T("l");
                     n.rhs = T("r");
                   }),
                   {"l", "r"},
                   {{"l", "lhs"}, {"r", "rhs"}},
                   {},
                   {},
                   {"l", "r"}});
  // The pair describes the quantised result, so it is attached to "out" and not to the input.
  // Dequantize is the mirror case, with its pair attached to "in".
  cases.push_back({"Quantize",
                   Make<ir::Quantize>([](ir::Quantize& n) {
                     n.input = T("in");
                     n.scale = T("sc");
                     n.zero_point = T("zp");
                   }),
                   {"in", "sc", "zp"},
                   {{"in", "Input"}},
                   {"sc", "zp"},
                   {{"out", "sc", "zp"}},
                   {"in"}});
  cases.push_back({"Dequantize",
                   Make<ir::Dequantize>([](ir::Dequantize& n) {
                     n.input = T("in");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                   }),
                   {"in", "isc", "izp"},
                   {{"in", "Input"}},
                   {"isc", "izp"},
                   {{"in", "isc", "izp"}},
                   {"in"}});
  cases.push_back(FloatConv<ir::Conv2d>("Conv2d"));
  cases.push_back(Unary<ir::Clip>("Clip"));
  cases.push_back(QuantizedConv<ir::QuantizedConv2d>("QuantizedConv2d"));
  // Three pairs give six parameters, and each pair belongs to a different tensor: both operands
  // and the result. The roles are lower-case "lhs" and "rhs", as for AddOp, and lookups by role
  // compare the exact string.
  cases.push_back({"QuantizedAdd",
                   Make<ir::QuantizedAdd>([](ir::QuantizedAdd& n) {
                     n.lhs = T("l");
                     n.rhs = T("r");
                     n.lhs_scale = T("lsc");
                     n.lhs_zero_point = T("lzp");
                     n.rhs_scale = T("rsc");
                     n.rhs_zero_point = T("rzp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"l", "r", "lsc", "lzp", "rsc", "rzp", "osc", "ozp"},
                   {{"l", "lhs"}, {"r", "rhs"}},
                   {"lsc", "lzp", "rsc", "rzp", "osc", "ozp"},
                   {{"l", "lsc", "lzp"}, {"r", "rsc", "rzp"}, {"out", "osc", "ozp"}},
                   {"l", "r"}});
  // QuantizedMul (11) has no rule; its own test below.
  cases.push_back({"Requantize",
                   Make<ir::Requantize>([](ir::Requantize& n) {
                     // The fields are set input pair first, yet the expected arguments are in,
                     // osc, ozp, isc, izp. The order comes from the relation rule and not from the
                     // order of assignment.
                     n.input = T("in");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"in", "osc", "ozp", "isc", "izp"},
                   {{"in", "Input"}},
                   {"isc", "izp", "osc", "ozp"},
                   {{"out", "osc", "ozp"}, {"in", "isc", "izp"}},
                   {"in"}});
  // The first operand has the role "Data", so a search for "Input" does not find the consumer of
  // d.
  cases.push_back({"BiasAdd",
                   Make<ir::BiasAdd>([](ir::BiasAdd& n) {
                     n.data = T("d");
                     n.bias = T("b");
                   }),
                   {"d", "b"},
                   {{"d", "Data"}, {"b", "Bias"}},
                   {},
                   {},
                   {"d", "b"}});
  cases.push_back(Unary<ir::Cast>("Cast"));
  cases.push_back(Unary<ir::Pad>("Pad"));
  cases.push_back(Constant<ir::Int8VecConstant>("Int8VecConstant"));
  // As with Requantize, the output pair precedes the input pair in the arguments. The bias is a
  // data input with a role, but no scale or zero point is attached to it.
  cases.push_back({"ActRegular",
                   Make<ir::ActRegular>([](ir::ActRegular& n) {
                     n.input = T("in");
                     n.bias = T("b");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"in", "b", "osc", "ozp", "isc", "izp"},
                   {{"in", "Input"}, {"b", "Bias"}},
                   {"isc", "izp", "osc", "ozp"},
                   {{"in", "isc", "izp"}, {"out", "osc", "ozp"}},
                   {"in", "b"}});
  // The bias role is "Bias0" here, while the ActResidualBf16 row expects plain "Bias" for the same
  // field.
  cases.push_back({"ActResidual",
                   Make<ir::ActResidual>([](ir::ActResidual& n) {
                     n.input0 = T("i0");
                     n.input1 = T("i1");
                     n.bias0 = T("b0");
                     n.input0_scale = T("i0sc");
                     n.input0_zero_point = T("i0zp");
                     n.input1_scale = T("i1sc");
                     n.input1_zero_point = T("i1zp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"i0", "i1", "b0", "i0sc", "i0zp", "i1sc", "i1zp", "osc", "ozp"},
                   {{"i0", "Input0"}, {"i1", "Input1"}, {"b0", "Bias0"}},
                   {"i0sc", "i0zp", "i1sc", "i1zp", "osc", "ozp"},
                   {{"i0", "i0sc", "i0zp"}, {"i1", "i1sc", "i1zp"}, {"out", "osc", "ozp"}},
                   {"i0", "i1", "b0"}});
  // Only the input has a scale and zero point, so there is no attribute for "out".
  cases.push_back({"Upsampling",
                   Make<ir::Upsampling>([](ir::Upsampling& n) {
                     n.input = T("in");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                   }),
                   {"in", "isc", "izp"},
                   {{"in", "Input"}},
                   {"isc", "izp"},
                   {{"in", "isc", "izp"}},
                   {"in"}});
  {
    // Filled in by hand because this node has a list of outputs to read and is named
    // "GraphOutputs" instead of "out". Its arguments are registered without a role, hence the
    // empty roles next to two arguments.
    ir::OutputNode output;
    output.outputs = {T("a"), T("b")};
    cases.push_back(
        {"OutputNode", InternalNodeVariant(output), {"a", "b"}, {}, {}, {}, {"a", "b"}});
  }
  cases.push_back(Unary<ir::MaxPool2d>("MaxPool2d"));
  cases.push_back(InOutQuantized<ir::LeakyReLU>("LeakyReLU"));
  // Three pairs are registered as arguments and parameters, but only two become attributes. The
  // sigmoid pair ssc and szp is attached to no tensor, so code that walks qtz_attrs won't meet it,
  // while code that checks qtz_params will.
  cases.push_back({"SiLU",
                   Make<ir::SiLU>([](ir::SiLU& n) {
                     n.input = T("in");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                     n.sigmoid_scale = T("ssc");
                     n.sigmoid_zero_point = T("szp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"in", "isc", "izp", "ssc", "szp", "osc", "ozp"},
                   {{"in", "Input"}},
                   {"isc", "izp", "ssc", "szp", "osc", "ozp"},
                   {{"in", "isc", "izp"}, {"out", "osc", "ozp"}},
                   {"in"}});
  cases.push_back(InOutQuantized<ir::HSwish>("HSwish"));
  // The bias is registered after the weight pair and before the output pair, so data tensors and
  // parameters are interleaved in the arguments. The data visitor still yields just in, w and b.
  cases.push_back({"Fc",
                   Make<ir::Fc>([](ir::Fc& n) {
                     n.input = T("in");
                     n.weight = T("w");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                     n.weight_scale = T("wsc");
                     n.weight_zero_point = T("wzp");
                     n.bias = T("b");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"in", "w", "isc", "izp", "wsc", "wzp", "b", "osc", "ozp"},
                   {{"in", "Input"}, {"w", "Weights"}, {"b", "Bias"}},
                   {"isc", "izp", "wsc", "wzp", "osc", "ozp"},
                   {{"in", "isc", "izp"}, {"w", "wsc", "wzp"}, {"out", "osc", "ozp"}},
                   {"in", "w", "b"}});
  cases.push_back(Unary<ir::AvgPooling2d>("AvgPooling2d"));
  cases.push_back({"Mean",
                   Make<ir::Mean>([](ir::Mean& n) {
                     n.input = T("in");
                     n.input_scale = T("isc");
                     n.input_zero_point = T("izp");
                     n.output_scale = T("osc");
                     n.output_zero_point = T("ozp");
                   }),
                   {"in", "isc", "osc", "ozp"},
                   {{"in", "Input"}},
                   {"isc", "osc", "ozp"},
                   {},
                   {"in"}});
  // The role carries the position in the input list, counted from zero, so c0 gets "Input_0" and
  // c1 gets "Input_1".
  cases.push_back({"Concatenate",
                   Make<ir::Concatenate>([](ir::Concatenate& n) {
                     n.inputs = {T("c0"), T("c1")};
                   }),
                   {"c0", "c1"},
                   {{"c0", "Input_0"}, {"c1", "Input_1"}},
                   {},
                   {},
                   {"c0", "c1"}});
  cases.push_back(Unary<ir::UpsamplingFp>("UpsamplingFp"));
  cases.push_back(Unary<ir::MinMaxObserver>("MinMaxObserver"));
  cases.push_back(Unary<ir::MovingAvgObserver>("MovingAvgObserver"));
  cases.push_back(Unary<ir::HistogramObserver>("HistogramObserver"));
  cases.push_back(Unary<ir::LeakyReLUFp>("LeakyReLUFp"));
  cases.push_back(Unary<ir::SiLUFp>("SiLUFp"));
  cases.push_back(Unary<ir::HSwishFp>("HSwishFp"));
  cases.push_back(Unary<ir::HardTanh>("HardTanh"));
  cases.push_back(FloatConv<ir::TransConv2d>("TransConv2d"));
  cases.push_back(QuantizedConv<ir::QuantizedTransConv2d>("QuantizedTransConv2d"));
  cases.push_back(Unary<ir::GELU>("GELU"));
  cases.push_back({"Sigmoid",
                   Make<ir::Sigmoid>([](ir::Sigmoid& n) { n.input = T("in"); }),
                   {"in"},
                   {{"in", "Sigmoid"}},
                   {},
                   {},
                   {"in"}});
  // The bias is expected in the arguments, roles and data inputs although has_bias is false, so
  // the flag has no effect on this row. The role of w is "Weight", not the "Weights" used by the
  // convolutions and Fc.
  cases.push_back({"LayerNorm",
                   Make<ir::LayerNorm>([](ir::LayerNorm& n) {
                     n.input = T("in");
                     n.weight = T("w");
                     n.bias = T("b");
                     n.has_bias = false;
                   }),
                   {"in", "w", "b"},
                   {{"in", "Input"}, {"w", "Weight"}, {"b", "Bias"}},
                   {},
                   {},
                   {"in", "w", "b"}});
  cases.push_back({"MatMul",
                   Make<ir::MatMul>([](ir::MatMul& n) {
                     n.input = T("in");
                     n.data = T("d");
                   }),
                   {"in", "d"},
                   {{"in", "Input"}, {"d", "Data"}},
                   {},
                   {},
                   {"in", "d"}});
  // The registration order is value, query, key, and the data visitor follows the same order.
  cases.push_back({"Attention",
                   Make<ir::Attention>([](ir::Attention& n) {
                     n.input_value = T("v");
                     n.input_query = T("q");
                     n.input_key = T("k");
                   }),
                   {"v", "q", "k"},
                   {{"v", "InputValue"}, {"q", "InputQuery"}, {"k", "InputKey"}},
                   {},
                   {},
                   {"v", "q", "k"}});
  cases.push_back({"ActRegularBf16",
                   Make<ir::ActRegularBf16>([](ir::ActRegularBf16& n) {
                     n.input = T("in");
                     n.bias = T("b");
                   }),
                   {"in", "b"},
                   {{"in", "Input"}, {"b", "Bias"}},
                   {},
                   {},
                   {"in", "b"}});
  cases.push_back({"ActResidualBf16",
                   Make<ir::ActResidualBf16>([](ir::ActResidualBf16& n) {
                     n.input0 = T("i0");
                     n.input1 = T("i1");
                     n.bias0 = T("b0");
                   }),
                   {"i0", "i1", "b0"},
                   {{"i0", "Input0"}, {"i1", "Input1"}, {"b0", "Bias"}},
                   {},
                   {},
                   {"i0", "i1", "b0"}});
  // The residual counts only while has_residual is true. The opposite setting is tested in
  // ActInternalWithoutResidualHasOneArgument.
  cases.push_back({"ActInternal",
                   Make<ir::ActInternal>([](ir::ActInternal& n) {
                     n.input = T("in");
                     n.residual = T("res");
                     n.has_residual = true;
                   }),
                   {"in", "res"},
                   {{"in", "Input"}, {"res", "Residual"}},
                   {},
                   {},
                   {"in", "res"}});
  cases.push_back(Unary<ir::ConvertMatMulLayout>("ConvertMatMulLayout"));
  cases.push_back(Unary<ir::MatReduceMax>("MatReduceMax"));
  // Unlike in Quantize, the scale and zero point get roles of their own but are neither parameters
  // nor attributes. The data visitor leaves them out all the same.
  cases.push_back({"ConvertType",
                   Make<ir::ConvertType>([](ir::ConvertType& n) {
                     n.input = T("in");
                     n.scale = T("sc");
                     n.zero_point = T("zp");
                   }),
                   {"in", "sc", "zp"},
                   {{"in", "Input"}, {"sc", "Scale"}, {"zp", "ZeroPoint"}},
                   {},
                   {},
                   {"in"}});
  cases.push_back(Unary<ir::Transpose>("Transpose"));
  return cases;
}

// Gives the key under which the index files a node, which is the id of its output tensor or
// "GraphOutputs" for an OutputNode.
std::string NodeId(const InternalNodeVariant& node) { return node.Visit(GetTensor{}).id; }

class RelationRule : public ::testing::TestWithParam<Case> {};

// Indexes a graph that holds just the row's node. Its inputs have no producer there, which the
// index accepts, so each entry found must come from this one rule.
TEST_P(RelationRule, RegistersArgumentsRolesParametersAndAttributes) {
  const Case& c = GetParam();
  InternalGraph graph;
  graph.operators.push_back(c.node);
  const Relations rel(graph);
  const std::string n = NodeId(c.node);

  EXPECT_THAT(rel.op_ids, ElementsAre(n));
  EXPECT_THAT(rel.arguments.at(n), ElementsAreArray(c.arguments));
  // The exact match on a single consumer also shows that no tensor of the row is registered twice.
  for (const auto& argument : c.arguments) {
    EXPECT_THAT(rel.consumers.at(argument), ElementsAre(n)) << argument;
  }

  // Flattens the map into pairs for comparison. A tensor whose entry list is empty adds nothing,
  // so empty entries created for the node itself do not disturb the match.
  std::vector<Role> roles;
  for (const auto& [tensor, entries] : rel.named_consumers) {
    for (const auto& [consumer, role] : entries) {
      EXPECT_EQ(consumer, n);
      roles.emplace_back(tensor, role);
    }
  }
  EXPECT_THAT(roles, UnorderedElementsAreArray(c.roles));

  // The whole set is compared, so a parameter registered beyond those of the row fails just as a
  // missing one does.
  EXPECT_EQ(rel.qtz_params, c.params);

  // Collected into a vector and not a set, so a pair attached twice to one tensor would be seen as
  // a surplus element.
  std::vector<Attr> attrs;
  for (const auto& [tensor, pairs] : rel.qtz_attrs) {
    for (const auto& [scale, zero_point] : pairs) attrs.emplace_back(tensor, scale, zero_point);
  }
  EXPECT_THAT(attrs, UnorderedElementsAreArray(c.attrs));
}

TEST_P(RelationRule, DataVisitorHandsOutTheDataInputsOnly) {
  // Copied because the visitor takes its tensors by mutable reference, and the node in the shared,
  // const parameter can't be visited that way.
  Case c = GetParam();
  std::vector<std::string> seen;
  TensorInputDataVisitor visitor{[&](Tensor& t) { seen.push_back(t.id); }};
  c.node.Visit(visitor);
  EXPECT_THAT(seen, ElementsAreArray(c.data_inputs));
}

TEST_P(RelationRule, GetTensorNamesTheNodeByItsOutput) {
  const Case& c = GetParam();
  const Tensor t = c.node.Visit(GetTensor{});
  // OutputNode is the one row without an output called "out", so its fixed name is singled out
  // here.
  EXPECT_EQ(t.id, c.name == "OutputNode" ? "GraphOutputs" : "out");
}

// Uses the row name as the test suffix, so a failure names the node type instead of a row number.
INSTANTIATE_TEST_SUITE_P(EveryNodeType, RelationRule, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return info.param.name; });

// Guards the table against new node types. A set of variant indices ignores repeated types, so its
// size equals the number of types covered. With one less than the full count and QuantizedMul
// absent, each other alternative must have a row. Adding a node type raises the count and fails
// this test until a row exists.
TEST(RelationRuleTable, CoversEveryAlternativeButQuantizedMul) {
  std::set<std::int32_t> indices;
  for (const auto& c : AllCases()) indices.insert(c.node.index());
  EXPECT_EQ(indices.size(), static_cast<std::size_t>(ir::kInternalNodeCount - 1));
  EXPECT_EQ(indices.count(ir::kInternalIndexOf<ir::QuantizedMul>), 0u);
}

// A small graph: x -> relu -> graph output.
InternalGraph VarReluOutput() {
  // The ids chain the nodes: x is read by the node that makes r, and r is read by GraphOutputs.
  // Several tests below rely on these three names.
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  graph.operators.emplace_back(ir::ReLU{T("x"), T("r")});
  graph.operators.emplace_back(ir::OutputNode{{T("r")}});
  return graph;
}

TEST(Relations, EmptyGraphGivesEmptyMembers) {
  const Relations rel{InternalGraph{}};
  EXPECT_THAT(rel.consumers, IsEmpty());
  EXPECT_THAT(rel.arguments, IsEmpty());
  EXPECT_THAT(rel.ops, IsEmpty());
  EXPECT_THAT(rel.op_ids, IsEmpty());
  EXPECT_THAT(rel.named_consumers, IsEmpty());
  EXPECT_THAT(rel.qtz_params, IsEmpty());
  EXPECT_THAT(rel.qtz_attrs, IsEmpty());
}

// Pins that an indexed node has an entry in each map even when nothing belongs in it. Callers can
// then use at() on a node's id, which would throw std::out_of_range if the key were missing.
TEST(Relations, VarAndOutputNode) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("x")});
  graph.operators.emplace_back(ir::OutputNode{{T("x")}});
  const Relations rel(graph);
  EXPECT_THAT(rel.op_ids, ElementsAre("x", "GraphOutputs"));
  EXPECT_TRUE(rel.ops.at("x").is<ir::Var>());
  EXPECT_TRUE(rel.ops.at("GraphOutputs").is<ir::OutputNode>());
  EXPECT_THAT(rel.arguments.at("GraphOutputs"), ElementsAre("x"));
  EXPECT_THAT(rel.consumers.at("x"), ElementsAre("GraphOutputs"));
  EXPECT_THAT(rel.arguments.at("x"), IsEmpty());
  EXPECT_THAT(rel.consumers.at("GraphOutputs"), IsEmpty());
  // Empty although GraphOutputs reads x, because OutputNode registers its arguments without a
  // role. Plain consumers must be used to find out whether a tensor leaves the graph.
  EXPECT_THAT(rel.named_consumers.at("x"), IsEmpty());
  EXPECT_THAT(rel.qtz_attrs.at("x"), IsEmpty());
  EXPECT_THAT(rel.qtz_attrs.at("GraphOutputs"), IsEmpty());
}

// Lists keep one entry per operand and not per distinct tensor, so the length of consumers can
// exceed the number of consuming nodes. Here one AddOp yields "sum" twice, and only the roles tell
// the two uses apart.
TEST(Relations, SameOperandTwiceIsRecordedTwice) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("a")});
  graph.operators.emplace_back(ir::AddOp{T("a"), T("a"), T("sum")});
  const Relations rel(graph);
  EXPECT_THAT(rel.arguments.at("sum"), ElementsAre("a", "a"));
  EXPECT_THAT(rel.consumers.at("a"), ElementsAre("sum", "sum"));
  EXPECT_THAT(rel.named_consumers.at("a"), ElementsAre(Pair("sum", "lhs"), Pair("sum", "rhs")));
}

TEST(Relations, SharedScaleIsOneParameterWithTwoConsumers) {
  InternalGraph graph;
  // Add builds the id from the prefix and a running counter that AddInt32Vec shares, so the two
  // constants become "s0" and "Int32VecConstant1".
  const Tensor scale =
      graph.Add<ir::FloatVecConstant>("s", ir::DataType::Float32, ir::s_one, {0.5f});
  const Tensor zero = graph.AddInt32Vec({0}, ir::layout::x);
  graph.operators.emplace_back(ir::Var{T("x")});
  for (const char* out : {"q1", "q2"}) {
    ir::Quantize q;
    q.input = T("x");
    q.scale = scale;
    q.zero_point = zero;
    q.output = T(out);
    graph.operators.emplace_back(q);
  }
  const Relations rel(graph);
  // Both Quantize nodes register the same two ids, but qtz_params is a set and keeps each once,
  // while the consumer list below records both readers.
  EXPECT_EQ(rel.qtz_params, (std::set<std::string>{"s0", "Int32VecConstant1"}));
  EXPECT_THAT(rel.consumers.at("s0"), ElementsAre("q1", "q2"));
  EXPECT_THAT(rel.qtz_attrs.at("q1"), ElementsAre(Pair("s0", "Int32VecConstant1")));
}

// Nodes are filed by output id, so the GELU replaces the ReLU in ops. The lists only append:
// op_ids names "dup" twice, and its arguments mix a from the first node with b from the second.
TEST(Relations, SameOutputIdTwiceKeepsTheLaterNodeAndBothArgumentLists) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T("a")});
  graph.operators.emplace_back(ir::Var{T("b")});
  graph.operators.emplace_back(ir::ReLU{T("a"), T("dup")});
  graph.operators.emplace_back(ir::GELU{T("b"), T("dup")});
  const Relations rel(graph);
  EXPECT_TRUE(rel.ops.at("dup").is<ir::GELU>());
  EXPECT_THAT(rel.op_ids, ElementsAre("a", "b", "dup", "dup"));
  EXPECT_THAT(rel.arguments.at("dup"), ElementsAre("a", "b"));
}

// A tensor can be consumed without being made by a node of the graph. Code that goes from a
// consumer key to ops has to check for the key first, as at() would throw.
TEST(Relations, InputWithoutProducerIsAConsumerKeyOnly) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::ReLU{T("ghost"), T("r")});
  const Relations rel(graph);
  EXPECT_THAT(rel.consumers.at("ghost"), ElementsAre("r"));
  EXPECT_EQ(rel.ops.count("ghost"), 0u);
}

TEST(Relations, QuantizedMulAnywhereIsRejected) {
  InternalGraph graph = VarReluOutput();
  // Placed between valid nodes, at position 1, so the test shows that one such node makes the
  // construction of the whole index fail.
  graph.operators.insert(graph.operators.begin() + 1, InternalNodeVariant(ir::QuantizedMul{}));
  try {
    Relations rel(graph);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown operator relations.");
  }
}

// Twelve inputs are needed to reach two-digit positions, where a role built from a single digit
// character would go wrong: position 10 has to read "Input_10".
TEST(Relations, ConcatenateRolesCountInDecimal) {
  ir::Concatenate concat;
  for (int i = 0; i < 12; ++i) concat.inputs.push_back(T("c" + std::to_string(i)));
  concat.output = T("cat");
  InternalGraph graph;
  graph.operators.emplace_back(concat);
  const Relations rel(graph);
  EXPECT_THAT(rel.named_consumers.at("c10"), ElementsAre(Pair("cat", "Input_10")));
  EXPECT_THAT(rel.named_consumers.at("c11"), ElementsAre(Pair("cat", "Input_11")));

  // With no inputs, nothing is ever appended for this node, yet its arguments entry must exist and
  // be empty.
  ir::Concatenate empty;
  empty.output = T("none");
  InternalGraph lone;
  lone.operators.emplace_back(empty);
  const Relations lone_rel(lone);
  EXPECT_THAT(lone_rel.arguments.at("none"), IsEmpty());
}

// The position in the role keeps two uses of one tensor distinct, so both entries name "cat" but
// differ in "Input_0" and "Input_1".
TEST(Relations, ConcatenateOfOneTensorTwiceGivesTwoRoles) {
  ir::Concatenate concat;
  concat.inputs = {T("a"), T("a")};
  concat.output = T("cat");
  InternalGraph graph;
  graph.operators.emplace_back(concat);
  const Relations rel(graph);
  EXPECT_THAT(rel.named_consumers.at("a"),
              ElementsAre(Pair("cat", "Input_0"), Pair("cat", "Input_1")));
}

// The residual tensor has an id here, but the flag is off. Both the index and the data visitor
// must go by the flag and not by whether the tensor is filled in.
TEST(Relations, ActInternalWithoutResidualHasOneArgument) {
  ir::ActInternal act;
  act.input = T("in");
  act.residual = T("res");
  act.has_residual = false;
  act.output = T("out");
  InternalGraph graph;
  graph.operators.emplace_back(act);
  const Relations rel(graph);
  EXPECT_THAT(rel.arguments.at("out"), ElementsAre("in"));

  std::vector<std::string> seen;
  InternalNodeVariant node(act);
  node.Visit(TensorInputDataVisitor{[&](Tensor& t) { seen.push_back(t.id); }});
  EXPECT_THAT(seen, ElementsAre("in"));
}

// The role of this input is "Sigmoid", so a pass that matches consumers by the role "Input" passes
// over Sigmoid nodes and has to ask for this role by name.
TEST(Relations, SigmoidInputIsNotFoundUnderInput) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::Sigmoid{T("x"), T("y")});
  const Relations rel(graph);
  const auto& entries = rel.named_consumers.at("x");
  EXPECT_THAT(entries, ElementsAre(Pair("y", "Sigmoid")));
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const auto& entry) { return entry.second == "Input"; }));
}

// Changes the original after copying, once in a consumer list and once in the node map. The copy
// must keep both, so a pass can alter its own index without affecting another holder.
TEST(Relations, CopyIsDeep) {
  const InternalGraph graph = VarReluOutput();
  Relations original(graph);
  const Relations copy = original;
  original.consumers.at("x").clear();
  original.ops.erase("r");
  EXPECT_THAT(copy.consumers.at("x"), ElementsAre("r"));
  EXPECT_TRUE(copy.ops.at("r").is<ir::ReLU>());
}

// Register does what RegisterCore does and adds the role, so the two calls leave t twice in the
// arguments but only once in named_consumers. RegisterQtzAttr does not remove duplicates either.
TEST(Relations, RegistrationPrimitivesAppend) {
  Relations rel{InternalGraph{}};
  rel.RegisterCore("n", "t");
  rel.Register("n", "t", "Input");
  rel.RegisterQtzAttr("t", "s", "z");
  rel.RegisterQtzAttr("t", "s", "z");
  EXPECT_THAT(rel.arguments.at("n"), ElementsAre("t", "t"));
  EXPECT_THAT(rel.consumers.at("t"), ElementsAre("n", "n"));
  EXPECT_THAT(rel.named_consumers.at("t"), ElementsAre(Pair("n", "Input")));
  EXPECT_THAT(rel.qtz_attrs.at("t"), ElementsAre(Pair("s", "z"), Pair("s", "z")));
  // The primitives create no consumers entry for the consuming node itself. That entry, which at()
  // relies on for graph nodes, appears only when a graph is indexed.
  EXPECT_EQ(rel.consumers.count("n"), 0u);
}

// Walks the chain one node at a time. The last node has no readers and gives an empty list, not an
// error.
TEST(RelationsConsumersOf, AnswersPerNode) {
  const InternalGraph graph = VarReluOutput();
  const Relations rel(graph);
  EXPECT_THAT(rel.ConsumersOf(rel.ops.at("x")), ElementsAre("r"));
  EXPECT_THAT(rel.ConsumersOf(rel.ops.at("r")), ElementsAre("GraphOutputs"));
  EXPECT_THAT(rel.ConsumersOf(rel.ops.at("GraphOutputs")), IsEmpty());
}

// The two failures have different types: an empty variant has no id to look up and gives a
// std::runtime_error with a message, while a node that isn't in the index ends in
// std::out_of_range.
TEST(RelationsConsumersOf, RejectsEmptyAndForeignNodes) {
  const Relations rel(VarReluOutput());
  try {
    rel.ConsumersOf(InternalNodeVariant{});
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Tried to get the consumers of an empty variant");
  }
  EXPECT_THROW(rel.ConsumersOf(InternalNodeVariant(ir::Var{T("stranger")})), std::out_of_range);
}

TEST(RelationsCheckAndGet, ReturnsTheProducer) {
  InternalGraph graph;
  ir::BiasAdd bias;
  bias.data = T("d");
  bias.bias = T("b");
  bias.output = T("sum");
  graph.operators.emplace_back(bias);
  const Relations rel(graph);
  const ir::BiasAdd* found = rel.CheckAndGet<ir::BiasAdd>(T("sum"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bias.id, "b");
  // The pointer leads into the node stored in rel.ops and is not a copy, so it must not be used
  // after the index, or that entry, is gone.
  EXPECT_EQ(found, rel.ops.at("sum").get<ir::BiasAdd>());
}

// The existence check comes before the type check, so an unknown id fails on ops.count and not
// inside at(). The expected texts are regular expressions matched against the failed condition,
// which is why the parentheses are escaped.
TEST(RelationsDeathTest, CheckAndGetFailsForOtherTypesAndUnknownIds) {
  InternalGraph graph;
  graph.operators.emplace_back(ir::BiasAdd{T("d"), T("b"), T("sum")});
  const Relations rel(graph);
  EXPECT_CHECK_FAILURE(rel.CheckAndGet<ir::Conv2d>(T("sum")), "ops.at\\(t.id\\).is<NT>\\(\\)");
  EXPECT_CHECK_FAILURE(rel.CheckAndGet<ir::Conv2d>(T("nobody")), "ops.count\\(t.id\\)");
}

TEST(RelationsDeathTest, EmptyVariantInAGraphEndsTheProcess) {
  InternalGraph graph;
  // Called without arguments, this appends a variant that holds no node. Indexing it ends the
  // process, whereas a QuantizedMul raises an exception that a caller can catch.
  graph.operators.emplace_back();
  EXPECT_CHECK_FAILURE(Relations{graph}, "Called operator\\(\\) on an Empty Variant.");
}

// The callback gets references to the tensors inside the node, so a change of id stays in place.
// The output is not an input and keeps its id, so renaming inputs this way does not rename what
// the node produces.
TEST(TensorInputDataVisitorTest, CallbackRenamesInsideTheNode) {
  InternalNodeVariant node(ir::Conv2d{});
  node.Visit(TensorInputDataVisitor{[](Tensor& t) { t.id += "_renamed"; }});
  EXPECT_EQ(node.get<ir::Conv2d>()->input.id, "_renamed");
  EXPECT_EQ(node.get<ir::Conv2d>()->weight.id, "_renamed");
  EXPECT_EQ(node.get<ir::Conv2d>()->output.id, "");
}

// A default visitor holds an empty std::function. Visiting a constant never calls it and passes,
// while the input of a ReLU triggers the call and throws.
TEST(TensorInputDataVisitorTest, EmptyCallbackThrowsOnlyWhenCalled) {
  TensorInputDataVisitor visitor;
  InternalNodeVariant constant(ir::FloatVecConstant{});
  constant.Visit(visitor);
  InternalNodeVariant relu(ir::ReLU{});
  EXPECT_THROW(relu.Visit(visitor), std::bad_function_call);
}

// Concatenate and OutputNode read lists that may be empty, in which case the visitor returns
// without a call.
TEST(TensorInputDataVisitorTest, EmptyListsMakeNoCall) {
  int calls = 0;
  TensorInputDataVisitor visitor{[&](Tensor&) { ++calls; }};
  InternalNodeVariant concat(ir::Concatenate{});
  InternalNodeVariant output(ir::OutputNode{});
  concat.Visit(visitor);
  output.Visit(visitor);
  EXPECT_EQ(calls, 0);
}

// The visitor reports an empty variant with its own text, which differs from the one given when
// such a variant is indexed as part of a graph.
TEST(TensorInputDataVisitorDeathTest, EmptyVariantEndsTheProcess) {
  InternalNodeVariant empty;
  TensorInputDataVisitor visitor{[](Tensor&) {}};
  EXPECT_CHECK_FAILURE(empty.Visit(visitor), "Called with empty variant");
}

// The tensor is made up for the node and takes nothing from the outputs it lists, so its type and
// shape say nothing about the real graph output, here "a".
TEST(GetTensorTest, OutputNodeTensorIsTheDefaultNamedGraphOutputs) {
  const Tensor t = InternalNodeVariant(ir::OutputNode{{T("a")}}).Visit(GetTensor{});
  EXPECT_EQ(t.id, "GraphOutputs");
  EXPECT_EQ(t.type, ir::DataType::UInt8);
  EXPECT_THAT(t.shape.shape, ElementsAre(1));
  EXPECT_EQ(t.shape.layout, ir::layout::x);
}

// The running counter gives the three constants the ids "f0", "Int32VecConstant1" and "empty2",
// which the tests below use. Reordering the calls would change them.
InternalGraph Constants() {
  InternalGraph graph;
  graph.Add<ir::FloatVecConstant>("f", ir::DataType::Float32, ir::Shape({2}, ir::layout::x),
                                  {0.5f, 2.0f});
  graph.AddInt32Vec({-7, 3}, ir::layout::x);
  graph.Add<ir::FloatVecConstant>("empty", ir::DataType::Float32, ir::Shape({0}, ir::layout::x),
                                  std::vector<float>{});
  return graph;
}

TEST(GetConstantValueTest, ReadsTheFirstValue) {
  // The graph is a temporary that is gone after this line, so the values read below must come from
  // nodes the index holds itself.
  const Relations rel(Constants());
  // Each constant holds two values and the first is returned. The comparison can be exact because
  // 0.5 has an exact float representation.
  EXPECT_EQ(GetConstantValue<ir::FloatVecConstant>(rel, T("f0")), 0.5f);
  EXPECT_EQ(GetConstantValue<ir::Int32VecConstant>(rel, T("Int32VecConstant1")), -7);
}

// An unknown id throws std::out_of_range. A constant that exists but holds no value throws
// std::runtime_error, whose message quotes the id so that the constant can be found.
TEST(GetConstantValueTest, UnknownIdAndEmptyConstantAreErrors) {
  const Relations rel(Constants());
  EXPECT_THROW(GetConstantValue<ir::FloatVecConstant>(rel, T("missing")), std::out_of_range);
  try {
    GetConstantValue<ir::FloatVecConstant>(rel, T("empty2"));
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("'empty2'"));
  }
}

// The id exists, but its node holds floats and not integers. Asking for the wrong constant type
// ends the process instead of throwing, so callers have to know the type beforehand.
TEST(GetConstantValueDeathTest, ProducerOfAnotherTypeEndsTheProcess) {
  const Relations rel(Constants());
  EXPECT_CHECK_FAILURE(GetConstantValue<ir::Int32VecConstant>(rel, T("f0")),
                       "rel.ops.at\\(t.id\\).is<MT>\\(\\)");
}

}  // namespace
}  // namespace nyra::compile
