// Evaluation of the integer max pooling and upsampling.
#include "interpreter/integer_cnn_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread_team.h"
#include "base/user_error.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {
namespace {

// The output is walked over its own extents and reads the input's plane (n, c): a rank-4 output
// must not reach past the input's batches or channels.
void CheckPlanesWithinInput(const char* kind, const ir::Tensor& input, const ir::Tensor& output) {
  if (input.shape.rank != 4 || output.shape.rank != 4) return;
  const std::string node = std::string(kind) + " " + output.id + ": ";
  if (output.shape.at(0) > input.shape.at(0)) {
    FailCheckValues("output batches <= input batches", output.shape.at(0), input.shape.at(0),
                    node + "the output has more batches than input " + input.id);
  }
  if (output.shape.at(1) > input.shape.at(1)) {
    FailCheckValues("output channels <= input channels", output.shape.at(1), input.shape.at(1),
                    node + "the output has more channels than input " + input.id);
  }
}

// The source-coordinate scale of one axis.
float AxisScale(std::int32_t in, std::int32_t out, bool align_corners) {
  if (!align_corners) return static_cast<float>(in) / static_cast<float>(out);
  // One output row or column sits on the first source one.
  if (out == 1) return 0.0f;
  return static_cast<float>(in - 1) / static_cast<float>(out - 1);
}

constexpr std::int64_t kStackColumns = 512;
// Sixteen bytes per vector, what every x86-64 processor has, of kLanes<T> values. The column
// maxima carry kPastRow values past the row, which the two-vector loads of the stride-2 taps may
// read (and drop).
template <typename T>
struct Vector16Of;
template <>
struct Vector16Of<std::int8_t> {
  using Type = std::int8_t __attribute__((vector_size(16)));
};
template <>
struct Vector16Of<std::uint8_t> {
  using Type = std::uint8_t __attribute__((vector_size(16)));
};
template <>
struct Vector16Of<std::int32_t> {
  using Type = std::int32_t __attribute__((vector_size(16)));
};
template <typename T>
using Vector16 = typename Vector16Of<T>::Type;
template <typename T>
constexpr std::int64_t kLanes = 16 / sizeof(T);
constexpr std::int64_t kPastRow = 16;

template <typename T>
Vector16<T> Max16(Vector16<T> a, Vector16<T> b) {
  return a > b ? a : b;
}

template <typename T, std::size_t... kI>
Vector16<T> Evens(Vector16<T> a, Vector16<T> b, std::index_sequence<kI...>) {
  return __builtin_shufflevector(a, b, (2 * kI)...);
}

// kLanes<T> values column[i * kStep].
template <int kStep, typename T>
Vector16<T> Tap16(const T* column) {
  Vector16<T> a;
  std::memcpy(&a, column, sizeof(a));
  if constexpr (kStep == 1) {
    return a;
  } else {
    Vector16<T> b;
    std::memcpy(&b, column + kLanes<T>, sizeof(b));
    return Evens<T>(a, b, std::make_index_sequence<kLanes<T>>{});
  }
}

// column[i] = max(column[i], row[i]) for i < count, a vector at a time.
template <typename T>
void ColumnMaxima(T* __restrict column, const T* __restrict row, std::int64_t count) {
  std::int64_t i = 0;
  for (; i + kLanes<T> <= count; i += kLanes<T>) {
    Vector16<T> c, r;
    std::memcpy(&c, column + i, sizeof(c));
    std::memcpy(&r, row + i, sizeof(r));
    c = Max16<T>(c, r);
    std::memcpy(column + i, &c, sizeof(c));
  }
  for (; i < count; ++i) column[i] = std::max(column[i], row[i]);
}

// out[i] = the maximum of column[i * step + k] over k < window, for `count` outputs; at the
// strides kStep 1 and 2 a vector of outputs at a time (kStep 0: any stride, one at a time).
template <int kStep, typename T>
void WindowMaxima(T* __restrict out, const T* __restrict column, std::int64_t count,
                  std::int64_t window, std::int64_t step) {
  std::int64_t i = 0;
  if constexpr (kStep != 0) {
    for (; i + kLanes<T> <= count; i += kLanes<T>) {
      const T* at = column + i * kStep;
      Vector16<T> m = Tap16<kStep>(at);
      for (std::int64_t k = 1; k < window; ++k) m = Max16<T>(m, Tap16<kStep>(at + k));
      std::memcpy(out + i, &m, sizeof(m));
    }
  }
  for (; i < count; ++i) {
    const T* at = column + i * step;
    T m = at[0];
    for (std::int64_t k = 1; k < window; ++k) m = std::max(m, at[k]);
    out[i] = m;
  }
}

}  // namespace

// One output row at a time: the maximum of the window's input rows column by column (a loop over
// whole rows), then of each window's columns in that row. Both ranges are cut to the input, so
// every output is the maximum of the same input values as a walk over its window.
template <typename T>
void EvaluateImpl(const ir::MaxPool2d& n, const BufferMap& bufs) {
  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const auto in_dims = GetShapeDim(n.input.shape);
  const auto out_dims = GetShapeDim(n.output.shape);
  const std::int64_t in_c = std::get<1>(in_dims);
  const std::int64_t in_h = std::get<2>(in_dims);
  const std::int64_t in_w = std::get<3>(in_dims);
  const std::int64_t out_c = std::get<1>(out_dims);
  const std::int64_t out_h = std::get<2>(out_dims);
  const std::int64_t out_w = std::get<3>(out_dims);
  const std::int64_t rows = std::int64_t{std::get<0>(out_dims)} * out_c * out_h;
  const std::int64_t kernel_h = n.kernel_h;
  const std::int64_t kernel_w = n.kernel_w;
  const std::int64_t stride_h = n.strides.h;
  const std::int64_t stride_w = n.strides.w;
  const std::int64_t top = n.padding.t;
  const std::int64_t left = n.padding.l;
  constexpr T kMin = std::numeric_limits<T>::min();
  if (rows <= 0 || out_w <= 0) return;
  const int team = threads::PoolTeamFor(rows * out_w, kParallelWalkThreshold);
  threads::ForEachItem(rows, team, [=](std::int64_t r) {
    // Locals, not the closure's members: the byte stores may alias anything behind a pointer,
    // so those would be loaded again after every store.
    const std::int64_t width = in_w;
    const std::int64_t window = kernel_w;
    const std::int64_t step = stride_w;
    const std::int64_t shift = left;
    T* out = output + r * out_w;
    if (kernel_h < 1 || kernel_w < 1) {
      std::fill(out, out + out_w, kMin);
      return;
    }
    const std::int64_t oh = r % out_h;
    const std::int64_t plane = r / out_h;
    const T* source = input + ((plane / out_c) * in_c + plane % out_c) * in_h * in_w;
    // Rows up to kStackColumns wide keep their column maxima on the stack.
    T stack[kStackColumns + kPastRow];
    std::vector<T> heap;
    T* column = stack;
    if (width > kStackColumns) {
      heap.resize(static_cast<std::size_t>(width + kPastRow));
      column = heap.data();
    }
    std::fill(column, column + width + kPastRow, kMin);
    const std::int64_t ih0 = oh * stride_h - top;
    const std::int64_t ih_end = std::min<std::int64_t>(ih0 + kernel_h, in_h);
    for (std::int64_t ih = std::max<std::int64_t>(ih0, 0); ih < ih_end; ++ih) {
      ColumnMaxima(column, source + ih * width, width);
    }
    const std::int64_t outputs = out_w;
    // The windows wholly inside the row, [inside_from, inside_to), in whole-row loops; those an
    // edge cuts one by one.
    const std::int64_t inside_to = std::clamp<std::int64_t>(
        step >= 1 && width + shift - window >= 0 ? (width + shift - window) / step + 1 : 0, 0,
        outputs);
    const std::int64_t inside_from =
        std::min<std::int64_t>(shift > 0 ? (shift + step - 1) / step : 0, inside_to);
    for (std::int64_t ow = 0; ow < outputs; ++ow) {
      if (ow == inside_from) ow = inside_to;
      if (ow >= outputs) break;
      const std::int64_t iw0 = ow * step - shift;
      const std::int64_t iw_end = std::min<std::int64_t>(iw0 + window, width);
      T m = kMin;
      for (std::int64_t iw = std::max<std::int64_t>(iw0, 0); iw < iw_end; ++iw) {
        m = std::max(m, column[iw]);
      }
      out[ow] = m;
    }
    if (inside_from < inside_to) {
      const T* first = column + inside_from * step - shift;
      const std::int64_t count = inside_to - inside_from;
      if (step == 1) {
        WindowMaxima<1>(out + inside_from, first, count, window, step);
      } else if (step == 2) {
        WindowMaxima<2>(out + inside_from, first, count, window, step);
      } else {
        WindowMaxima<0>(out + inside_from, first, count, window, step);
      }
    }
  });
}

template <typename T>
void EvaluateImpl(const ir::Upsampling& n, const BufferMap& bufs) {
  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const float input_scale = GetChecked<const float>(n.input_scale, bufs)[0];
  const int input_zero_point = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  const bool align_corners = n.coord_mode == "align_corners";
  const float scale_h = AxisScale(n.input.shape.at(2), n.output.shape.at(2), align_corners);
  const float scale_w = AxisScale(n.input.shape.at(3), n.output.shape.at(3), align_corners);
  quantized_ops::Upsampling(output, input, input_scale, input_zero_point, n.input.shape,
                            n.output.shape, scale_h, scale_w, n.coord_mode, n.method);
}

template void EvaluateImpl<std::int8_t>(const ir::MaxPool2d&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::MaxPool2d&, const BufferMap&);
template void EvaluateImpl<std::int8_t>(const ir::Upsampling&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::Upsampling&, const BufferMap&);

MaxPool2dQtzImpl::MaxPool2dQtzImpl(const ir::MaxPool2d& node, const compile::Relations& relations,
                                   BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckPlanesWithinInput("MaxPool2d", node.input, node.output);
}

std::string MaxPool2dQtzImpl::Refusal(const ir::MaxPool2d& node) {
  const ir::DataType type = node.input.type;
  if (type != ir::DataType::Float32 && type != ir::DataType::BrainFloat16) return {};
  return "its input '" + node.input.id + "' holds " +
         std::string(ir::type_map[static_cast<std::size_t>(type)].name) +
         " values, and the quantized interpreter pools UInt8, Int8 and Int32 ones";
}

void MaxPool2dQtzImpl::Evaluate() {
  if (node_->input.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(*node_, bufs);
  // An accumulator pooled before its requantisation.
  if (node_->input.type == ir::DataType::Int32) return EvaluateImpl<std::int32_t>(*node_, bufs);
  EvaluateImpl<std::uint8_t>(*node_, bufs);
}

UpsamplingImpl::UpsamplingImpl(const ir::Upsampling& node, const compile::Relations& relations,
                               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckPlanesWithinInput("Upsampling", node.input, node.output);
  const ir::Shape& in = node.input.shape;
  const ir::Shape& out = node.output.shape;
  if (in.rank == 4 && out.rank == 4 && out.size > 0 && (in.at(2) < 1 || in.at(3) < 1)) {
    FailCheckValues(
        "input rows and columns >= 1", in.at(2), in.at(3),
        "Upsampling " + node.output.id + ": input " + node.input.id + " has nothing to resample");
  }
}

void UpsamplingImpl::Evaluate() {
  const ir::Upsampling& n = *node_;
  GetShapeDim(n.input.shape);
  CHECK_EQ(n.output.shape.rank, 4) << "Only 4 dim output supported";
  if (n.input.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(n, bufs);
  EvaluateImpl<std::uint8_t>(n, bufs);
}

}  // namespace nyra::execute::interpreter
