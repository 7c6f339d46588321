// Operator nodes of the internal IR: the host's nodes, plus the fused activations, the
// quantizer's observers and the bf16 nodes that only passes create. Four structs store members
// in an order that differs from the declaration and say so next to the list.
#pragma once

#include <cstdint>

#include <nop/structure.h>

#include "nyra/ir/nodes.h"
#include "nyra/ir/tensor.h"

namespace nyra::ir {

// Enum attributes of nodes; each is stored as its int32 value.

enum class ActApproxBf16Type : std::int32_t {
  None = 0,
  ReLU = 1,
  LeakyReLU = 2,
  HardSigmoid = 3,
  HardSwish = 4,
  HardTanh = 5,
  SiLU = 6,
  GELU = 7,
  Sigmoid = 8,
};

enum class ActInternalOp : std::int32_t {
  None = 0,
  Exp = 1,
  Sqrt = 2,
  Inv = 3,
  Square = 4,
};

enum class ActInternalResidualOp : std::int32_t {
  None = 0,
  ResidualAdd = 1,
  ResidualMul = 2,
  ResidualSub = 3,
};

enum class QuantizationMode : std::int32_t {
  PER_TENSOR = 0,
  PER_CHANNEL = 1,
};

enum class QuantizationScheme : std::int32_t {
  Symmetric = 0,
  Asymmetric = 1,
};

enum class QuantizerObserverTarget : std::int32_t {
  Weight = 0,
  Activation = 1,
};

// Fused integer activation of the int8 path (internal IR only).
struct ActRegular {
  Tensor input;
  Tensor bias;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  std::int32_t clip_min = 0;
  std::int32_t clip_max = 0;
  double negative_slope = 0.0;
  std::int32_t act_type = 0;
  double scale_factor = 0.0;
  NOP_STRUCTURE(ActRegular, input, bias, input_scale, input_zero_point, output_scale,
                output_zero_point, output, clip_min, clip_max, negative_slope, act_type,
                scale_factor);
};

// Fused integer activation with a residual input (internal IR only).
struct ActResidual {
  Tensor input0;
  Tensor input1;
  Tensor bias0;
  Tensor input0_scale;
  Tensor input0_zero_point;
  Tensor input1_scale;
  Tensor input1_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  std::int32_t clip_min = 0;
  std::int32_t clip_max = 0;
  double negative_slope = 0.0;
  bool add_before_act = false;
  std::int32_t act_type = 0;
  // Stored order differs from the declaration: bias0 and the parameters of input0 precede
  // input1.
  NOP_STRUCTURE(ActResidual, input0, bias0, input0_scale, input0_zero_point, input1, input1_scale,
                input1_zero_point, output_scale, output_zero_point, output, clip_min, clip_max,
                negative_slope, add_before_act, act_type);
};

// ---- Quantizer observers (internal IR only) ----

// Common base of the observers; consumers take any of them by reference to it.
struct QuantizerObserver {
  Tensor input;
  QuantizerObserverTarget target = QuantizerObserverTarget::Weight;
  QuantizationMode mode = QuantizationMode::PER_TENSOR;
  QuantizationScheme scheme = QuantizationScheme::Symmetric;
  DataType dtype = DataType::UInt8;
  Tensor output;
};

struct MinMaxObserver : QuantizerObserver {
  NOP_STRUCTURE(MinMaxObserver, input, target, mode, scheme, dtype, output);
};

struct MovingAvgObserver : QuantizerObserver {
  NOP_STRUCTURE(MovingAvgObserver, input, target, mode, scheme, dtype, output);
};

struct HistogramObserver : QuantizerObserver {
  bool reduce_range = false;
  // The derived member is stored before the base's output.
  NOP_STRUCTURE(HistogramObserver, input, target, mode, scheme, dtype, reduce_range, output);
};

// ---- bf16 nodes (internal IR only) ----

struct ActRegularBf16 {
  Tensor input;
  Tensor bias;
  Tensor output;
  double negative_slope = 0.0;
  double min_val = 0.0;
  double max_val = 0.0;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  NOP_STRUCTURE(ActRegularBf16, input, bias, output, negative_slope, min_val, max_val, act_type);
};

struct ActResidualBf16 {
  Tensor input0;
  Tensor input1;
  Tensor bias0;
  Tensor output;
  double negative_slope = 0.0;
  double min_val = 0.0;
  double max_val = 0.0;
  bool add_before_act = false;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  // Stored order differs from the declaration: bias0 precedes input1.
  NOP_STRUCTURE(ActResidualBf16, input0, bias0, input1, output, negative_slope, min_val, max_val,
                add_before_act, act_type);
};

struct ActInternal {
  // Bits of broadcast_type.
  static constexpr std::uint32_t I0_BCAST_ROW = 1;
  static constexpr std::uint32_t I0_BCAST_COL = 2;
  static constexpr std::uint32_t I1_BCAST_ROW = 4;
  static constexpr std::uint32_t I1_BCAST_COL = 8;

  Tensor input;
  Tensor residual;
  Tensor output;
  std::uint16_t offset = 0;
  ActInternalResidualOp residual_op = ActInternalResidualOp::None;
  ActInternalOp op = ActInternalOp::None;
  bool has_residual = false;
  bool has_offset = false;
  bool residual_before_act = false;
  std::uint32_t broadcast_type = 0;
  ActApproxBf16Type approx_op = ActApproxBf16Type::None;
  bool spare_flag = false;
  // Stored order differs from the declaration: approx_op follows op.
  NOP_STRUCTURE(ActInternal, input, residual, output, offset, residual_op, op, approx_op,
                has_residual, has_offset, residual_before_act, broadcast_type, spare_flag);
};

struct ConvertMatMulLayout {
  Tensor input;
  bool invert = false;
  std::int32_t offset = 0;
  std::int32_t width = 0;
  std::int32_t num_columns = 0;
  Tensor output;
  NOP_STRUCTURE(ConvertMatMulLayout, input, invert, offset, width, num_columns, output);
};

struct MatReduceMax {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(MatReduceMax, input, output);
};

}  // namespace nyra::ir
