// The exact integer convolution: the centred 16-bit input buffer, the packed weights and the
// choice of the instruction set's form; the loops are in the per-form translation units.
#include "interpreter/quantized_conv_kernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "base/thread_team.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_conv_kernel_internal.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::quantized_ops {
namespace {

using conv_kernel::Form;

// Centring or spreading the input is a plain copy, a nanosecond or less per value: below this
// many values it stays on the calling thread.
constexpr std::int64_t kParallelCopyThreshold = std::int64_t{1} << 16;

int CopyTeam(std::size_t values) {
  return threads::PoolTeamFor(static_cast<std::int64_t>(values), kParallelCopyThreshold);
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

// [group][block][kh][kw][step][lane][depth]: w - wzp of `depth` input channels a step, 0 past
// the group's output and input channels. Written in that order: a tap's values lie a whole tap
// plane apart in the packed form, often a multiple of 4 KiB, and written filter by filter they
// would fall into the same few cache sets.
template <typename V, typename W>
void PackBlocks(const W* weight, int weight_zero_point, const Geometry& g, std::int64_t block,
                std::int64_t depth, std::int64_t pairs, std::vector<V>& packed) {
  const std::int64_t blocks = (g.per_group_out + block - 1) / block;
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  const std::int64_t per_block = taps * pairs * block * depth;
  packed.resize(static_cast<std::size_t>(g.groups * blocks * per_block));
  V* out = packed.data();
  const std::int64_t count = g.groups * blocks;
  const int team =
      threads::PoolTeamFor(static_cast<std::int64_t>(packed.size()), kParallelWalkThreshold);
  threads::ForEachItem(count, team, [&](std::int64_t gb) {
    const std::int64_t grp = gb / blocks;
    const std::int64_t first = (gb % blocks) * block;
    const std::int64_t lanes = std::min(block, g.per_group_out - first);
    const W* filters = weight + (grp * g.per_group_out + first) * g.per_group * taps;
    const std::int64_t filter = g.per_group * taps;
    V* dst = out + gb * per_block;
    for (std::int64_t t = 0; t < taps; ++t) {
      for (std::int64_t q = 0; q < pairs; ++q) {
        const std::int64_t step = std::min(depth, g.per_group - q * depth);
        const W* column = filters + q * depth * taps + t;
        for (std::int64_t l = 0; l < block; ++l, dst += depth) {
          std::int64_t d = 0;
          if (l < lanes) {
            for (; d < step; ++d) {
              dst[d] = static_cast<V>(column[l * filter + d * taps] - weight_zero_point);
            }
          }
          for (; d < depth; ++d) dst[d] = 0;
        }
      }
    }
  });
}

// A convolution's padded input buffer: allocated without filling, since each row's thread fills
// what the input does not cover (FillBorder) and writes the rest: filling it whole first cost a
// pass over memory the copy then writes again.
template <typename V>
std::unique_ptr<V[]> UnfilledBuffer(std::size_t count) {
  return std::unique_ptr<V[]>(new V[count]);
}

// Fills what the input does not cover in one buffer row of `columns` positions of `channels`
// values: the positions before `first` and from `last` on, and in between the channels from
// `per_group` on.
template <typename V>
void FillBorder(V* row, std::int64_t columns, std::int64_t channels, std::int64_t per_group,
                std::int64_t first, std::int64_t last, V fill) {
  const std::int64_t begin = std::clamp<std::int64_t>(first, 0, columns);
  const std::int64_t end = std::clamp<std::int64_t>(last, begin, columns);
  std::fill(row, row + begin * channels, fill);
  std::fill(row + end * channels, row + columns * channels, fill);
  if (per_group >= channels) return;
  for (std::int64_t c = begin; c < end; ++c) {
    std::fill(row + c * channels + per_group, row + (c + 1) * channels, fill);
  }
}

// The byte form (AVX2). With a shift s of at most 64 the buffer holds u = x - izp + s, its
// padding s, and the convolution's sum of (x - izp)(w - wzp) is the sum of u (w - wzp) less
// s times the filter's sum of w - wzp. Each u is split into lo = u clamped to [0, 127],
// which the kernel multiplies by bytes exactly, and a residual u - lo, which is rare where the
// input's values lie near its zero point and whose products the kernel adds to the outputs it
// reaches, eight output channels at a time, before it stores them. Everything is summed modulo
// 2^32, as the reference loop's accumulator wraps.
struct Residual {
  std::int64_t index;  // into the input tensor
  std::uint32_t value;
};

// A residual's products, eight lanes of a vector a step, cost some 50 times a product of the byte
// form, which saves about a sixth of the 16-bit form's time: they may number at most this share
// of the convolution's products, or the 16-bit form computes it. On ResNet-18's 3x3 shapes a
// layer with residuals at 0.2 % of its inputs runs in 0.85-0.9 of the 16-bit form's time.
constexpr std::int64_t kResidualShare = 256;

// Whether every weight of the convolution, centred, is a signed byte.
bool WeightsFitBytes(const std::int8_t* weight, const Geometry& g, int weight_zero_point) {
  const std::int64_t count = g.groups * g.per_group_out * g.per_group * g.kernel_h * g.kernel_w;
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int32_t w = std::int32_t{weight[k]} - weight_zero_point;
    if (w < -128 || w > 127) return false;
  }
  return true;
}

// The input's values outside [low, low + 127] with their residuals, or false when there are more
// than `limit`. Blocks of 64 values are counted first, so a block without one costs a few
// vector compares; chunks of the input are scanned in parallel, each into its own list.
template <typename T>
bool FindResiduals(const T* input, std::int64_t count, std::int64_t low, std::int64_t limit,
                   std::vector<Residual>& residuals) {
  constexpr std::int64_t kBlock = 64;
  constexpr std::int64_t kChunk = std::int64_t{1} << 15;
  const auto outside = [low](T x) {
    return static_cast<std::uint32_t>(std::int32_t{x} - static_cast<std::int32_t>(low)) > 127u;
  };
  const std::int64_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<std::vector<Residual>> found_in(static_cast<std::size_t>(chunks));
  // The count over all chunks so far: every chunk stops once it passes the limit, so that a
  // dense input is not scanned to its end.
  std::atomic<std::int64_t> seen{0};
  std::atomic<bool> too_many{false};
  threads::ForEachItem(chunks, CopyTeam(static_cast<std::size_t>(count)), [&](std::int64_t k) {
    std::vector<Residual>& found = found_in[static_cast<std::size_t>(k)];
    const std::int64_t last = std::min((k + 1) * kChunk, count);
    for (std::int64_t begin = k * kChunk; begin < last; begin += kBlock) {
      const std::int64_t end = std::min(begin + kBlock, last);
      int any = 0;
      for (std::int64_t i = begin; i < end; ++i) any += outside(input[i]) ? 1 : 0;
      if (any == 0) continue;
      if (seen.fetch_add(any, std::memory_order_relaxed) + any > limit ||
          too_many.load(std::memory_order_relaxed)) {
        too_many.store(true, std::memory_order_relaxed);
        return;
      }
      for (std::int64_t i = begin; i < end; ++i) {
        if (!outside(input[i])) continue;
        const std::int64_t u = std::int64_t{input[i]} - low;
        const std::int64_t lo = std::clamp<std::int64_t>(u, 0, 127);
        found.push_back({i, static_cast<std::uint32_t>(u - lo)});
      }
    }
  });
  if (too_many.load()) return false;
  const std::int64_t total = seen.load();
  residuals.reserve(static_cast<std::size_t>(total));
  for (const std::vector<Residual>& found : found_in) {
    residuals.insert(residuals.end(), found.begin(), found.end());
  }
  return true;
}

// The residuals' products as the byte form's kernel adds them, output pixel by output pixel:
// each residual reaches the outputs whose windows hold it, one tap each, through the packed
// weights of that tap and channel in blocks of `block` lanes of `steps` steps of four channels,
// `steps` a tap or, with `row_runs`, a kernel row (PackRowRuns).
// Sorted by output pixel (a counting sort), so that the thread of a pixel's span finds them.
void ResidualEntriesOf(const std::vector<Residual>& residuals, const Geometry& g,
                       const ir::Dilations& dilations, const ir::Padding& padding,
                       const ir::Strides& strides, std::int64_t block, std::int64_t steps,
                       bool row_runs, std::vector<std::int64_t>& begin,
                       std::vector<conv_kernel::ResidualEntry>& entries) {
  const std::int64_t plane = g.out_h * g.out_w;
  const std::int64_t channel_step = g.in_h * g.in_w;
  const std::int64_t batch_step = g.in_c * channel_step;
  begin.assign(static_cast<std::size_t>(g.batches * g.groups * plane + 1), 0);
  // Calls visit(key, entry) for every product of every residual.
  const auto each_product = [&](const auto& visit) {
    for (const Residual& e : residuals) {
      const std::int64_t iw = e.index % g.in_w;
      const std::int64_t ih = (e.index / g.in_w) % g.in_h;
      const std::int64_t c = (e.index / channel_step) % g.in_c;
      const std::int64_t n = e.index / batch_step;
      const std::int64_t grp = c / g.per_group;
      const std::int64_t ch = c % g.per_group;
      const std::int64_t row = ih + padding.t;
      const std::int64_t col = iw + padding.l;
      for (std::int64_t kh = 0; kh < g.kernel_h; ++kh) {
        const std::int64_t dh = row - kh * dilations.h;
        if (dh < 0 || dh % strides.h != 0 || dh / strides.h >= g.out_h) continue;
        const std::int64_t oh = dh / strides.h;
        for (std::int64_t kw = 0; kw < g.kernel_w; ++kw) {
          const std::int64_t dw = col - kw * dilations.w;
          if (dw < 0 || dw % strides.w != 0 || dw / strides.w >= g.out_w) continue;
          const std::int64_t ow = dw / strides.w;
          // The step of the tap's channel and its place among the step's four values.
          const std::int64_t at = row_runs ? kw * g.per_group + ch : ch;
          const std::int64_t step = (row_runs ? kh : kh * g.kernel_w + kw) * steps + at / 4;
          const conv_kernel::ResidualEntry entry{static_cast<std::int32_t>(step * block * 4),
                                                 static_cast<std::int32_t>(24 - 8 * (at % 4)),
                                                 e.value};
          visit((n * g.groups + grp) * plane + oh * g.out_w + ow, entry);
        }
      }
    }
  };
  each_product([&](std::int64_t key, const conv_kernel::ResidualEntry&) {
    ++begin[static_cast<std::size_t>(key + 1)];
  });
  for (std::size_t k = 1; k < begin.size(); ++k) begin[k] += begin[k - 1];
  entries.resize(static_cast<std::size_t>(begin.back()));
  std::vector<std::int64_t> next(begin.begin(), begin.end() - 1);
  each_product([&](std::int64_t key, const conv_kernel::ResidualEntry& entry) {
    entries[static_cast<std::size_t>(next[static_cast<std::size_t>(key)]++)] = entry;
  });
}

// The byte form's weights where each kernel row is one run of `steps` steps of four values
// ([group][block][kh][step][lane][4]): value e = 4 step + d of a row is w - wzp of tap
// kw = e / per_group and channel e % per_group, 0 from e = kernel_w * per_group on and past the
// group's output channels.
void PackRowRuns(const std::int8_t* weight, int weight_zero_point, const Geometry& g,
                 std::int64_t block, std::int64_t steps, std::vector<std::int8_t>& packed) {
  const std::int64_t blocks = (g.per_group_out + block - 1) / block;
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  const std::int64_t run = g.kernel_w * g.per_group;
  const std::int64_t per_block = g.kernel_h * steps * block * 4;
  packed.assign(static_cast<std::size_t>(g.groups * blocks * per_block), 0);
  for (std::int64_t gb = 0; gb < g.groups * blocks; ++gb) {
    const std::int64_t first = gb / blocks * g.per_group_out + gb % blocks * block;
    const std::int64_t lanes = std::min(block, g.per_group_out - gb % blocks * block);
    std::int8_t* dst = packed.data() + gb * per_block;
    for (std::int64_t kh = 0; kh < g.kernel_h; ++kh) {
      for (std::int64_t e = 0; e < run; ++e) {
        const std::int64_t kw = e / g.per_group;
        const std::int64_t c = e % g.per_group;
        std::int8_t* slot = dst + ((kh * steps + e / 4) * block * 4) + e % 4;
        for (std::int64_t l = 0; l < lanes; ++l) {
          const std::int8_t w =
              weight[((first + l) * g.per_group + c) * taps + kh * g.kernel_w + kw];
          slot[l * 4] = static_cast<std::int8_t>(std::int32_t{w} - weight_zero_point);
        }
      }
    }
  }
}

// The fields of a dense or a depthwise kernel's walk that come straight from the geometry.
template <typename KernelJob>
void FillWindowWalk(KernelJob& job, const Geometry& g, const ir::Strides& strides,
                    const ir::Dilations& dilations) {
  job.batches = g.batches;
  job.kernel_h = g.kernel_h;
  job.kernel_w = g.kernel_w;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.dilation_h = dilations.h;
  job.dilation_w = dilations.w;
  job.out_h = g.out_h;
  job.out_w = g.out_w;
}

// The kernel's walk over a convolution's geometry: every field but the buffers and the team.
conv_kernel::Job WalkJob(const Geometry& g, const ir::Strides& strides,
                         const ir::Dilations& dilations, std::int64_t block, int vectors,
                         std::int64_t channels) {
  conv_kernel::Job job;
  FillWindowWalk(job, g, strides, dilations);
  job.groups = g.groups;
  job.out_c = g.groups * g.per_group_out;
  job.per_group_out = g.per_group_out;
  job.blocks = (g.per_group_out + block - 1) / block;
  job.vectors = vectors;
  job.channels = channels;
  job.spacing = channels;
  job.rows = (g.out_h - 1) * strides.h + (g.kernel_h - 1) * dilations.h + 1;
  job.columns = (g.out_w - 1) * strides.w + (g.kernel_w - 1) * dilations.w + 1;
  return job;
}

// Computes the convolution on the byte form and returns true, or returns false without writing
// anything where the residuals would cost too much.
template <typename T>
bool RunBytes(std::int32_t* output, const T* input, const std::int8_t* weight, const Geometry& g,
              const ir::Dilations& dilations, const ir::Padding& padding,
              const ir::Strides& strides, int input_zero_point, int weight_zero_point,
              PackedConvWeights& packed) {
  const std::int64_t taps = g.kernel_h * g.kernel_w;
  const std::int64_t channels = (g.per_group + 3) / 4 * 4;
  const std::int64_t out_c = g.groups * g.per_group_out;
  const std::int64_t plane = g.out_h * g.out_w;
  const std::int64_t macs = g.batches * out_c * plane * channels * taps;
  // The shift that takes the type's smallest value to 0, at most 64: values spread either side
  // of the zero point then keep to [0, 127] as far as they keep within 64 of it.
  const std::int64_t izp = input_zero_point;
  const std::int64_t shift =
      std::clamp<std::int64_t>(izp - std::int64_t{std::numeric_limits<T>::min()}, 0, 64);
  const std::int64_t low = izp - shift;  // the value that goes to 0
  std::vector<Residual> residuals;
  // A residual reaches about one output in stride_h * stride_w of those its taps would.
  const std::int64_t limit =
      macs * strides.h * strides.w / kResidualShare / (g.per_group_out * taps);
  if (!FindResiduals(input, g.batches * g.in_c * g.in_h * g.in_w, low, limit, residuals)) {
    return false;
  }

  const Form form = conv_kernel::kAvx2ByteForm;
  const int vectors = VectorsFor(g, form);
  const std::int64_t block = std::int64_t{vectors} * form.lanes;
  // Few channels leave most of each tap's step of four zero (the first layer's three): there a
  // window row's taps lie side by side in the buffer, with no padding channel, and are read as
  // one run, in fewer steps.
  const std::int64_t run_steps = (g.kernel_w * g.per_group + 3) / 4;
  const bool row_runs = dilations.w == 1 && run_steps < g.kernel_w * (channels / 4);
  const std::int64_t steps = row_runs ? run_steps : channels / 4;
  const std::int64_t spacing = row_runs ? g.per_group : channels;
  if (packed.byte_blocks.empty()) {
    if (row_runs) {
      PackRowRuns(weight, weight_zero_point, g, block, steps, packed.byte_blocks);
    } else {
      PackBlocks(weight, weight_zero_point, g, block, 4, steps, packed.byte_blocks);
    }
    packed.filter_sums.assign(static_cast<std::size_t>(out_c), 0);
    const std::int64_t filter = g.per_group * taps;
    for (std::int64_t o = 0; o < out_c; ++o) {
      std::uint32_t sum = 0;
      for (std::int64_t k = 0; k < filter; ++k) {
        sum += static_cast<std::uint32_t>(std::int32_t{weight[o * filter + k]} - weight_zero_point);
      }
      packed.filter_sums[static_cast<std::size_t>(o)] = static_cast<std::int32_t>(sum);
    }
  }
  std::vector<std::int32_t> bias;
  if (shift != 0) {
    bias.resize(static_cast<std::size_t>(out_c));
    for (std::int64_t o = 0; o < out_c; ++o) {
      const auto sum = static_cast<std::uint32_t>(packed.filter_sums[static_cast<std::size_t>(o)]);
      bias[static_cast<std::size_t>(o)] =
          static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(shift) * sum);
    }
  }

  conv_kernel::Job job = WalkJob(g, strides, dilations, block, vectors, channels);
  if (row_runs) {
    job.kernel_w = 1;
    job.dilation_w = 1;
    job.channels = 4 * steps;
    job.spacing = spacing;
  }

  // Buffer row r and column c hold input row r - t and column c - l, clamped; the padding and
  // the channels past the group's hold the shift (their weights are 0). A run reads up to three
  // values past its window, the last one past the buffer's planes: those hold the shift too.
  const std::int64_t planes_size = g.batches * g.groups * job.rows * job.columns * spacing;
  const auto buffer_size = static_cast<std::size_t>(planes_size + (row_runs ? 4 : 0));
  const std::unique_ptr<std::uint8_t[]> buffer = UnfilledBuffer<std::uint8_t>(buffer_size);
  const std::int64_t buffer_rows = g.batches * g.groups * job.rows;
  std::uint8_t* clamped = buffer.get();
  const auto fill = static_cast<std::uint8_t>(shift);
  std::fill(buffer.get() + planes_size, buffer.get() + buffer_size, fill);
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
  const std::int32_t base = static_cast<std::int32_t>(low);
  // The input's bytes in the order of their values (int8 ones with the sign bit flipped), and the
  // lowest value kept in that order where it is one of them, else -1.
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  const std::uint8_t flip = kSigned ? 0x80 : 0;
  const std::int64_t ordered_low = low + (kSigned ? 128 : 0);
  const std::int64_t simd_low = ordered_low >= 0 && ordered_low <= 255 ? ordered_low : -1;
  threads::ForEachItem(buffer_rows, CopyTeam(buffer_size), [=](std::int64_t br) {
    const std::int64_t r = br % rows;
    const std::int64_t grp = (br / rows) % groups;
    const std::int64_t n = br / (rows * groups);
    const std::int64_t ih = r - top;
    std::uint8_t* dst = clamped + br * columns * spacing;
    if (ih < 0 || ih >= in_h) {
      std::fill(dst, dst + columns * spacing, fill);
      return;
    }
    const std::int64_t first = std::max<std::int64_t>(left, 0);
    const std::int64_t last = std::min<std::int64_t>(columns, in_w + left);
    FillBorder(dst, columns, spacing, per_group, first, last, fill);
    const T* src = input + n * batch_step + grp * per_group * channel_step + ih * in_w;
    const std::int64_t stride = spacing;
    const std::int64_t shift_l = left;
    const std::int32_t zero = base;
    const auto lo = [zero](T x) {
      return static_cast<std::uint32_t>(std::clamp<std::int32_t>(std::int32_t{x} - zero, 0, 127));
    };
    // Sixteen channels at a time turned round in registers where the lowest value kept is a
    // byte of the input's order, then four at a time, one 32-bit store per quad.
    std::int64_t i = 0;
    if (simd_low >= 0 && last > first) {
      for (; i + 15 < per_group; i += 16) {
        conv_kernel::ClampSixteenChannelsAvx2(
            reinterpret_cast<const std::uint8_t*>(src + i * channel_step + (first - shift_l)),
            channel_step, last - first, flip, static_cast<std::uint8_t>(simd_low),
            dst + first * stride + i, stride);
      }
    }
    for (; i + 3 < per_group; i += 4) {
      const T* c0 = src + i * channel_step;
      const T* c1 = c0 + channel_step;
      const T* c2 = c1 + channel_step;
      const T* c3 = c2 + channel_step;
      std::uint8_t* column = dst + i;
      for (std::int64_t c = first; c < last; ++c) {
        const std::int64_t at = c - shift_l;
        const std::uint32_t quad =
            lo(c0[at]) | lo(c1[at]) << 8 | lo(c2[at]) << 16 | lo(c3[at]) << 24;
        std::memcpy(column + c * stride, &quad, sizeof(quad));
      }
    }
    for (; i < per_group; ++i) {
      const T* row = src + i * channel_step;
      std::uint8_t* column = dst + i;
      for (std::int64_t c = first; c < last; ++c) {
        column[c * stride] = static_cast<std::uint8_t>(lo(row[c - shift_l]));
      }
    }
  });

  job.byte_input = clamped;
  job.byte_weights = packed.byte_blocks.data();
  job.bias = bias.empty() ? nullptr : bias.data();
  job.output = output;
  job.team = threads::PoolTeamFor(macs, kParallelWalkThreshold);
  std::vector<std::int64_t> residual_begin;
  std::vector<conv_kernel::ResidualEntry> residual_entries;
  if (!residuals.empty()) {
    ResidualEntriesOf(residuals, g, dilations, padding, strides, block, steps, row_runs,
                      residual_begin, residual_entries);
    job.residual_begin = residual_begin.data();
    job.residual_entries = residual_entries.data();
  }
  conv_kernel::RunAvx2Bytes(job);

  return true;
}

// The rows of the centred input of every (batch, group) plane, `rows` by `columns` positions of
// `channels` values (even, at least the group's input channels): buffer row r and column c hold
// x - izp of input row r - t and column c - l, 0 outside the input and in the channels past the
// group's. Buffer row br is row br % rows of plane br / rows, the planes batch by batch and group
// by group. `isa` is the form that reads it, one the processor runs.
template <typename T>
class CentredRows {
 public:
  CentredRows(const T* input, const Geometry& g, const ir::Padding& padding, int input_zero_point,
              std::int64_t rows_of_plane, std::int64_t columns, std::int64_t channels, cpu::Isa isa)
      : input_(input),
        rows_(rows_of_plane),
        columns_(columns),
        channels_(channels),
        groups_(g.groups),
        per_group_(g.per_group),
        in_h_(g.in_h),
        in_w_(g.in_w),
        top_(padding.t),
        left_(padding.l),
        channel_step_(g.in_h * g.in_w),
        batch_step_(g.in_c * g.in_h * g.in_w),
        izp_(input_zero_point),
        wide_(isa >= cpu::Isa::kAvx2) {}

  std::int64_t RowValues() const { return columns_ * channels_; }

  // Buffer row `br` into `dst`, RowValues() values.
  void Row(std::int64_t br, std::int16_t* dst) const {
    // On copies in locals: read through `this`, every value would be loaded again after each
    // store it might alias.
    const std::int64_t rows = rows_;
    const std::int64_t columns = columns_;
    const std::int64_t channels = channels_;
    const std::int64_t groups = groups_;
    const std::int64_t per_group = per_group_;
    const std::int64_t in_h = in_h_;
    const std::int64_t in_w = in_w_;
    const std::int64_t left = left_;
    const std::int64_t channel_step = channel_step_;
    const std::int64_t r = br % rows;
    const std::int64_t grp = (br / rows) % groups;
    const std::int64_t n = br / (rows * groups);
    const std::int64_t ih = r - top_;
    if (ih < 0 || ih >= in_h) {
      std::fill(dst, dst + columns * channels, std::int16_t{0});
      return;
    }
    const std::int64_t first = std::max<std::int64_t>(left, 0);
    const std::int64_t last = std::min<std::int64_t>(columns, in_w + left);
    FillBorder(dst, columns, channels, per_group, first, last, std::int16_t{0});
    const T* src = input_ + n * batch_step_ + grp * per_group * channel_step + ih * in_w;
    const std::int64_t stride = channels;
    const std::int64_t shift = left;
    const std::int32_t zero = izp_;
    // Sixteen channels at a time turned round in registers where the processor has AVX2, then
    // two at a time, one 32-bit store per pair: the stores, one per position and pair across the
    // buffer, are what this loop costs.
    std::int64_t i = 0;
    if (wide_ && last > first) {
      for (; i + 15 < per_group; i += 16) {
        conv_kernel::CentreSixteenChannelsAvx2(
            reinterpret_cast<const std::uint8_t*>(src + i * channel_step + (first - shift)),
            channel_step, last - first, std::numeric_limits<T>::is_signed,
            static_cast<std::int16_t>(static_cast<std::uint16_t>(zero)), dst + first * stride + i,
            stride);
      }
    }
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
  }

 private:
  const T* input_;
  std::int64_t rows_, columns_, channels_, groups_, per_group_, in_h_, in_w_, top_, left_;
  std::int64_t channel_step_, batch_step_;
  std::int32_t izp_;
  bool wide_;
};

// Every row of CentredRows in one buffer.
template <typename T>
std::unique_ptr<std::int16_t[]> CentredInput(const T* input, const Geometry& g,
                                             const ir::Padding& padding, int input_zero_point,
                                             std::int64_t buffer_rows_of_plane,
                                             std::int64_t buffer_columns, std::int64_t channels,
                                             cpu::Isa isa) {
  const CentredRows<T> centring(input, g, padding, input_zero_point, buffer_rows_of_plane,
                                buffer_columns, channels, isa);
  const std::int64_t buffer_rows = g.batches * g.groups * buffer_rows_of_plane;
  const auto buffer_size = static_cast<std::size_t>(buffer_rows * centring.RowValues());
  std::unique_ptr<std::int16_t[]> buffer = UnfilledBuffer<std::int16_t>(buffer_size);
  std::int16_t* centred = buffer.get();
  threads::ForEachItem(buffer_rows, CopyTeam(buffer_size), [&centring, centred](std::int64_t br) {
    centring.Row(br, centred + br * centring.RowValues());
  });
  return buffer;
}

// The 16-bit kernel of `isa` on `job`.
void RunSixteenBits(const conv_kernel::Job& job, cpu::Isa isa) {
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

// The 3x3 convolutions of stride and dilation 1 by Winograd's F(2x2, 3x3) in integers: each
// 2x2 tile of outputs is A^T [(G' g G'^T) . (B^T d B)] A / 4 for the tile's 4x4 window d of the
// centred input, the filter g of centred weights and G' = 2 G, whose entries are integers, so
// that every transform is exact. The sixteen element-wise products summed over the channels are
// sixteen products of matrices, which the 16-bit kernel computes as 1x1 convolutions (one group
// each): 16 products for four outputs where the direct form takes 36. The sums wrap modulo 2^32
// as the kernel's do, and their four-fold value is exact as long as every output's true sum
// stays within 2^29 in magnitude; WinogradApplies checks that, and that every transformed value
// fits in 16 bits, from the operands' ranges.
// The transforms cost what the products save on few channels: on ResNet-18's 3x3 shapes the
// form runs in 0.67-0.73 of the direct 16-bit form's time from 128 input channels on and in
// about the same at 64 (bench_quantized_conv, QuantizedConv2dImpl).
//
// F(4x4, 3x3) takes 4x4 tiles from 6x6 windows: 36 products for 16 outputs. Its filter
// transform G has fractions (1/4, 1/6, 1/24); with its rows scaled by a = (4, 6, 6, 24, 24, 1)
// to integers (Ga) and A^T's columns by b = 24 / a (Ab^T), Ab^T [(Ga g Ga^T) . (B^T d B)] Ab is
// 576 times the tile's outputs. 576 = 64 * 9 and 9 is odd: times the inverse of 9 modulo 2^32
// the sums give 64 times the outputs, exact where every output's true sum stays within 2^25 in
// magnitude, which WinogradTile checks from the input's range and the filters' largest sum of
// magnitudes. Its transforms' entries reach 5 and 24, so it takes a narrower input range than
// the 2x2 tiles: 100 x and 49 w must fit in 16 bits.
constexpr std::int64_t kWinogradMinInputChannels = 64;
constexpr std::int64_t kWinogradMinOutputChannels = 16;
constexpr std::int64_t kWinogradOverBytesChannels = 128;
// On few tiles the 4x4 ones waste outputs past the plane and use each of their 2.25 times as
// many transformed filter values for fewer tiles: on ResNet-18's 14x14 3x3/256 plane (16 tiles)
// they take 0.85-0.9 of the 2x2 tiles' time, on its 7x7 3x3/512 one (4 tiles) 1.2-1.3.
constexpr std::int64_t kWinogradFourMinTiles = 16;

// The largest centred input and weight magnitudes of T's range and the weights' byte range.
template <typename T>
std::pair<std::int64_t, std::int64_t> CentredExtremes(int input_zero_point, int weight_zero_point) {
  const std::int64_t izp = input_zero_point;
  const std::int64_t wzp = weight_zero_point;
  const std::int64_t x = std::max(std::abs(std::int64_t{std::numeric_limits<T>::min()} - izp),
                                  std::abs(std::int64_t{std::numeric_limits<T>::max()} - izp));
  const std::int64_t w = std::max(std::abs(-128 - wzp), std::abs(127 - wzp));
  return {x, w};
}

template <typename T>
bool WinogradApplies(const Geometry& g, const ir::Dilations& dilations, const ir::Strides& strides,
                     int input_zero_point, int weight_zero_point) {
  if (g.kernel_h != 3 || g.kernel_w != 3 || strides.h != 1 || strides.w != 1 || dilations.h != 1 ||
      dilations.w != 1) {
    return false;
  }
  if (g.per_group < kWinogradMinInputChannels || g.per_group_out < kWinogradMinOutputChannels) {
    return false;
  }
  const auto [x, w] = CentredExtremes<T>(input_zero_point, weight_zero_point);
  constexpr std::int64_t kInt16 = std::numeric_limits<std::int16_t>::max();
  return 4 * x <= kInt16 && 9 * w <= kInt16 && 9 * g.per_group * x * w < (std::int64_t{1} << 29);
}

// The largest sum of |w - wzp| over the values of one filter.
std::int64_t FilterMagnitude(const std::int8_t* weight, int weight_zero_point, const Geometry& g) {
  const std::int64_t filter = g.per_group * g.kernel_h * g.kernel_w;
  std::int64_t largest = 0;
  for (std::int64_t o = 0; o < g.groups * g.per_group_out; ++o) {
    std::int64_t sum = 0;
    for (std::int64_t k = 0; k < filter; ++k) {
      sum += std::abs(std::int64_t{weight[o * filter + k]} - weight_zero_point);
    }
    largest = std::max(largest, sum);
  }
  return largest;
}

// The tiles' side, 4 or 2, of a convolution WinogradApplies to: 4 where every value of the 4x4
// tiles stays exact and their plane holds enough tiles.
template <typename T>
int WinogradTile(const Geometry& g, int input_zero_point, int weight_zero_point,
                 const std::int8_t* weight, PackedConvWeights& packed) {
  const auto [x, w] = CentredExtremes<T>(input_zero_point, weight_zero_point);
  constexpr std::int64_t kInt16 = std::numeric_limits<std::int16_t>::max();
  const std::int64_t tiles = ((g.out_h + 3) / 4) * ((g.out_w + 3) / 4);
  if (100 * x > kInt16 || 49 * w > kInt16 || tiles < kWinogradFourMinTiles) return 2;
  if (packed.filter_magnitude < 0) {
    packed.filter_magnitude = FilterMagnitude(weight, weight_zero_point, g);
  }
  return x * packed.filter_magnitude < (std::int64_t{1} << 25) ? 4 : 2;
}

// The transforms of one tile size: kTile outputs a side from windows of kWindow = kTile + 2.
template <int kTile>
struct TileForm;

template <>
struct TileForm<2> {
  static constexpr int kWindow = 4;
  // G' = 2 G.
  static constexpr std::int32_t kG[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
};

template <>
struct TileForm<4> {
  static constexpr int kWindow = 6;
  // Ga = diag(4, 6, 6, 24, 24, 1) G.
  static constexpr std::int32_t kG[6][3] = {{1, 0, 0}, {-1, -1, -1}, {-1, 1, -1},
                                            {1, 2, 4}, {1, -2, 4},   {0, 0, 1}};
};

// K[xi][t], the coefficient of filter tap t = 3 kh + kw in the transformed filter's entry
// [r][s], xi = kWindow r + s.
template <int kTile>
auto WinogradFilterCoefficients() {
  constexpr int kWindow = TileForm<kTile>::kWindow;
  std::array<std::array<std::int32_t, 9>, kWindow * kWindow> k{};
  for (int r = 0; r < kWindow; ++r) {
    for (int s = 0; s < kWindow; ++s) {
      for (int kh = 0; kh < 3; ++kh) {
        for (int kw = 0; kw < 3; ++kw) {
          k[r * kWindow + s][kh * 3 + kw] = TileForm<kTile>::kG[r][kh] * TileForm<kTile>::kG[s][kw];
        }
      }
    }
  }
  return k;
}

// to[c] += from[c] << shift (or -= where not `add`) for c < count; apart, so that the compiler
// knows the rows do not overlap and vectorises the loop.
void AddShifted(std::int32_t* __restrict to, const std::int32_t* __restrict from, int shift,
                bool add, std::int64_t count) {
  if (add) {
    for (std::int64_t c = 0; c < count; ++c) to[c] += from[c] << shift;
  } else {
    for (std::int64_t c = 0; c < count; ++c) to[c] -= from[c] << shift;
  }
}

// to[(q * block + l) * 2 + d] = v[l * channels + 2 q + d] for l < lanes and 2 q + d < channels:
// a block's values channel pair by channel pair, lane by lane.
void WriteLanes(const std::int32_t* __restrict v, std::int64_t lanes, std::int64_t channels,
                std::int64_t block, std::int16_t* __restrict to) {
  for (std::int64_t c = 0; c < channels; ++c) {
    std::int16_t* pair = to + (c / 2) * block * 2 + c % 2;
    for (std::int64_t l = 0; l < lanes; ++l) {
      pair[l * 2] = static_cast<std::int16_t>(v[l * channels + c]);
    }
  }
}

// G' g G'^T of every filter of centred weights, written straight into the 16-bit kernel's block
// layout of the kWindow^2 1x1 convolutions of each group ([group][xi][block][step][lane][2], 0
// past the output and input channels), which `packed` must hold zeroed. A block of output
// channels at a time: its filters' taps gathered channel by channel, each transformed value a sum
// over the taps the compiler vectorises over the channels, then written out in the layout's
// order.
template <int kTile>
void PackWinogradFilters(const std::int8_t* weight, int weight_zero_point, const Geometry& g,
                         std::int64_t block, std::int64_t channels, std::int16_t* packed) {
  constexpr int kPlanes = TileForm<kTile>::kWindow * TileForm<kTile>::kWindow;
  const std::int64_t oc = g.per_group_out;
  const std::int64_t c_count = g.per_group;
  const std::int64_t blocks = (oc + block - 1) / block;
  const std::int64_t pairs = channels / 2;
  const std::int64_t block_weights = pairs * block * 2;
  const auto k = WinogradFilterCoefficients<kTile>();
  const int team = threads::PoolTeamFor(g.groups * oc * c_count * kPlanes, kParallelWalkThreshold);
  threads::ForEachItem(g.groups * blocks, team, [&](std::int64_t item) {
    const std::int64_t grp = item / blocks;
    const std::int64_t b = item % blocks;
    const std::int64_t lanes = std::min(block, oc - b * block);
    // taps[l][t][c] and v[l][c] of the block's lanes.
    std::vector<std::int32_t> taps(static_cast<std::size_t>(lanes * 9 * c_count));
    std::vector<std::int32_t> v(static_cast<std::size_t>(lanes * c_count));
    for (std::int64_t l = 0; l < lanes; ++l) {
      const std::int8_t* f = weight + (grp * oc + b * block + l) * c_count * 9;
      std::int32_t* to = taps.data() + l * 9 * c_count;
      for (std::int64_t c = 0; c < c_count; ++c) {
        for (int t = 0; t < 9; ++t)
          to[t * c_count + c] = std::int32_t{f[c * 9 + t]} - weight_zero_point;
      }
    }
    for (int xi = 0; xi < kPlanes; ++xi) {
      std::fill(v.begin(), v.end(), 0);
      for (std::int64_t l = 0; l < lanes; ++l) {
        std::int32_t* sum = v.data() + l * c_count;
        for (int t = 0; t < 9; ++t) {
          const std::int32_t coefficient =
              k[static_cast<std::size_t>(xi)][static_cast<std::size_t>(t)];
          if (coefficient == 0) continue;
          // The coefficients are powers of two with either sign: shifts, which vectorise
          // without the 32-bit products the baseline instruction set lacks.
          const int shift = std::countr_zero(static_cast<unsigned>(std::abs(coefficient)));
          AddShifted(sum, taps.data() + (l * 9 + t) * c_count, shift, coefficient > 0, c_count);
        }
      }
      WriteLanes(v.data(), lanes, c_count, block,
                 packed + ((grp * kPlanes + xi) * blocks + b) * block_weights);
    }
  });
}

// B^T's four rows applied to four rows of `count` values each (d0 to d3, lane by lane): the
// transform's step down the columns or along the rows of a window. Apart, so that the compiler
// knows the rows do not overlap and vectorises the loop.
void TransformFour(const std::int16_t* __restrict d0, const std::int16_t* __restrict d1,
                   const std::int16_t* __restrict d2, const std::int16_t* __restrict d3,
                   std::int16_t* __restrict t0, std::int16_t* __restrict t1,
                   std::int16_t* __restrict t2, std::int16_t* __restrict t3, std::int64_t count) {
  for (std::int64_t c = 0; c < count; ++c) {
    t0[c] = static_cast<std::int16_t>(d0[c] - d2[c]);
    t1[c] = static_cast<std::int16_t>(d1[c] + d2[c]);
    t2[c] = static_cast<std::int16_t>(d2[c] - d1[c]);
    t3[c] = static_cast<std::int16_t>(d1[c] - d3[c]);
  }
}

// The four outputs of every tile of one output channel, A^T m A with
// A^T = {{1, 1, 1, 0}, {0, 1, -1, -1}}: y[(2 i + k) tiles + t] is output row i and column k of
// tile t, from m[4 r + s] the tile's entry of product plane 4 r + s, the planes `plane_stride`
// values apart from `m` on, a tile a value. Down each row of m first, then across the rows: the
// sums wrap modulo 2^32, so their order does not change them. One loop over the plane's tiles,
// which the compiler vectorises however narrow the rows of tiles are.
void TileOutputs(const std::uint32_t* __restrict m, std::int64_t plane_stride, std::int64_t tiles,
                 std::uint32_t* __restrict y) {
  for (std::int64_t t = 0; t < tiles; ++t) {
    std::uint32_t c[4][2];
    for (int r = 0; r < 4; ++r) {
      const std::uint32_t* row = m + 4 * r * plane_stride + t;
      const std::uint32_t v0 = row[0];
      const std::uint32_t v1 = row[plane_stride];
      const std::uint32_t v2 = row[2 * plane_stride];
      const std::uint32_t v3 = row[3 * plane_stride];
      c[r][0] = v0 + v1 + v2;
      c[r][1] = v1 - v2 - v3;
    }
    for (int k = 0; k < 2; ++k) {
      y[k * tiles + t] = c[0][k] + c[1][k] + c[2][k];
      y[(2 + k) * tiles + t] = c[1][k] - c[2][k] - c[3][k];
    }
  }
}

// One output row from its tiles' outputs of that row, `even` and `odd` column by column
// (TileOutputs), each four-fold sum divided back; the last tile of an odd row fills one column.
void TileRow(const std::uint32_t* __restrict even, const std::uint32_t* __restrict odd,
             std::int64_t out_w, std::int32_t* __restrict row) {
  const std::int64_t whole = out_w / 2;
  for (std::int64_t tx = 0; tx < whole; ++tx) {
    row[2 * tx] = static_cast<std::int32_t>(even[tx]) >> 2;
    row[2 * tx + 1] = static_cast<std::int32_t>(odd[tx]) >> 2;
  }
  if (2 * whole < out_w) row[2 * whole] = static_cast<std::int32_t>(even[whole]) >> 2;
}

template <typename T, int kTile>
void RunWinograd(std::int32_t* output, const T* input, const std::int8_t* weight, const Geometry& g,
                 const ir::Padding& padding, int input_zero_point, int weight_zero_point,
                 cpu::Isa isa, PackedConvWeights& packed) {
  constexpr int kWindow = TileForm<kTile>::kWindow;
  constexpr int kPlanes = kWindow * kWindow;
  const Form form = FormOf(isa);
  // The products' geometry: per group of the convolution, kPlanes groups of 1x1 convolutions
  // over a row of tiles.
  const std::int64_t tiles_h = (g.out_h + kTile - 1) / kTile;
  const std::int64_t tiles_w = (g.out_w + kTile - 1) / kTile;
  const std::int64_t tiles = tiles_h * tiles_w;
  const std::int64_t channels = (g.per_group + 1) / 2 * 2;
  Geometry products{};
  products.batches = 1;
  products.in_c = kPlanes * g.per_group;
  products.in_h = 1;
  products.in_w = tiles;
  products.per_group = g.per_group;
  products.kernel_h = 1;
  products.kernel_w = 1;
  products.groups = kPlanes;
  products.per_group_out = g.per_group_out;
  products.out_h = 1;
  products.out_w = tiles;
  const int vectors = VectorsFor(products, form);
  const std::int64_t block = std::int64_t{vectors} * form.lanes;
  const std::int64_t blocks = (g.per_group_out + block - 1) / block;
  const std::int64_t group_weights = kPlanes * blocks * (channels / 2) * block * 2;
  if (packed.winograd.empty() || packed.winograd_tile != kTile) {
    packed.winograd.assign(static_cast<std::size_t>(g.groups * group_weights), 0);
    PackWinogradFilters<kTile>(weight, weight_zero_point, g, block, channels,
                               packed.winograd.data());
    packed.winograd_tile = kTile;
  }

  // Rows and columns for whole tiles: those past the outputs read zeros and are not stored. Each
  // row of tiles centres the kWindow rows it reads itself, in the same loop as its transform: the
  // rows two rows of tiles share are centred twice, about what the pass over a buffer of the whole
  // input cost that this saves, and the convolution has one loop fewer.
  const std::int64_t rows = kTile * tiles_h + 2;
  const std::int64_t columns = kTile * tiles_w + 2;
  const CentredRows<T> centring(input, g, padding, input_zero_point, rows, columns, channels, isa);
  const std::int64_t row_values = centring.RowValues();
  // The transformed planes an odd number of tiles apart: a plane's size a multiple of 4 KiB
  // would put the rows a tile writes or reads in the same cache sets.
  const std::int64_t plane_tiles = tiles | 1;
  const auto transformed_size = static_cast<std::size_t>(kPlanes * plane_tiles * channels);
  const std::unique_ptr<std::int16_t[]> transformed =
      UnfilledBuffer<std::int16_t>(transformed_size);
  const auto product_size = static_cast<std::size_t>(kPlanes * g.per_group_out * tiles);
  const std::unique_ptr<std::int32_t[]> sums = UnfilledBuffer<std::int32_t>(product_size);

  conv_kernel::Job job;
  job.batches = 1;
  job.groups = kPlanes;
  job.kernel_h = 1;
  job.kernel_w = 1;
  job.out_c = kPlanes * g.per_group_out;
  job.out_h = 1;
  job.out_w = tiles;
  job.per_group_out = g.per_group_out;
  job.blocks = blocks;
  job.vectors = vectors;
  job.channels = channels;
  job.spacing = channels;
  job.rows = 1;
  job.columns = plane_tiles;
  job.input = transformed.get();
  job.output = sums.get();
  job.team =
      threads::PoolTeamFor(kPlanes * g.per_group_out * tiles * channels, kParallelWalkThreshold);
  const int copy_team = CopyTeam(transformed_size);
  const std::int64_t out_c = g.groups * g.per_group_out;
  const std::int64_t plane = g.out_h * g.out_w;
  // The 4x4 tiles' transforms in the widest form the processor runs.
  const bool wide = isa >= cpu::Isa::kAvx2;
  const auto input_tiles =
      wide ? conv_kernel::InputTilesFourAvx2 : conv_kernel::InputTilesFourGeneric;
  const auto output_tiles =
      wide ? conv_kernel::OutputTilesFourAvx2 : conv_kernel::OutputTilesFourGeneric;
  for (std::int64_t n = 0; n < g.batches; ++n) {
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
      // The first buffer row of this plane.
      const std::int64_t plane_row = (n * g.groups + grp) * rows;
      std::int16_t* u = transformed.get();
      const auto* m = reinterpret_cast<const std::uint32_t*>(sums.get());
      std::int32_t* out = output + (n * out_c + grp * g.per_group_out) * plane;
      const std::int64_t per_group_out = g.per_group_out;
      if constexpr (kTile == 4) {
        conv_kernel::FourTilesJob four;
        four.transformed = u;
        four.sums = m;
        four.output = out;
        four.columns = columns;
        four.channels = channels;
        four.tiles_w = tiles_w;
        four.tiles = tiles;
        four.plane_tiles = plane_tiles;
        four.plane_stride = per_group_out * tiles;
        four.out_h = g.out_h;
        four.out_w = g.out_w;
        threads::ForEachItem(tiles_h, copy_team, [&](std::int64_t ty) {
          // Scratch each call writes before it reads: not filled first.
          const auto scratch = UnfilledBuffer<std::int16_t>(
              static_cast<std::size_t>(kWindow * row_values + kPlanes * channels));
          for (std::int64_t k = 0; k < kWindow; ++k) {
            centring.Row(plane_row + kTile * ty + k, scratch.get() + k * row_values);
          }
          conv_kernel::FourTilesJob rows_of_tiles = four;
          rows_of_tiles.input = scratch.get();
          rows_of_tiles.input_row = kTile * ty;
          input_tiles(rows_of_tiles, ty, scratch.get() + kWindow * row_values);
        });
        job.weights = packed.winograd.data() + grp * group_weights;
        RunSixteenBits(job, isa);
        threads::ForEachItem(per_group_out, copy_team, [&four, output_tiles](std::int64_t o) {
          const auto y = UnfilledBuffer<std::uint32_t>(static_cast<std::size_t>(16 * four.tiles));
          output_tiles(four, o, y.get());
        });
        continue;
      }
      // B^T d B of every tile: down the window's columns, then along its rows, each step a
      // loop over the channels that the compiler vectorises.
      threads::ForEachItem(tiles_h, copy_team, [=, &centring](std::int64_t ty) {
        std::vector<std::int16_t> across(static_cast<std::size_t>(16 * channels));
        const auto d = UnfilledBuffer<std::int16_t>(static_cast<std::size_t>(kWindow * row_values));
        for (std::int64_t k = 0; k < kWindow; ++k) {
          centring.Row(plane_row + kTile * ty + k, d.get() + k * row_values);
        }
        for (std::int64_t tx = 0; tx < tiles_w; ++tx) {
          const std::int16_t* at = d.get() + 2 * tx * channels;
          const std::int64_t tile = ty * tiles_w + tx;
          for (int col = 0; col < 4; ++col) {
            const std::int16_t* d0 = at + col * channels;
            std::int16_t* t = across.data() + col * channels;
            TransformFour(d0, d0 + columns * channels, d0 + 2 * columns * channels,
                          d0 + 3 * columns * channels, t, t + 4 * channels, t + 8 * channels,
                          t + 12 * channels, channels);
          }
          for (int row = 0; row < 4; ++row) {
            const std::int16_t* e0 = across.data() + row * 4 * channels;
            std::int16_t* u0 = u + (row * 4 * plane_tiles + tile) * channels;
            const std::int64_t step = plane_tiles * channels;
            TransformFour(e0, e0 + channels, e0 + 2 * channels, e0 + 3 * channels, u0, u0 + step,
                          u0 + 2 * step, u0 + 3 * step, channels);
          }
        }
      });
      job.weights = packed.winograd.data() + grp * group_weights;
      RunSixteenBits(job, isa);
      // A^T m A of every tile and output channel: its four outputs tile by tile, then written
      // out row by row.
      const std::int64_t out_h = g.out_h;
      const std::int64_t out_w = g.out_w;
      threads::ForEachItem(per_group_out, copy_team, [=](std::int64_t o) {
        std::vector<std::uint32_t> y(static_cast<std::size_t>(4 * tiles));
        TileOutputs(m + o * tiles, per_group_out * tiles, tiles, y.data());
        for (std::int64_t oh = 0; oh < out_h; ++oh) {
          const std::uint32_t* even = y.data() + (oh % 2) * 2 * tiles + oh / 2 * tiles_w;
          TileRow(even, even + tiles, out_w, out + (o * out_h + oh) * out_w);
        }
      });
    }
  }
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
    packed.blocks.clear();
    packed.winograd.clear();
    packed.winograd_tile = 0;
    packed.filter_magnitude = -1;
    packed.byte_blocks.clear();
    packed.filter_sums.clear();
    packed.bytes_fit = isa == cpu::Isa::kAvx2 && WeightsFitBytes(weight, g, weight_zero_point);
    packed.Record(weight, weight_zero_point, isa);
  }
  // A 1x1 convolution makes one product per buffer value and output channel: building its byte
  // buffer and looking for residuals cost what the bytes save (bench_quantized_conv
  // ExactBytesOverSixteenBits: 1.03-1.13 on ResNet-18's 1x1 shapes, 0.75-0.89 on the others).
  // From 128 input channels on the tiles beat the bytes as well (ResNet-18's 3x3/128 layer:
  // 1.11 against 1.29 ms); on 64 the bytes beat the 2x2 tiles but not the 4x4 ones (ResNet-18
  // int8 on InterpreterHw: 22.9 against 24.5 ms with the bytes on its 64-channel 3x3 layers).
  const bool tiles = WinogradApplies<T>(g, dilations, strides, input_zero_point, weight_zero_point);
  const int tile =
      tiles ? WinogradTile<T>(g, input_zero_point, weight_zero_point, weight, packed) : 0;
  if (packed.bytes_fit && g.kernel_h * g.kernel_w > 1 && tile != 4 &&
      !(tiles && g.per_group >= kWinogradOverBytesChannels) &&
      RunBytes(output, input, weight, g, dilations, padding, strides, input_zero_point,
               weight_zero_point, packed)) {
    return;
  }
  if (tile == 4) {
    RunWinograd<T, 4>(output, input, weight, g, padding, input_zero_point, weight_zero_point, isa,
                      packed);
    return;
  }
  if (tiles) {
    RunWinograd<T, 2>(output, input, weight, g, padding, input_zero_point, weight_zero_point, isa,
                      packed);
    return;
  }
  if (packed.blocks.empty()) {
    PackBlocks(weight, weight_zero_point, g, block, 2, channels / 2, packed.blocks);
  }

  conv_kernel::Job job = WalkJob(g, strides, dilations, block, vectors, channels);

  const std::unique_ptr<std::int16_t[]> buffer =
      CentredInput(input, g, padding, input_zero_point, job.rows, job.columns, channels, isa);
  const std::int16_t* centred = buffer.get();

  job.input = centred;
  job.weights = packed.blocks.data();
  job.output = output;
  const std::int64_t macs =
      g.batches * job.out_c * g.out_h * g.out_w * channels * g.kernel_h * g.kernel_w;
  job.team = threads::PoolTeamFor(macs, kParallelWalkThreshold);
  RunSixteenBits(job, isa);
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
  FillWindowWalk(job, g, strides, dilations);
  job.channels = g.groups;
  job.rows = (g.out_h - 1) * strides.h + (g.kernel_h - 1) * dilations.h + 1;
  job.columns = (g.out_w - 1) * strides.w + (g.kernel_w - 1) * dilations.w + 1;
  const auto buffer_size = static_cast<std::size_t>(g.batches * g.groups * job.rows * job.columns);
  const std::unique_ptr<std::int16_t[]> buffer = UnfilledBuffer<std::int16_t>(buffer_size);
  const std::int64_t buffer_rows = g.batches * g.groups * job.rows;
  std::int16_t* centred = buffer.get();
  threads::ForEachItem(buffer_rows, CopyTeam(buffer_size), [&](std::int64_t br) {
    const std::int64_t r = br % job.rows;
    const std::int64_t c = (br / job.rows) % g.groups;
    const std::int64_t n = br / (job.rows * g.groups);
    const std::int64_t ih = r - padding.t;
    std::int16_t* dst = centred + br * job.columns;
    if (ih < 0 || ih >= g.in_h) {
      std::fill(dst, dst + job.columns, std::int16_t{0});
      return;
    }
    const T* src = input + ((n * g.in_c + c) * g.in_h + ih) * g.in_w;
    const std::int64_t first = std::max<std::int64_t>(padding.l, 0);
    const std::int64_t last = std::min<std::int64_t>(job.columns, g.in_w + padding.l);
    FillBorder(dst, job.columns, std::int64_t{1}, std::int64_t{1}, first, last, std::int16_t{0});
    for (std::int64_t col = first; col < last; ++col) {
      dst[col] = static_cast<std::int16_t>(std::int32_t{src[col - padding.l]} - input_zero_point);
    }
  });
  job.input = centred;
  job.weights = packed.depthwise.data();
  job.output = output;
  job.team =
      threads::PoolTeamFor(g.batches * g.groups * g.out_h * g.out_w * taps, kParallelWalkThreshold);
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
