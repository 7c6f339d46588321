// The exact integer convolution: the centred 16-bit input buffer, the packed weights and the
// choice of the instruction set's form; the loops are in the per-form translation units.
#include "interpreter/quantized_conv_kernel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "execute_util.h"
#include "interpreter/quantized_conv_kernel_internal.h"
#include "interpreter/quantized_ops.h"
#include "thread_team.h"

namespace nyra::execute::quantized_ops {
namespace {

using conv_kernel::Form;

// Centring or spreading the input is a plain copy, a nanosecond or less per value: below this
// many values it stays on the calling thread.
constexpr std::int64_t kParallelCopyThreshold = std::int64_t{1} << 16;

int CopyTeam(std::size_t values) {
  return threads::BarrierTeamFor(static_cast<std::int64_t>(values), kParallelCopyThreshold);
}

struct Geometry {
  std::int64_t batches, in_c, in_h, in_w;
  std::int64_t per_group, kernel_h, kernel_w;
  std::int64_t groups, per_group_out, out_h, out_w;
};

Geometry GeometryOf(const ir::Shape& input_shape, const ir::Shape& weight_shape,
                    const ir::Shape& output_shape, int groups) {
  const auto in = GetShapeDim(input_shape);
  const auto w = GetShapeDim(weight_shape);
  const auto out = GetShapeDim(output_shape);
  Geometry g{};
  g.batches = std::get<0>(out);
  g.in_c = std::get<1>(in);
  g.in_h = std::get<2>(in);
  g.in_w = std::get<3>(in);
  g.per_group = std::get<1>(w);
  g.kernel_h = std::get<2>(w);
  g.kernel_w = std::get<3>(w);
  g.groups = groups;
  g.per_group_out = groups > 0 ? std::get<1>(out) / groups : 0;
  g.out_h = std::get<2>(out);
  g.out_w = std::get<3>(out);
  return g;
}

bool FitsInt16(std::int64_t lo, std::int64_t hi) {
  return lo >= std::numeric_limits<std::int16_t>::min() &&
         hi <= std::numeric_limits<std::int16_t>::max();
}

Form FormOf(cpu::Isa isa) {
  switch (isa) {
    case cpu::Isa::kAvx512:
      return conv_kernel::kAvx512Form;
    case cpu::Isa::kAvx2:
      return conv_kernel::kAvx2Form;
    case cpu::Isa::kGeneric:
      break;
  }
  return conv_kernel::kGenericForm;
}

// The widest form the processor runs, at most `isa`.
cpu::Isa Runnable(cpu::Isa isa) { return std::min(isa, cpu::ProcessorIsa()); }

bool IsDepthwise(const Geometry& g) { return g.per_group == 1 && g.per_group_out == 1; }

// Vectors per output-channel block: enough for the group's output channels, at most the form's.
int VectorsFor(const Geometry& g, const Form& form) {
  const std::int64_t needed = (g.per_group_out + form.lanes - 1) / form.lanes;
  int vectors = 1;
  while (vectors < form.max_vectors && vectors < needed) vectors *= 2;
  return vectors;
}

void PackBlocks(const std::int8_t* weight, int weight_zero_point, const Geometry& g,
                std::int64_t block, std::int64_t pairs, std::vector<std::int16_t>& packed) {
  const std::int64_t blocks = (g.per_group_out + block - 1) / block;
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  packed.assign(static_cast<std::size_t>(g.groups * blocks * taps * pairs * block * 2), 0);
  std::int16_t* out = packed.data();
  const std::int64_t count = g.groups * blocks;
  const int team =
      threads::BarrierTeamFor(static_cast<std::int64_t>(packed.size()), kParallelWalkThreshold);
  threads::ForEachItem(count, team, [&](std::int64_t gb) {
    const std::int64_t grp = gb / blocks;
    const std::int64_t b = gb % blocks;
    std::int16_t* dst = out + gb * taps * pairs * block * 2;
    for (std::int64_t l = 0; l < block; ++l) {
      const std::int64_t oc = b * block + l;
      if (oc >= g.per_group_out) return;
      const std::int8_t* filter = weight + (grp * g.per_group_out + oc) * g.per_group * taps;
      for (std::int64_t i = 0; i < g.per_group; ++i) {
        for (std::int64_t t = 0; t < taps; ++t) {
          dst[((t * pairs + i / 2) * block + l) * 2 + i % 2] =
              static_cast<std::int16_t>(filter[i * taps + t] - weight_zero_point);
        }
      }
    }
  });
}

template <typename T>
void RunGeneral(std::int32_t* output, const T* input, const std::int8_t* weight, const Geometry& g,
                const ir::Dilations& dilations, const ir::Padding& padding,
                const ir::Strides& strides, int input_zero_point, int weight_zero_point,
                cpu::Isa isa, PackedConvWeights& packed) {
  const Form form = FormOf(isa);
  const int vectors = VectorsFor(g, form);
  const std::int64_t block = std::int64_t{vectors} * form.lanes;
  const std::int64_t channels = (g.per_group + 1) / 2 * 2;
  if (!packed.Holds(weight, weight_zero_point, isa)) {
    PackBlocks(weight, weight_zero_point, g, block, channels / 2, packed.blocks);
    packed.Record(weight, weight_zero_point, isa);
  }

  conv_kernel::Job job;
  job.batches = g.batches;
  job.groups = g.groups;
  job.kernel_h = g.kernel_h;
  job.kernel_w = g.kernel_w;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.dilation_h = dilations.h;
  job.dilation_w = dilations.w;
  job.out_c = g.groups * g.per_group_out;
  job.out_h = g.out_h;
  job.out_w = g.out_w;
  job.per_group_out = g.per_group_out;
  job.blocks = (g.per_group_out + block - 1) / block;
  job.vectors = vectors;
  job.channels = channels;
  job.rows = (g.out_h - 1) * strides.h + (g.kernel_h - 1) * dilations.h + 1;
  job.columns = (g.out_w - 1) * strides.w + (g.kernel_w - 1) * dilations.w + 1;

  // The centred input: buffer row r and column c hold input row r - t and column c - l.
  std::vector<std::int16_t> buffer(
      static_cast<std::size_t>(g.batches * g.groups * job.rows * job.columns * channels));
  const std::int64_t buffer_rows = g.batches * g.groups * job.rows;
  std::int16_t* centred = buffer.data();
  // The lambda works on copies, and its inner loop on locals: read through a reference or the
  // closure, every value would be loaded again after each store it might alias.
  const std::int64_t rows = job.rows;
  const std::int64_t columns = job.columns;
  const std::int64_t groups = g.groups;
  const std::int64_t per_group = g.per_group;
  const std::int64_t in_h = g.in_h;
  const std::int64_t in_w = g.in_w;
  const std::int64_t top = padding.t;
  const std::int64_t left = padding.l;
  const std::int64_t channel_step = g.in_h * g.in_w;
  const std::int64_t batch_step = g.in_c * channel_step;
  const std::int32_t izp = input_zero_point;
  threads::ForEachItem(buffer_rows, CopyTeam(buffer.size()), [=](std::int64_t br) {
    const std::int64_t r = br % rows;
    const std::int64_t grp = (br / rows) % groups;
    const std::int64_t n = br / (rows * groups);
    const std::int64_t ih = r - top;
    if (ih < 0 || ih >= in_h) return;
    std::int16_t* dst = centred + br * columns * channels;
    const std::int64_t first = std::max<std::int64_t>(left, 0);
    const std::int64_t last = std::min<std::int64_t>(columns, in_w + left);
    const T* src = input + n * batch_step + grp * per_group * channel_step + ih * in_w;
    const std::int64_t stride = channels;
    const std::int64_t shift = left;
    const std::int32_t zero = izp;
    // Two channels at a time, one 32-bit store per pair: the stores, one per position and pair
    // across the buffer, are what this loop costs.
    std::int64_t i = 0;
    for (; i + 1 < per_group; i += 2) {
      const T* even = src + i * channel_step;
      const T* odd = even + channel_step;
      std::int16_t* column = dst + i;
      for (std::int64_t c = first; c < last; ++c) {
        const auto low = static_cast<std::uint16_t>(std::int32_t{even[c - shift]} - zero);
        const auto high = static_cast<std::uint16_t>(std::int32_t{odd[c - shift]} - zero);
        const std::uint32_t pair = low | std::uint32_t{high} << 16;
        std::memcpy(column + c * stride, &pair, sizeof(pair));
      }
    }
    if (i < per_group) {
      const T* row = src + i * channel_step;
      std::int16_t* column = dst + i;
      for (std::int64_t c = first; c < last; ++c) {
        column[c * stride] = static_cast<std::int16_t>(std::int32_t{row[c - shift]} - zero);
      }
    }
  });

  job.input = buffer.data();
  job.weights = packed.blocks.data();
  job.output = output;
  const std::int64_t macs =
      g.batches * job.out_c * g.out_h * g.out_w * channels * g.kernel_h * g.kernel_w;
  job.team = threads::BarrierTeamFor(macs, kParallelWalkThreshold);
  switch (isa) {
    case cpu::Isa::kAvx512:
      conv_kernel::RunAvx512(job);
      break;
    case cpu::Isa::kAvx2:
      conv_kernel::RunAvx2(job);
      break;
    case cpu::Isa::kGeneric:
      conv_kernel::RunGeneric(job);
      break;
  }
}

template <typename T>
void RunDepthwise(std::int32_t* output, const T* input, const std::int8_t* weight,
                  const Geometry& g, const ir::Dilations& dilations, const ir::Padding& padding,
                  const ir::Strides& strides, int input_zero_point, int weight_zero_point,
                  cpu::Isa isa, PackedConvWeights& packed) {
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  if (!packed.Holds(weight, weight_zero_point, isa)) {
    packed.depthwise.resize(static_cast<std::size_t>(g.groups * taps));
    for (std::size_t k = 0; k < packed.depthwise.size(); ++k) {
      packed.depthwise[k] = std::int32_t{weight[k]} - weight_zero_point;
    }
    packed.Record(weight, weight_zero_point, isa);
  }
  conv_kernel::DepthwiseJob job;
  job.batches = g.batches;
  job.channels = g.groups;
  job.kernel_h = g.kernel_h;
  job.kernel_w = g.kernel_w;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.dilation_h = dilations.h;
  job.dilation_w = dilations.w;
  job.out_h = g.out_h;
  job.out_w = g.out_w;
  job.rows = (g.out_h - 1) * strides.h + (g.kernel_h - 1) * dilations.h + 1;
  job.columns = (g.out_w - 1) * strides.w + (g.kernel_w - 1) * dilations.w + 1;
  std::vector<std::int16_t> buffer(
      static_cast<std::size_t>(g.batches * g.groups * job.rows * job.columns));
  const std::int64_t buffer_rows = g.batches * g.groups * job.rows;
  std::int16_t* centred = buffer.data();
  threads::ForEachItem(buffer_rows, CopyTeam(buffer.size()), [&](std::int64_t br) {
    const std::int64_t r = br % job.rows;
    const std::int64_t c = (br / job.rows) % g.groups;
    const std::int64_t n = br / (job.rows * g.groups);
    const std::int64_t ih = r - padding.t;
    if (ih < 0 || ih >= g.in_h) return;
    std::int16_t* dst = centred + br * job.columns;
    const T* src = input + ((n * g.in_c + c) * g.in_h + ih) * g.in_w;
    const std::int64_t first = std::max<std::int64_t>(padding.l, 0);
    const std::int64_t last = std::min<std::int64_t>(job.columns, g.in_w + padding.l);
    for (std::int64_t col = first; col < last; ++col) {
      dst[col] = static_cast<std::int16_t>(std::int32_t{src[col - padding.l]} - input_zero_point);
    }
  });
  job.input = buffer.data();
  job.weights = packed.depthwise.data();
  job.output = output;
  job.team = threads::BarrierTeamFor(g.batches * g.groups * g.out_h * g.out_w * taps,
                                     kParallelWalkThreshold);
  switch (isa) {
    case cpu::Isa::kAvx512:
      conv_kernel::RunDepthwiseAvx512(job);
      break;
    case cpu::Isa::kAvx2:
      conv_kernel::RunDepthwiseAvx2(job);
      break;
    case cpu::Isa::kGeneric:
      conv_kernel::RunDepthwiseGeneric(job);
      break;
  }
}

}  // namespace

template <typename T>
bool ExactConvApplies(const ir::Shape& input_shape, const ir::Shape& weight_shape,
                      const ir::Shape& output_shape, const ir::Dilations& dilations,
                      const ir::Strides& strides, int groups, int input_zero_point,
                      int weight_zero_point) {
  if (input_shape.rank != 4 || weight_shape.rank != 4 || output_shape.rank != 4) return false;
  if (groups < 1 || strides.h < 1 || strides.w < 1 || dilations.h < 1 || dilations.w < 1) {
    return false;
  }
  const Geometry g = GeometryOf(input_shape, weight_shape, output_shape, groups);
  if (g.batches < 1 || g.per_group < 1 || g.kernel_h < 1 || g.kernel_w < 1 || g.per_group_out < 1 ||
      g.out_h < 1 || g.out_w < 1) {
    return false;
  }
  const std::int64_t izp = input_zero_point;
  const std::int64_t wzp = weight_zero_point;
  return FitsInt16(std::int64_t{std::numeric_limits<T>::min()} - izp,
                   std::int64_t{std::numeric_limits<T>::max()} - izp) &&
         FitsInt16(-128 - wzp, 127 - wzp);
}

template <typename T>
void QuantizedConv2dExact(std::int32_t* output, const T* input, const std::int8_t* weight,
                          const ir::Shape& input_shape, const ir::Shape& weight_shape,
                          const ir::Shape& output_shape, const ir::Dilations& dilations,
                          const ir::Padding& padding, const ir::Strides& strides, int groups,
                          int input_zero_point, int weight_zero_point, cpu::Isa isa,
                          PackedConvWeights* cache) {
  if (!ExactConvApplies<T>(input_shape, weight_shape, output_shape, dilations, strides, groups,
                           input_zero_point, weight_zero_point)) {
    QuantizedConv2d(output, input, weight, input_shape, weight_shape, output_shape, dilations,
                    padding, strides, groups, input_zero_point, weight_zero_point);
    return;
  }
  const Geometry g = GeometryOf(input_shape, weight_shape, output_shape, groups);
  PackedConvWeights local;
  PackedConvWeights& packed = cache != nullptr ? *cache : local;
  const cpu::Isa form = Runnable(isa);
  if (IsDepthwise(g)) {
    RunDepthwise(output, input, weight, g, dilations, padding, strides, input_zero_point,
                 weight_zero_point, form, packed);
  } else {
    RunGeneral(output, input, weight, g, dilations, padding, strides, input_zero_point,
               weight_zero_point, form, packed);
  }
}

bool ExactTransConvApplies(const ir::Shape& input_shape, const ir::Shape& weight_shape,
                           const ir::Shape& output_shape, const ir::Dilations& dilations,
                           const ir::Strides& strides, int groups) {
  if (input_shape.rank != 4 || weight_shape.rank != 4 || output_shape.rank != 4) return false;
  const Geometry g = GeometryOf(input_shape, weight_shape, output_shape, groups);
  if (g.in_h < 1 || g.in_w < 1) return false;
  return ExactConvApplies<std::int8_t>(input_shape, weight_shape, output_shape, dilations, strides,
                                       groups, 0, 0);
}

void QuantizedTransConv2dExact(std::int32_t* output, const std::int8_t* input,
                               const std::int8_t* weight, const ir::Shape& input_shape,
                               const ir::Shape& weight_shape, const ir::Shape& output_shape,
                               const ir::Dilations& dilations, const ir::Padding& padding,
                               const ir::Strides& strides, int groups, cpu::Isa isa,
                               PackedTransConvWeights* cache) {
  if (!ExactTransConvApplies(input_shape, weight_shape, output_shape, dilations, strides, groups)) {
    QuantizedTransConv2d(output, input, weight, input_shape, weight_shape, output_shape, dilations,
                         padding, strides, groups);
    return;
  }
  const Geometry g = GeometryOf(input_shape, weight_shape, output_shape, groups);
  PackedTransConvWeights local;
  PackedTransConvWeights& turned = cache != nullptr ? *cache : local;
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  if (!turned.Holds(weight)) {
    const std::int64_t filters = g.groups * g.per_group_out * g.per_group;
    turned.turned.resize(static_cast<std::size_t>(filters * taps));
    for (std::int64_t f = 0; f < filters; ++f) {
      for (std::int64_t t = 0; t < taps; ++t) {
        turned.turned[static_cast<std::size_t>(f * taps + t)] = weight[f * taps + taps - 1 - t];
      }
    }
    turned.source = weight;
    turned.filled = true;
    // The turned weights may sit where earlier ones did: pack them afresh.
    turned.packed.filled = false;
  }

  // The input spread out by the strides, zero between its elements.
  const std::int64_t rows = (g.in_h - 1) * strides.h + 1;
  const std::int64_t columns = (g.in_w - 1) * strides.w + 1;
  const std::int64_t planes = g.batches * g.in_c;
  std::vector<std::int8_t> spread(static_cast<std::size_t>(planes * rows * columns), 0);
  std::int8_t* spread_data = spread.data();
  threads::ForEachItem(planes, CopyTeam(spread.size()), [&](std::int64_t p) {
    const std::int8_t* src = input + p * g.in_h * g.in_w;
    std::int8_t* dst = spread_data + p * rows * columns;
    for (std::int64_t ih = 0; ih < g.in_h; ++ih) {
      for (std::int64_t iw = 0; iw < g.in_w; ++iw) {
        dst[ih * strides.h * columns + iw * strides.w] = src[ih * g.in_w + iw];
      }
    }
  });
  const ir::Shape spread_shape({static_cast<int>(g.batches), static_cast<int>(g.in_c),
                                static_cast<int>(rows), static_cast<int>(columns)},
                               ir::layout::NCHW);
  // Only the top and left amounts place the window; the output's extents bound it.
  const std::int64_t top = (g.kernel_h - 1) * dilations.h - padding.t;
  const std::int64_t left = (g.kernel_w - 1) * dilations.w - padding.l;
  const ir::Padding direct{static_cast<int>(top), 0, static_cast<int>(left), 0};
  QuantizedConv2dExact(output, spread_data, turned.turned.data(), spread_shape, weight_shape,
                       output_shape, dilations, direct, ir::Strides{1, 1}, groups, 0, 0, isa,
                       &turned.packed);
}

template bool ExactConvApplies<std::int8_t>(const ir::Shape&, const ir::Shape&, const ir::Shape&,
                                            const ir::Dilations&, const ir::Strides&, int, int,
                                            int);
template bool ExactConvApplies<std::uint8_t>(const ir::Shape&, const ir::Shape&, const ir::Shape&,
                                             const ir::Dilations&, const ir::Strides&, int, int,
                                             int);
template void QuantizedConv2dExact<std::int8_t>(std::int32_t*, const std::int8_t*,
                                                const std::int8_t*, const ir::Shape&,
                                                const ir::Shape&, const ir::Shape&,
                                                const ir::Dilations&, const ir::Padding&,
                                                const ir::Strides&, int, int, int, cpu::Isa,
                                                PackedConvWeights*);
template void QuantizedConv2dExact<std::uint8_t>(std::int32_t*, const std::uint8_t*,
                                                 const std::int8_t*, const ir::Shape&,
                                                 const ir::Shape&, const ir::Shape&,
                                                 const ir::Dilations&, const ir::Padding&,
                                                 const ir::Strides&, int, int, int, cpu::Isa,
                                                 PackedConvWeights*);

}  // namespace nyra::execute::quantized_ops
