// Translation for the reshaper IP: a permutator run reorders a tile in data memory under a
// program in weight memory; the matrix loads and stores move the tiles, and the program comes
// in by a weight load. Each instruction is one record.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>

#include "ip_translate/orvik2c/dma_records.h"
#include "ip_translate/orvik2c/translator_reshaper.h"

namespace nyra::compile {
inline namespace orvik2c {
namespace {

namespace instr = instructions;

// Positions in the compiler's `reshaper_args`. The first is the destination's size, which the
// allocator uses, and the output offset is not an operand of the IP's instruction.
constexpr std::size_t kInputOffset = 1;
constexpr std::size_t kCodeOffset = 3;
constexpr std::size_t kIterLength = 4;
constexpr std::size_t kIterCount = 5;
constexpr std::size_t kInputStep = 6;
constexpr std::size_t kOutputStep = 7;

uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

// The reshaper IP's data addresses are 16 times the allocator's word addresses (taken in
// unsigned 32-bit arithmetic); its code address is a plain word address.
constexpr uint32_t kDataAddressScale = 16;

}  // namespace

void TranslatorReshaper::Add(const instr::RunReshaper& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  const auto& args = n.reshaper_args;
  axo::RunReshaper r;
  r.output_addr = kDataAddressScale * U32(Placed(n.dest_buf));
  r.input_addr = kDataAddressScale * U32(int64_t{Placed(n.input_buf)} + args[kInputOffset]);
  r.code_addr = U32(int64_t{Placed(n.code_buf)} + args[kCodeOffset]);
  r.iter_length = U32(args[kIterLength]);
  r.iter_count = U32(args[kIterCount]);
  r.i_step = U32(args[kInputStep]);
  r.o_step = U32(args[kOutputStep]);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

// The reshaper IP has one external buffer pointer, that of the data.
void TranslatorReshaper::Add(const instr::MatMulLoadTile& n, const sync::SyncFlags& flags) {
  LOG_IF(FATAL, n.src_mem_type != instr::ExtMemType::ExtDataBuf)
      << "Check failed: n.src_mem_type == instr::ExtMemType::ExtDataBuf ";
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulLoadTile r = MatMulLoadTileRecord(n, buffers_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

void TranslatorReshaper::Add(const instr::MatMulStoreTile& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulStoreTile r = MatMulStoreTileRecord(n, buffers_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorReshaper::Add(const instr::LoadWeight& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulLoadTile r = LoadWeightRecord(n, buffers_, arch_);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedEmptyLocation(n.id));
}

}  // namespace orvik2c
}  // namespace nyra::compile
