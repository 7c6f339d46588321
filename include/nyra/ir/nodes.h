// Operator nodes of the IR a host builds: plain value structs holding their input and output
// tensors and attributes. Each declares its libnop member list in its stored order, which every
// saved graph and artifact relies on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nop/structure.h>

#include "nyra/ir/tensor.h"

namespace nyra::ir {

// ---- Graph ends and constants ----

struct Var {
  Tensor output;
  NOP_STRUCTURE(Var, output);
};

struct FloatVecConstant {
  std::vector<float> values;
  Tensor output;
  NOP_STRUCTURE(FloatVecConstant, values, output);
};

struct Int32VecConstant {
  std::vector<std::int32_t> values;
  Tensor output;
  NOP_STRUCTURE(Int32VecConstant, values, output);
};

struct Int8VecConstant {
  std::vector<std::int8_t> values;
  Tensor output;
  NOP_STRUCTURE(Int8VecConstant, values, output);
};

struct OutputNode {
  std::vector<Tensor> outputs;
  NOP_STRUCTURE(OutputNode, outputs);
};

// ---- Tensor operators ----

struct ReLU {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(ReLU, input, output);
};

struct AddOp {
  Tensor lhs;
  Tensor rhs;
  Tensor output;
  NOP_STRUCTURE(AddOp, lhs, rhs, output);
};

struct Quantize {
  Tensor input;
  Tensor scale;
  Tensor zero_point;
  std::int32_t axis = 0;
  Tensor output;
  NOP_STRUCTURE(Quantize, input, scale, zero_point, axis, output);
};

struct Dequantize {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output;
  NOP_STRUCTURE(Dequantize, input, input_scale, input_zero_point, output);
};

struct Conv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  std::int32_t groups = 0;
  std::int32_t output_channels = 0;
  Tensor input;
  Tensor weight;
  Tensor output;
  NOP_STRUCTURE(Conv2d, dilations, padding, strides, groups, output_channels, input, weight,
                output);
};

struct Clip {
  float min = 0.0f;
  float max = 0.0f;
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(Clip, min, max, input, output);
};

struct QuantizedConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  std::int32_t groups = 0;
  std::int32_t output_channels = 0;
  Tensor input;
  Tensor weight;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor output;
  NOP_STRUCTURE(QuantizedConv2d, dilations, padding, strides, groups, output_channels, input,
                weight, input_scale, input_zero_point, weight_scale, weight_zero_point, output);
};

struct QuantizedAdd {
  Tensor lhs;
  Tensor rhs;
  Tensor lhs_scale;
  Tensor lhs_zero_point;
  Tensor rhs_scale;
  Tensor rhs_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(QuantizedAdd, lhs, rhs, lhs_scale, lhs_zero_point, rhs_scale, rhs_zero_point,
                output_scale, output_zero_point, output);
};

struct QuantizedMul {
  Tensor lhs;
  Tensor rhs;
  Tensor lhs_scale;
  Tensor lhs_zero_point;
  Tensor rhs_scale;
  Tensor rhs_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(QuantizedMul, lhs, rhs, lhs_scale, lhs_zero_point, rhs_scale, rhs_zero_point,
                output_scale, output_zero_point, output);
};

struct Requantize {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(Requantize, input, input_scale, input_zero_point, output_scale, output_zero_point,
                output);
};

struct BiasAdd {
  Tensor data;
  Tensor bias;
  Tensor output;
  NOP_STRUCTURE(BiasAdd, data, bias, output);
};

struct Cast {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(Cast, input, output);
};

struct Pad {
  Tensor input;
  Padding padding;
  double pad_value = 0.0;
  Tensor output;
  NOP_STRUCTURE(Pad, input, padding, pad_value, output);
};

struct Upsampling {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  std::string method;
  std::string coord_mode;
  Tensor output;
  NOP_STRUCTURE(Upsampling, input, input_scale, input_zero_point, method, coord_mode, output);
};

struct MaxPool2d {
  Tensor input;
  std::int32_t kernel_h = 0;
  std::int32_t kernel_w = 0;
  Strides strides;
  Padding padding;
  Tensor output;
  NOP_STRUCTURE(MaxPool2d, input, kernel_h, kernel_w, strides, padding, output);
};

struct LeakyReLU {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  double negative_slope = 0.0;
  Tensor output;
  NOP_STRUCTURE(LeakyReLU, input, input_scale, input_zero_point, output_scale, output_zero_point,
                negative_slope, output);
};

// ---- Quantised activations, pooling and reductions ----

struct SiLU {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor sigmoid_scale;
  Tensor sigmoid_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(SiLU, input, input_scale, input_zero_point, sigmoid_scale, sigmoid_zero_point,
                output_scale, output_zero_point, output);
};

struct HSwish {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(HSwish, input, input_scale, input_zero_point, output_scale, output_zero_point,
                output);
};

struct Fc {
  Tensor input;
  Tensor weight;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor bias;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(Fc, input, weight, input_scale, input_zero_point, weight_scale, weight_zero_point,
                bias, output_scale, output_zero_point, output);
};

struct AvgPooling2d {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(AvgPooling2d, input, output);
};

struct Mean {
  Tensor input;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor output_scale;
  Tensor output_zero_point;
  Tensor output;
  NOP_STRUCTURE(Mean, input, input_scale, input_zero_point, output_scale, output_zero_point,
                output);
};

struct Concatenate {
  std::vector<Tensor> inputs;
  std::int32_t axis = 0;
  Tensor output;
  NOP_STRUCTURE(Concatenate, inputs, axis, output);
};

struct UpsamplingFp {
  Tensor input;
  std::string method;
  std::string coord_mode;
  Tensor output;
  NOP_STRUCTURE(UpsamplingFp, input, method, coord_mode, output);
};

// ---- Float activations ----

struct LeakyReLUFp {
  Tensor input;
  double slope = 0.0;
  Tensor output;
  NOP_STRUCTURE(LeakyReLUFp, input, slope, output);
};

struct SiLUFp {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(SiLUFp, input, output);
};

struct HSwishFp {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(HSwishFp, input, output);
};

struct HardTanh {
  Tensor input;
  float min_val = 0.0f;
  float max_val = 0.0f;
  Tensor output;
  NOP_STRUCTURE(HardTanh, input, min_val, max_val, output);
};

struct GELU {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(GELU, input, output);
};

struct Sigmoid {
  Tensor input;
  Tensor output;
  NOP_STRUCTURE(Sigmoid, input, output);
};

// ---- Transposed convolutions ----

struct TransConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  std::int32_t groups = 0;
  std::int32_t output_channels = 0;
  Tensor input;
  Tensor weight;
  Tensor output;
  NOP_STRUCTURE(TransConv2d, dilations, padding, strides, groups, output_channels, input, weight,
                output);
};

struct QuantizedTransConv2d {
  Dilations dilations;
  Padding padding;
  Strides strides;
  std::int32_t groups = 0;
  std::int32_t output_channels = 0;
  Tensor input;
  Tensor weight;
  Tensor input_scale;
  Tensor input_zero_point;
  Tensor weight_scale;
  Tensor weight_zero_point;
  Tensor output;
  NOP_STRUCTURE(QuantizedTransConv2d, dilations, padding, strides, groups, output_channels, input,
                weight, input_scale, input_zero_point, weight_scale, weight_zero_point, output);
};

// ---- Transformer operators ----

struct LayerNorm {
  Tensor input;
  Tensor weight;
  Tensor bias;
  bool has_bias = false;
  Tensor output;
  NOP_STRUCTURE(LayerNorm, input, weight, bias, has_bias, output);
};

struct MatMul {
  Tensor input;
  Tensor data;
  Tensor output;
  NOP_STRUCTURE(MatMul, input, data, output);
};

struct Attention {
  Tensor input_value;
  Tensor input_query;
  Tensor input_key;
  std::int32_t dim = 0;
  std::int32_t num_heads = 0;
  std::int32_t seq_length = 0;
  std::int32_t query_length = 0;
  std::int32_t slice_value = 0;
  std::int32_t slice_query = 0;
  std::int32_t slice_key = 0;
  bool has_mask = false;
  bool constant_query = false;
  Tensor output;
  NOP_STRUCTURE(Attention, input_value, input_query, input_key, dim, num_heads, seq_length,
                query_length, slice_value, slice_query, slice_key, has_mask, constant_query,
                output);
};

// ---- Type conversion and transposition ----

struct ConvertType {
  Tensor input;
  Tensor scale;
  Tensor zero_point;
  Tensor output;
  NOP_STRUCTURE(ConvertType, input, scale, zero_point, output);
};

struct Transpose {
  Tensor input;
  std::vector<TransposeAxisData> dims;
  std::vector<std::int32_t> perm;
  Tensor output;
  NOP_STRUCTURE(Transpose, input, dims, perm, output);
};

}  // namespace nyra::ir
