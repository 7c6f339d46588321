// Translation of the loads and stores into DMA records. Each is one record, except a load
// that converts fp32 to bf16 with more channels than one data-memory word holds: it is loaded
// in two halves of the word's channels. Weight loads use the matrix-load instruction.
#include <glog/logging.h>

#include <cstdint>

#include "ip_translate/orvik2c/dma_records.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "ir/tensor.h"

namespace nyra::compile {
inline namespace orvik2c {
namespace {

namespace instr = instructions;

uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void TranslatorAxo::Add(const instr::LoadTile& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  const int32_t channels = arch_.channels;

  axo::LoadTile r;
  r.local_addr.reserve(n.duplicates.size() + 1);
  r.local_addr.push_back(U32(int64_t{Placed(n.dest)} + n.subtile_offset));
  for (const buffer::DBuf& d : n.duplicates) {
    r.local_addr.push_back(U32(int64_t{Placed(d)} + n.subtile_offset));
  }
  r.ddr_offset = U32(int64_t{n.addr} + int64_t{channels} * n.subtile_offset);
  r.tile_height = U32(n.h);
  r.tile_width = U32(n.w);
  r.tile_depth = U32(n.d);
  r.local_stride = U32(n.local_stride);
  r.stride = U32(n.stride);
  r.duplicate = n.duplicate ? 3 : 0;
  r.ch_half = n.ch_half;
  r.ch_half_zero = n.ch_half_zero;
  r.fp32_to_bf16_en = n.fp32_to_bf16;
  r.dest_mem_type = axo::MemType::DataMem;
  r.load_idx = axo::ExtMemType::ExtDataBuf;
  r.saturate_fp32_to_bf16 = true;

  if (!n.fp32_to_bf16 || n.d <= channels) {
    r.decs = TranslateDecs(flags.decs);
    r.incs = TranslateIncs(flags.incs);
    Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
    return;
  }

  // A bf16 word holds half the channels of an fp32 source word: the lower half fills the
  // first `channels` channels, the upper half the rest from the next channel plane of the
  // source tensor.
  LOG_IF(FATAL, !(n.d <= 2 * channels))
      << "Check failed: n.tile_depth <= 2 * arch_.channels Only decompose in 2 halves supported";
  const auto nchw = n.loc.tensor.shape.UnpackAs<4>(ir::layout::NCHW);
  const int64_t plane = int64_t{nchw[2]} * nchw[3] * channels;

  axo::LoadTile upper = r;
  r.ch_half = false;
  r.ch_half_zero = false;
  r.tile_depth = U32(channels);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(Muted(flags.incs));

  upper.ch_half = true;
  upper.ch_half_zero = n.d - channels <= channels / 2;
  upper.tile_depth = U32(n.d - channels);
  upper.ddr_offset = U32(int64_t{upper.ddr_offset} + plane);
  upper.decs = TranslateDecs(Muted(flags.decs));
  upper.incs = TranslateIncs(flags.incs);

  const debug::Location lower_location = TaggedOwnLocation(n.loc, n.id);
  debug::Location upper_location = lower_location;
  upper_location.pane += 1;
  Enqueue(unit, std::move(r), lower_location);
  Enqueue(unit, std::move(upper), std::move(upper_location));
}

void TranslatorAxo::Add(const instr::StoreTile& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::StoreTile r;
  r.local_addr = U32(Placed(n.databuf));
  r.ddr_offset = U32(n.bufferAddr);
  r.tile_height = U32(n.h);
  r.tile_width = U32(n.w);
  r.tile_depth = U32(n.tile_depth);
  // 0: the encoder uses the tile width.
  r.local_stride = 0;
  r.stride = U32(n.stride);
  r.signal_done = false;
  r.ch_half = n.ch_half;
  r.bf16_to_fp32_en = n.bf16_to_fp32;
  r.src_mem_type = axo::MemType::DataMem;
  r.store_idx = axo::ExtMemType::ExtDataBuf;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorAxo::Add(const instr::LoadWeight& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulLoadTile r = LoadWeightRecord(n, buffers_, arch_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
}

void TranslatorAxo::Add(const instr::MatMulLoadTile& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulLoadTile r = MatMulLoadTileRecord(n, buffers_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

void TranslatorAxo::Add(const instr::MatMulLoadWeight& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulLoadTile r = MatMulLoadWeightRecord(n, buffers_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

void TranslatorAxo::Add(const instr::MatMulStoreTile& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulStoreTile r = MatMulStoreTileRecord(n, buffers_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

// The compiler emits no weight-memory store for this IP yet; its text is the fatal message.
void TranslatorAxo::Add(const instr::MatMulStoreWeight&, const sync::SyncFlags&) {
  LOG(FATAL) << "TODO";
}

}  // namespace orvik2c
}  // namespace nyra::compile
