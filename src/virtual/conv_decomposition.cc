// The convolution decomposition: one weight block's convolution over an output tile, cut into
// accumulator-sized sub-tiles, each emitted as one convolution instruction through the
// subgraph's instruction cache.
#include "virtual/data_deps.h"

#include <glog/logging.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "virtual/cached_code_emitter.h"
#include "virtual/instruction_queries.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using instructions::Convolution;
using instructions::DWConvolution;
using instructions::WeightPackMode;

template <typename T>
constexpr bool kTransposed =
    std::is_same_v<T, ir::TransConv2d> || std::is_same_v<T, ir::QuantizedTransConv2d>;

template <typename T>
bool IsDepthwise(const T& node) {
  return node.groups >= 2 && node.groups == node.output_channels &&
         node.weight.shape.shape.at(1) == 1;
}

// What the instruction needs of the node and of the record, read once per call.
struct Geometry {
  int32_t ih = 0;
  int32_t iw = 0;
  int32_t oh = 0;
  int32_t ow = 0;
  int32_t kh = 0;
  int32_t kw = 0;
};

// The input positions that output position (cx, cy) reads, as the IP's windows count them. A
// regular window counts the strided position twice at its end and ignores the record's
// borders there; the simulators reproduce exactly this window, so it must not be tightened.
template <typename T>
Tile CornerWindow(const T& node, const Dependencies& deps, const Geometry& g, int32_t cx,
                  int32_t cy) {
  const int32_t sh = node.strides.h;
  const int32_t sw = node.strides.w;
  const int32_t dh = node.dilations.h;
  const int32_t dw = node.dilations.w;
  if constexpr (kTransposed<T>) {
    // A border below zero (an output tile that starts before the output of its first input row,
    // which a top padding as wide as the kernel's reach past its first row gives) moves the
    // start with the end.
    const int32_t shift_x = std::min(0, deps.left);
    const int32_t shift_y = std::min(0, deps.top);
    const int32_t start_x =
        (cx + shift_x - (g.kw - 1) * dw + int32_t{sw > 1} + node.padding.l) / sw;
    const int32_t start_y =
        (cy + shift_y - (g.kh - 1) * dh + int32_t{sh > 1} + node.padding.t) / sh;
    const int32_t end_x = (node.padding.l + cx + deps.left) / sw;
    const int32_t end_y = (node.padding.t + cy + deps.top) / sh;
    return Tile(start_x, start_y, end_x, end_y);
  } else {
    // A negative border is a window that starts that far inside a wider input tile (the
    // tile a fork holds); its end moves with it.
    const int32_t shift_x = std::max(0, -deps.left);
    const int32_t shift_y = std::max(0, -deps.top);
    const int32_t start_x = cx * sw - deps.left;
    const int32_t start_y = cy * sh - deps.top;
    const int32_t end_x = cx * sw + shift_x + std::min(cx * sw + (g.kw - 1) * dw, g.iw - 1);
    const int32_t end_y = cy * sh + shift_y + std::min(cy * sh + (g.kh - 1) * dh, g.ih - 1);
    return Tile(start_x, start_y, end_x, end_y);
  }
}

void SetPacking(Convolution& conv, const std::optional<parameter::WeightPackInfo>& packing) {
  if (!packing.has_value() || !packing->packed) return;
  switch (packing->method) {
    case sparse::PackingMethod::MASK:
      conv.pack_mode = WeightPackMode::Mask;
      break;
    case sparse::PackingMethod::INDEX:
      conv.pack_mode = WeightPackMode::Index;
      break;
  }
  conv.pack_aligned = packing->type == sparse::PackingType::ALIGNED;
  conv.pack_block_info = packing->block_info;
}

// The fields both instruction kinds share.
template <typename Instr, typename T>
void FillCommon(Instr& instr, const T& node, const Geometry& g, int32_t batch, int32_t zero_point,
                bool accumulate, bool bf16) {
  instr.kh = g.kh;
  instr.kw = g.kw;
  instr.ys = node.strides.h;
  instr.xs = node.strides.w;
  instr.accumulate = accumulate;
  instr.batch_index = batch;
  instr.zero_point = zero_point;
  instr.signed_input = node.input.type == ir::DataType::Int8;
  instr.dil_h = node.dilations.h;
  instr.dil_w = node.dilations.w;
  instr.inStride = g.iw;
  instr.bf16_on = bf16;
}

// Appends a copy of the convolutions that made `partial`, from the first of its reduction on,
// and returns the copy's partial sum.
template <typename Conv>
buffer::ABuf CopyPartialSum(instructions::CachedCodeEmitter& emitter, const buffer::ABuf& partial) {
  instructions::CodeEmitter<instructions::InstructionVariant>& code = emitter.code();
  const auto writer = emitter.partial_writer.find(partial);
  if (writer == emitter.partial_writer.end()) {
    throw std::logic_error("No kept convolution wrote the partial sum a convolution goes on from");
  }
  Conv copy = std::get<Conv>(code.instructions.at(writer->second).first);
  if (copy.accumulate) {
    copy.acc = CopyPartialSum<Conv>(emitter, copy.acc);
    emitter.continued_partials.insert(copy.acc);
  }
  copy.dest = code.id_gen->NewBuffer<buffer::ACC>();
  copy.id = code.id_gen->NewInstrId();
  code.insertAt(copy, code.program_order.end());
  emitter.partial_writer.emplace(copy.dest, copy.id);
  return copy.dest;
}

// Emits one convolution of a reduction through the cache. Its earlier convolutions may have been
// shared with another reduction (two recomputed copies of a node that read the same first input
// block); where that reduction already went on from the same partial sum in a convolution this
// one does not equal, this one goes on from a fresh copy of the partial sum instead.
template <typename Conv, typename Set>
buffer::ABuf EmitReductionStep(instructions::CachedCodeEmitter& emitter, Set& set, Conv conv) {
  if (conv.accumulate && emitter.continued_partials.contains(conv.acc) && !set.contains(conv)) {
    conv.acc = CopyPartialSum<Conv>(emitter, conv.acc);
  }
  const buffer::ABuf dest = emitter.EmitCached(set, conv);
  if (dest == conv.dest) {
    emitter.partial_writer.emplace(dest, conv.id);
    if (conv.accumulate) emitter.continued_partials.insert(conv.acc);
  }
  return dest;
}

}  // namespace

template <typename T>
std::vector<TileMap> DecomposeConvolution(
    instructions::CachedCodeEmitter& emitter, const T& node, int32_t sub_tile_height,
    int32_t sub_tile_width, std::vector<buffer::ABuf>& accumulators, const buffer::DBuf& data,
    const buffer::WBuf& weight, const Dependencies& whole_kernel, int32_t zero_point,
    bool accumulate, bool small_channels, int32_t batch, bool bf16, bool fast_depthwise,
    const std::optional<parameter::WeightPackInfo>& packing,
    const std::optional<KernelWindow>& window, const std::optional<Tile>& held_input,
    bool skip_rows_above) {
  std::vector<TileMap> result;
  // A window's first row and column read the input that far below and right of the kernel's
  // first: the borders shrink by the shift (going negative past them, a window that starts
  // inside the input tile).
  Dependencies deps = whole_kernel;
  if (window.has_value()) {
    CHECK(!kTransposed<T>) << "A transposed convolution's kernel is not split into windows";
    deps.top -= window->row * node.dilations.h;
    deps.left -= window->col * node.dilations.w;
  }
  const Geometry g{.ih = deps.itile.end_y - deps.itile.start_y + 1,
                   .iw = deps.itile.end_x - deps.itile.start_x + 1,
                   .oh = deps.otile.end_y - deps.otile.start_y + 1,
                   .ow = deps.otile.end_x - deps.otile.start_x + 1,
                   .kh = window.has_value() ? window->rows : node.weight.shape.shape.at(2),
                   .kw = window.has_value() ? window->cols : node.weight.shape.shape.at(3)};
  // Without rows or columns there is no sub-tile; the row loop would not end for a sub-tile
  // height below 1 if no Tile were ever built.
  if (g.oh - 1 < 0 || g.ow < 1) return result;
  const bool depthwise = IsDepthwise(node);
  instructions::CodeEmitter<instructions::InstructionVariant>& code = emitter.code();
  instructions::IdGen& ids = *code.id_gen;

  // The row length of the data buffer and where the input tile starts inside it.
  const int32_t in_stride = held_input ? held_input->end_x - held_input->start_x + 1 : g.iw;
  const int32_t held_dx = held_input ? deps.itile.start_x - held_input->start_x : 0;
  const int32_t held_dy = held_input ? deps.itile.start_y - held_input->start_y : 0;

  size_t k = 0;
  // A sub-tile size below 1 fails in the first sub-tile's Tile constructor.
  for (int32_t y = 0; y <= g.oh - 1; y += sub_tile_height) {
    const int32_t end_y = std::min(g.oh - 1, y + sub_tile_height - 1);
    for (int32_t x = 0; x < g.ow; x += sub_tile_width) {
      const int32_t end_x = std::min(g.ow - 1, x + sub_tile_width - 1);
      const Tile out(x, y, end_x, end_y);
      const Tile first = CornerWindow(node, deps, g, x, y);
      const Tile second = CornerWindow(node, deps, g, end_x, end_y);
      const int32_t in_start_x = std::max(0, first.start_x);
      const int32_t in_start_y = std::max(0, first.start_y);
      const int32_t in_end_x = std::min(g.iw - 1, second.end_x);
      const int32_t in_end_y = std::min(g.ih - 1, second.end_y);
      const bool above =
          skip_rows_above && end_y * node.strides.h - deps.top + (g.kh - 1) * node.dilations.h < 0;
      if (window.has_value() && (in_start_x > in_end_x || in_start_y > in_end_y || above)) {
        ++k;
        continue;
      }
      const Tile in(in_start_x, in_start_y, in_end_x, in_end_y);

      int32_t tpad = 0;
      int32_t lpad = 0;
      if constexpr (kTransposed<T>) {
        tpad = y - in.start_y * node.strides.h + node.padding.t + deps.top;
        lpad = x - in.start_x * node.strides.w + node.padding.l + deps.left;
      } else {
        if (first.start_y < 0) tpad = deps.top - y * node.strides.h;
        if (first.start_x < 0) lpad = deps.left - x * node.strides.w;
      }
      const int32_t isub_off = in_stride * (in.start_y + held_dy) + in.start_x + held_dx;
      const int32_t osub_off = y * g.ow + x;
      const buffer::ABuf current = accumulators.at(k);

      auto fill = [&](auto& instr) {
        instr.dest = ids.NewBuffer<buffer::ACC>();
        instr.id = ids.NewInstrId();
        instr.acc = current;
        instr.dbuf = data;
        instr.wbuf = weight;
        instr.toh = end_y - y + 1;
        instr.tow = end_x - x + 1;
        instr.tih = in.end_y - in.start_y + 1;
        instr.tiw = in.end_x - in.start_x + 1;
        instr.tpad = tpad;
        instr.lpad = lpad;
        instr.isub_off = isub_off;
        FillCommon(instr, node, g, batch, zero_point,
                   accumulate && (!window.has_value() || current.id != 0), bf16);
        instr.inStride = in_stride;
      };
      if (depthwise) {
        DWConvolution conv;
        fill(conv);
        conv.is_fast = fast_depthwise;
        accumulators.at(k) = EmitReductionStep(emitter, emitter.dw_convolution, conv);
      } else {
        Convolution conv;
        fill(conv);
        conv.is_small = small_channels;
        conv.is_transposed = kTransposed<T>;
        SetPacking(conv, packing);
        accumulators.at(k) = EmitReductionStep(emitter, emitter.convolution, conv);
      }

      // After a cache hit this is whatever was appended last, not the reused convolution.
      if (code.program_order.empty()) {
        throw std::out_of_range("The program holds no instruction after a convolution");
      }
      const instructions::InstrId last =
          instructions::GetId(code.instructions.at(code.program_order.back()).first);
      result.push_back(TileMap{.id = last,
                               .itile = in,
                               .otile = out,
                               .isub_off = isub_off,
                               .osub_off = osub_off,
                               .y = y,
                               .x = x});
      ++k;
    }
  }
  return result;
}

#define NYRA_INSTANTIATE_DECOMPOSE(T)                                                              \
  template std::vector<TileMap> DecomposeConvolution<T>(                                           \
      instructions::CachedCodeEmitter&, const T&, int32_t, int32_t, std::vector<buffer::ABuf>&,    \
      const buffer::DBuf&, const buffer::WBuf&, const Dependencies&, int32_t, bool, bool, int32_t, \
      bool, bool, const std::optional<parameter::WeightPackInfo>&,                                 \
      const std::optional<KernelWindow>&, const std::optional<Tile>&, bool);
NYRA_INSTANTIATE_DECOMPOSE(ir::Conv2d)
NYRA_INSTANTIATE_DECOMPOSE(ir::QuantizedConv2d)
NYRA_INSTANTIATE_DECOMPOSE(ir::TransConv2d)
NYRA_INSTANTIATE_DECOMPOSE(ir::QuantizedTransConv2d)
#undef NYRA_INSTANTIATE_DECOMPOSE

}  // namespace nyra::compile
