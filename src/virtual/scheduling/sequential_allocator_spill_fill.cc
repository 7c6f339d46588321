// Spill and fill rewriting of the allocator's code: a buffer live across the current position
// leaves on-chip memory through a SpillTile after its producer and comes back through a
// FillTile before its first remaining reader; a merge still to run is split so that the
// sub-tiles already produced are merged early, spilled, and read back by partial fills.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <glog/logging.h>

#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using instructions::ActRegular;
using instructions::ActResidual;
using instructions::InstructionVariant;
using instructions::MergeSubTiles;

// What a SpillTile copies out of one producer.
struct SpillSource {
  buffer::DBuf data;
  int h;
  int w;
  debug::Location loc;
};

// The column blocks of a matrix-layout activation tile: `b` batches of `bytes` wide rows, 64
// bytes a block (the words its buffer is sized by).
int32_t MatrixBlocks(uint32_t batches, int32_t bytes) {
  return static_cast<int32_t>(int64_t{batches} * ((int64_t{bytes} + 63) / 64));
}

// A matrix-layout activation writes `blocks` column blocks of `rows` rows each, block after
// block, into its own buffer: the spill copies that buffer densely as a tile of `rows` x
// `blocks` words, as it copies a merged matrix tile. An activation that writes at an offset or
// another block stride lies inside a larger (merged) buffer and is not spilled on its own.
std::optional<SpillSource> MatrixSpillSource(const buffer::BufferVariant& dest, int32_t rows,
                                             int32_t blocks, int32_t out_stride, int32_t osub_off,
                                             const debug::Location& loc) {
  if (!std::holds_alternative<buffer::DBuf>(dest) || osub_off != 0 ||
      (blocks > 1 && out_stride != rows)) {
    return std::nullopt;
  }
  return SpillSource{std::get<buffer::DBuf>(dest), rows, blocks, loc};
}

std::optional<SpillSource> SpillSourceOf(const InstructionVariant& instr) {
  return std::visit(
      [](const auto& i) -> std::optional<SpillSource> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, ActRegular>) {
          if (const auto* mm = std::get_if<ActRegular::ActRegularMatMulImpl>(&i.impl)) {
            return MatrixSpillSource(i.dest, i.height, MatrixBlocks(mm->b, i.width), i.out_stride,
                                     i.osub_off, i.loc);
          }
        } else if constexpr (std::is_same_v<T, ActResidual> ||
                             std::is_same_v<T, instructions::ActResidualNoAcc>) {
          if (const auto* mm = std::get_if<ActResidual::ActResidualMatMulImpl>(&i.impl)) {
            return MatrixSpillSource(i.dest, i.i0h, MatrixBlocks(mm->b, i.i0w), i.out_stride,
                                     i.osub_off, i.loc);
          }
        }
        if constexpr (std::is_same_v<T, instructions::Bf16MatReduceMax>) {
          // The row maxima of `batch` batches of `ih` rows, one word each, one after another;
          // maxima written at an offset lie inside a larger (merged) buffer.
          if (!std::holds_alternative<buffer::DBuf>(i.dest) || i.offset != 0) return std::nullopt;
          return SpillSource{std::get<buffer::DBuf>(i.dest), static_cast<int32_t>(i.ih),
                             static_cast<int32_t>(i.batch), i.loc};
        } else if constexpr (std::is_same_v<T, instructions::Upsampling>) {
          return SpillSource{i.dest, i.oH, i.oW, i.loc};
        } else if constexpr (std::is_same_v<T, instructions::RunMaxPool> ||
                             std::is_same_v<T, instructions::RunMaxPoolBf16>) {
          return SpillSource{i.dest, i.toh, i.tow, i.loc};
        } else if constexpr (std::is_same_v<T, ActRegular>) {
          if (!std::holds_alternative<buffer::DBuf>(i.dest)) {
            LOG(FATAL) << "Check failed: std::holds_alternative<buffer::DBuf>(act.dest_buf) "
                          "Spill of non DMEM not supported";
          }
          return SpillSource{std::get<buffer::DBuf>(i.dest), i.height, i.width, i.loc};
        } else if constexpr (std::is_same_v<T, ActResidual>) {
          if (!std::holds_alternative<buffer::DBuf>(i.dest)) {
            LOG(FATAL) << "Check failed: std::holds_alternative<buffer::DBuf>(act.dest_buf) "
                          "Spill of non DMEM not supported";
          }
          return SpillSource{std::get<buffer::DBuf>(i.dest), i.i0h, i.i0w, i.loc};
        } else if constexpr (std::is_same_v<T, MergeSubTiles>) {
          if (!std::holds_alternative<buffer::DBuf>(i.dest)) {
            LOG(FATAL) << "Check failed: std::holds_alternative<buffer::DBuf>(m.dest_buf) ";
          }
          return SpillSource{std::get<buffer::DBuf>(i.dest), i.oH, i.oW, debug::Location{}};
        } else {
          return std::nullopt;
        }
      },
      instr);
}

}  // namespace

SequentialAllocator::SpilledTile SequentialAllocator::Spill(const InstructionVariant& instr) {
  const std::optional<SpillSource> source = SpillSourceOf(instr);
  if (!source) {
    LOG(ERROR) << "Unsupported for spilling" << instr;
    throw std::logic_error("Unsupported for spilling");
  }
  const InstrId after = instructions::GetId(instr);
  const int batch_index = instructions::GetBatchIndex(instr);
  instructions::SpillTile spill;
  spill.dest_buf = code_.id_gen->NewBuffer<buffer::SPILL>();
  spill.databuf = source->data;
  spill.h = source->h;
  spill.w = source->w;
  spill.loc = source->loc;
  spill.id = code_.id_gen->NewInstrId();
  spill.id2 = InstrId{};
  spill.batch_index = batch_index;
  code_.insertAt(InstructionVariant(spill), std::next(code_.getIt(after)));
  return SpilledTile{spill.dest_buf, source->h, source->w, source->loc, batch_index};
}

buffer::XBuf SequentialAllocator::Fill(InstrId before, const SpilledTile& spilled) {
  instructions::FillTile fill;
  fill.dest = code_.id_gen->NewBuffer<buffer::DATA>();
  fill.spill = spilled.spill_buf;
  fill.h = spilled.tile_height;
  fill.w = spilled.tile_width;
  fill.stride = spilled.tile_width;
  fill.loc = spilled.loc;
  fill.id = code_.id_gen->NewInstrId();
  fill.id2 = InstrId{};
  fill.batch_index = spilled.batch_index;
  fill.local_stride = spilled.tile_width;
  fill.offset = 0;
  const XBuf fresh = fill.dest;
  code_.insertAt(InstructionVariant(std::move(fill)), code_.getIt(before));
  return fresh;
}

buffer::XBuf SequentialAllocator::PartialFill(InstrId before, const SpilledTile& spilled,
                                              InstrId producer) {
  const SubTileInfo subtile_info = GetSubTileInfo(InstrOf(producer));
  if (subtile_info.tile_stride != spilled.tile_width) {
    LOG(FATAL) << "Check failed: subtile_info.tile_stride == spilled.tile_width ";
  }
  instructions::FillTile fill;
  fill.dest = code_.id_gen->NewBuffer<buffer::DATA>();
  fill.spill = spilled.spill_buf;
  fill.h = subtile_info.sub_height;
  fill.w = subtile_info.sub_width;
  fill.stride = subtile_info.tile_stride;
  fill.loc = spilled.loc;
  fill.id = code_.id_gen->NewInstrId();
  fill.id2 = InstrId{};
  fill.batch_index = 0;
  fill.local_stride = subtile_info.tile_stride;
  fill.offset = subtile_info.sub_offset;
  const XBuf fresh = fill.dest;
  code_.insertAt(InstructionVariant(std::move(fill)), code_.getIt(before));
  return fresh;
}

SequentialAllocator::SubTileInfo SequentialAllocator::GetSubTileInfo(
    const InstructionVariant& instr) const {
  if (const auto* act = std::get_if<ActRegular>(&instr)) {
    return SubTileInfo{act->height, act->width, act->osub_off, act->out_stride};
  }
  if (const auto* act = std::get_if<ActResidual>(&instr)) {
    return SubTileInfo{act->i0h, act->i0w, act->osub_off, act->out_stride};
  }
  LOG(ERROR) << "Unsupported for partial spilling" << instr;
  throw std::logic_error("Unsupported for partial spilling");
}

void SequentialAllocator::SpillFill(const std::vector<InstrId>& producers, const XBuf& buf,
                                    std::vector<InstrId> consumers) {
  const InstrId last = producers.back();
  if (std::holds_alternative<MergeSubTiles>(InstrOf(last)) && PositionOf(last) > pos_) {
    SplitPendingMerge(producers);
    return;
  }
  if (consumers.size() == 1 &&
      std::holds_alternative<instructions::StoreTile>(InstrOf(consumers.front()))) {
    // The instruction the walk stands at, as the attempt found it: earlier cuts of the same
    // group may have inserted instructions before it, and counting positions in the edited
    // code could then put the store before its producer.
    CHECK(pos_ >= 0 && static_cast<size_t>(pos_) < order_.size())
        << "no instruction at position " << pos_;
    Move(consumers.front(), order_[static_cast<size_t>(pos_)]);
    return;
  }
  const InstructionVariant producer = InstrOf(last);
  const SpilledTile spilled = Spill(producer);
  std::erase(consumers, last);
  // A buffer live across the current position is read after it, so a reader remains.
  CHECK(!consumers.empty()) << "spilled " << buf << " has no reader left";
  std::sort(consumers.begin(), consumers.end(),
            [this](InstrId a, InstrId b) { return PositionOf(a) < PositionOf(b); });
  const XBuf fill = Fill(consumers.front(), spilled);
  const std::vector<XBuf> destinations = instructions::GetDestinations(producer);
  for (InstrId c : consumers) {
    for (const XBuf& d : destinations) Rewire(&code_.instructions.at(c).first, d, fill);
  }
}

void SequentialAllocator::SplitPendingMerge(const std::vector<InstrId>& producers) {
  const InstrId merge_id = producers.back();
  // The producers that ran before the current position: a prefix of the list.
  size_t ran = 0;
  for (size_t k = producers.size(); k > 0; --k) {
    if (PositionOf(producers[k - 1]) < pos_) {
      ran = k;
      break;
    }
  }
  CHECK_GT(ran, 0u) << "no sub-tile of the pending merge has been produced";

  const MergeSubTiles merge = std::get<MergeSubTiles>(InstrOf(merge_id));
  MergeSubTiles early;
  early.dest = code_.id_gen->NewBuffer<buffer::DATA>();
  early.oH = merge.oH;
  early.oW = merge.oW;
  early.batch_index = merge.batch_index;
  early.id = code_.id_gen->NewInstrId();
  early.id2 = InstrId{};
  std::vector<InstrId> producer_of_input;
  for (size_t k = 0; k < ran; ++k) {
    buffer::DBuf dest = buffer::D_ZERO_BUFFER;
    for (const XBuf& xbuf : instructions::GetDestinations(InstrOf(producers[k]))) {
      if (!std::holds_alternative<buffer::DBuf>(xbuf)) {
        LOG(FATAL) << "Check failed: std::holds_alternative<buffer::DBuf>(xbuf) ";
      }
      if (std::find(merge.inputs.begin(), merge.inputs.end(), xbuf) == merge.inputs.end()) {
        continue;
      }
      dest = std::get<buffer::DBuf>(xbuf);
      break;
    }
    if (!(dest != buffer::D_ZERO_BUFFER && ledger_.AliasOf(dest) == buffer::XBuf{merge.dest})) {
      LOG(FATAL) << "Check failed: dest != buffer::D_ZERO_BUFFER && buffer_ledger_.AliasOf(dest) "
                    "== buffer::XBuf{merge.dest_buf} ";
    }
    early.inputs.push_back(dest);
    producer_of_input.push_back(producers[k]);
  }
  code_.insertAt(InstructionVariant(early), std::next(code_.getIt(producers[ran - 1])));
  const SpilledTile spilled = Spill(InstructionVariant(early));

  std::vector<InstrId> fills;
  for (size_t k = 0; k < merge.inputs.size(); ++k) {
    const XBuf& input = merge.inputs[k];
    if (!std::holds_alternative<buffer::DBuf>(input)) {
      LOG(FATAL) << "Check failed: std::holds_alternative<buffer::DBuf>(*src_it) ";
    }
    const auto found = std::find(early.inputs.begin(), early.inputs.end(), input);
    if (found == early.inputs.end()) continue;
    const InstrId producer = producer_of_input[static_cast<size_t>(found - early.inputs.begin())];
    const XBuf fill = PartialFill(merge_id, spilled, producer);
    std::get<MergeSubTiles>(code_.instructions.at(merge_id).first).inputs[k] = fill;
    touched_.push_back(merge_id);
    fills.push_back(*std::prev(code_.getIt(merge_id)));
  }
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "New merge/spill:";
    VLOG(2) << InstrOf(early.id);
    VLOG(2) << InstrOf(*std::next(code_.getIt(early.id)));
    VLOG(2) << "Partial fills/org merge:";
    for (InstrId fill : fills) VLOG(2) << InstrOf(fill);
    VLOG(2) << InstrOf(merge_id);
  }
}

}  // namespace nyra::compile::schedule
