// The exact integer convolution's loops, written once over a vector form `Ops` and included by
// each instruction set's translation unit inside its own unnamed namespace (after <cstdint>,
// <cstring> and quantized_conv_kernel_internal.h). `Ops` provides:
//   kLanes, kPixels; kDepth, the input channels one step sums per lane; Input and Weight, the
//   element types of the input buffer and of the packed weights, and InputOf(job) and
//   WeightsOf(job), where the job holds them; Reg; Zero(); Load(const Weight*) of kDepth * kLanes
//   values; Broadcast(const Input*) of one step's kDepth values into every lane; MulAddPairs(w, x),
//   lane l = the sum over d < kDepth of w[kDepth l + d] x[d] modulo 2^32; Add(a, b) modulo 2^32;
//   Store(int32_t*, Reg); and optionally Transpose8x8 (see TransposesEights).
// Every output is computed by one thread in a fixed order, so results do not depend on the team.
// Rows are handed out one at a time (threads::ForEachItem): a thread the machine holds back
// delays only the row it holds, and one that has not started is not waited for.

// Tiles of one work item, and pair steps of one pass over them: the weights of a pass (at most
// 16 KiB) stay in the first-level cache while every tile of the item uses them.
constexpr int kSpanTiles = 16;
constexpr int kPassBytes = 16384;

// Adds `rows` runs of `steps` steps to a tile's accumulators: kVecs * kLanes output channels from
// weights `w`, whose runs follow one another, by Ops::kPixels pixels whose steps' channels start
// at x[p] in the first run and `row_stride` values further in each next one. The accumulators
// stay in registers from the first run to the last.
template <int kVecs>
inline void Steps(typename Ops::Reg (&sums)[kVecs][Ops::kPixels],
                  const typename Ops::Input* const* x, const typename Ops::Weight* w,
                  std::int64_t steps, std::int64_t rows = 1, std::int64_t row_stride = 0) {
  using Reg = typename Ops::Reg;
  constexpr int kLanes = Ops::kLanes;
  constexpr int kPixels = Ops::kPixels;
  constexpr int kBlock = kVecs * kLanes;
  constexpr int kDepth = Ops::kDepth;
  // The accumulators live in registers only when every loop over them is unrolled.
  Reg acc[kVecs][kPixels];
#pragma GCC unroll 8
  for (int v = 0; v < kVecs; ++v) {
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) acc[v][p] = sums[v][p];
  }
  const typename Ops::Input* xp[kPixels];
#pragma GCC unroll 8
  for (int p = 0; p < kPixels; ++p) xp[p] = x[p];
  for (std::int64_t r = 0; r < rows; ++r) {
#pragma GCC unroll 2
    for (std::int64_t q = 0; q < steps; ++q, w += kBlock * kDepth) {
      Reg wv[kVecs];
#pragma GCC unroll 8
      for (int v = 0; v < kVecs; ++v) wv[v] = Ops::Load(w + v * kLanes * kDepth);
#pragma GCC unroll 8
      for (int p = 0; p < kPixels; ++p) {
        const Reg b = Ops::Broadcast(xp[p] + kDepth * q);
#pragma GCC unroll 8
        for (int v = 0; v < kVecs; ++v) {
          acc[v][p] = Ops::Add(acc[v][p], Ops::MulAddPairs(wv[v], b));
        }
      }
    }
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) xp[p] += row_stride;
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVecs; ++v) {
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) sums[v][p] = acc[v][p];
  }
}

// Whether the form adds the residual products of a byte form job (Job::residual_begin):
// O::AddResidual(sums, w, shift, value), sums[l] += value * (the low byte of
// (w[4 l] to w[4 l + 3] as a 32-bit word) << shift, sign-extended) modulo 2^32 for l < kLanes.
template <typename O>
concept AddsResiduals = requires(std::int32_t* sums, const typename O::Weight* w) {
  O::AddResidual(sums, w, 0, 0u);
};

// Adds to staged[i * kVecs * kLanes + l], for i < pixels and l < kVecs * kLanes, the residual
// products of entries begin[i] to begin[i + 1] - 1 with the block's weights `filters`, where
// the form adds them; nothing otherwise.
template <typename O, int kVecs>
inline void AddResiduals(const std::int64_t* begin, const ResidualEntry* entries,
                         const typename O::Weight* filters, std::int64_t pixels,
                         std::int32_t* staged) {
  if constexpr (AddsResiduals<O>) {
    for (std::int64_t i = 0; i < pixels; ++i) {
      for (std::int64_t e = begin[i]; e < begin[i + 1]; ++e) {
        const ResidualEntry& r = entries[e];
        for (int v = 0; v < kVecs; ++v) {
          O::AddResidual(staged + (i * kVecs + v) * O::kLanes,
                         filters + r.offset + v * O::kLanes * O::kDepth, r.shift, r.value);
        }
      }
    }
  }
}

// Whether the form turns eight channels by eight pixels round in registers:
// O::Transpose8x8(src, src_stride, dst, dst_stride), dst[l dst_stride + i] = src[i src_stride + l]
// for i, l < 8.
template <typename O>
concept TransposesEights = requires(const std::int32_t* src, std::int32_t* dst,
                                    std::int64_t stride) {
  O::Transpose8x8(src, stride, dst, stride);
};

// dst[l dst_stride + i] = src[i src_stride + l] for i < pixels and l < channels, both multiples
// of 8, where the form turns eights round; nothing otherwise.
template <typename O>
inline void TransposeEights(const std::int32_t* src, std::int64_t src_stride, std::int64_t pixels,
                            std::int64_t channels, std::int32_t* dst, std::int64_t dst_stride) {
  if constexpr (TransposesEights<O>) {
    for (std::int64_t l = 0; l < channels; l += 8) {
      for (std::int64_t i = 0; i < pixels; i += 8) {
        O::Transpose8x8(src + i * src_stride + l, src_stride, dst + l * dst_stride + i, dst_stride);
      }
    }
  }
}

// `tiles` tiles of kVecs * kLanes output channels of block `block` by Ops::kPixels consecutive
// output pixels of the plane each, the first from `first_pixel` on, summed over the kernel taps
// and channel steps. A tile runs on into the next output rows, so narrow planes waste no lanes;
// its pixels past the plane repeat the last one and are not stored.
template <int kVecs>
inline void Span(const Job& j, std::int64_t n, std::int64_t g, std::int64_t block,
                 std::int64_t first_pixel, int tiles) {
  using Reg = typename Ops::Reg;
  constexpr int kLanes = Ops::kLanes;
  constexpr int kPixels = Ops::kPixels;
  constexpr int kBlock = kVecs * kLanes;
  constexpr int kDepth = Ops::kDepth;
  constexpr std::int64_t kPass =
      kPassBytes / (kBlock * kDepth * static_cast<int>(sizeof(typename Ops::Weight)));
  Reg sums[kSpanTiles][kVecs][kPixels];
  std::int64_t offset[kSpanTiles][kPixels];
  const std::int64_t plane_size = j.out_h * j.out_w;
  for (int t = 0; t < tiles; ++t) {
    for (int v = 0; v < kVecs; ++v) {
      for (int p = 0; p < kPixels; ++p) sums[t][v][p] = Ops::Zero();
    }
  }
  // The pixels' rows and columns follow one another: one division for the span.
  std::int64_t oh = first_pixel / j.out_w;
  std::int64_t ow = first_pixel % j.out_w;
  for (int t = 0; t < tiles; ++t) {
    for (int p = 0; p < kPixels; ++p) {
      offset[t][p] = (oh * j.stride_h * j.columns + ow * j.stride_w) * j.spacing;
      if (first_pixel + t * kPixels + p + 1 >= plane_size) continue;  // repeat the last pixel
      if (++ow == j.out_w) {
        ow = 0;
        ++oh;
      }
    }
  }
  const std::int64_t pairs = j.channels / kDepth;
  const typename Ops::Input* plane =
      Ops::InputOf(j) + (n * j.groups + g) * j.rows * j.columns * j.spacing;
  const typename Ops::Weight* filters = Ops::WeightsOf(j) + (g * j.blocks + block) * j.kernel_h *
                                                                j.kernel_w * pairs * kBlock *
                                                                kDepth;
  // The steps in the weights' order [kh][kw][step]. Without dilation the columns of a kernel row
  // lie side by side in the buffer, as their weights do: one run per kernel row.
  const bool joined = j.dilation_w == 1;
  const std::int64_t runs = joined ? 1 : j.kernel_w;
  const std::int64_t run_steps = joined ? j.kernel_w * pairs : pairs;
  const std::int64_t total = j.kernel_h * runs * run_steps;
  for (std::int64_t begin = 0; begin < total; begin += kPass) {
    const std::int64_t end = begin + kPass < total ? begin + kPass : total;
    const std::int64_t first_run = begin / run_steps;
    const std::int64_t first_q = begin % run_steps;
    for (int t = 0; t < tiles; ++t) {
      std::int64_t kh = first_run / runs;
      std::int64_t kw = first_run % runs;
      std::int64_t q = first_q;
      for (std::int64_t i = begin; i < end;) {
        const std::int64_t steps = run_steps - q < end - i ? run_steps - q : end - i;
        const typename Ops::Input* tap =
            plane + (kh * j.dilation_h * j.columns + kw * j.dilation_w) * j.spacing + kDepth * q;
        const typename Ops::Input* x[kPixels];
        for (int p = 0; p < kPixels; ++p) x[p] = tap + offset[t][p];
        // Whole kernel rows of a joined run lie a buffer row apart: one call takes as many as
        // the pass holds, so that short rows do not each load and store the accumulators.
        const std::int64_t rows = joined && q == 0 ? (end - i) / run_steps : 0;
        if (rows > 1) {
          Steps<kVecs>(sums[t], x, filters + i * kBlock * kDepth, run_steps, rows,
                       j.dilation_h * j.columns * j.spacing);
          i += rows * run_steps;
          kh += rows;
          continue;
        }
        Steps<kVecs>(sums[t], x, filters + i * kBlock * kDepth, steps);
        i += steps;
        q = 0;
        if (++kw == runs) {
          kw = 0;
          ++kh;
        }
      }
    }
  }
  // The span's sums pixel by pixel, then written channel by channel: each output channel's
  // pixels of the span lie side by side in its plane.
  alignas(64) std::int32_t staged[kSpanTiles * kPixels][kBlock];
  for (int t = 0; t < tiles; ++t) {
    for (int p = 0; p < kPixels; ++p) {
      for (int v = 0; v < kVecs; ++v)
        Ops::Store(staged[t * kPixels + p] + v * kLanes, sums[t][v][p]);
    }
  }
  const std::int64_t pixels =
      plane_size - first_pixel < tiles * kPixels ? plane_size - first_pixel : tiles * kPixels;
  const std::int64_t first = block * kBlock;
  const std::int64_t count = j.per_group_out - first < kBlock ? j.per_group_out - first : kBlock;
  std::int32_t* out =
      j.output + (n * j.out_c + g * j.per_group_out + first) * plane_size + first_pixel;
  if (j.bias != nullptr) {
    const std::int32_t* bias = j.bias + g * j.per_group_out + first;
    for (std::int64_t i = 0; i < pixels; ++i) {
      for (std::int64_t l = 0; l < count; ++l) {
        staged[i][l] = static_cast<std::int32_t>(static_cast<std::uint32_t>(staged[i][l]) +
                                                 static_cast<std::uint32_t>(bias[l]));
      }
    }
  }
  if (j.residual_begin != nullptr) {
    AddResiduals<Ops, kVecs>(j.residual_begin + (n * j.groups + g) * plane_size + first_pixel,
                             j.residual_entries, filters, pixels, &staged[0][0]);
  }
  // Eight channels by eight pixels at a time where the form turns them round in registers, the
  // rest one value at a time.
  const std::int64_t whole_channels = TransposesEights<Ops> ? count / 8 * 8 : 0;
  const std::int64_t whole_pixels = TransposesEights<Ops> ? pixels / 8 * 8 : 0;
  TransposeEights<Ops>(&staged[0][0], kBlock, whole_pixels, whole_channels, out, plane_size);
  for (std::int64_t l = 0; l < count; ++l) {
    std::int32_t* row = out + l * plane_size;
    for (std::int64_t i = l < whole_channels ? whole_pixels : 0; i < pixels; ++i) {
      row[i] = staged[i][l];
    }
  }
}

// Work items of kSpanTiles tiles each, the plane's pixels taken in order.
template <int kVecs>
void RunRows(const Job& j) {
  const std::int64_t plane_size = j.out_h * j.out_w;
  constexpr std::int64_t kSpan = std::int64_t{kSpanTiles} * Ops::kPixels;
  const std::int64_t spans = (plane_size + kSpan - 1) / kSpan;
  const std::int64_t items = j.batches * j.groups * j.blocks * spans;
  threads::ForEachItem(items, j.team, [&j, spans, plane_size](std::int64_t t) {
    const std::int64_t s = t % spans;
    const std::int64_t block = (t / spans) % j.blocks;
    const std::int64_t g = (t / (spans * j.blocks)) % j.groups;
    const std::int64_t n = t / (spans * j.blocks * j.groups);
    const std::int64_t rest = plane_size - s * kSpan;
    const int tiles =
        rest >= kSpan ? kSpanTiles : static_cast<int>((rest + Ops::kPixels - 1) / Ops::kPixels);
    Span<kVecs>(j, n, g, block, s * kSpan, tiles);
  });
}

// Depthwise: one channel plane at a time, a row of outputs summed tap by tap in 32-bit lanes the
// compiler vectorises.
inline void Depthwise(const DepthwiseJob& j) {
  const std::int64_t rows = j.batches * j.channels * j.out_h;
  threads::ForEachItem(rows, j.team, [&j](std::int64_t t) {
    const std::int64_t oh = t % j.out_h;
    const std::int64_t c = (t / j.out_h) % j.channels;
    const std::int64_t plane = t / j.out_h;
    const std::int16_t* x = j.input + plane * j.rows * j.columns;
    const std::int32_t* w = j.weights + c * j.kernel_h * j.kernel_w;
    std::uint32_t* out = reinterpret_cast<std::uint32_t*>(j.output) + t * j.out_w;
    for (std::int64_t ow = 0; ow < j.out_w; ++ow) out[ow] = 0;
    for (std::int64_t kh = 0; kh < j.kernel_h; ++kh) {
      const std::int16_t* row = x + (oh * j.stride_h + kh * j.dilation_h) * j.columns;
      for (std::int64_t kw = 0; kw < j.kernel_w; ++kw) {
        const std::uint32_t wv = static_cast<std::uint32_t>(w[kh * j.kernel_w + kw]);
        const std::int16_t* tap = row + kw * j.dilation_w;
        if (j.stride_w == 1) {
          for (std::int64_t ow = 0; ow < j.out_w; ++ow) {
            out[ow] += wv * static_cast<std::uint32_t>(std::int32_t{tap[ow]});
          }
        } else {
          for (std::int64_t ow = 0; ow < j.out_w; ++ow) {
            out[ow] += wv * static_cast<std::uint32_t>(std::int32_t{tap[ow * j.stride_w]});
          }
        }
      }
    }
  });
}

inline void RunJob(const Job& j) {
  if (j.vectors >= 4) {
    RunRows<4>(j);
  } else if (j.vectors == 2) {
    RunRows<2>(j);
  } else {
    RunRows<1>(j);
  }
}
