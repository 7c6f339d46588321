// Translation of the activation-unit instructions: each setup or run becomes one record. The
// setups point the pipeline at its per-channel tables in weight memory (an unset table buffer
// gives address 0 where the stage may be absent); the runs name their tiles by placed address,
// every destination of a run with duplicates getting its own output address.
#include <glog/logging.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "ip_translate/orvik2c/translator_axo.h"

namespace nyra::compile {
inline namespace orvik2c {
namespace {

namespace instr = instructions;

uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

// `off` + the table's placed address, or 0 for an unset table buffer (not looked up then).
uint32_t TableAddress(const BufferPlacement& buffers, const buffer::WBuf& table, int32_t off) {
  if (table.id == 0) return 0;
  return U32(int64_t{off} + PlacedAddress(buffers, table));
}

// The address of `dest`, then of each further destination, each plus `offset`; a buffer of
// any kind is looked up under its own kind.
template <typename B>
axo::AddressList Destinations(const BufferPlacement& buffers, const B& dest,
                              const std::vector<B>& more, int64_t offset) {
  axo::AddressList list;
  list.reserve(more.size() + 1);
  list.push_back(U32(PlacedAddress(buffers, dest) + offset));
  for (const B& b : more) list.push_back(U32(PlacedAddress(buffers, b) + offset));
  return list;
}

// The second input of a pipeline: its placed address plus the residual and sub-tile offsets,
// or 0 for a pipeline with one input.
uint32_t SecondInput(const BufferPlacement& buffers, const buffer::DBuf& input1, int64_t offsets) {
  if (input1.id == 0) return 0;
  return U32(PlacedAddress(buffers, input1) + offsets);
}

// The bf16 pipelines' pattern: data-memory selector in bits 2 and up, the approximation stage
// in bit 1, the low pattern bit in bit 0.
uint32_t Bf16Pattern(int32_t datamem_selector, bool approximation_enable, bool pattern_lsb) {
  return U32(int64_t{datamem_selector} * 4 + (approximation_enable ? 2 : 0) +
             (pattern_lsb ? 1 : 0));
}

// The multiplier of the bf16 pipeline runs for a product and for every stage built on it.
template <typename Pipeline>
bool UsesMultiplier(const Pipeline& n) {
  return n.mul_enable || n.exp_enable || n.sqrt_enable || n.inverse_mul_enable;
}

}  // namespace

// --- setups ------------------------------------------------------------------------------

void TranslatorAxo::Add(const instr::BiasAddSetup& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::BiasAddSetup r;
  r.enable_flag = n.enable != 0;
  r.weight_addr = TableAddress(buffers_, n.buf, n.off);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), debug::Location{});
}

void TranslatorAxo::Add(const instr::ActivationSetup& n, const sync::SyncFlags& flags) {
  // The first-generation parameters have no record here: std::get throws for them.
  const auto& params = std::get<instr::ActivationSetup::ActivationSetupImpl>(n.params);
  const axo::Unit unit = UnitOf(n.id);
  axo::ActivationSetup r;
  r.weight_addr = TableAddress(buffers_, n.buf, params.off);
  r.activation_type = U32(params.type);
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), debug::Location{});
}

void TranslatorAxo::Add(const instr::RequantizeSetup& n, const sync::SyncFlags& flags) {
  const auto& params = std::get<instr::RequantizeSetup::RequantizeSetupImpl>(n.params);
  const axo::Unit unit = UnitOf(n.id);
  axo::RequantizeSetup r;
  r.slot_selector = U32(params.branch);
  r.weight_addr = TableAddress(buffers_, n.buf, params.off);
  r.input_zero_point = params.inZp;
  r.output_zero_point = params.outZp;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), debug::Location{});
}

// The scaling table is always there: its buffer is looked up even when unset.
void TranslatorAxo::Add(const instr::ScaleSetup& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::ScaleSetup r;
  r.weight_addr = U32(int64_t{n.offset} + Placed(n.buf));
  r.dimension_selector = n.dim_sel;
  r.dimension_start = n.dim_start;
  r.dimension_size = n.dim_size;
  r.dimension_offset = n.dim_off;
  r.bfloat = false;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), debug::Location{});
}

// The compiler's bf16 bias setup carries no location of its own, so its record gets the
// default one.
void TranslatorAxo::Add(const instr::BiasAddSetupBf16& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::BiasAddSetupBf16 r;
  r.enable_flag = n.enable != 0;
  r.scale_enable = n.int32_to_fp32_en;
  r.weight_addr = TableAddress(buffers_, n.buf, n.off);
  r.ch_half = n.ch_half;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), debug::Location{});
}

void TranslatorAxo::Add(const instr::ApproximationSetup& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::ApproxSetupBf16 r;
  r.weight_addr = TableAddress(buffers_, n.buf, n.offset);
  r.act_scale_inv = n.lut_scale;
  r.act_zero_point = n.lut_zp;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorAxo::Add(const instr::ConversionSetup& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::ConversionSetupBf16 r;
  r.weight_addr = U32(Placed(n.param));
  r.ch_half = n.ch_half;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

// --- runs --------------------------------------------------------------------------------

void TranslatorAxo::Add(const instr::RunPipeline& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::RunPipeline r;
  r.pattern_selector = U32(n.pattern);
  r.output_addr = Destinations(buffers_, n.dest, n.dup, n.osub_off);
  r.output_stride = U32(n.out_stride);
  r.input0_addr = U32(Placed(n.input0));
  r.input0_height = U32(n.i0H);
  r.input0_width = U32(n.i0W);
  // `i1_off` is the residual offset of the second input.
  r.input1_addr = SecondInput(buffers_, n.input1, int64_t{n.i1_off} + n.res_in_sub_off);
  r.input1_width = U32(n.i1W);
  r.signed_output = n.signed_output;
  r.dest_mem_type = axo::MemType::DataMem;
  r.dup_out = 0;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorAxo::Add(const instr::RunScale& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::RunScale r;
  r.output_addr = Destinations(buffers_, n.dest, n.duplicates, 0);
  r.output_height = U32(n.oH);
  r.output_width = U32(n.oW);
  r.input_addr = U32(Placed(n.input));
  r.input_stride = U32(n.in_stride);
  r.signed_input = n.signed_input;
  r.bf16_enable = n.is_bf16;
  r.dest_mem_type = axo::MemType::DataMem;
  r.dup_out = 0;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

namespace {

// The members the int8 and the bf16 max pooling share; `pool_aux` is the input stride.
template <typename Record, typename Pool>
Record MaxPoolRecord(const BufferPlacement& buffers, const Pool& n) {
  Record r;
  r.output_addr = Destinations(buffers, n.dest, n.duplicates, 0);
  r.output_height = U32(n.toh);
  r.output_width = U32(n.tow);
  r.input_addr = U32(PlacedAddress(buffers, n.dbuf));
  r.input_height = U32(n.tih);
  r.input_width = U32(n.tiw);
  r.input_stride = U32(n.pool_aux);
  r.top_pad = U32(n.tpad);
  r.left_pad = U32(n.lpad);
  r.pool_height = U32(n.ph);
  r.pool_width = U32(n.pw);
  r.x_stride = U32(n.xs);
  r.y_stride = U32(n.ys);
  r.dest_mem_type = axo::MemType::DataMem;
  r.dup_out = 0;
  return r;
}

}  // namespace

void TranslatorAxo::Add(const instr::RunMaxPool& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::RunMaxPool r = MaxPoolRecord<axo::RunMaxPool>(buffers_, n);
  r.pad_value = U32(n.acc);
  r.signed_input = n.signed_input;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorAxo::Add(const instr::RunMaxPoolBf16& n, const sync::SyncFlags& flags) {
  const axo::Unit unit = UnitOf(n.id);
  axo::RunMaxPoolBf16 r = MaxPoolRecord<axo::RunMaxPoolBf16>(buffers_, n);
  r.pad_value_bf16 = n.acc;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

// The memory kinds are checked first: an IP run cannot write the accumulator or spill memory,
// whether or not such a buffer was placed.
void TranslatorAxo::Add(const instr::RunPipelineBf16& n, const sync::SyncFlags& flags) {
  const axo::MemType dest_mem = ToMemType(n.dest);
  const axo::Unit unit = UnitOf(n.id);
  axo::RunPipelineBf16 r;
  r.pattern_selector = Bf16Pattern(n.datamem_selector, n.approximation_enable, n.pattern_bit0);
  r.output_addr = Destinations(buffers_, n.dest, n.dup, n.output_sub_tile_offset);
  r.output_stride = U32(n.output_stride);
  r.input0_addr = U32(Placed(n.input0));
  r.input0_height = U32(n.i0H);
  r.input0_width = U32(n.i0W);
  r.input1_addr =
      SecondInput(buffers_, n.input1, int64_t{n.residual_offset} + n.res_input_sub_tile_offset);
  r.input1_width = U32(n.i1W);
  r.mul_used = UsesMultiplier(n);
  r.broadcast_acc_mem = n.broad_cast_acc_mem;
  r.broadcast_data_mem = n.broad_cast_data_mem;
  r.ch_half = n.ch_half;
  r.ch_sel_dconv = n.ch_sel_dconv;
  r.exp_en = n.exp_enable;
  r.sqrt_en = n.sqrt_enable;
  r.inverse_en = n.inverse_mul_enable;
  r.residual_sub_en = false;
  r.flip0_sign = false;
  r.flip1_sign = false;
  r.dup_out = 0;
  r.dest_mem_type = dest_mem;
  r.offset_en = n.offset_en;
  r.offset = n.offset;
  r.saturate_fp32_to_bf16 = true;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

void TranslatorAxo::Add(const instr::MatMulRunPipelineBf16& n, const sync::SyncFlags& flags) {
  LOG_IF(FATAL, !(n.b >= 1)) << "Check failed: n.batch >= 1 ";
  const axo::MemType dest_mem = ToMemType(n.dest);
  const axo::Unit unit = UnitOf(n.id);
  axo::MatMulRunPipeline r;
  r.pattern_selector = Bf16Pattern(n.datamem_selector, n.approximation_enable, n.pattern_bit0);
  r.output_addr = Destinations(buffers_, n.dest, n.dup, n.output_sub_tile_offset);
  r.output_stride = U32(n.output_stride);
  r.input0_addr = U32(PlacedOrZero(n.input0));
  r.input0_height = U32(n.i0H);
  r.input0_width = U32(n.i0W);
  r.input1_addr =
      SecondInput(buffers_, n.input1, int64_t{n.residual_offset} + n.res_input_sub_tile_offset);
  // The weight-memory input replaces the accumulator input when it is set.
  r.weight_addr = U32(PlacedOrZero(n.w_buf));
  r.w_mem_en = n.w_buf.id != 0;
  r.i0_stride = U32(n.i0s);
  r.i0_bcast_r = n.i0_bc_r;
  r.i0_bcast_c = n.i0_bc_c;
  r.i1_bcast_r = n.i1_bc_r;
  r.i1_bcast_c = n.i1_bc_c;
  r.exp_en = n.exp_enable;
  r.inverse_en = n.inverse_mul_enable;
  r.sqrt_en = n.sqrt_enable;
  r.flip0_s = n.flip_sign0;
  r.flip1_s = n.flip_sign1;
  r.mul_enable = UsesMultiplier(n);
  r.batch = U32(n.b);
  r.dest_mem_type = dest_mem;
  r.dup_out = 0;
  r.offset_en = n.offset_en;
  r.offset = n.offset;
  r.saturate_fp32_to_bf16 = true;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), n.loc);
}

// A conversion goes one way: bf16 to int8 when asked, int8 to bf16 otherwise.
void TranslatorAxo::Add(const instr::RunConversion& n, const sync::SyncFlags& flags) {
  const axo::MemType dest_mem = ToMemType(n.dest_buf);
  const axo::Unit unit = UnitOf(n.id);
  axo::RunConversion r;
  r.output_addr = {U32(Placed(n.dest_buf))};
  r.output_stride = U32(n.ostride);
  r.input_addr = U32(Placed(n.input_buf));
  r.input_height = U32(n.iheight);
  r.input_width = U32(n.iwidth);
  r.input_stride = U32(n.istride);
  r.signed_ = n.is_signed;
  r.ch_half = n.ch_half;
  r.bcast_dmem = n.bcast_dmem;
  r.dest_mem_type = dest_mem;
  r.bf16_to_i8 = n.bf16_to_int8;
  r.i8_to_bf16 = !n.bf16_to_int8;
  r.dup_out = 0;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

// The row maximum writes one column per row: its encoding has no output stride, so the
// record's is 0 whatever the compiler's.
void TranslatorAxo::Add(const instr::Bf16MatReduceMax& n, const sync::SyncFlags& flags) {
  LOG_IF(FATAL, !(n.batch > 0)) << "Check failed: n.batch > 0 ";
  const axo::MemType src_mem = ToMemType(n.ibuf);
  const axo::MemType dest_mem = ToMemType(n.dest);
  const axo::Unit unit = UnitOf(n.id);
  axo::RunMaxBf16 r;
  r.output_addr = {U32(int64_t{Placed(n.dest)} + n.offset)};
  r.output_stride = 0;
  r.input_stride = n.istride;
  r.input_addr = U32(Placed(n.ibuf));
  r.input_height = n.ih;
  r.input_width = n.iw;
  r.src_mem_type = src_mem;
  r.dest_mem_type = dest_mem;
  r.batch = n.batch;
  r.dup_out = 0;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  Enqueue(unit, std::move(r), TaggedOwnLocation(n.loc, n.id));
}

}  // namespace orvik2c
}  // namespace nyra::compile
