// Quantized convolutions on the integer path: per output-channel group of Arch.channels
// channels and per input pane, one LoadWeight of the weight block the pane needs, then the
// decomposition's accumulator-sized convolutions. The accumulators chain from pane to pane,
// so the last convolution of a sub-tile holds its whole sum; the activation behind the
// convolution joins the sub-tiles.
//
// The node's blob holds its weight blocks back to back: block g * P + i is what output-channel
// group g applies to input pane i (P panes), kp x C x C weights for plain and grouped
// convolutions and kp x C for depthwise ones, kp kernel positions.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/small_channels_params_base.h"
#include "base/user_error.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/ir_printer.h"
#include "ir/small_channel_inputs.h"
#include "virtual/compile/bank_windows.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/compile/sub_tiles.h"
#include "virtual/instructions.h"
#include "virtual/pass_pad_io_channels.h"

namespace nyra::compile {
namespace {

// The blob of a depthwise convolution dilated in both directions holds its kernel rows cut to
// ranges of at most three columns of the spread row, put side by side.
constexpr int32_t kDepthwiseDilationSpan = 3;

// A weight-memory address of the blob: the parameter area holds 32-bit positions.
int32_t WeightAddress(int64_t address) {
  CHECK(address >= std::numeric_limits<int32_t>::min() &&
        address <= std::numeric_limits<int32_t>::max())
      << "Weight address " << address << " outside the 32-bit parameter area";
  return static_cast<int32_t>(address);
}

// The low 32 bits of a blob's position, as the block addresses take it.
int64_t LowOffset(uint64_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(offset & 0xFFFFFFFFu));
}

}  // namespace

void CompileVisitor::operator()(const ir::QuantizedConv2d& node) { CompileConv(node); }

void CompileVisitor::operator()(const ir::QuantizedTransConv2d& node) { CompileConv(node); }

template <typename T>
void CompileVisitor::CompileConv(const T& n) {
  const parameter::ConvParameter p =
      parameter::GetParam<parameter::ConvParameter>(params, n.output.id);
  const std::vector<int32_t>& weight_shape = n.weight.shape.shape;
  const int32_t kh = weight_shape.at(2);
  const int32_t kw = weight_shape.at(3);
  // The limits step the sub-tile loops; nothing is emitted before they are checked.
  const int32_t th = SubTileLimit("max_acc_tile_height", ccfg.max_acc_tile_height);
  const int32_t tw = SubTileLimit("max_acc_tile_width", ccfg.max_acc_tile_width);
  const bool fast_dwconv = ccfg.use_fast_dwconv;
  const int32_t oh = deps.otile.end_y - deps.otile.start_y + 1;
  const int32_t ow = deps.otile.end_x - deps.otile.start_x + 1;
  const int32_t sub_tiles = SubTileCount(oh, ow, th, tw);
  const auto shape = output_shapes.find(n.input.id);
  if (shape == output_shapes.end()) {
    throw std::out_of_range("No shape recorded for '" + n.input.id + "', the input of '" +
                            n.output.id + "'");
  }
  const int32_t c_in = shape->second.shape.at(1);
  const int32_t C = arch.channels;
  const int64_t offset = LowOffset(p.offset);
  const std::optional<parameter::WeightPackInfo> no_packing;

  // One output-channel group's results: one Output per sub-tile accumulator.
  const auto record = [&](const std::vector<buffer::ABuf>& accumulators,
                          const std::vector<std::vector<TileMap>>& tile_maps) {
    StructuredOutput group;
    for (const buffer::ABuf& acc : accumulators) group.outs.push_back(Output{acc, deps});
    group.tile_maps = tile_maps;
    group.oh = oh;
    group.ow = ow;
    outputs[n.output.id].push_back(std::move(group));
  };
  constexpr bool kTransposed = std::is_same_v<T, ir::QuantizedTransConv2d>;
  const auto decompose = [&](std::vector<buffer::ABuf>& accumulators, const Output& piece,
                             buffer::WBuf weights, bool accumulate, bool small,
                             const std::optional<KernelWindow>& window = std::nullopt) {
    const Dependencies reader = kTransposed ? deps : ReaderOfPiece(deps, piece);
    // A transposed convolution's window keeps its own borders and reads at its place inside
    // the tile the piece's buffer holds.
    std::optional<Tile> held;
    if constexpr (kTransposed) {
      if (const Tile& tile = HeldTile(deps.itile, piece); tile != deps.itile) held = tile;
    }
    return DecomposeConvolution(emitter, n, th, tw, accumulators, std::get<buffer::DBuf>(piece.buf),
                                weights, reader, p.input_zp, accumulate, small, batch,
                                /*bf16=*/false, fast_dwconv, no_packing, window, held);
  };
  const int64_t bank = arch.weight_mem_bank_size;
  const auto load_weight = [&](int64_t address, int32_t count, int32_t copy) {
    return emitter.EmitCached(
        emitter.load_weight,
        emitter.code().createLoadWeight(WeightAddress(address), count, batch, copy, 0, 0, 0));
  };

  if (n.groups < 1) {
    std::ostringstream text;
    ir::PrintVisitor{text}(n);
    CHECK(false) << "Unknown convolution type: " << text.str();
  }

  if (n.groups == 1) {
    const bool small = small_ch::IsSmallChannelsNode(graph_relations, arch, n.input.id);
    const int32_t wi = weight_shape.at(1);
    if (wi % C != 0) {
      throw std::logic_error("Expected input channels to be a multiple of Arch.channels");
    }
    const int32_t G = n.output_channels / C;
    if constexpr (!kTransposed) {
      const ir::QuantizedConv2d* reader = KernelRowReaderOf(n.input.id);
      if (reader != nullptr && reader->output.id == n.output.id) {
        // No tile holds the input window of one output pixel: per input pane and kernel row,
        // one LoadTile of the input rows that kernel row reads and one LoadWeight of the row's
        // positions, the rows' convolutions accumulating into the group's sub-tiles. Integer
        // sums do not depend on their order.
        if (kw * C > bank) RefuseBlockPastABank(n.output.id, "kernel row", kw * C, bank);
        const ir::Var& input = *relations.ops.at(n.input.id).template get<ir::Var>();
        const int64_t block = int64_t{kh} * kw * C * C;
        const int32_t P = wi / C;
        const int32_t sh = std::max(n.strides.h, 1);
        const int32_t dh = std::max(n.dilations.h, 1);
        const int32_t height = n.input.shape.at(2);
        for (int32_t g = 0; g < G; ++g) {
          std::vector<buffer::ABuf> accumulators(static_cast<size_t>(sub_tiles),
                                                 buffer::ZERO_BUFFER);
          std::vector<std::vector<TileMap>> tile_maps;
          const int64_t base = P * block * g + offset;
          for (int32_t i = 0; i < P; ++i) {
            for (int32_t r = 0; r < kh; ++r) {
              const int32_t first = deps.otile.start_y * sh - n.padding.t + r * dh;
              const int32_t last = deps.otile.end_y * sh - n.padding.t + r * dh;
              const int32_t start = std::max(first, 0);
              const int32_t end = std::min(last, height - 1);
              if (start > end) continue;
              Dependencies rows = deps;
              rows.itile = Tile(deps.itile.start_x, start, deps.itile.end_x, end);
              // The window of row r starts r * dh rows below the border it is given.
              rows.top = start - first + r * dh;
              const buffer::DBuf data = LoadInputWindow(input, i, rows.itile);
              const buffer::WBuf w = load_weight(
                  WeightAddress((block * i + base + int64_t{r} * kw * C * C) * arch.w_width / 8),
                  kw * C, 0);
              tile_maps.push_back(DecomposeConvolution(
                  emitter, n, th, tw, accumulators, data, w, rows, p.input_zp, true, false, batch,
                  /*bf16=*/false, fast_dwconv, no_packing, KernelWindow{r, 1, 0, kw}, std::nullopt,
                  /*skip_rows_above=*/true));
            }
          }
          record(accumulators, tile_maps);
        }
        return;
      }
    }
    if (outputs.count(n.input.id) == 0) {
      throw std::logic_error("Expected to find previous outputs");
    }
    int64_t kp = int64_t{kh} * kw;
    if (small) {
      // The plan the weight blob was laid out with: the same eighth argument, data_row_merge.
      const SmallChannelsParametersBase plan(kh, kw, 0, wi, n.output_channels, C, C,
                                             arch.data_row_merge);
      kp = plan.num_sub_kernels;
    }
    const std::vector<StructuredOutput>& panes = outputs.at(n.input.id);
    const int64_t P = static_cast<int64_t>(panes.size());
    const int64_t block = kp * C * C;
    // A block past one weight bank is loaded a window of kernel positions at a time; the
    // small-channel plan and the transposed windows do not split.
    std::vector<KernelWindow> windows;
    if (kp * C > bank) {
      if (small) RefuseBlockPastABank(n.output.id, "small-channel convolution", kp * C, bank);
      if (kTransposed) RefuseBlockPastABank(n.output.id, "transposed convolution", kp * C, bank);
      windows = BankWindows(n.output.id, kh, kw, C, bank);
    }
    for (int32_t g = 0; g < G; ++g) {
      std::vector<buffer::ABuf> accumulators(static_cast<size_t>(sub_tiles), buffer::ZERO_BUFFER);
      std::vector<std::vector<TileMap>> tile_maps;
      const int64_t base = P * block * g + offset;
      for (int64_t i = 0; i < P; ++i) {
        for (const Output& piece : panes[static_cast<size_t>(i)].outs) {
          // Position `first` of the block onwards, `positions` positions.
          const auto load = [&](int64_t first, int64_t positions) {
            const int32_t addr =
                WeightAddress((block * i + base + first * C * C) * arch.w_width / 8);
            int32_t copy = 0;
            if (c_in < C) {
              CHECK_GE(weight_copies, 1) << "A visitor rotates through at least one weight copy";
              int32_t& next = weight_copy_next[addr];
              copy = next;
              next = (copy + 1) % weight_copies;
            }
            return load_weight(addr, static_cast<int32_t>(positions * C), copy);
          };
          if (windows.empty()) {
            tile_maps.push_back(decompose(accumulators, piece, load(0, kp), i > 0, small));
            continue;
          }
          for (size_t v = 0; v < windows.size(); ++v) {
            const KernelWindow& window = windows[v];
            const buffer::WBuf w =
                load(int64_t{window.row} * kw + window.col, int64_t{window.rows} * window.cols);
            tile_maps.push_back(decompose(accumulators, piece, w, i > 0 || v > 0, false, window));
          }
        }
      }
      record(accumulators, tile_maps);
    }
    return;
  }

  const bool depthwise = n.groups == n.output_channels && weight_shape.at(1) == 1;
  if (depthwise) {
    if (outputs.count(n.input.id) == 0) {
      throw std::logic_error("Expected to find previous outputs");
    }
    int64_t kp = int64_t{kh} * kw;
    if (n.dilations.h > 1 && n.dilations.w > 1) {
      // The blob holds the kernel rows compacted to the plan's column ranges.
      const DepthwiseConvDilationParameters plan(kh, kw, n.dilations.w, kDepthwiseDilationSpan);
      kp = int64_t{kh} * plan.packed_width;
    }
    if (kp > bank) RefuseBlockPastABank(n.output.id, "depthwise convolution", kp, bank);
    const int32_t G = n.output_channels / C;
    const std::vector<StructuredOutput>& panes = outputs.at(n.input.id);
    if (G != static_cast<int32_t>(panes.size())) {
      throw std::logic_error("Expected previous outputs size to be equal to output channels high");
    }
    for (int32_t g = 0; g < G; ++g) {
      std::vector<buffer::ABuf> accumulators(static_cast<size_t>(sub_tiles), buffer::ZERO_BUFFER);
      std::vector<std::vector<TileMap>> tile_maps;
      const int32_t addr = WeightAddress((offset + kp * C * g) * arch.w_width / 8);
      for (const Output& piece : panes[static_cast<size_t>(g)].outs) {
        const buffer::WBuf w = load_weight(addr, static_cast<int32_t>(kp), 0);
        tile_maps.push_back(decompose(accumulators, piece, w, false, false));
        record(accumulators, tile_maps);
      }
    }
    return;
  }

  CHECK(n.dilations.h == 1 && n.dilations.w == 1) << "Expected group convolution without dilations";
  CHECK(outputs.count(n.input.id) > 0) << "Expected to find previous outputs";
  const std::vector<StructuredOutput>& panes = outputs.at(n.input.id);
  const int32_t num_inputs = static_cast<int32_t>(panes.size());
  const int64_t kp = int64_t{kh} * kw;
  const int64_t B = kp * C * C;
  const int32_t och_high = weight_shape.at(0) / C;
  if (och_high < 1) return;
  std::vector<KernelWindow> windows;
  if (kp * C > bank) {
    if (kTransposed) RefuseBlockPastABank(n.output.id, "transposed convolution", kp * C, bank);
    windows = BankWindows(n.output.id, kh, kw, C, bank);
  }
  if (num_inputs == 0) {
    throw std::logic_error("Grouped convolution '" + n.output.id + "' found no input panes of '" +
                           n.input.id + "'");
  }
  // A weight of every input block (DenseGroupedWeight, or Layout D over more inputs than
  // outputs) whose groups do not keep to one share of the panes per output block: each block
  // of outputs reads every pane, as a plain convolution does.
  const bool dense =
      num_inputs > 1 && weight_shape.at(1) == int64_t{num_inputs} * C &&
      (och_high >= num_inputs || !GroupsReadOwnPanes(p.data, och_high, num_inputs, B));
  for (int32_t g = 0; g < och_high; ++g) {
    std::vector<buffer::ABuf> accumulators(static_cast<size_t>(sub_tiles), buffer::ZERO_BUFFER);
    std::vector<std::vector<TileMap>> tile_maps;
    int32_t first = 0;
    int32_t selected = 1;
    int64_t start = 0;
    if (dense) {
      selected = num_inputs;
      start = offset + int64_t{g} * num_inputs * B;
    } else if (och_high >= num_inputs) {
      CHECK_EQ(och_high % num_inputs, 0) << "och_high is not a multiple of the number of inputs";
      first = g / (och_high / num_inputs);
      start = offset + int64_t{g} * B;
    } else {
      CHECK_EQ(num_inputs % och_high, 0) << "Number of inputs panes are not a multiple of och_high";
      selected = num_inputs / och_high;
      first = g * selected;
      // Pane j of the selection reads block g * P + g * r + j: the block the plain path
      // would read for pane g * r + j of group g.
      start = offset + (int64_t{selected} + num_inputs) * g * B;
    }
    for (int32_t j = 0; j < selected; ++j) {
      for (const Output& piece : panes[static_cast<size_t>(first + j)].outs) {
        // Unlike the other paths the block address is not scaled by w_width.
        if (windows.empty()) {
          const buffer::WBuf w = load_weight(start + j * B, static_cast<int32_t>(kp * C), 0);
          tile_maps.push_back(decompose(accumulators, piece, w, j > 0, false));
          continue;
        }
        for (size_t v = 0; v < windows.size(); ++v) {
          const KernelWindow& window = windows[v];
          const int64_t position = int64_t{window.row} * kw + window.col;
          const buffer::WBuf w =
              load_weight(start + j * B + position * C * C, window.rows * window.cols * C, 0);
          tile_maps.push_back(decompose(accumulators, piece, w, j > 0 || v > 0, false, window));
        }
      }
    }
    record(accumulators, tile_maps);
  }
}

template void CompileVisitor::CompileConv<ir::QuantizedConv2d>(const ir::QuantizedConv2d&);
template void CompileVisitor::CompileConv<ir::QuantizedTransConv2d>(
    const ir::QuantizedTransConv2d&);

}  // namespace nyra::compile
