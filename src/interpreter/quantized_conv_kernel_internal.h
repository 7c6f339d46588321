// The work description shared by the per-instruction-set forms of the exact integer convolution.
// Each form lives in its own translation unit, built for its instruction set, and reads only
// these plain structures, so nothing compiled for a wider instruction set is shared with the rest
// of the library.
#pragma once

#include <cstdint>

#include "base/thread_team.h"

namespace nyra::execute::quantized_ops::conv_kernel {

// One product of a byte form residual, added to the output pixel whose entries hold it: the
// residual `value` times the centred weight of each lane of the output-channel block. The lanes'
// weights are bytes of the block's packed weights (Job::byte_weights), from `offset` on, four
// bytes a lane, each the low byte of its lane once shifted left by `shift` bits.
struct ResidualEntry {
  std::int32_t offset;
  std::int32_t shift;
  std::uint32_t value;
};

// A convolution whose centred operands are widened to 16 bits: every product and every pair sum
// of vpmaddwd is exact modulo 2^32, which is what the wrapping 32-bit accumulator keeps. The byte
// form reads byte_input and byte_weights instead of input and weights.
struct Job {
  // [batch][group][row][column][channel pair]: x - izp, 0 outside the input; `channels` (even)
  // per position, the group's input channels followed by zeros.
  const std::int16_t* input = nullptr;
  // [group][block][kh][kw][channel pair][lane][2]: w - wzp, 0 for lanes past the group's output
  // channels and for the padding channel.
  const std::int16_t* weights = nullptr;
  // The byte form's operands, in the same layouts with four channels a step instead of a pair:
  // inputs as unsigned bytes of at most 127 and the weights as signed bytes.
  const std::uint8_t* byte_input = nullptr;
  const std::int8_t* byte_weights = nullptr;
  // Added to every output of each output channel modulo 2^32 where not null: [out_c].
  const std::int32_t* bias = nullptr;
  // The byte form's residual products, added modulo 2^32 where not null: those of output pixel p
  // of batch n and group g are entries residual_begin[k] to residual_begin[k + 1] - 1, for
  // k = (n * groups + g) * out_h * out_w + p.
  const std::int64_t* residual_begin = nullptr;
  const ResidualEntry* residual_entries = nullptr;
  std::int32_t* output = nullptr;  // NCHW
  std::int64_t batches = 0, groups = 0;
  std::int64_t rows = 0, columns = 0, channels = 0;  // of the input buffer
  // Values from one buffer position to the next: `channels`, or fewer where a kernel row's taps
  // are read as one run (kernel_w 1): `channels` values from each window row's first position
  // on, the window's columns side by side and then the next positions', whose weights are 0.
  std::int64_t spacing = 0;
  std::int64_t kernel_h = 0, kernel_w = 0;
  std::int64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  std::int64_t out_c = 0, out_h = 0, out_w = 0;
  std::int64_t per_group_out = 0;  // output channels of a group
  std::int64_t blocks = 0;         // output-channel blocks of a group
  int vectors = 1;                 // vectors (of the form's lane count) per block
  int team = 1;                    // threads for the rows (threads::ForEachItem)
};

// A depthwise convolution (one input and one output channel per group) on 16-bit centred planes.
struct DepthwiseJob {
  const std::int16_t* input = nullptr;    // [batch][channel][row][column], 0 outside the input
  const std::int32_t* weights = nullptr;  // [channel][kh][kw], w - wzp
  std::int32_t* output = nullptr;         // NCHW
  std::int64_t batches = 0, channels = 0, rows = 0, columns = 0;
  std::int64_t kernel_h = 0, kernel_w = 0;
  std::int64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  std::int64_t out_h = 0, out_w = 0;
  int team = 1;  // threads for the rows (threads::ForEachItem)
};

// Lanes of one vector and output pixels of one tile in each form.
struct Form {
  int lanes;
  int pixels;
  int max_vectors;
};

inline constexpr Form kGenericForm{4, 4, 2};
inline constexpr Form kAvx2Form{8, 6, 2};
inline constexpr Form kAvx512Form{16, 6, 4};

// The byte form (AVX2): vpmaddubsw takes four channels a step. Its inputs are at most 127 and
// its weights signed bytes, so no pair sum, at most 127 * (128 + 128) in magnitude, reaches the
// int16 saturation; vpmaddwd by ones then adds the pairs into 32-bit lanes exactly.
// Five pixels rather than six: with the ones vpmaddwd takes, six would leave one accumulator
// out of the registers.
inline constexpr Form kAvx2ByteForm{8, 5, 2};

// Sixteen channels of `count` positions of one input row into the byte form's buffer (AVX2):
// dst[p * stride + k] = min(max((src[k * channel_step + p] ^ flip) - low, 0), 127) for k < 16
// and p < count. With flip 0x80 an int8 input's bytes are read in the order of their values,
// and `low` is the lowest value kept, in that order.
void ClampSixteenChannelsAvx2(const std::uint8_t* src, std::int64_t channel_step,
                              std::int64_t count, std::uint8_t flip, std::uint8_t low,
                              std::uint8_t* dst, std::int64_t stride);

// Sixteen channels of `count` positions of one input row centred into the 16-bit buffer (AVX2):
// dst[p * stride + k] = src[k * channel_step + p] - zero modulo 2^16 for k < 16 and p < count,
// the input's bytes read as int8 where `is_signed`, else as uint8.
void CentreSixteenChannelsAvx2(const std::uint8_t* src, std::int64_t channel_step,
                               std::int64_t count, bool is_signed, std::int16_t zero,
                               std::int16_t* dst, std::int64_t stride);

// The transforms of the 4x4 tiles (Winograd's F(4x4, 3x3)) of one plane of one group.
struct FourTilesJob {
  // The centred input, `columns` positions of `channels` values a row, 4 tiles_h + 2 rows, held
  // from row `input_row` on: a row of tiles ty reads rows 4 ty to 4 ty + 5.
  const std::int16_t* input = nullptr;
  std::int64_t input_row = 0;
  // The 36 transformed planes, [xi][plane_tiles][channel]: B^T x B of every tile.
  std::int16_t* transformed = nullptr;
  // The products' sums, [xi][output channel][tile], a plane `plane_stride` values apart.
  const std::uint32_t* sums = nullptr;
  std::int32_t* output = nullptr;  // the group's output channels, [channel][out_h][out_w]
  std::int64_t columns = 0, channels = 0;
  std::int64_t tiles_w = 0, tiles = 0, plane_tiles = 0, plane_stride = 0;
  std::int64_t out_h = 0, out_w = 0;
};

// The transformed planes of row `ty` of tiles, `across` scratch of 36 `channels` values.
void InputTilesFourGeneric(const FourTilesJob& job, std::int64_t ty, std::int16_t* across);
void InputTilesFourAvx2(const FourTilesJob& job, std::int64_t ty, std::int16_t* across);
// The outputs of output channel `o`, `y` scratch of 16 `tiles` values.
void OutputTilesFourGeneric(const FourTilesJob& job, std::int64_t o, std::uint32_t* y);
void OutputTilesFourAvx2(const FourTilesJob& job, std::int64_t o, std::uint32_t* y);

void RunGeneric(const Job& job);
void RunAvx2Bytes(const Job& job);
void RunAvx2(const Job& job);
void RunAvx512(const Job& job);
void RunDepthwiseGeneric(const DepthwiseJob& job);
void RunDepthwiseAvx2(const DepthwiseJob& job);
void RunDepthwiseAvx512(const DepthwiseJob& job);

}  // namespace nyra::execute::quantized_ops::conv_kernel
