// Evaluation of the integer convolutions: the oneDNN road with the input zero point folded into
// padding and a compensating bias, the exact 16-bit kernel for what oneDNN cannot compute
// exactly, and the transposed convolution on either.
#include "interpreter/quantized_conv_ops.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "base/user_error.h"
#include "interpreter/dnnl_constant_weights.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/execute_util.h"
#include "interpreter/interpreter_utils.h"
#include "interpreter/quantized_conv_kernel.h"
#include "interpreter/quantized_ops.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

// A cache for the reordered weights when a constant node produces them, so that they cannot
// change between calls; null otherwise.
std::unique_ptr<dnnl_ops::ConstantWeightsCache> WeightsCacheFor(const compile::Relations& relations,
                                                                const ir::Tensor& weight) {
  // The lookup goes from the weight's id to the op that produces it. A weight with no entry in the
  // relations, or one produced by anything but an Int8VecConstant, gets null, which turns off
  // everything the op would keep between runs.
  const auto producer = relations.ops.find(weight.id);
  if (producer == relations.ops.end() || !producer->second.is<ir::Int8VecConstant>()) {
    return nullptr;
  }
  return std::make_unique<dnnl_ops::ConstantWeightsCache>();
}

// Both roads read the input, weights and output by the data model's geometry; a node whose
// shapes disagree with it would be read or written past its buffers.
template <typename N>
void CheckConvGeometry(const char* kind, const N& n) {
  const ir::Shape& in = n.input.shape;
  const ir::Shape& w = n.weight.shape;
  const ir::Shape& out = n.output.shape;
  // Leaving early keeps at() within rank 4 and the modulo below away from a zero divisor. Such a
  // node passes this check, so a wrong rank is left for the evaluation to refuse.
  if (in.rank != 4 || w.rank != 4 || out.rank != 4 || n.groups < 1) return;
  const std::string node = std::string(kind) + " " + n.output.id + ": ";
  const std::int64_t groups = n.groups;
  // The product is taken in 64 bits, so large extents cannot wrap into a false match. With 4
  // groups and weights of shape {64, 8, 3, 3}, the input must have 4 * 8 = 32 channels and the
  // output 64.
  if (std::int64_t{in.at(1)} != groups * w.at(1)) {
    FailCheckValues("input channels == groups * weight extent 1", in.at(1), groups * w.at(1),
                    node + "input " + n.input.id + " does not have " + std::to_string(n.groups) +
                        " groups of the input channels of weight " + n.weight.id);
  }
  if (out.at(1) % groups != 0) {
    FailCheckValues(
        "output channels % groups == 0", out.at(1) % groups, 0,
        node + "the output channels are not a multiple of " + std::to_string(groups) + " groups");
  }
  if (out.at(1) != w.at(0)) {
    FailCheckValues(
        "output channels == weight extent 0", out.at(1), w.at(0),
        node + "weight " + n.weight.id + " does not hold one filter per output channel");
  }
  if (out.at(0) != in.at(0)) {
    FailCheckValues("output batches == input batches", out.at(0), in.at(0),
                    node + "input " + n.input.id + " has another batch count");
  }
}

// Both evaluations use this to keep such nodes off oneDNN. In PadPlanes a negative top or left
// amount would put the first copied row or value before the start of its plane.
bool HasNegativePadding(const ir::Padding& p) { return p.t < 0 || p.b < 0 || p.l < 0 || p.r < 0; }

bool IsaHas(unsigned isa, dnnl_cpu_isa_t bits) {
  // An ISA constant is a set of several bits that includes those of the weaker sets it builds on.
  // Comparing against the whole mask matters, since a plain non-zero test would also accept a
  // processor that shares just the weaker bits.
  return (isa & static_cast<unsigned>(bits)) == static_cast<unsigned>(bits);
}

// The input inside a border of `fill` (non-negative padding): every padded (n, c) plane is
// filled and its rows copied in, large inputs by several threads.
template <typename T>
void PadPlanes(const T* input, T* padded, const std::vector<int>& nchw, const ir::Padding& p,
               T fill) {
  const std::int64_t planes = std::int64_t{nchw[0]} * nchw[1];
  const std::int64_t h = nchw[2];
  const std::int64_t w = nchw[3];
  const std::int64_t hp = h + p.t + p.b;
  const std::int64_t wp = w + p.l + p.r;
  // The threshold is measured in padded elements, the amount actually written. A single plane
  // stays on the calling thread because the loop splits by plane.
  const bool parallel = planes > 1 && planes * hp * wp >= kParallelWalkThreshold;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t plane = 0; plane < planes; ++plane) {
    // Planes are stored one after another and each iteration writes only its own hp * wp values,
    // so the threads need no coordination.
    T* out = padded + plane * hp * wp;
    std::fill(out, out + hp * wp, fill);
    for (std::int64_t y = 0; y < h; ++y) {
      // Source rows are w apart and destination rows wp apart. For a 3x3 plane with padding 1 on
      // all sides, wp is 5: row 0 lands at 1 * 5 + 1 = 6 and row 2 at 3 * 5 + 1 = 16, inside the
      // 25 values.
      std::copy_n(input + (plane * h + y) * w, w, out + (y + p.t) * wp + p.l);
    }
  }
}

// The largest |x| of `count` 8-bit values. Sixty-four lanes keep their own maxima, so the loop
// vectorises; |-128| still fits the unsigned byte.
template <typename T>
std::int64_t LargestMagnitude(const T* data, std::int64_t count) {
  constexpr std::int64_t kLanes = 64;
  std::array<std::uint8_t, kLanes> lanes{};
  const auto magnitude = [](T v) {
    // Negation happens in int, because 128 does not exist as an int8. For uint8 the first branch
    // is never taken.
    return static_cast<std::uint8_t>(v < 0 ? -static_cast<int>(v) : static_cast<int>(v));
  };
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (std::int64_t l = 0; l < kLanes; ++l) {
      lanes[l] = std::max(lanes[l], magnitude(data[i + l]));
    }
  }
  std::uint8_t largest = *std::max_element(lanes.begin(), lanes.end());
  // The values after the last full block of 64 are compared one by one: 130 values make two blocks
  // and a tail of 2. Fewer than 64 values are all tail, and an empty input yields 0 from the
  // zeroed lanes.
  for (; i < count; ++i) largest = std::max(largest, magnitude(data[i]));
  return largest;
}

// The largest sum of |w| over `filters` runs of `taps` weights.
std::int64_t LargestFilterSum(const std::int8_t* weight, std::int64_t filters, std::int64_t taps) {
  std::int64_t largest = 0;
  for (std::int64_t o = 0; o < filters; ++o) {
    std::int64_t sum = 0;
    // Filters lie back to back, `taps` weights each. Two filters {1, -2, 3} and {-4, 0, 1} have
    // sums 6 and 5, so the result is 6. Magnitudes are added rather than signed weights, because a
    // partial sum can reach that size before opposite signs cancel.
    for (std::int64_t k = 0; k < taps; ++k) sum += std::abs(std::int64_t{weight[o * taps + k]});
    largest = std::max(largest, sum);
  }
  return largest;
}

// Whether oneDNN adds this convolution's sums exactly: the input's magnitude, with the padding
// value where there is padding, against the filters' sums.
template <typename T>
bool OnednnSumsStayExactFor(const ir::QuantizedConv2d& n, const T* input, int input_zero_point,
                            std::int64_t filter_sum) {
  std::int64_t largest = LargestMagnitude(input, std::int64_t{n.input.shape.size});
  const ir::Padding& p = n.padding;
  if (p.t != 0 || p.b != 0 || p.l != 0 || p.r != 0) {
    // The narrowing must match the one in QuantizedConv2dOnednn, so that the value measured is the
    // value the border holds. It can dominate: an int8 input no larger than 5 with zero point -128
    // counts as 128.
    const T pad = static_cast<T>(input_zero_point);
    largest = std::max(largest, LargestMagnitude(&pad, 1));
  }
  return OnednnSumsStayExact(largest, filter_sum, input_zero_point, std::is_same_v<T, std::int8_t>);
}

}  // namespace

bool OnednnSumsStayExact(std::int64_t largest_input, std::int64_t largest_filter_sum,
                         int input_zero_point, bool int8_source) {
  constexpr std::int64_t kExactInFloat = std::int64_t{1} << 24;
  const std::int64_t shift = int8_source ? 128 : 0;
  // Widening before abs gives even the smallest 32-bit zero point a representable magnitude.
  const std::int64_t zero_point = std::abs(std::int64_t{input_zero_point});
  // The limit itself is still accepted. For an int8 input reaching 128 with zero point 10, the
  // factor is 128 + 128 + 10 = 266, so a filter sum of 63072 passes (16777152) and 63073 does not
  // (16777418).
  return (largest_input + shift + zero_point) * largest_filter_sum <= kExactInFloat;
}

bool OnednnConvRoadApplies(const ir::QuantizedConv2d& node, int weight_zero_point) {
  if (weight_zero_point != 0) return false;
  if (HasNegativePadding(node.padding)) return false;
  if (node.groups <= 1) return true;
  // The rank test comes first so that at(1) is read only where it exists. Groups 32 with 32 output
  // channels and weights {32, 1, 3, 3} qualify; 32 groups with 64 output channels do not, and
  // neither does an ordinary grouped convolution.
  const bool depthwise = node.groups == node.output_channels && node.weight.shape.rank >= 2 &&
                         node.weight.shape.at(1) == 1;
  return depthwise;
}

bool OnednnInt8ConvIsExact() {
  // The answer is worked out on the first call and kept for the rest of the process.
  static const bool exact = [] {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    return IsaHas(isa, dnnl_cpu_isa_avx512_core_vnni) || IsaHas(isa, dnnl_cpu_isa_avx2_vnni);
  }();
  return exact;
}

template <typename T>
void QuantizedConv2dOnednn(const ir::QuantizedConv2d& node, std::int32_t* output, const T* input,
                           const std::int8_t* weight, int input_zero_point,
                           const dnnl_ops::ConvOptions& options) {
  const auto in_dims = GetShapeDim(node.input.shape);
  const auto weight_dims = GetShapeDim(node.weight.shape);
  // The result is dropped on purpose: the call is made for its rank check on the output.
  GetShapeDim(node.output.shape);

  const std::int64_t filters = std::get<0>(weight_dims);
  const std::int64_t taps =
      std::int64_t{std::get<1>(weight_dims)} * std::get<2>(weight_dims) * std::get<3>(weight_dims);
  // The bias is handed to oneDNN in every case and simply stays zero when the input zero point is
  // zero.
  std::vector<std::int32_t> bias(static_cast<std::size_t>(filters), 0);
  if (input_zero_point != 0) {
    // Unsigned arithmetic makes the wrap modulo 2^32 well defined, where signed overflow would not
    // be. With zero point 3 and weights {2, -1, 4}, the sum is 5 and the bias becomes -15, which
    // turns sum w * x into sum w * (x - 3).
    const std::uint32_t factor = 0u - static_cast<std::uint32_t>(input_zero_point);
    std::int32_t* bias_data = bias.data();
    // Each filter's sum is its own: small layers are summed on the calling thread alone.
    NYRA_EXECUTE_PARALLEL_FOR_IF(filters > 1 && filters * taps >= kParallelWalkThreshold)
    for (std::int64_t o = 0; o < filters; ++o) {
      const std::int8_t* w = weight + o * taps;
      std::uint32_t sum = 0;
      for (std::int64_t k = 0; k < taps; ++k) {
        // A negative weight becomes its value modulo 2^32, so adding -1 as 4294967295 lowers the
        // sum by one.
        sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(w[k]));
      }
      bias_data[o] = static_cast<std::int32_t>(factor * sum);
    }
  }

  const ir::Padding& p = node.padding;
  const T* source = input;
  // Declared outside the branch because `source` may point into it until the primitive has run.
  std::vector<T> padded;
  if (p.t != 0 || p.b != 0 || p.l != 0 || p.r != 0) {
    const std::vector<int> extents{std::get<0>(in_dims), std::get<1>(in_dims), std::get<2>(in_dims),
                                   std::get<3>(in_dims)};
    const std::int64_t count = std::int64_t{extents[0]} * extents[1] *
                               (std::int64_t{extents[2]} + p.t + p.b) *
                               (std::int64_t{extents[3]} + p.l + p.r);
    padded.resize(static_cast<std::size_t>(count));
    // A border equal to the zero point cancels against the bias: each border position adds w *
    // izp, and the bias takes the same amount away. Filling with 0 would leave an error of -w *
    // izp there.
    PadPlanes(input, padded.data(), extents, p, static_cast<T>(input_zero_point));
    source = padded.data();
  }
  dnnl_ops::ExecuteConv2DInt8(node, source, weight, bias.data(), output, options);
}

// The template's body lives in this source file, so callers elsewhere can link only against the
// types instantiated here.
template void QuantizedConv2dOnednn<std::int8_t>(const ir::QuantizedConv2d&, std::int32_t*,
                                                 const std::int8_t*, const std::int8_t*, int,
                                                 const dnnl_ops::ConvOptions&);
template void QuantizedConv2dOnednn<std::uint8_t>(const ir::QuantizedConv2d&, std::int32_t*,
                                                  const std::uint8_t*, const std::int8_t*, int,
                                                  const dnnl_ops::ConvOptions&);

template <typename T>
void EvaluateImpl(const ir::QuantizedConv2d& n, const BufferMap& bufs,
                  dnnl_ops::ConstantWeightsCache* constant_weights,
                  quantized_ops::PackedConvWeights* packed_weights,
                  std::int64_t* largest_filter_sum) {
  const T* input = GetChecked<const T>(n.input, bufs);
  const std::int8_t* weight = GetChecked<const std::int8_t>(n.weight, bufs);
  std::int32_t* output = GetChecked<std::int32_t>(n.output, bufs);
  const int izp = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  const int wzp = GetChecked<const std::int32_t>(n.weight_zero_point, bufs)[0];
  const auto filter_sum = [&] {
    // A negative value means not yet counted. Zero cannot serve as that mark, since it is the true
    // sum of all-zero weights and should be kept like any other.
    if (largest_filter_sum != nullptr && *largest_filter_sum >= 0) return *largest_filter_sum;
    const auto dims = GetShapeDim(n.weight.shape);
    const std::int64_t sum =
        LargestFilterSum(weight, std::get<0>(dims),
                         std::int64_t{std::get<1>(dims)} * std::get<2>(dims) * std::get<3>(dims));
    if (largest_filter_sum != nullptr) *largest_filter_sum = sum;
    return sum;
  };
  // The tests run from cheap to costly. Short-circuiting means the weights are summed and the
  // input scanned only when the node and the processor already qualify. The input is scanned on
  // each such run, so the same node can take different roads for different data.
  if (OnednnConvRoadApplies(n, wzp) && OnednnInt8ConvIsExact() &&
      OnednnSumsStayExactFor(n, input, izp, filter_sum())) {
    dnnl_ops::ConvOptions options;
    options.constant_weights = constant_weights;
    QuantizedConv2dOnednn(n, output, input, weight, izp, options);
    return;
  }
  // Unlike the oneDNN call, this one takes the weight zero point, so nodes with a non-zero one end
  // up here.
  quantized_ops::QuantizedConv2dExact(output, input, weight, n.input.shape, n.weight.shape,
                                      n.output.shape, n.dilations, n.padding, n.strides, n.groups,
                                      izp, wzp, cpu::KernelIsa(), packed_weights);
}

template void EvaluateImpl<std::int8_t>(const ir::QuantizedConv2d&, const BufferMap&,
                                        dnnl_ops::ConstantWeightsCache*,
                                        quantized_ops::PackedConvWeights*, std::int64_t*);
template void EvaluateImpl<std::uint8_t>(const ir::QuantizedConv2d&, const BufferMap&,
                                         dnnl_ops::ConstantWeightsCache*,
                                         quantized_ops::PackedConvWeights*, std::int64_t*);

QuantizedConv2dImpl::QuantizedConv2dImpl(const ir::QuantizedConv2d& node,
                                         const compile::Relations& relations, BufferMap& buffers,
                                         const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
      constant_weights_(WeightsCacheFor(relations, node.weight)) {
  CheckConvGeometry("QuantizedConv2d", node);
  // Packed weights are kept under the same condition as the reordered ones: either both holders
  // exist or neither does. A holder kept for varying weights could serve stale values on a later
  // run.
  if (constant_weights_ != nullptr) {
    packed_weights_ = std::make_unique<quantized_ops::PackedConvWeights>();
  }
}

// Defined here because the header only forward-declares the types held by the unique_ptr members,
// and deleting them needs the complete types.
QuantizedConv2dImpl::~QuantizedConv2dImpl() = default;

void QuantizedConv2dImpl::Evaluate() {
  // Constant weights keep their filter sum; others count it at each run.
  std::int64_t* filter_sum = constant_weights_ != nullptr ? &largest_filter_sum_ : nullptr;
  if (node_->input.type == ir::DataType::Int8) {
    return EvaluateImpl<std::int8_t>(*node_, bufs, constant_weights_.get(), packed_weights_.get(),
                                     filter_sum);
  }
  EvaluateImpl<std::uint8_t>(*node_, bufs, constant_weights_.get(), packed_weights_.get(),
                             filter_sum);
}

QuantizedTransConv2dImpl::QuantizedTransConv2dImpl(const ir::QuantizedTransConv2d& node,
                                                   const compile::Relations& relations,
                                                   BufferMap& buffers, const Arch& arch,
                                                   const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
      constant_weights_(WeightsCacheFor(relations, node.weight)) {
  CheckConvGeometry("QuantizedTransConv2d", node);
  if (constant_weights_ != nullptr) {
    packed_weights_ = std::make_unique<quantized_ops::PackedTransConvWeights>();
  }
}

QuantizedTransConv2dImpl::~QuantizedTransConv2dImpl() = default;

void QuantizedTransConv2dImpl::Evaluate() {
  const ir::QuantizedTransConv2d& n = *node_;
  // A host's module reaches these checks: they throw rather than end the process.
  if (n.input.type != ir::DataType::Int8) {
    FailCheck("n.input.type == ir::DataType::Int8", "Quantized Transposed Conv input must be i8");
  }
  const int zp = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  // Neither road below is given a zero point, so a non-zero one has to be stopped here or it would
  // be silently ignored.
  if (zp != 0) FailCheck("zp == 0", "Quantized Transposed Convolution input_zero_point must be 0");
  // The deconvolution applies no weight zero point either.
  const int wzp = GetChecked<const std::int32_t>(n.weight_zero_point, bufs)[0];
  if (wzp != 0) {
    FailCheck("wzp == 0", "Quantized Transposed Convolution weight_zero_point must be 0");
  }
  const std::int8_t* input = GetChecked<const std::int8_t>(n.input, bufs);
  const std::int8_t* weight = GetChecked<const std::int8_t>(n.weight, bufs);
  std::int32_t* output = GetChecked<std::int32_t>(n.output, bufs);
  // Each output adds every weight at most once: the sum over all of them bounds its sums.
  const std::int64_t weight_sum = LargestFilterSum(weight, 1, std::int64_t{n.weight.shape.size});
  // Groups are not tested here, unlike in OnednnConvRoadApplies. With zero point 0 and an input
  // reaching 128, the factor is 128 + 128 = 256, so oneDNN is used up to a total weight magnitude
  // of 65536, which meets 2^24 exactly. The bound is deliberately coarse: it may send a node to
  // the exact kernel that oneDNN could have handled.
  if (OnednnInt8ConvIsExact() && !HasNegativePadding(n.padding) &&
      OnednnSumsStayExact(LargestMagnitude(input, std::int64_t{n.input.shape.size}), weight_sum, 0,
                          true)) {
    dnnl_ops::ConvOptions options;
    options.constant_weights = constant_weights_.get();
    dnnl_ops::ExecuteTransConv2DInt8(n, input, weight, output, options);
    return;
  }
  quantized_ops::QuantizedTransConv2dExact(output, input, weight, n.input.shape, n.weight.shape,
                                           n.output.shape, n.dilations, n.padding, n.strides,
                                           n.groups, cpu::KernelIsa(), packed_weights_.get());
}

}  // namespace nyra::execute::interpreter
