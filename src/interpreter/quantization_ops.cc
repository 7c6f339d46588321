// Evaluation of quantize, requantize and dequantize on the kernels of quantized_ops.
#include "interpreter/quantization_ops.h"

#include <cstdint>

#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {

// Turns the runtime element types of a node into calls of the typed kernels in quantized_ops. Each
// Evaluate fetches scales and zero points from the buffer map by tensor, picks the kernel instance
// from the node's data types and lets it write the output. Quantize and Requantize write through
// output_data_, while Dequantize looks its output up in the map. Quantize and Requantize end in a
// fatal log, which stops the process, for types they have no kernel call for.
void QuantizeImpl::Evaluate() {
  const ir::Quantize& n = *node_;
  const float* input = GetChecked<float>(n.input, bufs);
  const float* scales = GetChecked<float>(n.scale, bufs);
  // Only element 0 is read: even with one scale per index of the axis, all of them share this zero
  // point.
  const int zero_point = GetChecked<std::int32_t>(n.zero_point, bufs)[0];
  // The number of scales, not of data elements: a scale tensor of 64 values passes 64, and the
  // kernel takes the data's extents from the input shape.
  const int count = n.scale.shape.size;
  switch (n.output.type) {
    case ir::DataType::UInt8:
      return quantized_ops::Quantize(static_cast<std::uint8_t*>(output_data_), input, scales,
                                     zero_point, count, n.axis, n.input.shape);
    case ir::DataType::Int8:
      return quantized_ops::Quantize(static_cast<std::int8_t*>(output_data_), input, scales,
                                     zero_point, count, n.axis, n.input.shape);
    case ir::DataType::Int32:
      return quantized_ops::Quantize(static_cast<std::int32_t*>(output_data_), input, scales,
                                     zero_point, count, n.axis, n.input.shape);
    // Float outputs leave the switch for the fatal log below. There is no default, so a type added
    // to the enum ends there too unless it gets its own case.
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  LOG(FATAL) << "Unsupported out dtype: " << static_cast<int>(n.output.type);
}

namespace {

// Gives the untyped buffers their element types. Nothing here compares In and Out with the types
// in `n`, so the caller must have matched them first. The number of input scales comes from the
// node, which lets one call serve a single scale and one per channel.
template <typename In, typename Out>
void RequantizeAs(void* output, void* input, const float* scales, int input_zero_point,
                  float output_scale, int output_zero_point, const ir::Requantize& n) {
  quantized_ops::Requantize(static_cast<Out*>(output), static_cast<const In*>(input), scales,
                            input_zero_point, output_scale, output_zero_point,
                            n.input_scale.shape.size, n.input.shape);
}

}  // namespace

// Checks the bindings and the output scale, reads the scalars, then tries the supported type pairs
// one by one. The first match returns, and a pair outside the list, such as UInt8 to UInt8 or Int8
// to Int32, reaches the fatal log.
void RequantizeImpl::Evaluate() {
  const ir::Requantize& n = *node_;
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  // Only element 0 of the output scale is read below, so a per-channel one would otherwise lose
  // its other values silently.
  CHECK(n.output_scale.shape.size == 1) << "Output scale should be a scalar";
  const float* scales = GetChecked<float>(n.input_scale, bufs);
  const int input_zero_point = GetChecked<std::int32_t>(n.input_zero_point, bufs)[0];
  const float output_scale = GetChecked<float>(n.output_scale, bufs)[0];
  const int output_zero_point = GetChecked<std::int32_t>(n.output_zero_point, bufs)[0];
  void* input = bufs.at(n.input.id);
  const auto in = n.input.type;
  const auto out = n.output.type;
  using ir::DataType;
  if (in == DataType::Int32 && out == DataType::UInt8) {
    return RequantizeAs<std::int32_t, std::uint8_t>(output_data_, input, scales, input_zero_point,
                                                    output_scale, output_zero_point, n);
  }
  if (in == DataType::Int32 && out == DataType::Int32) {
    return RequantizeAs<std::int32_t, std::int32_t>(output_data_, input, scales, input_zero_point,
                                                    output_scale, output_zero_point, n);
  }
  if (in == DataType::UInt8 && out == DataType::Int32) {
    return RequantizeAs<std::uint8_t, std::int32_t>(output_data_, input, scales, input_zero_point,
                                                    output_scale, output_zero_point, n);
  }
  if (in == DataType::Int32 && out == DataType::Int8) {
    return RequantizeAs<std::int32_t, std::int8_t>(output_data_, input, scales, input_zero_point,
                                                   output_scale, output_zero_point, n);
  }
  if (in == DataType::Int8 && out == DataType::Int8) {
    return RequantizeAs<std::int8_t, std::int8_t>(output_data_, input, scales, input_zero_point,
                                                  output_scale, output_zero_point, n);
  }
  LOG(FATAL) << "Unsupported combination of in and out dtype: " << static_cast<int>(in) << ", "
             << static_cast<int>(out);
}

void DequantizeImpl::Evaluate() {
  const ir::Dequantize& n = *node_;
  // The kernel gets one scale and a flat element count, with no axis or shape to tell channels
  // apart.
  CHECK(n.input_scale.shape.size == 1) << "Per channel dequantize not supported";
  // Fetched untyped because the element type is known only at run time; the casts below supply it.
  void* input = GetChecked<void>(n.input, bufs);
  const float scale = GetChecked<float>(n.input_scale, bufs)[0];
  const int zero_point = GetChecked<std::int32_t>(n.input_zero_point, bufs)[0];
  float* output = GetChecked<float>(n.output, bufs);
  const auto count = static_cast<std::uint64_t>(n.input.shape.size);
  if (n.input.type == ir::DataType::Int8) {
    return quantized_ops::Dequantize(output, static_cast<const std::int8_t*>(input), scale,
                                     zero_point, count);
  }
  quantized_ops::Dequantize(output, static_cast<const std::uint8_t*>(input), scale, zero_point,
                            count);
}

}  // namespace nyra::execute::interpreter
