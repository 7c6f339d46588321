// One line per node type, the graph block and the module list; the enum value names.
#include "ir/ir_printer.h"

#include <stdexcept>
#include <string_view>

#include <glog/logging.h>

namespace nyra::ir {
namespace {

// Float32 members print widened, like float64 members, in the stream's own format.
double Wide(float value) { return static_cast<double>(value); }

// The convolution family shares one line; the quantized forms add their parameter ids.
// The dilation's ",w" without "=" and the key "srides" are deliberate: the line's text is
// fixed, slips included, and must not be corrected.
template <typename Conv>
void PrintConvCore(std::ostream& os, std::string_view name, const Conv& node) {
  // The closing parenthesis is left out on purpose: each caller either adds its own fields first
  // or closes the line at once. For dilations of 1 by 1 and strides of 2 by 2 the text holds
  // "dilations=[h=1,w1]" and "srides=[h=2,w=2]".
  os << name << "(input=" << node.input.id << ", weights=" << node.weight.id
     << ", output=" << node.output.id << ", dilations=[h=" << node.dilations.h << ",w"
     << node.dilations.w << "]"
     << ", pad=[t=" << node.padding.t << ",b=" << node.padding.b << ",l=" << node.padding.l
     << ",r=" << node.padding.r << "]"
     << ", srides=[h=" << node.strides.h << ",w=" << node.strides.w << "]"
     << ", groups=" << node.groups << ", outputChannels=" << node.output_channels;
}

// Continues the line that PrintConvCore leaves open and closes it. The scales and zero points are
// tensors of the graph here, so their ids are printed and not their numbers; to find a value, look
// up the constant with that id.
template <typename QConv>
void PrintQuantizedConv(std::ostream& os, std::string_view name, const QConv& node) {
  PrintConvCore(os, name, node);
  os << ", input_scale=" << node.input_scale.id << ", input_zero_point=" << node.input_zero_point.id
     << ", weight_scale=" << node.weight_scale.id
     << ", weight_zero_point=" << node.weight_zero_point.id << ")";
}

// Shared by the quantized add and multiply, which differ in the printed name alone. The three
// scale and zero point pairs are printed as tensor ids, in the order left operand, right operand,
// output.
template <typename QBinary>
void PrintQuantizedBinary(std::ostream& os, std::string_view name, const QBinary& node) {
  os << name << "(input=" << node.lhs.id << ", output=" << node.output.id
     << ", lhs_scale=" << node.lhs_scale.id << ", lhs_zero_point=" << node.lhs_zero_point.id
     << ", rhs_scale=" << node.rhs_scale.id << ", rhs_zero_point=" << node.rhs_zero_point.id
     << ", output_scale=" << node.output_scale.id
     << ", output_zero_point=" << node.output_zero_point.id << ")";
}

// "<name>(input=<id>, output=<id>)", the line of every plain one-input node.
template <typename Unary>
void PrintUnary(std::ostream& os, std::string_view name, const Unary& node) {
  // Needs just an input and an output tensor in the node type. Whatever else a node holds stays
  // out of the line, so two nodes with equal ids and different attributes print the same text.
  os << name << "(input=" << node.input.id << ", output=" << node.output.id << ")";
}

// Last resort of the enum printers below, reached when a value matches no case. It logs an error
// but does not abort, and still writes something readable: a QuantizationMode holding 7 prints as
// "QuantizationMode(7)".
template <typename Enum>
std::ostream& PrintUnsupported(std::ostream& os, std::string_view enum_name, Enum value) {
  // The cast to an integer matters: streaming the enum value itself would call the enum's own
  // printer again, which would come back here without end.
  const auto number = static_cast<std::int32_t>(value);
  LOG(ERROR) << "Not supported: " << enum_name << " value " << number;
  return os << enum_name << "(" << number << ")";
}

}  // namespace

// Inputs and constants stream the whole output tensor through the tensor's own printer, where most
// other nodes give the id alone. These nodes introduce a tensor, so this is where a reader finds
// its details.
void PrintVisitor::operator()(const Var& node) const { os << "Var(output=" << node.output << ")"; }

// The printed name is shorter than the type name, so search logs for "FloatConstant". The values
// themselves are left out, which keeps the line short however large the constant is.
void PrintVisitor::operator()(const FloatVecConstant& node) const {
  os << "FloatConstant(output=" << node.output << ")";
}

void PrintVisitor::operator()(const Int32VecConstant& node) const {
  os << "Int32Constant(output=" << node.output << ")";
}

void PrintVisitor::operator()(const ReLU& node) const { PrintUnary(os, "ReLU", node); }

// The operands appear as "input" and "input2", left before right. For operands a and b and result
// c the line is "Add(input=a, input2=b, output=c)".
void PrintVisitor::operator()(const AddOp& node) const {
  os << "Add(input=" << node.lhs.id << ", input2=" << node.rhs.id << ", output=" << node.output.id
     << ")";
}

// The scale and the zero point are tensor ids, while the axis is printed as the node's own value.
// Dequantize below uses the same two keys for its input scale and input zero point, but prints no
// axis.
void PrintVisitor::operator()(const Quantize& node) const {
  os << "Quantize(input=" << node.input.id << ", output=" << node.output.id
     << ", scale=" << node.scale.id << ", zero=" << node.zero_point.id << ", axis=" << node.axis
     << ")";
}

void PrintVisitor::operator()(const Dequantize& node) const {
  os << "Dequantize(input=" << node.input.id << ", output=" << node.output.id
     << ", scale=" << node.input_scale.id << ", zero=" << node.input_zero_point.id << ")";
}

void PrintVisitor::operator()(const Conv2d& node) const {
  // The shared part ends after the output channels without a parenthesis, so the next statement
  // must close the line. TransConv2d follows the same two steps.
  PrintConvCore(os, "Conv2d", node);
  os << ")";
}

void PrintVisitor::operator()(const Clip& node) const {
  // The bounds are plain numbers of the node and not tensors. At the default stream precision of
  // six digits a bound of 0.1f still prints as 0.1, although the widened value is not exactly 0.1.
  os << "Clip(input=" << node.input.id << ", output=" << node.output.id
     << ", min=" << Wide(node.min) << ", max=" << Wide(node.max) << ")";
}

void PrintVisitor::operator()(const QuantizedConv2d& node) const {
  PrintQuantizedConv(os, "QuantizedConv2d", node);
}

void PrintVisitor::operator()(const QuantizedAdd& node) const {
  PrintQuantizedBinary(os, "QuantizedAdd", node);
}

void PrintVisitor::operator()(const QuantizedMul& node) const {
  PrintQuantizedBinary(os, "QuantizedMul", node);
}

// All four parameters are tensor ids, as in the quantized convolution and binary nodes. Nodes such
// as LeakyReLU or Mean stream their parameter members directly instead, so equal keys do not mean
// equal kinds of content.
void PrintVisitor::operator()(const Requantize& node) const {
  os << "Requantize(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale.id << ", input_zero_point=" << node.input_zero_point.id
     << ", output_scale=" << node.output_scale.id
     << ", output_zero_point=" << node.output_zero_point.id << ")";
}

void PrintVisitor::operator()(const BiasAdd& node) const {
  os << "BiasAdd(data=" << node.data.id << ", bias=" << node.bias.id
     << ", output=" << node.output.id << ")";
}

void PrintVisitor::operator()(const Cast& node) const {
  // The element type is printed as the number behind its enum value, not as a name, so renumbering
  // that enum changes this text.
  os << "Cast(input=" << node.input.id << ", output=" << node.output.id
     << ", output dtype=" << static_cast<std::int32_t>(node.output.type) << ")";
}

void PrintVisitor::operator()(const Pad& node) const { PrintUnary(os, "Pad", node); }

void PrintVisitor::operator()(const Int8VecConstant& node) const {
  os << "Int8Constant(output=" << node.output << ")";
}

// Node types with a stream operator of their own are handed to it, so the text is the same whether
// the node is printed alone or through a variant. Change the format in that operator and not here.
void PrintVisitor::operator()(const ActRegular& node) const { os << node; }
void PrintVisitor::operator()(const ActResidual& node) const { os << node; }

void PrintVisitor::operator()(const Upsampling& node) const {
  os << "Upsampling(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ")";
}

void PrintVisitor::operator()(const OutputNode& node) const {
  os << "OutputNode:output ids=";
  // Every id is followed by a separator, the last one too: outputs a and b give "OutputNode:output
  // ids=a, b, ". With no outputs the line ends after the equals sign, and there is no closing
  // parenthesis in either case.
  for (const auto& output : node.outputs) os << output.id << ", ";
}

void PrintVisitor::operator()(const MaxPool2d& node) const { PrintUnary(os, "MaxPool2d", node); }

// LeakyReLUFp prints under the same name. The two lines are told apart by their keys: this one has
// scales, zero points and "negative_slope", the other has "slope" alone.
void PrintVisitor::operator()(const LeakyReLU& node) const {
  os << "LeakyReLU(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ", output_scale=" << node.output_scale << ", output_zero_point=" << node.output_zero_point
     << ", negative_slope=" << node.negative_slope << ")";
}

// Carries three scale and zero point pairs, with the one for the intermediate sigmoid between
// input and output. SiLUFp prints the same name with just the input and output ids.
void PrintVisitor::operator()(const SiLU& node) const {
  os << "SiLU(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ", sigmoid_scale=" << node.sigmoid_scale
     << ", sigmoid_zero_point=" << node.sigmoid_zero_point << ", output_scale=" << node.output_scale
     << ", output_zero_point=" << node.output_zero_point << ")";
}

void PrintVisitor::operator()(const HSwish& node) const {
  os << "HSwish(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ", output_scale=" << node.output_scale << ", output_zero_point=" << node.output_zero_point
     << ")";
}

void PrintVisitor::operator()(const Fc& node) const {
  os << "FC(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ", weight_scale=" << node.weight_scale << ", weight_zero_point=" << node.weight_zero_point
     << ")";
}

void PrintVisitor::operator()(const AvgPooling2d& node) const {
  PrintUnary(os, "AvgPooling2d", node);
}

void PrintVisitor::operator()(const Mean& node) const {
  os << "Mean(input=" << node.input.id << ", output=" << node.output.id
     << ", input_scale=" << node.input_scale << ", input_zero_point=" << node.input_zero_point
     << ", output_scale=" << node.output_scale << ", output_zero_point=" << node.output_zero_point
     << ")";
}

void PrintVisitor::operator()(const Concatenate& node) const {
  os << "Concatenate("
     << "output=" << node.output.id << ", inputs=[";
  // A comma follows each id, so inputs a and b on axis 1 end the line with "inputs=[a,b,],
  // axis=1)". An empty input list prints as "[]".
  for (const auto& input : node.inputs) os << input.id << ",";
  os << "]"
     << ", axis=" << node.axis << ")";
}

// Shares the printed name with the Upsampling node; the "method" key marks this form, while the
// other shows an input scale and zero point.
void PrintVisitor::operator()(const UpsamplingFp& node) const {
  os << "Upsampling(input=" << node.input.id << ", output=" << node.output.id
     << ", method=" << node.method << ")";
}

void PrintVisitor::operator()(const MinMaxObserver& node) const { os << node; }
void PrintVisitor::operator()(const MovingAvgObserver& node) const { os << node; }
void PrintVisitor::operator()(const HistogramObserver& node) const { os << node; }

void PrintVisitor::operator()(const LeakyReLUFp& node) const {
  os << "LeakyReLU(input=" << node.input.id << ", output=" << node.output.id
     << ", slope=" << node.slope << ")";
}

// These two lines carry no parameters, which is what separates them in a log from the SiLU and
// HSwish nodes of the same printed name.
void PrintVisitor::operator()(const SiLUFp& node) const { PrintUnary(os, "SiLU", node); }
void PrintVisitor::operator()(const HSwishFp& node) const { PrintUnary(os, "HSwish", node); }

void PrintVisitor::operator()(const HardTanh& node) const {
  os << "HardTanh(input=" << node.input.id << ", output=" << node.output.id
     << ", min_val=" << Wide(node.min_val) << ", max_val=" << Wide(node.max_val) << ")";
}

void PrintVisitor::operator()(const TransConv2d& node) const {
  PrintConvCore(os, "TransConv2d", node);
  os << ")";
}

void PrintVisitor::operator()(const QuantizedTransConv2d& node) const {
  PrintQuantizedConv(os, "QuantizedTransConv2d", node);
}

void PrintVisitor::operator()(const GELU& node) const { PrintUnary(os, "GELU", node); }
void PrintVisitor::operator()(const Sigmoid& node) const { PrintUnary(os, "Sigmoid", node); }

// The bias id is printed whatever "has_bias" holds, so read the two fields together. ActInternal
// handles its optional operand differently and writes "N/A" in place of the id.
void PrintVisitor::operator()(const LayerNorm& node) const {
  os << "LayerNorm(input=" << node.input.id << ", weight=" << node.weight.id
     << ", bias=" << node.bias.id << ", has_bias=" << node.has_bias << ", output=" << node.output.id
     << ")";
}

void PrintVisitor::operator()(const MatMul& node) const {
  os << "MatMul(input=" << node.input.id << ", data=" << node.data.id
     << ", output=" << node.output.id << ")";
}

void PrintVisitor::operator()(const Attention& node) const {
  os << "Attention(input_value=" << node.input_value.id << ", input_query=" << node.input_query.id
     << ", input_key=" << node.input_key.id << ", output=" << node.output.id << ")";
}

void PrintVisitor::operator()(const ActRegularBf16& node) const { os << node; }
void PrintVisitor::operator()(const ActResidualBf16& node) const { os << node; }
void PrintVisitor::operator()(const ActInternal& node) const { os << node; }
void PrintVisitor::operator()(const ConvertMatMulLayout& node) const { os << node; }
void PrintVisitor::operator()(const MatReduceMax& node) const { os << node; }

void PrintVisitor::operator()(const ConvertType& node) const {
  PrintUnary(os, "ConvertType", node);
}

void PrintVisitor::operator()(const Transpose& node) const { PrintUnary(os, "Transpose", node); }

// The visit of a variant that holds no node lands here. Such a node is an error in the graph, so
// printing throws std::logic_error; text already sent to the stream before that stays there.
void PrintVisitor::operator()(const nop::EmptyVariant&) const {
  throw std::logic_error("Found an empty variant");
}

// The functions are kept in a map, so the list comes out in ascending name order and two dumps of
// the same module can be compared line by line. A module without functions prints nothing.
std::ostream& operator<<(std::ostream& os, const InternalModule& module) {
  for (const auto& [name, graph] : module.functions) {
    os << "[" << name << " : " << graph << "]\n";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const InternalGraph& graph) {
  os << "InternalGraph {\n  Inputs = [";
  // Each id is followed by a space, so inputs x and y print as "[x y ]". GetInputs collects the
  // ids afresh from the nodes, so the list cannot disagree with the node lines below.
  for (const auto& id : graph.GetInputs()) os << id << " ";
  os << "]\n  Outputs = [";
  // A graph still being built may not end with its OutputNode yet; it prints with an
  // empty output list rather than failing inside a log line.
  if (!graph.operators.empty() && graph.operators.back().is<OutputNode>()) {
    // The check above excludes both cases in which GetOutputs throws, an empty graph and a last
    // node of another type.
    for (const auto& id : graph.GetOutputs()) os << id << " ";
  }
  os << "]\n  Node Count = " << graph.operators.size() << "\n";
  // Nodes print in stored order, one per line, through the variant's operator below. An empty
  // variant among them makes the whole print throw after the header is already written.
  for (const auto& node : graph.operators) os << "  - " << node << "\n";
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const InternalNodeVariant& node) {
  // The visitor is built for this one call around the caller's stream, and the variant picks the
  // overload for the type it holds. A node type added to the variant needs its overload in
  // PrintVisitor as well.
  node.Visit(PrintVisitor{os});
  return os;
}

// The short keys "isc", "izp", "osc" and "ozp" hold the ids of the scale and zero point tensors.
// The clip bounds and the slope are streamed directly from the node.
std::ostream& operator<<(std::ostream& os, const ActRegular& node) {
  return os << "ActRegular(input=" << node.input.id << ", output=" << node.output.id
            << ", bias=" << node.bias.id << ", isc=" << node.input_scale.id
            << ", izp=" << node.input_zero_point.id << ", osc=" << node.output_scale.id
            << ", ozp=" << node.output_zero_point.id << ", clip_min=" << node.clip_min
            << ", clip_max=" << node.clip_max << ", negative_slope=" << node.negative_slope << ")";
}

// The key "nagative_slope" is deliberate: the line's text is fixed, slip included, and must
// not be corrected.
std::ostream& operator<<(std::ostream& os, const ActResidual& node) {
  // The keys "i0sc" to "i1zp" give the parameter tensors of each of the two inputs by id. The bias
  // shown is the one of the first input.
  return os << "ActResidual(input=" << node.input0.id << ", output=" << node.output.id
            << ", bias=" << node.bias0.id << ", i0sc=" << node.input0_scale.id
            << ", i0zp=" << node.input0_zero_point.id << ", i1sc=" << node.input1_scale.id
            << ", i1zp=" << node.input1_zero_point.id << ", osc=" << node.output_scale.id
            << ", ozp=" << node.output_zero_point.id << ", clip_min=" << node.clip_min
            << ", clip_max=" << node.clip_max << ", nagative_slope=" << node.negative_slope
            << ", add_before_act=" << node.add_before_act << ")";
}

std::ostream& operator<<(std::ostream& os, const ActRegularBf16& node) {
  return os << "ActRegularBf16(input=" << node.input.id << ", output=" << node.output.id
            << ", bias=" << node.bias.id << ", negative_slope=" << node.negative_slope << ", "
            << ", act_type=" << node.act_type << ")";
}

std::ostream& operator<<(std::ostream& os, const ActResidualBf16& node) {
  return os << "ActResidualBf16(input0=" << node.input0.id << ", input1=" << node.input1
            << ", output=" << node.output.id << ", bias0=" << node.bias0.id
            << ", min_val=" << node.min_val << ", max_val=" << node.max_val
            << ", negative_slope=" << node.negative_slope << ", act_type=" << node.act_type << ")";
}

std::ostream& operator<<(std::ostream& os, const ActInternal& node) {
  os << "ActInternal(input=" << node.input.id << ", residual=";
  // The residual id is shown just when the flag is set, so a leftover tensor in an unused operand
  // does not look like a real input. The offset has no such guard and must be read together with
  // "has_offset".
  if (node.has_residual) {
    os << node.residual.id;
  } else {
    os << "N/A";
  }
  return os << ", output=" << node.output.id << ", offset=" << node.offset
            << ", residual_op=" << node.residual_op << ", op=" << node.op
            << ", residual_before_act=" << node.residual_before_act
            << ", has_residual=" << node.has_residual << ", has_offset=" << node.has_offset << ")";
}

std::ostream& operator<<(std::ostream& os, const ConvertMatMulLayout& node) {
  return os << "ConvertMatMulLayout(input=" << node.input.id << ", output=" << node.output.id
            << ", offset=" << node.offset << ", width=" << node.width
            << ", num_columns=" << node.num_columns << ", invert=" << node.invert << ")";
}

std::ostream& operator<<(std::ostream& os, const MatReduceMax& node) {
  return os << "MatReduceMax(input=" << node.input.id << ", output=" << node.output.id << ")";
}

std::ostream& operator<<(std::ostream& os, const MinMaxObserver& node) {
  return os << "MinMaxObserver(input=" << node.input.id << ", output=" << node.output.id << ")";
}

std::ostream& operator<<(std::ostream& os, const MovingAvgObserver& node) {
  return os << "MovingAvgObserver"
            << "(input=" << node.input.id << ", output=" << node.output.id << ")";
}

std::ostream& operator<<(std::ostream& os, const HistogramObserver& node) {
  return os << "HistogramObserver"
            << "(input=" << node.input.id << ", output=" << node.output.id << ")";
}

std::ostream& operator<<(std::ostream& os, ActApproxBf16Type value) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new one that lacks a name here. A number outside the enum, for instance from a cast, leaves
  // the switch and reaches the fallback.
  switch (value) {
    case ActApproxBf16Type::None:
      return os << "None";
    case ActApproxBf16Type::ReLU:
      return os << "ReLU";
    case ActApproxBf16Type::LeakyReLU:
      return os << "LeakyReLU";
    case ActApproxBf16Type::HardSigmoid:
      return os << "HardSigmoid";
    case ActApproxBf16Type::HardSwish:
      return os << "HardSwish";
    case ActApproxBf16Type::HardTanh:
      return os << "HardTanh";
    case ActApproxBf16Type::SiLU:
      return os << "SiLU";
    case ActApproxBf16Type::GELU:
      return os << "GELU";
    case ActApproxBf16Type::Sigmoid:
      return os << "Sigmoid";
  }
  return PrintUnsupported(os, "ActApproxBf16Type", value);
}

std::ostream& operator<<(std::ostream& os, ActInternalResidualOp value) {
  // None is a regular value with its own name and logs nothing; the error path is for numbers
  // outside the four cases.
  switch (value) {
    case ActInternalResidualOp::None:
      return os << "None";
    case ActInternalResidualOp::ResidualAdd:
      return os << "ResidualAdd";
    case ActInternalResidualOp::ResidualMul:
      return os << "ResidualMul";
    case ActInternalResidualOp::ResidualSub:
      return os << "ResidualSub";
  }
  return PrintUnsupported(os, "ActInternalResidualOp", value);
}

std::ostream& operator<<(std::ostream& os, ActInternalOp value) {
  switch (value) {
    case ActInternalOp::None:
      return os << "None";
    case ActInternalOp::Exp:
      return os << "Exp";
    case ActInternalOp::Sqrt:
      return os << "Sqrt";
    case ActInternalOp::Inv:
      return os << "Inv";
    case ActInternalOp::Square:
      return os << "Square";
  }
  // Reached when no case returned, so the stream still gets text: a value of 9 prints as
  // "ActInternalOp(9)" and the error goes to the log.
  return PrintUnsupported(os, "ActInternalOp", value);
}

// Prints the enumerator names exactly as spelled in the code, upper case included, so a mode found
// in a dump can be searched for directly.
std::ostream& operator<<(std::ostream& os, QuantizationMode value) {
  switch (value) {
    case QuantizationMode::PER_TENSOR:
      return os << "PER_TENSOR";
    case QuantizationMode::PER_CHANNEL:
      return os << "PER_CHANNEL";
  }
  return PrintUnsupported(os, "QuantizationMode", value);
}

}  // namespace nyra::ir
