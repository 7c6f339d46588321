// Translation of synchronised programs into first-generation IP instructions: the setups with
// their enable flags, the other kinds' fields, the semaphore direction, the convolution and
// depthwise splits with their worked values, the simulator form and its records, the failures,
// and a program synchronised by the compiler's own pass.
#include "ip_translate/orvik1/ip_translator_orvik1.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "config/arch.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "virtual/code.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
namespace ip = axo::orvik1;
using Streams = std::map<ip::Unit, std::vector<ip::Orvik1Instruction>>;

// The first-generation preset with the channel count of the worked values.
axo::Arch TestArch(int32_t channels = 16) {
  axo::Arch arch = axo::Arch::FromString("arch: AXOM180R0002").value();
  arch.channels = channels;
  return arch;
}

// A compile instruction with the members `set` gives it.
template <typename I>
I Make(const std::function<void(I&)>& set) {
  I instruction{};
  set(instruction);
  return instruction;
}

sync::DepKey Key(Mem mem, Unit own, Unit peer, sync::DepType kind = sync::DepType::RAW) {
  return sync::DepKey{mem, own, peer, kind};
}

const Unit kConv1{Module::CONVOLUTION, 1};
const Unit kDw0{Module::DW_CONVOLUTION, 0};
const Unit kAct0{Module::ACTIVATION, 0};
const Unit kLoadT0{Module::LOAD_TILE, 0};
const Unit kStore0{Module::STORE_TILE, 0};
const Unit kLoadW0{Module::LOAD_WEIGHT, 0};

const ip::Unit kIpConv1{ip::Mod::Convolution, 1};
const ip::Unit kIpAct0{ip::Mod::Act, 0};
const ip::Unit kIpLoadT0{ip::Mod::LoadTile, 0};
const ip::Unit kIpStore0{ip::Mod::StoreTile, 0};
const ip::Unit kIpLoadW0{ip::Mod::LoadWeight, 0};

// Buffers every fixture places, with their addresses in the comments.
const buffer::DBuf kTile{1};  // 40
const buffer::DBuf kDup{2};   // 60
const buffer::DBuf kIn{3};    // 100
const buffer::DBuf kOut{4};   // 700
const buffer::DBuf kRes{6};   // 900
const buffer::ABuf kAcc{1};   // 32
const buffer::WBuf kW{1};     // 0
const buffer::WBuf kW2{2};    // 500
const buffer::WBuf kUnplacedW{9};

// A program under construction: instructions get ids 1, 2, ... in order.
struct Program {
  Program() {
    Place(kTile, 40);
    Place(kDup, 60);
    Place(kIn, 100);
    Place(kOut, 700);
    Place(kRes, 900);
    Place(kAcc, 32);
    Place(kW, 0);
    Place(kW2, 500);
  }

  template <typename I>
  void Add(I instruction, Unit unit, sync::SyncFlags flags = {}) {
    instruction.id = instr::InstrId(static_cast<int64_t>(code.size()) + 1);
    units[instruction.id] = unit;
    code.push_back(sync::SyncInstruction{instruction, std::move(flags)});
  }

  template <typename Kind>
  void Place(buffer::Buffer<Kind> b, int32_t offset) {
    const buffer::BufferVariant v{b};
    buffers[v] = PhysicalBuffer{buffer::BufType(v), offset, 1};
  }

  template <typename T = ip::Orvik1Instruction>
  std::map<ip::Unit, std::vector<T>> Translate() const {
    return TranslatorOrvik1<T>(arch, code, buffers, units).DoIt();
  }

  // The instructions of the only unit that received any.
  std::vector<ip::Orvik1Instruction> Only() const {
    const Streams streams = Translate();
    EXPECT_EQ(streams.size(), 1u);
    return streams.empty() ? std::vector<ip::Orvik1Instruction>{} : streams.begin()->second;
  }

  axo::Arch arch = TestArch();
  std::vector<sync::SyncInstruction> code;
  BufferPlacement buffers;
  UnitAssignment units;
};

ip::Sema IpSema(ip::Unit from, ip::Unit to, ip::Mem mem, uint32_t war = 0) {
  return ip::Sema{from, to, mem, war};
}

// A convolution on CONV 1 waits on a tile load (and carries a weight-load key it does not wait
// on) and signals the activation unit.
sync::SyncFlags ConvFlags() {
  sync::SyncFlags f;
  f.decs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
  f.decs[Key(Mem::WeightMem, kConv1, kLoadW0, sync::DepType::WAR)] = false;
  f.incs[Key(Mem(Mem::AccMem, 2), kConv1, kAct0)] = true;
  return f;
}
ip::SemaMap ConvDecs(bool real) {
  return {{IpSema(kIpLoadT0, kIpConv1, ip::Mem::DataMem), real},
          {IpSema(kIpLoadW0, kIpConv1, ip::Mem::WeightMem, 1), false}};
}
ip::SemaMap ConvIncs(bool real) {
  return {{IpSema(kIpConv1, kIpAct0, ip::Mem{ip::Mem::AccMem, 2}), real}};
}

template <typename X>
std::vector<X> As(const std::vector<ip::Orvik1Instruction>& list) {
  std::vector<X> out;
  for (const auto& i : list) out.push_back(std::get<X>(i));
  return out;
}

// The tap-split worked example: a 3 x 3 kernel dilated by 2 over a 6 x 6 tile padded by 1.
instr::Convolution WorkedDilated() {
  return Make<instr::Convolution>([](auto& c) {
    c.dest = kAcc;
    c.dbuf = kIn;
    c.wbuf = kW;
    c.toh = c.tow = 4;
    c.ys = c.xs = 1;
    c.tih = c.tiw = 6;
    c.tpad = c.lpad = 1;
    c.kh = c.kw = 3;
    c.dil_h = c.dil_w = 2;
    c.inStride = 6;
    c.zero_point = 7;
    c.signed_input = true;
    c.lock_group = 2;
    c.d_ord = 1;
    c.d_cnt = 3;
    c.w_ord = 1;
    c.w_cnt = 2;
  });
}

TEST(Orvik1Translator, TapSplitWorkedExample) {
  Program p;
  p.Add(WorkedDilated(), kConv1, ConvFlags());
  const auto pieces = As<ip::Convolution>(p.Translate().at(kIpConv1));
  ASSERT_EQ(pieces.size(), 9u);
  struct Tap {
    size_t t;
    uint32_t pad, input_addr, extent, weight_addr;
  };
  for (const Tap& tap : {Tap{0, 1, 100, 3, 0}, Tap{4, 0, 107, 4, 64}, Tap{8, 0, 121, 3, 128}}) {
    const ip::Convolution& r = pieces[tap.t];
    SCOPED_TRACE(tap.t);
    EXPECT_EQ(r.top_pad, tap.pad);
    EXPECT_EQ(r.left_pad, tap.pad);
    EXPECT_EQ(r.input_addr, tap.input_addr);
    EXPECT_EQ(r.input_height, tap.extent);
    EXPECT_EQ(r.input_width, tap.extent);
    EXPECT_EQ(r.weight_addr, tap.weight_addr);
  }
  for (size_t t = 0; t < 9; ++t) {
    const ip::Convolution& r = pieces[t];
    SCOPED_TRACE(t);
    EXPECT_EQ(std::make_tuple(r.kernel_height, r.kernel_width), std::make_tuple(1u, 1u));
    EXPECT_EQ(std::make_tuple(r.output_addr, r.output_height, r.output_width, r.input_stride),
              std::make_tuple(32u, 4u, 4u, 6u));
    EXPECT_EQ(std::make_tuple(r.x_stride, r.y_stride, r.zero_point, r.signed_input),
              std::make_tuple(1u, 1u, 7u, true));
    EXPECT_EQ(r.accumulate, t != 0);  // tap 0 keeps the instruction's flag (false)
    EXPECT_EQ(r.decs, ConvDecs(t == 0));
    EXPECT_EQ(r.incs, ConvIncs(t == 8));
    // A split carries no reduction or lock members.
    EXPECT_FALSE(r.is_small);
    EXPECT_EQ(std::make_tuple(r.chain_position, r.reduct_mode, r.reduct_sync_fix, r.wait_for_idle),
              std::make_tuple(0u, 0u, 0u, false));
    EXPECT_EQ(std::make_tuple(r.lock_group, r.data_lock_order, r.data_lock_count,
                              r.weight_lock_order, r.weight_lock_count),
              std::make_tuple(-1, 0, 1, 0, 1));
  }
}

// A small-channel convolution that is also dilated is split by taps, and its pieces are not
// small-channel ones.
TEST(Orvik1Translator, DilationWinsOverSmallChannels) {
  Program p;
  instr::Convolution c = WorkedDilated();
  c.is_small = true;
  p.Add(c, kConv1);
  const auto pieces = As<ip::Convolution>(p.Only());
  ASSERT_EQ(pieces.size(), 9u);
  for (const ip::Convolution& r : pieces) EXPECT_FALSE(r.is_small);
}

TEST(Orvik1Translator, SmallChannelPlanOfOneSubKernel) {
  Program p;
  p.arch = TestArch(64);
  ASSERT_EQ(
      SmallChannelsParametersBase(2, 2, 0, 64, 64, 64, 64, p.arch.data_row_merge).num_sub_kernels,
      1);
  p.Add(Make<instr::Convolution>([](auto& c) {
          c.dest = kAcc;
          c.dbuf = kIn;
          c.wbuf = kW2;
          c.toh = c.tow = 3;
          c.tih = c.tiw = 4;
          c.kh = c.kw = 2;
          c.ys = c.xs = 1;
          c.dil_h = c.dil_w = 1;
          c.inStride = 4;
          c.is_small = true;
          c.accumulate = true;
          c.lock_group = 3;
          c.d_cnt = 4;
        }),
        kConv1, ConvFlags());
  const auto pieces = As<ip::Convolution>(p.Only());
  ASSERT_EQ(pieces.size(), 1u);
  ip::Convolution expected{.output_addr = 32,
                           .output_height = 3,
                           .output_width = 3,
                           .input_addr = 100,
                           .input_height = 4,
                           .input_width = 4,
                           .input_stride = 4,
                           .weight_addr = 500,
                           .kernel_height = 2,
                           .kernel_width = 2,
                           .x_stride = 1,
                           .y_stride = 1,
                           .accumulate = true,
                           .is_small = true,
                           .decs = ConvDecs(true),
                           .incs = ConvIncs(true)};
  EXPECT_EQ(pieces[0], expected);
}

// An undilated convolution with every member set; `tweak` changes it.
instr::Convolution PlainConv(const std::function<void(instr::Convolution&)>& tweak = {}) {
  instr::Convolution c = Make<instr::Convolution>([](auto& c) {
    c.dest = kAcc;
    c.dbuf = kIn;
    c.wbuf = kW2;
    c.toh = 4;
    c.tow = 5;
    c.tih = 6;
    c.tiw = 7;
    c.tpad = 1;
    c.lpad = 2;
    c.kh = c.kw = 3;
    c.ys = 2;
    c.xs = 1;
    c.accumulate = true;
    c.zero_point = 5;
    c.signed_input = true;
    c.dil_h = c.dil_w = 1;
    c.inStride = 8;
    c.isub_off = 3;
    c.lock_group = 2;
    c.d_ord = 1;
    c.d_cnt = 3;
    c.w_ord = 0;
    c.w_cnt = 2;
    c.wait_for_idle = true;
  });
  if (tweak) tweak(c);
  return c;
}

TEST(Orvik1Translator, PlainConvolutionRecord) {
  Program p;
  p.Add(PlainConv(), kConv1, ConvFlags());
  // Outside a chain wait_for_idle is not carried over; the lock members are.
  const ip::Convolution expected{.output_addr = 32,
                                 .output_height = 4,
                                 .output_width = 5,
                                 .input_addr = 103,
                                 .input_height = 6,
                                 .input_width = 7,
                                 .input_stride = 8,
                                 .top_pad = 1,
                                 .left_pad = 2,
                                 .weight_addr = 500,
                                 .kernel_height = 3,
                                 .kernel_width = 3,
                                 .x_stride = 1,
                                 .y_stride = 2,
                                 .accumulate = true,
                                 .zero_point = 5,
                                 .signed_input = true,
                                 .lock_group = 2,
                                 .data_lock_order = 1,
                                 .data_lock_count = 3,
                                 .weight_lock_order = 0,
                                 .weight_lock_count = 2,
                                 .decs = ConvDecs(true),
                                 .incs = ConvIncs(true)};
  EXPECT_EQ(As<ip::Convolution>(p.Only()), std::vector<ip::Convolution>{expected});

  // The transposed flag has nowhere to go.
  Program transposed;
  transposed.Add(PlainConv([](auto& c) { c.is_transposed = true; }), kConv1, ConvFlags());
  EXPECT_EQ(transposed.Translate(), p.Translate());

  // The unset destination is not looked up and addresses 0.
  Program unset;
  unset.Add(PlainConv([](auto& c) { c.dest = buffer::ABuf{0}; }), kConv1);
  EXPECT_EQ(std::get<ip::Convolution>(unset.Only().at(0)).output_addr, 0u);
}

TEST(Orvik1Translator, ChainMembers) {
  using IT = instr::InterconnectType;
  struct Chain {
    bool prev, next;
    IT type;
    int32_t place, group;
    uint32_t position, mode, sync_fix;
  };
  const Chain chains[] = {
      {false, true, IT::SharedData, 3, 0, 1, 0, 3}, {true, true, IT::SharedWeight, 2, 0, 2, 1, 2},
      {true, false, IT::WideKernel, 1, 4, 3, 3, 3}, {false, true, IT::WideInput, 5, 6, 1, 2, 0},
      {true, false, IT::WideInput, 5, 6, 3, 2, 0},
  };
  for (const Chain& chain : chains) {
    for (const bool wait : {false, true}) {
      Program p;
      p.Add(PlainConv([&](auto& c) {
              c.reduct_prev = chain.prev;
              c.reduct_next = chain.next;
              c.interconnect = chain.type;
              c.interconnect_arg = chain.place;
              c.wide_kernel_arg = chain.group;
              c.wait_for_idle = wait;
            }),
            kConv1);
      const auto r = std::get<ip::Convolution>(p.Only().at(0));
      EXPECT_EQ(
          std::make_tuple(r.chain_position, r.reduct_mode, r.reduct_sync_fix, r.wait_for_idle),
          std::make_tuple(chain.position, chain.mode, chain.sync_fix, wait))
          << static_cast<int>(chain.type) << " " << chain.position;
    }
  }
}

// One depthwise convolution dilated along the width only, for its segment plan.
std::vector<ip::DepthwiseConv> DilatedDepthwise(int32_t kh, int32_t kw, int32_t dil_h,
                                                int32_t dil_w, sync::SyncFlags flags = {}) {
  Program p;
  p.Add(Make<instr::DWConvolution>([&](auto& c) {
          c.dest = kAcc;
          c.dbuf = kIn;
          c.wbuf = kW2;
          c.toh = c.tow = 4;
          c.tih = 4 + (kh - 1) * dil_h;
          c.tiw = 4 + (kw - 1) * dil_w;
          c.kh = kh;
          c.kw = kw;
          c.ys = c.xs = 1;
          c.dil_h = dil_h;
          c.dil_w = dil_w;
          c.inStride = 64;
          c.accumulate = false;
          c.zero_point = 3;
        }),
        kDw0, std::move(flags));
  return As<ip::DepthwiseConv>(p.Only());
}

// Without pads, a segment (a, b) of the first kernel row reads from input column a with a
// 1 x b kernel.
TEST(Orvik1Translator, DepthwiseSegmentPlans) {
  using Segments = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Plan {
    int32_t kw, dil_w;
    Segments segments;
  };
  const Plan plans[] = {
      {3, 1, {{0, 3}}},
      {5, 1, {{0, 3}, {3, 2}}},
      {3, 2, {{0, 3}, {4, 1}}},
      {3, 3, {{0, 1}, {3, 1}, {6, 1}}},
  };
  for (const Plan& plan : plans) {
    // A height dilation alone already takes the segment split.
    const auto records = DilatedDepthwise(1, plan.kw, 2, plan.dil_w);
    Segments got;
    for (const ip::DepthwiseConv& r : records) {
      EXPECT_EQ(r.kernel_height, 1u);
      got.emplace_back(r.input_addr - 100, r.kernel_width);
    }
    EXPECT_EQ(got, plan.segments) << plan.kw << " " << plan.dil_w;
  }
}

TEST(Orvik1Translator, DepthwiseSegmentSplitOfADilatedThreeByThree) {
  sync::SyncFlags f;
  f.decs[Key(Mem::DataMem, kDw0, kLoadT0)] = true;
  f.incs[Key(Mem(Mem::AccMem, 0), kDw0, kAct0)] = true;
  const auto records = DilatedDepthwise(3, 3, 2, 2, f);
  ASSERT_EQ(records.size(), 6u);
  const uint32_t weights[] = {500, 503, 504, 507, 508, 511};
  const uint32_t widths[] = {3, 1, 3, 1, 3, 1};
  for (size_t i = 0; i < 6; ++i) {
    const ip::DepthwiseConv& r = records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.weight_addr, weights[i]);
    EXPECT_EQ(std::make_tuple(r.kernel_height, r.kernel_width), std::make_tuple(1u, widths[i]));
    EXPECT_EQ(r.accumulate, i != 0);
    EXPECT_EQ(r.decs.begin()->second, i == 0);
    EXPECT_EQ(r.incs.begin()->second, i == 5);
    EXPECT_EQ(r.zero_point, 3u);
    EXPECT_FALSE(r.wait_for_idle);
    EXPECT_FALSE(r.is_small);
  }
  // Row j starts 2 j rows down the input.
  EXPECT_EQ(records[2].input_addr, 100u + 2 * 64);
  EXPECT_EQ(records[5].input_addr, 100u + 4 * 64 + 4);
}

TEST(Orvik1Translator, DepthwiseDilatedInHeightOnly) {
  const auto records = DilatedDepthwise(3, 3, 2, 1);
  ASSERT_EQ(records.size(), 3u);
  for (uint32_t j = 0; j < 3; ++j) {
    EXPECT_EQ(records[j].weight_addr, 500 + 3 * j);
    EXPECT_EQ(std::make_tuple(records[j].kernel_height, records[j].kernel_width),
              std::make_tuple(1u, 3u));
  }
}

TEST(Orvik1Translator, UndilatedDepthwiseIsOneRecord) {
  sync::SyncFlags f;
  f.decs[Key(Mem::DataMem, kDw0, kLoadT0)] = true;
  f.incs[Key(Mem(Mem::AccMem, 0), kDw0, kAct0)] = true;
  const auto records = DilatedDepthwise(3, 3, 1, 1, f);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::make_tuple(records[0].kernel_height, records[0].kernel_width),
            std::make_tuple(3u, 3u));
  EXPECT_FALSE(records[0].wait_for_idle);
  EXPECT_TRUE(records[0].decs.begin()->second);
  EXPECT_TRUE(records[0].incs.begin()->second);
}

// The setups read the first-generation parameters and take an enable flag from them; an
// unset weight buffer addresses 0 whatever the offset.
TEST(Orvik1Translator, SetupsWithEnableFlags) {
  Program p;
  instr::ActivationSetup act;
  act.buf = kW2;
  act.params = instr::ActivationSetup::ActivationSetupOrvik1Impl{.enable = 7, .type = 2, .off = 4};
  p.Add(act, kAct0);
  act.buf = buffer::WBuf{0};
  act.params = instr::ActivationSetup::ActivationSetupOrvik1Impl{.enable = 0, .type = 1, .off = 4};
  p.Add(act, kAct0);
  instr::RequantizeSetup req;
  req.buf = kW2;
  req.params = instr::RequantizeSetup::RequantizeSetupOrvik1Impl{
      .branch = 2, .enable = 1, .inZp = -128, .outZp = 9, .off = 6};
  p.Add(req, kAct0);
  req.buf = buffer::WBuf{0};
  p.Add(req, kAct0);
  p.Add(Make<instr::BiasAddSetup>([](auto& b) {
          b.buf = buffer::WBuf{0};
          b.enable = 1;
          b.off = 8;
        }),
        kAct0);
  p.Add(Make<instr::BiasAddSetup>([](auto& b) {
          b.buf = kW2;
          b.off = 8;
        }),
        kAct0);
  p.Add(Make<instr::ScaleSetup>([](auto& s) {
          s.buf = kW2;
          s.offset = 2;
          s.dim_sel = 1;
          s.dim_start = -3;
          s.dim_size = 4;
          s.dim_off = -5;
        }),
        kAct0);
  const Streams expected{
      {kIpAct0,
       {ip::ActivationSetup{.enable_flag = true, .weight_addr = 504, .activation_type = 2},
        ip::ActivationSetup{.enable_flag = false, .weight_addr = 0, .activation_type = 1},
        ip::RequantizeSetup{.slot_selector = 2,
                            .enable_flag = true,
                            .weight_addr = 506,
                            .input_zero_point = 4294967168u,
                            .output_zero_point = 9},
        ip::RequantizeSetup{.slot_selector = 2,
                            .enable_flag = true,
                            .weight_addr = 0,
                            .input_zero_point = 4294967168u,
                            .output_zero_point = 9},
        ip::BiasAddSetup{.enable_flag = true, .weight_addr = 0},
        ip::BiasAddSetup{.enable_flag = false, .weight_addr = 508},
        ip::ScaleSetup{.weight_addr = 502,
                       .dimension_selector = 1,
                       .dimension_start = -3,
                       .dimension_size = 4,
                       .dimension_offset = -5}}}};
  EXPECT_EQ(p.Translate(), expected);
}

TEST(Orvik1Translator, LoadStoreAndRunKinds) {
  Program p;
  p.Add(Make<instr::LoadWeight>([](auto& l) {
          l.dest = kW;
          l.duplicates = {kW2};
          l.buff_addr = 4096;
          l.count = 9;
        }),
        kLoadW0);
  p.Add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kTile;
          l.duplicates = {kDup};
          l.addr = 100;
          l.subtile_offset = 3;
          l.h = 2;
          l.w = 5;
          l.d = 16;
          l.stride = 7;
          l.local_stride = 9;
          l.duplicate = true;
        }),
        kLoadT0);
  p.Add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kOut;
          s.bufferAddr = 1234;
          s.h = 3;
          s.w = 4;
          s.stride = 8;
        }),
        kStore0);
  p.Add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.dup = {kTile};
          r.osub_off = 2;
          r.input0 = kAcc;
          r.input1 = kRes;
          r.i1_off = 5;
          r.res_in_sub_off = 1;
          r.pattern = 3;
          r.i0H = 2;
          r.i0W = 3;
          r.i1H = 4;
          r.i1W = 5;
          r.out_stride = 6;
          r.signed_output = true;
        }),
        kAct0);
  p.Add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.input0 = kAcc;
          r.input1 = buffer::DBuf{0};
          r.i1_off = 5;
        }),
        kAct0);
  p.Add(Make<instr::RunScale>([](auto& r) {
          r.dest = kOut;
          r.duplicates = {kTile};
          r.input = kIn;
          r.oH = 2;
          r.oW = 3;
          r.in_stride = 4;
          r.signed_input = true;
        }),
        kAct0);
  p.Add(Make<instr::RunMaxPool>([](auto& r) {
          r.dest = kOut;
          r.duplicates = {kTile};
          r.dbuf = kIn;
          r.toh = 1;
          r.tow = 2;
          r.tih = 3;
          r.tiw = 4;
          r.tpad = 5;
          r.lpad = 6;
          r.ph = 7;
          r.pw = 8;
          r.ys = 9;
          r.xs = 10;
          r.pool_aux = 11;
          r.acc = 12;
          r.signed_input = true;
        }),
        kAct0);
  const Streams expected{
      {kIpAct0,
       {ip::RunPipeline{.pattern_selector = 3,
                        .output_addr = {702, 42},
                        .output_stride = 6,
                        .input0_addr = 32,
                        .input0_height = 2,
                        .input0_width = 3,
                        .input1_addr = 906,
                        .input1_height = 4,
                        .input1_width = 5,
                        .signed_output = true},
        ip::RunPipeline{.output_addr = {700}, .input0_addr = 32, .input1_addr = 0},
        ip::RunScale{.output_addr = {700, 40},
                     .output_height = 2,
                     .output_width = 3,
                     .input_addr = 100,
                     .input_stride = 4,
                     .signed_input = true},
        ip::RunMaxPool{.output_addr = {700, 40},
                       .output_height = 1,
                       .output_width = 2,
                       .input_addr = 100,
                       .input_height = 3,
                       .input_width = 4,
                       .input_stride = 11,
                       .top_pad = 5,
                       .left_pad = 6,
                       .pool_height = 7,
                       .pool_width = 8,
                       .x_stride = 10,
                       .y_stride = 9,
                       .pad_value = 12,
                       .signed_input = true}}},
      {kIpStore0,
       {ip::StoreTile{
           .local_addr = 700, .ddr_offset = 1234, .tile_height = 3, .tile_width = 4, .stride = 8}}},
      {kIpLoadT0,
       {ip::LoadTile{.local_addr = {43, 63},
                     .ddr_offset = 100 + 16 * 3,
                     .tile_height = 2,
                     .tile_width = 5,
                     .tile_depth = 16,
                     .local_stride = 9,
                     .stride = 7,
                     .duplicate = true}}},
      {kIpLoadW0, {ip::LoadWeight{.dest_addr = {0, 500}, .ddr_offset = 4096, .count = 9}}},
  };
  EXPECT_EQ(p.Translate(), expected);
}

// The key (DataMem 0, CONV 1, LOADT 0, RAW) among the decrements waits on the semaphore
// LoadTile 0 signals to Convolution 1; among the increments it signals Convolution 1 to
// LoadTile 0. False entries travel too.
TEST(Orvik1Translator, SemaphoreDirection) {
  Program p;
  sync::SyncFlags f;
  f.decs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
  f.incs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
  f.incs[Key(Mem(Mem::ExternalWeightBuf, 1), kConv1, kStore0, sync::DepType::WAR)] = false;
  p.Add(PlainConv(), kConv1, f);
  const auto r = std::get<ip::Convolution>(p.Only().at(0));
  EXPECT_EQ(r.decs, (ip::SemaMap{{IpSema(kIpLoadT0, kIpConv1, ip::Mem::DataMem), true}}));
  EXPECT_EQ(r.incs,
            (ip::SemaMap{
                {IpSema(kIpConv1, kIpLoadT0, ip::Mem::DataMem), true},
                {IpSema(kIpConv1, kIpStore0, ip::Mem{ip::Mem::ExternalWeightBuf, 1}, 1), false}}));

  const TranslatorOrvik1<ip::Orvik1Instruction> t(p.arch, p.code, p.buffers, p.units);
  EXPECT_EQ(t.Translate(Mem::DataMem), 0);
  EXPECT_EQ(t.Translate(Mem::AccMem), 1);
  EXPECT_EQ(t.Translate(Mem::WeightMem), 2);
  EXPECT_EQ(t.Translate(Mem::ExternalDataBuf), 3);
  EXPECT_EQ(t.Translate(Mem::ExternalWeightBuf), 4);
}

TEST(Orvik1Translator, EmptyAndMergeOnlyProgramsGiveNoLists) {
  Program p;
  EXPECT_TRUE(p.Translate().empty());
  instr::MergeSubTiles merge;
  merge.dest = buffer::BufferVariant{kOut};
  p.code.push_back(sync::SyncInstruction{merge, ConvFlags()});
  EXPECT_TRUE(p.Translate().empty());
  EXPECT_TRUE(p.Translate<SerDesInstruction>().empty());
}

// Instructions of one unit keep program order whatever their kinds.
TEST(Orvik1Translator, OneUnitKeepsProgramOrder) {
  Program p;
  p.Add(Make<instr::BiasAddSetup>([](auto& b) { b.enable = 1; }), kAct0);
  p.Add(PlainConv(), kConv1);
  p.Add(Make<instr::RunScale>([](auto& r) {
          r.dest = kOut;
          r.input = kIn;
        }),
        kAct0);
  p.Add(Make<instr::ScaleSetup>([](auto& s) { s.buf = kW; }), kAct0);
  const Streams streams = p.Translate();
  std::vector<size_t> kinds;
  for (const auto& i : streams.at(kIpAct0)) kinds.push_back(i.index());
  EXPECT_EQ(kinds, (std::vector<size_t>{5, 10, 8}));
}

enum class Thrown { OutOfRange, BadVariant, Runtime };

struct ErrorCase {
  const char* name;
  std::function<void(Program&)> build;
  Thrown type;
  const char* message;  // empty: not checked
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Orvik1TranslatorErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Orvik1TranslatorErrors, StopTheTranslation) {
  const ErrorCase& c = GetParam();
  Program p;
  c.build(p);
  try {
    p.Translate();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(c.type, Thrown::OutOfRange);
    if (*c.message != '\0') {
      EXPECT_STREQ(e.what(), c.message);
    }
  } catch (const std::bad_variant_access&) {
    EXPECT_EQ(c.type, Thrown::BadVariant);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.type, Thrown::Runtime);
    if (*c.message != '\0') {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orvik1Translator, Orvik1TranslatorErrors,
    ::testing::Values(ErrorCase{"ScaleSetupUnplaced",
                                [](Program& p) {
                                  p.Add(
                                      Make<instr::ScaleSetup>([](auto& s) { s.buf = kUnplacedW; }),
                                      kAct0);
                                },
                                Thrown::OutOfRange, "map::at"},
                      ErrorCase{"UnassignedInstruction",
                                [](Program& p) {
                                  p.Add(PlainConv(), kConv1);
                                  p.units.clear();
                                },
                                Thrown::OutOfRange, "map::at"},
                      ErrorCase{"GenericActivationSetup",
                                [](Program& p) {
                                  instr::ActivationSetup act;
                                  act.params = instr::ActivationSetup::ActivationSetupImpl{};
                                  p.Add(act, kAct0);
                                },
                                Thrown::BadVariant, ""},
                      ErrorCase{"GenericRequantizeSetup",
                                [](Program& p) {
                                  instr::RequantizeSetup req;
                                  req.params = instr::RequantizeSetup::RequantizeSetupImpl{};
                                  p.Add(req, kAct0);
                                },
                                Thrown::BadVariant, ""},
                      ErrorCase{"UnitOfMergeKind",
                                [](Program& p) {
                                  p.Add(PlainConv(), Unit{Module::MERGE, 0});
                                },
                                Thrown::Runtime, "Found unsupported translated module MERGE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Orvik1TranslatorDeathTest, InternalFaultsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    Program p;
    sync::SyncFlags f;
    f.decs[Key(Mem::CodeMem, kConv1, kLoadT0)] = true;
    p.Add(PlainConv(), kConv1, f);
    EXPECT_CHECK_FAILURE(p.Translate(), "Unknown Memory type");
  }
  {
    Program p;
    p.Add(instr::ApproximationSetup{}, kAct0);
    EXPECT_CHECK_FAILURE(p.Translate(), std::string("Unsupported translation: ") +
                                            typeid(instr::ApproximationSetup).name());
  }
  {
    Program p;
    p.Add(instr::BiasAddSetupBf16{}, kAct0);
    EXPECT_CHECK_FAILURE(p.Translate(), "Unsupported");
  }
  {
    Program p;
    p.Add(PlainConv([](auto& c) { c.reduct_next = true; }), kConv1);
    EXPECT_CHECK_FAILURE(p.Translate(), "Check failed: 0 Unhandled interconnect mode");
  }
}

debug::Location OwnLocation() {
  debug::Location l;
  l.tensor.id = "t7";
  l.pane = 2;
  l.off_y = 3;
  return l;
}

// The simulator form: LoadTile and the three runs keep their own location, every other kind
// and every piece of a split the default one; records read back to the image form's
// instructions.
TEST(Orvik1TranslatorRecords, CarryLocationsAndReadBack) {
  Program p;
  p.Add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kTile;
          l.local_stride = 6;
          l.duplicate = true;
          l.loc = OwnLocation();
        }),
        kLoadT0);
  p.Add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kOut;
          s.loc = OwnLocation();
        }),
        kStore0);
  p.Add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.input0 = kAcc;
          r.loc = OwnLocation();
        }),
        kAct0);
  p.Add(Make<instr::RunMaxPool>([](auto& r) {
          r.dest = kOut;
          r.dbuf = kIn;
          r.loc = OwnLocation();
        }),
        kAct0);
  p.Add(WorkedDilated(), kConv1, ConvFlags());

  const auto records = p.Translate<SerDesInstruction>();
  const Streams image = p.Translate();
  ASSERT_EQ(records.size(), image.size());
  const auto own = [&](ip::Unit unit, size_t i) {
    const debug::Location& l = records.at(unit).at(i).location;
    EXPECT_EQ(l.instr_id, 0) << unit << " " << i;  // not tagged
    return l.tensor.id == "t7" && l.pane == 2 && l.off_y == 3;
  };
  EXPECT_TRUE(own(kIpLoadT0, 0));
  EXPECT_FALSE(own(kIpStore0, 0));
  EXPECT_TRUE(own(kIpAct0, 0));
  EXPECT_TRUE(own(kIpAct0, 1));
  for (size_t i = 0; i < 9; ++i) EXPECT_FALSE(own(kIpConv1, i));

  for (const auto& [unit, list] : image) {
    const std::vector<SerDesInstruction>& wire = records.at(unit);
    ASSERT_EQ(wire.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const SerDesInstruction back = ReadSimRecord(WriteSimRecord(wire[i]));
      EXPECT_EQ(ToInstruction(back.instruction), list[i]) << unit << " " << i;
      EXPECT_EQ(back.location.tensor.id, wire[i].location.tensor.id);
    }
  }
}

// The Convolution record's lock members do not travel; the LoadTile's stride and duplicate
// flag do, the StoreTile's local stride and done flag do not.
TEST(Orvik1TranslatorRecords, UnserialisedMembersComeBackAtTheirDefaults) {
  const auto round_trip = [](const auto& record) {
    const SerDesInstruction back =
        ReadSimRecord(WriteSimRecord(SerDesInstruction{ip::Orvik1NopInstruction(record), {}}));
    return ToInstruction(back.instruction);
  };
  const ip::Convolution c{.output_addr = 5,
                          .lock_group = 3,
                          .data_lock_order = 2,
                          .data_lock_count = 4,
                          .weight_lock_order = 1,
                          .weight_lock_count = 5};
  const auto c_back = std::get<ip::Convolution>(round_trip(c));
  EXPECT_EQ(c_back.output_addr, 5u);
  EXPECT_EQ(std::make_tuple(c_back.lock_group, c_back.data_lock_order, c_back.data_lock_count,
                            c_back.weight_lock_order, c_back.weight_lock_count),
            std::make_tuple(-1, 0, 1, 0, 1));
  const ip::LoadTile l{.local_addr = {1, 2}, .local_stride = 7, .duplicate = true};
  EXPECT_EQ(std::get<ip::LoadTile>(round_trip(l)), l);
  const ip::StoreTile s{.local_addr = 3, .local_stride = 7, .stride = 2, .signal_done = true};
  EXPECT_EQ(std::get<ip::StoreTile>(round_trip(s)), (ip::StoreTile{.local_addr = 3, .stride = 2}));
  const ip::RunPipeline r{.output_stride = 9, .signed_output = true};
  EXPECT_EQ(std::get<ip::RunPipeline>(round_trip(r)), r);
}

TEST(Orvik1TranslatorRecordsDeathTest, UnreadableRecordsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_CHECK_FAILURE(
      ReadSimRecord({0x01, 0x02}),
      "Check failed: !status.has_error\\(\\) Error deserializing: Unexpected Encoding Type");
  EXPECT_CHECK_FAILURE(
      ReadSimRecord({0xb9, 0x03}),
      "Check failed: !status.has_error\\(\\) Error deserializing: Invalid Member Count");
  EXPECT_CHECK_FAILURE(ReadSimRecord(WriteSimRecord(SerDesInstruction{})),
                       "Check failed: !record.instruction.empty\\(\\) Found empty variant");
}

// A program (weights, then LoadTile -> Convolution -> RunPipeline -> StoreTile) synchronised by
// the compiler's pass on the first-generation preset: every semaphore one unit signals is one the
// peer unit waits on, named with the same members.
TEST(Orvik1TranslatorSync, IncrementsMeetTheirDecrements) {
  const Arch arch = Arch::FromString("arch: \"AXOM180R0002\"").value();
  const axo::Arch ip_arch = TestArch(64);
  const Unit conv{Module::CONVOLUTION, 0};
  const Unit act{Module::ACTIVATION, 0};
  const Unit load{Module::LOAD_TILE, 0};
  const Unit store{Module::STORE_TILE, 0};
  const Unit load_w{Module::LOAD_WEIGHT, 0};

  instr::CodeEmitter<instr::LoweredInstructionVariant> code;
  UnitAssignment units;
  int64_t next = 1;
  const auto add = [&](auto instruction, Unit unit) {
    instruction.id = instr::InstrId(next++);
    units[instruction.id] = unit;
    code.insertAt(instruction, code.program_order.end());
  };
  add(Make<instr::LoadWeight>([](auto& l) { l.dest = kW; }), load_w);
  add(Make<instr::LoadTile>([](auto& l) {
        l.dest = kIn;
        l.addr = 100;
      }),
      load);
  add(Make<instr::Convolution>([](auto& c) {
        c.dest = kAcc;
        c.dbuf = kIn;
        c.wbuf = kW;
        c.dil_h = c.dil_w = 1;
      }),
      conv);
  add(Make<instr::RunPipeline>([](auto& r) {
        r.dest = kOut;
        r.input0 = kAcc;
        r.i0H = 2;
        r.i0W = 3;
        r.out_stride = 8;
      }),
      act);
  add(Make<instr::StoreTile>([](auto& s) {
        s.databuf = kOut;
        s.bufferAddr = 200;
      }),
      store);
  BufferPlacement buffers;
  buffers[kW] = PhysicalBuffer{Memory::WEIGHT_MEM, 0, 32};
  buffers[kIn] = PhysicalBuffer{Memory::DATA_MEM, 0, 16};
  buffers[kAcc] = PhysicalBuffer{Memory::ACC_MEM, 0, 16};
  buffers[kOut] = PhysicalBuffer{Memory::DATA_MEM, 100, 16};
  const std::vector<sync::SyncInstruction> program = sync::PassSyncCode(arch, code, buffers, units);
  const Streams streams =
      TranslatorOrvik1<ip::Orvik1Instruction>(ip_arch, program, buffers, units).DoIt();

  const auto sets = [](const ip::Orvik1Instruction& i) {
    return std::visit([](const auto& x) { return std::make_pair(x.decs, x.incs); }, i);
  };
  // Whether some instruction of `unit` has `sema` set among its decrements (or increments).
  const auto names = [&](ip::Unit unit, const ip::Sema& sema, bool decrements) {
    for (const ip::Orvik1Instruction& i : streams.at(unit)) {
      const auto [decs, incs] = sets(i);
      const ip::SemaMap& map = decrements ? decs : incs;
      const auto it = map.find(sema);
      if (it != map.end() && it->second) return true;
    }
    return false;
  };
  int handovers = 0;
  for (const auto& [unit, list] : streams) {
    for (const ip::Orvik1Instruction& i : list) {
      const auto [decs, incs] = sets(i);
      for (const auto& [sema, set] : incs) {
        if (!set) continue;
        ++handovers;
        EXPECT_EQ(sema.from, unit);
        EXPECT_TRUE(names(sema.to, sema, true)) << sema;
      }
      for (const auto& [sema, set] : decs) {
        if (!set) continue;
        EXPECT_EQ(sema.to, unit);
        EXPECT_TRUE(names(sema.from, sema, false)) << sema;
      }
    }
  }
  // Weights and tile to the convolution, accumulators to the act unit, its rows to the store.
  EXPECT_EQ(handovers, 4);
}

TEST(Orvik1UnitTranslation, MapsTheSixKindsBothWays) {
  const std::pair<Module, ip::Mod> kinds[] = {
      {Module::LOAD_WEIGHT, ip::Mod::LoadWeight},       {Module::LOAD_TILE, ip::Mod::LoadTile},
      {Module::STORE_TILE, ip::Mod::StoreTile},         {Module::CONVOLUTION, ip::Mod::Convolution},
      {Module::DW_CONVOLUTION, ip::Mod::DepthwiseConv}, {Module::ACTIVATION, ip::Mod::Act}};
  for (const auto& kind : kinds) {
    const Module module = kind.first;
    const ip::Mod mod = kind.second;
    EXPECT_EQ(orvik1::Translate(module), mod);
    EXPECT_EQ(orvik1::TranslateUnit(Unit{module, 3}), (ip::Unit{mod, 3}));
    EXPECT_EQ(TranslateUnit(ip::Unit{mod, 3}), (Unit{module, 3}));
  }
  EXPECT_THROW(orvik1::Translate(Module::PERMUTATOR), std::runtime_error);
}

TEST(Orvik1UnitTranslationDeathTest, UnknownIpKindIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_CHECK_FAILURE(TranslateUnit(ip::Unit{static_cast<ip::Mod>(7), 0}),
                       "Check failed: false Unknown mod");
}

}  // namespace
}  // namespace nyra::compile
