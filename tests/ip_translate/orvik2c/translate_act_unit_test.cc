// Translation of the activation-unit instructions: table addresses of the setups, output
// address lists of the runs, the bf16 pattern selector and multiplier rule, memory types,
// locations, and the fatal and throwing cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ip_translate/orvik2c/translator_axo.h"
#include "support/check_failure.h"
#include "translator_test_util.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
using testing::Key;
using testing::Make;
using testing::Program;
using testing::RecordsOf;
using testing::RecordText;
using testing::TestArch;
using testing::TrueCount;
using testing::U;

// The handle type picks the memory: the golden records show a DBuf destination as data memory (0)
// and a WBuf one as weight memory (1), while an ABuf names the accumulator. Ids start at 1 because
// id 0 is how the tests below spell an unset buffer.
const buffer::DBuf kOut{1};
const buffer::DBuf kIn{2};
const buffer::DBuf kCopy{3};
const buffer::ABuf kAcc{4};
const buffer::WBuf kTable{5};
const buffer::WBuf kTable2{6};
// The same unit in two vocabularies: kAct0 is where instructions are added on the compiler side,
// kIpAct0 is the key under which the translated records are found.
const Unit kAct0 = U(Module::ACTIVATION, 0);
const axo::Unit kIpAct0{axo::Mod::Act, 0};

// Waits for the convolution's accumulator and signals the store.
sync::SyncFlags ActFlags() {
  sync::SyncFlags f;
  // The key takes the memory, then the unit that owns the flags, then its peer. The direction
  // comes from the map: the golden text prints this wait as Convolution to Act and the signal
  // below as Act to StoreTile.
  f.decs[Key(Mem(Mem::AccMem, 0), kAct0, U(Module::CONVOLUTION, 0))] = true;
  f.incs[Key(Mem(Mem::DataMem, 1), kAct0, U(Module::STORE_TILE, 0))] = true;
  return f;
}

// A location the compiler gave the instruction; its id tells own copies from tagged ones.
debug::Location Own(int64_t instr_id) {
  debug::Location loc;
  loc.instr_id = instr_id;
  // A non-zero pane marks the location as the compiler's. It survives when the translator replaces
  // the id with the instruction's own, so a tagged copy can be told from a default location.
  loc.pane = 4;
  return loc;
}

// Base of all the tests here. A test adds instructions to p_, calls Translate() and looks at the
// records filed under the IP unit. gtest builds a new fixture for each test, so instructions and
// changes to arch_ do not leak between tests.
class ActUnitTest : public ::testing::Test {
 protected:
  // Buffers sit 100 apart and the tests use offsets far below that, so an address in a record
  // reads as buffer plus offset: 503 is kTable + 3, 305 is kCopy + 5. Keep offsets under 100 or
  // this reading becomes ambiguous.
  ActUnitTest() {
    p_.Place(kOut, 100);
    p_.Place(kIn, 200);
    p_.Place(kCopy, 300);
    p_.Place(kAcc, 400);
    p_.Place(kTable, 500);
    p_.Place(kTable2, 600);
  }
  // Translation runs in the constructor, so this call is where exceptions and check failures
  // surface. It reads arch_ and p_ as they are at the call; later edits need another call.
  TranslatorAxo Translate() const { return TranslatorAxo(arch_, p_.code, p_.buffers, p_.units); }

  // The seven setups (ids 1 to 7), then the eight runs (ids 8 to 15).
  void AddEveryKind() {
    // The order of the Add calls is part of the contract: it fixes the instruction ids, the line
    // order of the golden text and the index into the location table. Append new kinds at the end
    // of their group and update both expectations.
    p_.Add(Make<instr::BiasAddSetup>([](auto& s) {
             s.enable = 1;
             s.buf = kTable;
             s.off = 3;
           }),
           kAct0, ActFlags());
    p_.Add(Make<instr::ActivationSetup>([](auto& s) {
             s.buf = kTable;
             // The activation type comes first and the table offset second, giving type 4 and
             // address 500 + 8 = 508.
             s.params = instr::ActivationSetup::ActivationSetupImpl{4, 8};
           }),
           kAct0);
    p_.Add(Make<instr::RequantizeSetup>([](auto& s) {
             s.buf = kTable2;
             // The offset is the last member: 600 + 1 = 601. The first three become the slot and
             // the input and output zero points, and -3 has to keep its sign.
             s.params = instr::RequantizeSetup::RequantizeSetupImpl{2, -3, 7, 1};
           }),
           kAct0);
    p_.Add(Make<instr::ScaleSetup>([](auto& s) {
             s.buf = kTable2;
             s.dim_sel = 1;
             s.dim_start = 2;
             s.dim_size = 3;
             // dim_off goes into the record as a signed value of its own and does not move the
             // table address, which is 600 + offset 5 = 605.
             s.dim_off = -4;
             s.offset = 5;
           }),
           kAct0);
    p_.Add(Make<instr::BiasAddSetupBf16>([](auto& s) {
             s.enable = 0;
             // Shows up as scale_enable=1 in the record. It is set while enable is 0, so the two
             // flags cannot be swapped unnoticed.
             s.int32_to_fp32_en = true;
             s.buf = kTable;
             s.off = 9;
             s.ch_half = true;
           }),
           kAct0);
    p_.Add(Make<instr::ApproximationSetup>([](auto& s) {
             s.buf = kTable2;
             s.offset = 10;
             s.enable = ir::ActApproxBf16Type::HardSwish;
             s.offset_enable = true;
             // Set to a value unlike offset so that a mix-up shows: the address must be 600 + 10 =
             // 610, not 699. The record has no field for this value, nor for the two enables above
             // it.
             s.approx_offset = 99;
             s.lut_scale = 16256;
             s.lut_zp = 12;
             s.loc = Own(906);
           }),
           kAct0);
    p_.Add(Make<instr::ConversionSetup>([](auto& s) {
             // This setup has no offset member, so its address is the bare table address, 500.
             s.param = kTable;
             s.ch_half = true;
             s.loc = Own(907);
           }),
           kAct0);

    p_.Add(Make<instr::RunPipeline>([](auto& r) {
             r.dest = kOut;
             r.input0 = kAcc;
             r.input1 = kIn;
             r.pattern = 7;
             r.i0H = 4;
             r.i0W = 5;
             // The record carries no height for the second input, so this 9 must not appear in the
             // golden text.
             r.i1H = 9;
             r.i1W = 6;
             // Adds up with res_in_sub_off for the second input: 200 + 2 + 1 = 203.
             r.i1_off = 2;
             r.loc = Own(908);
             r.signed_output = true;
             r.out_stride = 8;
             // Applies to the destination and to the duplicate alike: 100 + 5 and 300 + 5 give the
             // list [105, 305].
             r.osub_off = 5;
             r.res_in_sub_off = 1;
             r.dup = {kCopy};
           }),
           kAct0, ActFlags());
    p_.Add(Make<instr::RunScale>([](auto& r) {
             r.dest = kOut;
             r.input = kIn;
             r.oH = 8;
             r.oW = 10;
             r.in_stride = 5;
             r.loc = Own(909);
             r.signed_input = true;
             // Duplicates are further entries in output_addr, after the main destination. The
             // record's dup_out flag stays 0 even so.
             r.duplicates = {kCopy};
             r.is_bf16 = true;
           }),
           kAct0);
    p_.Add(Make<instr::RunMaxPool>([](auto& r) {
             r.dest = kIn;
             r.dbuf = kOut;
             r.toh = 2;
             r.tow = 3;
             r.tih = 4;
             r.tiw = 6;
             r.pool_aux = 7;
             r.tpad = 1;
             r.lpad = 0;
             r.ph = 3;
             r.pw = 2;
             // Strides and pool sizes differ per axis so that exchanging x and y changes the text:
             // ys = 2 must print as y_stride=2 and xs = 1 as x_stride=1.
             r.ys = 2;
             r.xs = 1;
             // The pad value is stored as unsigned 32 bits, so -128 prints as 2^32 - 128 =
             // 4294967168.
             r.acc = -128;
             r.signed_input = true;
             r.loc = Own(910);
           }),
           kAct0);
    p_.Add(Make<instr::RunMaxPoolBf16>([](auto& r) {
             r.dest = kIn;
             r.dbuf = kOut;
             r.toh = 2;
             r.tow = 3;
             r.tih = 4;
             r.tiw = 6;
             r.pool_aux = 7;
             r.tpad = 0;
             r.lpad = 1;
             r.ph = 2;
             r.pw = 3;
             r.ys = 1;
             r.xs = 2;
             // The bf16 pad is a raw bit pattern and is not sign-extended: 0xFF80 prints as 65408.
             r.acc = 0xFF80;
             r.loc = Own(911);
             r.duplicates = {kCopy};
           }),
           kAct0);
    p_.Add(Make<instr::RunPipelineBf16>([](auto& r) {
             r.dest = kIn;
             r.input0 = kAcc;
             r.input1 = kOut;
             r.i0H = 2;
             r.i0W = 3;
             r.i1W = 4;
             r.output_stride = 6;
             r.ch_half = true;
             r.broad_cast_acc_mem = true;
             // mul_enable is left unset here, so mul_used=1 in the golden record comes from this
             // stage alone.
             r.exp_enable = true;
             r.offset_en = true;
             r.offset = 300;
             // Packed with the approximation flag below into the pattern selector: 1 * 4 + 1 * 2 +
             // 0 = 6.
             r.datamem_selector = 1;
             r.approximation_enable = true;
             // The residual input's address is 100 + residual_offset 2 + res_input_sub_tile_offset
             // 3 = 105.
             r.residual_offset = 2;
             r.output_sub_tile_offset = 1;
             r.res_input_sub_tile_offset = 3;
             r.loc = Own(912);
             // A duplicate in weight memory beside a destination in data memory: dest_mem_type
             // stays 0, following dest, and the copy still gets the sub-tile offset, 600 + 1 =
             // 601.
             r.dup = {kTable2};
           }),
           kAct0);
    p_.Add(Make<instr::MatMulRunPipelineBf16>([](auto& r) {
             r.dest = kTable;
             r.input0 = kAcc;
             // A set weight buffer turns on w_mem_en and fills weight_addr with 600. input1 is
             // left unset, so input1_addr is 0.
             r.w_buf = kTable2;
             r.b = 2;
             r.i0H = 3;
             r.i0W = 4;
             r.output_stride = 7;
             r.i0s = 9;
             r.mul_enable = true;
             r.i0_bc_r = true;
             r.i1_bc_c = true;
             r.flip_sign1 = true;
             // Selector 2 with approximation off and the low bit on gives 2 * 4 + 0 + 1 = 9.
             r.datamem_selector = 2;
             r.pattern_bit0 = true;
             r.loc = Own(913);
           }),
           kAct0);
    // bf16_to_int8 is left at its default, which selects the int8 to bf16 direction: the record
    // has i8_to_bf16=1.
    p_.Add(Make<instr::RunConversion>([](auto& r) {
             r.dest_buf = kTable2;
             r.input_buf = kOut;
             r.istride = 3;
             r.ostride = 4;
             r.iheight = 5;
             r.iwidth = 6;
             r.is_signed = true;
             r.bcast_dmem = true;
             r.loc = Own(914);
           }),
           kAct0);
    p_.Add(Make<instr::Bf16MatReduceMax>([](auto& r) {
             r.dest = kIn;
             r.ibuf = kOut;
             r.istride = 8;
             // The translator does not pass this stride on: the record's output_stride is 0 even
             // though 9 is set.
             r.ostride = 9;
             r.ih = 4;
             r.iw = 16;
             r.batch = 3;
             // Moves the output, not the input: 200 + 2 = 202 is written, while the input stays at
             // 100.
             r.offset = 2;
             r.loc = Own(915);
           }),
           kAct0);
  }

  Arch arch_ = TestArch(16);
  Program p_;
};

TEST_F(ActUnitTest, EveryKindTranslatesToItsGoldenRecord) {
  AddEveryKind();
  // One line per record, in the order of the instructions. Because whole text is compared, a
  // renamed, added or reordered record field also fails here, not just a wrong value.
  EXPECT_EQ(RecordText(Translate()),
            "Act<0>: BiasAddSetup(enable_flag=1, weight_addr=503, "
            "decs=(Sema(Convolution<0>,Act<0>,Mem::AccMem<0>,RAW), ), "
            "incs=(Sema(Act<0>,StoreTile<0>,Mem::DataMem<1>,RAW), ))\n"
            "Act<0>: ActivationSetup(weight_addr=508, activation_type=4, decs=(), incs=())\n"
            "Act<0>: RequantizeSetup(slot_selector=2, weight_addr=601, input_zero_point=-3, "
            "output_zero_point=7, decs=(), incs=())\n"
            "Act<0>: ScaleSetup(weight_addr=605, dimension_selector=1, dimension_start=2, "
            "dimension_size=3, dimension_offset=-4, bfloat=0, decs=(), incs=())\n"
            "Act<0>: BiasAddSetupBf16(enable_flag=0, scale_enable=1, weight_addr=509, ch_half=1, "
            "decs=(), incs=())\n"
            "Act<0>: ApproxSetupBf16(weight_addr=610, act_scale_inv=16256, act_zero_point=12, "
            "decs=(), incs=())\n"
            "Act<0>: ConversionSetupBf16(weight_addr=500, ch_half=1, decs=(), incs=())\n"
            "Act<0>: RunPipeline(pattern_selector=7, output_addr=[105, 305], input0_addr=400, "
            "input0_height=4, input0_width=5, input1_addr=203, input1_width=6, signed_output=1, "
            "output_stride=8, dest_mem_type=0, dup_out=0, "
            "decs=(Sema(Convolution<0>,Act<0>,Mem::AccMem<0>,RAW), ), "
            "incs=(Sema(Act<0>,StoreTile<0>,Mem::DataMem<1>,RAW), ))\n"
            "Act<0>: RunScale(output_addr=[100, 300], output_height=8, output_width=10, "
            "input_addr=200, input_stride=5, signed_input=1, bf16_enable=1, dest_mem_type=0, "
            "dup_out=0, decs=(), incs=())\n"
            "Act<0>: RunMaxPool(output_addr=[200], output_height=2, output_width=3, "
            "input_addr=100, input_height=4, input_width=6, input_stride=7, top_pad=1, left_pad=0, "
            "pool_height=3, pool_width=2, x_stride=1, y_stride=2, pad_value=4294967168, "
            "signed_input=1, dest_mem_type=0, dup_out=0, decs=(), incs=())\n"
            "Act<0>: RunMaxPoolBf16(output_addr=[200, 300], output_height=2, output_width=3, "
            "input_addr=100, input_height=4, input_width=6, input_stride=7, top_pad=0, left_pad=1, "
            "pool_height=2, pool_width=3, x_stride=2, y_stride=1, pad_value_bf16=65408, "
            "dest_mem_type=0, dup_out=0, decs=(), incs=())\n"
            "Act<0>: RunPipelineBf16(pattern_selector=6, output_addr=[201, 601], input0_addr=400, "
            "input0_height=2, input0_width=3, input1_addr=105, input1_width=4, output_stride=6, "
            "mul_used=1, broadcast_acc_mem=1, broadcast_data_mem=0, dup_out=0, flip0_sign=0, "
            "flip1_sign=0, residual_sub_en=0, dest_mem_type=0, ch_half=1, ch_sel_dconv=0, "
            "exp_en=1, sqrt_en=0, inverse_en=0, offset_en=1, offset=300, saturate_fp32_to_bf16=1, "
            "decs=(), incs=())\n"
            "Act<0>: MatMulRunPipeline(pattern_selector=9, output_addr=[500], input0_addr=400, "
            "input0_height=3, input0_width=4, input1_addr=0, w_mem_en=1, weight_addr=600, "
            "dest_mem_type=1, output_stride=7, i0_stride=9, i0_bcast_r=1, i0_bcast_c=0, "
            "i1_bcast_r=0, i1_bcast_c=1, batch=2, exp_en=0, sqrt_en=0, inverse_en=0, flip0_s=0, "
            "flip1_s=1, mul_enable=1, dup_out=0, offset_en=0, offset=0, saturate_fp32_to_bf16=1, "
            "decs=(), incs=())\n"
            "Act<0>: RunConversion(output_addr=[600], output_stride=4, input_addr=100, "
            "input_height=5, input_width=6, input_stride=3, signed=1, ch_half=0, bcast_dmem=1, "
            "dest_mem_type=1, bf16_to_i8=0, i8_to_bf16=1, dup_out=0, decs=(), incs=())\n"
            "Act<0>: RunMaxBf16(output_addr=[202], output_stride=0, input_stride=8, "
            "input_addr=100, input_height=4, input_width=16, src_mem_type=0, dest_mem_type=0, "
            "batch=3, dup_out=0, decs=(), incs=())\n");
}

// The int8 setups and the bf16 bias setup (which carries no location) get the default
// location, the approximation setup and the runs their own, the conversion setup, the
// conversion and the row maximum their own tagged with the instruction's id.
TEST_F(ActUnitTest, EachKindGetsTheLocationItsRuleNames) {
  AddEveryKind();
  const TranslatorAxo t = Translate();
  // One entry per record in the order of AddEveryKind. 0 stands for the default location, 906 and
  // 908 to 913 for ids copied from Own, and 7, 14 and 15 for ids overwritten with the
  // instruction's own, where 907, 914 and 915 had been set.
  const std::vector<int64_t> instr_ids = {0,   0,   0,   0,   0,   906, 7, 908,
                                          909, 910, 911, 912, 913, 14,  15};
  const auto& records = t.SerDes().at(kIpAct0);
  ASSERT_EQ(records.size(), instr_ids.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].location.instr_id, instr_ids[i]);
    // Pane 4 on the tagged records proves that the rest of the compiler's location was kept and
    // only the id replaced.
    EXPECT_EQ(records[i].location.pane, instr_ids[i] == 0 ? 0 : 4);
  }
}

// Setups whose stage may be absent give address 0 for an unset table, whatever the offset.
TEST_F(ActUnitTest, UnsetTablesGiveAddressZero) {
  // Id 0 has no placement in the fixture, so each setup below must notice the unset handle before
  // looking it up. The offset of 7 shows that it is dropped as well: the expected address is 0,
  // not 7.
  const buffer::WBuf unset{0};
  p_.Add(Make<instr::BiasAddSetup>([&](auto& s) {
           s.enable = 1;
           s.buf = unset;
           s.off = 7;
         }),
         kAct0);
  p_.Add(Make<instr::ActivationSetup>([&](auto& s) {
           s.buf = unset;
           s.params = instr::ActivationSetup::ActivationSetupImpl{1, 7};
         }),
         kAct0);
  p_.Add(Make<instr::RequantizeSetup>([&](auto& s) {
           s.buf = unset;
           s.params = instr::RequantizeSetup::RequantizeSetupImpl{0, 1, 2, 7};
         }),
         kAct0);
  p_.Add(Make<instr::BiasAddSetupBf16>([&](auto& s) {
           s.buf = unset;
           s.off = 7;
         }),
         kAct0);
  p_.Add(Make<instr::ApproximationSetup>([&](auto& s) {
           s.buf = unset;
           s.offset = 7;
         }),
         kAct0);
  const TranslatorAxo t = Translate();
  const auto& records = t.Instrs().at(kIpAct0);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(std::get<axo::BiasAddSetup>(records[0]).weight_addr, 0u);
  // An absent table does not switch the stage off; the flag is passed on as given.
  EXPECT_TRUE(std::get<axo::BiasAddSetup>(records[0]).enable_flag);
  EXPECT_EQ(std::get<axo::ActivationSetup>(records[1]).weight_addr, 0u);
  EXPECT_EQ(std::get<axo::RequantizeSetup>(records[2]).weight_addr, 0u);
  EXPECT_EQ(std::get<axo::BiasAddSetupBf16>(records[3]).weight_addr, 0u);
  EXPECT_EQ(std::get<axo::ApproxSetupBf16>(records[4]).weight_addr, 0u);
}

TEST_F(ActUnitTest, ScaleAndConversionTablesAreAlwaysLookedUp) {
  // Unlike the setups above, this one has no case for an unset buffer: buf keeps its default, the
  // lookup finds no placement and throws, and the offset does not matter.
  p_.Add(Make<instr::ScaleSetup>([](auto& s) { s.offset = 3; }), kAct0);
  EXPECT_THROW(Translate(), std::out_of_range);

  // A separate program is needed because p_ already holds the scale setup, whose exception would
  // hide the result for the conversion.
  Program conversion;
  conversion.Add(instr::ConversionSetup{}, kAct0);
  EXPECT_THROW(TranslatorAxo(arch_, conversion.code, conversion.buffers, conversion.units),
               std::out_of_range);
}

TEST_F(ActUnitTest, FirstGenerationSetupParametersAreRejected) {
  // Returns the text of the variant error, or a marker if translation succeeds, so a failure
  // prints something readable. An exception of another type is not caught here and fails the test.
  auto message = [&](const Program& p) {
    try {
      TranslatorAxo(arch_, p.code, p.buffers, p.units);
    } catch (const std::bad_variant_access& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // The copy brings the fixture's placements along, so kTable resolves and the parameter variant
  // is the one thing wrong. A copy per kind also keeps the first rejected setup out of the second
  // program.
  Program activation = p_;
  activation.Add(Make<instr::ActivationSetup>([](auto& s) {
                   s.buf = kTable;
                   s.params = instr::ActivationSetup::ActivationSetupOrvik1Impl{1, 2, 3};
                 }),
                 kAct0);
  // This is the wording of libstdc++ for std::get on the wrong alternative; with another standard
  // library the text may differ although the exception type is the same.
  EXPECT_EQ(message(activation), "std::get: wrong index for variant");
  Program requantize = p_;
  requantize.Add(Make<instr::RequantizeSetup>([](auto& s) {
                   s.buf = kTable;
                   s.params = instr::RequantizeSetup::RequantizeSetupOrvik1Impl{0, 1, 2, 3, 4};
                 }),
                 kAct0);
  EXPECT_EQ(message(requantize), "std::get: wrong index for variant");
}

TEST_F(ActUnitTest, PipelineWritesEveryDuplicateAtTheSubTileOffset) {
  // A third target, so that the test covers a list of duplicates and not just one.
  p_.Place(buffer::DBuf{7}, 700);
  p_.Add(Make<instr::RunPipeline>([](auto& r) {
           r.dest = kOut;
           r.input0 = kAcc;
           r.osub_off = 5;
           r.dup = {kCopy, buffer::DBuf{7}};
         }),
         kAct0);
  const auto records = RecordsOf<axo::RunPipeline>(Translate(), kIpAct0);
  ASSERT_EQ(records.size(), 1u);
  // The destination comes first, then the duplicates in the order given, each moved by 5.
  EXPECT_EQ(records[0].output_addr, (axo::AddressList{105, 305, 705}));
  EXPECT_EQ(records[0].input1_addr, 0u);  // single-input pipeline
}

// The expected selector is datamem_selector * 4 + approximation * 2 + lsb. Case All, for example,
// is 3 * 4 + 2 + 1 = 15.
struct PatternCase {
  const char* name;
  int32_t datamem_selector;
  bool approximation;
  bool lsb;
  uint32_t pattern;
};

class Bf16Pattern : public ActUnitTest, public ::testing::WithParamInterface<PatternCase> {};

// Runs the same switches through both bf16 pipelines, since both must pack the selector in the
// same way.
TEST_P(Bf16Pattern, PacksSelectorApproximationAndLowBit) {
  const PatternCase& c = GetParam();
  p_.Add(Make<instr::RunPipelineBf16>([&](auto& r) {
           r.dest = kOut;
           r.input0 = kAcc;
           r.datamem_selector = c.datamem_selector;
           r.approximation_enable = c.approximation;
           r.pattern_bit0 = c.lsb;
         }),
         kAct0);
  p_.Add(Make<instr::MatMulRunPipelineBf16>([&](auto& r) {
           r.dest = kOut;
           // The matmul pipeline needs a batch of at least 1; without this the translation would
           // stop on a fatal check.
           r.b = 1;
           r.datamem_selector = c.datamem_selector;
           r.approximation_enable = c.approximation;
           r.pattern_bit0 = c.lsb;
         }),
         kAct0);
  // The translator is kept in a named variable because the records below are references into it.
  const TranslatorAxo t = Translate();
  const auto& records = t.Instrs().at(kIpAct0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<axo::RunPipelineBf16>(records[0]).pattern_selector, c.pattern);
  EXPECT_EQ(std::get<axo::MatMulRunPipeline>(records[1]).pattern_selector, c.pattern);
}

// The last argument turns the name into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Bf16Pattern,
                         ::testing::Values(PatternCase{"Plain", 0, false, false, 0},
                                           PatternCase{"LowBit", 0, false, true, 1},
                                           PatternCase{"DataMem1Approx", 1, true, false, 6},
                                           PatternCase{"All", 3, true, true, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// The four switches of the instruction, then whether the multiplier is expected to be on.
struct MultiplierCase {
  const char* name;
  bool mul, exp, sqrt, inverse;
  bool used;
};

class Bf16Multiplier : public ActUnitTest, public ::testing::WithParamInterface<MultiplierCase> {};

// A product, and every stage built on the multiplier, turns the multiplier on.
TEST_P(Bf16Multiplier, IsUsedByProductsAndTheStagesBuiltOnIt) {
  const MultiplierCase& c = GetParam();
  // Generic because the two pipelines are unrelated types that share these member names.
  auto set = [&](auto& r) {
    r.dest = kOut;
    r.input0 = kAcc;
    r.mul_enable = c.mul;
    r.exp_enable = c.exp;
    r.sqrt_enable = c.sqrt;
    r.inverse_mul_enable = c.inverse;
  };
  p_.Add(Make<instr::RunPipelineBf16>(set), kAct0);
  p_.Add(Make<instr::MatMulRunPipelineBf16>([&](auto& r) {
           set(r);
           r.b = 1;
         }),
         kAct0);
  const TranslatorAxo t = Translate();
  const auto& records = t.Instrs().at(kIpAct0);
  const auto& pipeline = std::get<axo::RunPipelineBf16>(records[0]);
  const auto& matmul = std::get<axo::MatMulRunPipeline>(records[1]);
  EXPECT_EQ(pipeline.mul_used, c.used);
  EXPECT_EQ(matmul.mul_enable, c.used);
  EXPECT_EQ(pipeline.exp_en, c.exp);
  EXPECT_EQ(pipeline.sqrt_en, c.sqrt);
  EXPECT_EQ(pipeline.inverse_en, c.inverse);
  // The matmul pipeline keeps its stage flag as well; switching on the multiplier does not replace
  // it.
  EXPECT_EQ(matmul.exp_en, c.exp);
}

// At most one switch is on per case, so each is shown to be sufficient by itself, and None shows
// that the multiplier stays off without them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bf16Multiplier,
    ::testing::Values(MultiplierCase{"None", false, false, false, false, false},
                      MultiplierCase{"Mul", true, false, false, false, true},
                      MultiplierCase{"Exp", false, true, false, false, true},
                      MultiplierCase{"Sqrt", false, false, true, false, true},
                      MultiplierCase{"Inverse", false, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActUnitTest, MatMulPipelineWithoutWeightInputReadsTheAccumulator) {
  p_.Add(Make<instr::MatMulRunPipelineBf16>([](auto& r) {
           r.dest = kOut;
           r.input0 = kAcc;
           r.input1 = kIn;
           r.residual_offset = 2;
           r.res_input_sub_tile_offset = 1;
           r.b = 1;
         }),
         kAct0);
  p_.Add(Make<instr::MatMulRunPipelineBf16>([](auto& r) {
           r.dest = kOut;
           r.b = 4;
         }),
         kAct0);
  const auto records = RecordsOf<axo::MatMulRunPipeline>(Translate(), kIpAct0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].w_mem_en);
  EXPECT_EQ(records[0].weight_addr, 0u);
  EXPECT_EQ(records[0].input0_addr, 400u);
  // Both offsets apply to the data input here too: 200 + 2 + 1 = 203.
  EXPECT_EQ(records[0].input1_addr, 203u);
  EXPECT_EQ(records[0].dest_mem_type, axo::MemType::DataMem);
  // Unset inputs are not looked up.
  EXPECT_EQ(records[1].input0_addr, 0u);
  EXPECT_EQ(records[1].input1_addr, 0u);
  EXPECT_EQ(records[1].batch, 4u);
}

TEST_F(ActUnitTest, ConversionDirectionAndDestinationMemory) {
  for (const bool to_int8 : {false, true}) {
    p_.Add(Make<instr::RunConversion>([&](auto& r) {
             // The two handles have different types, so both branches are wrapped in the variant
             // to give the conditional one common type.
             r.dest_buf = to_int8 ? buffer::BufferVariant{kOut} : buffer::BufferVariant{kTable};
             r.input_buf = kIn;
             r.bf16_to_int8 = to_int8;
           }),
           kAct0);
  }
  const auto records = RecordsOf<axo::RunConversion>(Translate(), kIpAct0);
  ASSERT_EQ(records.size(), 2u);
  // The loop adds the int8 to bf16 conversion first, so record 0 is the one writing kTable and
  // record 1 the one writing kOut.
  EXPECT_EQ(records[0].dest_mem_type, axo::MemType::WeightMem);
  EXPECT_FALSE(records[0].bf16_to_i8);
  // The two direction flags are separate fields fed by one switch, so exactly one of them must be
  // set in each record.
  EXPECT_TRUE(records[0].i8_to_bf16);
  EXPECT_EQ(records[1].dest_mem_type, axo::MemType::DataMem);
  EXPECT_TRUE(records[1].bf16_to_i8);
  EXPECT_FALSE(records[1].i8_to_bf16);
  EXPECT_EQ(records[1].output_addr, (axo::AddressList{100}));
}

TEST_F(ActUnitTest, RowMaximumTakesBothMemoriesFromItsBuffers) {
  p_.Add(Make<instr::Bf16MatReduceMax>([](auto& r) {
           r.dest = kTable;
           r.ibuf = kTable2;
           // Set to a non-zero value to show that the record's output_stride is still 0.
           r.ostride = 64;
           r.batch = 1;
           r.offset = 5;
         }),
         kAct0);
  const auto records = RecordsOf<axo::RunMaxBf16>(Translate(), kIpAct0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].output_addr, (axo::AddressList{505}));
  EXPECT_EQ(records[0].output_stride, 0u);
  EXPECT_EQ(records[0].input_addr, 600u);
  // Source and destination memory are derived separately, each from its own buffer. The golden
  // record covers data memory on both sides, this one weight memory.
  EXPECT_EQ(records[0].src_mem_type, axo::MemType::WeightMem);
  EXPECT_EQ(records[0].dest_mem_type, axo::MemType::WeightMem);
}

TEST_F(ActUnitTest, RunsLandOnPermutatorsOfAReshaperArchitecture) {
  // Must be set before Translate(), which reads arch_. With a permutator present the record for
  // compiler unit Act 0 is filed under Permutator 0 instead.
  arch_.permutator_unit_count = 1;
  p_.Add(Make<instr::RunScale>([](auto& r) {
           r.dest = kOut;
           r.input = kIn;
         }),
         kAct0, ActFlags());
  const TranslatorAxo t = Translate();
  const axo::Unit permutator{axo::Mod::Permutator, 0};
  const auto records = RecordsOf<axo::RunScale>(t, permutator);
  ASSERT_EQ(records.size(), 1u);
  // The flags must follow the record to its new unit: the signal now starts at the permutator,
  // while ActFlags named the activation unit.
  EXPECT_EQ(records[0].incs.begin()->first.from, permutator);
  EXPECT_EQ(TrueCount(records[0].decs), 1);
}

using ActUnitDeathTest = ActUnitTest;

// The IP's runs write only the data and weight memories.
TEST_F(ActUnitDeathTest, AccumulatorDestinationsAreFatal) {
  // Each case works on its own copy of p_, so the check that fires belongs to the instruction just
  // added and not to an earlier one.
  Program conversion = p_;
  conversion.Add(Make<instr::RunConversion>([](auto& r) {
                   r.dest_buf = kAcc;
                   r.input_buf = kIn;
                 }),
                 kAct0);
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch_, conversion.code, conversion.buffers, conversion.units),
                       "Unsupported IP destination memory: ");

  Program pipeline = p_;
  pipeline.Add(Make<instr::RunPipelineBf16>([](auto& r) {
                 r.dest = kAcc;
                 r.input0 = kAcc;
               }),
               kAct0);
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch_, pipeline.code, pipeline.buffers, pipeline.units),
                       "Unsupported IP destination memory: ");

  // The destination is a legal one here and the accumulator is the source. The source memory goes
  // through the same restriction, which is why the message still speaks of a destination.
  Program reduce = p_;
  reduce.Add(Make<instr::Bf16MatReduceMax>([](auto& r) {
               r.dest = kOut;
               r.ibuf = kAcc;
               r.batch = 1;
             }),
             kAct0);
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch_, reduce.code, reduce.buffers, reduce.units),
                       "Unsupported IP destination memory: ");
}

TEST_F(ActUnitDeathTest, BatchlessRunsAreFatal) {
  Program pipeline = p_;
  // b is left at its default, which does not count as a batch. The destination is valid, so the
  // batch check is the one that must fire.
  pipeline.Add(Make<instr::MatMulRunPipelineBf16>([](auto& r) { r.dest = kOut; }), kAct0);
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch_, pipeline.code, pipeline.buffers, pipeline.units),
                       "Check failed: n.batch >= 1");

  // Same rule for the row maximum, but its check is spelled differently, and the expected text has
  // to follow each spelling.
  Program reduce = p_;
  reduce.Add(Make<instr::Bf16MatReduceMax>([](auto& r) {
               r.dest = kOut;
               r.ibuf = kIn;
             }),
             kAct0);
  EXPECT_CHECK_FAILURE(TranslatorAxo(arch_, reduce.code, reduce.buffers, reduce.units),
                       "Check failed: n.batch > 0");
}

}  // namespace
}  // namespace nyra::compile
