// The activation chains of every implementation record: chain order, the setup fields, the
// pipeline run and the failures.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/check_failure.h"
#include "support/lower_test_util.h"
#include "virtual/instruction_printer.h"

namespace nyra::compile::lower_test {
namespace {

using Generic = ActRegular::ActRegularImpl;
using Orvik1 = ActRegular::ActRegularOrvik1Impl;
using Bf16 = ActRegular::ActRegularBf16Impl;
using MatMulR = ActRegular::ActRegularMatMulImpl;
using ResGeneric = ActResidual::ActResidualImpl;
using ResOrvik1 = ActResidual::ActResidualOrvik1Impl;
using ResBf16 = ActResidual::ActResidualBf16Impl;
using ResMatMul = ActResidual::ActResidualMatMulImpl;
using ActG = ActivationSetup::ActivationSetupImpl;
using ActO = ActivationSetup::ActivationSetupOrvik1Impl;
using ReqG = RequantizeSetup::RequantizeSetupImpl;
using ReqO = RequantizeSetup::RequantizeSetupOrvik1Impl;

// The buffers used as inputs and destination have different ids, so a lowering step that copies
// the wrong one shows up in the comparison even where the kinds agree.
constexpr WBuf kParam{5};
constexpr ABuf kAcc{6};
constexpr DBuf kRes{7};
constexpr WBuf kWeightIn{8};
constexpr DBuf kDest{9};

// Builds an activation with one accumulator input around the given record. Height, width, stride
// and sub-tile offset all differ, so swapped fields are noticed; the record alone decides which
// chain comes out.
ActRegular Regular(ActRegular::Impl impl, int32_t batch_index = 0) {
  ActRegular a;
  a.dest = kDest;
  a.param_buf = kParam;
  a.input_buf = kAcc;
  a.height = 4;
  a.width = 6;
  a.loc = Loc("act");
  a.batch_index = batch_index;
  a.out_stride = 12;
  a.osub_off = 30;
  a.duplicates = {DBuf{10}};
  a.impl = impl;
  return a;
}

// The counterpart with two inputs: the accumulator as input 0 and a data buffer as input 1. Tests
// adjust fields of the returned copy when they need another destination or no residual.
ActResidual Residual(ActResidual::Impl impl, int32_t batch_index = 0) {
  ActResidual a;
  a.dest = kDest;
  a.param_buf = kParam;
  a.i0_buf = kAcc;
  a.i1_buf = kRes;
  a.i0h = 4;
  a.i0w = 6;
  a.loc = Loc("res");
  a.batch_index = batch_index;
  a.out_stride = 12;
  a.osub_off = 30;
  a.duplicates = {DBuf{10}};
  a.impl = impl;
  return a;
}

// Inherited inputs set to decoys: only the trailing buffers may be read.
ActResidualNoAcc NoAcc(ActResidual::Impl impl) {
  ActResidualNoAcc a;
  // Copies the common part into the base. The type's own i0_buf and i1_buf hide the inherited
  // pair, so the decoys have to be written through the base reference and the real inputs by plain
  // name.
  static_cast<ActResidual&>(a) = Residual(impl);
  static_cast<ActResidual&>(a).i0_buf = ABuf{66};
  static_cast<ActResidual&>(a).i1_buf = DBuf{77};
  a.i0_buf = kWeightIn;
  a.i1_buf = kRes;
  return a;
}

struct Chain {
  Lowered out;
  InstrId origin;
};

// Adds one activation to an otherwise empty program, lowers it and checks what holds for all
// records, so that the single tests need to look only at the fields of their chain.
template <typename A>
Chain LowerAct(const A& act) {
  VirtualProgram p;
  const InstrId origin = p.Add(act, kAct1);
  Lowered out = p.Lower();
  // Shared by every chain: consecutive new ids, no second id, the origin's batch and unit.
  for (std::size_t k = 0; k < out.program.size(); ++k) {
    // The new ids follow the origin's without gaps: with origin 1, a chain of seven gets 2 to 8 in
    // program order.
    EXPECT_EQ(out.order[k], InstrId{origin.value + 1 + static_cast<int64_t>(k)});
    // Each alternative of the instruction variant has its own id2 member, so the check has to
    // visit the instruction.
    std::visit([](const auto& i) { EXPECT_EQ(i.id2, InstrId{}); }, out.program[k]);
    EXPECT_EQ(GetBatchIndex(out.program[k]), act.batch_index);
    EXPECT_EQ(out.units.at(out.order[k]), kAct1);
  }
  // Together with the lookups above this shows that no unit entry is left over for the activation
  // that was replaced.
  EXPECT_EQ(out.units.size(), out.program.size());
  return {out, origin};
}

// Seven steps: the setups come before the pipeline run that uses them, with four requantize
// branches, numbered 0 to 3. The list is built on first use and shared.
const std::vector<std::size_t>& Int8Chain() {
  static const std::vector<std::size_t> kinds = {
      KindOf<BiasAddSetup>(),    KindOf<ActivationSetup>(), KindOf<RequantizeSetup>(),
      KindOf<RequantizeSetup>(), KindOf<RequantizeSetup>(), KindOf<RequantizeSetup>(),
      KindOf<RunPipeline>()};
  return kinds;
}

// The shorter chain of the Orvik1 records, with three requantize branches in place of four.
const std::vector<std::size_t>& Orvik1Chain() {
  static const std::vector<std::size_t> kinds = {
      KindOf<BiasAddSetup>(),    KindOf<ActivationSetup>(), KindOf<RequantizeSetup>(),
      KindOf<RequantizeSetup>(), KindOf<RequantizeSetup>(), KindOf<RunPipeline>()};
  return kinds;
}

// (enable, buffer id, offset) of a BiasAddSetup.
std::vector<int64_t> Bias(const BiasAddSetup& s) { return {s.enable, s.buf.id, s.off}; }
// (buffer id, branch, inZp, outZp, off) of a generic RequantizeSetup.
std::vector<int64_t> Req(const RequantizeSetup& s) {
  // std::get throws if the setup holds the other generation's parameters, so reading the fields
  // also checks which record was chosen.
  const ReqG& r = std::get<ReqG>(s.params);
  return {s.buf.id, r.branch, r.inZp, r.outZp, r.off};
}
// (buffer id, branch, enable, inZp, outZp, off) of a first-generation RequantizeSetup.
std::vector<int64_t> ReqOrvik1(const RequantizeSetup& s) {
  // Same check for the Orvik1 parameters, which carry an enable flag that the generic ones lack.
  const ReqO& r = std::get<ReqO>(s.params);
  return {s.buf.id, r.branch, r.enable, r.inZp, r.outZp, r.off};
}

// --- int8, current generations ------------------------------------------------------------

TEST(LowerActivationInt8, RegularChainFieldByField) {
  // Nearly all values are distinct, so a field taken from the wrong place changes the result. The
  // -1 for leaky_offset stands for an absent section.
  const Generic r{.activationType = 2,
                  .input0_zp = -3,
                  .output0_zp = 4,
                  .input1_zp = 5,
                  .output1_zp = 6,
                  .signed_output = true,
                  .bias_off = 4,
                  .act_off = 12,
                  .req0_off = 17,
                  .req1_off = 22,
                  .leaky_offset = -1};
  const Chain c = LowerAct(Regular(r));
  const Lowered& out = c.out;
  ASSERT_EQ(out.Kinds(), Int8Chain());
  // A bias offset that is not negative enables the step and is passed on unchanged: enable 1,
  // parameter buffer 5, offset 4.
  EXPECT_EQ(Bias(out.At<BiasAddSetup>(0)), (std::vector<int64_t>{1, 5, 4}));
  const ActivationSetup& act = out.At<ActivationSetup>(1);
  EXPECT_EQ(act.buf, kParam);
  EXPECT_EQ(std::get<ActG>(act.params).type, 2);
  EXPECT_EQ(std::get<ActG>(act.params).off, 12);
  EXPECT_EQ(Req(out.At<RequantizeSetup>(2)), (std::vector<int64_t>{5, 0, -3, 4, 17}));
  EXPECT_EQ(Req(out.At<RequantizeSetup>(3)), (std::vector<int64_t>{5, 1, 5, 6, 22}));
  // Branch 2 takes the zero points of branch 0 again, -3 and 4, and would take leaky_offset as its
  // offset. That is -1 here, so the offset becomes 0 while the buffer stays named.
  EXPECT_EQ(Req(out.At<RequantizeSetup>(4)), (std::vector<int64_t>{5, 2, -3, 4, 0}));
  // A single input has no third zero-point pair: the fourth branch names no buffer.
  EXPECT_EQ(Req(out.At<RequantizeSetup>(5)), (std::vector<int64_t>{0, 3, 0, 0, 0}));

  const RunPipeline& run = out.At<RunPipeline>(6);
  EXPECT_EQ(run.dest, kDest);
  EXPECT_EQ(run.input0, kAcc);
  // With one input, the second is the zero data buffer, and its height, width and offset are 0 as
  // well.
  EXPECT_EQ(run.input1, buffer::D_ZERO_BUFFER);
  EXPECT_EQ(run.pattern, 3);
  EXPECT_EQ((std::vector<int32_t>{run.i0H, run.i0W, run.i1H, run.i1W, run.i1_off}),
            (std::vector<int32_t>{4, 6, 0, 0, 0}));
  EXPECT_TRUE(run.signed_output);
  EXPECT_EQ(run.out_stride, 12);
  EXPECT_EQ(run.osub_off, 30);
  EXPECT_EQ(run.res_in_sub_off, 0);
  // The record's duplicates are BufferVariants, while the int8 pipeline stores plain data buffers,
  // so they are converted on the way.
  EXPECT_EQ(run.dup, std::vector<DBuf>{DBuf{10}});
  EXPECT_EQ(run.loc.tensor.id, "act");
  EXPECT_EQ(run.loc.pane, 2);
}

TEST(LowerActivationInt8, AbsentActivationSectionKeepsItsSetupAtOffsetZero) {
  // The generic setup has no enable flag, so an absent section can be seen only by its offset: -1
  // becomes 0, and the activation type is still carried.
  const Chain generic = LowerAct(Regular(Generic{.activationType = 1, .act_off = -1}));
  const ActivationSetup& g = generic.out.At<ActivationSetup>(1);
  EXPECT_EQ(std::get<ActG>(g.params).off, 0);
  EXPECT_EQ(std::get<ActG>(g.params).type, 1);
  EXPECT_EQ(Bias(generic.out.At<BiasAddSetup>(0)), (std::vector<int64_t>{1, 5, 0}));

  const Chain first = LowerAct(Regular(Orvik1{.activationType = 1, .act_off = -1}));
  const ActivationSetup& o = first.out.At<ActivationSetup>(1);
  // The Orvik1 setup does have a flag and clears it; the type is kept here too.
  EXPECT_EQ(std::get<ActO>(o.params).enable, 0);
  EXPECT_EQ(std::get<ActO>(o.params).off, 0);
  EXPECT_EQ(std::get<ActO>(o.params).type, 1);
}

TEST(LowerActivationInt8, ResidualChainFieldByField) {
  const ResGeneric r{.i1h = 5,
                     .i1w = 10,
                     .activationType = 3,
                     .i0zp = 1,
                     .o0zp = 2,
                     .i1zp = 3,
                     .o1zp = 4,
                     .i2zp = 5,
                     .o2zp = 6,
                     .i1_off = 40,
                     .signed_output = true,
                     .res_in_sub_off = 23,
                     .b0_off = -1,
                     .act0_off = 4,
                     .req0_off = 12,
                     .req1_off = 17,
                     .req2_off = 22,
                     .leaky_offset = 27};
  const Chain c = LowerAct(Residual(r));
  const Lowered& out = c.out;
  ASSERT_EQ(out.Kinds(), Int8Chain());
  // b0_off is -1, so the bias step is disabled with offset 0. It stays in the chain and still
  // names the parameter buffer.
  EXPECT_EQ(Bias(out.At<BiasAddSetup>(0)), (std::vector<int64_t>{0, 5, 0}));
  EXPECT_EQ(std::get<ActG>(out.At<ActivationSetup>(1).params).off, 4);
  EXPECT_EQ(Req(out.At<RequantizeSetup>(2)), (std::vector<int64_t>{5, 0, 1, 2, 12}));
  EXPECT_EQ(Req(out.At<RequantizeSetup>(3)), (std::vector<int64_t>{5, 1, 3, 4, 17}));
  // The branch number does not follow the order of the zero-point pairs. Branch 2 reuses the first
  // pair with leaky_offset 27, and the third pair (5, 6) goes to branch 3 with req2_off 22.
  EXPECT_EQ(Req(out.At<RequantizeSetup>(4)), (std::vector<int64_t>{5, 2, 1, 2, 27}));
  EXPECT_EQ(Req(out.At<RequantizeSetup>(5)), (std::vector<int64_t>{5, 3, 5, 6, 22}));

  const RunPipeline& run = out.At<RunPipeline>(6);
  EXPECT_EQ(run.dest, kDest);
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, kRes);
  // The record leaves pattern_sel at its default, which gives the add-after-activation pattern,
  // 15; with the flag set it would be 7.
  EXPECT_EQ(run.pattern, 15);
  EXPECT_EQ(
      (std::vector<int32_t>{run.i0H, run.i0W, run.i1H, run.i1W, run.i1_off, run.res_in_sub_off}),
      (std::vector<int32_t>{4, 6, 5, 10, 40, 23}));
  EXPECT_TRUE(run.signed_output);
  EXPECT_EQ(run.dup, std::vector<DBuf>{DBuf{10}});
  EXPECT_EQ(run.loc.tensor.id, "res");
}

TEST(LowerActivationInt8, NoAccResidualReadsItsOwnDataInputOnly) {
  const Chain c = LowerAct(NoAcc(ResGeneric{.pattern_sel = true}));
  ASSERT_EQ(c.out.Kinds(), Int8Chain());
  const RunPipeline& run = c.out.At<RunPipeline>(6);
  // There is no accumulator input, so input 0 is the zero buffer. Input 1 is the type's own buffer
  // 7 and not the inherited decoy 77.
  EXPECT_EQ(run.input0, buffer::ZERO_BUFFER);
  EXPECT_EQ(run.input1, kRes);
  EXPECT_EQ(run.pattern, 7);
}

// --- int8, first generation ---------------------------------------------------------------

TEST(LowerActivationOrvik1, RegularChainUsesEnableFlagsAndThreeBranches) {
  const Orvik1 r{.activationType = 2,
                 .input_zp = -7,
                 .output_zp = 8,
                 .signed_output = false,
                 .bias_off = -1,
                 .act_off = 4,
                 .req_off = 12,
                 .leaky_offset = 17};
  const Chain c = LowerAct(Regular(r));
  const Lowered& out = c.out;
  ASSERT_EQ(out.Kinds(), Orvik1Chain());
  // The negative bias_off switches the step off; its offset is reported as 0, not as -1.
  EXPECT_EQ(Bias(out.At<BiasAddSetup>(0)), (std::vector<int64_t>{0, 5, 0}));
  const ActivationSetup& act = out.At<ActivationSetup>(1);
  EXPECT_EQ(act.buf, kParam);
  EXPECT_EQ(std::get<ActO>(act.params).enable, 1);
  EXPECT_EQ(std::get<ActO>(act.params).type, 2);
  EXPECT_EQ(std::get<ActO>(act.params).off, 4);
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(2)), (std::vector<int64_t>{5, 0, 1, -7, 8, 12}));
  // One input needs no second zero-point pair, so branch 1 is disabled, names no buffer and has
  // zeros throughout. Branch 2 repeats the only pair, -7 and 8, with leaky_offset 17.
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(3)), (std::vector<int64_t>{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(4)), (std::vector<int64_t>{5, 2, 1, -7, 8, 17}));
  const RunPipeline& run = out.At<RunPipeline>(5);
  // The Orvik1 run has its own pattern numbers: 1 for a single input, where the generic chain uses
  // 3.
  EXPECT_EQ(run.pattern, 1);
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, buffer::D_ZERO_BUFFER);
  EXPECT_FALSE(run.signed_output);
}

TEST(LowerActivationOrvik1, ResidualChainFieldByField) {
  const ResOrvik1 r{.i1h = 2,
                    .i1w = 3,
                    .activationType = 1,
                    .i0zp = 1,
                    .o0zp = 2,
                    .i1zp = 3,
                    .o1zp = 4,
                    .i1_off = 9,
                    .signed_output = true,
                    .res_in_sub_off = 11,
                    .b0_off = 0,
                    .act0_off = 4,
                    .req0_off = -1,
                    .req1_off = 9,
                    .leaky_offset = -1};
  const Chain c = LowerAct(Residual(r));
  const Lowered& out = c.out;
  ASSERT_EQ(out.Kinds(), Orvik1Chain());
  // b0_off is 0, and that is a present section: the enable flag is 1. Absence is marked by a
  // negative offset, so a test for non-zero would go wrong here.
  EXPECT_EQ(Bias(out.At<BiasAddSetup>(0)), (std::vector<int64_t>{1, 5, 0}));
  // req0_off is -1, so branch 0 is disabled and its offset is 0, yet the buffer and the zero
  // points 1 and 2 are filled in all the same.
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(2)), (std::vector<int64_t>{5, 0, 0, 1, 2, 0}));
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(3)), (std::vector<int64_t>{5, 1, 1, 3, 4, 9}));
  // Branch 2 follows leaky_offset, also -1, and is disabled independently of branch 1, which stays
  // on.
  EXPECT_EQ(ReqOrvik1(out.At<RequantizeSetup>(4)), (std::vector<int64_t>{5, 2, 0, 1, 2, 0}));
  const RunPipeline& run = out.At<RunPipeline>(5);
  // In this generation 3 means the residual add after the activation; the generic regular chain
  // uses the same number for a single input, so a pattern has meaning only together with its
  // generation.
  EXPECT_EQ(run.pattern, 3);
  EXPECT_EQ((std::vector<int32_t>{run.i1H, run.i1W, run.i1_off, run.res_in_sub_off}),
            (std::vector<int32_t>{2, 3, 9, 11}));
  EXPECT_EQ(run.input1, kRes);
}

// pattern_sel (the residual add before the activation) picks the pipeline pattern.
struct PatternCase {
  const char* name;
  ActResidual::Impl impl;
  int32_t pattern;
};

class LowerActivationPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(LowerActivationPattern, FollowsAddBeforeActivation) {
  const Chain c = LowerAct(Residual(GetParam().impl));
  // back() on an empty vector is undefined, so the test stops first if nothing was produced. The
  // pipeline run is the last step of the chain.
  ASSERT_FALSE(c.out.program.empty());
  EXPECT_EQ(std::get<RunPipeline>(c.out.program.back()).pattern, GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Records, LowerActivationPattern,
    ::testing::Values(PatternCase{"GenericBefore", ResGeneric{.pattern_sel = true}, 7},
                      PatternCase{"GenericAfter", ResGeneric{.pattern_sel = false}, 15},
                      PatternCase{"Orvik1Before", ResOrvik1{.pattern_sel = true}, 2},
                      PatternCase{"Orvik1After", ResOrvik1{.pattern_sel = false}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The int8 pipeline holds its destination and duplicates as data buffers. Converting another kind
// throws from Lower; adding the activation to the program does not check it.
TEST(LowerActivationInt8, NonDataDestinationsThrowBadVariantAccess) {
  ActRegular to_weight = Regular(Generic{});
  to_weight.dest = WBuf{3};
  ActResidual dup_to_acc = Residual(ResOrvik1{});
  // One wrong entry after a valid one is enough to make the conversion throw.
  dup_to_acc.duplicates = {DBuf{10}, ABuf{11}};
  for (const InstructionVariant& act :
       {InstructionVariant(to_weight), InstructionVariant(dup_to_acc)}) {
    VirtualProgram p;
    // The list stores two record types as variants; visiting restores the concrete type that Add
    // is called with.
    std::visit([&](const auto& a) { p.Add(a); }, act);
    EXPECT_THROW(p.Lower(), std::bad_variant_access);
  }
}

// --- bf16 ---------------------------------------------------------------------------------

TEST(LowerActivationBf16, RegularChainWithApproximation) {
  const Bf16 r{.act_type = ActApproxBf16Type::GELU,
               .lut_scale = 0x3f80,
               .lut_zp = 0x4000,
               .bias_off = 2,
               .lut_off = 6,
               .ch_half = true,
               .ch_dconv = true,
               .int32_to_fp32_en = true};
  const Chain c = LowerAct(Regular(r));
  const Lowered& out = c.out;
  // The bf16 chain has no requantize steps. The approximation step is present here because
  // act_type names a function.
  ASSERT_EQ(out.Kinds(),
            (std::vector<std::size_t>{KindOf<BiasAddSetupBf16>(), KindOf<ApproximationSetup>(),
                                      KindOf<RunPipelineBf16>()}));
  const BiasAddSetupBf16& bias = out.At<BiasAddSetupBf16>(0);
  EXPECT_EQ(bias.enable, 1);
  EXPECT_TRUE(bias.int32_to_fp32_en);
  EXPECT_EQ(bias.buf, kParam);
  // The parameter buffer serves two steps at different offsets: the bias at 2 here and the lookup
  // table at 6 in the approximation setup below.
  EXPECT_EQ(bias.off, 2);
  EXPECT_TRUE(bias.ch_half);
  const ApproximationSetup& approx = out.At<ApproximationSetup>(1);
  EXPECT_EQ(approx.buf, kParam);
  EXPECT_EQ(approx.offset, 6);
  EXPECT_EQ(approx.enable, ActApproxBf16Type::GELU);
  EXPECT_FALSE(approx.offset_enable);
  EXPECT_EQ(approx.approx_offset, 0);
  EXPECT_EQ(approx.lut_scale, 0x3f80);
  EXPECT_EQ(approx.lut_zp, 0x4000);
  EXPECT_EQ(approx.loc.tensor.id, "act");

  const RunPipelineBf16& run = out.At<RunPipelineBf16>(2);
  // Unlike the int8 run, this one keeps its destination as a BufferVariant, so the kind is part of
  // the comparison.
  EXPECT_EQ(run.dest, BufferVariant{kDest});
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, buffer::D_ZERO_BUFFER);
  EXPECT_EQ(run.aux_buf, 0);
  // The regular bf16 record sets no input stride, and i0s comes out as 4, the value of the height,
  // while output_stride is the activation's out_stride, 12.
  EXPECT_EQ((std::vector<int32_t>{run.i0H, run.i0W, run.i1W, run.output_stride, run.i0s, run.i1s}),
            (std::vector<int32_t>{4, 6, 0, 12, 4, 0}));
  EXPECT_TRUE(run.ch_half);
  EXPECT_TRUE(run.ch_sel_dconv);
  EXPECT_FALSE(run.aux_flag0 || run.aux_flag1);
  // Selector 0 goes with the missing second input; the residual cases below give 1 or 3.
  EXPECT_EQ(run.datamem_selector, 0);
  EXPECT_TRUE(run.approximation_enable);
  EXPECT_TRUE(run.pattern_bit0);
  EXPECT_EQ(run.residual_offset, 0);
  EXPECT_EQ(run.output_sub_tile_offset, 30);
  EXPECT_EQ(run.res_input_sub_tile_offset, 0);
  EXPECT_FALSE(run.mul_enable || run.broad_cast_acc_mem || run.broad_cast_data_mem ||
               run.exp_enable || run.inverse_mul_enable || run.sqrt_enable || run.offset_en);
  EXPECT_EQ(run.offset, 0);
  EXPECT_EQ(run.dup, std::vector<BufferVariant>{DBuf{10}});
  EXPECT_EQ(run.loc.tensor.id, "act");
}

TEST(LowerActivationBf16, NoApproximationGivesTwoInstructions) {
  // The type decides, not the offset: lut_off is 6, but without an approximation type the setup is
  // left out and the run moves up to index 1.
  const Chain c = LowerAct(Regular(Bf16{.bias_off = -1, .lut_off = 6}));
  ASSERT_EQ(c.out.Kinds(),
            (std::vector<std::size_t>{KindOf<BiasAddSetupBf16>(), KindOf<RunPipelineBf16>()}));
  // The bias step is disabled by the negative offset but remains in the chain, so the run still
  // has a setup before it.
  EXPECT_EQ(c.out.At<BiasAddSetupBf16>(0).enable, 0);
  EXPECT_EQ(c.out.At<BiasAddSetupBf16>(0).off, 0);
  EXPECT_FALSE(c.out.At<RunPipelineBf16>(1).approximation_enable);
}

TEST(LowerActivationBf16, ResidualChainFieldByField) {
  const ResBf16 r{.i1w = 10,
                  .i0s = 7,
                  .i1s = 9,
                  .aux1 = 40,
                  .res_in_sub_off = 23,
                  .aux2 = true,
                  .act_type = ActApproxBf16Type::SiLU,
                  .bias_off = 0,
                  .lut_off = 3};
  // Batch index 1, so the helper's batch check runs with a value other than the default.
  const Chain c = LowerAct(Residual(r, 1));
  ASSERT_EQ(c.out.program.size(), 3u);
  const RunPipelineBf16& run = c.out.At<RunPipelineBf16>(2);
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, kRes);
  EXPECT_EQ(run.aux_buf, 0);
  // i0s is 7 as set in the record, not the height as in the regular chain. The record's aux1, 40,
  // arrives as residual_offset.
  EXPECT_EQ((std::vector<int32_t>{run.i0H, run.i0W, run.i1W, run.i0s, run.i1s, run.residual_offset,
                                  run.res_input_sub_tile_offset}),
            (std::vector<int32_t>{4, 6, 10, 7, 9, 40, 23}));
  EXPECT_EQ(run.datamem_selector, 1);
  EXPECT_TRUE(run.approximation_enable);
  EXPECT_TRUE(run.pattern_bit0);
  EXPECT_EQ(run.output_sub_tile_offset, 30);
}

// The batch index marks every tile after the first batch element; aux2 (add before the
// activation) picks data-memory selector 1, else 3.
struct Bf16ResidualCase {
  const char* name;
  int32_t batch_index;
  bool add_before_act;
  bool not_first_batch;
  int32_t datamem_selector;
};

// Runs one residual record for several batch indices and add orders; the remaining fields keep
// their defaults.
class LowerActivationBf16Residual : public ::testing::TestWithParam<Bf16ResidualCase> {};

TEST_P(LowerActivationBf16Residual, BatchAndSelector) {
  const Bf16ResidualCase& k = GetParam();
  const Chain c = LowerAct(Residual(ResBf16{.aux2 = k.add_before_act}, k.batch_index));
  const RunPipelineBf16& run = std::get<RunPipelineBf16>(c.out.program.back());
  EXPECT_EQ(run.aux_flag0, k.not_first_batch);
  // The second flag stays false in all three cases; the batch index affects just the first.
  EXPECT_FALSE(run.aux_flag1);
  EXPECT_EQ(run.datamem_selector, k.datamem_selector);
}

// Batch 2 is there beside batch 1 to show that the flag tests for a non-zero index. It is combined
// with the add after the activation, so flag and selector are seen to vary independently.
INSTANTIATE_TEST_SUITE_P(Cases, LowerActivationBf16Residual,
                         ::testing::Values(Bf16ResidualCase{"Batch0After", 0, false, false, 3},
                                           Bf16ResidualCase{"Batch1Before", 1, true, true, 1},
                                           Bf16ResidualCase{"Batch2After", 2, false, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LowerActivationBf16, NoAccResidualReadsWeightMemory) {
  const Chain c = LowerAct(NoAcc(ResBf16{}));
  const RunPipelineBf16& run = std::get<RunPipelineBf16>(c.out.program.back());
  EXPECT_EQ(run.input0, buffer::ZERO_BUFFER);
  EXPECT_EQ(run.input1, kRes);
  // The weight input travels as a bare id, 8, because aux_buf is an integer. In the accumulator
  // forms above it is 0, so a weight buffer with id 0 could not be told from none.
  EXPECT_EQ(run.aux_buf, kWeightIn.id);
}

// --- matrix multiply ----------------------------------------------------------------------

struct MatMulLengthCase {
  const char* name;
  InstructionVariant act;
  std::vector<std::size_t> kinds;
};

class LowerActivationMatMulLength : public ::testing::TestWithParam<MatMulLengthCase> {};

TEST_P(LowerActivationMatMulLength, ChainFollowsTheRecord) {
  VirtualProgram p;
  std::visit([&](const auto& a) { p.Add(a); }, GetParam().act);
  EXPECT_EQ(p.Lower().Kinds(), GetParam().kinds);
}

// The run is in each chain and the steps before it depend on the record. The conversion to fp32
// adds the bias step. An approximation type such as GELU, or one of the exp, sqrt and inverse
// flags, adds the approximation step. ToFp32Gelu has both, bias first.
INSTANTIATE_TEST_SUITE_P(
    Records, LowerActivationMatMulLength,
    ::testing::Values(
        MatMulLengthCase{"Plain", Regular(MatMulR{}), {KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{"Exp",
                         Regular(MatMulR{.exp_en = true}),
                         {KindOf<ApproximationSetup>(), KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{"ToFp32",
                         Regular(MatMulR{.int32_to_fp32_en = true}),
                         {KindOf<BiasAddSetupBf16>(), KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{
            "ToFp32Gelu",
            Regular(MatMulR{.act_type = ActApproxBf16Type::GELU, .int32_to_fp32_en = true}),
            {KindOf<BiasAddSetupBf16>(), KindOf<ApproximationSetup>(),
             KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{"ResidualPlain", Residual(ResMatMul{}), {KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{"ResidualSqrt",
                         Residual(ResMatMul{.sqrt_en = true}),
                         {KindOf<ApproximationSetup>(), KindOf<MatMulRunPipelineBf16>()}},
        MatMulLengthCase{"NoAccInverse",
                         NoAcc(ResMatMul{.inverse_en = true}),
                         {KindOf<ApproximationSetup>(), KindOf<MatMulRunPipelineBf16>()}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets all the optional steps at once, which gives the full chain of three, and follows each
// record field to its place in the setups or the run.
TEST(LowerActivationMatMul, RegularChainFieldByField) {
  const MatMulR r{.act_type = ActApproxBf16Type::Sigmoid,
                  .lut_scale = 0x3f00,
                  .lut_zp = 0x10,
                  .lut_off = 0x12345,
                  .exp_en = true,
                  .inverse_en = true,
                  .sqrt_en = false,
                  .flip_sign = true,
                  .int32_to_fp32_en = true,
                  .input_stride = 48,
                  .b = 3};
  const Chain c = LowerAct(Regular(r));
  const Lowered& out = c.out;
  ASSERT_EQ(out.program.size(), 3u);
  const BiasAddSetupBf16& bias = out.At<BiasAddSetupBf16>(0);
  EXPECT_EQ(bias.enable, 1);
  EXPECT_TRUE(bias.int32_to_fp32_en);
  EXPECT_EQ(bias.buf, kParam);
  // The bias step is here for the int32 to fp32 conversion, so it is enabled with offset 0.
  EXPECT_EQ(bias.off, 0);
  EXPECT_FALSE(bias.ch_half);
  const ApproximationSetup& approx = out.At<ApproximationSetup>(1);
  // The table offset is not given to this setup; it goes to the run as offset, checked below.
  EXPECT_EQ(approx.offset, 0);
  EXPECT_EQ(approx.enable, ActApproxBf16Type::Sigmoid);
  EXPECT_EQ(approx.lut_scale, 0x3f00);
  EXPECT_EQ(approx.lut_zp, 0x10);
  EXPECT_EQ(approx.loc.tensor.id, "act");

  const MatMulRunPipelineBf16& run = out.At<MatMulRunPipelineBf16>(2);
  EXPECT_EQ(run.dest, BufferVariant{kDest});
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, buffer::D_ZERO_BUFFER);
  // A regular activation has no weight-memory input, so this is the zero weight buffer. The field
  // is a typed buffer, not a bare id as in the bf16 run.
  EXPECT_EQ(run.w_buf, buffer::W_ZERO_BUFFER);
  // The stride comes from the record's input_stride, 48, and not from the height as in the bf16
  // regular chain.
  EXPECT_EQ((std::vector<int32_t>{run.b, run.i0H, run.i0W, run.output_stride, run.i0s}),
            (std::vector<int32_t>{3, 4, 6, 12, 48}));
  EXPECT_FALSE(run.mul_enable);
  EXPECT_TRUE(run.exp_enable);
  EXPECT_TRUE(run.inverse_mul_enable);
  EXPECT_FALSE(run.sqrt_enable);
  // With a single input there is nothing to broadcast, so the four flags are clear.
  EXPECT_FALSE(run.i0_bc_r || run.i0_bc_c || run.i1_bc_r || run.i1_bc_c);
  // The record's one flip_sign belongs to input 0; the flag of input 1 stays false.
  EXPECT_TRUE(run.flip_sign0);
  EXPECT_FALSE(run.flip_sign1);
  EXPECT_TRUE(run.offset_en);
  // The low 16 bits of lut_off remain: 0x12345 becomes 0x2345. The non-zero offset also turns on
  // offset_en, which is false in the residual case with lut_off 0.
  EXPECT_EQ(run.offset, 0x2345);
  EXPECT_EQ(run.datamem_selector, 0);
  EXPECT_TRUE(run.approximation_enable);
  EXPECT_TRUE(run.pattern_bit0);
  EXPECT_EQ(run.residual_offset, 0);
  EXPECT_EQ(run.output_sub_tile_offset, 30);
  EXPECT_EQ(run.res_input_sub_tile_offset, 0);
  EXPECT_EQ(run.dup, std::vector<BufferVariant>{DBuf{10}});
  EXPECT_EQ(run.loc.tensor.id, "act");
}

TEST(LowerActivationMatMul, ResidualChainFieldByField) {
  const ResMatMul r{.act_type = ActApproxBf16Type::None,
                    .i0s = 16,
                    .lut_off = 0,
                    .flip_sign0 = false,
                    .flip_sign1 = true,
                    .res_offset = 40,
                    .res_input_sub_tile_offset = 23,
                    .b = 2,
                    .bcast_type = 0b0110};
  const Chain c = LowerAct(Residual(r));
  // No conversion, no approximation type and no exp, inverse or sqrt flag, so the run stands alone
  // and is found at index 0.
  ASSERT_EQ(c.out.Kinds(), std::vector<std::size_t>{KindOf<MatMulRunPipelineBf16>()});
  const MatMulRunPipelineBf16& run = c.out.At<MatMulRunPipelineBf16>(0);
  EXPECT_EQ(run.input0, kAcc);
  EXPECT_EQ(run.input1, kRes);
  EXPECT_EQ(run.w_buf, buffer::W_ZERO_BUFFER);
  EXPECT_EQ(
      (std::vector<int32_t>{run.b, run.i0s, run.residual_offset, run.res_input_sub_tile_offset}),
      (std::vector<int32_t>{2, 16, 40, 23}));
  // bcast_type 0b0110: bit 1 (rows of input 0) and bit 2 (columns of input 1).
  EXPECT_EQ((std::vector<bool>{run.i0_bc_r, run.i0_bc_c, run.i1_bc_r, run.i1_bc_c}),
            (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(run.flip_sign0);
  EXPECT_TRUE(run.flip_sign1);
  EXPECT_FALSE(run.offset_en);
  EXPECT_FALSE(run.approximation_enable);
  EXPECT_TRUE(run.pattern_bit0);
  // A residual input is present, there is no multiplication and the add comes after the
  // activation, which together select 3.
  EXPECT_EQ(run.datamem_selector, 3);
}

TEST(LowerActivationMatMul, NoAccResidualReadsWeightMemoryWithoutPatternBit) {
  const Chain c = LowerAct(NoAcc(ResMatMul{.bcast_type = 0b1001}));
  const MatMulRunPipelineBf16& run = std::get<MatMulRunPipelineBf16>(c.out.program.back());
  EXPECT_EQ(run.input0, buffer::ZERO_BUFFER);
  EXPECT_EQ(run.input1, kRes);
  // The weight input is passed as a buffer in w_buf, while input 0 becomes the zero buffer.
  EXPECT_EQ(run.w_buf, kWeightIn);
  // The pattern bit is false here although the accumulator residual above has it set; it tells the
  // two forms apart.
  EXPECT_FALSE(run.pattern_bit0);
  // The mask is the complement of the one used above, and so are the flags. Between them the two
  // tests see each of the four broadcast flags both set and clear.
  EXPECT_EQ((std::vector<bool>{run.i0_bc_r, run.i0_bc_c, run.i1_bc_r, run.i1_bc_c}),
            (std::vector<bool>{false, true, true, false}));
}

// mul_enable selects 2 whatever the residual input and the add order.
struct SelectorCase {
  const char* name;
  bool mul_enable;
  bool add_before_act;
  DBuf residual;
  int32_t selector;
};

class LowerActivationMatMulSelector : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(LowerActivationMatMulSelector, DataMemorySelector) {
  const SelectorCase& k = GetParam();
  ActResidual a =
      Residual(ResMatMul{.add_before_act = k.add_before_act, .mul_enable = k.mul_enable});
  // Replaced after building, because the helper always fills in kRes.
  a.i1_buf = k.residual;
  const Chain c = LowerAct(a);
  const MatMulRunPipelineBf16& run = std::get<MatMulRunPipelineBf16>(c.out.program.back());
  EXPECT_EQ(run.datamem_selector, k.selector);
  EXPECT_EQ(run.mul_enable, k.mul_enable);
}

// The three Mul rows give 2 under different add orders and residuals. Without multiplication a
// zero residual gives 0 even though add_before_act is set; with a residual the add order picks 1
// for before and 3 for after.
INSTANTIATE_TEST_SUITE_P(Cases, LowerActivationMatMulSelector,
                         ::testing::Values(SelectorCase{"Mul", true, false, kRes, 2},
                                           SelectorCase{"MulBefore", true, true, kRes, 2},
                                           SelectorCase{"MulNoResidual", true, true, DBuf{0}, 2},
                                           SelectorCase{"NoResidual", false, true, DBuf{0}, 0},
                                           SelectorCase{"Before", false, true, kRes, 1},
                                           SelectorCase{"After", false, false, kRes, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The regular matrix record accepts the conversion flag and adds a bias step for it, but both
// residual forms stop at a check. A caller has to keep the flag off for residuals.
TEST(LowerActivationMatMulDeathTest, ResidualToFp32IsNotImplemented) {
  EXPECT_CHECK_FAILURE(LowerAct(Residual(ResMatMul{.int32_to_fp32_en = true})),
                       "Check failed: !act_impl.int32_to_fp32_en Not implemented yet");
  EXPECT_CHECK_FAILURE(LowerAct(NoAcc(ResMatMul{.int32_to_fp32_en = true})),
                       "Check failed: !act_impl.int32_to_fp32_en Not implemented yet");
}

TEST(ConvertVariantVector, KeepsOrderAndRejectsOtherKinds) {
  // The input is deliberately not in ascending order: 3 before 1 must come back as 3 before 1.
  EXPECT_EQ((ConvertVariantVector<DBuf>(std::vector<BufferVariant>{DBuf{3}, DBuf{1}})),
            (std::vector<DBuf>{DBuf{3}, DBuf{1}}));
  EXPECT_TRUE(ConvertVariantVector<DBuf>(std::vector<BufferVariant>{}).empty());
  // The conversion is all or nothing: the valid first element does not help, as the WBuf after it
  // makes the whole call throw.
  EXPECT_THROW(ConvertVariantVector<DBuf>(std::vector<BufferVariant>{DBuf{3}, WBuf{1}}),
               std::bad_variant_access);
}

}  // namespace
}  // namespace nyra::compile::lower_test
