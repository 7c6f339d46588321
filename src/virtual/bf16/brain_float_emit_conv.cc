// Convolutions of the bf16 convolution-layout visitor: weight loads of the node's blob and the
// decomposition's accumulator-sized convolutions, on the ordinary, depthwise and grouped paths.
//
// The blob holds one weight chunk per (output pane, input piece) pair, pane-major: an ordinary
// chunk is kh x kw rows of `channels` bytes per output channel of the pane (or the small-channel
// plan's sub-kernels), stored compressed when its pack entry says so; a depthwise pane is
// kh x kw rows; a grouped pane's blocks are kh x kw x channels x channels bytes.
#include <glog/logging.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/small_channels_params_base.h"
#include "base/user_error.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/ir_printer.h"
#include "ir/relations.h"
#include "ir/small_channel_inputs.h"
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "virtual/bf16/brain_float_emit_internal.h"
#include "virtual/compile/bank_windows.h"
#include "virtual/compile/sub_tiles.h"
#include "virtual/instructions.h"
#include "virtual/pass_pad_io_channels.h"

namespace nyra::compile {
namespace {

using bf16_emit::Address32;
using bf16_emit::ElementSize;
using bf16_emit::FatalCheckEq;
using bf16_emit::TileHeight;
using bf16_emit::TileWidth;

// A dilated depthwise kernel's rows are taken in ranges of at most three spread columns.
constexpr int kDilatedDepthwiseSpan = 3;

// Whether the bf16 convolution reads a concatenation that lists one tensor twice, looked up in
// the whole graph: a cut may store one listing and reload it, so that the subgraph reads the
// tensor's chunks from two tiles.
template <typename T>
bool ReadsATensorTwice(const T& n, bool bf16_input, const Relations& graph_relations) {
  if constexpr (!std::is_same_v<T, ir::Conv2d>) {
    return false;
  } else {
    if (!bf16_input) return false;
    const ir::Concatenate* parts = ConcatPartsSeenAt(n.input.id, graph_relations);
    return parts != nullptr && ConcatListsATensorTwice(*parts, graph_relations);
  }
}

// Marks the convolutions from `first` to the end of the program `plain_order`.
void MarkPlainOrder(instructions::CodeEmitter<instructions::InstructionVariant>& code,
                    std::list<instructions::InstrId>::iterator first) {
  for (auto it = first; it != code.program_order.end(); ++it) {
    auto* conv = std::get_if<instructions::Convolution>(&code.instructions.at(*it).first);
    if (conv != nullptr) conv->plain_order = true;
  }
}

}  // namespace

void CompileVisitorBf16::operator()(const ir::Conv2d& node) { CompileConvBf16(node); }
void CompileVisitorBf16::operator()(const ir::QuantizedConv2d& node) { CompileConvBf16(node); }
void CompileVisitorBf16::operator()(const ir::TransConv2d& node) { CompileConvBf16(node); }

template <typename T>
void CompileVisitorBf16::CompileConvBf16(const T& n) {
  const auto conv_param = parameter::GetParam<parameter::Orvik2ConvParameter>(params, n.output.id);
  const std::array<int32_t, 4> oihw = n.weight.shape.template UnpackAs<4>(ir::layout::OIHW);
  const int32_t O = oihw[0];
  const int32_t I = oihw[1];
  const int32_t kh = oihw[2];
  int32_t kw = oihw[3];
  // The limits step the sub-tile loops; nothing is emitted before they are checked.
  const int32_t th = SubTileLimit("max_acc_tile_height", ccfg.max_acc_tile_height);
  const int32_t tw = SubTileLimit("max_acc_tile_width", ccfg.max_acc_tile_width);
  const bool fast_dwconv = ccfg.use_fast_dwconv;
  const int32_t tile_h = TileHeight(deps.otile);
  const int32_t tile_w = TileWidth(deps.otile);
  const int32_t n_acc = SubTileCount(tile_h, tile_w, th, tw);
  const int32_t datamem_channels = arch.channels / ElementSize(n.input.type);
  const int64_t w8 = arch.w_width / 8;
  const bool bf16_input = n.input.type == ir::DataType::BrainFloat16;
  const int32_t zero_point = bf16_input ? 0 : conv_param.input_zp;
  const int32_t ch = arch.channels;

  const auto record = [&](const std::vector<buffer::ABuf>& accumulators,
                          const std::vector<std::vector<TileMap>>& tile_maps) {
    StructuredOutput pane;
    for (const buffer::ABuf& acc : accumulators) pane.outs.push_back(Output{acc, deps});
    pane.tile_maps = tile_maps;
    pane.oh = tile_h;
    pane.ow = tile_w;
    outputs[n.output.id].push_back(std::move(pane));
  };
  constexpr bool kTransposed = std::is_same_v<T, ir::TransConv2d>;
  const auto decompose = [&](std::vector<buffer::ABuf>& accumulators, const Output& o,
                             buffer::WBuf wbuf, bool accumulate, bool small, bool bf16,
                             const std::optional<parameter::WeightPackInfo>& pack,
                             const std::optional<KernelWindow>& window = std::nullopt) {
    const buffer::DBuf dbuf = std::get<buffer::DBuf>(o.buf);
    const Dependencies reader = kTransposed ? deps : ReaderOfPiece(deps, o);
    return DecomposeConvolution(emitter, n, th, tw, accumulators, dbuf, wbuf, reader, zero_point,
                                accumulate, small, batch, bf16, fast_dwconv, pack, window);
  };
  const int64_t bank = arch.weight_mem_bank_size;

  if (n.groups < 1) {
    std::ostringstream text;
    ir::PrintVisitor{text}(n);
    FailCheck("false", "Unknown convolution type: " + text.str());
  }

  if (n.groups == 1) {
    const bool small = small_ch::IsSmallChannelsNode(graph_relations, arch, n.input.id);
    const int32_t ich = I;
    if (ich % datamem_channels != 0) {
      FailCheckValues("ich % datamem_channels == 0", ich % datamem_channels, 0,
                      "Expected input channels to be a multiple of datamem_channels");
    }
    const int32_t och_high = n.output_channels / ch;
    CHECK(outputs.contains(n.input.id)) << "Expected to find previous outputs x";
    const std::vector<StructuredOutput>& pieces = outputs.at(n.input.id);
    const int32_t num_inputs = static_cast<int32_t>(pieces.size());
    int32_t rows_per_pane = kh * kw;
    if (small) {
      const SmallChannelsParametersBase plan(kh, kw, 0, I, n.output_channels, ch / 2, ch,
                                             arch.data_row_merge);
      rows_per_pane = plan.num_sub_kernels;
    }
    const int32_t default_count = rows_per_pane * ch;
    // An unpacked block past one weight bank is loaded a window of kernel positions at a time;
    // the small-channel plan and the transposed windows do not split, nor does a packed block.
    std::vector<KernelWindow> windows;
    if (int64_t{default_count} > bank) {
      if (small)
        RefuseBlockPastABank(n.output.id, "small-channel convolution", default_count, bank);
      if (kTransposed)
        RefuseBlockPastABank(n.output.id, "transposed convolution", default_count, bank);
      windows = BankWindows(n.output.id, kh, kw, ch, bank);
    }
    FatalCheckEq("conv_param.weight_pack_info.size() == num_inputs * och_high",
                 conv_param.pack_info.size(), static_cast<size_t>(num_inputs * och_high), "");
    int64_t cursor = static_cast<int64_t>(conv_param.offset);
    int32_t k0 = 0;
    std::list<instructions::InstrId>& program = emitter.code().program_order;
    const bool plain_order = ReadsATensorTwice(n, bf16_input, graph_relations);
    const bool started_empty = program.empty();
    const auto last_before = started_empty ? program.end() : std::prev(program.end());
    for (int32_t p = 0; p < och_high; ++p) {
      std::vector<buffer::ABuf> accumulators(static_cast<size_t>(n_acc), buffer::ZERO_BUFFER);
      std::vector<std::vector<TileMap>> tile_maps;
      for (int32_t i = 0; i < num_inputs; ++i) {
        const parameter::WeightPackInfo& pack =
            conv_param.pack_info.at(static_cast<size_t>(k0 + i));
        const int32_t count = pack.packed ? static_cast<int32_t>(pack.packed_rows) : default_count;
        if (pack.packed && int64_t{count} > bank) {
          RefuseBlockPastABank(n.output.id, "convolution's packed weights", count, bank);
        }
        for (const Output& o : pieces[static_cast<size_t>(i)].outs) {
          if (pack.packed || windows.empty()) {
            const buffer::WBuf wbuf = emitter.EmitLoadWeight(Address32(w8 * cursor), count, batch);
            tile_maps.push_back(decompose(accumulators, o, wbuf, i > 0, small, bf16_input, pack));
          } else {
            for (size_t v = 0; v < windows.size(); ++v) {
              const KernelWindow& window = windows[v];
              const int64_t first = int64_t{window.row} * kw + window.col;
              const buffer::WBuf wbuf =
                  emitter.EmitLoadWeight(Address32(w8 * (cursor + first * ch * ch)),
                                         window.rows * window.cols * ch, batch);
              tile_maps.push_back(decompose(accumulators, o, wbuf, i > 0 || v > 0, false,
                                            bf16_input, pack, window));
            }
          }
          cursor += int64_t{count} * ch;
        }
      }
      k0 += num_inputs;
      record(accumulators, tile_maps);
    }
    if (plain_order) {
      MarkPlainOrder(emitter.code(), started_empty ? program.begin() : std::next(last_before));
    }
    return;
  }

  const bool depthwise = n.groups == n.output_channels && n.weight.shape.at(1) == 1;
  if (depthwise) {
    const int32_t panes = n.output.shape.DimOf('C') / datamem_channels;
    CHECK(outputs.contains(n.input.id)) << "Expected to find previous outputs";
    FatalCheckEq("n.weight.shape.DimOf('I') == 1", n.weight.shape.DimOf('I'), 1,
                 "Expected input channels to be 1 for DwConv");
    // The bf16 depthwise unit reads undilated windows: a host's dilated layer is refused, named.
    if (n.output.type == ir::DataType::Float32 && (n.dilations.h != 1 || n.dilations.w != 1)) {
      FailCheck("n.dilations.h == 1 && n.dilations.w == 1",
                "Dilated DwConv not supported for BF16: node '" + n.output.id + "' has dilations " +
                    std::to_string(n.dilations.h) + " x " + std::to_string(n.dilations.w));
    }
    if (n.dilations.h > 1 && n.dilations.w > 1) {
      const DepthwiseConvDilationParameters plan(kh, kw, n.dilations.w, kDilatedDepthwiseSpan);
      kw = plan.packed_width;
    }
    const int32_t base = static_cast<int32_t>(conv_param.offset);
    if (panes <= 0) return;
    const int32_t taps = kh * kw;
    if (taps > bank) RefuseBlockPastABank(n.output.id, "depthwise convolution", taps, bank);
    const int32_t pane_stride = ch * taps;
    const std::vector<StructuredOutput>& pieces = outputs.at(n.input.id);
    // Channel c of the output reads channel c of the input: a concatenation whose parts are
    // not whole panes spreads its channels over more panes than the output has.
    if (pieces.size() != static_cast<size_t>(panes)) {
      FailCheckValues("pieces.size() == panes", pieces.size(), panes,
                      "Depthwise convolution '" + n.output.id + "' reads its input '" + n.input.id +
                          "' in other channel panes than it writes; a " +
                          "concatenation of parts that are not whole panes is not computed");
    }
    int32_t off = 0;
    for (int32_t c = 0; c < panes; ++c) {
      std::vector<buffer::ABuf> accumulators(static_cast<size_t>(n_acc), buffer::ZERO_BUFFER);
      std::vector<std::vector<TileMap>> tile_maps;
      // The pane term is scaled by w_width twice and the base once; with 8-bit weights, the
      // only width the architecture check lets through, this is base + off.
      const int32_t addr = static_cast<int32_t>((w8 * off + base) * w8);
      for (const Output& o : pieces.at(static_cast<size_t>(c)).outs) {
        const buffer::WBuf wbuf = emitter.EmitLoadWeight(addr, taps, batch);
        tile_maps.push_back(decompose(accumulators, o, wbuf, false, false, bf16_input, {}));
        record(accumulators, tile_maps);
      }
      off += pane_stride;
    }
    return;
  }

  if (bf16_input) {
    FailCheck("n.input.type != ir::DataType::BrainFloat16",
              "BF16 group conv not supported yet: node '" + n.output.id + "' has groups " +
                  std::to_string(n.groups) + " of " + std::to_string(n.output_channels) +
                  " channels");
  }
  CHECK(n.dilations.h == 1 && n.dilations.w == 1) << "Expected group convolution without dilations";
  CHECK(outputs.count(n.input.id) > 0) << "Expected to find previous outputs";
  const std::vector<StructuredOutput>& pieces = outputs.at(n.input.id);
  const int32_t num_inputs = static_cast<int32_t>(pieces.size());
  const int32_t och_high = O / ch;
  const int64_t base = static_cast<int32_t>(conv_param.offset);
  const int64_t pane_stride = int64_t{kh} * kw * ch * ch;
  if (och_high <= 0) return;
  std::vector<KernelWindow> windows;
  if (int64_t{kh} * kw * ch > bank) {
    if (kTransposed)
      RefuseBlockPastABank(n.output.id, "transposed convolution", int64_t{kh} * kw * ch, bank);
    windows = BankWindows(n.output.id, kh, kw, ch, bank);
  }
  if (num_inputs == 0) {
    throw std::logic_error("Grouped convolution '" + n.output.id +
                           "' found no pieces of its input '" + n.input.id + "'");
  }
  // A weight of every input block (DenseGroupedWeight, or Layout D over more inputs than
  // outputs) whose groups do not keep to one share of the panes per output block: each block
  // of outputs reads every pane, as a plain convolution does.
  const bool dense = num_inputs > 1 && n.weight.shape.at(1) == int64_t{num_inputs} * ch &&
                     (och_high >= num_inputs ||
                      !GroupsReadOwnPanes(conv_param.data, och_high, num_inputs, pane_stride));
  for (int32_t p = 0; p < och_high; ++p) {
    std::vector<buffer::ABuf> accumulators(static_cast<size_t>(n_acc), buffer::ZERO_BUFFER);
    std::vector<std::vector<TileMap>> tile_maps;
    int32_t first = 0;
    int32_t selected = 1;
    int64_t addr = 0;
    if (dense) {
      selected = num_inputs;
      addr = base + int64_t{p} * num_inputs * pane_stride;
    } else if (och_high < num_inputs) {
      FatalCheckEq("num_inputs % och_high == 0", num_inputs % och_high, 0,
                   "Number of inputs panes are not a multiple of och_high");
      selected = num_inputs / och_high;
      first = p * selected;
      // Pane j of the selection reads block p * P + p * selected + j of the blob, which holds
      // every (output pane, input pane) block: the block the dense path reads for input pane
      // p * selected + j of output pane p.
      addr = base + (int64_t{p} * num_inputs + int64_t{p} * selected) * pane_stride;
    } else {
      FatalCheckEq("och_high % num_inputs == 0", och_high % num_inputs, 0,
                   "och_high is not a multiple of the number of inputs");
      first = p / (och_high / num_inputs);
      addr = base + int64_t{p} * pane_stride;
    }
    for (int32_t j = 0; j < selected; ++j) {
      for (const Output& o : pieces[static_cast<size_t>(first + j)].outs) {
        // Unlike the other paths the block address is not scaled by w_width.
        if (windows.empty()) {
          const buffer::WBuf wbuf =
              emitter.EmitLoadWeight(Address32(addr), static_cast<int32_t>(kh * kw * ch), batch);
          tile_maps.push_back(decompose(accumulators, o, wbuf, j > 0, false, false, {}));
          continue;
        }
        for (size_t v = 0; v < windows.size(); ++v) {
          const KernelWindow& window = windows[v];
          const int64_t first = int64_t{window.row} * kw + window.col;
          const buffer::WBuf wbuf = emitter.EmitLoadWeight(Address32(addr + first * ch * ch),
                                                           window.rows * window.cols * ch, batch);
          tile_maps.push_back(
              decompose(accumulators, o, wbuf, j > 0 || v > 0, false, false, {}, window));
        }
      }
      addr += pane_stride;
    }
    record(accumulators, tile_maps);
  }
}

template void CompileVisitorBf16::CompileConvBf16<ir::Conv2d>(const ir::Conv2d&);
template void CompileVisitorBf16::CompileConvBf16<ir::QuantizedConv2d>(const ir::QuantizedConv2d&);
template void CompileVisitorBf16::CompileConvBf16<ir::TransConv2d>(const ir::TransConv2d&);

}  // namespace nyra::compile
