// Bit-exact bf16 kernels of the second-generation IP: convolutions, matrix products, max pooling
// and the reductions built on them. Products are summed in the MAC accumulator and partial sums
// in fp32 with the IP's adder, in exactly the IP's order; vector forms and scalar reference
// forms give the same patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16_math.h"
#include "ir/tensor.h"

namespace nyra::brain_float {

using ChannelBlocks = std::optional<std::vector<uint64_t>>;

// The decoded form of one convolution's weights, kept by a caller whose weights do not change
// from call to call (a network's constants). Conv2d and Conv2dReductionInterconnect given a
// cache read the weights from it when it holds those at the same address with the same shape,
// and otherwise decode them into it; the cache must not outlive a change of the values there.
class ConvWeightCache {
 public:
  ConvWeightCache();
  ~ConvWeightCache();
  ConvWeightCache(const ConvWeightCache&) = delete;
  ConvWeightCache& operator=(const ConvWeightCache&) = delete;

  struct Decoded;
  std::unique_ptr<Decoded> decoded;  // filled by the kernels
};

// The decoded input of Conv2dLaidOut, kept by a caller that makes many calls, so that a call
// allocates nothing once the storage has grown to its size.
class ConvInputScratch {
 public:
  ConvInputScratch();
  ~ConvInputScratch();
  ConvInputScratch(ConvInputScratch&&) noexcept;
  ConvInputScratch& operator=(ConvInputScratch&&) noexcept;

  struct Decoded;
  std::unique_ptr<Decoded> decoded;  // filled by the kernel
};

// NCHW input, OIHW weights, NCHW float output, which must be zero on entry (outputs whose
// kernel position (0, 0) falls in the padding only receive additions). Sums over channel
// blocks, then kernel rows, then kernel columns. Batch 1, groups 1.
void Conv2d(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
            const ir::Shape& weight_shape, const ir::Shape& out_shape,
            const ir::Dilations& dilations, const ir::Padding& pad, const ir::Strides& strides,
            int groups, const ChannelBlocks& channel_blocks = std::nullopt,
            ConvWeightCache* weight_cache = nullptr);

// As Conv2d with several MAC chains whose partial sums are combined in integer form through
// the reduction interconnect; sums over kernel rows, columns, then chain ends.
void Conv2dReductionInterconnect(float* out, const bf16* in, const bf16* weights,
                                 const ir::Shape& in_shape, const ir::Shape& weight_shape,
                                 const ir::Shape& out_shape, const ir::Dilations& dilations,
                                 const ir::Padding& pad, const ir::Strides& strides, int groups,
                                 const ChannelBlocks& reduction_splits = std::nullopt,
                                 const ChannelBlocks& channel_blocks = std::nullopt,
                                 ConvWeightCache* weight_cache = nullptr);

// Depthwise (weights O x 1 x KH x KW, O equal to the input channels), one product at a time;
// kernel taps spread by the dilations.
void DwConv2dSlow(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides);

// Depthwise with the kernel taps of a row grouped four at a time; the lanes of a group read
// input columns one horizontal dilation apart.
void DwConv2dFast(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides);

// Inputs of at most 4 channels, duplicated so that one MAC pass covers up to 8 kernel taps of
// a sub-kernel of the small-channel plan.
void Conv2dSmallCh(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                   const ir::Shape& weight_shape, const ir::Shape& out_shape,
                   const ir::Dilations& dilations, const ir::Padding& pad,
                   const ir::Strides& strides, int groups);

// Row-major matrices: out[r][j] is the dot product of input row r with weight row j, summed
// over 32-element blocks of the inner dimension. The padding is not used.
void MatMul(float* out, const bf16* in, const bf16* weights, int iR, int iC, int wR, int wC, int oR,
            int oC, const ir::Padding& pad, const ir::Strides& strides);

// As MatMul with the inner blocks spread over parallel MAC chains by `splits`.
void MatMulReductionInterconnect(float* out, const bf16* in, const bf16* weights, int iR, int iC,
                                 int wR, int wC, int oR, int oC,
                                 const std::vector<uint64_t>& splits, const ir::Padding& pad,
                                 const ir::Strides& strides);

// oN matrix products; an input or weight batch of 1 is broadcast.
void BatchMatMul(float* out, const bf16* in, const bf16* weights, int oN, int iN, int wN, int iR,
                 int iC, int wR, int wC, int oR, int oC, std::vector<uint64_t> splits,
                 const ir::Padding& pad, const ir::Strides& strides);

// The scalar reference forms of the kernels above, one MAC group and one fp32 addition at a
// time, with the same arguments, checks and results. The kernels above run the vector forms
// below where those take the case.
namespace reference {

void Conv2d(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
            const ir::Shape& weight_shape, const ir::Shape& out_shape,
            const ir::Dilations& dilations, const ir::Padding& pad, const ir::Strides& strides,
            int groups, const ChannelBlocks& channel_blocks = std::nullopt);
void Conv2dReductionInterconnect(float* out, const bf16* in, const bf16* weights,
                                 const ir::Shape& in_shape, const ir::Shape& weight_shape,
                                 const ir::Shape& out_shape, const ir::Dilations& dilations,
                                 const ir::Padding& pad, const ir::Strides& strides, int groups,
                                 const ChannelBlocks& reduction_splits = std::nullopt,
                                 const ChannelBlocks& channel_blocks = std::nullopt);
void DwConv2dSlow(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides);
void DwConv2dFast(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides);
void Conv2dSmallCh(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                   const ir::Shape& weight_shape, const ir::Shape& out_shape,
                   const ir::Dilations& dilations, const ir::Padding& pad,
                   const ir::Strides& strides, int groups);
void MatMul(float* out, const bf16* in, const bf16* weights, int iR, int iC, int wR, int wC, int oR,
            int oC, const ir::Padding& pad, const ir::Strides& strides);
void MatMulReductionInterconnect(float* out, const bf16* in, const bf16* weights, int iR, int iC,
                                 int wR, int wC, int oR, int oC,
                                 const std::vector<uint64_t>& splits, const ir::Padding& pad,
                                 const ir::Strides& strides);

}  // namespace reference

// The vector forms, on lanes of integer operations, for the instruction set `isa` (narrowed
// to what the processor runs). Each makes the reference form's fatal checks, then either writes
// the reference form's result bit for bit and returns true, or writes nothing and returns false
// for a case it leaves to the reference form: convolutions with fewer than 4 output channels,
// matrix products with a stride other than 1.
namespace fast {

bool Conv2d(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
            const ir::Shape& in_shape, const ir::Shape& weight_shape, const ir::Shape& out_shape,
            const ir::Dilations& dilations, const ir::Padding& pad, const ir::Strides& strides,
            int groups, const ChannelBlocks& channel_blocks = std::nullopt,
            ConvWeightCache* weight_cache = nullptr);
bool Conv2dReductionInterconnect(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                                 const ir::Shape& in_shape, const ir::Shape& weight_shape,
                                 const ir::Shape& out_shape, const ir::Dilations& dilations,
                                 const ir::Padding& pad, const ir::Strides& strides, int groups,
                                 const ChannelBlocks& reduction_splits = std::nullopt,
                                 const ChannelBlocks& channel_blocks = std::nullopt,
                                 ConvWeightCache* weight_cache = nullptr);
// Conv2d's vector form on raw patterns already laid out as the MAC array reads them, one
// block of `channels` (1 to 32) channels, no padding (every kernel position of every output lies
// inside the input): input [y][x][channel], weights [kh][kw][output channel][channel], out
// [output channel][oh][ow]. With `add_first` the first kernel position's value is added to what
// `out` holds instead of stored. False (nothing written) for fewer than 4 output channels.
// `weight_cache` as for Conv2d, the weights' address being `weights_khkwoc`; the input is
// decoded into `input_scratch` when given.
bool Conv2dLaidOut(cpu::Isa isa, float* out, const uint16_t* in_hwc, const uint16_t* weights_khkwoc,
                   int channels, int height, int width, int out_channels, int kernel_h,
                   int kernel_w, int out_h, int out_w, const ir::Strides& strides, bool add_first,
                   ConvWeightCache* weight_cache = nullptr,
                   ConvInputScratch* input_scratch = nullptr);
// Conv2dLaidOut over a window of which the laid-out input, `height` x `width` positions, is the
// part from row pad_t and column pad_l on: kernel positions outside it are left out. Outputs
// whose first kernel position lies outside take only additions onto what `out` holds, and an
// output of which no kernel position lies inside keeps it.
bool Conv2dLaidOutPadded(cpu::Isa isa, float* out, const uint16_t* in_hwc,
                         const uint16_t* weights_khkwoc, int channels, int height, int width,
                         int out_channels, int kernel_h, int kernel_w, int out_h, int out_w,
                         const ir::Strides& strides, int pad_t, int pad_l, bool add_first,
                         ConvWeightCache* weight_cache = nullptr,
                         ConvInputScratch* input_scratch = nullptr);
bool DwConv2dSlow(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                  const ir::Shape& in_shape, const ir::Shape& weight_shape,
                  const ir::Shape& out_shape, const ir::Dilations& dilations,
                  const ir::Padding& pad, const ir::Strides& strides);
bool DwConv2dFast(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                  const ir::Shape& in_shape, const ir::Shape& weight_shape,
                  const ir::Shape& out_shape, const ir::Dilations& dilations,
                  const ir::Padding& pad, const ir::Strides& strides);
bool Conv2dSmallCh(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                   const ir::Shape& in_shape, const ir::Shape& weight_shape,
                   const ir::Shape& out_shape, const ir::Dilations& dilations,
                   const ir::Padding& pad, const ir::Strides& strides, int groups);
bool MatMul(cpu::Isa isa, float* out, const bf16* in, const bf16* weights, int iR, int iC, int wR,
            int wC, int oR, int oC, const ir::Padding& pad, const ir::Strides& strides);
bool MatMulReductionInterconnect(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                                 int iR, int iC, int wR, int wC, int oR, int oC,
                                 const std::vector<uint64_t>& splits, const ir::Padding& pad,
                                 const ir::Strides& strides);

// The activation unit's element-wise road on `count` values: bf16(in[i] + bias) through the IP's
// fp32 adder and the rounding conversion; then, when `residual` is not null and
// `residual_first`, that plus residual[i] (bf16 adder, rounding on); then table[pattern] when
// `table` is not null (65536 entries, indexed by the raw pattern); then plus residual[i] when it
// is not null and not `residual_first`.
void BiasActivate(cpu::Isa isa, bf16* out, const float* in, float bias, const bf16* residual,
                  bool residual_first, const bf16* table, long count);
// out[i] = a[i] + b[i], the bf16 adder with rounding on.
void AddBf16(cpu::Isa isa, bf16* out, const bf16* a, const bf16* b, long count);
// out[i] = bf16(in[i], true), the rounding conversion.
void ToBf16(cpu::Isa isa, bf16* out, const float* in, long count);

// Test hooks: the vector fp32 adder (rounding on) and MAC normalisation (widths 5 and 3) on 16
// lanes, for comparison with Fp32Add and NormalizeToFp32.
void AddLanes(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out);
// The same adder as the convolutions take it: from the float unit's sum when every lane of a
// vector allows it, else through the adder's own steps.
void AddLanesFast(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out);
// The element road's fp32 adder taken from the float unit's sum on 16 lanes: exact[l] is -1 where
// out[l] is Fp32Add's pattern (the road takes the adder's own steps unless all lanes are).
void AddLanesFromFloat(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out,
                       int32_t* exact);
// The bf16 adder taken from the float unit's sum on 16 lanes: exact[l] is -1 where out[l] is
// BF16Add's pattern (the arrays take the adder's own steps unless all lanes are).
void AddBf16LanesFromFloat(cpu::Isa isa, const uint16_t* a, const uint16_t* b, uint16_t* out,
                           int32_t* exact);
void NormalizeLanes(cpu::Isa isa, const int32_t* mantissa, const int32_t* exponent, uint32_t* out);

}  // namespace fast

// NCHW max pooling; positions in the padding are skipped, an empty window gives 0xFF7F.
void MaxPool2d(bf16* out, const bf16* in, const ir::Shape& in_shape, const ir::Shape& out_shape,
               int kernel_h, int kernel_w, const ir::Strides& strides, const ir::Padding& pad);

bf16 Max(const bf16* data, uint64_t n);
// data[0] followed by fp32 additions of data[1], data[2], ... in order; +0 for n = 0.
float Sum(const bf16* data, uint64_t n);
void Softmax(bf16* data, uint64_t n);
// Average over the last extent of an NCHW shape into N * C * H outputs.
void Mean(bf16* out, const bf16* in, const ir::Shape& shape);

}  // namespace nyra::brain_float
