// The functional model of the first-generation IP's convolution, depthwise, tile, weight,
// scale and pooling instructions and of its reduction runs: what each completed instruction
// does to the simulator's memories, in the IP's integer arithmetic, with the reference
// comparison of loaded tiles and the transaction trace of every written element.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ip_translate/lane_convolution.h"
#include "ip_translate/orvik_1/functional_model_internal.h"
#include "ip_translate/orvik_1/simulator_core_orvik1.h"
#include "thread_team.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
// Carries out completed instructions on the simulator's memories. Apply picks an Execute overload
// by the instruction's type, and the overloads work on shared state: data, accumulator and weight
// memories indexed as memory[lane][entry], plus the external data and weight buffers. Convolutions
// build their result in the accumulators over several kernel steps, so the order of steps decides
// which one may overwrite. A reduction run calls the convolution overload once per member.
// Transactions supplies the trace object that the overloads report their elements to.
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;
using internal::Addr;
using internal::Byte;
using internal::CheckRange;
using internal::Clamp8;
using internal::Depth;
using internal::Wrap32;

// Multiply-accumulates of one convolution step below which its output rows run on one thread:
// a step of fewer takes a few milliseconds alone, and threads that a loaded machine delays cost
// far more.
constexpr int64_t kParallelMacs = int64_t{1} << 24;

// Weight lane ic at weight entry addr + oc (weights are loaded horizontally), gathered as
// w[oc × C + ic].
void GatherWeights(const Simulator::Lanes8& weight, int64_t addr, size_t c,
                   std::vector<int32_t>& w) {
  // One check covers the whole gather, since every lane reads the same entries addr to addr + c -
  // 1. The caller must have sized w to c × c, as it is filled by index. With c = 4 and addr = 8,
  // w[9] comes from lane 1, entry 10.
  CheckRange(addr, static_cast<int64_t>(c), Depth(weight));
  for (size_t oc = 0; oc < c; ++oc) {
    for (size_t ic = 0; ic < c; ++ic) {
      // Weights are signed bytes kept in unsigned lanes; the cast to int8_t restores the sign, so
      // 0xFF becomes -1 and not 255.
      w[oc * c + ic] = static_cast<int8_t>(weight[ic][static_cast<size_t>(addr) + oc]);
    }
  }
}

}  // namespace

// Tracing needs trace_transactions_ set and no suppression by the caller. The name lookup runs
// even with tracing off, so a unit type missing from unit_names_ throws in either case.
DumpTransaction Simulator::Transactions(const o1::Unit& unit, bool suppress) const {
  return DumpTransaction(trace_transactions_ && !suppress, trace_dir_, unit_names_.at(unit.type),
                         unit.index, arch_.channels);
}

void Simulator::Apply(const o1::Unit& unit, const SimInstruction& instr) {
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        // A convolution applied on its own is always eligible for tracing; the flag is true only
        // for the partial sums of a reduction run.
        if constexpr (std::is_same_v<I, o1::Convolution>) {
          Execute(unit, i, instr.location, false);
        } else if constexpr (std::is_same_v<I, o1::LoadTile> ||
                             std::is_same_v<I, o1::RunPipeline>) {
          Execute(unit, i, instr.location);
        } else {
          Execute(unit, i);
        }
      },
      instr.instruction);
}

// --- convolutions ---

void Simulator::Execute(const o1::Unit& unit, const o1::Convolution& i, const debug::Location&,
                        bool suppress_trace) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const size_t data_depth = Depth(data_mem_);
  const size_t acc_depth = Depth(acc_mem_);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t ih = i.input_height, iw = i.input_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  DumpTransaction trace = Transactions(unit, suppress_trace);
  std::vector<int32_t> weights(c_count * c_count);
  const auto data_at = [&](int64_t y, int64_t x) {
    return Addr(i.input_addr + y * i.input_stride + x);
  };
  // Output rows are packed ow entries apart, with no stride of their own: output_addr 100 and ow 8
  // put row 3 at 124.
  const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
  // The gathered inputs of one output row, in 16 bits when they fit; the rows, when there are
  // any, have been checked.
  const size_t row_width = oh > 0 ? static_cast<size_t>(ow) : 0;
  const size_t padded_width = PaddedWidth(row_width);
  const bool narrow = NarrowInputs(zero_point);
  // X(ic, y, x): the input inside the tile, the 32-bit zero point outside. gather_row puts
  // lanes from..to of input row y, at columns ox × x_stride + kx - left_pad of every output
  // column ox, at InputIndex(ic, ox) of x.
  const RowGather geometry{ow,          ih, iw, i.x_stride, i.left_pad, zero_point, i.signed_input,
                           padded_width};
  const auto row_at = [&](int64_t y) { return data_at(y, 0); };
  const auto gather_row = [&](int64_t y, int64_t kx, size_t from, size_t to, auto* x) {
    GatherRow(geometry, data_mem_, row_at, y, kx, from, to, x);
  };
  // The trace of one output row, column by column and lane by lane, as the writes happen.
  const auto trace_row = [&](int64_t oy) {
    // Reads the accumulators back after the step has updated them, so the trace shows running sums
    // and not the contribution of one step.
    for (int64_t ox = 0; ox < ow; ++ox) {
      const int64_t addr = acc_row(oy) + ox;
      for (size_t oc = 0; oc < c_count; ++oc) {
        trace.DoIt(static_cast<int32_t>(oc), static_cast<uint32_t>(addr),
                   acc_mem_[oc][static_cast<size_t>(addr)]);
      }
    }
  };
  // Rows reached from output row oy with kernel row ky: the data row inside the tile, and the
  // accumulator row.
  const auto check_rows = [&](int64_t oy, int64_t ky) {
    // A row above or below the tile reads no data memory, so only its accumulator row is checked.
    // With y_stride 2 and top_pad 1, output row 0 and kernel row 0 give y = -1, and the data check
    // is skipped.
    const int64_t y = oy * i.y_stride + ky - i.top_pad;
    if (y >= 0 && y < ih) CheckRange(data_at(y, 0), iw, data_depth);
    CheckRange(acc_row(oy), ow, acc_depth);
  };
  // Without a trace the output rows are independent and run in parallel, when a kernel step
  // has enough work to pay for starting the threads (a tile of a few rows is faster alone,
  // above all on a loaded machine).
  const bool parallel = !trace.enabled() && oh > 1 &&
                        oh * ow * static_cast<int64_t>(c_count * c_count) >= kParallelMacs;
  // Takes effect only when parallel is set. With 64 channels the threshold is reached at 2^24 /
  // 64² = 4096 output pixels, such as a 64 by 64 tile.
  const int team = threads::FullTeam();

  // The small form fits the whole kernel into a single c × c weight block by giving each tap a
  // group of input lanes. With 64 lanes, a merge of 4 and a kernel width of 3 there are 16 taps,
  // and tap 7 is kernel row 2, column 1.
  if (i.is_small) {
    // Lane group t of data_row_merge lanes holds kernel tap t; every group is computed, even
    // past the kernel's taps.
    const int64_t merge = arch_.data_row_merge;
    // This check and the next must stay ahead of the divisions by merge and kw below, which would
    // otherwise divide by zero.
    if (merge <= 0) {
      throw std::invalid_argument(
          "A small-channel convolution needs a data_row_merge above 0, not " +
          std::to_string(merge));
    }
    if (i.kernel_width == 0) {
      throw std::invalid_argument("A small-channel convolution needs a kernel_width above 0");
    }
    GatherWeights(weight_mem_, i.weight_addr, c_count, weights);
    // Rounds down, and inputs then leaves out the lanes past the last whole group: 64 lanes with a
    // merge of 12 give 5 taps and 60 input lanes.
    const int64_t taps = c / merge;
    const int64_t kw = i.kernel_width;
    const size_t inputs = static_cast<size_t>(taps * merge);
    const RowWeights pairs(weights.data(), c_count, inputs, c_count);
    // All rows are checked before the parallel region starts, because an exception thrown inside
    // an OpenMP region cannot propagate out of it.
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t t = 0; t < taps; ++t) check_rows(oy, t / kw);
      // With a merge above the channel count there are no taps and the loop above checks nothing,
      // yet the accumulator row is still handed to AccumulateRow.
      if (taps == 0) CheckRange(acc_row(oy), ow, acc_depth);
    }
#pragma omp parallel if (parallel) num_threads(team)
    {
      // Each thread owns its buffers. The choice of width holds for the whole instruction, so the
      // buffer of the other width stays empty.
      std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
      std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
      std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
      for (int64_t oy = 0; oy < oh; ++oy) {
        // Gathers every tap's lane group first and accumulates once per output row. That single
        // call can therefore overwrite or add as the instruction's accumulate flag says, without
        // tracking a first tap.
        const auto step = [&](auto* x) {
          for (int64_t t = 0; t < taps; ++t) {
            gather_row(oy * i.y_stride + t / kw - i.top_pad, t % kw, static_cast<size_t>(t * merge),
                       static_cast<size_t>(t * merge + merge), x);
          }
          AccumulateRow(weights.data(), c_count, inputs, x, row_width, acc_mem_,
                        static_cast<size_t>(acc_row(oy)), c_count, !i.accumulate, sum.data(),
                        cpu::KernelIsa(), &pairs);
        };
        if (narrow) {
          step(x16.data());
        } else {
          step(x32.data());
        }
        // Tracing switches parallel off, so the rows are reported in ascending order by one
        // thread.
        if (trace.enabled()) trace_row(oy);
      }
    }
    return;
  }

  // The regular form has a c × c weight block for each kernel tap and finishes one tap over the
  // whole output before it starts the next. The accumulators hold partial sums until the last tap
  // is done.
  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx = 0; kx < i.kernel_width; ++kx) {
      // Blocks follow each other in kernel row order, c entries apart. With c = 64 and a 3 by 3
      // kernel, the tap at row 1, column 2 starts 5 × 64 = 320 entries after weight_addr.
      GatherWeights(weight_mem_, Addr(i.weight_addr + (ky * i.kernel_width + kx) * c), c_count,
                    weights);
      // Checked per kernel row and ahead of the threads, for the same reason as in the small form.
      for (int64_t oy = 0; oy < oh; ++oy) check_rows(oy, ky);
      // Only the first tap may replace old accumulator contents; an overwrite at a later tap would
      // drop the sums of the taps before it.
      const bool first = ky == 0 && kx == 0 && !i.accumulate;
      const RowWeights pairs(weights.data(), c_count, c_count, c_count);
#pragma omp parallel if (parallel) num_threads(team)
      {
        std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
        std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
        std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
        for (int64_t oy = 0; oy < oh; ++oy) {
          const auto step = [&](auto* x) {
            // Here all lanes belong to the same tap, so one gather covers lanes 0 to c_count.
            gather_row(oy * i.y_stride + ky - i.top_pad, kx, 0, c_count, x);
            AccumulateRow(weights.data(), c_count, c_count, x, row_width, acc_mem_,
                          static_cast<size_t>(acc_row(oy)), c_count, first, sum.data(),
                          cpu::KernelIsa(), &pairs);
          };
          if (narrow) {
            step(x16.data());
          } else {
            step(x32.data());
          }
          if (trace.enabled()) trace_row(oy);
        }
      }
    }
  }
}

// Runs convolutions on consecutive units as one group, ruled by the last member z. WideInput and
// WideKernel sum all members into z's accumulators; SharedData and SharedWeight members each keep
// their own output. The run must not be empty, since back() is read before anything else, and
// std::get throws if a member it reads is not a convolution.
void Simulator::Execute(const SimReductionRun& run) {
  const auto& z = std::get<o1::Convolution>(run.instructions.back().instruction);
  const bool true_reduction = z.reduct_mode == o1::WideInput || z.reduct_mode == o1::WideKernel;
  const bool interconnect_only =
      z.reduct_mode == o1::SharedData || z.reduct_mode == o1::SharedWeight;
  // A run in another mode ends the program here, so the code below deals with these four modes
  // only.
  CHECK(true_reduction || interconnect_only);
  const auto in_range = [](int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
  };
  // Wide-kernel members are one-column kernels placed side by side, each compared with its
  // neighbour and not with the first. Moving one column to the right either uses up a column of
  // left padding, as when left_pad goes from 1 to 0, or starts the input one entry later and makes
  // it one column narrower.
  if (z.reduct_mode == o1::WideKernel) {
    const o1::Convolution* prev_conv = &std::get<o1::Convolution>(run.instructions[0].instruction);
    CHECK(prev_conv->kernel_width == 1);
    for (size_t k = 1; k < run.instructions.size(); ++k) {
      const o1::Convolution* conv = &std::get<o1::Convolution>(run.instructions[k].instruction);
      CHECK(in_range(conv->left_pad - prev_conv->left_pad, -1, 0));
      CHECK(in_range(conv->input_width - prev_conv->input_width, -1, 0));
      CHECK(in_range(conv->input_addr - prev_conv->input_addr, 0, 1));
      prev_conv = conv;
    }
  }
  // The fields a member must share with the last one, by mode.
  const auto ok_for_reduct_mode = [&](const o1::Convolution& x) {
    // weight_addr and output_addr are not part of the common fields, because members may differ in
    // them; the modes add their own conditions below.
    const bool common = x.output_height == z.output_height && x.output_width == z.output_width &&
                        x.input_height == z.input_height && x.input_stride == z.input_stride &&
                        x.top_pad == z.top_pad && x.kernel_height == z.kernel_height &&
                        x.kernel_width == z.kernel_width && x.x_stride == z.x_stride &&
                        x.y_stride == z.y_stride && x.zero_point == z.zero_point &&
                        x.signed_input == z.signed_input && x.is_small == z.is_small &&
                        x.wait_for_idle == z.wait_for_idle && x.reduct_mode == z.reduct_mode;
    // Horizontal geometry is kept apart from the common fields because WideKernel members may
    // differ in it.
    const bool flat = x.input_width == z.input_width && x.left_pad == z.left_pad;
    switch (z.reduct_mode) {
      case o1::SharedData:
        return common && flat && x.input_addr == z.input_addr && x.accumulate == z.accumulate;
      case o1::SharedWeight:
        return common && flat && x.weight_addr == z.weight_addr && x.accumulate == z.accumulate;
      case o1::WideInput:
        return common && flat && x.reduct_sync_fix == z.reduct_sync_fix;
      case o1::WideKernel:
        // The members' input rows must end at the same entry: address 10 with width 8 and address
        // 11 with width 7 both end at 18.
        return common && x.input_addr + x.input_width == z.input_addr + z.input_width &&
               x.reduct_sync_fix == z.reduct_sync_fix;
    }
    // The mode check at the top already excludes this path; the return only gives the lambda a
    // value on every path.
    CHECK(false) << "unsupported ip::ReductMode";
    return false;
  };
  for (size_t k = 0; k < run.instructions.size(); ++k) {
    const SimInstruction& member = run.instructions[k];
    const auto& conv = std::get<o1::Convolution>(member.instruction);
    const bool is_last = k + 1 == run.instructions.size();
    if (!is_last) CHECK(ok_for_reduct_mode(conv));
    // Members occupy consecutive units: a run with first = 2 puts its third member on unit 4.
    const o1::Unit unit{o1::Mod::Convolution, run.first + static_cast<uint32_t>(k)};
    // In the shared modes nothing is summed across members, so each one runs unchanged, with its
    // own destination, accumulate flag and trace.
    if (interconnect_only) {
      Execute(unit, conv, member.location, false);
      continue;
    }
    // Works on a copy, so redirecting the output to the last member's accumulators leaves the
    // recorded run untouched.
    o1::Convolution into = conv;
    into.output_addr = z.output_addr;
    // The first member takes over the last one's flag and the others must add. With three members
    // and z.accumulate false, the steps are overwrite, add, add; an overwrite later on would lose
    // the earlier members.
    into.accumulate = k == 0 ? z.accumulate : true;
    // Only the last member is traced, since the accumulators hold incomplete sums until then.
    Execute(unit, into, member.location, !is_last);
  }
}

// Filters each lane by itself: lane n of the weights meets lane n of the data and feeds lane n of
// the accumulators. A kernel tap therefore takes one weight entry, not a block of c entries as in
// the full convolution.
void Simulator::Execute(const o1::Unit& unit, const o1::DepthwiseConv& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const size_t data_depth = Depth(data_mem_);
  const size_t acc_depth = Depth(acc_mem_);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t kw = i.kernel_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  DumpTransaction trace = Transactions(unit);
  // The unit reads at most six taps of a kernel row per pass.
  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    // A kernel row of 8 taps is split into passes over taps 0 to 5 and 6 to 7. The split leaves
    // the final sums alone but shows in the trace, which gets a full set of accumulator values
    // after each pass.
    for (int64_t kx0 = 0; kx0 < kw; kx0 += 6) {
      const int64_t kx1 = std::min(kx0 + 6, kw);
      const int64_t w_addr = Addr(i.weight_addr + ky * kw + kx0);
      CheckRange(w_addr, kx1 - kx0, Depth(weight_mem_));
      for (int64_t oy = 0; oy < oh; ++oy) {
        const int64_t y = oy * i.y_stride + ky - i.top_pad;
        // Rows in the padding skip the data range check and supply the zero point for every
        // column.
        const bool row_inside = y >= 0 && y < i.input_height;
        if (row_inside) {
          CheckRange(Addr(i.input_addr + y * i.input_stride), i.input_width, data_depth);
        }
        const int64_t acc_row = Addr(i.output_addr + oy * ow);
        CheckRange(acc_row, ow, acc_depth);
        for (int64_t ox = 0; ox < ow; ++ox) {
          const size_t target = static_cast<size_t>(acc_row + ox);
          for (size_t n = 0; n < c_count; ++n) {
            int32_t& acc = acc_mem_[n][target];
            for (int64_t kx = kx0; kx < kx1; ++kx) {
              const int64_t x = ox * i.x_stride + kx - i.left_pad;
              const int32_t wt =
                  static_cast<int8_t>(weight_mem_[n][static_cast<size_t>(w_addr + kx - kx0)]);
              const int32_t in = row_inside && x >= 0 && x < i.input_width
                                     ? Byte(data_mem_[n][static_cast<size_t>(
                                                Addr(i.input_addr + y * i.input_stride + x))],
                                            i.signed_input)
                                     : zero_point;
              // The product and the sum are formed in 64 bits and then wrapped, which avoids
              // signed overflow in int32_t.
              const int64_t product = int64_t{wt} * in;
              // Only tap (0, 0) may overwrite, and only without accumulate; all other taps and
              // passes add to what is there.
              acc = !i.accumulate && ky == 0 && kx == 0 ? Wrap32(product)
                                                        : Wrap32(int64_t{acc} + product);
            }
          }
        }
      }
      // The trace is written after the pass has covered the whole output, so its order is row,
      // column, lane within each pass.
      if (!trace.enabled()) continue;
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          const int64_t addr = Addr(i.output_addr + oy * ow) + ox;
          for (size_t n = 0; n < c_count; ++n) {
            trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(addr),
                       acc_mem_[n][static_cast<size_t>(addr)]);
          }
        }
      }
    }
  }
}

// --- tile and weight moves ---

void Simulator::Execute(const o1::Unit& unit, const o1::LoadTile& i,
                        const debug::Location& location) {
  // Spreads each external pixel over the lanes and writes it to every address in local_addr. When
  // reference buffers exist, each element is compared with the reference before it is stored.
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const int64_t depth = i.tile_depth;
  // A local_stride of 0 stands for packed rows, tile_width entries apart.
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  const int64_t merge = arch_.data_row_merge;
  if (i.duplicate && merge <= 0) {
    throw std::invalid_argument("A duplicating tile load needs a data_row_merge above 0, not " +
                                std::to_string(merge));
  }
  // The external bytes one pixel reads: its first `depth` channels, at most one per lane (or
  // per lane of a merge group).
  const int64_t reads = std::min(depth, i.duplicate ? std::min(c, merge) : c);
  const bool compare = !buffers_.empty() && !location.skip_ref_check;

  const uint8_t* ref = nullptr;
  int64_t ref_size = 0, ref_channels = 0, t_c = 0, t_h = 0, t_w = 0;
  // The reference is ordered by batch, pane, row, column and channel, with depth channels per
  // pixel. For t_w 10, t_h 8, depth 4, pane 1, batch 0, start_y 2, start_x 3, no offsets and
  // stride 10, element h 1, w 0, ch 2 is 320 + 80 + 12 + 40 + 2 = 454.
  const auto ref_index = [&](int64_t h, int64_t w, int64_t ch) {
    const debug::Location& l = location;
    return Wrap32(t_w * (t_h * (depth * l.pane + t_c * l.b) + depth * l.deps.otile.start_y) +
                  depth * (l.deps.otile.start_x + l.off_x + w + t_w * l.off_y + i.stride * h) + ch);
  };
  // Lanes beyond the reference's channel count are not compared. With c = 64, a depth of 64, pane
  // 1 and 100 reference channels, lanes 0 to 35 are compared.
  const auto compared = [&](int64_t ch) {
    return ch < depth && c * location.pane + ch < ref_channels;
  };
  if (compare) {
    const std::string& id = location.tensor.id;
    const ir::Shape& shape = shapes_.at(id);
    ref = static_cast<const uint8_t*>(buffers_.at(id));
    // Channel count and buffer size come from the shape registered for the reference, while the
    // index strides below come from the location's tensor.
    ref_channels = shape.at(1);
    ref_size = internal::BlockedSize(shape.shape, c);
    t_c = location.tensor.shape.at(1);
    t_h = location.tensor.shape.at(2);
    t_w = location.tensor.shape.at(3);
    // A separate pass checks every reference index before the first write to data memory, so the
    // copy loop can index ref directly.
    for (int64_t h = 0; h < i.tile_height; ++h) {
      for (int64_t w = 0; w < i.tile_width; ++w) {
        for (int64_t ch = 0; ch < c; ++ch) {
          if (!compared(ch)) continue;
          const int64_t index = ref_index(h, w, ch);
          if (index < 0 || index >= ref_size) {
            internal::OutOfRange(index, static_cast<size_t>(ref_size));
          }
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  // The elements handed to the comparison: the count reported with a mismatch.
  int64_t n = 0;
  for (int64_t h = 0; h < i.tile_height; ++h) {
    for (uint32_t o : i.local_addr)
      CheckRange(Addr(o + h * row_step), i.tile_width, Depth(data_mem_));
    for (int64_t w = 0; w < i.tile_width; ++w) {
      // The stride counts pixels and a pixel takes depth bytes: depth 3, stride 20 and offset 100
      // put pixel (2, 5) at 45 × 3 + 100 = 235.
      const int64_t base = Addr((h * i.stride + w) * depth + i.ddr_offset);
      // Checks just the bytes that will be read. A 3-channel pixel needs 3 bytes however many
      // lanes there are, so the last pixel may end exactly at the end of the buffer.
      CheckRange(base, reads, data_buffer_.size());
      for (size_t ch = 0; ch < c_count; ++ch) {
        // With duplicate set and a merge of 4, lanes 0, 4 and 8 all read channel 0. At a depth of
        // 3, lanes 3, 7 and 11 find no channel and are filled with 0.
        const int64_t g = i.duplicate ? static_cast<int64_t>(ch) % merge : static_cast<int64_t>(ch);
        const uint8_t value = g < depth ? data_buffer_[static_cast<size_t>(base + g)] : 0;
        if (compare && static_cast<int64_t>(ch) < depth) {
          if (compared(static_cast<int64_t>(ch))) {
            const int32_t expected = ref[ref_index(h, w, static_cast<int64_t>(ch))];
            if (expected != value) {
              std::cerr << "Output mismatch at " << n << ", reference: " << expected
                        << ", got: " << int32_t{value} << "\n"
                        << "Node (load tile): " << location.tensor.id
                        << ", tile: " << location.deps.otile << ": (h=" << h << ", w= " << w
                        << ", c=" << ch << ")\n";
              throw std::runtime_error("Output mismatch found during execution");
            }
          }
          // Also advances for lanes that compared() rejected, so n is the element's position in
          // the tile in row, column, lane order, counting the lanes below depth.
          ++n;
        }
        // Storing comes after the comparison, so a mismatch throws before the wrong element
        // reaches data memory.
        for (uint32_t o : i.local_addr) {
          data_mem_[ch][static_cast<size_t>(Addr(o + h * row_step) + w)] = value;
        }
        if (trace.enabled()) {
          // The traced address is relative to the tile, so one record stands for all the copies.
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(h * row_step + w),
                     int32_t{value});
        }
      }
    }
  }
}

void Simulator::Execute(const o1::Unit& unit, const o1::StoreTile& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  // The simulator record carries no local stride: rows are tile_width apart.
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  DumpTransaction trace = Transactions(unit);
  for (int64_t h = 0; h < i.tile_height; ++h) {
    // The row is checked once here, and the pixel loop then reads row + w without further checks.
    const int64_t row = Addr(i.local_addr + h * row_step);
    CheckRange(row, i.tile_width, Depth(data_mem_));
    for (int64_t w = 0; w < i.tile_width; ++w) {
      // Always CH bytes per pixel in the external buffer.
      const int64_t out = Addr(c * (h * i.stride + w) + i.ddr_offset);
      // All c lanes are written whatever the tensor's channel count, unlike a load, which reads
      // depth bytes per pixel. With c = 64 and stride 20, pixel (1, 2) goes 22 × 64 = 1408 bytes
      // after ddr_offset.
      CheckRange(out, c, data_buffer_.size());
      for (size_t n = 0; n < c_count; ++n) {
        const uint8_t byte = data_mem_[n][static_cast<size_t>(row + w)];
        data_buffer_[static_cast<size_t>(out) + n] = byte;
        if (trace.enabled()) {
          // Unlike the loads, a store traces the actual data memory entry it read.
          trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(row + w), byte);
        }
      }
    }
  }
}

void Simulator::Execute(const o1::Unit& unit, const o1::LoadWeight& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  // Every destination range is checked before any weight is written, so the copy loop can index
  // weight_mem_ directly.
  for (uint32_t o : i.dest_addr) CheckRange(o, i.count, Depth(weight_mem_));
  DumpTransaction trace = Transactions(unit);
  for (int64_t k = 0; k < i.count; ++k) {
    // One weight entry takes c bytes, one per lane: with c = 64, entry 3 starts 192 bytes after
    // ddr_offset.
    const int64_t in = Addr(c * k + i.ddr_offset);
    CheckRange(in, c, weight_buffer_.size());
    for (size_t n = 0; n < c_count; ++n) {
      const uint8_t byte = weight_buffer_[static_cast<size_t>(in) + n];
      for (uint32_t o : i.dest_addr) weight_mem_[n][size_t{o} + static_cast<size_t>(k)] = byte;
      if (trace.enabled()) trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(k), byte);
    }
  }
}

// --- scaling and pooling on the activation unit ---

void Simulator::Execute(const o1::Unit& unit, const o1::RunScale& i) {
  // The index, weight and shift tables belong to the unit's state and must be filled before the
  // run. Table 0 serves output columns and table 1 output rows.
  const ActState& st = act_states_.at(unit.index);
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t h_count = i.output_height;
  const int64_t w_count = i.output_width;
  // Output positions index the tables directly, so neither side of the output may exceed
  // scale_size.
  CheckRange(0, h_count, static_cast<size_t>(st.scale_size));
  CheckRange(0, w_count, static_cast<size_t>(st.scale_size));
  // The rounding term and the shift need a scale shift of 0 to 14.
  const auto check_shifts = [&](size_t d, int64_t count) {
    for (int64_t k = 0; k < count; ++k) {
      const uint8_t s = st.scale_shift[d][static_cast<size_t>(k)];
      // At 14 the rounding term is 1 << 0 and the right shift is 1; at 15 lerp would shift by -1,
      // which is undefined in C++.
      if (s > 14) {
        throw std::out_of_range("RunScale scale_shift " + std::to_string(s) + " is above 14");
      }
    }
  };
  check_shifts(0, w_count);
  check_shifts(1, h_count);

  // The rounded step from `a` towards `b` by `weight` × 2^-15, scaled up by 2^shift.
  const auto lerp = [](int32_t a, int32_t b, int16_t weight, int32_t shift) {
    // Adds half a unit before the shift, so halves round up. From a = 10 to b = 21 with weight
    // 16384 and shift 0, the step is (180224 + 16384) >> 15 = 6 and the result 16; with shift 1
    // the same weight gives the whole step, 21.
    const int64_t step = int64_t{Wrap32(int64_t{b - a} * weight)} + (int64_t{1} << (14 - shift));
    return static_cast<int32_t>(a + (step >> (15 - shift)));
  };
  const size_t depth = Depth(data_mem_);
  const auto pixel = [&](int32_t r, int32_t k) {
    const int64_t a = Addr(i.input_addr + int64_t{r} * i.input_stride + k);
    // The source indices come from tables and not from a regular walk, so each pixel is checked by
    // itself.
    CheckRange(a, 1, depth);
    return static_cast<size_t>(a);
  };

  DumpTransaction trace = Transactions(unit);
  for (int64_t y = 0; y < h_count; ++y) {
    for (uint32_t o : i.output_addr) CheckRange(Addr(o + y * w_count), w_count, depth);
    const std::pair<int16_t, int16_t> rows = st.scale_index[1][static_cast<size_t>(y)];
    const int16_t wy = st.scale_weight[1][static_cast<size_t>(y)];
    const int32_t sy = st.scale_shift[1][static_cast<size_t>(y)];
    for (int64_t x = 0; x < w_count; ++x) {
      const std::pair<int16_t, int16_t> cols = st.scale_index[0][static_cast<size_t>(x)];
      const int16_t wx = st.scale_weight[0][static_cast<size_t>(x)];
      const int32_t sx = st.scale_shift[0][static_cast<size_t>(x)];
      const size_t pa = pixel(rows.first, cols.first), pb = pixel(rows.first, cols.second);
      const size_t pc = pixel(rows.second, cols.first), pd = pixel(rows.second, cols.second);
      for (size_t ch = 0; ch < c_count; ++ch) {
        const std::vector<uint8_t>& lane = data_mem_[ch];
        // Two horizontal steps are followed by a vertical one. The intermediate values stay in 32
        // bits and are clamped to 8 bits only at the end, so an overshoot in one row can still be
        // evened out by the other.
        const int32_t top =
            lerp(Byte(lane[pa], i.signed_input), Byte(lane[pb], i.signed_input), wx, sx);
        const int32_t bottom =
            lerp(Byte(lane[pc], i.signed_input), Byte(lane[pd], i.signed_input), wx, sx);
        const uint8_t byte =
            static_cast<uint8_t>(Clamp8(lerp(top, bottom, wy, sy), i.signed_input));
        // Results go into the same memory the sources come from, so an output range that overlaps
        // input not yet read changes later pixels.
        for (uint32_t o : i.output_addr) {
          data_mem_[ch][static_cast<size_t>(Addr(o + y * w_count) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(y * w_count + x), byte);
        }
      }
    }
  }
}

void Simulator::Execute(const o1::Unit& unit, const o1::RunMaxPool& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const size_t depth = Depth(data_mem_);
  // Starts from the lowest value of the input's 8-bit range, so any element can replace it; a
  // window with no elements yields this value.
  const int32_t start = i.signed_input ? -128 : 0;
  // Only the low byte of pad_value counts, read with the input's signedness: 0x80 pads a signed
  // pool with -128, which cannot beat a real element.
  const int32_t pad = Byte(static_cast<uint8_t>(i.pad_value & 0xff), i.signed_input);
  std::vector<int32_t> best(c_count);
  DumpTransaction trace = Transactions(unit);
  for (int64_t y = 0; y < int64_t{i.output_height}; ++y) {
    for (uint32_t o : i.output_addr) {
      CheckRange(Addr(o + y * int64_t{i.output_width}), i.output_width, depth);
    }
    for (int64_t x = 0; x < int64_t{i.output_width}; ++x) {
      std::fill(best.begin(), best.end(), start);
      for (int64_t l = 0; l < int64_t{i.pool_height}; ++l) {
        const int64_t in_y = y * i.y_stride + l - i.top_pad;
        // With left_pad 1, a pool width of 3 and x = 0, the window covers columns -1, 0 and 1, and
        // column -1 counts as padding.
        const int64_t m0 = x * i.x_stride - i.left_pad;
        for (int64_t m = m0; m < m0 + int64_t{i.pool_width}; ++m) {
          const bool inside = in_y >= 0 && in_y < i.input_height && m >= 0 && m < i.input_width;
          if (!inside) {
            // Padding takes part in the maximum in every lane, so a high pad_value can win over
            // the data.
            for (int32_t& b : best) b = std::max(b, pad);
            continue;
          }
          const int64_t a = Addr(i.input_addr + in_y * i.input_stride + m);
          CheckRange(a, 1, depth);
          for (size_t c = 0; c < c_count; ++c) {
            best[c] = std::max(best[c], Byte(data_mem_[c][static_cast<size_t>(a)], i.signed_input));
          }
        }
      }
      for (size_t c = 0; c < c_count; ++c) {
        // The maximum is an input byte, the pad byte or the start value, so the cast loses nothing
        // and needs no clamp.
        const uint8_t byte = static_cast<uint8_t>(best[c]);
        for (uint32_t o : i.output_addr) {
          data_mem_[c][static_cast<size_t>(Addr(o + y * int64_t{i.output_width}) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(c), static_cast<uint32_t>(y * i.output_width + x), byte);
        }
      }
    }
  }
}

}  // namespace orvik1
}  // namespace nyra::sim
