// PassLower: pass-through kinds, fills and spills, upsampling, type conversion, the shared id
// generator, unit inheritance and the failures of missing inputs.
#include "virtual/code/pass_lower.h"
#include "support/check_failure.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/lower_test_util.h"
#include "virtual/instruction_equality.h"
#include "virtual/instruction_printer.h"

namespace nyra::compile::lower_test {
namespace {

// Builds virtual programs by hand with Add, runs Lower on them and checks the resulting
// instructions, their order, ids and units. Add hands back the id that keys an instruction in both
// the program and its unit map, while spill offsets are filled in separately before Lower. The
// virtual and the lowered code share one id generator, so an instruction that is replaced gets ids
// following the last one issued, and one that passes through keeps its own. The later tests cover
// lookups that fail, then a whole small network in which both sorts of instruction are mixed.
template <typename T, typename V>
struct IsAlternative;
// True when T is one of the variant's alternatives. Only std::variant matches this specialisation;
// the primary template has no body, so using it with another type fails to compile.
template <typename T, typename... A>
struct IsAlternative<T, std::variant<A...>> : std::disjunction<std::is_same<T, A>...> {};

// Returns the exception text instead of asserting, so a caller can compare it in one EXPECT_EQ and
// see both strings on a mismatch. A call that returns normally gives "no error"; an exception of
// another type passes through to the test.
std::string OutOfRange(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "no error";
}

TEST(PassLower, EmptyProgramGivesEmptyProgramAndUnits) {
  VirtualProgram p;
  const Lowered out = p.Lower();
  EXPECT_TRUE(out.program.empty());
  EXPECT_TRUE(out.units.empty());
  // Compares the generators themselves, not their counters: code built later from the lowered
  // program must draw from the same sequence, or ids could repeat.
  EXPECT_EQ(out.code.id_gen, p.code.id_gen);
  EXPECT_EQ(p.code.id_gen->instr_counter, kBase);
}

// One of every pass-through kind, with values that differ from the defaults.
std::vector<InstructionVariant> PassThroughKinds() {
  LoadWeight lw;
  lw.dest = WBuf{11};
  lw.buff_addr = 640;
  lw.count = 9;
  lw.aux = 2;
  lw.batch_index = 1;
  // A second id set by hand, so that the id2 comparison has something other than a default to find
  // on the lowered instruction.
  lw.id2 = InstrId{kBase + 99};
  lw.duplicates = {WBuf{12}};
  lw.wkm_idx = 1;
  LoadTile lt;
  lt.dest = DBuf{21};
  lt.addr = 128;
  lt.h = 4;
  lt.d = 16;
  lt.loc = Loc("x");
  lt.duplicates = {DBuf{22}};
  lt.subtile_offset = 3;
  lt.ch_half = true;
  StoreTile st;
  st.databuf = DBuf{23};
  st.bufferAddr = 512;
  st.w = 3;
  st.loc = Loc("y");
  st.input_stride = 3;
  st.tile_depth = 16;
  Convolution conv;
  conv.dest = ABuf{31};
  conv.acc = ABuf{30};
  conv.dbuf = DBuf{21};
  conv.wbuf = WBuf{11};
  conv.toh = 4;
  conv.kh = 3;
  conv.zero_point = -5;
  conv.lock_group = 2;
  conv.interconnect = InterconnectType::SharedData;
  DWConvolution dw;
  dw.dest = ABuf{32};
  dw.dbuf = DBuf{21};
  dw.tow = 6;
  dw.is_fast = false;
  RunMaxPool mp;
  mp.dest = DBuf{24};
  mp.ph = 3;
  mp.acc = -128;
  mp.signed_input = true;
  mp.loc = Loc("pool");
  MergeSubTiles merge;
  merge.dest = DBuf{25};
  merge.inputs = {DBuf{24}, DBuf{23}};
  merge.oW = 9;
  RunMaxPoolBf16 mpb;
  mpb.dest = DBuf{26};
  mpb.acc = 0xff80;
  MatMulLoadTile mlt;
  mlt.dest = DBuf{27};
  mlt.duplicates = {DBuf{28}};
  mlt.th = 2;
  mlt.is_fill = true;
  MatMulLoadWeight mlw;
  mlw.dest = WBuf{13};
  mlw.addr = 96;
  mlw.src_mem_type = ExtMemType::ExtParamBuf;
  MatMul mm;
  mm.dest = ABuf{33};
  mm.ibuf = DBuf{27};
  mm.batch = 2;
  mm.loc = Loc("mm", ir::DataType::BrainFloat16);
  MatMulStoreTile mst;
  mst.databuf = DBuf{27};
  mst.subtile_offset = 5;
  MatMulStoreWeight msw;
  msw.databuf = WBuf{13};
  msw.h = 3;
  Bf16MatReduceMax rmax;
  rmax.dest = DBuf{29};
  rmax.ibuf = DBuf{27};
  rmax.batch = 2;
  RunReshaper rs;
  rs.dest_buf = DBuf{40};
  rs.code_buf = WBuf{14};
  rs.reshaper_args = {1, 2, 3, 4, 5, 6, 7, 8};
  // The order here becomes the program order, and the comparison loop later relies on it to pair
  // each lowered instruction with its source.
  return {lw, lt, st, conv, dw, mp, merge, mpb, mlt, mlw, mm, mst, msw, rmax, rs};
}

TEST(PassLower, PassThroughKindsKeepIdsOrderFieldsAndUnits) {
  VirtualProgram p;
  std::vector<InstructionVariant> given;
  int32_t unit_index = 0;
  // Iterates by value because visit hands Add a non-const reference to the alternative. Each
  // instruction gets its own unit index, 0, 1, 2 and so on, so a unit attached to the wrong
  // instruction shows up in the map comparison.
  for (InstructionVariant instr : PassThroughKinds()) {
    std::visit([&](auto& i) { p.Add(i, Unit{Module::CONVOLUTION, unit_index++}); }, instr);
    // Reads the instruction back from the program rather than keeping the local one, so the
    // expected value is exactly what Lower gets as input, ids included.
    given.push_back(p.code.instructions.at(p.code.program_order.back()).first);
  }
  const int64_t counter = p.code.id_gen->instr_counter;
  const Lowered out = p.Lower();

  EXPECT_EQ(out.order,
            std::vector<InstrId>(p.code.program_order.begin(), p.code.program_order.end()));
  EXPECT_EQ(out.units, p.units);
  // Passing an instruction through must not draw an id, so the counter stays where the last Add
  // left it.
  EXPECT_EQ(p.code.id_gen->instr_counter, counter);
  // Must be an ASSERT: the loop indexes out.program with positions taken from given.
  ASSERT_EQ(out.program.size(), given.size());
  for (std::size_t k = 0; k < given.size(); ++k) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          SCOPED_TRACE(Text(v));
          // Has to be decided at compile time, because std::get with a type that the lowered
          // variant lacks would not compile. With the branch, such a kind becomes an ordinary test
          // failure that names the instruction.
          if constexpr (!IsAlternative<T, LoweredInstructionVariant>::value) {
            ADD_FAILURE() << "no IP-level kind of this name";
          } else {
            // Throws std::bad_variant_access if another kind sits at this position, which
            // GoogleTest reports as a failure of the test.
            const T& l = std::get<T>(out.program[k]);
            EXPECT_EQ(Text(l), Text(v));
            EXPECT_EQ(l.id, v.id);
            EXPECT_EQ(l.id2, v.id2);
            EXPECT_EQ(l.batch_index, v.batch_index);
            // Not each kind has a location or an equality operator, so these two checks apply only
            // where the expression compiles. The printed text, ids and batch index are compared
            // for all kinds.
            if constexpr (requires { v.loc; }) {
              EXPECT_EQ(l.loc.tensor.id, v.loc.tensor.id);
            }
            if constexpr (requires { v == v; }) {
              EXPECT_TRUE(l == v);
            }
          }
        },
        given[k]);
  }
}

TEST(PassLower, FillTileBecomesLoadTileFromItsSpillArea) {
  VirtualProgram p;
  FillTile fill;
  fill.dest = DBuf{7};
  fill.spill = SBuf{4};
  fill.h = 3;
  fill.w = 5;
  fill.stride = 11;
  fill.loc = Loc("spilled");
  fill.batch_index = 1;
  fill.local_stride = 6;
  fill.offset = 13;
  const InstrId fill_id = p.Add(fill, Unit{Module::LOAD_TILE, 2});
  // Two entries, with the wanted one second, so that the address 4096 proves a lookup by the
  // fill's own buffer, SBuf{4}, and not just use of the first entry.
  p.spills = {{SBuf{3}, 100}, {SBuf{4}, 4096}};
  const Lowered out = p.Lower();

  ASSERT_EQ(out.Kinds(), std::vector<std::size_t>{KindOf<LoadTile>()});
  const LoadTile& t = out.At<LoadTile>(0);
  // The fill took the last id issued, so its replacement takes the next one.
  EXPECT_EQ(t.id, InstrId{fill_id.value + 1});
  EXPECT_EQ(t.id2, InstrId{});
  EXPECT_EQ(t.batch_index, 1);
  EXPECT_EQ(t.dest, DBuf{7});
  EXPECT_EQ(t.addr, 4096);
  EXPECT_EQ(t.h, 3);
  EXPECT_EQ(t.w, 5);
  EXPECT_EQ(t.d, 32);
  EXPECT_EQ(t.stride, 11);
  EXPECT_EQ(t.local_stride, 6);
  // The fill's offset of 13 arrives under another name, subtile_offset, separate from the spill
  // area's start in addr.
  EXPECT_EQ(t.subtile_offset, 13);
  EXPECT_TRUE(t.is_fill);
  EXPECT_FALSE(t.duplicate);
  EXPECT_TRUE(t.duplicates.empty());
  EXPECT_FALSE(t.fp32_to_bf16 || t.ch_half || t.ch_half_zero);
  // The fill had the location "spilled", but the load carries an empty one. Spills differ: their
  // store keeps the location.
  EXPECT_EQ(t.loc.tensor.id, "");
  EXPECT_EQ(t.loc.b, 0);
  // Comparing the whole map also proves that the replaced fill's id has no entry left, only the
  // new load's.
  EXPECT_EQ(out.units, (LoweredUnits{{t.id, Unit{Module::LOAD_TILE, 2}}}));
}

TEST(PassLower, SpillTileBecomesDenseStoreTile) {
  VirtualProgram p;
  SpillTile spill;
  spill.dest_buf = SBuf{9};
  spill.databuf = DBuf{5};
  spill.h = 4;
  spill.w = 6;
  spill.loc = Loc("spilled");
  spill.batch_index = 2;
  const InstrId spill_id = p.Add(spill, Unit{Module::STORE_TILE, 1});
  p.spills = {{SBuf{9}, 2048}};
  const Lowered out = p.Lower();

  ASSERT_EQ(out.Kinds(), std::vector<std::size_t>{KindOf<StoreTile>()});
  const StoreTile& t = out.At<StoreTile>(0);
  EXPECT_EQ(t.id, InstrId{spill_id.value + 1});
  EXPECT_EQ(t.batch_index, 2);
  EXPECT_EQ(t.databuf, DBuf{5});
  EXPECT_EQ(t.bufferAddr, 2048);
  EXPECT_EQ(t.h, 4);
  EXPECT_EQ(t.w, 6);
  // The spill sets no stride. Both strides come out equal to its width of 6, so rows lie next to
  // each other without gaps.
  EXPECT_EQ(t.stride, 6);
  EXPECT_EQ(t.input_stride, 6);
  EXPECT_EQ(t.tile_depth, 32);
  EXPECT_TRUE(t.is_spill);
  EXPECT_FALSE(t.ch_half || t.bf16_to_fp32);
  EXPECT_EQ(t.loc.tensor.id, "spilled");
  EXPECT_EQ(t.loc.off_x, 4);
  EXPECT_EQ(out.units.at(t.id), (Unit{Module::STORE_TILE, 1}));
}

struct UpsamplingCase {
  const char* name;
  ir::DataType type;
  bool is_bf16;
};

class PassLowerUpsampling : public ::testing::TestWithParam<UpsamplingCase> {};

// Runs once per data type. One upsampling becomes three instructions in a fixed order, with both
// setups ahead of the run.
TEST_P(PassLowerUpsampling, GivesWidthSetupHeightSetupAndRun) {
  VirtualProgram p;
  Upsampling u;
  u.dest = DBuf{8};
  u.param_buf = WBuf{3};
  u.in_buf = DBuf{6};
  u.oH = 8;
  u.oW = 16;
  u.up_aux0 = 4;
  u.in_stride = 8;
  u.dim_start_h = 8;
  u.dim_start_w = 0;
  u.dim_off_h = 4;
  u.dim_off_w = 0;
  u.up_aux1 = 8;
  u.loc = Loc("up", GetParam().type);
  u.batch_index = 1;
  u.signed_input = true;
  u.duplicates = {DBuf{9}};
  // No unit is named here, so the units checked at the end of the test rest on the one Add
  // supplies by default.
  const InstrId origin = p.Add(u);
  const Lowered out = p.Lower();

  ASSERT_EQ(out.Kinds(), (std::vector<std::size_t>{KindOf<ScaleSetup>(), KindOf<ScaleSetup>(),
                                                   KindOf<RunScale>()}));
  const ScaleSetup& w = out.At<ScaleSetup>(0);
  const ScaleSetup& h = out.At<ScaleSetup>(1);
  const RunScale& run = out.At<RunScale>(2);
  // Packs the fields into one vector so a failure shows them together. The leading 1 is the result
  // of the buffer comparison, not a buffer id. The width setup has selector 0, start 0, size 16
  // from oW and dimension offset 0.
  EXPECT_EQ((std::vector<int32_t>{w.buf.id == 3, w.dim_sel, w.dim_start, w.dim_size, w.dim_off,
                                  w.offset}),
            (std::vector<int32_t>{1, 0, 0, 16, 0, 8}));
  // The height setup uses the same parameter buffer with selector 1: start 8, size 8 from oH and
  // dimension offset 4.
  EXPECT_EQ((std::vector<int32_t>{h.buf.id == 3, h.dim_sel, h.dim_start, h.dim_size, h.dim_off,
                                  h.offset}),
            (std::vector<int32_t>{1, 1, 8, 8, 4, 0}));
  EXPECT_EQ(run.dest, DBuf{8});
  EXPECT_EQ(run.input, DBuf{6});
  EXPECT_EQ(run.oH, 8);
  EXPECT_EQ(run.oW, 16);
  EXPECT_EQ(run.in_stride, 8);
  EXPECT_TRUE(run.signed_input);
  EXPECT_EQ(run.duplicates, std::vector<DBuf>{DBuf{9}});
  EXPECT_EQ(run.is_bf16, GetParam().is_bf16);
  EXPECT_EQ(run.loc.tensor.id, "up");
  for (std::size_t k = 0; k < 3; ++k) {
    const InstrId id = out.order[k];
    // The three ids are consecutive and follow the upsampling's own: origin + 1 for width, + 2 for
    // height, + 3 for the run.
    EXPECT_EQ(id, InstrId{origin.value + 1 + static_cast<int64_t>(k)});
    EXPECT_EQ(GetBatchIndex(out.program[k]), 1);
    EXPECT_EQ(out.units.at(id), kAct1);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, PassLowerUpsampling,
                         ::testing::Values(UpsamplingCase{"Int8", ir::DataType::Int8, false},
                                           UpsamplingCase{"UInt8", ir::DataType::UInt8, false},
                                           UpsamplingCase{"Bf16", ir::DataType::BrainFloat16,
                                                          true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The setup and the run both name the parameter buffer and both carry ch_half and the location, so
// a change to how one is filled in usually concerns the other.
TEST(PassLower, ConvertTypeGivesSetupThenRun) {
  VirtualProgram p;
  ConvertType c;
  c.dest = WBuf{5};
  c.ibuf = DBuf{6};
  c.pbuf = WBuf{7};
  c.i_stride = 3;
  c.o_stride = 4;
  c.in_h = 5;
  c.in_w = 6;
  c.is_signed = true;
  c.ch_half = true;
  c.bcast_dmem = true;
  c.bf16_to_i8 = true;
  c.loc = Loc("cvt", ir::DataType::BrainFloat16);
  const InstrId origin = p.Add(c, kAct0);
  const Lowered out = p.Lower();

  ASSERT_EQ(out.Kinds(),
            (std::vector<std::size_t>{KindOf<ConversionSetup>(), KindOf<RunConversion>()}));
  const ConversionSetup& s = out.At<ConversionSetup>(0);
  EXPECT_EQ(s.id, InstrId{origin.value + 1});
  EXPECT_EQ(s.param, WBuf{7});
  EXPECT_TRUE(s.ch_half);
  EXPECT_EQ(s.loc.tensor.id, "cvt");
  const RunConversion& r = out.At<RunConversion>(1);
  EXPECT_EQ(r.id, InstrId{origin.value + 2});
  // Wrapped in BufferVariant because the destination may be of more than one buffer type; the
  // comparison therefore checks the type as well as the id.
  EXPECT_EQ(r.dest_buf, BufferVariant{WBuf{5}});
  EXPECT_EQ(r.input_buf, DBuf{6});
  EXPECT_EQ(r.param_buf, WBuf{7});
  EXPECT_EQ((std::vector<int32_t>{r.istride, r.ostride, r.iheight, r.iwidth}),
            (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_TRUE(r.is_signed && r.ch_half && r.bcast_dmem && r.bf16_to_int8);
  EXPECT_EQ(r.loc.tensor.id, "cvt");
  EXPECT_EQ(out.units, (LoweredUnits{{s.id, kAct0}, {r.id, kAct0}}));
}

// The suite name ends in DeathTest, which GoogleTest runs ahead of other suites. A dummy load or
// store reaching Lower is a broken precondition, so it ends the process rather than throwing.
TEST(PassLowerDeathTest, DummiesEndTheProcess) {
  const std::vector<InstructionVariant> dummies = {DummyLoad<WBuf>{}, DummyLoad<DBuf>{},
                                                   DummyStore<WBuf>{}, DummyStore<DBuf>{}};
  for (const InstructionVariant& dummy : dummies) {
    VirtualProgram p;
    // Takes the alternative by value since the list is const, giving Add a copy of its own.
    std::visit([&](auto d) { p.Add(d); }, dummy);
    EXPECT_CHECK_FAILURE(
        p.Lower(), "Check failed: false all dummies should have been removed by merge by now");
  }
}

// The expected strings are the standard library's own messages, so they depend on which
// implementation is linked. They also tell the two lookups apart: units and spill offsets give
// "map::at", the instruction table "unordered_map::at".
TEST(PassLower, MissingUnitsAndSpillOffsetsThrowMapAt) {
  {
    VirtualProgram p;
    // Erases the unit by the id Add returns, while the instruction stays in the program and its
    // order.
    p.units.erase(p.Add(LoadWeight{}));
    EXPECT_EQ(OutOfRange([&] { p.Lower(); }), "map::at");
  }
  FillTile fill;
  fill.spill = SBuf{1};
  SpillTile spill;
  spill.dest_buf = SBuf{2};
  {
    VirtualProgram p;
    p.units.erase(p.Add(fill));
    // Supplies the spill offset, so the missing unit is the only thing that can fail. An offset of
    // 0 is a valid entry, not a sign of absence.
    p.spills = {{SBuf{1}, 0}};
    EXPECT_EQ(OutOfRange([&] { p.Lower(); }), "map::at");
  }
  {
    VirtualProgram p;
    p.Add(fill);
    EXPECT_EQ(OutOfRange([&] { p.Lower(); }), "map::at");
  }
  {
    VirtualProgram p;
    p.Add(spill);
    // The map is not empty but holds SBuf{1}, whereas the spill writes to SBuf{2}; an entry for
    // another buffer must not be used.
    p.spills = {{SBuf{1}, 0}};
    EXPECT_EQ(OutOfRange([&] { p.Lower(); }), "map::at");
  }
  {
    VirtualProgram p;
    p.Add(LoadWeight{});
    // Puts an id into the order that no instruction was stored under, so the failing lookup is the
    // one for the instruction itself.
    p.code.program_order.push_back(InstrId{kBase + 50});
    EXPECT_EQ(OutOfRange([&] { p.Lower(); }), "unordered_map::at");
  }
}

LoadWeight Weights(int64_t dest, int32_t addr, int32_t count) {
  LoadWeight w;
  w.dest = WBuf{dest};
  w.buff_addr = addr;
  w.count = count;
  return w;
}

// A 1x1 kernel over 8x8 gives 8x8 again, so tiles can be chained from one convolution to the next
// without changing size.
Convolution Conv(ABuf dest, DBuf in, WBuf weights) {
  Convolution c;
  c.dest = dest;
  c.dbuf = in;
  c.wbuf = weights;
  c.toh = c.tow = c.tih = c.tiw = 8;
  c.kh = c.kw = 1;
  return c;
}

// What the compile visitors emit for a convolution with a fused activation followed by a
// convolution whose activation adds the first activation's result back in.
TEST(PassLower, LowersASmallNetworkProgram) {
  VirtualProgram p;
  const Unit loadw{Module::LOAD_WEIGHT, 0}, loadt{Module::LOAD_TILE, 0};
  const Unit conv{Module::CONVOLUTION, 1}, store{Module::STORE_TILE, 0};
  const debug::Location loc = Loc("act");

  LoadTile in;
  in.dest = DBuf{1};
  in.h = in.w = in.stride = 8;
  in.d = 32;
  in.loc = Loc("x");
  p.Add(in, loadt);
  p.Add(Weights(1, 0, 40), loadw);
  p.Add(Conv(ABuf{1}, DBuf{1}, WBuf{1}), conv);
  p.Add(Weights(2, 1280, 22), loadw);
  ActRegular regular;
  regular.dest = DBuf{2};
  regular.param_buf = WBuf{2};
  regular.input_buf = ABuf{1};
  regular.height = regular.width = 8;
  regular.loc = loc;
  regular.impl = ActRegular::ActRegularImpl{
      .bias_off = 0, .act_off = 4, .req0_off = 12, .req1_off = 17, .leaky_offset = -1};
  const InstrId act0 = p.Add(regular, kAct0);
  p.Add(Weights(3, 2048, 40), loadw);
  p.Add(Conv(ABuf{2}, DBuf{2}, WBuf{3}), conv);
  p.Add(Weights(4, 3328, 32), loadw);
  ActResidual residual;
  residual.dest = DBuf{3};
  residual.param_buf = WBuf{4};
  residual.i0_buf = ABuf{2};
  // DBuf{2} is the first activation's result. It also feeds the second convolution, so it has two
  // readers.
  residual.i1_buf = DBuf{2};
  residual.i0h = residual.i0w = 8;
  residual.loc = loc;
  residual.impl = ActResidual::ActResidualImpl{.i1h = 8,
                                               .i1w = 8,
                                               .b0_off = 0,
                                               .act0_off = 4,
                                               .req0_off = 12,
                                               .req1_off = 17,
                                               .req2_off = 22,
                                               .leaky_offset = 27};
  const InstrId act1 = p.Add(residual, kAct1);
  StoreTile out_tile;
  out_tile.databuf = DBuf{3};
  out_tile.bufferAddr = 4096;
  out_tile.h = out_tile.w = out_tile.stride = 8;
  p.Add(out_tile, store);
  const InstrId last_virtual = p.code.program_order.back();
  // Copied before Lower runs, so that the last check can show the program's order was left alone.
  const std::vector<InstrId> virtual_order(p.code.program_order.begin(),
                                           p.code.program_order.end());
  const Lowered out = p.Lower();

  // Every virtual id but the activations', in virtual order, with the chains in their places.
  std::vector<InstrId> expected;
  // New ids start after the last virtual one, even for an activation in the middle of the program.
  // With last id N, the first chain gets N+1 to N+7 and the second N+8 to N+14, so ids in the
  // lowered order do not simply ascend.
  int64_t next = last_virtual.value;
  for (InstrId id : virtual_order) {
    if (id != act0 && id != act1) {
      expected.push_back(id);
      continue;
    }
    for (int k = 0; k < 7; ++k) expected.push_back(InstrId{++next});
  }
  EXPECT_EQ(out.order, expected);
  EXPECT_EQ(out.code.id_gen, p.code.id_gen);
  EXPECT_EQ(p.code.id_gen->instr_counter, next);

  // Both activations, regular and residual, expand to this same sequence of kinds; they differ in
  // their fields, not in their length.
  const std::vector<std::size_t> chain = {KindOf<BiasAddSetup>(),    KindOf<ActivationSetup>(),
                                          KindOf<RequantizeSetup>(), KindOf<RequantizeSetup>(),
                                          KindOf<RequantizeSetup>(), KindOf<RequantizeSetup>(),
                                          KindOf<RunPipeline>()};
  std::vector<std::size_t> kinds = {KindOf<LoadTile>(), KindOf<LoadWeight>(), KindOf<Convolution>(),
                                    KindOf<LoadWeight>()};
  kinds.insert(kinds.end(), chain.begin(), chain.end());
  kinds.insert(kinds.end(), {KindOf<LoadWeight>(), KindOf<Convolution>(), KindOf<LoadWeight>()});
  kinds.insert(kinds.end(), chain.begin(), chain.end());
  kinds.push_back(KindOf<StoreTile>());
  EXPECT_EQ(out.Kinds(), kinds);

  ASSERT_EQ(out.units.size(), out.order.size());
  for (std::size_t k = 0; k < out.order.size(); ++k) {
    const InstrId id = out.order[k];
    // Ids above the last virtual one belong to the chains. Four instructions come first, so the
    // first chain fills positions 4 to 10 and the second 14 to 20; any boundary from 11 to 14
    // separates them.
    if (id.value > last_virtual.value) {
      EXPECT_EQ(out.units.at(id), k < 11 ? kAct0 : kAct1) << k;
      continue;
    }
    // What passed through is compared with its virtual source under the same id, both for its unit
    // and for its printed text.
    EXPECT_EQ(out.units.at(id), p.units.at(id));
    EXPECT_EQ(Text(out.program[k]), Text(p.code.instructions.at(id).first));
  }
  // Positions 10 and 20 hold the run that closes each chain. The second one's input1 must be the
  // first one's destination, DBuf{2}, which is how the earlier result gets added back in.
  EXPECT_EQ(out.At<RunPipeline>(10).input0, ABuf{1});
  EXPECT_EQ(out.At<RunPipeline>(10).dest, DBuf{2});
  EXPECT_EQ(out.At<RunPipeline>(20).input1, DBuf{2});
  EXPECT_EQ(out.At<RunPipeline>(20).pattern, 15);
  // The virtual program is read, not changed.
  EXPECT_EQ(std::vector<InstrId>(p.code.program_order.begin(), p.code.program_order.end()),
            virtual_order);
}

}  // namespace
}  // namespace nyra::compile::lower_test
