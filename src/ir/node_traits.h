// The facts about each node type that the tools around the IR share, one row per type: its
// short name and the tensors it takes, each with the role it is known by and whether it
// carries data or is a parameter. The relation index, the data-input visitor, the input
// cells of the Graphviz export and the short-name lookup all read these rows, so a new node
// type adds its row here instead of an overload to each of them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>

#include "ir/node_variant.h"
#include "ir/nodes.h"

namespace nyra::ir {

enum class OperandKind {
  kData,       // carries data into the node: data-input visitors hand it out
  kParameter,  // a scale or zero point
};

// One tensor member of a node. A member with a role is registered and drawn under that
// role; a parameter without one is a quantisation parameter of the node.
template <typename Node>
struct Operand {
  Tensor Node::*member;
  std::string_view role;
  OperandKind kind;
};

// A tensor and the scale and zero point that quantise it, all members of one node.
template <typename Node>
struct QuantizedBy {
  Tensor Node::*tensor;
  Tensor Node::*scale;
  Tensor Node::*zero_point;
};

template <typename Node>
constexpr Operand<Node> Data(Tensor Node::*member, std::string_view role) {
  return {member, role, OperandKind::kData};
}

template <typename Node>
constexpr Operand<Node> Param(Tensor Node::*member, std::string_view role = {}) {
  return {member, role, OperandKind::kParameter};
}

template <typename Node>
constexpr QuantizedBy<Node> Qtz(Tensor Node::*tensor, Tensor Node::*scale,
                                Tensor Node::*zero_point) {
  return {tensor, scale, zero_point};
}

// The row of node type T. Members:
// - kShortName: the name people see (profiling tables, pictures, messages); several types
//   share one.
// - kOperands: the node's tensor operands in the order it registers them as arguments.
// - kQuantizedBy: the (tensor; scale, zero point) triples the node records, in order.
// - kDrawOrder (optional): positions in kOperands of the operands with a role, in the order a
//   picture of the node shows them; without it they show in kOperands order.
// A node's output is its `output` member and is no operand.
template <typename T>
struct NodeTraits;

// Defaults of a row: no operands and nothing quantised.
template <typename Node>
struct NodeRow {
  static constexpr std::array<Operand<Node>, 0> kOperands{};
  static constexpr std::array<QuantizedBy<Node>, 0> kQuantizedBy{};
};

// A node type with a row.
template <typename T>
concept TabledNode = requires {
  { NodeTraits<T>::kShortName } -> std::convertible_to<std::string_view>;
};

// ---- Graph ends and constants ----

template <>
struct NodeTraits<Var> : NodeRow<Var> {
  static constexpr std::string_view kShortName = "Var";
};

template <>
struct NodeTraits<FloatVecConstant> : NodeRow<FloatVecConstant> {
  static constexpr std::string_view kShortName = "f32Const";
};

template <>
struct NodeTraits<Int32VecConstant> : NodeRow<Int32VecConstant> {
  static constexpr std::string_view kShortName = "i32Const";
};

template <>
struct NodeTraits<Int8VecConstant> : NodeRow<Int8VecConstant> {
  static constexpr std::string_view kShortName = "i8Const";
};

// Its tensors are the `outputs` list, which users walk themselves.
template <>
struct NodeTraits<OutputNode> : NodeRow<OutputNode> {
  static constexpr std::string_view kShortName = "Output";
};

// ---- Tensor operators ----

template <>
struct NodeTraits<ReLU> : NodeRow<ReLU> {
  static constexpr std::string_view kShortName = "ReLU";
  static constexpr std::array kOperands{Data(&ReLU::input, "Input")};
};

template <>
struct NodeTraits<AddOp> : NodeRow<AddOp> {
  static constexpr std::string_view kShortName = "Add";
  static constexpr std::array kOperands{Data(&AddOp::lhs, "lhs"), Data(&AddOp::rhs, "rhs")};
};

// The pair quantises the output, not the input.
template <>
struct NodeTraits<Quantize> : NodeRow<Quantize> {
  static constexpr std::string_view kShortName = "Quant";
  static constexpr std::array kOperands{Data(&Quantize::input, "Input"), Param(&Quantize::scale),
                                        Param(&Quantize::zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&Quantize::output, &Quantize::scale, &Quantize::zero_point)};
};

template <>
struct NodeTraits<Dequantize> : NodeRow<Dequantize> {
  static constexpr std::string_view kShortName = "DeQuant";
  static constexpr std::array kOperands{Data(&Dequantize::input, "Input"),
                                        Param(&Dequantize::input_scale),
                                        Param(&Dequantize::input_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&Dequantize::input, &Dequantize::input_scale, &Dequantize::input_zero_point)};
};

template <>
struct NodeTraits<Conv2d> : NodeRow<Conv2d> {
  static constexpr std::string_view kShortName = "Conv2d";
  static constexpr std::array kOperands{Data(&Conv2d::input, "Input"),
                                        Data(&Conv2d::weight, "Weights")};
};

template <>
struct NodeTraits<Clip> : NodeRow<Clip> {
  static constexpr std::string_view kShortName = "Clip";
  static constexpr std::array kOperands{Data(&Clip::input, "Input")};
};

// The output of a quantized convolution records no pair.
template <>
struct NodeTraits<QuantizedConv2d> : NodeRow<QuantizedConv2d> {
  using N = QuantizedConv2d;
  static constexpr std::string_view kShortName = "QConv";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Data(&N::weight, "Weights"),
                                        Param(&N::input_scale),   Param(&N::input_zero_point),
                                        Param(&N::weight_scale),  Param(&N::weight_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::weight, &N::weight_scale, &N::weight_zero_point)};
};

template <>
struct NodeTraits<QuantizedAdd> : NodeRow<QuantizedAdd> {
  using N = QuantizedAdd;
  static constexpr std::string_view kShortName = "QAdd";
  static constexpr std::array kOperands{Data(&N::lhs, "lhs"),    Data(&N::rhs, "rhs"),
                                        Param(&N::lhs_scale),    Param(&N::lhs_zero_point),
                                        Param(&N::rhs_scale),    Param(&N::rhs_zero_point),
                                        Param(&N::output_scale), Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::lhs, &N::lhs_scale, &N::lhs_zero_point),
      Qtz(&N::rhs, &N::rhs_scale, &N::rhs_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

// The relation index has no rule for it and refuses it, so it records no pair.
template <>
struct NodeTraits<QuantizedMul> : NodeRow<QuantizedMul> {
  using N = QuantizedMul;
  static constexpr std::string_view kShortName = "QMul";
  static constexpr std::array kOperands{Data(&N::lhs, "lhs"),    Data(&N::rhs, "rhs"),
                                        Param(&N::lhs_scale),    Param(&N::lhs_zero_point),
                                        Param(&N::rhs_scale),    Param(&N::rhs_zero_point),
                                        Param(&N::output_scale), Param(&N::output_zero_point)};
};

// The output pair comes before the input pair.
template <>
struct NodeTraits<Requantize> : NodeRow<Requantize> {
  using N = Requantize;
  static constexpr std::string_view kShortName = "ReQuant";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Param(&N::output_scale),
                                        Param(&N::output_zero_point), Param(&N::input_scale),
                                        Param(&N::input_zero_point)};
  static constexpr std::array kQuantizedBy{Qtz(&N::output, &N::output_scale, &N::output_zero_point),
                                           Qtz(&N::input, &N::input_scale, &N::input_zero_point)};
};

template <>
struct NodeTraits<BiasAdd> : NodeRow<BiasAdd> {
  static constexpr std::string_view kShortName = "Bias";
  static constexpr std::array kOperands{Data(&BiasAdd::data, "Data"), Data(&BiasAdd::bias, "Bias")};
};

template <>
struct NodeTraits<Cast> : NodeRow<Cast> {
  static constexpr std::string_view kShortName = "Cast";
  static constexpr std::array kOperands{Data(&Cast::input, "Input")};
};

template <>
struct NodeTraits<Pad> : NodeRow<Pad> {
  static constexpr std::string_view kShortName = "Pad";
  static constexpr std::array kOperands{Data(&Pad::input, "Input")};
};

// Arguments take the output pair first, the recorded pairs the input pair first.
template <>
struct NodeTraits<ActRegular> : NodeRow<ActRegular> {
  using N = ActRegular;
  static constexpr std::string_view kShortName = "ActReg";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Data(&N::bias, "Bias"),
                                        Param(&N::output_scale),  Param(&N::output_zero_point),
                                        Param(&N::input_scale),   Param(&N::input_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

// Drawn with the bias between the two inputs, the order in which they are stored.
template <>
struct NodeTraits<ActResidual> : NodeRow<ActResidual> {
  using N = ActResidual;
  static constexpr std::string_view kShortName = "ActRes";
  static constexpr std::array kOperands{
      Data(&N::input0, "Input0"),   Data(&N::input1, "Input1"),   Data(&N::bias0, "Bias0"),
      Param(&N::input0_scale),      Param(&N::input0_zero_point), Param(&N::input1_scale),
      Param(&N::input1_zero_point), Param(&N::output_scale),      Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input0, &N::input0_scale, &N::input0_zero_point),
      Qtz(&N::input1, &N::input1_scale, &N::input1_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
  static constexpr std::array<std::size_t, 3> kDrawOrder{0, 2, 1};
};

template <>
struct NodeTraits<Upsampling> : NodeRow<Upsampling> {
  using N = Upsampling;
  static constexpr std::string_view kShortName = "Upsample";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Param(&N::input_scale),
                                        Param(&N::input_zero_point)};
  static constexpr std::array kQuantizedBy{Qtz(&N::input, &N::input_scale, &N::input_zero_point)};
};

template <>
struct NodeTraits<MaxPool2d> : NodeRow<MaxPool2d> {
  static constexpr std::string_view kShortName = "MaxPool2d";
  static constexpr std::array kOperands{Data(&MaxPool2d::input, "Input")};
};

template <>
struct NodeTraits<LeakyReLU> : NodeRow<LeakyReLU> {
  using N = LeakyReLU;
  static constexpr std::string_view kShortName = "LeakyReLU";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Param(&N::input_scale),
                                        Param(&N::input_zero_point), Param(&N::output_scale),
                                        Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

// ---- Quantised activations, pooling and reductions ----

// The intermediate sigmoid quantises no tensor of the graph, so its pair is recorded for none.
template <>
struct NodeTraits<SiLU> : NodeRow<SiLU> {
  using N = SiLU;
  static constexpr std::string_view kShortName = "SiLU";
  static constexpr std::array kOperands{Data(&N::input, "Input"),      Param(&N::input_scale),
                                        Param(&N::input_zero_point),   Param(&N::sigmoid_scale),
                                        Param(&N::sigmoid_zero_point), Param(&N::output_scale),
                                        Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

template <>
struct NodeTraits<HSwish> : NodeRow<HSwish> {
  using N = HSwish;
  static constexpr std::string_view kShortName = "HSwish";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Param(&N::input_scale),
                                        Param(&N::input_zero_point), Param(&N::output_scale),
                                        Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

// The bias comes between the input and weight pairs and the output pair.
template <>
struct NodeTraits<Fc> : NodeRow<Fc> {
  using N = Fc;
  static constexpr std::string_view kShortName = "Fc";
  static constexpr std::array kOperands{
      Data(&N::input, "Input"),    Data(&N::weight, "Weights"), Param(&N::input_scale),
      Param(&N::input_zero_point), Param(&N::weight_scale),     Param(&N::weight_zero_point),
      Data(&N::bias, "Bias"),      Param(&N::output_scale),     Param(&N::output_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::weight, &N::weight_scale, &N::weight_zero_point),
      Qtz(&N::output, &N::output_scale, &N::output_zero_point)};
};

template <>
struct NodeTraits<AvgPooling2d> : NodeRow<AvgPooling2d> {
  static constexpr std::string_view kShortName = "AvgPooling2d";
  static constexpr std::array kOperands{Data(&AvgPooling2d::input, "Input")};
};

// The input zero point takes no part in the mean's arithmetic and is no operand; the mean
// records no pair.
template <>
struct NodeTraits<Mean> : NodeRow<Mean> {
  using N = Mean;
  static constexpr std::string_view kShortName = "Mean";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Param(&N::input_scale),
                                        Param(&N::output_scale), Param(&N::output_zero_point)};
};

// Its inputs are the `inputs` list, which users walk themselves; input i has the role
// kInputRolePrefix followed by i in decimal.
template <>
struct NodeTraits<Concatenate> : NodeRow<Concatenate> {
  static constexpr std::string_view kShortName = "Concat";
  static constexpr std::string_view kInputRolePrefix = "Input_";
};

template <>
struct NodeTraits<UpsamplingFp> : NodeRow<UpsamplingFp> {
  static constexpr std::string_view kShortName = "UpsamplingFp";
  static constexpr std::array kOperands{Data(&UpsamplingFp::input, "Input")};
};

// ---- Quantizer observers: the operands are members of their common base ----

template <>
struct NodeTraits<MinMaxObserver> : NodeRow<MinMaxObserver> {
  static constexpr std::string_view kShortName = "MinMaxObserver";
  static constexpr std::array kOperands{Data(&MinMaxObserver::input, "Input")};
};

template <>
struct NodeTraits<MovingAvgObserver> : NodeRow<MovingAvgObserver> {
  static constexpr std::string_view kShortName = "MovingAvgObserver";
  static constexpr std::array kOperands{Data(&MovingAvgObserver::input, "Input")};
};

template <>
struct NodeTraits<HistogramObserver> : NodeRow<HistogramObserver> {
  static constexpr std::string_view kShortName = "HistogramObserver";
  static constexpr std::array kOperands{Data(&HistogramObserver::input, "Input")};
};

// ---- Float activations: named like their integer forms ----

template <>
struct NodeTraits<LeakyReLUFp> : NodeRow<LeakyReLUFp> {
  static constexpr std::string_view kShortName = "LeakyReLU";
  static constexpr std::array kOperands{Data(&LeakyReLUFp::input, "Input")};
};

template <>
struct NodeTraits<SiLUFp> : NodeRow<SiLUFp> {
  static constexpr std::string_view kShortName = "SiLU";
  static constexpr std::array kOperands{Data(&SiLUFp::input, "Input")};
};

template <>
struct NodeTraits<HSwishFp> : NodeRow<HSwishFp> {
  static constexpr std::string_view kShortName = "HSwish";
  static constexpr std::array kOperands{Data(&HSwishFp::input, "Input")};
};

template <>
struct NodeTraits<HardTanh> : NodeRow<HardTanh> {
  static constexpr std::string_view kShortName = "HardTanh";
  static constexpr std::array kOperands{Data(&HardTanh::input, "Input")};
};

template <>
struct NodeTraits<GELU> : NodeRow<GELU> {
  static constexpr std::string_view kShortName = "GELU";
  static constexpr std::array kOperands{Data(&GELU::input, "Input")};
};

// The sigmoid takes its input under its own name.
template <>
struct NodeTraits<Sigmoid> : NodeRow<Sigmoid> {
  static constexpr std::string_view kShortName = "Sigmoid";
  static constexpr std::array kOperands{Data(&Sigmoid::input, "Sigmoid")};
};

// ---- Transposed convolutions ----

template <>
struct NodeTraits<TransConv2d> : NodeRow<TransConv2d> {
  static constexpr std::string_view kShortName = "TransConv2d";
  static constexpr std::array kOperands{Data(&TransConv2d::input, "Input"),
                                        Data(&TransConv2d::weight, "Weights")};
};

template <>
struct NodeTraits<QuantizedTransConv2d> : NodeRow<QuantizedTransConv2d> {
  using N = QuantizedTransConv2d;
  static constexpr std::string_view kShortName = "QuantizedTransConv2d";
  static constexpr std::array kOperands{Data(&N::input, "Input"), Data(&N::weight, "Weights"),
                                        Param(&N::input_scale),   Param(&N::input_zero_point),
                                        Param(&N::weight_scale),  Param(&N::weight_zero_point)};
  static constexpr std::array kQuantizedBy{
      Qtz(&N::input, &N::input_scale, &N::input_zero_point),
      Qtz(&N::weight, &N::weight_scale, &N::weight_zero_point)};
};

// ---- Transformer operators ----

// The bias is an operand whatever `has_bias` says; "Weight", unlike the convolutions' role.
template <>
struct NodeTraits<LayerNorm> : NodeRow<LayerNorm> {
  static constexpr std::string_view kShortName = "LayerNorm";
  static constexpr std::array kOperands{Data(&LayerNorm::input, "Input"),
                                        Data(&LayerNorm::weight, "Weight"),
                                        Data(&LayerNorm::bias, "Bias")};
};

template <>
struct NodeTraits<MatMul> : NodeRow<MatMul> {
  static constexpr std::string_view kShortName = "MatMul";
  static constexpr std::array kOperands{Data(&MatMul::input, "Input"), Data(&MatMul::data, "Data")};
};

template <>
struct NodeTraits<Attention> : NodeRow<Attention> {
  static constexpr std::string_view kShortName = "Attention";
  static constexpr std::array kOperands{Data(&Attention::input_value, "InputValue"),
                                        Data(&Attention::input_query, "InputQuery"),
                                        Data(&Attention::input_key, "InputKey")};
};

// ---- bf16 nodes ----

template <>
struct NodeTraits<ActRegularBf16> : NodeRow<ActRegularBf16> {
  static constexpr std::string_view kShortName = "ActRegularBf16";
  static constexpr std::array kOperands{Data(&ActRegularBf16::input, "Input"),
                                        Data(&ActRegularBf16::bias, "Bias")};
};

// The bias has the role "Bias", not the "Bias0" of the integer form; drawn between the two
// inputs like that form.
template <>
struct NodeTraits<ActResidualBf16> : NodeRow<ActResidualBf16> {
  static constexpr std::string_view kShortName = "ActResidualBf16";
  static constexpr std::array kOperands{Data(&ActResidualBf16::input0, "Input0"),
                                        Data(&ActResidualBf16::input1, "Input1"),
                                        Data(&ActResidualBf16::bias0, "Bias")};
  static constexpr std::array<std::size_t, 3> kDrawOrder{0, 2, 1};
};

// The residual is an operand only when `has_residual` is set, so it is not in kOperands:
// users add kResidual after the others themselves.
template <>
struct NodeTraits<ActInternal> : NodeRow<ActInternal> {
  static constexpr std::string_view kShortName = "ActInternal";
  static constexpr std::array kOperands{Data(&ActInternal::input, "Input")};
  static constexpr Operand<ActInternal> kResidual = Data(&ActInternal::residual, "Residual");
};

template <>
struct NodeTraits<ConvertMatMulLayout> : NodeRow<ConvertMatMulLayout> {
  static constexpr std::string_view kShortName = "ConvertMatMulLayout";
  static constexpr std::array kOperands{Data(&ConvertMatMulLayout::input, "Input")};
};

template <>
struct NodeTraits<MatReduceMax> : NodeRow<MatReduceMax> {
  static constexpr std::string_view kShortName = "MatReduceMax";
  static constexpr std::array kOperands{Data(&MatReduceMax::input, "Input")};
};

// ---- Type conversion and transposition ----

// The scale and zero point are per-channel data of the bf16 path, not quantisation
// parameters of a tensor: they keep roles and record no pair, yet carry no data either.
template <>
struct NodeTraits<ConvertType> : NodeRow<ConvertType> {
  static constexpr std::string_view kShortName = "ConvertType";
  static constexpr std::array kOperands{Data(&ConvertType::input, "Input"),
                                        Param(&ConvertType::scale, "Scale"),
                                        Param(&ConvertType::zero_point, "ZeroPoint")};
};

template <>
struct NodeTraits<Transpose> : NodeRow<Transpose> {
  static constexpr std::string_view kShortName = "Transpose";
  static constexpr std::array kOperands{Data(&Transpose::input, "Input")};
};

namespace detail {
template <typename... Ts>
constexpr bool AllTabled(nop::Variant<Ts...>*) {
  return (TabledNode<Ts> && ...);
}

// Every data operand has a role, and a draw order lists each operand with a role once.
template <typename Node>
constexpr bool RowIsSound() {
  using Row = NodeTraits<Node>;
  std::size_t with_role = 0;
  for (const auto& operand : Row::kOperands) {
    if (operand.kind == OperandKind::kData && operand.role.empty()) return false;
    if (!operand.role.empty()) ++with_role;
  }
  if constexpr (requires { Row::kDrawOrder; }) {
    if (Row::kDrawOrder.size() != with_role) return false;
    for (std::size_t i = 0; i < Row::kDrawOrder.size(); ++i) {
      const std::size_t at = Row::kDrawOrder[i];
      if (at >= Row::kOperands.size() || Row::kOperands[at].role.empty()) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (Row::kDrawOrder[j] == at) return false;
      }
    }
  }
  return true;
}

template <typename... Ts>
constexpr bool AllRowsSound(nop::Variant<Ts...>*) {
  return (RowIsSound<Ts>() && ...);
}
}  // namespace detail

static_assert(detail::AllTabled(static_cast<InternalNodeVariant*>(nullptr)),
              "every node type of InternalNodeVariant needs a NodeTraits row");
static_assert(detail::AllRowsSound(static_cast<InternalNodeVariant*>(nullptr)),
              "a node row has a data operand without a role or a bad draw order");

}  // namespace nyra::ir
