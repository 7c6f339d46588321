// The vector forms of the bit-exact bf16 kernels: the work descriptions they read and one entry per
// instruction set. The operands are decoded once per call into signed significands, exponent
// fields and NaN flags; the forms then run the MAC array's integer rules and the IP's fp32 adder
// on as many lanes at a time as their instruction set's registers hold (16, 8 or 4) and give the
// reference kernels' patterns bit for bit. Each form is built
// in its own translation unit for its instruction set and reads only these plain structures.
#pragma once

#include <cstdint>

#include "base/thread_team.h"

namespace nyra::brain_float::simd {

// Lanes of the widest vector form (output channels or columns computed together): channels and
// columns are padded to multiples of it, and the narrower forms take each multiple in parts.
inline constexpr int kLanes = 16;
// Exponent code of a zero or sub-normal operand: any sum with it is negative, so it neither
// raises a group's largest exponent sum nor adds a product.
inline constexpr std::int16_t kZeroExponent = -1024;

// Decoded bf16 operands: significand (M | 0x80 with the sign, 0 when the exponent field is 0),
// exponent code (the field, or kZeroExponent) and NaN flag (1 or 0; lane masks -1 or 0 for
// vector operands).
struct Decoded {
  const std::int16_t* significand = nullptr;
  const std::int16_t* exponent = nullptr;
  const std::int16_t* nan = nullptr;  // null: no NaN anywhere
  // The significands (their 16 bits, zero above) and exponent codes again in 32 bits (null when
  // not given), so that a form can broadcast one operand to every lane with a single load.
  const std::int32_t* wide_significand = nullptr;
  const std::int32_t* wide_exponent = nullptr;
  // Convolution weights only (null when not given): how many binades each channel's exponent
  // field lies below the largest of its group of four channels (0 for a zero field), the most
  // over each vector of `spread_lanes` output channels: [vector][kh][kw][channel].
  const std::uint8_t* channel_below = nullptr;
  int spread_lanes = 0;
  // Convolution weights only, beside channel_below (null when not given), over each whole block of
  // kBlockChannels channels from a multiple of it: how many binades each channel's exponent field
  // lies below the largest live field of its lane in the block (0 for a zero field), the most over
  // each vector of `spread_lanes` output channels, [vector][kh][kw][channel]; and the smallest live
  // field of the vector's lanes in each block, [vector][kh][kw][block] (255 where none is live).
  const std::uint8_t* block_below = nullptr;
  const std::uint8_t* block_lowest = nullptr;
};

// Channels of the blocks that Decoded::block_below and block_lowest describe.
inline constexpr int kBlockChannels = 32;

// Conv2d and Conv2dReductionInterconnect. Input decoded as [y][x][channels]; weights as
// [kh][kw][channel][padded output channel] (a multiple of kLanes).
struct ConvJob {
  Decoded input, weights;
  float* output = nullptr;  // [oc][oh][ow], read first (the reference adds to what is there)
  int channels = 0, height = 0, width = 0;
  int out_c = 0, padded_out_c = 0, kernel_h = 0, kernel_w = 0, out_h = 0, out_w = 0;
  int stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1, pad_t = 0, pad_l = 0;
  int block_count = 0;
  const int* block_start = nullptr;
  const int* block_size = nullptr;
  // Reduction interconnect only (null for the plain convolution).
  const std::uint8_t* in_chain = nullptr;
  const std::uint8_t* chain_end = nullptr;
  int first_end = 0;
  // Plain convolution only: the first value is added to what `output` holds, not stored.
  bool add_first = false;
  int team = 1;  // threads for the rows (threads::ForEachItem)
};

// DwConv2dFast (taps grouped by 4 along the width) and DwConv2dSlow (taps one at a time). Input
// decoded per channel plane with a margin: row r, column q hold input row r - pad_t and column
// q - pad_l (zero outside the input). Weights [channel][kh][kw] with per-element NaN flags.
struct DepthwiseJob {
  Decoded input, weights;
  float* output = nullptr;
  int channels = 0, rows = 0, columns = 0;  // of the decoded planes
  int kernel_h = 0, kernel_w = 0, out_h = 0, out_w = 0, stride_h = 1, stride_w = 1;
  int taps_per_group = 4;
  int team = 1;  // threads for the rows (threads::ForEachItem)
};

// Conv2dSmallCh: input decoded as [row][column][4 channels] with a margin as DepthwiseJob's;
// weights [ky][kx][4 channels][padded output channel], zero past the input channels.
struct SmallChannelJob {
  Decoded input, weights;
  float* output = nullptr;
  int rows = 0, columns = 0;
  int out_c = 0, padded_out_c = 0, kernel_w = 0, out_h = 0, out_w = 0;
  int stride_h = 1, stride_w = 1;
  int sub_kernel_count = 0;
  const int* sub_row = nullptr;  // top-left tap, width and last row of each, in plan order
  const int* sub_col = nullptr;
  const int* sub_width = nullptr;
  const int* sub_last_row = nullptr;
  const std::uint8_t* sub_store = nullptr;  // 1: the value is stored, not added
  int team = 1;                             // threads for the rows (threads::ForEachItem)
};

// MatMul and MatMulReductionInterconnect: input decoded as [row][k] and weights as
// [k][padded column], k padded with zeros to whole blocks of 32.
struct MatMulJob {
  Decoded input, weights;
  float* output = nullptr;  // element (row, column) at row * out_row_stride + column * ...
  long out_row_stride = 0, out_column_stride = 1;
  int rows = 0, columns = 0, padded_columns = 0, k_blocks = 0;
  // Reduction interconnect only (null for MatMul): the block order and where chains end.
  const int* order = nullptr;
  const std::uint8_t* is_last = nullptr;
  int order_count = 0;
  int team = 1;  // threads for the rows (threads::ForEachItem)
};

// The activation unit's element-wise road over `count` values: each input plus `bias` through
// the IP's fp32 adder (rounding on), converted to bf16 with rounding; then the residual added
// with the bf16 adder (rounding on) when `residual` is set and `residual_first`, the value
// replaced by table[pattern] when `table` is set (65536 entries), and the residual added when
// it is set and not `residual_first`.
struct ElementJob {
  const float* input = nullptr;
  std::uint32_t bias = 0;  // fp32 pattern
  const std::uint16_t* residual = nullptr;
  bool residual_first = false;
  const std::uint16_t* table = nullptr;
  std::uint16_t* output = nullptr;
  long count = 0;
};

// Entries beside the kernels: the element-wise road, the bf16 adder and the rounding conversion
// from fp32 on arrays, and as test
// entries the IP's fp32 adder (rounding on) and the MAC array's conversion to fp32 (widths 5
// and 3) on kLanes lanes.
#define NYRA_BF16_SIMD_ENTRIES(suffix)                                                           \
  void Conv##suffix(const ConvJob& job);                                                         \
  void Depthwise##suffix(const DepthwiseJob& job);                                               \
  void SmallChannels##suffix(const SmallChannelJob& job);                                        \
  void MatMul##suffix(const MatMulJob& job);                                                     \
  void Elements##suffix(const ElementJob& job);                                                  \
  void AddBf16##suffix(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,       \
                       long count);                                                              \
  void ToBf16##suffix(const float* in, std::uint16_t* out, long count);                          \
  void AddLanes##suffix(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out);     \
  void AddLanesFast##suffix(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out); \
  void AddLanesFromFloat##suffix(const std::uint32_t* a, const std::uint32_t* b,                 \
                                 std::uint32_t* out, std::int32_t* exact);                       \
  void AddBf16LanesFromFloat##suffix(const std::uint16_t* a, const std::uint16_t* b,             \
                                     std::uint16_t* out, std::int32_t* exact);                   \
  void NormalizeLanes##suffix(const std::int32_t* mantissa, const std::int32_t* exponent,        \
                              std::uint32_t* out);

NYRA_BF16_SIMD_ENTRIES(Generic)
NYRA_BF16_SIMD_ENTRIES(Avx2)
NYRA_BF16_SIMD_ENTRIES(Avx512)

#undef NYRA_BF16_SIMD_ENTRIES

}  // namespace nyra::brain_float::simd
