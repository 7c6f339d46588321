// Translation of the convolution-unit instructions. The IP runs a convolution in one record
// only when it is undilated and not small-channel: a dilated convolution becomes one 1 x 1
// record per kernel element, a small-channel one a record per sub-kernel of its plan and a
// dilated depthwise convolution one record per kernel-row window. The pieces accumulate into
// one output tile and share the instruction's semaphores: the first waits, the last signals.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>

#include "base/small_channels_params_base.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "ip_translate/translator_frame.h"

namespace nyra::compile {
inline namespace orvik2c {
namespace {

namespace instr = instructions;

// Callers add in int64_t and narrow here last; a negative value wraps modulo 2^32, so -1 becomes
// 4294967295.
uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }
// Clamps a signed distance at zero, so one subtraction can serve both sides: with a padding of 1
// and an offset of 2, Pos(1 - 2) = 0 rows of padding remain and Pos(2 - 1) = 1 row is skipped.
int32_t Pos(int32_t v) { return std::max(0, v); }

// The members of a reduction run over chained convolution units.
struct Chain {
  // These defaults describe an instruction that runs alone; ChainOf returns them untouched when
  // neither neighbour flag is set.
  axo::ReductPosition position = axo::ReductPosition::None;
  uint32_t mode = 0;
  uint32_t sync_fix = 0;
  bool wait_for_idle = false;
};

// An instruction outside a chain keeps the defaults (its wait_for_idle is not carried over).
// `to_last` is the unit distance to the chain's last member, `size` the number of members.
Chain ChainOf(bool reduct_in, bool reduct_out, instr::InterconnectType type, int32_t to_last,
              int32_t size, bool wait_for_idle) {
  Chain c;
  if (!reduct_in && !reduct_out) return c;
  // No incoming partial result means First, both directions mean Middle, and incoming only means
  // Last. The case with neither flag has already returned above.
  c.position = !reduct_in   ? axo::ReductPosition::First
               : reduct_out ? axo::ReductPosition::Middle
                            : axo::ReductPosition::Last;
  c.wait_for_idle = wait_for_idle;
  // Both shared modes carry the distance to the last member, while the wide kernel carries the
  // member count less one: a size of 4 gives 3. The wide input needs neither argument.
  switch (type) {
    case instr::InterconnectType::SharedData:
      c.mode = 0;
      c.sync_fix = U32(to_last);
      return c;
    case instr::InterconnectType::SharedWeight:
      c.mode = 1;
      c.sync_fix = U32(to_last);
      return c;
    case instr::InterconnectType::WideInput:
      c.mode = 2;
      c.sync_fix = 0;
      return c;
    case instr::InterconnectType::WideKernel:
      c.mode = 3;
      c.sync_fix = U32(static_cast<int64_t>(size) - 1);
      return c;
    // A chained instruction must name its interconnect. None, or a value outside the enum, reaches
    // the CHECK below, which ends the process; an unchained instruction never gets this far.
    case instr::InterconnectType::None:
      break;
  }
  CHECK(0) << "Unhandled interconnect mode";
  return c;
}

// How far the kernel, spread by the dilation, reaches beyond the input tile below and to
// the right, and the last kernel row and column offsets that still read the tile.
struct DilatedReach {
  // The spread width and right padding are kept beside lastcol because the depthwise form tests
  // whole windows against their difference, not single columns.
  int32_t ekw = 0;
  int32_t rpad = 0;
  int32_t lastrow = 0;
  int32_t lastcol = 0;
};

// With kh = 3, dil_h = 2, toh = 4, ys = 1, tih = 6 and tpad = 1, the spread height is 3 - 1 times
// 2 plus 1 = 5, the bottom padding 3 - 6 + 5 - 1 = 1 and lastrow 5 - 1 - 1 = 3. At that offset the
// last output row reads exactly the last tile row. The paddings are not clamped: a negative one
// means the tile has rows or columns the kernel does not reach, and lastrow then grows
// accordingly.
template <typename Conv>
DilatedReach ReachOf(const Conv& n) {
  const int32_t ekh = (n.kh - 1) * n.dil_h + 1;
  const int32_t ekw = (n.kw - 1) * n.dil_w + 1;
  const int32_t bpad = (n.toh - 1) * n.ys - n.tih + ekh - n.tpad;
  const int32_t rpad = (n.tow - 1) * n.xs - n.tiw + ekw - n.lpad;
  return DilatedReach{ekw, rpad, ekh - bpad - 1, ekw - rpad - 1};
}

}  // namespace

// Picks one of three forms, testing dilation first, so a dilated small-channel convolution takes
// the 1 x 1 form with is_small false. Only the final, single-record form sets the chain and lock
// members; the split forms leave them at the record's defaults.
void TranslatorAxo::Add(const instr::Convolution& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);

  // The members every form shares.
  axo::Convolution base;
  base.output_height = U32(n.toh);
  base.output_width = U32(n.tow);
  base.input_stride = U32(n.inStride);
  base.x_stride = U32(n.xs);
  base.y_stride = U32(n.ys);
  base.zero_point = U32(n.zero_point);
  base.signed_input = n.signed_input;
  base.bfloat = n.bf16_on;
  base.is_transposed = n.is_transposed;
  base.pack_mode = ToPackMode(n.pack_mode);
  base.pack_is_aligned = n.pack_aligned;
  base.pack_block_info = n.pack_block_info;

  // A dilation on either axis is enough, even along an axis where the kernel has a single element.
  if (n.dil_h != 1 || n.dil_w != 1) {
    const DilatedReach reach = ReachOf(n);
    const FlagMap muted_decs = Muted(flags.decs);
    const FlagMap muted_incs = Muted(flags.incs);
    const int32_t last = n.kh * n.kw - 1;
    for (int32_t i = 0; i < n.kh; ++i) {
      for (int32_t j = 0; j < n.kw; ++j) {
        // Row-major index of the kernel element; it selects the weights and marks the first and
        // last piece. For kw = 3, i = 1 and j = 2 it is 5.
        const int32_t k = i * n.kw + j;
        const int32_t di = i * n.dil_h;
        const int32_t dj = j * n.dil_w;
        axo::Convolution r = base;
        r.output_addr = U32(Placed(n.dest));
        // Removes the rows this element skips at the top and those it never reaches at the bottom.
        // In the example at ReachOf, offsets 0, 2 and 4 give heights 6 - 0 - 3 = 3, 6 - 1 - 1 = 4
        // and 6 - 3 - 0 = 3. An element that reads only padding can come out at 0, yet its record
        // is still queued, since it may be the one that carries the waits or signals.
        const int32_t height = Pos(n.tih - Pos(di - n.tpad) - Pos(reach.lastrow - di));
        const int32_t width = Pos(n.tiw - Pos(dj - n.lpad) - Pos(reach.lastcol - dj));
        r.input_addr = U32(frame::PieceInput(int64_t{Placed(n.dbuf)} + n.isub_off, n.inStride,
                                             Pos(di - n.tpad), Pos(dj - n.lpad), height, width));
        r.input_height = U32(height);
        r.input_width = U32(width);
        // Padding is what the element's offset has not used up, so a piece has either top padding
        // or skipped rows, not both. The same holds for the columns.
        r.top_pad = U32(Pos(n.tpad - di));
        r.left_pad = U32(Pos(n.lpad - dj));
        // Weights are indexed by the undilated element, one step of arch_.channels each: with 64
        // channels, k = 5 starts at 320. The gaps of the dilation take no weight memory.
        r.weight_addr = U32(int64_t{Placed(n.wbuf)} + int64_t{arch_.channels} * k);
        r.kernel_height = 1;
        r.kernel_width = 1;
        // The first piece follows the instruction, starting afresh or adding to an earlier result.
        // Later pieces must add, or they would discard the partial sums before them.
        r.accumulate = k == 0 ? n.accumulate : true;
        r.is_small = false;
        // A kernel of one element has k equal to both 0 and last, so its single record carries the
        // waits and the signals.
        r.decs = TranslateDecs(k == 0 ? flags.decs : muted_decs);
        r.incs = TranslateIncs(k == last ? flags.incs : muted_incs);
        Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
      }
    }
    return;
  }

  if (n.is_small) {
    const SmallChannelsParametersBase plan(n.kh, n.kw, 0, arch_.channels, arch_.channels,
                                           n.bf16_on ? arch_.channels / 2 : arch_.channels,
                                           arch_.channels, arch_.data_row_merge);
    const FlagMap muted_decs = Muted(flags.decs);
    const FlagMap muted_incs = Muted(flags.incs);
    // The semaphores rely on the keys running from 0 to num_sub_kernels - 1 in queueing order: key
    // 0 waits for the inputs and the highest key releases the output.
    for (const auto& [key, s] : plan.sub_kernels) {
      const int32_t row_skip = Pos(s.row - n.tpad);
      const int32_t col_skip = Pos(s.col - n.lpad);
      axo::Convolution r = base;
      r.output_addr = U32(Placed(n.dest));
      // Only the leading rows and columns are cut here; unlike the dilated form, the far edge is
      // not trimmed. With tih = 6, tpad = 1 and s.row = 2, one row is skipped and 5 remain.
      const int32_t height = Pos(n.tih - row_skip);
      const int32_t width = Pos(n.tiw - col_skip);
      r.input_addr = U32(frame::PieceInput(int64_t{Placed(n.dbuf)} + n.isub_off, n.inStride,
                                           row_skip, col_skip, height, width));
      r.input_height = U32(height);
      r.input_width = U32(width);
      r.top_pad = U32(Pos(n.tpad - s.row));
      r.left_pad = U32(Pos(n.lpad - s.col));
      r.weight_addr = U32(int64_t{Placed(n.wbuf)} + s.weight_offset);
      r.kernel_height = U32(s.height);
      r.kernel_width = U32(s.width);
      r.accumulate = key == 0 ? n.accumulate : true;
      r.is_small = true;
      r.small_ch_in = 7;
      r.small_ch_out = 63;
      r.decs = TranslateDecs(key == 0 ? flags.decs : muted_decs);
      r.incs = TranslateIncs(key == plan.num_sub_kernels - 1 ? flags.incs : muted_incs);
      Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
    }
    return;
  }

  axo::Convolution r = base;
  r.output_addr = U32(PlacedOrZero(n.dest));
  r.input_addr = U32(int64_t{Placed(n.dbuf)} + n.isub_off);
  r.input_height = U32(n.tih);
  r.input_width = U32(n.tiw);
  r.top_pad = U32(n.tpad);
  r.left_pad = U32(n.lpad);
  r.weight_addr = U32(Placed(n.wbuf));
  r.kernel_height = U32(n.kh);
  r.kernel_width = U32(n.kw);
  r.accumulate = n.accumulate;
  // The wide-kernel argument serves as the chain's size and the interconnect argument as the
  // distance to its last member.
  const Chain chain = ChainOf(n.reduct_prev, n.reduct_next, n.interconnect, n.interconnect_arg,
                              n.wide_kernel_arg, n.wait_for_idle);
  r.chain_position = chain.position;
  r.reduct_mode = chain.mode;
  r.reduct_sync_fix = chain.sync_fix;
  r.wait_for_idle = chain.wait_for_idle;
  r.lock_group = n.lock_group;
  r.data_lock_order = n.d_ord;
  r.data_lock_count = n.d_cnt;
  r.weight_lock_order = n.w_ord;
  r.weight_lock_count = n.w_cnt;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
}

// An undilated kernel stays one record. Otherwise each window is a one-row kernel, because the
// dilated rows are not adjacent in the input, and all windows write the output address set in the
// base record.
void TranslatorAxo::Add(const instr::DWConvolution& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);

  axo::DepthwiseConv base;
  base.is_fast = n.is_fast;
  base.output_addr = U32(Placed(n.dest));
  base.output_height = U32(n.toh);
  base.output_width = U32(n.tow);
  base.input_stride = U32(n.inStride);
  base.x_stride = U32(n.xs);
  base.y_stride = U32(n.ys);
  base.zero_point = U32(n.zero_point);
  base.signed_input = n.signed_input;
  base.wait_for_idle = false;
  base.bfloat = n.bf16_on;

  if (n.dil_h == 1 && n.dil_w == 1) {
    axo::DepthwiseConv r = base;
    r.input_addr = U32(int64_t{Placed(n.dbuf)} + n.isub_off);
    r.input_height = U32(n.tih);
    r.input_width = U32(n.tiw);
    r.top_pad = U32(n.tpad);
    r.left_pad = U32(n.lpad);
    r.weight_addr = U32(Placed(n.wbuf));
    r.kernel_height = U32(n.kh);
    r.kernel_width = U32(n.kw);
    r.accumulate = n.accumulate;
    r.decs = TranslateDecs(flags.decs);
    r.incs = TranslateIncs(flags.incs);
    Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
    return;
  }

  // The plan cuts each spread kernel row into windows of at most three columns that the IP
  // reads as one packed weight row.
  const DepthwiseConvDilationParameters plan(n.kh, n.kw, n.dil_w, 3);
  const DilatedReach reach = ReachOf(n);
  const FlagMap muted_decs = Muted(flags.decs);
  const FlagMap muted_incs = Muted(flags.incs);
  const int32_t input = Placed(n.dbuf) + n.isub_off;
  const int32_t weights = Placed(n.wbuf);
  // Counts windows across all kernel rows, since rows may hold several; its final value must match
  // the plan's num_chunks - 1 for the signals to be sent.
  int32_t k = 0;
  for (int32_t i = 0; i < n.kh; ++i) {
    const int32_t di = i * n.dil_h;
    const auto& windows = plan.source_ranges.at(static_cast<size_t>(i));
    const auto& offsets = plan.packed_ranges.at(static_cast<size_t>(i));
    for (size_t j = 0; j < windows.size(); ++j, ++k) {
      // Here s is a column in the spread kernel, with the dilation already applied, and w is the
      // window's width.
      const auto [s, w] = windows.at(j);
      axo::DepthwiseConv r = base;
      const int32_t height = Pos(n.tih - Pos(di - n.tpad) - Pos(reach.lastrow - di));
      // Both ends are exclusive: ekw - rpad is one past the last column offset that reads the
      // tile, s + w one past the window. With tiw = 6, lpad = 1, ekw = 5 and rpad = 1, a window at
      // s = 0 of width 3 reads 6 - 0 - (4 - 3) = 5 columns.
      const int32_t width = Pos(n.tiw - Pos(s - n.lpad) - Pos((reach.ekw - reach.rpad) - (s + w)));
      r.input_addr = U32(
          frame::PieceInput(input, n.inStride, Pos(di - n.tpad), Pos(s - n.lpad), height, width));
      r.input_height = U32(height);
      r.input_width = U32(width);
      r.top_pad = U32(Pos(n.tpad - di));
      r.left_pad = U32(Pos(n.lpad - s));
      // The row step uses i rather than di because the packed weights hold no rows for the
      // vertical gaps; the window's packed offset differs from its input column s.
      r.weight_addr = U32(int64_t{weights} + int64_t{i} * plan.packed_width + offsets.at(j).first);
      r.kernel_height = 1;
      r.kernel_width = U32(w);
      r.accumulate = k == 0 ? n.accumulate : true;
      r.decs = TranslateDecs(k == 0 ? flags.decs : muted_decs);
      r.incs = TranslateIncs(k == plan.num_chunks - 1 ? flags.incs : muted_incs);
      Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
    }
  }
}

// The batch checks come first and end the process before any record is queued. Batches of 4 and 4,
// 4 and 1, or 1 and 4 pass; 4 and 2 do not.
void TranslatorAxo::Add(const instr::MatMul& n, const sync::SyncFlags& flags) {
  CHECK(n.batch > 0) << "Input batch value must be greater than 0";
  LOG_IF(FATAL, !(n.w_batch > 0))
      << "Check failed: n.weight_batch > 0 weight batch value must be greater than 0";
  LOG_IF(FATAL, !(n.batch == n.w_batch || n.w_batch == 1 || n.batch == 1))
      << "Check failed: n.batch == n.weight_batch || n.weight_batch == 1 || n.batch == 1 "
      << "weight/input_batch must either be equal or 1";
  const axo::Unit unit = UnitOf(n.id);

  axo::MatMul r;
  r.bfloat = n.bf16on;
  r.output_addr = U32(PlacedOrZero(n.dest));
  r.input_addr = U32(int64_t{Placed(n.ibuf)} + n.tile_off_in);
  r.input_height = n.ih;
  r.input_width = n.iw;
  r.input_stride = n.input_stride;
  r.weight_addr = U32(int64_t{Placed(n.wbuf)} + n.tile_off_w);
  r.out_width = n.ow;
  r.weight_stride = n.weight_stride;
  r.accumulate = n.accumulate;
  // As one side is 1 or both are equal, the larger count is the number of products. Batches of 4
  // and weight batch 1 give 4 with the weights broadcast; 1 and 1 set neither broadcast flag.
  r.batch = std::max(n.batch, n.w_batch);
  r.batch_broadcast_weight = n.w_batch == 1 && n.batch > 1;
  r.batch_broadcast_input = n.batch == 1 && n.w_batch > 1;
  r.signed_input = false;
  // Chaining follows the same rules as for a convolution, so wait_for_idle takes effect only
  // inside a chain.
  const Chain chain = ChainOf(n.reduct_prev, n.reduct_next, n.interconnect, n.interconnect_arg,
                              n.wide_kernel_arg, n.wait_for_idle);
  r.chain_position = chain.position;
  r.reduct_mode = chain.mode;
  r.reduct_sync_fix = chain.sync_fix;
  r.wait_for_idle = chain.wait_for_idle;
  r.pack_mode = ToPackMode(n.pack_mode);
  r.pack_is_aligned = n.pack_aligned;
  r.pack_block_info = n.pack_block_info;
  r.lock_group = n.lock_group;
  r.data_lock_order = n.d_ord;
  r.data_lock_count = n.d_cnt;
  r.weight_lock_order = n.w_ord;
  r.weight_lock_count = n.w_cnt;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

}  // namespace orvik2c
}  // namespace nyra::compile
