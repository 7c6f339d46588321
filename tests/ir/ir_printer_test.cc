// IR printing: the exact line of every node type, the graph block, the module list and
// the enum names, typos and all.
#include "ir/ir_printer.h"

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"

namespace nyra::ir {
namespace {

using test::Make;
using test::T;
using ::testing::HasSubstr;

// The tensor form of a default tensor named `id`.
std::string TF(const std::string& id) {
  // Spells out the defaults of a tensor: UInt8, and a rank 1 shape [1] with layout x. Some node
  // lines print a tensor in this full form and others print just its id, so an expected line has
  // to use the right one for each field.
  return "Tensor(id=" + id + ", dtype(UInt8), shape(rank=1, dimensions=[1], size=1, layout=x))";
}

// Goes through operator<<, so the same helper serves nodes, variants, graphs, modules and enums.
template <typename T>
std::string Str(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The name is also used as the test's suffix, so it must be unique in the table and consist of
// letters, digits or underscores, as GoogleTest requires. The line is compared in full.
struct LineCase {
  std::string name;
  InternalNodeVariant node;
  std::string line;
};

// The prefix is separate from the name because some types print under another label: SiLUFp prints
// as "SiLU(" and HSwishFp as "HSwish(".
template <typename NT>
LineCase Unary(const std::string& name, const std::string& prefix) {
  return {name, Make<NT>("o", [](NT& n) { n.input = T("i"); }), prefix + "(input=i, output=o)"};
}

// Uses the numbers 1 to 10 once each, so any two swapped fields change the printed line. They also
// fix the element order: padding {3, 4, 5, 6} prints as t=3, b=4, l=5, r=6, and strides {7, 8} as
// h=7, w=8.
template <typename Conv>
void FillConv(Conv& n) {
  n.dilations = {1, 2};
  n.padding = {3, 4, 5, 6};
  n.strides = {7, 8};
  n.groups = 9;
  n.output_channels = 10;
  n.input = T("i");
  n.weight = T("w");
}

// Adds the four quantization tensors to the plain convolution fields. Each id is different, so a
// scale printed in place of a zero point is noticed.
template <typename QConv>
void FillQConv(QConv& n) {
  FillConv(n);
  n.input_scale = T("isc");
  n.input_zero_point = T("izp");
  n.weight_scale = T("wsc");
  n.weight_zero_point = T("wzp");
}

// Leaves the output tensor to the "o" given to Make and fills just the operands and the
// quantization tensors, output_scale and output_zero_point among them.
template <typename QBinary>
void FillQBinary(QBinary& n) {
  n.lhs = T("l");
  n.rhs = T("r");
  n.lhs_scale = T("lsc");
  n.lhs_zero_point = T("lzp");
  n.rhs_scale = T("rsc");
  n.rhs_zero_point = T("rzp");
  n.output_scale = T("osc");
  n.output_zero_point = T("ozp");
}

// Serves Requantize, LeakyReLU, SiLU, HSwish and Mean, which share these five fields but don't
// print them alike: Requantize shows ids, the others show full tensors.
template <typename InOut>
void FillInOut(InOut& n) {
  n.input = T("i");
  n.input_scale = T("isc");
  n.input_zero_point = T("izp");
  n.output_scale = T("osc");
  n.output_zero_point = T("ozp");
}

// Left without the closing parenthesis so that the quantized tail can go on from it; the plain
// convolution cases add ")" themselves.
const std::string kConvTail =
    "(input=i, weights=w, output=o, dilations=[h=1,w2], pad=[t=3,b=4,l=5,r=6], "
    "srides=[h=7,w=8], groups=9, outputChannels=10";
// Must stay below kConvTail. Both strings are built at run time in order of definition, so placed
// above it this one would read a string not yet constructed.
const std::string kQConvTail = kConvTail +
                               ", input_scale=isc, input_zero_point=izp, weight_scale=wsc, "
                               "weight_zero_point=wzp)";
// Includes the closing parenthesis, since QuantizedAdd and QuantizedMul differ in nothing but the
// name in front.
const std::string kQBinaryTail =
    "(input=l, output=o, lhs_scale=lsc, lhs_zero_point=lzp, rhs_scale=rsc, rhs_zero_point=rzp, "
    "output_scale=osc, output_zero_point=ozp)";
// The full-tensor counterpart of the id-only tails above. It starts with a comma and stays open at
// the end, so LeakyReLU can put its slope after it while HSwish and Mean just close it.
const std::string kInOutTensors = ", input_scale=" + TF("isc") + ", input_zero_point=" + TF("izp") +
                                  ", output_scale=" + TF("osc") +
                                  ", output_zero_point=" + TF("ozp");

// Builds the expected line for each alternative in the order of the variant's index, so the
// position in the vector equals index(). A new node type's case belongs at its index and not
// simply at the end; the coverage test further down checks this.
std::vector<LineCase> AllLines() {
  std::vector<LineCase> c;
  // A default Var has an empty id, which prints as "id=," with nothing between. Var shows its
  // output as a full tensor, not as an id.
  c.push_back({"Var", InternalNodeVariant(Var{}),
               "Var(output=Tensor(id=, dtype(UInt8), shape(rank=1, dimensions=[1], size=1, "
               "layout=x)))"});
  // The value 1.0 is set but must not appear: a constant prints its output tensor alone. The label
  // is also shorter than the type name.
  c.push_back({"FloatVecConstant", Make<FloatVecConstant>("o", [](auto& n) { n.values = {1.0f}; }),
               "FloatConstant(output=" + TF("o") + ")"});
  c.push_back({"Int32VecConstant", Make<Int32VecConstant>("o", [](auto&) {}),
               "Int32Constant(output=" + TF("o") + ")"});
  c.push_back(Unary<ReLU>("ReLU", "ReLU"));
  c.push_back({"AddOp",
               Make<AddOp>("o",
                           [](auto& n) {
                             n.lhs = T("l");
                             n.rhs = T("r");
                           }),
               "Add(input=l, input2=r, output=o)"});
  // The printed key for zero_point is "zero", and the axis comes last.
  c.push_back({"Quantize",
               Make<Quantize>("o",
                              [](auto& n) {
                                n.input = T("i");
                                n.scale = T("s");
                                n.zero_point = T("z");
                                n.axis = 1;
                              }),
               "Quantize(input=i, output=o, scale=s, zero=z, axis=1)"});
  c.push_back({"Dequantize",
               Make<Dequantize>("o",
                                [](auto& n) {
                                  n.input = T("i");
                                  n.input_scale = T("s");
                                  n.input_zero_point = T("z");
                                }),
               "Dequantize(input=i, output=o, scale=s, zero=z)"});
  c.push_back(
      {"Conv2d", Make<Conv2d>("o", [](auto& n) { FillConv(n); }), "Conv2d" + kConvTail + ")"});
  // Floats use the stream's default format, so 6.0f prints as 6 while -1.5f keeps its fraction.
  c.push_back({"Clip",
               Make<Clip>("o",
                          [](auto& n) {
                            n.input = T("i");
                            n.min = -1.5f;
                            n.max = 6.0f;
                          }),
               "Clip(input=i, output=o, min=-1.5, max=6)"});
  c.push_back({"QuantizedConv2d", Make<QuantizedConv2d>("o", [](auto& n) { FillQConv(n); }),
               "QuantizedConv2d" + kQConvTail});
  c.push_back({"QuantizedAdd", Make<QuantizedAdd>("o", [](auto& n) { FillQBinary(n); }),
               "QuantizedAdd" + kQBinaryTail});
  c.push_back({"QuantizedMul", Make<QuantizedMul>("o", [](auto& n) { FillQBinary(n); }),
               "QuantizedMul" + kQBinaryTail});
  c.push_back({"Requantize", Make<Requantize>("o", [](auto& n) { FillInOut(n); }),
               "Requantize(input=i, output=o, input_scale=isc, input_zero_point=izp, "
               "output_scale=osc, output_zero_point=ozp)"});
  c.push_back({"BiasAdd",
               Make<BiasAdd>("o",
                             [](auto& n) {
                               n.data = T("d");
                               n.bias = T("b");
                             }),
               "BiasAdd(data=d, bias=b, output=o)"});
  // The output's type is printed as the number behind the enum, 3 for Float32, and not as the name
  // that a full tensor shows.
  c.push_back({"Cast",
               Make<Cast>("o",
                          [](auto& n) {
                            n.input = T("i");
                            n.output.type = DataType::Float32;
                          }),
               "Cast(input=i, output=o, output dtype=3)"});
  c.push_back(Unary<Pad>("Pad", "Pad"));
  c.push_back({"Int8VecConstant", Make<Int8VecConstant>("o", [](auto&) {}),
               "Int8Constant(output=" + TF("o") + ")"});
  // The clip bounds must come out as decimal numbers, -128 and 127. The slope 0.25 is exact in
  // binary, so rounding plays no part in the comparison.
  c.push_back({"ActRegular",
               Make<ActRegular>("o",
                                [](auto& n) {
                                  n.input = T("i");
                                  n.bias = T("b");
                                  n.input_scale = T("isc");
                                  n.input_zero_point = T("izp");
                                  n.output_scale = T("osc");
                                  n.output_zero_point = T("ozp");
                                  n.clip_min = -128;
                                  n.clip_max = 127;
                                  n.negative_slope = 0.25;
                                }),
               "ActRegular(input=i, output=o, bias=b, isc=isc, izp=izp, osc=osc, ozp=ozp, "
               "clip_min=-128, clip_max=127, negative_slope=0.25)"});
  // The second input shows only through its scale and zero point, and the flag prints as 1 because
  // the stream isn't set to boolalpha.
  c.push_back({"ActResidual",
               Make<ActResidual>("o",
                                 [](auto& n) {
                                   n.input0 = T("i0");
                                   n.input1 = T("i1");
                                   n.bias0 = T("b0");
                                   n.input0_scale = T("i0sc");
                                   n.input0_zero_point = T("i0zp");
                                   n.input1_scale = T("i1sc");
                                   n.input1_zero_point = T("i1zp");
                                   n.output_scale = T("osc");
                                   n.output_zero_point = T("ozp");
                                   n.clip_min = 0;
                                   n.clip_max = 255;
                                   n.negative_slope = 0.5;
                                   n.add_before_act = true;
                                 }),
               "ActResidual(input=i0, output=o, bias=b0, i0sc=i0sc, i0zp=i0zp, i1sc=i1sc, "
               "i1zp=i1zp, osc=osc, ozp=ozp, clip_min=0, clip_max=255, nagative_slope=0.5, "
               "add_before_act=1)"});
  // The method is set to show that it stays out of this line; UpsamplingFp further down does print
  // it.
  c.push_back({"Upsampling",
               Make<Upsampling>("o",
                                [](auto& n) {
                                  n.input = T("i");
                                  n.input_scale = T("isc");
                                  n.input_zero_point = T("izp");
                                  n.method = "linear";
                                }),
               "Upsampling(input=i, output=o, input_scale=" + TF("isc") +
                   ", input_zero_point=" + TF("izp") + ")"});
  // Built directly, as the node has a list of tensors and no single output. Each id is followed by
  // a comma and a space, the last one too, and there are no parentheses.
  c.push_back({"OutputNode", InternalNodeVariant(OutputNode{{T("a"), T("b")}}),
               "OutputNode:output ids=a, b, "});
  c.push_back(Unary<MaxPool2d>("MaxPool2d", "MaxPool2d"));
  // Shares its label with LeakyReLUFp. What tells the two lines apart is the quantization tensors
  // here against a lone slope there.
  c.push_back({"LeakyReLU",
               Make<LeakyReLU>("o",
                               [](auto& n) {
                                 FillInOut(n);
                                 n.negative_slope = 0.125;
                               }),
               "LeakyReLU(input=i, output=o" + kInOutTensors + ", negative_slope=0.125)"});
  // Can't use kInOutTensors, because the sigmoid pair is printed between the input pair and the
  // output pair.
  c.push_back({"SiLU",
               Make<SiLU>("o",
                          [](auto& n) {
                            FillInOut(n);
                            n.sigmoid_scale = T("ssc");
                            n.sigmoid_zero_point = T("szp");
                          }),
               "SiLU(input=i, output=o, input_scale=" + TF("isc") +
                   ", input_zero_point=" + TF("izp") + ", sigmoid_scale=" + TF("ssc") +
                   ", sigmoid_zero_point=" + TF("szp") + ", output_scale=" + TF("osc") +
                   ", output_zero_point=" + TF("ozp") + ")"});
  c.push_back({"HSwish", Make<HSwish>("o", [](auto& n) { FillInOut(n); }),
               "HSwish(input=i, output=o" + kInOutTensors + ")"});
  // Prints the label "FC". The weight and bias tensors are set but are not part of the line, which
  // lists just the input, the output and the quantization of input and weight.
  c.push_back({"Fc",
               Make<Fc>("o",
                        [](auto& n) {
                          n.input = T("i");
                          n.weight = T("w");
                          n.input_scale = T("isc");
                          n.input_zero_point = T("izp");
                          n.weight_scale = T("wsc");
                          n.weight_zero_point = T("wzp");
                          n.bias = T("b");
                        }),
               "FC(input=i, output=o, input_scale=" + TF("isc") +
                   ", input_zero_point=" + TF("izp") + ", weight_scale=" + TF("wsc") +
                   ", weight_zero_point=" + TF("wzp") + ")"});
  c.push_back(Unary<AvgPooling2d>("AvgPooling2d", "AvgPooling2d"));
  c.push_back({"Mean", Make<Mean>("o", [](auto& n) { FillInOut(n); }),
               "Mean(input=i, output=o" + kInOutTensors + ")"});
  // The callback renames the output to "c", and the line shows that this wins over the "o" given
  // to Make. Each input is followed by a comma, so two inputs give "[a,b,]".
  c.push_back({"Concatenate",
               Make<Concatenate>("o",
                                 [](auto& n) {
                                   n.inputs = {T("a"), T("b")};
                                   n.axis = 1;
                                   n.output = T("c");
                                 }),
               "Concatenate(output=c, inputs=[a,b,], axis=1)"});
  // Prints as "Upsampling" like the quantized type, but with the method; coord_mode is set and
  // left out.
  c.push_back({"UpsamplingFp",
               Make<UpsamplingFp>("o",
                                  [](auto& n) {
                                    n.input = T("i");
                                    n.method = "nearest_neighbor";
                                    n.coord_mode = "half_pixel";
                                  }),
               "Upsampling(input=i, output=o, method=nearest_neighbor)"});
  c.push_back(Unary<MinMaxObserver>("MinMaxObserver", "MinMaxObserver"));
  c.push_back(Unary<MovingAvgObserver>("MovingAvgObserver", "MovingAvgObserver"));
  c.push_back(Unary<HistogramObserver>("HistogramObserver", "HistogramObserver"));
  c.push_back({"LeakyReLUFp",
               Make<LeakyReLUFp>("o",
                                 [](auto& n) {
                                   n.input = T("i");
                                   n.slope = 0.2;
                                 }),
               "LeakyReLU(input=i, output=o, slope=0.2)"});
  c.push_back(Unary<SiLUFp>("SiLUFp", "SiLU"));
  c.push_back(Unary<HSwishFp>("HSwishFp", "HSwish"));
  // 0.1f has no exact binary form, but the default precision of six significant digits rounds it
  // back to 0.1, and -1.0f prints as -1.
  c.push_back({"HardTanh",
               Make<HardTanh>("o",
                              [](auto& n) {
                                n.input = T("i");
                                n.min_val = -1.0f;
                                n.max_val = 0.1f;
                              }),
               "HardTanh(input=i, output=o, min_val=-1, max_val=0.1)"});
  c.push_back({"TransConv2d", Make<TransConv2d>("o", [](auto& n) { FillConv(n); }),
               "TransConv2d" + kConvTail + ")"});
  c.push_back({"QuantizedTransConv2d",
               Make<QuantizedTransConv2d>("o", [](auto& n) { FillQConv(n); }),
               "QuantizedTransConv2d" + kQConvTail});
  c.push_back(Unary<GELU>("GELU", "GELU"));
  c.push_back(Unary<Sigmoid>("Sigmoid", "Sigmoid"));
  c.push_back({"LayerNorm",
               Make<LayerNorm>("o",
                               [](auto& n) {
                                 n.input = T("i");
                                 n.weight = T("w");
                                 n.bias = T("b");
                                 n.has_bias = true;
                               }),
               "LayerNorm(input=i, weight=w, bias=b, has_bias=1, output=o)"});
  c.push_back({"MatMul",
               Make<MatMul>("o",
                            [](auto& n) {
                              n.input = T("i");
                              n.data = T("d");
                            }),
               "MatMul(input=i, data=d, output=o)"});
  // The inputs are listed as value, query, key, and num_heads is set but not printed.
  c.push_back({"Attention",
               Make<Attention>("o",
                               [](auto& n) {
                                 n.input_value = T("v");
                                 n.input_query = T("q");
                                 n.input_key = T("k");
                                 n.num_heads = 4;
                               }),
               "Attention(input_value=v, input_query=q, input_key=k, output=o)"});
  // The act_type goes through the enum's own printer, so the line has its name and not a number.
  c.push_back({"ActRegularBf16",
               Make<ActRegularBf16>("o",
                                    [](auto& n) {
                                      n.input = T("i");
                                      n.bias = T("b");
                                      n.negative_slope = 0.5;
                                      n.act_type = ActApproxBf16Type::LeakyReLU;
                                    }),
               "ActRegularBf16(input=i, output=o, bias=b, negative_slope=0.5, , "
               "act_type=LeakyReLU)"});
  // The two inputs are shown differently: input0 as an id, input1 as a full tensor.
  c.push_back({"ActResidualBf16",
               Make<ActResidualBf16>("o",
                                     [](auto& n) {
                                       n.input0 = T("i0");
                                       n.input1 = T("i1");
                                       n.bias0 = T("b0");
                                       n.min_val = -1.0;
                                       n.max_val = 2.0;
                                       n.negative_slope = 0.5;
                                       n.act_type = ActApproxBf16Type::HardTanh;
                                     }),
               "ActResidualBf16(input0=i0, input1=" + TF("i1") +
                   ", output=o, bias0=b0, min_val=-1, max_val=2, negative_slope=0.5, "
                   "act_type=HardTanh)"});
  // Sets all three flags and the optional fields so that each one appears. The offset is written
  // in hex but prints in decimal: 0x3f80 is 16256.
  c.push_back({"ActInternal",
               Make<ActInternal>("o",
                                 [](auto& n) {
                                   n.input = T("i");
                                   n.residual = T("r");
                                   n.has_residual = true;
                                   n.offset = 0x3f80;
                                   n.has_offset = true;
                                   n.residual_op = ActInternalResidualOp::ResidualAdd;
                                   n.op = ActInternalOp::Exp;
                                   n.residual_before_act = true;
                                 }),
               "ActInternal(input=i, residual=r, output=o, offset=16256, residual_op=ResidualAdd, "
               "op=Exp, residual_before_act=1, has_residual=1, has_offset=1)"});
  // Distinct numbers for offset, width and num_columns expose a swapped pair, and invert prints as
  // 1.
  c.push_back({"ConvertMatMulLayout",
               Make<ConvertMatMulLayout>("o",
                                         [](auto& n) {
                                           n.input = T("i");
                                           n.offset = 3;
                                           n.width = 64;
                                           n.num_columns = 8;
                                           n.invert = true;
                                         }),
               "ConvertMatMulLayout(input=i, output=o, offset=3, width=64, num_columns=8, "
               "invert=1)"});
  c.push_back(Unary<MatReduceMax>("MatReduceMax", "MatReduceMax"));
  // The scale and zero point are set to show that they don't reach the line.
  c.push_back({"ConvertType",
               Make<ConvertType>("o",
                                 [](auto& n) {
                                   n.input = T("i");
                                   n.scale = T("s");
                                   n.zero_point = T("z");
                                 }),
               "ConvertType(input=i, output=o)"});
  c.push_back(Unary<Transpose>("Transpose", "Transpose"));
  return c;
}

// Parameterised tests get the instantiation prefix, so these run as EveryNodeType/NodeLine. That
// keeps them apart from the plain TEST(NodeLine, ...) cases below, which don't use this fixture.
class NodeLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(NodeLine, PrintsExactly) { EXPECT_EQ(Str(GetParam().node), GetParam().line); }

// The case name replaces the default numeric suffix, giving for example
// EveryNodeType/NodeLine.PrintsExactly/Conv2d, so a failure names the node type.
INSTANTIATE_TEST_SUITE_P(EveryNodeType, NodeLine, ::testing::ValuesIn(AllLines()),
                         [](const auto& info) { return info.param.name; });

// The size check and the index check together mean that each alternative has exactly one case:
// with the right count, a missing or doubled type would shift some index away from its position.
TEST(NodeLineTable, CoversEveryAlternativeInOrder) {
  const auto lines = AllLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kInternalNodeCount));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].node.index(), static_cast<std::int32_t>(i)) << lines[i].name;
  }
}

// The parameterised test prints through the variant; this one prints the node itself and expects
// the same text. It covers the ten types listed in the condition, which are the internal-only
// ones, and skips the others.
TEST(NodeLine, StandaloneNodePrintersMatchTheVariantLines) {
  for (const auto& c : AllLines()) {
    std::string standalone;
    // The lambda is generic, so it is compiled once per node type, and the constant condition
    // keeps Str(node) from being instantiated for a type that isn't listed.
    c.node.Visit([&](const auto& node) {
      using NT = std::decay_t<decltype(node)>;
      if constexpr (std::is_same_v<NT, ActRegular> || std::is_same_v<NT, ActResidual> ||
                    std::is_same_v<NT, ActRegularBf16> || std::is_same_v<NT, ActResidualBf16> ||
                    std::is_same_v<NT, ActInternal> || std::is_same_v<NT, ConvertMatMulLayout> ||
                    std::is_same_v<NT, MatReduceMax> || std::is_same_v<NT, MinMaxObserver> ||
                    std::is_same_v<NT, MovingAvgObserver> ||
                    std::is_same_v<NT, HistogramObserver>) {
        standalone = Str(node);
      }
    });
    // An empty string marks a type the condition left out.
    if (!standalone.empty()) {
      EXPECT_EQ(standalone, c.line) << c.name;
    }
  }
}

// With has_residual left false, the residual prints as N/A even though the tensor has an id. The
// offset has no such form: it prints its value, 0, and has_offset=0 tells the reader that it is
// unset.
TEST(NodeLine, ActInternalWithoutResidualPrintsNA) {
  ActInternal act;
  act.input = T("i");
  act.residual = T("ignored");
  act.output = T("o");
  EXPECT_EQ(Str(act),
            "ActInternal(input=i, residual=N/A, output=o, offset=0, residual_op=None, op=None, "
            "residual_before_act=0, has_residual=0, has_offset=0)");
}

TEST(NodeLine, EmptyOutputNodeAndEmptyVariant) {
  // With no tensors the line is just its label, with no separator after it.
  EXPECT_EQ(Str(InternalNodeVariant(OutputNode{})), "OutputNode:output ids=");
  std::ostringstream os;
  EXPECT_THROW(os << InternalNodeVariant{}, std::logic_error);
  // A second attempt reads the message, which EXPECT_THROW can't show. It needs no FAIL of its
  // own, since the check above already fails if nothing is thrown.
  try {
    os << InternalNodeVariant{};
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Found an empty variant");
  }
}

// Each name in the input and output lists is followed by a space, so one output gives "[z ]". The
// count of 4 takes in the Vars and the OutputNode, and there is no newline after the closing
// brace.
TEST(GraphBlock, PrintsInputsOutputsCountAndOneLinePerNode) {
  InternalGraph graph;
  graph.operators.emplace_back(Var{T("x")});
  graph.operators.emplace_back(Var{T("y")});
  graph.operators.emplace_back(AddOp{T("x"), T("y"), T("z")});
  graph.operators.emplace_back(OutputNode{{T("z")}});
  EXPECT_EQ(Str(graph),
            "InternalGraph {\n"
            "  Inputs = [x y ]\n"
            "  Outputs = [z ]\n"
            "  Node Count = 4\n"
            "  - Var(output=" +
                TF("x") +
                ")\n"
                "  - Var(output=" +
                TF("y") +
                ")\n"
                "  - Add(input=x, input2=y, output=z)\n"
                "  - OutputNode:output ids=z, \n"
                "}");
}

// Printing is more lenient than GetOutputs, which throws when a graph is empty or doesn't end in
// an OutputNode. Here both cases give an empty list, so a graph can be printed while it is still
// being built.
TEST(GraphBlock, GraphWithoutVarsOrOutputNodePrintsEmptyLists) {
  InternalGraph graph;
  graph.operators.emplace_back(ReLU{T("a"), T("b")});
  EXPECT_EQ(Str(graph),
            "InternalGraph {\n  Inputs = []\n  Outputs = []\n  Node Count = 1\n"
            "  - ReLU(input=a, output=b)\n}");
  EXPECT_EQ(Str(InternalGraph{}),
            "InternalGraph {\n  Inputs = []\n  Outputs = []\n  Node Count = 0\n}");
}

TEST(GraphBlock, StopsAtAnEmptyVariantKeepingWhatWasWritten) {
  InternalGraph graph;
  graph.operators.emplace_back(Var{T("x")});
  // emplace_back without arguments appends a variant that holds no node.
  graph.operators.emplace_back();
  std::ostringstream os;
  EXPECT_THROW(os << graph, std::logic_error);
  // The text written before the exception stays in the stream, so the first node's line is still
  // there to show how far printing got.
  EXPECT_THAT(os.str(), HasSubstr("  - Var(output="));
}

// Each function is wrapped as "[name : graph]" with a newline after it, and a module without
// functions prints nothing at all. The functions are added as b then a but printed by name.
TEST(ModuleList, FunctionsInNameOrder) {
  InternalModule module;
  EXPECT_EQ(Str(module), "");
  module.AddFunction("b");
  module.AddFunction("a").operators.emplace_back(OutputNode{});
  EXPECT_EQ(Str(module),
            "[a : InternalGraph {\n  Inputs = []\n  Outputs = []\n  Node Count = 1\n"
            "  - OutputNode:output ids=\n}]\n"
            "[b : InternalGraph {\n  Inputs = []\n  Outputs = []\n  Node Count = 0\n}]\n");
}

TEST(EnumNames, EveryValueHasItsName) {
  // The position of a name is the enum's numeric value, so moving or inserting an enumerator
  // breaks this test even if the names themselves are unchanged.
  const std::vector<std::string> approx = {"None",        "ReLU",      "LeakyReLU",
                                           "HardSigmoid", "HardSwish", "HardTanh",
                                           "SiLU",        "GELU",      "Sigmoid"};
  for (std::size_t i = 0; i < approx.size(); ++i) {
    EXPECT_EQ(Str(static_cast<ActApproxBf16Type>(i)), approx[i]);
  }
  const std::vector<std::string> residual = {"None", "ResidualAdd", "ResidualMul", "ResidualSub"};
  for (std::size_t i = 0; i < residual.size(); ++i) {
    EXPECT_EQ(Str(static_cast<ActInternalResidualOp>(i)), residual[i]);
  }
  const std::vector<std::string> op = {"None", "Exp", "Sqrt", "Inv", "Square"};
  for (std::size_t i = 0; i < op.size(); ++i) EXPECT_EQ(Str(static_cast<ActInternalOp>(i)), op[i]);
  EXPECT_EQ(Str(QuantizationMode::PER_TENSOR), "PER_TENSOR");
  EXPECT_EQ(Str(QuantizationMode::PER_CHANNEL), "PER_CHANNEL");
}

// 9 is the first value past the nine names 0 to 8, and 2 the first past the two quantization
// modes. Such a value doesn't throw: it is logged, and the text falls back to the type name with
// the number in parentheses.
TEST(EnumNames, ValueOutsideTheTableIsReportedAndPrintedAsANumber) {
  struct Sink : google::LogSink {
    std::vector<std::string> messages;
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, std::size_t length) override {
      // Copies the text by its length, because glog passes a pointer with a size and the buffer
      // need not outlive the call.
      messages.emplace_back(message, length);
    }
  } sink;
  google::AddLogSink(&sink);
  // The results are kept and checked later, so that just these two calls run while the sink is
  // attached.
  const std::string approx = Str(static_cast<ActApproxBf16Type>(9));
  const std::string mode = Str(static_cast<QuantizationMode>(2));
  // glog holds a bare pointer to the sink, so it must be detached before the local object is
  // destroyed. Doing it ahead of the checks matters as well: a failing ASSERT returns from the
  // test at once.
  google::RemoveLogSink(&sink);
  EXPECT_EQ(approx, "ActApproxBf16Type(9)");
  EXPECT_EQ(mode, "QuantizationMode(2)");
  // One message per bad value, in the order of the calls, so the first one belongs to the value 9.
  // The size is asserted because the next lines index into the vector.
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_THAT(sink.messages[0], HasSubstr("Not supported"));
  EXPECT_THAT(sink.messages[0], HasSubstr("9"));
}

}  // namespace
}  // namespace nyra::ir
