// Translation for the reshaper IP: permutator runs with their scaled addresses, matrix loads
// only from the data buffer, weight loads and matrix stores as on the main IP, all on the
// permutator units.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "ip_translate/orvik2c/translator_reshaper.h"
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
using testing::U;

// The three buffers of a run. Data buffers and the code buffer are different kinds, and the tests
// below show their addresses being computed differently.
const buffer::DBuf kOut{1};
const buffer::DBuf kIn{2};
const buffer::WBuf kCode{3};
// The same unit seen from both sides: with permutator units in the arch, compiler activation unit
// 0 is IP permutator 0.
const Unit kAct0 = U(Module::ACTIVATION, 0);
const axo::Unit kPerm0{axo::Mod::Permutator, 0};

// The reshaper run's arguments: destination size, input offset, output offset, code offset,
// iteration length and count, input and output steps.
instr::RunReshaper PermutatorRun(int32_t input_offset, int32_t code_offset) {
  // The two offsets are parameters because the address tests vary them. The rest is fixed, with
  // distinct values so that swapped fields would show.
  return Make<instr::RunReshaper>([&](auto& r) {
    r.dest_buf = kOut;
    r.input_buf = kIn;
    r.code_buf = kCode;
    // The 128 has no field of its own in the record, and the output offset 9 does not move
    // output_addr, which the tests expect at the plain buffer address times 16.
    r.reshaper_args = {128, input_offset, 9, code_offset, 3, 7, 32, 16};
    r.loc.instr_id = 900;
    r.loc.pane = 2;
  });
}

// Takes both maps by value and moves them in, so callers can write them as braced lists.
sync::SyncFlags Flags(FlagMap decs, FlagMap incs) {
  sync::SyncFlags f;
  f.decs = std::move(decs);
  f.incs = std::move(incs);
  return f;
}

class ReshaperTest : public ::testing::Test {
 protected:
  ReshaperTest() {
    // Has to be set before Translate(), because this count is what turns activation units into
    // permutators, both as record keys and inside semaphores.
    arch_.permutator_unit_count = 1;
    p_.Place(kOut, 100);
    p_.Place(kIn, 200);
    p_.Place(kCode, 40);
  }
  TranslatorReshaper Translate() const {
    return TranslatorReshaper(arch_, p_.code, p_.buffers, p_.units);
  }

  Arch arch_ = TestArch(16);
  Program p_;
};

TEST_F(ReshaperTest, RunScalesItsDataAddressesButNotItsCodeAddress) {
  p_.Add(PermutatorRun(3, 5), kAct0);
  const TranslatorReshaper t = Translate();
  const auto records = RecordsOf<axo::RunReshaper>(t, kPerm0);
  ASSERT_EQ(records.size(), 1u);
  // Data addresses are words times the 16 channels: 100 * 16 = 1600 for the output, and (200 + 3)
  // * 16 = 3248 for the input, whose offset is added before scaling.
  EXPECT_EQ(records[0].output_addr, 1600u);
  EXPECT_EQ(records[0].input_addr, 3248u);
  // The code address stays in words: 40 + 5 = 45.
  EXPECT_EQ(records[0].code_addr, 45u);
  EXPECT_EQ(records[0].iter_length, 3u);
  EXPECT_EQ(records[0].iter_count, 7u);
  EXPECT_EQ(records[0].i_step, 32u);
  EXPECT_EQ(records[0].o_step, 16u);
  // Its own location, tagged with the instruction's id.
  EXPECT_EQ(t.SerDes().at(kPerm0)[0].location.instr_id, 1);
  EXPECT_EQ(t.SerDes().at(kPerm0)[0].location.pane, 2);
}

// A program load, a tile load, the run and the store, with the semaphores between them: the
// activation unit of the compiler is the permutator everywhere.
TEST_F(ReshaperTest, ProgramTranslatesToGoldenRecords) {
  const Unit load0 = U(Module::LOAD_TILE, 0);
  const Unit weights0 = U(Module::LOAD_WEIGHT, 0);
  const Unit store0 = U(Module::STORE_TILE, 0);
  // The weight load brings the run's program into kCode and signals the activation unit that it is
  // there.
  p_.Add(Make<instr::LoadWeight>([](auto& l) {
           l.dest = kCode;
           l.buff_addr = 4096;
           l.count = 2;
         }),
         weights0, Flags({}, {{Key(Mem(Mem::WeightMem, 0), weights0, kAct0), true}}));
  p_.Add(Make<instr::MatMulLoadTile>([](auto& l) {
           l.dest = kIn;
           l.addr = 256;
           l.th = 4;
           l.tw = 64;
           l.in_stride = 64;
           l.out_stride = 4;
           l.y_offset = 1;
           l.subtile_offset = 2;
           l.fp32_to_bf16 = true;
         }),
         load0, Flags({}, {{Key(Mem(Mem::DataMem, 1), load0, kAct0), true}}));
  // The run waits for both loads and signals the store. Its decrements name the run's own unit
  // first, as the loads' increments name theirs, and translation turns the two views into one
  // semaphore.
  p_.Add(PermutatorRun(0, 0), kAct0,
         Flags({{Key(Mem(Mem::WeightMem, 0), kAct0, weights0), true},
                {Key(Mem(Mem::DataMem, 1), kAct0, load0), true}},
               {{Key(Mem(Mem::DataMem, 0), kAct0, store0), true}}));
  p_.Add(Make<instr::MatMulStoreTile>([](auto& s) {
           s.databuf = kOut;
           s.bufferAddr = 512;
           s.h = 4;
           s.w = 64;
           s.istride = 4;
           s.ostride = 64;
           s.y_offset = 2;
           s.subtile_offset = 1;
           s.bf16_to_fp32 = true;
         }),
         store0, Flags({{Key(Mem(Mem::DataMem, 0), store0, kAct0), true}}, {}));

  // Each of the three semaphores appears twice with identical text, once in the signaller's incs
  // and once in the waiter's decs. A pair that differed would leave the waiter blocked. With both
  // offsets 0 the input address is 200 * 16 = 3200 and the code address is 40.
  EXPECT_EQ(RecordText(Translate()),
            "StoreTile<0>: MatMulStoreTile(local_addr=101, ddr_offset=512, height=4, width=64, "
            "input_stride=4, output_stride=64, matmul_y_offset=2, signal_done=0, "
            "bf16_to_fp32_en=1, src_mem_type=0, store_idx=0, "
            "decs=(Sema(Permutator<0>,StoreTile<0>,Mem::DataMem<0>,RAW), ), incs=())\n"
            "LoadTile<0>: MatMulLoadTile(local_addr=[202], ddr_offset=256, input_height=4, "
            "input_width=64, input_stride=64, output_stride=4, matmul_y_offset=1, "
            "fp32_to_bf16_en=1, dest_mem_type=0, load_idx=0, saturate_fp32_to_bf16=1, decs=(), "
            "incs=(Sema(LoadTile<0>,Permutator<0>,Mem::DataMem<1>,RAW), ))\n"
            "LoadWeight<0>: MatMulLoadTile(local_addr=[40], ddr_offset=4096, input_height=2, "
            "input_width=16, input_stride=1, output_stride=1, matmul_y_offset=0, "
            "fp32_to_bf16_en=0, dest_mem_type=1, load_idx=1, saturate_fp32_to_bf16=1, decs=(), "
            "incs=(Sema(LoadWeight<0>,Permutator<0>,Mem::WeightMem<0>,RAW), ))\n"
            "Permutator<0>: RunReshaper(output_addr=1600, input_addr=3200, code_addr=40, "
            "iter_length=3, iter_count=7, i_step=32, o_step=16, "
            "decs=(Sema(LoadTile<0>,Permutator<0>,Mem::DataMem<1>,RAW), "
            "Sema(LoadWeight<0>,Permutator<0>,Mem::WeightMem<0>,RAW), ), "
            "incs=(Sema(Permutator<0>,StoreTile<0>,Mem::DataMem<0>,RAW), ))\n");
}

TEST_F(ReshaperTest, LoadsAndStoresKeepTheirMainIpLocations) {
  // Ids follow the order of adding: 1, 2 and 3. The loads end up with their instruction's id, the
  // matrix load's 2 replacing its 901, while the store keeps the 902 it was given and never shows
  // its 3.
  p_.Add(Make<instr::LoadWeight>([](auto& l) { l.dest = kCode; }), U(Module::LOAD_WEIGHT, 0));
  p_.Add(Make<instr::MatMulLoadTile>([](auto& l) {
           l.dest = kIn;
           l.loc.instr_id = 901;
         }),
         U(Module::LOAD_TILE, 0));
  p_.Add(Make<instr::MatMulStoreTile>([](auto& s) {
           s.databuf = kOut;
           s.loc.instr_id = 902;
         }),
         U(Module::STORE_TILE, 0));
  const TranslatorReshaper t = Translate();
  EXPECT_EQ(t.SerDes().at(axo::Unit{axo::Mod::LoadWeight, 0})[0].location.instr_id, 1);
  EXPECT_EQ(t.SerDes().at(axo::Unit{axo::Mod::LoadTile, 0})[0].location.instr_id, 2);
  EXPECT_EQ(t.SerDes().at(axo::Unit{axo::Mod::StoreTile, 0})[0].location.instr_id, 902);
}

TEST_F(ReshaperTest, EveryBufferOfARunIsLookedUp) {
  instr::RunReshaper run = PermutatorRun(0, 0);
  // WBuf 0 was never placed, while the input and output buffers were, so the exception can come
  // just from looking up the code buffer. It leaves the translator's constructor, so no partly
  // filled translator results.
  run.code_buf = buffer::WBuf{0};
  p_.Add(run, kAct0);
  EXPECT_THROW(Translate(), std::out_of_range);
}

TEST(ReshaperDeathTest, MatrixLoadsFromTheParameterBufferAreFatal) {
  Arch arch = TestArch(16);
  arch.permutator_unit_count = 1;
  Program p;
  // The destination is placed, so a missing buffer cannot be what stops the translation.
  p.Place(kIn, 200);
  p.Add(Make<instr::MatMulLoadTile>([](auto& l) {
          l.dest = kIn;
          // The main IP translator accepts this source and gives load_idx=1. The reshaper
          // translator checks for the data buffer and aborts on anything else.
          l.src_mem_type = instr::ExtMemType::ExtParamBuf;
        }),
        U(Module::LOAD_TILE, 0));
  EXPECT_CHECK_FAILURE(TranslatorReshaper(arch, p.code, p.buffers, p.units),
                       "Check failed: n.src_mem_type == instr::ExtMemType::ExtDataBuf ");
}

}  // namespace
}  // namespace nyra::compile
