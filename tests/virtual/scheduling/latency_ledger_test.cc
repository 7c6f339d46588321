// The latency formulas of every instruction kind and the filling of the ledger from a code.
#include "virtual/scheduling/latency_ledger.h"
#include "support/check_failure.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/small_channels_params_base.h"
#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;     // NOLINT: the builder's buffer and id names
using namespace instructions;  // NOLINT: one row per instruction kind

// 64 channels of 8 bits over a 128-bit bus: 4 beats per pixel.
Arch ArchOf(int channels = 64, int a_width = 8, int axi_data_width = 128) {
  Arch arch = ArchWithUnits(4, 0, 2);
  arch.channels = channels;
  arch.a_width = a_width;
  arch.axi_data_width = axi_data_width;
  return arch;
}

Convolution Conv(int kh, int kw, int toh, int tow) {
  Convolution c;
  c.kh = kh;
  c.kw = kw;
  c.toh = toh;
  c.tow = tow;
  return c;
}

DWConvolution DWConv(int toh, int tow, int kh, int kw) {
  DWConvolution c;
  c.toh = toh;
  c.tow = tow;
  c.kh = kh;
  c.kw = kw;
  return c;
}

struct Row {
  std::string name;
  InstructionVariant instr;
  int32_t module_latency;
  int32_t data_latency;
};

TEST(LatencyLedger, EveryKind) {
  const Arch arch = ArchOf();
  const LatencyLedger ledger(arch);
  ASSERT_EQ(ledger.beats_per_pixel, 4);

  LoadWeight lw;
  lw.count = 5;
  LoadTile lt;
  lt.h = 2;
  lt.w = 3;
  FillTile fill;
  fill.h = 2;
  fill.w = 3;
  StoreTile st;
  st.h = 2;
  st.w = 3;
  SpillTile spill;
  spill.h = 2;
  spill.w = 3;
  ActRegular act;
  act.height = 4;
  act.width = 5;
  ActResidual res;
  res.i0h = 4;
  res.i0w = 5;
  ActResidualNoAcc noacc;
  noacc.i0h = 3;
  noacc.i0w = 3;
  Upsampling up;
  up.oH = 2;
  up.oW = 3;
  RunMaxPool pool;
  pool.toh = 2;
  pool.tow = 2;
  pool.ph = 3;
  pool.pw = 3;
  RunMaxPoolBf16 pool16;
  pool16.toh = 2;
  pool16.tow = 2;
  pool16.ph = 3;
  pool16.pw = 3;
  MatMulLoadTile mlt;
  mlt.th = 2;
  mlt.tw = 3;
  MatMulLoadWeight mlw;
  mlw.th = 2;
  mlw.tw = 3;
  MatMul mm;
  mm.oh = 2;
  mm.ow = 64;
  mm.ih = 2;
  mm.iw = 128;
  mm.batch = 1;
  mm.w_batch = 1;
  MatMulStoreTile mst;
  mst.h = 2;
  mst.w = 3;
  MatMulStoreWeight msw;
  msw.h = 2;
  msw.w = 3;
  Bf16MatReduceMax reduce;
  reduce.iw = 100;
  reduce.ih = 2;
  reduce.batch = 3;
  ConvertType convert;
  convert.in_h = 4;
  convert.in_w = 5;

  const Row rows[] = {
      {"LoadWeight", lw, 20, 1},
      {"LoadTile", lt, 24, 1},
      {"FillTile", fill, 24, 1},
      {"StoreTile", st, 24, 0},
      {"SpillTile", spill, 24, 0},
      {"Convolution", Conv(1, 1, 2, 3), 64 + 14 + 6, 2 * 64 + 14},
      {"ActRegular", act, 66, 5},
      {"ActResidual", res, 66, 5},
      {"ActResidualNoAcc", noacc, 55, 5},
      {"DWConvolution", DWConv(3, 3, 3, 3), 27, 19},
      {"Upsampling", up, 2 + 3 + 24, 1},
      {"RunMaxPool", pool, 36, 5},
      {"MergeSubTiles", MergeSubTiles{}, 0, 0},
      {"RunMaxPoolBf16", pool16, 36, 5},
      // A matrix row of 3 bytes is one lane word: 2 rows of 4 beats.
      {"MatMulLoadTile", mlt, 8, 1},
      {"MatMulLoadWeight", mlw, 8, 1},
      // One output word, two input words, one batch: a step of ch + 2 and the drain.
      {"MatMul", mm, 66 + 64 + 6 + 2, 19},
      {"MatMulStoreTile", mst, 8, 0},
      {"MatMulStoreWeight", msw, 8, 0},
      {"Bf16MatReduceMax", reduce, 2 * 2 * 3 + 8 + 40, 5},
      {"ConvertType", convert, 66, 5},
      {"RunReshaper", RunReshaper{}, 1, 1},
      {"DummyLoadW", DummyLoad<WBuf>{}, 1, 0},
      {"DummyLoadD", DummyLoad<DBuf>{}, 1, 0},
      {"DummyStoreW", DummyStore<WBuf>{}, 1, 0},
      {"DummyStoreD", DummyStore<DBuf>{}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ledger.ModuleLatency(row.instr), row.module_latency);
    EXPECT_EQ(ledger.DataLatency(row.instr), row.data_latency);
  }
}

// The matrix kinds cost what the IP's timing gives the instructions they become.
TEST(LatencyLedger, MatrixKindsFollowTheIpTiming) {
  const Arch arch = ArchOf(64, 8, 512);
  const LatencyLedger ledger(arch);
  ASSERT_EQ(ledger.beats_per_pixel, 1);
  // x [2, 8, 256] times a weight of 1024 rows: 16 output words, 8 input words, 2 batches.
  MatMul wide;
  wide.oh = 8;
  wide.ow = 1024;
  wide.ih = 8;
  wide.iw = 512;
  wide.batch = 2;
  wide.w_batch = 1;
  EXPECT_EQ(ledger.ModuleLatency(wide), 66 * (16 * 8 * 2 - 1) + 64 + 6 + 8);
  // More rows than ch + 2 set the step.
  MatMul tall = wide;
  tall.ih = 100;
  tall.batch = 1;
  EXPECT_EQ(ledger.ModuleLatency(tall), 100 * (16 * 8 - 1) + 64 + 6 + 100);
  // A product without whole input words still drains once.
  MatMul narrow = wide;
  narrow.iw = 32;
  EXPECT_EQ(ledger.ModuleLatency(narrow), 64 + 6 + 8);

  MatMulLoadTile rows;
  rows.th = 64;
  rows.tw = 512;
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{rows}), 64 * 8);

  ActRegular act;
  act.height = 4;
  act.width = 128;
  ActRegular::ActRegularMatMulImpl plain;
  plain.b = 2;
  act.impl = plain;
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{act}), 2 * 4 * 2 + 8 + 71);
  ActRegular::ActRegularMatMulImpl exp = plain;
  exp.exp_en = true;
  act.impl = exp;
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{act}), 2 * 4 * 2 + 8 + 71 + 94);
  ActRegular::ActRegularMatMulImpl from_int32 = plain;
  from_int32.int32_to_fp32_en = true;
  act.impl = from_int32;
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{act}), 2 * 4 * 2 + 8 + 71 + 8 + 23);

  ActResidualNoAcc sum;
  sum.i0h = 4;
  sum.i0w = 64;
  ActResidual::ActResidualMatMulImpl gelu;
  gelu.b = 1;
  gelu.act_type = ActApproxBf16Type::GELU;
  sum.impl = gelu;
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{sum}), 4 + 8 + 71 + 94);
}

TEST(LatencyLedger, NarrowPixelsMakeTransfersFree) {
  const Arch arch = ArchOf(8, 8, 128);
  const LatencyLedger ledger(arch);
  EXPECT_EQ(ledger.beats_per_pixel, 0);
  LoadWeight lw;
  lw.count = 9;
  LoadTile lt;
  lt.h = lt.w = 4;
  FillTile fill;
  fill.h = fill.w = 4;
  StoreTile st;
  st.h = st.w = 4;
  SpillTile spill;
  spill.h = spill.w = 4;
  MatMulLoadTile mlt;
  mlt.th = mlt.tw = 4;
  MatMulLoadWeight mlw;
  mlw.th = mlw.tw = 4;
  MatMulStoreTile mst;
  mst.h = mst.w = 4;
  MatMulStoreWeight msw;
  msw.h = msw.w = 4;
  for (const InstructionVariant& instr :
       {InstructionVariant{lw}, InstructionVariant{lt}, InstructionVariant{fill},
        InstructionVariant{st}, InstructionVariant{spill}, InstructionVariant{mlt},
        InstructionVariant{mlw}, InstructionVariant{mst}, InstructionVariant{msw}}) {
    EXPECT_EQ(ledger.ModuleLatency(instr), 0) << instr.index();
  }
}

TEST(LatencyLedger, DepthwiseStepsByThirds) {
  const Arch arch = ArchOf();
  const LatencyLedger ledger(arch);
  struct Case {
    int toh, tow, kh, kw, latency;
  };
  for (const Case& c : {Case{1, 1, 1, 1, 1}, Case{5, 1, 1, 1, 1}, Case{1, 2, 3, 1, 2},
                        Case{7, 1, 1, 1, 2}, Case{1, 1, 3, 3, 3}, Case{4, 4, 3, 3, 48}}) {
    EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{DWConv(c.toh, c.tow, c.kh, c.kw)}), c.latency)
        << c.toh * c.tow * c.kh * c.kw;
  }
}

TEST(LatencyLedger, ConvolutionCostsPerTap) {
  const Arch arch = ArchOf();
  const LatencyLedger ledger(arch);
  EXPECT_EQ(ledger.ModuleLatency(Conv(3, 3, 4, 4)), 686);
  EXPECT_EQ(ledger.ModuleLatency(InstructionVariant{Conv(3, 3, 4, 4)}), 686);
  EXPECT_EQ(ledger.ModuleLatency(Conv(1, 1, 4, 4)), 64 + 14 + 16);
  // A tile larger than ch + 10 pixels sets the cost of each further tap.
  EXPECT_EQ(ledger.ModuleLatency(Conv(3, 3, 8, 10)), 64 + 8 * 80 + 14 + 80);
}

TEST(LatencyLedger, SmallChannelConvolutionCostsPerSubKernel) {
  const Arch arch = ArchOf();
  const LatencyLedger ledger(arch);
  Convolution c = Conv(3, 3, 4, 4);
  c.is_small = true;
  const int s =
      SmallChannelsParametersBase(3, 3, 0, 64, 64, 64, 64, arch.data_row_merge).num_sub_kernels;
  ASSERT_GT(s, 1);
  EXPECT_EQ(ledger.ModuleLatency(c), (16 + 64 + 14) * s);
  c.bf16_on = true;
  const int s16 =
      SmallChannelsParametersBase(3, 3, 0, 64, 64, 32, 64, arch.data_row_merge).num_sub_kernels;
  EXPECT_EQ(ledger.ModuleLatency(c), (16 + 64 + 14) * s16);
}

TEST(LatencyLedger, SmallChannelPlanChecksAreFatal) {
  const Arch arch = ArchOf(5, 8, 8);
  const LatencyLedger ledger(arch);
  Convolution c = Conv(3, 3, 4, 4);
  c.is_small = true;
  c.bf16_on = true;
  EXPECT_CHECK_FAILURE(ledger.ModuleLatency(c), "accmem_ch % datamem_ch == 0");
}

TEST(LatencyLedger, PopulateReplacesTheEntries) {
  const Arch arch = ArchOf();
  LatencyLedger ledger(arch);
  EXPECT_TRUE(ledger.traits.empty());

  CodeBuilder first;
  const DBuf d = first.LoadTile(2, 3);
  first.Merge({d});
  ledger.Populate(first.code);
  EXPECT_EQ(ledger.traits.size(), 2u);
  EXPECT_EQ(ledger.traits.at(first.At(0)).module_latency, 24);
  EXPECT_EQ(ledger.traits.at(first.At(0)).data_latency, 1);
  EXPECT_EQ(ledger.traits.at(first.At(1)).module_latency, 0);
  EXPECT_EQ(ledger.traits.at(first.At(1)).data_latency, 0);

  CodeBuilder second;
  second.code = Code(int64_t{1} << 32);
  second.LoadWeight(3);
  ledger.Populate(second.code);
  EXPECT_EQ(ledger.traits.size(), 1u);
  EXPECT_EQ(ledger.traits.at(second.At(0)).module_latency, 12);
  EXPECT_THROW(ledger.traits.at(first.At(0)), std::out_of_range);

  const LatencyLedger copy = ledger;
  EXPECT_EQ(copy.traits.at(second.At(0)).module_latency, 12);
}

TEST(LatencyLedger, ProgramIdMissingFromTheCodeThrows) {
  const Arch arch = ArchOf();
  LatencyLedger ledger(arch);
  CodeBuilder b;
  b.LoadTile();
  b.code.program_order.push_back(InstrId{77});
  try {
    ledger.Populate(b.code);
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "unordered_map::at");
  }
}

TEST(LatencyLedger, BusWidthZeroIsRejected) {
  const Arch arch = ArchOf(64, 8, 0);
  EXPECT_THROW(LatencyLedger{arch}, std::invalid_argument);
}

}  // namespace
}  // namespace nyra::compile::schedule
