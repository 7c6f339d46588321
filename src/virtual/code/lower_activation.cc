// The activation chains: each activation tile configures the activation unit's pipeline with
// setup instructions in a fixed order, then runs it once. The implementation record chosen at
// emission decides the chain, so the architecture is never consulted here.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "virtual/code/pass_lower_internal.h"

namespace nyra::compile::lower_internal {
namespace {

using namespace instructions;
using buffer::D_ZERO_BUFFER;
using buffer::W_ZERO_BUFFER;
using buffer::ZERO_BUFFER;

// Section offsets inside the parameter block are -1 for an absent section.
int32_t Max0(int32_t off) { return off >= 0 ? off : 0; }
// Offset 0 is a present section at the start of the block, so presence must come from the sign:
// On(0) is 1 and On(-1) is 0, while Max0 gives 0 for both and cannot tell them apart.
int32_t On(int32_t off) { return off >= 0 ? 1 : 0; }

// The buffers a residual activation reads, by role: ActResidual reads its first input from
// accumulator memory, ActResidualNoAcc from weight memory.
struct ResidualInputs {
  // ZERO_BUFFER when the first input comes from weight memory.
  ABuf acc;
  // W_ZERO_BUFFER when the first input comes from accumulator memory.
  WBuf weight;
  DBuf residual;
  // Becomes pattern_bit0 of the matrix-multiply run.
  bool from_acc = true;
};

// --- int8 pipeline ------------------------------------------------------------------------

void AppendBiasAdd(Lowering& l, WBuf param, int32_t bias_off) {
  // An absent bias still gets its setup, with enable 0 and offset 0, so the int8 chain has the
  // same steps with or without one.
  BiasAddSetup s = l.New<BiasAddSetup>();
  s.enable = On(bias_off);
  s.buf = param;
  s.off = Max0(bias_off);
  l.Append(s);
}

// `Params` is the activation record of one generation, ActGeneric or ActOrvik1. Both go into the
// same setup instruction, so this step serves both int8 chains.
template <typename Params>
void AppendActivation(Lowering& l, WBuf param, const Params& params) {
  ActivationSetup s = l.New<ActivationSetup>();
  s.buf = param;
  s.params = params;
  l.Append(s);
}

// The activation unit holds requantisation zero points as signed bytes: a larger one (such as
// 128 for a uint8 tensor) would be read back as another value and the program would compute
// silently wrong codes, so it is refused here.
void CheckZeroPointFits(int32_t value, const char* role, int32_t branch) {
  if (value < -128 || value > 127) {
    throw std::runtime_error("The activation unit cannot requantize with " + std::string(role) +
                             " zero point " + std::to_string(value) + " (requantize branch " +
                             std::to_string(branch) +
                             "): its zero points are signed 8-bit values, -128 to 127");
  }
}

template <typename Params>
void AppendRequantize(Lowering& l, WBuf param, const Params& params) {
  // Both checks run before New, so a refused zero point throws before this setup takes an id or is
  // appended. They apply to absent or disabled branches too: a zero point of 200 is refused even
  // when the branch's offset is -1.
  CheckZeroPointFits(params.inZp, "input", params.branch);
  CheckZeroPointFits(params.outZp, "output", params.branch);
  RequantizeSetup s = l.New<RequantizeSetup>();
  s.buf = param;
  s.params = params;
  l.Append(s);
}

using ActGeneric = ActivationSetup::ActivationSetupImpl;
using ActOrvik1 = ActivationSetup::ActivationSetupOrvik1Impl;
using ReqGeneric = RequantizeSetup::RequantizeSetupImpl;
using ReqOrvik1 = RequantizeSetup::RequantizeSetupOrvik1Impl;

// The int8 pipelines write data memory only: any other destination kind throws
// std::bad_variant_access.
RunPipeline NewRunPipeline(Lowering& l, const BufferVariant& dest,
                           const std::vector<BufferVariant>& duplicates, const debug::Location& loc,
                           int32_t out_stride, int32_t osub_off) {
  // Fills what regular and residual runs have in common and returns the run without appending it.
  // The caller must still set the inputs, sizes and pattern and then append it, after the setups
  // the run depends on.
  RunPipeline run = l.New<RunPipeline>();
  run.dest = std::get<DBuf>(dest);
  run.dup = ConvertVariantVector<DBuf>(duplicates);
  run.loc = loc;
  run.out_stride = out_stride;
  run.osub_off = osub_off;
  return run;
}

// The parts of the int8 regular run that do not depend on the generation: the single input
// reads its second operand from the zero buffer.
template <typename Record>
void AppendRegularRun(Lowering& l, const ActRegular& a, const Record& r, int32_t pattern) {
  // The fields of a second input (its sizes, its offset and its sub-tile offset) are not set here
  // and keep the defaults New gives them.
  RunPipeline run = NewRunPipeline(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off);
  run.input0 = a.input_buf;
  run.input1 = D_ZERO_BUFFER;
  run.pattern = pattern;
  run.i0H = a.height;
  run.i0W = a.width;
  run.signed_output = r.signed_output;
  l.Append(run);
}

// Appends bias, activation, requantise branches 0 to 3 and then the run. This generation's records
// have no enable field, so an absent section shows up as offset 0 only.
void LowerRegularInt8(Lowering& l, const ActRegular& a, const ActRegular::ActRegularImpl& r) {
  AppendBiasAdd(l, a.param_buf, r.bias_off);
  AppendActivation(l, a.param_buf, ActGeneric{.type = r.activationType, .off = Max0(r.act_off)});
  AppendRequantize(l, a.param_buf, ReqGeneric{0, r.input0_zp, r.output0_zp, Max0(r.req0_off)});
  AppendRequantize(l, a.param_buf, ReqGeneric{1, r.input1_zp, r.output1_zp, Max0(r.req1_off)});
  // Branch 2 repeats the zero points of branch 0 and differs in its section alone, the leaky one.
  // A change to the zero points of branch 0 has to be made here as well.
  AppendRequantize(l, a.param_buf, ReqGeneric{2, r.input0_zp, r.output0_zp, Max0(r.leaky_offset)});
  // A single input needs no fourth branch.
  AppendRequantize(l, W_ZERO_BUFFER, ReqGeneric{3, 0, 0, 0});
  AppendRegularRun(l, a, r, 3);
}

// Same order as the other generation, but with three requantise branches instead of four, and with
// an explicit enable beside each offset. A req_off of 64 gives enable 1 and offset 64; a
// leaky_offset of -1 gives enable 0 and offset 0.
void LowerRegularInt8(Lowering& l, const ActRegular& a, const ActRegular::ActRegularOrvik1Impl& r) {
  AppendBiasAdd(l, a.param_buf, r.bias_off);
  AppendActivation(
      l, a.param_buf,
      ActOrvik1{.enable = On(r.act_off), .type = r.activationType, .off = Max0(r.act_off)});
  AppendRequantize(l, a.param_buf,
                   ReqOrvik1{0, On(r.req_off), r.input_zp, r.output_zp, Max0(r.req_off)});
  // The residual chain fills branch 1 from req1_off. With a single input it is still set up, but
  // disabled and pointed at the weight zero buffer, so the branches keep their order 0, 1, 2.
  AppendRequantize(l, W_ZERO_BUFFER, ReqOrvik1{1, 0, 0, 0, 0});
  AppendRequantize(l, a.param_buf,
                   ReqOrvik1{2, On(r.leaky_offset), r.input_zp, r.output_zp, Max0(r.leaky_offset)});
  AppendRegularRun(l, a, r, 1);
}

// The parts of the int8 residual run that do not depend on the generation; `pattern_sel`
// runs the residual add before the activation.
template <typename Record>
void AppendResidualRun(Lowering& l, const ActResidual& a, const ResidualInputs& in, const Record& r,
                       int32_t pattern) {
  // The first input's size comes from the activation itself, whereas the second input's size and
  // offset come from the implementation record. That is why this helper is a template over the
  // record.
  RunPipeline run = NewRunPipeline(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off);
  run.input0 = in.acc;
  run.input1 = in.residual;
  run.pattern = pattern;
  run.i0H = a.i0h;
  run.i0W = a.i0w;
  run.i1H = r.i1h;
  run.i1W = r.i1w;
  run.i1_off = r.i1_off;
  run.signed_output = r.signed_output;
  run.res_in_sub_off = r.res_in_sub_off;
  l.Append(run);
}

// Uses all four requantise branches: 0 and 2 share the i0zp and o0zp zero points, 1 takes i1zp and
// o1zp, and 3 takes i2zp and o2zp with the section at req2_off.
void LowerResidualInt8(Lowering& l, const ActResidual& a, const ResidualInputs& in,
                       const ActResidual::ActResidualImpl& r) {
  AppendBiasAdd(l, a.param_buf, r.b0_off);
  AppendActivation(l, a.param_buf, ActGeneric{.type = r.activationType, .off = Max0(r.act0_off)});
  AppendRequantize(l, a.param_buf, ReqGeneric{0, r.i0zp, r.o0zp, Max0(r.req0_off)});
  AppendRequantize(l, a.param_buf, ReqGeneric{1, r.i1zp, r.o1zp, Max0(r.req1_off)});
  AppendRequantize(l, a.param_buf, ReqGeneric{2, r.i0zp, r.o0zp, Max0(r.leaky_offset)});
  AppendRequantize(l, a.param_buf, ReqGeneric{3, r.i2zp, r.o2zp, Max0(r.req2_off)});
  // 7 adds the residual before the activation, 15 after it. These codes belong to this generation;
  // the Orvik1 chain uses 2 and 3 for the same choice.
  AppendResidualRun(l, a, in, r, r.pattern_sel ? 7 : 15);
}

// This generation has no branch 3, so the record's sections are spread over branches 0 to 2, each
// with its own enable taken from the sign of its offset.
void LowerResidualInt8(Lowering& l, const ActResidual& a, const ResidualInputs& in,
                       const ActResidual::ActResidualOrvik1Impl& r) {
  AppendBiasAdd(l, a.param_buf, r.b0_off);
  AppendActivation(
      l, a.param_buf,
      ActOrvik1{.enable = On(r.act0_off), .type = r.activationType, .off = Max0(r.act0_off)});
  AppendRequantize(l, a.param_buf, ReqOrvik1{0, On(r.req0_off), r.i0zp, r.o0zp, Max0(r.req0_off)});
  AppendRequantize(l, a.param_buf, ReqOrvik1{1, On(r.req1_off), r.i1zp, r.o1zp, Max0(r.req1_off)});
  AppendRequantize(l, a.param_buf,
                   ReqOrvik1{2, On(r.leaky_offset), r.i0zp, r.o0zp, Max0(r.leaky_offset)});
  AppendResidualRun(l, a, in, r, r.pattern_sel ? 2 : 3);
}

// --- bf16 pipeline ------------------------------------------------------------------------

void AppendBiasAddBf16(Lowering& l, WBuf param, int32_t enable, bool int32_to_fp32_en, int32_t off,
                       bool ch_half) {
  // `enable` is a parameter of its own and not derived from `off`, because the matrix-multiply
  // chain switches this setup on at offset 0 just to convert int32 input to fp32.
  BiasAddSetupBf16 s = l.New<BiasAddSetupBf16>();
  s.enable = enable;
  s.int32_to_fp32_en = int32_to_fp32_en;
  s.buf = param;
  s.off = off;
  s.ch_half = ch_half;
  l.Append(s);
}

// `type` goes into the setup's enable field, so that field carries the kind of approximation and
// not a plain flag. The setup's own extra offset stays off; the matrix-multiply chain passes its
// table offset in the run instead.
void AppendApproximation(Lowering& l, WBuf param, int32_t lut_off, ActApproxBf16Type type,
                         uint16_t lut_scale, uint16_t lut_zp, const debug::Location& loc) {
  ApproximationSetup s = l.New<ApproximationSetup>();
  s.buf = param;
  s.offset = lut_off;
  s.enable = type;
  s.offset_enable = false;
  s.approx_offset = 0;
  s.lut_scale = lut_scale;
  s.lut_zp = lut_zp;
  s.loc = loc;
  l.Append(s);
}

// The bias setup is appended in every case, the approximation setup only for a real activation
// type. The bf16 runs set approximation_enable by the same test on act_type; the two must change
// together, or a run would enable an approximation that was never set up.
template <typename Record>
void AppendBf16Setups(Lowering& l, WBuf param, const Record& r, const debug::Location& loc) {
  AppendBiasAddBf16(l, param, On(r.bias_off), r.int32_to_fp32_en, Max0(r.bias_off), r.ch_half);
  if (r.act_type != ActApproxBf16Type::None)
    AppendApproximation(l, param, r.lut_off, r.act_type, r.lut_scale, r.lut_zp, loc);
}

// Unlike the int8 run, this one keeps the destination and its duplicates as variants, so it can
// write data or weight memory. As with NewRunPipeline, the caller completes and appends the
// result.
RunPipelineBf16 NewRunPipelineBf16(Lowering& l, const BufferVariant& dest,
                                   const std::vector<BufferVariant>& duplicates,
                                   const debug::Location& loc, int32_t out_stride,
                                   int32_t osub_off) {
  RunPipelineBf16 run = l.New<RunPipelineBf16>();
  run.dest = dest;
  run.dup = duplicates;
  run.loc = loc;
  run.output_stride = out_stride;
  run.output_sub_tile_offset = osub_off;
  run.pattern_bit0 = true;
  return run;
}

void LowerRegularBf16(Lowering& l, const ActRegular& a, const ActRegular::ActRegularBf16Impl& r) {
  AppendBf16Setups(l, a.param_buf, r, a.loc);
  RunPipelineBf16 run =
      NewRunPipelineBf16(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off);
  run.input0 = a.input_buf;
  run.input1 = D_ZERO_BUFFER;
  // The run carries a bare buffer id here. A regular activation has no weight-memory input, so it
  // gets the id of the weight zero buffer.
  run.aux_buf = W_ZERO_BUFFER.id;
  run.i0H = a.height;
  run.i0W = a.width;
  // The input stride is the tile height itself; the residual and matrix-multiply lowerings take
  // theirs from the record.
  run.i0s = a.height;
  run.ch_half = r.ch_half;
  run.ch_sel_dconv = r.ch_dconv;
  // 0 selects no second data-memory input, the same code MatMulDatamemSelector returns without a
  // residual.
  run.datamem_selector = 0;
  run.approximation_enable = r.act_type != ActApproxBf16Type::None;
  l.Append(run);
}

// aux_buf carries the weight-memory input's id; aux_flag0 marks a tile of a later batch
// element; aux1 is the residual offset and aux2 runs the residual add before the activation.
void LowerResidualBf16(Lowering& l, const ActResidual& a, const ResidualInputs& in,
                       const ActResidual::ActResidualBf16Impl& r) {
  AppendBf16Setups(l, a.param_buf, r, a.loc);
  RunPipelineBf16 run =
      NewRunPipelineBf16(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off);
  run.input0 = in.acc;
  run.input1 = in.residual;
  run.aux_buf = in.weight.id;
  run.i0H = a.i0h;
  run.i0W = a.i0w;
  run.i1W = r.i1w;
  run.i0s = r.i0s;
  run.i1s = r.i1s;
  run.ch_half = r.ch_half;
  run.ch_sel_dconv = r.ch_dconv;
  // The batch index is that of the instruction last given to SetOrigin: batch 0 gives false,
  // batches 1, 2 and so on give true.
  run.aux_flag0 = l.batch_index() != 0;
  // 1 adds the residual before the activation and 3 after it, the codes MatMulDatamemSelector uses
  // as well.
  run.datamem_selector = r.aux2 ? 1 : 3;
  run.approximation_enable = r.act_type != ActApproxBf16Type::None;
  run.residual_offset = r.aux1;
  run.res_input_sub_tile_offset = r.res_in_sub_off;
  l.Append(run);
}

// --- matrix-multiply pipeline -------------------------------------------------------------

template <typename Record>
bool Approximating(const Record& r) {
  // Exponent, inverse and square root go through the approximation step too, so it may be needed
  // even when act_type is None. With sqrt_en set and type None this returns true, and the setup is
  // appended with type None.
  return r.exp_en || r.inverse_en || r.sqrt_en || r.act_type != ActApproxBf16Type::None;
}

MatMulRunPipelineBf16 NewMatMulRun(Lowering& l, const BufferVariant& dest,
                                   const std::vector<BufferVariant>& duplicates,
                                   const debug::Location& loc, int32_t out_stride, int32_t osub_off,
                                   int32_t lut_off) {
  MatMulRunPipelineBf16 run = l.New<MatMulRunPipelineBf16>();
  run.dest = dest;
  run.dup = duplicates;
  run.loc = loc;
  run.output_stride = out_stride;
  run.output_sub_tile_offset = osub_off;
  // The table offset travels in the run, while the approximation setup of these chains has offset
  // 0. A lut_off of 256 gives offset_en true and offset 256; a lut_off of 0 leaves the offset
  // switched off.
  run.offset_en = lut_off != 0;
  run.offset = static_cast<uint16_t>(lut_off);  // the field holds the low 16 bits
  return run;
}

void LowerRegularMatMul(Lowering& l, const ActRegular& a,
                        const ActRegular::ActRegularMatMulImpl& r) {
  // In this chain the bias setup serves only the int32 to fp32 conversion: enabled, at offset 0
  // and without ch_half. Input that needs no conversion gets no bias setup at all.
  if (r.int32_to_fp32_en) AppendBiasAddBf16(l, a.param_buf, 1, true, 0, false);
  // Evaluated once and used both for appending the setup and for the run's approximation_enable,
  // so the two cannot disagree.
  const bool approximating = Approximating(r);
  if (approximating)
    AppendApproximation(l, a.param_buf, 0, r.act_type, r.lut_scale, r.lut_zp, a.loc);

  MatMulRunPipelineBf16 run =
      NewMatMulRun(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off, r.lut_off);
  run.input0 = a.input_buf;
  run.input1 = D_ZERO_BUFFER;
  run.w_buf = W_ZERO_BUFFER;
  run.b = static_cast<int32_t>(r.b);
  run.i0H = a.height;
  run.i0W = a.width;
  run.i0s = static_cast<int32_t>(r.input_stride);
  run.exp_enable = r.exp_en;
  run.inverse_mul_enable = r.inverse_en;
  run.sqrt_enable = r.sqrt_en;
  run.flip_sign0 = r.flip_sign;
  run.datamem_selector = 0;
  run.approximation_enable = approximating;
  run.pattern_bit0 = true;
  l.Append(run);
}

// Data-memory selector: 2 multiplies the inputs; otherwise 0 without a residual input, 1 adds
// it before the activation, 3 after.
int32_t MatMulDatamemSelector(const ActResidual::ActResidualMatMulImpl& r, DBuf residual) {
  // The order of the tests matters: multiplication wins over the other two, so add_before_act is
  // ignored when mul_enable is set. Without it, a residual buffer with id 0 counts as no residual,
  // and one with id 5 and add_before_act false gives 3.
  if (r.mul_enable) return 2;
  if (residual.id == 0) return 0;
  return r.add_before_act ? 1 : 3;
}

void LowerResidualMatMul(Lowering& l, const ActResidual& a, const ResidualInputs& in,
                         const ActResidual::ActResidualMatMulImpl& act_impl) {
  CHECK(!act_impl.int32_to_fp32_en) << "Not implemented yet";
  // As in the regular chain, this one value decides both the setup and the run's
  // approximation_enable.
  const bool approximating = Approximating(act_impl);
  if (approximating) {
    AppendApproximation(l, a.param_buf, 0, act_impl.act_type, act_impl.lut_scale, act_impl.lut_zp,
                        a.loc);
  }

  MatMulRunPipelineBf16 run =
      NewMatMulRun(l, a.dest, a.duplicates, a.loc, a.out_stride, a.osub_off, act_impl.lut_off);
  run.input0 = in.acc;
  run.input1 = in.residual;
  run.w_buf = in.weight;
  run.b = static_cast<int32_t>(act_impl.b);
  run.i0H = a.i0h;
  run.i0W = a.i0w;
  run.i0s = act_impl.i0s;
  run.mul_enable = act_impl.mul_enable;
  run.exp_enable = act_impl.exp_en;
  run.inverse_mul_enable = act_impl.inverse_en;
  run.sqrt_enable = act_impl.sqrt_en;
  // bcast_type: bit 0 broadcasts the columns of input 0, bit 1 its rows, bits 2 and 3 the
  // same for input 1.
  run.i0_bc_r = (act_impl.bcast_type >> 1) & 1;
  // For example, bcast_type 6 (binary 0110) sets i0_bc_r and i1_bc_c and leaves i0_bc_c and
  // i1_bc_r at 0.
  run.i0_bc_c = act_impl.bcast_type & 1;
  run.i1_bc_r = (act_impl.bcast_type >> 3) & 1;
  run.i1_bc_c = (act_impl.bcast_type >> 2) & 1;
  run.flip_sign0 = act_impl.flip_sign0;
  run.flip_sign1 = act_impl.flip_sign1;
  run.datamem_selector = MatMulDatamemSelector(act_impl, in.residual);
  run.approximation_enable = approximating;
  // Tells the run where its first input is: true for accumulator memory, false for weight memory.
  // Regular activations set it to true.
  run.pattern_bit0 = in.from_acc;
  run.residual_offset = act_impl.res_offset;
  run.res_input_sub_tile_offset = act_impl.res_input_sub_tile_offset;
  l.Append(run);
}

// --- dispatch by record -------------------------------------------------------------------

struct RegularRecords {
  // The visitor holds references only and is built as a temporary for one std::visit call; it must
  // not outlive the activation it was made from.
  Lowering& l;
  const ActRegular& a;

  // std::visit needs a matching overload for each alternative of the record variant, so a new
  // record type fails to compile until it is handled here. The first two overloads share a
  // function name, and the record's type picks the generation.
  void operator()(const ActRegular::ActRegularImpl& r) const { LowerRegularInt8(l, a, r); }
  void operator()(const ActRegular::ActRegularOrvik1Impl& r) const { LowerRegularInt8(l, a, r); }
  void operator()(const ActRegular::ActRegularBf16Impl& r) const { LowerRegularBf16(l, a, r); }
  void operator()(const ActRegular::ActRegularMatMulImpl& r) const { LowerRegularMatMul(l, a, r); }
};

// Serves both residual kinds. An ActResidualNoAcc binds to `a` through its base, whose inherited
// input buffers are not the ones to read, so the lowerings must take their inputs from `in` and
// only sizes, destination and parameters from `a`.
struct ResidualRecords {
  Lowering& l;
  const ActResidual& a;
  const ResidualInputs& in;

  void operator()(const ActResidual::ActResidualImpl& r) const { LowerResidualInt8(l, a, in, r); }
  void operator()(const ActResidual::ActResidualOrvik1Impl& r) const {
    LowerResidualInt8(l, a, in, r);
  }
  void operator()(const ActResidual::ActResidualBf16Impl& r) const {
    LowerResidualBf16(l, a, in, r);
  }
  void operator()(const ActResidual::ActResidualMatMulImpl& r) const {
    LowerResidualMatMul(l, a, in, r);
  }
};

}  // namespace

void LowerActivation(Lowering& l, const ActRegular& act) {
  std::visit(RegularRecords{l, act}, act.impl);
}

void LowerActivation(Lowering& l, const ActResidual& act) {
  // The first input is in accumulator memory, so the weight role gets the zero buffer and from_acc
  // keeps its default of true.
  const ResidualInputs in{.acc = act.i0_buf, .weight = W_ZERO_BUFFER, .residual = act.i1_buf};
  std::visit(ResidualRecords{l, act, in}, act.impl);
}

// Reads its own trailing buffers, never the inherited ones.
void LowerActivation(Lowering& l, const ActResidualNoAcc& act) {
  const ResidualInputs in{
      .acc = ZERO_BUFFER, .weight = act.i0_buf, .residual = act.i1_buf, .from_acc = false};
  // `act.impl` picks the same residual lowerings as above; only the roles in `in` differ.
  std::visit(ResidualRecords{l, act, in}, act.impl);
}

}  // namespace nyra::compile::lower_internal
