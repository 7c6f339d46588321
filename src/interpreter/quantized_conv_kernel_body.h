// The exact integer convolution's loops, written once over a vector form `Ops` and included by
// each instruction set's translation unit inside its own unnamed namespace (after <cstdint>,
// <cstring> and quantized_conv_kernel_internal.h). `Ops` provides:
//   kLanes, kPixels; Reg; Zero(); Load(const int16_t*) of 2 * kLanes values; Broadcast(const
//   int16_t*) of one pair into every lane; MulAddPairs(w, x), lane l = w[2l] x[0] + w[2l+1] x[1]
//   modulo 2^32; Add(a, b) modulo 2^32; Store(int32_t*, Reg).
// Every output is computed by one thread in a fixed order, so results do not depend on the team.
// Rows are handed out one at a time (threads::ForEachItem): a thread the machine holds back
// delays only the row it holds, and one that has not started is not waited for.

// One tile: kVecs * kLanes output channels of block `block` by Ops::kPixels output pixels from
// (oh, ow0), summed over the kernel taps and channel pairs.
template <int kVecs>
inline void Tile(const Job& j, std::int64_t n, std::int64_t g, std::int64_t block, std::int64_t oh,
                 std::int64_t ow0) {
  using Reg = typename Ops::Reg;
  constexpr int kLanes = Ops::kLanes;
  constexpr int kPixels = Ops::kPixels;
  constexpr int kBlock = kVecs * kLanes;
  // The accumulators live in registers only when every loop over them is unrolled.
  Reg acc[kVecs][kPixels];
#pragma GCC unroll 8
  for (int v = 0; v < kVecs; ++v) {
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) acc[v][p] = Ops::Zero();
  }
  const std::int64_t pairs = j.channels / 2;
  const std::int16_t* plane = j.input + (n * j.groups + g) * j.rows * j.columns * j.channels;
  const std::int16_t* filters =
      j.weights + (g * j.blocks + block) * j.kernel_h * j.kernel_w * pairs * kBlock * 2;
  const std::int64_t pixel_step = j.stride_w * j.channels;
  for (std::int64_t kh = 0; kh < j.kernel_h; ++kh) {
    const std::int16_t* row =
        plane + ((oh * j.stride_h + kh * j.dilation_h) * j.columns + ow0 * j.stride_w) * j.channels;
    for (std::int64_t kw = 0; kw < j.kernel_w; ++kw) {
      const std::int16_t* x = row + kw * j.dilation_w * j.channels;
      const std::int16_t* w = filters + (kh * j.kernel_w + kw) * pairs * kBlock * 2;
      for (std::int64_t q = 0; q < pairs; ++q, x += 2, w += kBlock * 2) {
        Reg wv[kVecs];
#pragma GCC unroll 8
        for (int v = 0; v < kVecs; ++v) wv[v] = Ops::Load(w + v * kLanes * 2);
#pragma GCC unroll 8
        for (int p = 0; p < kPixels; ++p) {
          const Reg b = Ops::Broadcast(x + p * pixel_step);
#pragma GCC unroll 8
          for (int v = 0; v < kVecs; ++v) {
            acc[v][p] = Ops::Add(acc[v][p], Ops::MulAddPairs(wv[v], b));
          }
        }
      }
    }
  }
  alignas(64) std::int32_t lanes[kBlock];
  const std::int64_t plane_size = j.out_h * j.out_w;
  const std::int64_t first = block * kBlock;
  const std::int64_t count = j.per_group_out - first < kBlock ? j.per_group_out - first : kBlock;
  std::int32_t* out =
      j.output + ((n * j.out_c + g * j.per_group_out + first) * j.out_h + oh) * j.out_w;
#pragma GCC unroll 8
  for (int p = 0; p < kPixels; ++p) {
    if (ow0 + p >= j.out_w) break;
#pragma GCC unroll 8
    for (int v = 0; v < kVecs; ++v) Ops::Store(lanes + v * kLanes, acc[v][p]);
    for (std::int64_t l = 0; l < count; ++l) out[l * plane_size + ow0 + p] = lanes[l];
  }
}

template <int kVecs>
void RunRows(const Job& j) {
  const std::int64_t rows = j.batches * j.groups * j.blocks * j.out_h;
  threads::ForEachItem(rows, j.team, [&j](std::int64_t t) {
    const std::int64_t oh = t % j.out_h;
    const std::int64_t block = (t / j.out_h) % j.blocks;
    const std::int64_t g = (t / (j.out_h * j.blocks)) % j.groups;
    const std::int64_t n = t / (j.out_h * j.blocks * j.groups);
    for (std::int64_t ow0 = 0; ow0 < j.out_w; ow0 += Ops::kPixels)
      Tile<kVecs>(j, n, g, block, oh, ow0);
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
