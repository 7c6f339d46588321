// bf16 reference kernels: MAC chains over groups of four lanes, normalised to fp32 when they
// leave the MAC array and summed with the IP's fp32 adder in the IP's order. Parallel loops
// only split independent output elements, so results do not depend on the thread count.
#include "brain_float/brain_float16_nn.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/small_channels_params_base.h"
#include "base/thread_team.h"
#include "brain_float/brain_float16_simd.h"
#include "config/arch.h"

namespace nyra::brain_float {
namespace {

// Width arguments of the MAC array's conversion to fp32.
constexpr int32_t kNormA = 5;
constexpr int32_t kNormB = 3;
// The MAC array reduces this many input channels (or inner elements) per chain.
constexpr int kMacBlock = 32;
// Width of one MacGroupDot group, and a different constant from simd::kLanes, which sets the
// padding of the vector forms and is written with its qualifier. A full chain of kMacBlock
// channels is 32 / 4 = 8 groups.
constexpr int kLanes = 4;
// Channels a small-channel input may have: each data row holds 8 taps of up to 4 channels.
constexpr int kChDupLimit = 4;
// Groups in one small-channel chain, one per kernel tap, so it has to agree with the 8 taps per
// sub-kernel passed to SmallChannelsParametersBase in both forms.
constexpr int kSmallChGroups = 8;

// Parallel regions only pay off for enough independent outputs; small kernels (reductions,
// single rows) stay on the calling thread.
constexpr int64_t kWorthOutputs = 4096;
// The int extents of the callers widen to int64 before they are multiplied, so large outputs do
// not overflow 32 bits. An output of 64 x 64 x 1 = 4096 values just qualifies.
bool Worth(int64_t a, int64_t b, int64_t c) { return a * b * c >= kWorthOutputs; }

// The team for a * b * c outputs handed out in items (threads::ForEachItem): the calling thread
// alone unless `split` and they are Worth it, otherwise threads::PoolTeamFor's (on a busy machine
// the CPUs free, a few threads for long loops).
int ItemTeam(bool split, int64_t a, int64_t b, int64_t c) {
  // `split` is false when there is only one item to hand out; a team would then have nothing to
  // share, however many outputs that item holds.
  return split ? threads::PoolTeamFor(a * b * c, kWorthOutputs) : 1;
}

// Runs part(p) for every p below `parts`, independent copies or decodes of `count` operand
// values in all: on the calling thread below a few microseconds of work, shared out
// among the team beyond (threads::ForEachItem, parts handed out one at a time). Returns whether
// any part returned true.
template <typename Part>
bool InParts(int64_t parts, size_t count, Part&& part) {
  // One byte per part, so that threads setting flags of neighbouring parts write distinct objects;
  // a vector<bool> would pack them into shared words and race. A negative part count is clamped to
  // an empty vector.
  std::vector<uint8_t> seen(static_cast<size_t>(std::max<int64_t>(parts, 0)), 0);
  uint8_t* flags = seen.data();
  // The team is sized by the values copied or decoded in all, not by the number of parts, so many
  // tiny parts do not start threads on their own account.
  const int team = threads::PoolTeamFor(static_cast<int64_t>(count), int64_t{1} << 14);
  threads::ForEachItem(parts, team, [&](int64_t p) { flags[p] = part(p) ? 1 : 0; });
  // The flags are scanned on the calling thread after the loop is over, which is why the callers
  // can assign the result to a shared has_nan without any locking.
  return std::find(seen.begin(), seen.end(), uint8_t{1}) != seen.end();
}

// Adds through the IP's adder on the bit patterns, not with the host's +. The kernels pass the
// running output first and the new chain value second; keep that order, since results are meant to
// match bit for bit.
float AddFp32(float a, float b) { return ToFloat(Fp32Add(ToBinary(a), ToBinary(b), true)); }

// The point where a chain stops being an integer mantissa with an exponent and becomes fp32. It is
// called once per finished chain: whatever is combined before it uses MAC arithmetic, whatever
// comes after goes through AddFp32, so moving the call changes the rounding.
float Leave(const fp32Mac& mac) { return mac.Normalize(kNormA, kNormB); }

// Works because bf16 holds a single uint16 member and is asserted to be 2 bytes wide, so an array
// of bf16 has the layout of an array of patterns.
const uint16_t* Raw(const bf16* p) { return reinterpret_cast<const uint16_t*>(p); }

// Chain of `groups` groups over `valid` lanes starting at x and w; lanes at or beyond `valid`
// are zero on both sides. The first group's value is taken, the others accumulated in order.
fp32Mac Chain(const uint16_t* x, const uint16_t* w, int valid, int groups) {
  // Stays zero and is returned as such when `groups` is 0.
  fp32Mac chain;
  for (int g = 0; g < groups; ++g) {
    const int first = g * kLanes;
    fp32Mac group;
    // A group lying wholly below `valid` is read in place; any other is copied so that nothing
    // past `valid` is touched. With valid = 6 and groups = 8, group 0 is read directly, group 1
    // copies lanes 4 and 5, and groups 2 to 7 are all zero yet still accumulated.
    if (first + kLanes <= valid) {
      group = MacGroupDot<kLanes, true>(x + first, w + first);
    } else {
      // Pattern 0 has exponent field 0, for which MacGroupDot sets both the product and the
      // exponent sum to 0, so an unused lane cannot raise the group's largest exponent.
      uint16_t xl[kLanes] = {0, 0, 0, 0};
      uint16_t wl[kLanes] = {0, 0, 0, 0};
      // The first condition also covers a group that starts at or beyond `valid`: the loop then
      // copies nothing.
      for (int t = 0; first + t < valid && t < kLanes; ++t) {
        xl[t] = x[first + t];
        wl[t] = w[first + t];
      }
      group = MacGroupDot<kLanes, true>(xl, wl);
    }
    if (g == 0) {
      chain = group;
    } else {
      chain.Accumulate(group);
    }
  }
  return chain;
}

// A range of input channels, start to start + size - 1, that goes through one chain at each kernel
// position. A size of 0 is allowed and gives a zero chain in BlockChain.
struct Block {
  int start = 0;
  int size = 0;
};

// Default: blocks of 32 channels. A given list replaces the sizes; the hardware reads only
// I mod 32 channels in the last block whenever I is not a multiple of 32.
std::vector<Block> ChannelBlockList(int channels, const ChannelBlocks& sizes) {
  std::vector<Block> blocks;
  if (!sizes.has_value()) {
    // 70 channels give the blocks (0, 32), (32, 32) and (64, 6). Zero channels give an empty list,
    // and the convolutions then add nothing.
    for (int start = 0; start < channels; start += kMacBlock) {
      blocks.push_back(Block{start, std::min(kMacBlock, channels - start)});
    }
    return blocks;
  }
  // Running sum of the sizes so far, which is both the start of the next block and, after the
  // loop, the total compared with the channel count.
  uint64_t start = 0;
  for (const uint64_t size : *sizes) {
    blocks.push_back(Block{static_cast<int>(start), static_cast<int>(size)});
    start += size;
  }
  // Compares the sizes as given, before the last one is replaced below, so the list has to add up
  // to the channel count exactly.
  CHECK_EQ(start, static_cast<uint64_t>(channels))
      << "channel blocks must cover the input channels";
  if (!blocks.empty() && channels % kMacBlock != 0) {
    Block& last = blocks.back();
    // With 40 channels the remainder is 8: the list {32, 8} keeps its last block, {16, 24} has its
    // last block cut from 24 to 8 channels starting at 16, and {36, 4} would read channels 36 to
    // 43 and is stopped by the check.
    last.size = channels % kMacBlock;
    // The remainder read from a late start would run past the last channel.
    CHECK_LE(last.start + last.size, channels) << "last channel block starts at " << last.start
                                               << " and would read " << last.size << " channels";
  }
  return blocks;
}

// Run before shape entries 0 to 3 are read by index, which presumes four dimensions.
void CheckRank4(const ir::Shape& shape) { CHECK(shape.rank == 4) << "Only valid for 4D tensors"; }

// Extents of a 4-D convolution and its operands repacked so that every chain reads
// contiguous channels: the input as HWC, the weights as [kh][kw][oc][c].
struct ConvOperands {
  int C = 0, H = 0, W = 0;
  int O = 0, KH = 0, KW = 0;
  int OH = 0, OW = 0;
  std::vector<uint16_t> in_hwc;
  std::vector<uint16_t> weights_khkwoc;
  // The operands as read: the copies above, or the caller's already laid-out words.
  const uint16_t* in_data = nullptr;
  // Stays null when the constructor is told not to copy the weights. WeightsAt and
  // DecodeConvWeights may then not be used, which holds because a cached decode is taken instead.
  const uint16_t* weight_data = nullptr;

  // Copying is disabled because in_data and weight_data may point into this object's own vectors;
  // a copy would keep pointing into the source's buffers.
  ConvOperands(const ConvOperands&) = delete;
  ConvOperands& operator=(const ConvOperands&) = delete;

  // `copy_weights` false leaves weights_khkwoc empty (the caller has them decoded already).
  ConvOperands(const bf16* in, const bf16* weights, const ir::Shape& in_shape,
               const ir::Shape& weight_shape, const ir::Shape& out_shape, bool copy_weights = true)
      : C(in_shape.shape[1]),
        H(in_shape.shape[2]),
        W(in_shape.shape[3]),
        O(weight_shape.shape[0]),
        KH(weight_shape.shape[2]),
        KW(weight_shape.shape[3]),
        OH(out_shape.shape[2]),
        OW(out_shape.shape[3]) {
    // The weights supply O, KH and KW and the other two shapes supply the rest, so these two
    // checks are what ties the three shapes together before any buffer is sized from them.
    CHECK_EQ(weight_shape.shape[1], C) << "weight channels must match the input channels";
    CHECK_EQ(out_shape.shape[1], O) << "output channels must match the weight's first extent";
    // Plain copies, rows of the input and filters in parts.
    const uint16_t* raw_in = Raw(in);
    // The cast makes the whole product size_t arithmetic, so large inputs do not overflow int.
    in_hwc.resize(static_cast<size_t>(H) * W * C);
    uint16_t* hwc = in_hwc.data();
    // Each part writes only the values of its own row y in in_hwc, so the parts need no ordering.
    // They return false because a copy has nothing to report.
    InParts(H, in_hwc.size(), [&](int64_t y) {
      TransposeRow(raw_in, hwc, static_cast<int>(y));
      return false;
    });
    // Taken after the resize; resizing in_hwc later would leave this pointer dangling.
    in_data = in_hwc.data();
    if (!copy_weights) return;
    const uint16_t* raw_w = Raw(weights);
    weights_khkwoc.resize(static_cast<size_t>(KH) * KW * O * C);
    uint16_t* khkwoc = weights_khkwoc.data();
    // Split by output channel o: two parts never write the same element, although the ranges of
    // one filter are spread over all kernel positions of the destination.
    InParts(O, weights_khkwoc.size(), [&](int64_t o) {
      for (int c = 0; c < C; ++c) {
        for (int kh = 0; kh < KH; ++kh) {
          for (int kw = 0; kw < KW; ++kw) {
            // From [o][c][kh][kw] to [kh][kw][o][c], so that the C channels of one filter at one
            // kernel position are adjacent, as Chain reads them. With C = 8, KH = 1, KW = 3 and O
            // = 4, the weight o = 2, c = 5, kw = 1 moves from (2 * 8 + 5) * 3 + 1 = 64 to (1 * 4 +
            // 2) * 8 + 5 = 53.
            khkwoc[((static_cast<size_t>(kh) * KW + kw) * O + o) * C + c] =
                raw_w[((static_cast<size_t>(o) * C + c) * KH + kh) * KW + kw];
          }
        }
      }
      return false;
    });
    weight_data = weights_khkwoc.data();
  }

  // Operands already laid out, read where they are: `in` [y][x][c], `weights` [kh][kw][oc][c].
  ConvOperands(const uint16_t* in, const uint16_t* weights, int channels, int height, int width,
               int out_channels, int kernel_h, int kernel_w, int out_h, int out_w)
      : C(channels),
        H(height),
        W(width),
        O(out_channels),
        KH(kernel_h),
        KW(kernel_w),
        OH(out_h),
        OW(out_w),
        in_data(in),
        weight_data(weights) {}

  // Row y of the input `raw` [c][y][x] into `hwc` [y][x][c]: eight channels of eight columns at a
  // time where the registers allow it.
  void TransposeRow(const uint16_t* raw, uint16_t* hwc, int y) const {
    // Distance between the same pixel of two neighbouring channels in the planar input. In the
    // output that distance is 1, and C separates neighbouring columns.
    const size_t plane = static_cast<size_t>(H) * W;
    const uint16_t* row = raw + static_cast<size_t>(y) * W;  // channel c at row + c * plane
    uint16_t* out = hwc + static_cast<size_t>(y) * W * C;
    int c = 0;
#if defined(__SSE2__)
    // Only full tiles of 8 channels by 8 columns are handled here: the two loop bounds keep every
    // load within the row's W columns and every store within the C channels of its pixel.
    for (; c + 8 <= C; c += 8) {
      int x = 0;
      for (; x + 8 <= W; x += 8) {
        __m128i r[8];
        for (int i = 0; i < 8; ++i) {
          // r[i] holds columns x to x + 7 of channel c + i. The unaligned load is needed because
          // rows start at arbitrary addresses.
          r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (c + i) * plane + x));
        }
        // Pairs of channels, then fours, then eights, column by column.
        __m128i pairs[8], fours[8];
        // pairs[2 * i] interleaves channels 2i and 2i + 1 for the first four columns and pairs[2 *
        // i + 1] for the last four. pairs[0] thus reads channel 0 column 0, channel 1 column 0,
        // channel 0 column 1, and so on.
        for (int i = 0; i < 4; ++i) {
          pairs[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
          pairs[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
        }
        // h selects the lower or upper four channels and i the first or last four columns. Joining
        // pairs[4h + i] with pairs[4h + i + 2] puts four channels of one column side by side, two
        // columns to a register.
        for (int h = 0; h < 2; ++h) {
          for (int i = 0; i < 2; ++i) {
            fours[4 * h + 2 * i] = _mm_unpacklo_epi32(pairs[4 * h + i], pairs[4 * h + i + 2]);
            fours[4 * h + 2 * i + 1] = _mm_unpackhi_epi32(pairs[4 * h + i], pairs[4 * h + i + 2]);
          }
        }
        // fours[k] holds channels c .. c + 3 of columns 2k and 2k + 1, fours[4 + k] the next four.
        for (int k = 0; k < 4; ++k) {
          // The low halves belong to the even column and the high halves to the odd one. For k = 1
          // this store writes channels c to c + 7 of column x + 2 and the next one those of column
          // x + 3.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(x + 2 * k) * C + c),
                           _mm_unpacklo_epi64(fours[k], fours[4 + k]));
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(out + static_cast<size_t>(x + 2 * k + 1) * C + c),
              _mm_unpackhi_epi64(fours[k], fours[4 + k]));
        }
      }
      // Columns left over from the tiles, for the same eight channels: with W = 13 the tiles cover
      // columns 0 to 7 and this loop columns 8 to 12.
      for (; x < W; ++x) {
        for (int i = 0; i < 8; ++i)
          out[static_cast<size_t>(x) * C + c + i] = row[(c + i) * plane + x];
      }
    }
#endif
    // Channels left over from the groups of eight, over the full width. Without SSE2, c is still 0
    // here and this loop does the whole row.
    for (; c < C; ++c) {
      for (int x = 0; x < W; ++x) out[static_cast<size_t>(x) * C + c] = row[c * plane + x];
    }
  }

  size_t InputCount() const { return static_cast<size_t>(H) * W * C; }
  // Does no bounds check: the reference kernels skip a kernel position outside the input before
  // they ask for its address.
  const uint16_t* InputAt(int y, int x) const {
    return in_data + (static_cast<size_t>(y) * W + x) * C;
  }
  // Start of C contiguous weights of one filter at one kernel position, laid out like the pixel
  // returned by InputAt so that both can be offset by the same block start.
  const uint16_t* WeightsAt(int kh, int kw, int oc) const {
    return weight_data + ((static_cast<size_t>(kh) * KW + kw) * O + oc) * C;
  }
};

// Runs only as many groups as the block fills: 6 channels take (6 + 3) / 4 = 2 groups, the second
// with two zero lanes. An empty block returns a zero chain before any operand address is formed.
fp32Mac BlockChain(const ConvOperands& op, const Block& block, int iy, int ix, int kh, int kw,
                   int oc) {
  if (block.size == 0) return fp32Mac{};
  const int groups = (block.size + kLanes - 1) / kLanes;
  return Chain(op.InputAt(iy, ix) + block.start, op.WeightsAt(kh, kw, oc) + block.start, block.size,
               groups);
}

// Called first by the reference and the vector forms alike, so an unsupported call is stopped in
// the same way whichever form would have run, and before operands are read.
void CheckConvArguments(const ir::Shape& in_shape, const ir::Shape& weight_shape,
                        const ir::Shape& out_shape, int groups) {
  CHECK(groups == 1) << "Grouped Convolution not supported yet";
  CheckRank4(in_shape);
  CheckRank4(weight_shape);
  CheckRank4(out_shape);
  CHECK(out_shape.shape[0] == 1) << "Batched Convolution not supported yet";
}

// Chain value of k-block kb of a matrix product for input row `x_row` and weight row `w_row`.
fp32Mac KBlockChain(const uint16_t* x_row, const uint16_t* w_row, int iC, int kb, int stride_w) {
  // The stride moves only the start of a block; the lanes inside a block are always contiguous.
  // Input and weight rows share the offset because position k of one multiplies position k of the
  // other.
  const size_t offset = static_cast<size_t>(kb) * kMacBlock * stride_w;
  // For iC = 70 and kb = 2 only 70 - 64 = 6 lanes are valid; Chain fills the others with zeros on
  // both sides.
  const int valid = std::min(kMacBlock, iC - kb * kMacBlock);
  // Always 8 groups, unlike BlockChain, which stops after the last group that holds a channel.
  // Here the empty groups are accumulated as zeros.
  return Chain(x_row + offset, w_row + offset, valid, kMacBlock / kLanes);
}

// The weights are stored with one row per output column: wR equals oC and wC equals iC. Each
// output is therefore the dot product of an input row and a weight row, with no column access.
void CheckMatMulShapes(int iR, int iC, int wR, int wC, int oR, int oC) {
  CHECK(iC == wC) << "MatMul dimensions mismatch";
  CHECK(wR == oC) << "MatMul dimensions mismatch";
  CHECK(iR == oR) << "MatMul dimensions mismatch";
}

// Takes the quotient in float, as in 70 / 32 = 2.1875, which gives 3. The callers here pass
// kMacBlock as b, a power of two, so the result is exact as long as float holds a exactly, up to
// 2^24. Both forms use it, so they agree on the number of k-blocks.
int CeilDivFloat(int a, int b) {
  return static_cast<int>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

// Which blocks feed a chain of the interconnect and which end one; returns the first end.
size_t InterconnectFlags(size_t count, const ChannelBlocks& reduction_splits,
                         std::vector<bool>& in_chain, std::vector<bool>& chain_end) {
  // The defaults make every block a chain of its own, which also applies to blocks beyond the sum
  // of the splits. Six blocks with splits {3, 1, 2} give in_chain 1 1 1 0 1 1 and chain_end 0 0 1
  // 1 0 1, and the first end is block 2.
  in_chain.assign(count, false);
  chain_end.assign(count, true);
  if (reduction_splits.has_value()) {
    size_t next = 0;
    for (const uint64_t split : *reduction_splits) {
      // A split of 1 is a block that bypasses the interconnect and is taken as it is; a split of 0
      // uses up no block.
      if (split < 2) {
        for (uint64_t i = 0; i < split; ++i, ++next) {
          in_chain.at(next) = false;
          chain_end.at(next) = true;
        }
        continue;
      }
      for (uint64_t i = 0; i < split; ++i, ++next) {
        // The checked access throws if the splits add up to more blocks than there are.
        in_chain.at(next) = true;
        chain_end.at(next) = i + 1 == split;
      }
    }
  }
  // Index of the first block whose chain leaves the interconnect. At kernel position (0, 0) that
  // is the value stored into the output; later ones are added. Whenever there is a block this
  // search finds an end, since each split closes its own last block.
  size_t first_end = 0;
  while (first_end < count && !chain_end[first_end]) ++first_end;
  return first_end;
}

// Block order through the parallel chains of the matrix product's interconnect, and where each
// chain ends.
void KBlockSchedule(int iR, int wR, int row_iters, const std::vector<uint64_t>& splits,
                    std::vector<int>& order, std::vector<bool>& is_last) {
  // The number of chains running side by side is limited by the larger of the two row counts and
  // then rounded down to an even number, so a limit of 5 gives 4.
  int parallelism = std::min(CeilDiv(4096, wR), CeilDiv(4096, iR));
  if (parallelism % 2 != 0) parallelism -= 1;
  // One entry per k-block, shared by both vectors; the clamp keeps a negative count from turning
  // into a huge size.
  order.assign(static_cast<size_t>(std::max(row_iters, 0)), 0);
  is_last.assign(order.size(), false);
  size_t p = 0;
  uint64_t split_start = 0;
  for (const uint64_t split : splits) {
    const int64_t s = static_cast<int64_t>(split_start);
    split_start += split;
    if (parallelism < 1) continue;
    const int chunk = CeilDiv(static_cast<int32_t>(split), parallelism);
    // A split of 0 has no blocks to place; leaving here also keeps the modulo below from dividing
    // by zero.
    if (chunk < 1) continue;
    for (int64_t lane = s; lane < s + parallelism; ++lane) {
      for (int i = 0; i < chunk; ++i) {
        // Each lane takes every parallelism-th block of its split. A split of 8 with 4 lanes has
        // chunk 2 and gives the order 0, 4, 1, 5, 2, 6, 3, 7.
        const int64_t d = lane + static_cast<int64_t>(i) * parallelism;
        CHECK(d < row_iters) << "reduction split reaches past the " << row_iters << " k-blocks";
        order.at(p) = static_cast<int>(d);
        // The entry closing a lane's chunk ends a chain. In the example with chunk 2 these are
        // positions 1, 3, 5 and 7, so blocks 0 and 4 form the first partial sum, 1 and 5 the next.
        is_last.at(p) = (static_cast<int64_t>(p) - s) % chunk == chunk - 1;
        ++p;
      }
    }
  }
}

}  // namespace

// Every block at every kernel position yields one fp32 value per output, and these values are
// added in the order block, kernel row, kernel column. The adder rounds at each step, so this
// order is part of the result.
void reference::Conv2d(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                       const ir::Shape& weight_shape, const ir::Shape& out_shape,
                       const ir::Dilations& dilations, const ir::Padding& pad,
                       const ir::Strides& strides, int groups,
                       const ChannelBlocks& channel_blocks) {
  CheckConvArguments(in_shape, weight_shape, out_shape, groups);
  const ConvOperands op(in, weights, in_shape, weight_shape, out_shape);
  const std::vector<Block> blocks = ChannelBlockList(op.C, channel_blocks);
  // The three outer loops stay serial and each parallel region ends before the next begins. An
  // output therefore receives its additions in a fixed order, while the threads inside a region
  // write different output rows.
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (int kh = 0; kh < op.KH; ++kh) {
      for (int kw = 0; kw < op.KW; ++kw) {
        // Only the very first step overwrites. An output whose first kernel position falls into
        // the padding is skipped there and has its later values added to whatever `out` held on
        // entry, so with padding the caller has to provide initialised outputs, normally zeros.
        const bool store = b == 0 && kh == 0 && kw == 0;
#pragma omp parallel for schedule(static) if (Worth(op.OH, op.OW, op.O)) \
    num_threads(threads::BarrierTeam())
        for (int oh = 0; oh < op.OH; ++oh) {
          // Input row under this kernel row. With stride 2, top pad 1, oh = 0 and kh = 0 it is -1,
          // and the whole output row gets no contribution from this kernel row.
          const int iy = oh * strides.h - pad.t + kh * dilations.h;
          if (iy < 0 || iy >= op.H) continue;
          for (int ow = 0; ow < op.OW; ++ow) {
            const int ix = ow * strides.w - pad.l + kw * dilations.w;
            if (ix < 0 || ix >= op.W) continue;
            for (int oc = 0; oc < op.O; ++oc) {
              // One conversion per block, so each block of channels is rounded to fp32 on its own
              // before it is added.
              const float v = Leave(BlockChain(op, blocks[b], iy, ix, kh, kw, oc));
              float& o = out[(static_cast<size_t>(oc) * op.OH + oh) * op.OW + ow];
              o = store ? v : AddFp32(o, v);
            }
          }
        }
      }
    }
  }
}

// Differs from the plain convolution in where blocks are combined: here the block loop is
// innermost, and the blocks of one split are joined as MAC values before a single conversion to
// fp32. The order of the fp32 additions is therefore kernel position first, then chain.
void reference::Conv2dReductionInterconnect(
    float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
    const ir::Shape& weight_shape, const ir::Shape& out_shape, const ir::Dilations& dilations,
    const ir::Padding& pad, const ir::Strides& strides, int groups,
    const ChannelBlocks& reduction_splits, const ChannelBlocks& channel_blocks) {
  CheckConvArguments(in_shape, weight_shape, out_shape, groups);
  const ConvOperands op(in, weights, in_shape, weight_shape, out_shape);
  const std::vector<Block> blocks = ChannelBlockList(op.C, channel_blocks);

  std::vector<bool> in_chain;
  std::vector<bool> chain_end;
  const size_t first_end = InterconnectFlags(blocks.size(), reduction_splits, in_chain, chain_end);

  for (int kh = 0; kh < op.KH; ++kh) {
    for (int kw = 0; kw < op.KW; ++kw) {
#pragma omp parallel for schedule(static) if (Worth(op.OH, op.OW, op.O)) \
    num_threads(threads::BarrierTeam())
      for (int oh = 0; oh < op.OH; ++oh) {
        const int iy = oh * strides.h - pad.t + kh * dilations.h;
        if (iy < 0 || iy >= op.H) continue;
        for (int ow = 0; ow < op.OW; ++ow) {
          const int ix = ow * strides.w - pad.l + kw * dilations.w;
          if (ix < 0 || ix >= op.W) continue;
          for (int oc = 0; oc < op.O; ++oc) {
            float& o = out[(static_cast<size_t>(oc) * op.OH + oh) * op.OW + ow];
            // Running sum of the current chain, kept per output and per kernel position; it starts
            // from zero and is cleared again whenever a chain ends.
            fp32Mac partial;
            for (size_t b = 0; b < blocks.size(); ++b) {
              const fp32Mac mac = BlockChain(op, blocks[b], iy, ix, kh, kw, oc);
              // The first block of a chain also goes through ReductAdd, onto the zero partial. A
              // block outside any chain replaces the partial instead and so avoids that addition.
              if (in_chain[b]) {
                partial.ReductAdd(mac);
              } else {
                partial = mac;
              }
              if (!chain_end[b]) continue;
              const float v = Leave(partial);
              // With one split of 3 the first value to leave comes from block 2, so testing b == 0
              // would miss the store. As in the plain convolution, outputs whose first kernel
              // position is in the padding build on what `out` already held.
              o = (kh == 0 && kw == 0 && b == first_end) ? v : AddFp32(o, v);
              partial = fp32Mac{};
            }
          }
        }
      }
    }
  }
}

namespace {

// The extents of a small-channel convolution, after the checks both of its forms make: one
// image, ungrouped and undilated, at most kChDupLimit input channels.
struct SmallChExtents {
  // The order matters twice: UnpackSmallCh returns the values as an aggregate, and the vector form
  // binds them by position.
  int IC, H, W, OC, KH, KW, OH, OW;
};

// Shared by the reference and the vector form, so that both accept exactly the same shapes. The
// checks come before the extents are returned, and callers may rely on one image and at most four
// input channels.
SmallChExtents UnpackSmallCh(const ir::Shape& in_shape, const ir::Shape& weight_shape,
                             const ir::Shape& out_shape, const ir::Dilations& dilations,
                             int groups) {
  CHECK(groups == 1) << "Grouped small channel conv not supported";
  CHECK(dilations.h == 1 && dilations.w == 1) << "Dilated small ch conv not supported";
  CheckRank4(in_shape);
  CheckRank4(weight_shape);
  CheckRank4(out_shape);
  const int IB = in_shape.shape[0];
  const int OB = out_shape.shape[0];
  CHECK_EQ(IB, OB);
  CHECK(IB == 1) << "Batched small channels not supported";
  const int IC = in_shape.shape[1];
  // The channels of one kernel tap fill the lanes of a single MAC group, so there is room for
  // kLanes of them and no more.
  CHECK(IC <= kChDupLimit) << "input channels exceed small channels mode";
  const int H = in_shape.shape[2];
  const int W = in_shape.shape[3];
  const int OC = weight_shape.shape[0];
  const int KH = weight_shape.shape[2];
  const int KW = weight_shape.shape[3];
  const int OH = out_shape.shape[2];
  const int OW = out_shape.shape[3];
  CHECK_EQ(weight_shape.shape[1], IC) << "weight channels must match the input channels";
  CHECK_EQ(out_shape.shape[1], OC) << "output channels must match the weight's first extent";
  return {IC, H, W, OC, KH, KW, OH, OW};
}

// C comes from the input and O from the weights. They are equal unless O is below 1, in which case
// the kernels return without touching the planes.
struct DwExtents {
  int C, H, W, O, KH, KW, OH, OW;
};

DwExtents UnpackDepthwise(const ir::Shape& in_shape, const ir::Shape& weight_shape,
                          const ir::Shape& out_shape) {
  const auto [IN, C, H, W] = in_shape.UnpackAs<4>(ir::layout::NCHW);
  const auto [O, I, KH, KW] = weight_shape.UnpackAs<4>(ir::layout::OIHW);
  const auto [ON, OC, OH, OW] = out_shape.UnpackAs<4>(ir::layout::NCHW);
  CHECK(IN == 1 && ON == 1) << "Batched DwConv not supported yet";
  // An empty weight tensor passes on purpose of the first condition; both depthwise forms then
  // find O < 1 and return with the output unchanged.
  CHECK(O < 1 || O == C) << "depthwise weights need one channel per input channel";
  CHECK_EQ(OC, O) << "output channels must match the weight's first extent";
  (void)I;
  return DwExtents{C, H, W, O, KH, KW, OH, OW};
}

}  // namespace

// Puts each kernel tap into a MAC group of its own with three idle lanes, so every tap is
// converted to fp32 and added separately. A 3 x 3 kernel takes 1 store and 8 additions per output.
void reference::DwConv2dSlow(float* out, const bf16* in, const bf16* weights,
                             const ir::Shape& in_shape, const ir::Shape& weight_shape,
                             const ir::Shape& out_shape, const ir::Dilations& dilations,
                             const ir::Padding& pad, const ir::Strides& strides) {
  const DwExtents e = UnpackDepthwise(in_shape, weight_shape, out_shape);
  // Nothing to compute for an empty extent; `out` is left as it was, and the vector form reports
  // the same case as done.
  if (e.KH < 1 || e.KW < 1 || e.OH < 1 || e.OW < 1 || e.O < 1) return;
  const uint16_t* raw_in = Raw(in);
  const uint16_t* raw_w = Raw(weights);
  // Kernel position (0, 0) is stored, every other one added in row-major order.
  for (int kh = 0; kh < e.KH; ++kh) {
    for (int kw = 0; kw < e.KW; ++kw) {
      const bool store = kh == 0 && kw == 0;
#pragma omp parallel for schedule(static) if (Worth(e.OH, e.OW, e.O)) \
    num_threads(threads::BarrierTeam())
      for (int oh = 0; oh < e.OH; ++oh) {
        const int iy = oh * strides.h - pad.t + kh * dilations.h;
        for (int ow = 0; ow < e.OW; ++ow) {
          const int ix = ow * strides.w - pad.l + kw * dilations.w;
          // A tap outside the input is fed in as zero rather than skipped, unlike in Conv2d.
          // Kernel position (0, 0) thus stores into every output, and `out` needs no initial
          // value.
          const bool inside = iy >= 0 && iy < e.H && ix >= 0 && ix < e.W;
          for (int c = 0; c < e.O; ++c) {
            const uint16_t x[kLanes] = {
                inside ? raw_in[(static_cast<size_t>(c) * e.H + iy) * e.W + ix] : uint16_t{0}, 0, 0,
                0};
            // The weight is loaded even over padding. A NaN weight there still makes MacGroupDot
            // return its NaN marker, which skipping the tap would hide.
            const uint16_t w[kLanes] = {raw_w[(static_cast<size_t>(c) * e.KH + kh) * e.KW + kw], 0,
                                        0, 0};
            const float v = Leave(MacGroupDot<kLanes, true>(x, w));
            float& o = out[(static_cast<size_t>(c) * e.OH + oh) * e.OW + ow];
            o = store ? v : AddFp32(o, v);
          }
        }
      }
    }
  }
}

// Gathers up to four horizontally adjacent taps into one MAC group, so a kernel row of width 6
// takes two fp32 values instead of six. Taps in a group are summed as aligned integers, so the
// result may differ in rounding from the one-tap form.
void reference::DwConv2dFast(float* out, const bf16* in, const bf16* weights,
                             const ir::Shape& in_shape, const ir::Shape& weight_shape,
                             const ir::Shape& out_shape, const ir::Dilations& dilations,
                             const ir::Padding& pad, const ir::Strides& strides) {
  const DwExtents e = UnpackDepthwise(in_shape, weight_shape, out_shape);
  // Zero or below for an empty kernel width, which the return below catches.
  const int tap_groups = (e.KW + kLanes - 1) / kLanes;
  if (e.KH < 1 || tap_groups < 1 || e.OH < 1 || e.OW < 1 || e.O < 1) return;
  const uint16_t* raw_in = Raw(in);
  const uint16_t* raw_w = Raw(weights);
  for (int kh = 0; kh < e.KH; ++kh) {
    for (int g = 0; g < tap_groups; ++g) {
      // The last group of a row may be short: KW = 6 gives 4 taps, then 2, and the unused lanes
      // stay zero on both sides.
      const int taps = std::min(kLanes, e.KW - g * kLanes);
      const bool store = kh == 0 && g == 0;
#pragma omp parallel for schedule(static) if (Worth(e.OH, e.OW, e.O)) \
    num_threads(threads::BarrierTeam())
      for (int oh = 0; oh < e.OH; ++oh) {
        const int iy = oh * strides.h - pad.t + kh * dilations.h;
        const bool row_inside = iy >= 0 && iy < e.H;
        for (int ow = 0; ow < e.OW; ++ow) {
          // Input column of the group's first tap. The group index advances by four taps, each of
          // them `dilations.w` columns wide.
          const int ix = ow * strides.w - pad.l + g * kLanes * dilations.w;
          for (int c = 0; c < e.O; ++c) {
            uint16_t x[kLanes] = {0, 0, 0, 0};
            uint16_t w[kLanes] = {0, 0, 0, 0};
            for (int t = 0; t < taps; ++t) {
              const int xt = ix + t * dilations.w;
              // Checked per tap, as a group can straddle the left or right edge: its inside lanes
              // then carry input and the others zero.
              if (row_inside && xt >= 0 && xt < e.W) {
                x[t] = raw_in[(static_cast<size_t>(c) * e.H + iy) * e.W + xt];
              }
              w[t] = raw_w[(static_cast<size_t>(c) * e.KH + kh) * e.KW + g * kLanes + t];
            }
            const float v = Leave(MacGroupDot<kLanes, true>(x, w));
            float& o = out[(static_cast<size_t>(c) * e.OH + oh) * e.OW + ow];
            o = store ? v : AddFp32(o, v);
          }
        }
      }
    }
  }
}

// Each sub-kernel of the plan is one chain of eight groups, a group being one kernel tap over all
// input channels. The sub-kernels' chains leave as fp32 values and are added, so the plan's
// partition of the kernel decides the rounding as well as the coverage.
void reference::Conv2dSmallCh(float* out, const bf16* in, const bf16* weights,
                              const ir::Shape& in_shape, const ir::Shape& weight_shape,
                              const ir::Shape& out_shape, const ir::Dilations& dilations,
                              const ir::Padding& pad, const ir::Strides& strides, int groups) {
  // Plain names rather than a structured binding: the OpenMP region below may not name one.
  const SmallChExtents e = UnpackSmallCh(in_shape, weight_shape, out_shape, dilations, groups);
  const int IC = e.IC, H = e.H, W = e.W, OC = e.OC, KH = e.KH, KW = e.KW, OH = e.OH, OW = e.OW;

  // The plan the parameter packer uses for bf16 weights: 32 data lanes, 64 accumulator lanes
  // and 8 taps per sub-kernel.
  const SmallChannelsParametersBase plan(KH, KW, 0, IC, OC, 32, 64, 8);
  const uint16_t* raw_in = Raw(in);
  const uint16_t* raw_w = Raw(weights);
  for (const auto& [index, sub_kernel] : plan.sub_kernels) {
    // The entry with index 0 overwrites the output, so it has to be the first one visited; a value
    // added before it would be lost.
    const bool store = index == 0;
    const auto& sk = sub_kernel;  // OpenMP regions may not name a structured binding
#pragma omp parallel for schedule(static) if (Worth(OH, OW, OC)) num_threads(threads::BarrierTeam())
    for (int oh = 0; oh < OH; ++oh) {
      for (int ow = 0; ow < OW; ++ow) {
        for (int oc = 0; oc < OC; ++oc) {
          fp32Mac chain;
          for (int t = 0; t < kSmallChGroups; ++t) {
            // The taps run through the sub-kernel row by row. With width 3 and row and column 0, t
            // = 5 is kernel position (1, 2).
            const int ky = sk.row + t / sk.width;
            const int kx = sk.col + t % sk.width;
            // Eight taps are walked even if the sub-kernel has fewer. With width 3 and last_row 1,
            // t = 6 and 7 fall on row 2 and get zero weights; the test also keeps raw_w from being
            // read past the sub-kernel's last row.
            const bool tap = ky <= sk.last_row;
            const int iy = oh * strides.h - pad.t + ky;
            const int ix = ow * strides.w - pad.l + kx;
            const bool inside = iy >= 0 && iy < H && ix >= 0 && ix < W;
            uint16_t x[kLanes] = {0, 0, 0, 0};
            uint16_t w[kLanes] = {0, 0, 0, 0};
            for (int c = 0; c < IC; ++c) {
              // Loaded whether or not the tap is part of the kernel, so the input side of an
              // unused tap is still seen by the NaN check of its group.
              if (inside) x[c] = raw_in[(static_cast<size_t>(c) * H + iy) * W + ix];
              if (tap) w[c] = raw_w[((static_cast<size_t>(oc) * IC + c) * KH + ky) * KW + kx];
            }
            const fp32Mac group = MacGroupDot<kLanes, true>(x, w);
            if (t == 0) {
              chain = group;
            } else {
              chain.Accumulate(group);
            }
          }
          const float v = Leave(chain);
          float& o = out[(static_cast<size_t>(oc) * OH + oh) * OW + ow];
          o = store ? v : AddFp32(o, v);
        }
      }
    }
  }
}

// Each output is the sum over k-blocks of 32 inner elements, every block being converted to fp32
// before it is added. The tile loop only groups the output columns by 32 and does not affect any
// value, since outputs do not depend on each other.
void reference::MatMul(float* out, const bf16* in, const bf16* weights, int iR, int iC, int wR,
                       int wC, int oR, int oC, const ir::Padding& /*pad*/,
                       const ir::Strides& strides) {
  CheckMatMulShapes(iR, iC, wR, wC, oR, oC);
  // Zero when iC is 0. The loop over blocks then does not run and every output keeps its entry
  // value, which Mean relies on for an empty width.
  const int k_blocks = CeilDivFloat(iC, kMacBlock);
  const int tiles = CeilDivFloat(oC, kMacBlock);
  if (oR < 1 || tiles < 1) return;
  const uint16_t* raw_in = Raw(in);
  const uint16_t* raw_w = Raw(weights);
#pragma omp parallel for schedule(static) if (Worth(oR, oC, k_blocks)) \
    num_threads(threads::BarrierTeam())
  for (int r = 0; r < oR; ++r) {
    const uint16_t* x_row = raw_in + static_cast<size_t>(r) * iC;
    for (int tile = 0; tile < tiles; ++tile) {
      const int last = std::min(oC, (tile + 1) * kMacBlock);
      for (int j = tile * kMacBlock; j < last; ++j) {
        const uint16_t* w_row = raw_w + static_cast<size_t>(j) * wC;
        float& o = out[static_cast<size_t>(r) * oC + j];
        for (int kb = 0; kb < k_blocks; ++kb) {
          const float v = Leave(KBlockChain(x_row, w_row, iC, kb, strides.w));
          // Block 0 exists whenever there is any block and is stored, so for iC above 0 the
          // outputs need no initial value.
          o = kb == 0 ? v : AddFp32(o, v);
        }
      }
    }
  }
}

// Joins the k-blocks of a chain as MAC values and converts once per chain, taking the blocks in
// the order KBlockSchedule lays down instead of ascending.
void reference::MatMulReductionInterconnect(float* out, const bf16* in, const bf16* weights, int iR,
                                            int iC, int wR, int wC, int oR, int oC,
                                            const std::vector<uint64_t>& splits,
                                            const ir::Padding& /*pad*/,
                                            const ir::Strides& strides) {
  CheckMatMulShapes(iR, iC, wR, wC, oR, oC);
  const int row_iters = CeilDivFloat(iC, kMacBlock);
  std::vector<int> order;
  std::vector<bool> is_last;
  // The schedule depends only on the extents and the splits, so it is built once, before the
  // parallel region, and only read inside it.
  KBlockSchedule(iR, wR, row_iters, splits, order, is_last);

  const uint16_t* raw_in = Raw(in);
  const uint16_t* raw_w = Raw(weights);
#pragma omp parallel for schedule(static) if (Worth(oR, oC, row_iters)) \
    num_threads(threads::BarrierTeam())
  for (int r = 0; r < oR; ++r) {
    const uint16_t* x_row = raw_in + static_cast<size_t>(r) * iC;
    for (int j = 0; j < oC; ++j) {
      const uint16_t* w_row = raw_w + static_cast<size_t>(j) * wC;
      float& o = out[static_cast<size_t>(r) * oC + j];
      // Kept per output: the first chain to finish overwrites it and the following ones are added.
      // The position of that first end varies with the chunk size, hence a flag instead of an
      // index.
      bool first = true;
      fp32Mac partial;
      for (size_t q = 0; q < order.size(); ++q) {
        // Every block goes through ReductAdd, the first of a chain onto a zero partial. There is
        // no bypass for single blocks here, in contrast to the convolution.
        partial.ReductAdd(KBlockChain(x_row, w_row, iC, order[q], strides.w));
        if (!is_last[q]) continue;
        const float v = Leave(partial);
        o = first ? v : AddFp32(o, v);
        first = false;
        partial = fp32Mac{};
      }
    }
  }
}

// ---- Vector forms ----

namespace {

// The vector form of `isa`, narrowed to what the processor runs.
cpu::Isa Runnable(cpu::Isa isa) { return std::min(isa, cpu::ProcessorIsa()); }

// Decoded operands (see simd::Decoded) in one buffer; positions never written read as zero.
struct DecodedArray {
  // For a normal value: the signed 8-bit significand with its hidden bit, the biased exponent
  // field, and 0 or -1 for NaN. 0x3F80 (1.0) decodes to 128 and 127, 0xC040 (-3.0) to -192 and
  // 128. Zeros and subnormals read as significand 0 with simd::kZeroExponent.
  std::vector<int16_t> significand, exponent, nan;
  // Filled by Widen only (the forms that broadcast operands read them).
  std::vector<int32_t> wide_significand, wide_exponent;
  // Convolution weights only: simd::Decoded::channel_below, block_below and block_lowest for
  // vectors of kSpreadLanes.
  std::vector<uint8_t> channel_below, block_below, block_lowest;
  // Lets View leave out the NaN arrays altogether, and decides whether the widened arrays may be
  // used. Threads must not set it from inside a part; they return their finding to InParts.
  bool has_nan = false;

  // Every position starts as a decoded zero. Padding lanes and margins depend on this, since the
  // decoders simply do not write them.
  explicit DecodedArray(size_t count)
      : significand(count, 0), exponent(count, simd::kZeroExponent), nan(count, 0) {}

  // Decodes `v` into position `at`; returns whether it is a NaN (has_nan is left to the
  // caller, so that threads decoding other positions do not share it).
  bool Put(size_t at, uint16_t v) {
    // Writes nothing for exponent field 0, so the position must still hold the decoded zero of the
    // constructor; a reused position has to be reset first, as AssignRun does. Field 255 is
    // written like any other, so an infinity gets significand 128 or -128.
    const int e = (v >> 7) & 0xFF;
    if (e != 0) {
      const int s = (v & 0x7F) | 0x80;
      significand[at] = static_cast<int16_t>((v & 0x8000) ? -s : s);
      exponent[at] = static_cast<int16_t>(e);
    }
    // With the sign removed, 0x7F80 is infinity and any larger pattern is a NaN. Both signs of NaN
    // are caught.
    if ((v & 0x7FFF) > 0x7F80) {
      nan[at] = -1;
      return true;
    }
    return false;
  }
  // For decoding on a single thread only, because it updates the shared has_nan.
  void Set(size_t at, uint16_t v) {
    if (Put(at, v)) has_nan = true;
  }

  // The first `count` significands (their 16 bits, zero above) and exponent codes widened to
  // 32 bits, in `slices` slices.
  void Widen(size_t count, int64_t slices) {
    // Only grows, so the wide arrays may be longer than `count`; positions beyond it keep older
    // contents.
    if (wide_significand.size() < count) {
      wide_significand.resize(count);
      wide_exponent.resize(count);
    }
    InParts(slices, count, [&](int64_t slice) {
      // Neighbouring slices share their boundary, so they cover the range without gap or overlap:
      // count = 10 in 3 slices gives 0 to 3, 3 to 6 and 6 to 10.
      const size_t from = count * static_cast<size_t>(slice) / static_cast<size_t>(slices);
      const size_t to = count * static_cast<size_t>(slice + 1) / static_cast<size_t>(slices);
      WidenRun(from, to - from);
      return false;
    });
  }
  // Widen of positions at .. at + count - 1 into wide arrays already large enough.
  void WidenRun(size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i) {
      // The cast to uint16 clears the upper half instead of extending the sign: -192 becomes
      // 65344, not a negative int32. The exponent next to it keeps its sign.
      wide_significand[i] = static_cast<uint16_t>(significand[i]);
      wide_exponent[i] = exponent[i];
    }
  }

  // Eight values in lanes of 16 bits (comparisons give -1 or 0 per lane): the signed
  // significand where the value is normal (0 elsewhere), the exponent field, and which lanes
  // are normal and which are NaNs.
  using Lanes = int16_t __attribute__((vector_size(16)));
  // `normal` and `is_nan` are masks of all ones or all zeros per lane, so they can be combined
  // with values by & and stored directly as NaN flags.
  struct Eight {
    Lanes significand, field, normal, is_nan;
  };
  static Eight DecodeEight(const uint16_t* v) {
    Lanes x;
    // memcpy reads from any alignment and does not break the aliasing rules, which a cast of the
    // pointer might.
    std::memcpy(&x, v, sizeof x);
    // The shift drags copies of the sign bit in from the left; the mask removes them and leaves
    // the eight exponent bits.
    const Lanes field = (x >> 7) & 0xFF;
    const Lanes magnitude = (x & 0x7F) | 0x80;
    const Lanes negative = x < 0;
    const Lanes normal = field != 0;
    // Negates without a branch: for a negative lane, 192 ^ -1 is -193 and subtracting -1 gives
    // -192, while a positive lane passes unchanged. The & clears subnormals and zeros, which would
    // otherwise show the hidden bit. The NaN comparison may be signed because the top bit is
    // masked off first.
    return {((magnitude ^ negative) - negative) & normal, field, normal, (x & 0x7FFF) > 0x7F80};
  }
  // Put of v[0 .. count) into positions at .. at + count - 1 whatever they held before: eight
  // values at a time in lanes of 16 bits (comparisons give -1 or 0 per lane), the rest one by
  // one. Returns whether one is a NaN.
  bool AssignRun(size_t at, const uint16_t* v, size_t count) {
    int16_t* s = &significand[at];
    int16_t* e = &exponent[at];
    int16_t* n = &nan[at];
    const Lanes zero_exponent = Lanes{} + simd::kZeroExponent;
    Lanes nans{};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      const Eight d = DecodeEight(v + i);
      // Selects the exponent field in normal lanes and the zero code elsewhere, the state Put
      // leaves on a freshly built array. Writing all three arrays in full is what allows old
      // contents to be overwritten.
      const Lanes new_e = (d.field & d.normal) | (zero_exponent & ~d.normal);
      std::memcpy(s + i, &d.significand, sizeof(Lanes));
      std::memcpy(e + i, &new_e, sizeof(Lanes));
      std::memcpy(n + i, &d.is_nan, sizeof(Lanes));
      // Collected over the whole run and tested once at the end, so the loop has no branch on the
      // data.
      nans |= d.is_nan;
    }
    bool any = false;
    for (int l = 0; l < 8; ++l) any = any || nans[l] != 0;
    for (; i < count; ++i) {
      // Put leaves zeros and subnormals unwritten, so without this reset the tail would keep
      // values of an earlier, different input.
      s[i] = 0;
      e[i] = simd::kZeroExponent;
      n[i] = 0;
      // Put stands on the left of || so that it runs for every value; the other way round, the
      // first NaN would stop all further decoding.
      any = Put(at + i, v[i]) || any;
    }
    return any;
  }
};

// The operand pair as the forms read it: NaN flags only when either side has a NaN.
std::pair<simd::Decoded, simd::Decoded> View(const DecodedArray& a, const DecodedArray& b) {
  // The flags of both sides are passed as soon as one side has a NaN, so a form finds either both
  // arrays or neither. The views only borrow the vectors' storage, and has_nan has to be final:
  // call this after all decoding and resizing.
  const bool nan = a.has_nan || b.has_nan;
  return {simd::Decoded{a.significand.data(), a.exponent.data(), nan ? a.nan.data() : nullptr},
          simd::Decoded{b.significand.data(), b.exponent.data(), nan ? b.nan.data() : nullptr}};
}

// Rounds up to whole vectors: 0 stays 0, one lane more than a full vector takes two vectors. The
// extra lanes are decoded zeros.
int PaddedLanes(int count) { return (count + simd::kLanes - 1) / simd::kLanes * simd::kLanes; }

void RunConvJob(cpu::Isa isa, const simd::ConvJob& job) {
  // Runnable lowers the requested set to what the processor has, so asking for AVX-512 on an AVX2
  // machine runs the AVX2 form. Its use of std::min relies on the Isa values being ordered from
  // the plainest to the widest.
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::ConvAvx512(job);
    case cpu::Isa::kAvx2:
      return simd::ConvAvx2(job);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::ConvGeneric(job);
}

// Output channels of the vectors whose group spreads the decoded convolution weights keep (the
// AVX2 form's lanes).
constexpr int kSpreadLanes = 8;

// The weights of `op` decoded as ConvJob reads them: [kh][kw][channel][padded output channel],
// with how far each channel's exponents lie below their group's largest.
DecodedArray DecodeConvWeights(const ConvOperands& op) {
  const int padded = PaddedLanes(op.O);
  // Output channels are innermost, so that one vector holds the same input channel's weight for
  // neighbouring outputs. Channels from O up to the padded count are not written below and remain
  // zero.
  DecodedArray w(static_cast<size_t>(op.KH) * op.KW * op.C * padded);
  const int groups = (op.C + 3) / 4;
  const size_t kernel = static_cast<size_t>(op.KH) * op.KW;
  // One entry per channel, kernel position and vector of kSpreadLanes outputs. The division is
  // exact only if the padded count is a multiple of kSpreadLanes, and oc / kSpreadLanes stays in
  // range for the same reason.
  w.channel_below.assign(kernel * op.C * (padded / kSpreadLanes), 0);
  // Parts are kernel positions. Each writes its own stretch of the decoded arrays and, in
  // channel_below, only entries indexed by its k, so the threads do not meet even though all of
  // them go through every output channel.
  w.has_nan = InParts(op.KH * op.KW, w.significand.size(), [&](int64_t k) {
    bool nan = false;
    for (int oc = 0; oc < op.O; ++oc) {
      const uint16_t* src = op.weight_data + (static_cast<size_t>(k) * op.O + oc) * op.C;
      for (int c = 0; c < op.C; ++c) {
        nan = w.Put((static_cast<size_t>(k) * op.C + c) * padded + oc, src[c]) || nan;
      }
      // The same eight output channels share this row of entries, which is why the values below
      // are merged with max instead of assigned.
      uint8_t* below =
          &w.channel_below[((oc / kSpreadLanes) * kernel + static_cast<size_t>(k)) * op.C];
      for (int g = 0; g < groups; ++g) {
        const int end = std::min(4 * g + 4, op.C);
        int high = 0;
        // Largest exponent field of one filter within a group of four channels.
        for (int c = 4 * g; c < end; ++c) high = std::max(high, (src[c] >> 7) & 0xFF);
        for (int c = 4 * g; c < end; ++c) {
          const int e = (src[c] >> 7) & 0xFF;
          if (e == 0) continue;
          // Keeps the worst case over the vector's lanes. Fields 130, 127, 0, 125 give distances
          // 0, 3, none and 5; if another lane has distance 6 in the second channel, its entry
          // becomes 6. Zero weights are passed over, as their products are zero and need no
          // alignment.
          below[c] = static_cast<uint8_t>(std::max<int>(below[c], high - e));
        }
      }
    }
    return nan;
  });
  // The distances below each lane's largest field of each whole block, and the smallest fields.
  const int blocks = op.C / simd::kBlockChannels;
  const int vectors = padded / kSpreadLanes;
  // Covers only whole blocks of simd::kBlockChannels; channels past the last whole block keep 0
  // here and have no entry in block_lowest.
  w.block_below.assign(static_cast<size_t>(vectors) * kernel * op.C, 0);
  // 255 is the highest value a field can have, so the first weight seen replaces it or equals it.
  // A block without any normal weight keeps 255.
  w.block_lowest.assign(static_cast<size_t>(vectors) * kernel * blocks, 255);
  // This second pass runs on one thread, as all kernel positions and lanes of a vector update the
  // same kind of shared minimum and maximum entries.
  for (int oc = 0; oc < op.O; ++oc) {
    const size_t vector_at = static_cast<size_t>(oc / kSpreadLanes) * kernel;
    for (size_t k = 0; k < kernel; ++k) {
      const uint16_t* src = op.weight_data + (k * op.O + oc) * op.C;
      uint8_t* below = w.block_below.data() + (vector_at + k) * op.C;
      uint8_t* lowest = w.block_lowest.data() + (vector_at + k) * blocks;
      for (int b = 0; b < blocks; ++b) {
        const int from = b * simd::kBlockChannels;
        int high = 0;
        for (int c = from; c < from + simd::kBlockChannels; ++c) {
          high = std::max(high, (src[c] >> 7) & 0xFF);
        }
        for (int c = from; c < from + simd::kBlockChannels; ++c) {
          const int e = (src[c] >> 7) & 0xFF;
          if (e == 0) continue;
          // Same merging as for the groups of four, but measured from the largest field of the
          // whole block, so these distances are at least as large for the same channel.
          below[c] = static_cast<uint8_t>(std::max<int>(below[c], high - e));
          lowest[b] = static_cast<uint8_t>(std::min<int>(lowest[b], e));
        }
      }
    }
  }
  return w;
}

// The plain and the interconnect convolution with the decoded weights `w`: `in_chain` null for
// the plain one.
void ConvVector(cpu::Isa isa, float* out, const ConvOperands& op, const DecodedArray& w,
                const std::vector<Block>& blocks, const ir::Dilations& dilations,
                const ir::Padding& pad, const ir::Strides& strides,
                const std::vector<uint8_t>* in_chain, const std::vector<uint8_t>* chain_end,
                int first_end, bool add_first = false, DecodedArray* input = nullptr) {
  const int padded = PaddedLanes(op.O);
  // Without the caller's scratch, the calling thread's own, kept from call to call: a call then
  // neither allocates nor clears the arrays it writes whole.
  thread_local DecodedArray own(0);
  // Binding the reference here matters: the worker threads below write through x into the calling
  // thread's array, whereas naming `own` inside the lambda would reach each worker's separate
  // copy. The arrays may be longer than this input and still hold values of an earlier one.
  DecodedArray& x = input != nullptr ? *input : own;
  // The AVX2 form broadcasts each input operand from the widened arrays with one load: they are
  // written with the decoded ones, position by position, and read unless the input has a NaN.
  const bool widen = Runnable(isa) == cpu::Isa::kAvx2 && !w.has_nan;
  // Grown, never shrunk: every position read is written below.
  const size_t count = op.InputCount();
  // The three arrays grow together, so testing one size is enough.
  if (x.significand.size() < count) {
    x.significand.resize(count);
    x.exponent.resize(count);
    x.nan.resize(count);
  }
  if (widen && x.wide_significand.size() < count) {
    x.wide_significand.resize(count);
    x.wide_exponent.resize(count);
  }
  // One part per pixel, C values each. AssignRun is used instead of Put because the arrays are
  // reused and still hold earlier contents.
  x.has_nan = InParts(static_cast<int64_t>(op.H) * op.W, count, [&](int64_t p) {
    const size_t at = static_cast<size_t>(p) * op.C;
    const bool nan = x.AssignRun(at, op.in_data + at, static_cast<size_t>(op.C));
    // Done right after decoding, before it is known whether some other pixel has a NaN. If one
    // does, the widened values are simply not handed to the job.
    if (widen) x.WidenRun(at, static_cast<size_t>(op.C));
    return nan;
  });
  const bool wide = widen && !x.has_nan;
  // The job stores bare pointers into these vectors and into the decoded arrays, so all of them
  // have to live until RunConvJob returns.
  std::vector<int> starts;
  std::vector<int> sizes;
  for (const Block& b : blocks) {
    starts.push_back(b.start);
    sizes.push_back(b.size);
  }
  simd::ConvJob job;
  // Taken after the arrays were grown and has_nan was set; earlier, the pointers could be stale
  // and the NaN flags missing.
  std::tie(job.input, job.weights) = View(x, w);
  if (wide) {
    job.input.wide_significand = x.wide_significand.data();
    job.input.wide_exponent = x.wide_exponent.data();
  }
  if (!w.channel_below.empty()) {
    job.weights.channel_below = w.channel_below.data();
    job.weights.block_below = w.block_below.data();
    job.weights.block_lowest = w.block_lowest.data();
    job.weights.spread_lanes = kSpreadLanes;
  }
  job.output = out;
  job.channels = op.C;
  job.height = op.H;
  job.width = op.W;
  job.out_c = op.O;
  job.padded_out_c = padded;
  job.kernel_h = op.KH;
  job.kernel_w = op.KW;
  job.out_h = op.OH;
  job.out_w = op.OW;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.dilation_h = dilations.h;
  job.dilation_w = dilations.w;
  job.pad_t = pad.t;
  job.pad_l = pad.l;
  job.block_count = static_cast<int>(blocks.size());
  job.block_start = starts.data();
  job.block_size = sizes.data();
  // The plain convolution leaves these three fields at the job's defaults. The two flag vectors go
  // together: chain_end is used whenever in_chain is given.
  if (in_chain != nullptr) {
    job.in_chain = in_chain->data();
    job.chain_end = chain_end->data();
    job.first_end = first_end;
  }
  job.add_first = add_first;
  // The items are counted as output rows times vectors of output channels. A single row with a
  // single vector cannot be split and stays on the calling thread.
  job.team = ItemTeam(op.OH * (padded / simd::kLanes) > 1, op.OH, op.OW, op.O);
  RunConvJob(isa, job);
}

// Decoded depthwise or small-channel input planes with a margin: decoded row r and column q
// hold input row r - pad.t and column q - pad.l, zero outside the input; `channels` values per
// position (channels_last) or one plane per channel.
DecodedArray DecodePlanes(const uint16_t* in, int channels, int height, int width, int rows,
                          int columns, const ir::Padding& pad, bool channels_last,
                          int position_channels) {
  // Allocated as decoded zeros, which is what makes the margins and the unused channels of a
  // position read as padding.
  DecodedArray d(static_cast<size_t>(rows) * columns *
                 (channels_last ? position_channels : channels));
  // Decoded rows in parts: every position of a row, of every channel, is written by one part.
  const size_t values =
      static_cast<size_t>(std::max(channels, 0)) * std::max(height, 0) * std::max(width, 0);
  d.has_nan = InParts(rows, values, [&](int64_t part) {
    const int r = static_cast<int>(part);
    const int y = r - pad.t;
    // Margin rows are left untouched. With pad.t = 1, decoded row 0 is margin and decoded row 1 is
    // input row 0.
    if (y < 0 || y >= height) return false;
    bool nan = false;
    for (int c = 0; c < channels; ++c) {
      for (int q = 0; q < columns; ++q) {
        const int x = q - pad.l;
        if (x < 0 || x >= width) continue;
        // In the channels-last layout a position has room for `position_channels` values, which
        // may exceed `channels`: three channels in positions of four leave the fourth value zero.
        const size_t at = channels_last
                              ? (static_cast<size_t>(r) * columns + q) * position_channels + c
                              : (static_cast<size_t>(c) * rows + r) * columns + q;
        nan = d.Put(at, in[(static_cast<size_t>(c) * height + y) * width + x]) || nan;
      }
    }
    return nan;
  });
  return d;
}

bool DepthwiseVector(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                     const DwExtents& e, const ir::Padding& pad, const ir::Strides& strides,
                     int taps_per_group) {
  // Input rows reached by all outputs, counted from the top margin: four output rows with stride 2
  // and a kernel of 3 need (4 - 1) * 2 + 3 = 9.
  const int rows = (e.OH - 1) * strides.h + e.KH;
  // Computed from the padded output width plus one group of taps, so vectors that reach past the
  // last output column or the last tap still read decoded zeros or input, not memory beyond the
  // buffer.
  const int columns = (PaddedLanes(e.OW) - 1) * strides.w + e.KW + taps_per_group;
  // Returning false sends the call to the reference form; this happens before the extents are used
  // for any allocation.
  if (strides.h < 1 || strides.w < 1) return false;
  const DecodedArray x =
      DecodePlanes(Raw(in), e.O, e.H, e.W, rows, columns, pad, /*channels_last=*/false, 1);
  DecodedArray w(static_cast<size_t>(e.O) * e.KH * e.KW);
  const uint16_t* raw_w = Raw(weights);
  // The weights keep their order [channel][kh][kw]; Set may be used because this loop runs on one
  // thread.
  for (size_t i = 0; i < static_cast<size_t>(e.O) * e.KH * e.KW; ++i) w.Set(i, raw_w[i]);
  simd::DepthwiseJob job;
  std::tie(job.input, job.weights) = View(x, w);
  job.output = out;
  job.channels = e.O;
  job.rows = rows;
  job.columns = columns;
  job.kernel_h = e.KH;
  job.kernel_w = e.KW;
  job.out_h = e.OH;
  job.out_w = e.OW;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.taps_per_group = taps_per_group;
  job.team = ItemTeam(e.O * e.OH > 1, e.OH, e.OW, e.O);
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      simd::DepthwiseAvx512(job);
      return true;
    case cpu::Isa::kAvx2:
      simd::DepthwiseAvx2(job);
      return true;
    case cpu::Isa::kGeneric:
      break;
  }
  simd::DepthwiseGeneric(job);
  return true;
}

// The matrix product out = in x weights^T on the vector form, with `order` and `is_last` of the
// interconnect or null. Lanes run over output columns, or over output rows when there are
// fewer columns than lanes (the operands swap places: every chain is symmetric in them).
void MatMulVector(cpu::Isa isa, float* out, const uint16_t* in, const uint16_t* weights, int iR,
                  int iC, int oC, const std::vector<int>* order,
                  const std::vector<uint8_t>* is_last) {
  const int k_blocks = CeilDivFloat(iC, kMacBlock);
  // With one output column and 64 input rows, running lanes over columns would fill a single lane;
  // after the swap the 64 rows fill the lanes instead.
  const bool swap = oC < simd::kLanes && iR > oC;
  const int rows = swap ? oC : iR;
  const int columns = swap ? iR : oC;
  // Both operands are stored as rows of iC inner elements, so exchanging the pointers is all the
  // swap needs on the input side.
  const uint16_t* row_side = swap ? weights : in;
  const uint16_t* column_side = swap ? in : weights;
  const int padded = PaddedLanes(columns);
  // Inner length rounded up to whole k-blocks: 70 elements take 96 positions. The extra ones stay
  // zero, as the lanes beyond `valid` do in KBlockChain.
  const size_t k_padded = static_cast<size_t>(std::max(k_blocks, 0)) * kMacBlock;
  DecodedArray x(static_cast<size_t>(rows) * k_padded);
  x.has_nan = InParts(rows, x.significand.size(), [&](int64_t r) {
    bool nan = false;
    for (int k = 0; k < iC; ++k) {
      nan = x.Put(r * k_padded + k, row_side[static_cast<size_t>(r) * iC + k]) || nan;
    }
    return nan;
  });
  // Whole blocks of decoded rows (k) per part, so that no two threads write one row.
  DecodedArray w(k_padded * padded);
  w.has_nan = InParts(k_blocks, w.significand.size(), [&](int64_t kb) {
    bool nan = false;
    // The last part stops at iC; its remaining rows keep the zeros they were built with.
    const int last = std::min<int>(iC, static_cast<int>(kb + 1) * kMacBlock);
    for (int c = 0; c < columns; ++c) {
      for (int k = static_cast<int>(kb) * kMacBlock; k < last; ++k) {
        // Stored transposed, inner element first, so that one vector holds element k of
        // neighbouring columns. This is why the parts here go by k-block and not by column.
        nan = w.Put(static_cast<size_t>(k) * padded + c,
                    column_side[static_cast<size_t>(c) * iC + k]) ||
              nan;
      }
    }
    return nan;
  });
  simd::MatMulJob job;
  std::tie(job.input, job.weights) = View(x, w);
  // The AVX2 form broadcasts each input operand from the widened arrays with one load.
  if (Runnable(isa) == cpu::Isa::kAvx2 && !x.has_nan && !w.has_nan) {
    // A separate pass, because here the result of both NaN checks is known before any widening
    // starts. Only the row side is widened, as that is the side read one operand at a time.
    x.Widen(x.significand.size(), rows);
    job.input.wide_significand = x.wide_significand.data();
    job.input.wide_exponent = x.wide_exponent.data();
  }
  job.output = out;
  // The strides undo the swap on the output side: with swapped operands, the job's row is output
  // column j and its column is output row r, and r * oC + j is still the element written.
  job.out_row_stride = swap ? 1 : oC;
  job.out_column_stride = swap ? oC : 1;
  job.rows = rows;
  job.columns = columns;
  job.padded_columns = padded;
  job.k_blocks = k_blocks;
  // Without an order the job keeps its defaults and computes the plain product. `order` and
  // `is_last` belong together and have the same length.
  if (order != nullptr) {
    job.order = order->data();
    job.is_last = is_last->data();
    job.order_count = static_cast<int>(order->size());
  }
  job.team = ItemTeam(rows * (padded / simd::kLanes) > 1, rows, columns, k_blocks);
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::MatMulAvx512(job);
    case cpu::Isa::kAvx2:
      return simd::MatMulAvx2(job);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::MatMulGeneric(job);
}

// vector<bool> packs its flags into bits and has no array to point to, while the jobs take a
// pointer to one byte per flag. The returned vector has to outlive the job.
std::vector<uint8_t> Bytes(const std::vector<bool>& flags) {
  return std::vector<uint8_t>(flags.begin(), flags.end());
}

// Fewer output channels than this leave more than three quarters of the lanes idle: the
// reference form is as fast (Sum runs a one-channel convolution).
constexpr int kMinVectorOutputs = 4;

}  // namespace

// Defined in this source so that the header can do with a declaration and DecodedArray stays
// internal to it.
struct ConvInputScratch::Decoded {
  DecodedArray input{0};
};

// The special members are defaulted here, behind the definition of Decoded, because destroying the
// owned object needs the complete type.
ConvInputScratch::ConvInputScratch() = default;
ConvInputScratch::~ConvInputScratch() = default;
ConvInputScratch::ConvInputScratch(ConvInputScratch&&) noexcept = default;
ConvInputScratch& ConvInputScratch::operator=(ConvInputScratch&&) noexcept = default;

// A decode is identified by the address of the weights and their extents, not by their contents.
// Whoever passes a cache has to keep the weights at that address unchanged for as long as the
// cache is in use.
struct ConvWeightCache::Decoded {
  const bf16* source = nullptr;
  std::array<int, 4> extents{};  // O, C, KH, KW
  DecodedArray weights{0};
};

ConvWeightCache::ConvWeightCache() = default;
ConvWeightCache::~ConvWeightCache() = default;

namespace {

// The order O, C, KH, KW has to match the array that Conv2dLaidOutPadded builds by hand, since the
// two are compared element by element.
std::array<int, 4> WeightExtents(const ir::Shape& weight_shape) {
  return {weight_shape.shape[0], weight_shape.shape[1], weight_shape.shape[2],
          weight_shape.shape[3]};
}

// Whether `cache` (may be null) holds `weights` of extents `extents` (O, C, KH, KW) decoded.
bool Holds(const ConvWeightCache* cache, const bf16* weights, const std::array<int, 4>& extents) {
  // The pointer tests come first, so a null or still empty cache answers false and is decoded into
  // or bypassed.
  return cache != nullptr && cache->decoded != nullptr && cache->decoded->source == weights &&
         cache->decoded->extents == extents;
}
bool Holds(const ConvWeightCache* cache, const bf16* weights, const ir::Shape& weight_shape) {
  return Holds(cache, weights, WeightExtents(weight_shape));
}

// The decoded weights of `op`: those `cache` holds when `cached`, else decoded into `cache`
// when it is given or into `local`.
const DecodedArray& ConvWeightsOf(const ConvOperands& op, const bf16* weights,
                                  const std::array<int, 4>& extents, ConvWeightCache* cache,
                                  bool cached, std::optional<DecodedArray>& local) {
  // On this path `op` may have been built without weights, so nothing may be read through its
  // weight pointer.
  if (cached) return cache->decoded->weights;
  // The returned reference points into the caller's `local`, which therefore has to be declared
  // outside the call that uses the weights.
  if (cache == nullptr) return local.emplace(DecodeConvWeights(op));
  // A failed decode leaves the cache empty.
  cache->decoded.reset();
  // Built aside and moved in only when it is complete with its key, so a half-filled entry can
  // never be mistaken for a hit. The old entry was released first, which avoids holding two
  // decodes at once.
  auto decoded = std::make_unique<ConvWeightCache::Decoded>();
  decoded->weights = DecodeConvWeights(op);
  decoded->source = weights;
  decoded->extents = extents;
  cache->decoded = std::move(decoded);
  return cache->decoded->weights;
}

}  // namespace

// Returns false only before anything has been written to `out`, and the caller then runs the
// reference form on the same arguments. A violated check stops the program instead.
bool fast::Conv2d(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                  const ir::Shape& in_shape, const ir::Shape& weight_shape,
                  const ir::Shape& out_shape, const ir::Dilations& dilations,
                  const ir::Padding& pad, const ir::Strides& strides, int groups,
                  const ChannelBlocks& channel_blocks, ConvWeightCache* weight_cache) {
  CheckConvArguments(in_shape, weight_shape, out_shape, groups);
  if (weight_shape.shape[0] < kMinVectorOutputs) return false;
  // Looked up before the operands are built, because a hit saves repacking the weights as well as
  // decoding them.
  const bool cached = Holds(weight_cache, weights, weight_shape);
  const ConvOperands op(in, weights, in_shape, weight_shape, out_shape, !cached);
  const std::vector<Block> blocks = ChannelBlockList(op.C, channel_blocks);
  std::optional<DecodedArray> local;
  const DecodedArray& w =
      ConvWeightsOf(op, weights, WeightExtents(weight_shape), weight_cache, cached, local);
  ConvVector(isa, out, op, w, blocks, dilations, pad, strides, nullptr, nullptr, 0);
  return true;
}

namespace {

// Creates the buffer on first use. A null scratch stays null, and ConvVector then falls back on
// the calling thread's own arrays.
DecodedArray* ScratchOf(ConvInputScratch* scratch) {
  if (scratch == nullptr) return nullptr;
  if (scratch->decoded == nullptr) scratch->decoded = std::make_unique<ConvInputScratch::Decoded>();
  return &scratch->decoded->input;
}

}  // namespace

// Adds one condition to the padded entry, namely that no kernel position leaves the input, and
// passes on with both pads 0.
bool fast::Conv2dLaidOut(cpu::Isa isa, float* out, const uint16_t* in_hwc,
                         const uint16_t* weights_khkwoc, int channels, int height, int width,
                         int out_channels, int kernel_h, int kernel_w, int out_h, int out_w,
                         const ir::Strides& strides, bool add_first, ConvWeightCache* weight_cache,
                         ConvInputScratch* input_scratch) {
  CHECK(channels >= 1 && channels <= kMacBlock)
      << "one block of 1 to 32 channels, got " << channels;
  CHECK(strides.h >= 1 && strides.w >= 1) << "strides must be positive";
  CHECK(kernel_h >= 1 && kernel_w >= 1 && out_h >= 1 && out_w >= 1) << "empty convolution";
  // Checks the last output: three output rows with stride 2 and a kernel of 3 need a height of at
  // least (3 - 1) * 2 + 3 = 7.
  CHECK((out_h - 1) * strides.h + kernel_h <= height && (out_w - 1) * strides.w + kernel_w <= width)
      << "every kernel position must lie inside the input";
  return Conv2dLaidOutPadded(isa, out, in_hwc, weights_khkwoc, channels, height, width,
                             out_channels, kernel_h, kernel_w, out_h, out_w, strides, 0, 0,
                             add_first, weight_cache, input_scratch);
}

bool fast::Conv2dLaidOutPadded(cpu::Isa isa, float* out, const uint16_t* in_hwc,
                               const uint16_t* weights_khkwoc, int channels, int height, int width,
                               int out_channels, int kernel_h, int kernel_w, int out_h, int out_w,
                               const ir::Strides& strides, int pad_t, int pad_l, bool add_first,
                               ConvWeightCache* weight_cache, ConvInputScratch* input_scratch) {
  CHECK(channels >= 1 && channels <= kMacBlock)
      << "one block of 1 to 32 channels, got " << channels;
  CHECK(strides.h >= 1 && strides.w >= 1) << "strides must be positive";
  CHECK(kernel_h >= 1 && kernel_w >= 1 && out_h >= 1 && out_w >= 1) << "empty convolution";
  CHECK(height >= 1 && width >= 1 && pad_t >= 0 && pad_l >= 0) << "empty input or negative pad";
  // Comes after the checks, so bad arguments are reported even when the vector form declines.
  // `out` is untouched at this point.
  if (out_channels < kMinVectorOutputs) return false;
  const ConvOperands op(in_hwc, weights_khkwoc, channels, height, width, out_channels, kernel_h,
                        kernel_w, out_h, out_w);
  // Serves only as the key of the cache; the weights themselves are read as uint16 words through
  // `op`.
  const auto* source = reinterpret_cast<const bf16*>(weights_khkwoc);
  const std::array<int, 4> extents{out_channels, channels, kernel_h, kernel_w};
  const bool cached = Holds(weight_cache, source, extents);
  std::optional<DecodedArray> local;
  const DecodedArray& w = ConvWeightsOf(op, source, extents, weight_cache, cached, local);
  // All channels form one block and no interconnect is involved. Of the padding only the top and
  // left values are used, since the output extents already fix where the kernel stops on the other
  // two sides.
  ConvVector(isa, out, op, w, {Block{0, channels}}, ir::Dilations{1, 1},
             ir::Padding{pad_t, 0, pad_l, 0}, strides, nullptr, nullptr, 0, add_first,
             ScratchOf(input_scratch));
  return true;
}

// Same path as the plain vector convolution, with the chain flags computed by the helper the
// reference form uses, so both forms split the blocks identically.
bool fast::Conv2dReductionInterconnect(cpu::Isa isa, float* out, const bf16* in,
                                       const bf16* weights, const ir::Shape& in_shape,
                                       const ir::Shape& weight_shape, const ir::Shape& out_shape,
                                       const ir::Dilations& dilations, const ir::Padding& pad,
                                       const ir::Strides& strides, int groups,
                                       const ChannelBlocks& reduction_splits,
                                       const ChannelBlocks& channel_blocks,
                                       ConvWeightCache* weight_cache) {
  CheckConvArguments(in_shape, weight_shape, out_shape, groups);
  if (weight_shape.shape[0] < kMinVectorOutputs) return false;
  const bool cached = Holds(weight_cache, weights, weight_shape);
  const ConvOperands op(in, weights, in_shape, weight_shape, out_shape, !cached);
  const std::vector<Block> blocks = ChannelBlockList(op.C, channel_blocks);
  std::optional<DecodedArray> local;
  const DecodedArray& w =
      ConvWeightsOf(op, weights, WeightExtents(weight_shape), weight_cache, cached, local);
  std::vector<bool> in_chain;
  std::vector<bool> chain_end;
  const size_t first_end = InterconnectFlags(blocks.size(), reduction_splits, in_chain, chain_end);
  // Named locals rather than temporaries, because the job keeps pointers to them while it runs.
  const std::vector<uint8_t> in_chain_bytes = Bytes(in_chain);
  const std::vector<uint8_t> chain_end_bytes = Bytes(chain_end);
  ConvVector(isa, out, op, w, blocks, dilations, pad, strides, &in_chain_bytes, &chain_end_bytes,
             static_cast<int>(first_end));
  return true;
}

bool fast::DwConv2dSlow(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                        const ir::Shape& in_shape, const ir::Shape& weight_shape,
                        const ir::Shape& out_shape, const ir::Dilations& dilations,
                        const ir::Padding& pad, const ir::Strides& strides) {
  const DwExtents e = UnpackDepthwise(in_shape, weight_shape, out_shape);
  // The vector form reads undilated windows; a dilated kernel takes the reference form.
  if (dilations.h != 1 || dilations.w != 1) return false;
  // Reported as done, since the reference form would leave the output unchanged as well.
  if (e.KH < 1 || e.KW < 1 || e.OH < 1 || e.OW < 1 || e.O < 1) return true;
  // One tap per group, so every tap is rounded and added on its own as in the reference form.
  return DepthwiseVector(isa, out, in, weights, e, pad, strides, 1);
}

bool fast::DwConv2dFast(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                        const ir::Shape& in_shape, const ir::Shape& weight_shape,
                        const ir::Shape& out_shape, const ir::Dilations& dilations,
                        const ir::Padding& pad, const ir::Strides& strides) {
  const DwExtents e = UnpackDepthwise(in_shape, weight_shape, out_shape);
  // The vector form reads undilated windows; a dilated kernel takes the reference form.
  if (dilations.h != 1 || dilations.w != 1) return false;
  if (e.KH < 1 || e.KW < 1 || e.OH < 1 || e.OW < 1 || e.O < 1) return true;
  // Four taps per group; this argument is the only difference from the one-tap entry.
  return DepthwiseVector(isa, out, in, weights, e, pad, strides, kLanes);
}

bool fast::Conv2dSmallCh(cpu::Isa isa, float* out, const bf16* in, const bf16* weights,
                         const ir::Shape& in_shape, const ir::Shape& weight_shape,
                         const ir::Shape& out_shape, const ir::Dilations& dilations,
                         const ir::Padding& pad, const ir::Strides& strides, int groups) {
  const auto [IC, H, W, OC, KH, KW, OH, OW] =
      UnpackSmallCh(in_shape, weight_shape, out_shape, dilations, groups);
  // Declined cases go to the reference form. The stride test also protects the margin sizes
  // computed below.
  if (OC < kMinVectorOutputs || strides.h < 1 || strides.w < 1) return false;
  if (OH < 1 || OW < 1) return true;

  const SmallChannelsParametersBase plan(KH, KW, 0, IC, OC, 32, 64, 8);
  // The plan's sub-kernels spread into one array per field, all in visiting order, so index i
  // describes the same sub-kernel in each of them. They have to stay alive until the chosen form
  // returns.
  std::vector<int> rows_of, cols_of, widths, last_rows;
  std::vector<uint8_t> stores;
  int reach_y = KH;
  int reach_x = KW;
  for (const auto& [index, sk] : plan.sub_kernels) {
    rows_of.push_back(sk.row);
    cols_of.push_back(sk.col);
    widths.push_back(sk.width);
    last_rows.push_back(sk.last_row);
    stores.push_back(index == 0 ? 1 : 0);
    // Eight taps are walked whatever the sub-kernel holds, so its window can reach below the
    // kernel. A sub-kernel at row 2 with width 3 reaches 2 + 7 / 3 + 1 = 5 rows, even for a kernel
    // of 3. The decoded planes have to include those rows, although their weights are zero.
    reach_y = std::max(reach_y, sk.row + (kSmallChGroups - 1) / std::max(sk.width, 1) + 1);
    reach_x = std::max(reach_x, sk.col + sk.width);
  }
  const int rows = (OH - 1) * strides.h + reach_y;
  const int columns = (OW - 1) * strides.w + reach_x;
  // Four values per position, so that one tap is exactly one MAC group; with fewer input channels
  // the rest are decoded zeros.
  DecodedArray x =
      DecodePlanes(Raw(in), IC, H, W, rows, columns, pad, /*channels_last=*/true, kLanes);
  const int padded = PaddedLanes(OC);
  // Laid out as [kernel position][4 channels][padded output channel]. Channels from IC to 3 and
  // outputs from OC upwards are never set and stay zero.
  DecodedArray w(static_cast<size_t>(KH) * KW * kLanes * padded);
  const uint16_t* raw_w = Raw(weights);
  for (int oc = 0; oc < OC; ++oc) {
    for (int c = 0; c < IC; ++c) {
      // One index covers kernel rows and columns, since each filter plane is contiguous in the
      // source and the decoded array uses the same order.
      for (int k = 0; k < KH * KW; ++k) {
        w.Set((static_cast<size_t>(k) * kLanes + c) * padded + oc,
              raw_w[(static_cast<size_t>(oc) * IC + c) * KH * KW + k]);
      }
    }
  }
  simd::SmallChannelJob job;
  std::tie(job.input, job.weights) = View(x, w);
  // The AVX2 form broadcasts each input operand from the widened arrays with one load.
  if (Runnable(isa) == cpu::Isa::kAvx2 && !x.has_nan && !w.has_nan) {
    x.Widen(x.significand.size(), rows);
    job.input.wide_significand = x.wide_significand.data();
    job.input.wide_exponent = x.wide_exponent.data();
  }
  job.output = out;
  job.rows = rows;
  job.columns = columns;
  job.out_c = OC;
  job.padded_out_c = padded;
  job.kernel_w = KW;
  job.out_h = OH;
  job.out_w = OW;
  job.stride_h = strides.h;
  job.stride_w = strides.w;
  job.sub_kernel_count = static_cast<int>(rows_of.size());
  job.sub_row = rows_of.data();
  job.sub_col = cols_of.data();
  job.sub_width = widths.data();
  job.sub_last_row = last_rows.data();
  job.sub_store = stores.data();
  job.team = ItemTeam(OH * (padded / simd::kLanes) > 1, OH, OW, OC);
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      simd::SmallChannelsAvx512(job);
      return true;
    case cpu::Isa::kAvx2:
      simd::SmallChannelsAvx2(job);
      return true;
    case cpu::Isa::kGeneric:
      break;
  }
  simd::SmallChannelsGeneric(job);
  return true;
}

bool fast::MatMul(cpu::Isa isa, float* out, const bf16* in, const bf16* weights, int iR, int iC,
                  int wR, int wC, int oR, int oC, const ir::Padding& /*pad*/,
                  const ir::Strides& strides) {
  CheckMatMulShapes(iR, iC, wR, wC, oR, oC);
  // Only contiguous k-blocks are handled by the vector form; any other stride is left to the
  // reference form.
  if (strides.w != 1) return false;
  const int tiles = CeilDivFloat(oC, kMacBlock);
  // Mirrors the early return of the reference form: an empty output counts as done.
  if (oR < 1 || tiles < 1) return true;
  MatMulVector(isa, out, Raw(in), Raw(weights), iR, iC, oC, nullptr, nullptr);
  return true;
}

bool fast::MatMulReductionInterconnect(cpu::Isa isa, float* out, const bf16* in,
                                       const bf16* weights, int iR, int iC, int wR, int wC, int oR,
                                       int oC, const std::vector<uint64_t>& splits,
                                       const ir::Padding& /*pad*/, const ir::Strides& strides) {
  CheckMatMulShapes(iR, iC, wR, wC, oR, oC);
  const int row_iters = CeilDivFloat(iC, kMacBlock);
  std::vector<int> order;
  std::vector<bool> is_last;
  // Runs before the stride test, so a split reaching past the k-blocks is caught at this point for
  // every stride.
  KBlockSchedule(iR, wR, row_iters, splits, order, is_last);
  if (strides.w != 1) return false;
  if (oR < 1 || oC < 1) return true;
  const std::vector<uint8_t> last_bytes = Bytes(is_last);
  MatMulVector(isa, out, Raw(in), Raw(weights), iR, iC, oC, &order, &last_bytes);
  return true;
}

// Like the entries below, this only selects a form. kGeneric leaves the switch and reaches the
// call after it, so a new instruction set needs its own case in each of these functions.
void fast::AddLanes(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out) {
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::AddLanesAvx512(a, b, out);
    case cpu::Isa::kAvx2:
      return simd::AddLanesAvx2(a, b, out);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::AddLanesGeneric(a, b, out);
}

void fast::AddLanesFast(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out) {
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::AddLanesFastAvx512(a, b, out);
    case cpu::Isa::kAvx2:
      return simd::AddLanesFastAvx2(a, b, out);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::AddLanesFastGeneric(a, b, out);
}

// The residual and the table are optional and stay null in the job when absent. The pointers are
// tested before the conversion, so a missing operand is recognisable to every form.
void fast::BiasActivate(cpu::Isa isa, bf16* out, const float* in, float bias, const bf16* residual,
                        bool residual_first, const bf16* table, long count) {
  if (count <= 0) return;
  simd::ElementJob job;
  job.input = in;
  // Handed over as its bit pattern, the representation the adder works on.
  job.bias = ToBinary(bias);
  job.residual = residual != nullptr ? Raw(residual) : nullptr;
  job.residual_first = residual_first;
  job.table = table != nullptr ? Raw(table) : nullptr;
  job.output = reinterpret_cast<uint16_t*>(out);
  job.count = count;
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::ElementsAvx512(job);
    case cpu::Isa::kAvx2:
      return simd::ElementsAvx2(job);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::ElementsGeneric(job);
}

void fast::AddBf16(cpu::Isa isa, bf16* out, const bf16* a, const bf16* b, long count) {
  // Zero and negative counts end here, before a form is chosen, so the forms are entered only with
  // at least one element.
  if (count <= 0) return;
  auto* o = reinterpret_cast<uint16_t*>(out);
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::AddBf16Avx512(Raw(a), Raw(b), o, count);
    case cpu::Isa::kAvx2:
      return simd::AddBf16Avx2(Raw(a), Raw(b), o, count);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::AddBf16Generic(Raw(a), Raw(b), o, count);
}

void fast::ToBf16(cpu::Isa isa, bf16* out, const float* in, long count) {
  if (count <= 0) return;
  auto* o = reinterpret_cast<uint16_t*>(out);
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::ToBf16Avx512(in, o, count);
    case cpu::Isa::kAvx2:
      return simd::ToBf16Avx2(in, o, count);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::ToBf16Generic(in, o, count);
}

void fast::AddLanesFromFloat(cpu::Isa isa, const uint32_t* a, const uint32_t* b, uint32_t* out,
                             int32_t* exact) {
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::AddLanesFromFloatAvx512(a, b, out, exact);
    case cpu::Isa::kAvx2:
      return simd::AddLanesFromFloatAvx2(a, b, out, exact);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::AddLanesFromFloatGeneric(a, b, out, exact);
}

void fast::AddBf16LanesFromFloat(cpu::Isa isa, const uint16_t* a, const uint16_t* b, uint16_t* out,
                                 int32_t* exact) {
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::AddBf16LanesFromFloatAvx512(a, b, out, exact);
    case cpu::Isa::kAvx2:
      return simd::AddBf16LanesFromFloatAvx2(a, b, out, exact);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::AddBf16LanesFromFloatGeneric(a, b, out, exact);
}

// Mantissas and exponents come as two separate arrays, the two fields of fp32Mac split up; the
// results are fp32 patterns rather than floats.
void fast::NormalizeLanes(cpu::Isa isa, const int32_t* mantissa, const int32_t* exponent,
                          uint32_t* out) {
  switch (Runnable(isa)) {
    case cpu::Isa::kAvx512:
      return simd::NormalizeLanesAvx512(mantissa, exponent, out);
    case cpu::Isa::kAvx2:
      return simd::NormalizeLanesAvx2(mantissa, exponent, out);
    case cpu::Isa::kGeneric:
      break;
  }
  simd::NormalizeLanesGeneric(mantissa, exponent, out);
}

// ---- The kernels: the vector form where it takes the case, else the reference form ----

void Conv2d(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
            const ir::Shape& weight_shape, const ir::Shape& out_shape,
            const ir::Dilations& dilations, const ir::Padding& pad, const ir::Strides& strides,
            int groups, const ChannelBlocks& channel_blocks, ConvWeightCache* weight_cache) {
  // The attempt has no effect on `out` when it returns false. That matters for the reference form
  // below, which with padding adds to the values `out` held on entry.
  if (fast::Conv2d(cpu::KernelIsa(), out, in, weights, in_shape, weight_shape, out_shape, dilations,
                   pad, strides, groups, channel_blocks, weight_cache)) {
    return;
  }
  reference::Conv2d(out, in, weights, in_shape, weight_shape, out_shape, dilations, pad, strides,
                    groups, channel_blocks);
}

void Conv2dReductionInterconnect(float* out, const bf16* in, const bf16* weights,
                                 const ir::Shape& in_shape, const ir::Shape& weight_shape,
                                 const ir::Shape& out_shape, const ir::Dilations& dilations,
                                 const ir::Padding& pad, const ir::Strides& strides, int groups,
                                 const ChannelBlocks& reduction_splits,
                                 const ChannelBlocks& channel_blocks,
                                 ConvWeightCache* weight_cache) {
  if (fast::Conv2dReductionInterconnect(cpu::KernelIsa(), out, in, weights, in_shape, weight_shape,
                                        out_shape, dilations, pad, strides, groups,
                                        reduction_splits, channel_blocks, weight_cache)) {
    return;
  }
  // Takes no cache: the reference form repacks the weights on each call, and a given cache is left
  // as it was.
  reference::Conv2dReductionInterconnect(out, in, weights, in_shape, weight_shape, out_shape,
                                         dilations, pad, strides, groups, reduction_splits,
                                         channel_blocks);
}

void DwConv2dSlow(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides) {
  // Declined for dilated kernels and for strides below 1.
  if (fast::DwConv2dSlow(cpu::KernelIsa(), out, in, weights, in_shape, weight_shape, out_shape,
                         dilations, pad, strides)) {
    return;
  }
  reference::DwConv2dSlow(out, in, weights, in_shape, weight_shape, out_shape, dilations, pad,
                          strides);
}

void DwConv2dFast(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                  const ir::Shape& weight_shape, const ir::Shape& out_shape,
                  const ir::Dilations& dilations, const ir::Padding& pad,
                  const ir::Strides& strides) {
  if (fast::DwConv2dFast(cpu::KernelIsa(), out, in, weights, in_shape, weight_shape, out_shape,
                         dilations, pad, strides)) {
    return;
  }
  reference::DwConv2dFast(out, in, weights, in_shape, weight_shape, out_shape, dilations, pad,
                          strides);
}

void Conv2dSmallCh(float* out, const bf16* in, const bf16* weights, const ir::Shape& in_shape,
                   const ir::Shape& weight_shape, const ir::Shape& out_shape,
                   const ir::Dilations& dilations, const ir::Padding& pad,
                   const ir::Strides& strides, int groups) {
  // Declined for fewer than four output channels or strides below 1, which the reference form then
  // has to deal with.
  if (fast::Conv2dSmallCh(cpu::KernelIsa(), out, in, weights, in_shape, weight_shape, out_shape,
                          dilations, pad, strides, groups)) {
    return;
  }
  reference::Conv2dSmallCh(out, in, weights, in_shape, weight_shape, out_shape, dilations, pad,
                           strides, groups);
}

void MatMul(float* out, const bf16* in, const bf16* weights, int iR, int iC, int wR, int wC, int oR,
            int oC, const ir::Padding& pad, const ir::Strides& strides) {
  if (fast::MatMul(cpu::KernelIsa(), out, in, weights, iR, iC, wR, wC, oR, oC, pad, strides)) {
    return;
  }
  reference::MatMul(out, in, weights, iR, iC, wR, wC, oR, oC, pad, strides);
}

void MatMulReductionInterconnect(float* out, const bf16* in, const bf16* weights, int iR, int iC,
                                 int wR, int wC, int oR, int oC,
                                 const std::vector<uint64_t>& splits, const ir::Padding& pad,
                                 const ir::Strides& strides) {
  if (fast::MatMulReductionInterconnect(cpu::KernelIsa(), out, in, weights, iR, iC, wR, wC, oR, oC,
                                        splits, pad, strides)) {
    return;
  }
  reference::MatMulReductionInterconnect(out, in, weights, iR, iC, wR, wC, oR, oC, splits, pad,
                                         strides);
}

// Runs one matrix product per output batch, one after the other; the threads work inside each
// product. An operand with a single batch is reused for all of them.
void BatchMatMul(float* out, const bf16* in, const bf16* weights, int oN, int iN, int wN, int iR,
                 int iC, int wR, int wC, int oR, int oC, std::vector<uint64_t> splits,
                 const ir::Padding& pad, const ir::Strides& strides) {
  CHECK(oN == iN || iN == 1);
  CHECK(oN == wN || wN == 1);
  for (int b = 0; b < oN; ++b) {
    float* o = out + static_cast<size_t>(b) * oR * oC;
    // With iN = 1 the offset stays 0 for every b, which broadcasts the one input matrix. The
    // weights on the next line follow the same rule independently.
    const bf16* x = in + (iN >= 2 ? static_cast<size_t>(b) * iR * iC : 0);
    const bf16* w = weights + (wN >= 2 ? static_cast<size_t>(b) * wR * wC : 0);
    // An empty list selects the plain product, in which each k-block leaves the MAC array on its
    // own.
    if (!splits.empty()) {
      MatMulReductionInterconnect(o, x, w, iR, iC, wR, wC, oR, oC, splits, pad, strides);
    } else {
      MatMul(o, x, w, iR, iC, wR, wC, oR, oC, pad, strides);
    }
  }
}

void MaxPool2d(bf16* out, const bf16* in, const ir::Shape& in_shape, const ir::Shape& out_shape,
               int kernel_h, int kernel_w, const ir::Strides& strides, const ir::Padding& pad) {
  CheckRank4(in_shape);
  CheckRank4(out_shape);
  const int N = out_shape.shape[0];
  const int C = in_shape.shape[1];
  const int H = in_shape.shape[2];
  const int W = in_shape.shape[3];
  const int OH = out_shape.shape[2];
  const int OW = out_shape.shape[3];
  // These returns come before the division and modulo by OH and OW further down.
  if (N == 0 || C == 0) return;
  if (OH <= 0 || OW <= 0) return;
  const uint16_t* raw_in = Raw(in);
  // Runs of output rows, of every plane of every image, shared out among the team.
  const int64_t rows = static_cast<int64_t>(N) * C * OH;
  // Aims at about 1024 outputs per item: OW = 256 gives runs of 4 rows. Rows wider than 1024 would
  // give 0, so the minimum is one row.
  const int64_t run = std::max<int64_t>(1, 1024 / OW);
  const int team = ItemTeam(true, C, OH, OW);
  // The item count is rounded up and the inner bound cut to `rows`: 10 rows in runs of 4 make the
  // items 0 to 3, 4 to 7 and 8 to 9.
  threads::ForEachItem((rows + run - 1) / run, team, [&](int64_t item) {
    for (int64_t row = item * run; row < std::min(rows, (item + 1) * run); ++row) {
      // Planes are numbered across all images and channels, so the division finds the source plane
      // and the remainder the output row within it.
      const int64_t plane = row / OH;
      const int oh = static_cast<int>(row % OH);
      const uint16_t* image = raw_in + static_cast<size_t>(plane) * H * W;
      for (int ow = 0; ow < OW; ++ow) {
        // The lowest finite value, returned unchanged for a window that lies wholly in the
        // padding. Negative patterns above it, such as minus infinity 0xFF80, do not replace it.
        uint16_t m = BF16_MIN_VAL.Raw();
        const int y0 = oh * strides.h - pad.t;
        const int x0 = ow * strides.w - pad.l;
        for (int y = y0; y < y0 + kernel_h; ++y) {
          if (y < 0 || y >= H) continue;
          for (int x = x0; x < x0 + kernel_w; ++x) {
            if (x < 0 || x >= W) continue;
            const uint16_t v = image[static_cast<size_t>(y) * W + x];
            const bool v_negative = v & 0x8000;
            const bool m_negative = m & 0x8000;
            // Compares by sign and pattern, since the operators of bf16 order raw patterns only.
            // Among non-negative values the larger pattern is the larger number, and any
            // non-negative value beats a negative one, +0 over -0 included.
            if (!v_negative && !m_negative) {
              if (v > m) m = v;
            } else if (!v_negative) {
              m = v;
            } else if (m_negative && m > v) {
              // Among negative values the smaller pattern is the larger number: -1.0 is 0xBF80 and
              // -2.0 is 0xC000.
              m = v;
            }
          }
        }
        out[static_cast<size_t>(row) * OW + ow] = bf16::FromRaw(m);
      }
    }
  });
}

namespace {

// Guards the narrowing of a 64-bit element count to the int32 that shapes hold.
int32_t Extent(uint64_t n) {
  CHECK_LE(n, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      << "reduction over " << n << " elements is too long";
  return static_cast<int32_t>(n);
}

}  // namespace

// Treats the data as a single row of an image and pools it with a kernel as wide as the row,
// giving one output. An empty range gives the same value as a pooling window without any element.
bf16 Max(const bf16* data, uint64_t n) {
  if (n == 0) return BF16_MIN_VAL;
  const int32_t length = Extent(n);
  const ir::Shape in_shape({1, 1, 1, length}, ir::layout::NCHW);
  const ir::Shape out_shape({1, 1, 1, 1}, ir::layout::NCHW);
  bf16 result;
  MaxPool2d(&result, data, in_shape, out_shape, 1, length, ir::Strides{1, 1}, ir::Padding{});
  return result;
}

// Runs the data as a one-channel row against a kernel of ones of the same length. Every element is
// then a kernel position of its own, so the elements are added one at a time, in order, through
// the IP's adder. One output channel is below kMinVectorOutputs, so the reference form does the
// work.
float Sum(const bf16* data, uint64_t n) {
  if (n == 0) return 0.0f;
  const int32_t length = Extent(n);
  const std::vector<bf16> ones(n, BF16_PLUS_ONE);
  const ir::Shape in_shape({1, 1, 1, length}, ir::layout::NCHW);
  const ir::Shape weight_shape({1, 1, 1, length}, ir::layout::OIHW);
  const ir::Shape out_shape({1, 1, 1, 1}, ir::layout::NCHW);
  float result = 0.0f;
  Conv2d(&result, data, ones.data(), in_shape, weight_shape, out_shape, ir::Dilations{1, 1},
         ir::Padding{}, ir::Strides{1, 1}, 1);
  return result;
}

void Softmax(bf16* data, uint64_t n) {
  if (n == 0) return;
  const bf16 m = Max(data, n);
  std::vector<bf16> e(n);
  // Subtracting the maximum first makes the largest exponent 0, so finite inputs cannot overflow
  // the exponential. `data` is only read here; it must stay intact because the last loop evaluates
  // the same differences again.
  for (uint64_t i = 0; i < n; ++i) e[i] = exp(data[i] - m);
  // The fp32 sum is rounded to bf16 once, and the division becomes a multiplication by the
  // approximated reciprocal. The results therefore add up to about one, not exactly one.
  const bf16 r = inv(bf16(Sum(e.data(), n), true));
  // The exponential is evaluated again; it gives the same pattern as above.
  for (uint64_t i = 0; i < n; ++i) data[i] = exp(data[i] - m) * r;
}

void Mean(bf16* out, const bf16* in, const ir::Shape& shape) {
  const auto [N, C, H, W] = shape.UnpackAs<4>(ir::layout::NCHW);
  // W = 0 still writes the outputs: the zero-filled sums receive no block and give +0.
  if (N * C * H < 1 || W < 0) return;
  // The reciprocal of the width is rounded to bf16 before use, so for widths that are not powers
  // of two the mean is already approximate at this point.
  const bf16 recip(static_cast<float>(1.0 / W), true);
  // One weight row of W equal values for each of the N * C planes, as BatchMatMul expects a weight
  // matrix per batch here. With W = 0 the vector is empty and the reciprocal goes unused.
  const std::vector<bf16> weights(static_cast<size_t>(N) * C * W, recip);
  std::vector<float> sums(static_cast<size_t>(N) * C * H, 0.0f);
  // Each plane is an H x W matrix multiplied by a single weight row, which averages over the last
  // dimension and leaves H values. A shape of 1 x 3 x 4 x 64 makes three products of four outputs,
  // each summed from two k-blocks.
  BatchMatMul(sums.data(), in, weights.data(), N * C, N * C, N * C, H, W, 1, W, H, 1, {},
              ir::Padding{}, ir::Strides{1, 1});
  // Rounded to bf16 only now, after all k-blocks have been added in fp32.
  for (size_t i = 0; i < sums.size(); ++i) out[i] = bf16(sums[i], true);
}

}  // namespace nyra::brain_float
