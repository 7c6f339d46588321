// Convolution and matrix-multiply weight blobs: the IP weight order, the small-channel
// layout, the compacted kernels of width-dilated depthwise convolutions, the transposed
// blocks of Vertical loading and the chunk-by-chunk compression of the second generation.
#include "virtual/parameter/compute_parameters_conv_impl.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/small_channels_params_base.h"
#include "brain_float/brain_float16_math.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/small_channel_inputs.h"
#include "sparse/compress_search.h"
#include "virtual/parameter/parameter_arch_check.h"

namespace nyra::compile::parameter {
namespace {

using brain_float::bf16;

// Every weight layout reads up to three columns of a spread kernel row at once: the code
// generators and the translators of both chip generations cut the rows so.
constexpr int kDilationSpan = 3;

template <typename T>
constexpr bool kFloatKind = std::is_same_v<T, ir::Conv2d> || std::is_same_v<T, ir::TransConv2d>;

template <typename MT>
constexpr const char* ConstantKind() {
  if constexpr (std::is_same_v<MT, ir::FloatVecConstant>) return "a FloatVecConstant";
  if constexpr (std::is_same_v<MT, ir::Int8VecConstant>) return "an Int8VecConstant";
  return "an Int32VecConstant";
}

// The constant of type MT that produces `tensor` ("map::at" for an unknown id).
template <typename MT>
const MT& ProducingConstant(const Relations& relations, const ir::Tensor& tensor,
                            const std::string& node_id, const char* role) {
  const ir::InternalNodeVariant& producer = relations.ops.at(tensor.id);
  if (!producer.is<MT>()) {
    throw std::runtime_error("Node '" + node_id + "': " + role + " tensor '" + tensor.id +
                             "' is not produced by " + ConstantKind<MT>());
  }
  return *producer.get<MT>();
}

template <typename T>
int32_t InputZeroPoint(const T& node, const Relations& relations) {
  const auto& constant = ProducingConstant<ir::Int32VecConstant>(
      relations, node.input_zero_point, node.output.id, "input zero-point");
  if (constant.values.empty()) {
    throw std::runtime_error("Node '" + node.output.id + "': the input zero-point constant '" +
                             node.input_zero_point.id + "' holds no values");
  }
  return constant.values[0];
}

// Extents of the weight tensor in OIHW order.
struct Kernel {
  int out = 0;
  int in = 0;
  int h = 0;
  int w = 0;
};

void CheckWeightCount(size_t count, const Kernel& k, const std::string& node_id,
                      const std::string& weight_id) {
  const int64_t expected = int64_t{k.out} * k.in * k.h * k.w;
  if (expected < 0 || static_cast<uint64_t>(expected) != count) {
    throw std::runtime_error("Node '" + node_id + "': the weight constant '" + weight_id +
                             "' holds " + std::to_string(count) + " values, its shape " +
                             std::to_string(k.out) + "x" + std::to_string(k.in) + "x" +
                             std::to_string(k.h) + "x" + std::to_string(k.w) + " needs " +
                             std::to_string(expected));
  }
}

template <typename T>
bool IsDepthwise(const T& node, const Kernel& k) {
  return node.groups >= 2 && node.output_channels == node.groups && k.in == 1;
}

template <typename T>
bool IsDilatedDepthwise(const T& node, const Kernel& k) {
  return IsDepthwise(node, k) && node.dilations.h >= 2 && node.dilations.w >= 2;
}

// The kernel rows of a depthwise kernel spread by the width dilation, then cut to the
// plan's column ranges and put side by side; k.w becomes the packed width.
template <typename V>
std::vector<V> CompactDilatedKernel(const std::vector<V>& weights, Kernel& k, int dilation,
                                    int span) {
  const int spread_w = (k.w - 1) * dilation + 1;
  std::vector<V> spread(static_cast<size_t>(k.out) * k.h * spread_w, V{});
  for (int o = 0; o < k.out; ++o) {
    for (int h = 0; h < k.h; ++h) {
      const size_t row = static_cast<size_t>(o) * k.h + h;
      for (int kw = 0; kw < k.w; ++kw) {
        spread[row * spread_w + static_cast<size_t>(kw) * dilation] = weights[row * k.w + kw];
      }
    }
  }
  const DepthwiseConvDilationParameters plan(k.h, k.w, dilation, span);
  std::vector<V> compact;
  compact.reserve(static_cast<size_t>(k.out) * k.h * plan.packed_width);
  for (int o = 0; o < k.out; ++o) {
    for (int h = 0; h < k.h; ++h) {
      const size_t row = static_cast<size_t>(o) * k.h + h;
      for (const auto& [start, length] : plan.source_ranges.at(static_cast<size_t>(h))) {
        const auto first = spread.begin() + static_cast<std::ptrdiff_t>(row * spread_w + start);
        compact.insert(compact.end(), first, first + length);
      }
    }
  }
  k.w = plan.packed_width;
  return compact;
}

// The weights in the IP's read order, blocks of p output by q input channels; the channels
// beyond whole blocks get no elements and the tail stays zero.
template <typename V>
std::vector<V> IpWeightOrder(const std::vector<V>& weights, const Kernel& k, int p, int q) {
  std::vector<V> order(weights.size(), V{});
  const int out_blocks = k.out / p;
  const int in_blocks = k.in / q;
  const size_t per_out = static_cast<size_t>(k.in) * k.h * k.w;
  const size_t per_in = static_cast<size_t>(k.h) * k.w;
  size_t next = 0;
  for (int ob = 0; ob < out_blocks; ++ob) {
    for (int ib = 0; ib < in_blocks; ++ib) {
      for (int kh = 0; kh < k.h; ++kh) {
        for (int kw = 0; kw < k.w; ++kw) {
          for (int oc = 0; oc < p; ++oc) {
            const size_t base =
                static_cast<size_t>(ob * p + oc) * per_out + static_cast<size_t>(kh) * k.w + kw;
            for (int ic = 0; ic < q; ++ic) {
              order[next++] = weights[base + static_cast<size_t>(ib * q + ic) * per_in];
            }
          }
        }
      }
    }
  }
  return order;
}

// The small-channel layout: sub-kernel s of each channel block owns datamem_ch * accmem_ch
// elements, one row of datamem_ch lanes per output channel, in which its taps follow each
// other row-major, data_row_merge / acc_per_data lanes per tap. `order` is in IP order with
// blocks of accmem_ch by datamem_ch; input channels beyond the lanes of a tap are dropped.
template <typename V>
std::vector<V> SmallChannelLayout(const std::vector<V>& order,
                                  const SmallChannelsParametersBase& plan, const Kernel& k) {
  const int dm = plan.datamem_ch;
  const int acc = plan.accmem_ch;
  const int lanes = plan.data_row_merge / plan.acc_per_data;
  const size_t block = static_cast<size_t>(dm) * acc;
  const size_t kernel_block = static_cast<size_t>(plan.num_sub_kernels) * block;
  const int in_blocks = k.in / dm;
  std::vector<V> layout(static_cast<size_t>(std::max(plan.weight_count, 0)), V{});
  size_t next = 0;
  for (int ob = 0; ob < k.out / acc; ++ob) {
    for (int ib = 0; ib < in_blocks; ++ib) {
      const size_t base = (static_cast<size_t>(ob) * in_blocks + ib) * kernel_block;
      for (int kh = 0; kh < k.h; ++kh) {
        for (int kw = 0; kw < k.w; ++kw) {
          const int id = plan.tap_map.at(static_cast<size_t>(kh)).at(static_cast<size_t>(kw));
          const SmallChannelsParametersBase::SubKernel& sk = plan.sub_kernels.at(id - 1);
          const size_t tap = static_cast<size_t>((kh - sk.row) * sk.width + (kw - sk.col)) * lanes;
          const size_t first = base + static_cast<size_t>(id - 1) * block + tap;
          for (int oc = 0; oc < acc; ++oc) {
            for (int ic = 0; ic < dm; ++ic) {
              const V value = order.at(next++);
              if (ic < lanes) layout.at(first + static_cast<size_t>(oc) * dm + ic) = value;
            }
          }
        }
      }
    }
  }
  return layout;
}

// (w_width / 8) bytes per weight byte, zero beyond the weights.
size_t BlobBytes(const Arch& arch, size_t weight_bytes) {
  return static_cast<size_t>(arch.w_width / 8) * weight_bytes;
}

void PutElement(std::vector<uint8_t>& data, size_t at, int8_t value) {
  data[at] = static_cast<uint8_t>(value);
}
void PutElement(std::vector<uint8_t>& data, size_t at, bf16 value) {
  data[at] = static_cast<uint8_t>(value.Raw() & 0xFF);
  data[at + 1] = static_cast<uint8_t>(value.Raw() >> 8);
}

// The elements' bytes (bf16 patterns low byte first) at the start of a zero-filled blob.
template <typename E>
std::vector<uint8_t> Blob(const std::vector<E>& elements, const Arch& arch) {
  std::vector<uint8_t> data(BlobBytes(arch, elements.size() * sizeof(E)), 0);
  for (size_t i = 0; i < elements.size(); ++i) PutElement(data, i * sizeof(E), elements[i]);
  return data;
}

std::vector<bf16> RoundToBf16(const std::vector<float>& values) {
  std::vector<bf16> rounded;
  rounded.reserve(values.size());
  for (float v : values) rounded.emplace_back(v, true);
  return rounded;
}

// bf16 weights have no transposed layout.
void CheckVerticalBf16(bool vertical) {
  if (vertical) throw std::runtime_error("Vertical load is not supported on BF16 mode");
}

WeightPackInfo RawChunk(uint64_t rows) { return WeightPackInfo{.rows = rows}; }

// One chunk per channel block, each stored compressed when packing is allowed and a valid
// packing exists, else as it is; the chunks follow each other from byte 0 and the blob keeps
// the length of the uncompressed weights.
template <typename E>
void StoreChunks(Orvik2ConvParameter& record, const std::vector<E>& order, int chunks,
                 const Kernel& k, const Arch& arch) {
  record.data.assign(BlobBytes(arch, order.size() * sizeof(E)), 0);
  if (chunks <= 0) return;
  const size_t chunk_values = record.data.size() / (sizeof(E) * static_cast<size_t>(chunks));
  const int taps = k.h * k.w;
  const uint64_t rows = static_cast<uint64_t>(taps) * static_cast<uint64_t>(arch.channels);
  size_t p = 0;
  for (int j = 0; j < chunks; ++j) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(j * chunk_values);
    const std::vector<E> chunk(first, first + static_cast<std::ptrdiff_t>(chunk_values));
    std::optional<sparse::WeightPackingResult> packed;
    if (record.can_pack) packed = sparse::CompressWeightsBest(taps, chunk, arch, false);
    // A chunk of zeros packs to no rows, which leaves its convolution no cycles to run in; it
    // is stored as it is. So is a packed chunk past one weight bank: it is loaded whole, while
    // the raw chunk is loaded a window of kernel positions at a time.
    if (packed && packed->valid && packed->rows > 0 &&
        packed->rows <= static_cast<uint64_t>(arch.weight_mem_bank_size)) {
      CHECK_LE(p + packed->packed.size(), record.data.size()) << "a packed chunk outgrew its blob";
      for (int8_t byte : packed->packed) record.data[p++] = static_cast<uint8_t>(byte);
      record.pack_info.push_back(WeightPackInfo{.packed = true,
                                                .type = packed->packing_type,
                                                .method = packed->packing_method,
                                                .block_info = packed->aligned_depth,
                                                .packed_rows = packed->rows,
                                                .rows = rows});
      continue;
    }
    for (const E& value : chunk) {
      PutElement(record.data, p, value);
      p += sizeof(E);
    }
    record.pack_info.push_back(RawChunk(rows));
  }
}

}  // namespace

template <typename T>
void TransposeIOLowChannels(std::vector<T>& weights, int in_blocks, int out_blocks, int kernel_h,
                            int kernel_w, int ch) {
  // The block count wraps as a 32-bit product; a count below 1 transposes nothing.
  const auto blocks = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<int64_t>(in_blocks) * out_blocks * kernel_h * kernel_w));
  if (blocks < 1 || ch < 1) return;
  const size_t side = static_cast<size_t>(ch);
  for (int32_t b = 0; b < blocks; ++b) {
    const size_t base = static_cast<size_t>(b) * side * side;
    for (size_t i = 0; i < side; ++i) {
      for (size_t j = i + 1; j < side; ++j) {
        std::swap(weights.at(base + i * side + j), weights.at(base + j * side + i));
      }
    }
  }
}

template void TransposeIOLowChannels<signed char>(std::vector<signed char>&, int, int, int, int,
                                                  int);

template <typename T>
ConvParameter ComputeConvParameters(const T& node, const Relations& relations, const Arch& arch,
                                    const CCfg& /*ccfg*/) {
  CheckParameterArch(arch);
  const auto& constant =
      ProducingConstant<ir::Int8VecConstant>(relations, node.weight, node.output.id, "weight");
  const ir::Shape& shape = node.weight.shape;
  Kernel k{shape.at(0), shape.at(1), shape.at(2), shape.at(3)};
  CheckWeightCount(constant.values.size(), k, node.output.id, node.weight.id);
  const bool depthwise = IsDepthwise(node, k);
  std::vector<int8_t> weights = constant.values;
  if (IsDilatedDepthwise(node, k)) {
    weights = CompactDilatedKernel(weights, k, node.dilations.w, kDilationSpan);
  }

  const bool small = small_ch::IsSmallChannelsNode(relations, arch, node.input.id);
  const int c = arch.channels;
  std::vector<int8_t> order = IpWeightOrder(weights, k, c, depthwise ? 1 : c);
  const bool vertical = arch.weight_loading_direction == Arch::Vertical && !depthwise;
  if (small) {
    const SmallChannelsParametersBase plan(k.h, k.w, 0, k.in, k.out, c, c, arch.data_row_merge);
    order = SmallChannelLayout(order, plan, k);
    if (vertical) TransposeIOLowChannels(order, k.in / c, k.out / c, 1, plan.num_sub_kernels, c);
  } else if (vertical) {
    TransposeIOLowChannels(order, k.in / c, k.out / c, k.h, k.w, c);
  }

  ConvParameter record;
  record.data = Blob(order, arch);
  record.input_zp = InputZeroPoint(node, relations);
  return record;
}

template ConvParameter ComputeConvParameters<ir::QuantizedConv2d>(const ir::QuantizedConv2d&,
                                                                  const Relations&, const Arch&,
                                                                  const CCfg&);
template ConvParameter ComputeConvParameters<ir::QuantizedTransConv2d>(
    const ir::QuantizedTransConv2d&, const Relations&, const Arch&, const CCfg&);

template <typename T>
Orvik2ConvParameter ComputeConvOrvik2Parameters(const T& node, const Relations& relations,
                                                const Arch& arch, const CCfg& ccfg) {
  constexpr bool kFloat = kFloatKind<T>;
  using Constant = std::conditional_t<kFloat, ir::FloatVecConstant, ir::Int8VecConstant>;
  CheckParameterArch(arch);
  const auto& constant =
      ProducingConstant<Constant>(relations, node.weight, node.output.id, "weight");
  const auto [o, i, h, w] = node.weight.shape.template UnpackAs<4>(ir::layout::OIHW);
  Kernel k{o, i, h, w};
  CheckWeightCount(constant.values.size(), k, node.output.id, node.weight.id);
  const bool depthwise = IsDepthwise(node, k);
  auto weights = constant.values;
  if (IsDilatedDepthwise(node, k)) {
    weights = CompactDilatedKernel(weights, k, node.dilations.w, kDilationSpan);
  }

  const bool small = small_ch::IsSmallChannelsNode(relations, arch, node.input.id);
  const int c = arch.channels;
  // A block row is `channels` bytes: bf16 blocks hold half as many input channels, and bf16
  // depthwise blocks half as many output channels.
  const int p = kFloat && depthwise ? c >> 1 : c;
  const int q = depthwise ? 1 : (kFloat ? c >> 1 : c);
  auto order = IpWeightOrder(weights, k, p, q);
  const bool vertical = arch.weight_loading_direction == Arch::Vertical && !depthwise;

  Orvik2ConvParameter record;
  // The IP runs a dilated convolution as one 1 x 1 record per kernel element, each reading its
  // element's rows of the blob at their raw position, which a compressed chunk does not keep.
  const bool dilated = node.dilations.h != 1 || node.dilations.w != 1;
  // Wide-kernel mode runs a kernel of several columns as one record per column, each loading
  // its column's rows from the plain row-by-row layout; a compressed kernel has no such rows.
  const bool column_split = k.w > 1 && static_cast<bool>(ccfg.scheduler_config.wide_kernel_mode);
  record.can_pack = !small && !static_cast<bool>(ccfg.scheduler_config.wide_input_mode) &&
                    node.groups == 1 && !dilated && !column_split &&
                    !static_cast<bool>(ccfg.disable_weight_packing);
  record.sparsity = sparse::MeasureSparsity(constant);
  if constexpr (!kFloat) record.input_zp = InputZeroPoint(node, relations);

  if (small) {
    const int dm = kFloat ? c >> 1 : c;
    const SmallChannelsParametersBase plan(k.h, k.w, 0, k.in, k.out, dm, c, arch.data_row_merge);
    auto layout = SmallChannelLayout(order, plan, k);
    if constexpr (kFloat) {
      CheckVerticalBf16(vertical);
      record.data = Blob(RoundToBf16(layout), arch);
    } else {
      if (vertical) TransposeIOLowChannels(layout, k.in / c, k.out / c, 1, plan.num_sub_kernels, c);
      record.data = Blob(layout, arch);
    }
    const uint64_t rows = static_cast<uint64_t>(plan.weight_count / c);
    record.pack_info.assign(static_cast<size_t>(std::max(k.out / c, 0)), RawChunk(rows));
    return record;
  }

  const int chunks = (k.out / p) * (k.in / q);
  if constexpr (kFloat) {
    CheckVerticalBf16(vertical);
    StoreChunks(record, RoundToBf16(order), chunks, k, arch);
  } else {
    if (vertical) TransposeIOLowChannels(order, k.in / c, k.out / c, k.h, k.w, c);
    StoreChunks(record, order, chunks, k, arch);
  }
  return record;
}

template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::Conv2d>(const ir::Conv2d&,
                                                                     const Relations&, const Arch&,
                                                                     const CCfg&);
template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::TransConv2d>(const ir::TransConv2d&,
                                                                          const Relations&,
                                                                          const Arch&, const CCfg&);
template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::QuantizedConv2d>(
    const ir::QuantizedConv2d&, const Relations&, const Arch&, const CCfg&);
template Orvik2ConvParameter ComputeConvOrvik2Parameters<ir::QuantizedTransConv2d>(
    const ir::QuantizedTransConv2d&, const Relations&, const Arch&, const CCfg&);

Orvik2ConvParameter ComputeMatMulBf16Parameters(const ir::MatMul& node, const Relations& relations,
                                                const Arch& arch) {
  switch (node.output.type) {
    case ir::DataType::Int32:
      return ComputeMatMulParametersImpl<ir::Int8VecConstant>(node, relations, arch);
    case ir::DataType::Float32:
      return ComputeMatMulParametersImpl<ir::FloatVecConstant>(node, relations, arch);
    case ir::DataType::UInt8:
    case ir::DataType::Int8:
    case ir::DataType::BrainFloat16:
      break;
  }
  throw std::runtime_error("Unsupported MatMul type");
}

template <typename T>
Orvik2ConvParameter ComputeMatMulParametersImpl(const ir::MatMul& node, const Relations& relations,
                                                const Arch& arch) {
  constexpr bool kFloat = std::is_same_v<T, ir::FloatVecConstant>;
  CheckParameterArch(arch);
  Orvik2ConvParameter record;
  const T* constant = nullptr;
  if (const ir::InternalNodeVariant& input = relations.ops.at(node.input.id); input.is<T>()) {
    constant = input.get<T>();
  } else if (const ir::InternalNodeVariant& data = relations.ops.at(node.data.id); data.is<T>()) {
    constant = data.get<T>();
  } else {
    return record;
  }

  const auto [n, h, w] = constant->output.shape.template UnpackAs<3>(ir::layout::NHW);
  const auto& values = constant->values;
  const int64_t expected = int64_t{n} * h * w;
  if (expected < 0 || static_cast<uint64_t>(expected) != values.size()) {
    throw std::runtime_error("MatMul '" + node.output.id + "': the constant '" +
                             constant->output.id + "' holds " + std::to_string(values.size()) +
                             " values, its shape needs " + std::to_string(expected));
  }
  // A block row is `channels` bytes in both flavours.
  const int block = kFloat ? arch.channels >> 1 : arch.channels;
  const int blocks = CeilDiv(w, block);
  std::vector<typename decltype(T::values)::value_type> columns(values.size());
  size_t next = 0;
  for (int m = 0; m < n; ++m) {
    for (int b = 0; b < blocks; ++b) {
      const int width = b == blocks - 1 && w % block != 0 ? w % block : block;
      for (int row = 0; row < h; ++row) {
        const size_t first =
            (static_cast<size_t>(m) * h + row) * w + static_cast<size_t>(b) * block;
        for (int x = 0; x < width; ++x) columns[next++] = values[first + x];
      }
    }
  }
  if constexpr (kFloat) {
    record.data = Blob(RoundToBf16(columns), arch);
  } else {
    record.data = Blob(columns, arch);
  }
  return record;
}

template Orvik2ConvParameter ComputeMatMulParametersImpl<ir::Int8VecConstant>(const ir::MatMul&,
                                                                              const Relations&,
                                                                              const Arch&);
template Orvik2ConvParameter ComputeMatMulParametersImpl<ir::FloatVecConstant>(const ir::MatMul&,
                                                                               const Relations&,
                                                                               const Arch&);

}  // namespace nyra::compile::parameter
