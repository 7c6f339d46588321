// Translation of synchronised programs into generic IP instructions: the fields of every kind,
// the semaphore direction, the pieces of decomposed convolutions, the locations the simulator
// form carries, the failures, and a program synchronised by the compiler's own pass.
#include "ip_translate/latest/ip_translator.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nop/types/variant.h>

#include "ip_translate/latest/sim_serdes.h"
#include "virtual/code.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
using Streams = std::map<axo::Unit, std::vector<axo::LatestIpInstruction>>;

// The main-IP preset with the channel count and row merge of the worked values.
Arch TestArch() {
  // The parse yields an optional (TranslatorSync below holds it as one), so value() throws here if
  // the description is rejected, and a test stops at once instead of running on a default
  // architecture.
  Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  // With 16 channels, each tap of a decomposed convolution moves the weight address by 16, as in
  // 300, 316, 332. Together with the row merge of 4 it also bounds a small-channel sub-kernel to
  // 16 / 4 = 4 taps. Changing either number invalidates the addresses and kernel splits written
  // out in the cases.
  arch.channels = 16;
  arch.data_row_merge = 4;
  return arch;
}

// A compile instruction with the members `set` gives it.
template <typename I>
I Make(const std::function<void(I&)>& set) {
  // Value-initialised, so a member the callback leaves alone holds its default. The expected
  // instructions rely on this by leaving the same members out of their designated initialisers.
  I instruction{};
  set(instruction);
  return instruction;
}

// The order of the two units matters: the unit that holds the flag comes first and the one it
// pairs with second, whether the key goes into decs or incs. The direction of the resulting
// semaphore follows from the set it is put in, not from the key.
sync::DepKey Key(Mem mem, Unit own, Unit peer, sync::DepType kind = sync::DepType::RAW) {
  return sync::DepKey{mem, own, peer, kind};
}

// Compile-side units. The convolution has index 1 rather than 0, so a translation that dropped the
// index would give a different unit and fail the comparison.
const Unit kConv1{Module::CONVOLUTION, 1};
const Unit kDw0{Module::DW_CONVOLUTION, 0};
const Unit kAct0{Module::ACTIVATION, 0};
const Unit kLoadT0{Module::LOAD_TILE, 0};
const Unit kLoadT1{Module::LOAD_TILE, 1};
const Unit kStore0{Module::STORE_TILE, 0};
const Unit kLoadW0{Module::LOAD_WEIGHT, 0};

// The IP-side counterparts of the units above, with equal indices. They serve as keys of the
// expected streams and as the ends of the expected semaphores.
const axo::Unit kIpConv1{axo::Mod::Convolution, 1};
const axo::Unit kIpDw0{axo::Mod::DepthwiseConv, 0};
const axo::Unit kIpAct0{axo::Mod::Act, 0};
const axo::Unit kIpLoadT0{axo::Mod::LoadTile, 0};
const axo::Unit kIpLoadT1{axo::Mod::LoadTile, 1};
const axo::Unit kIpStore0{axo::Mod::StoreTile, 0};
const axo::Unit kIpLoadW0{axo::Mod::LoadWeight, 0};

// Buffers every fixture places, with their addresses in the comments.
const buffer::DBuf kTile{1};    // 40
// The fixture addresses are far apart compared with the offsets the cases add, so an expected sum
// such as 915 or 203 shows which buffer it was built from.
const buffer::DBuf kDup{2};     // 60
const buffer::DBuf kIn{3};      // 200
const buffer::DBuf kOut{4};     // 700
const buffer::DBuf kOutDup{5};  // 800
const buffer::DBuf kRes{6};     // 900
const buffer::ABuf kAcc{1};     // 100
const buffer::WBuf kW{1};       // 300
const buffer::WBuf kW2{2};      // 500
// Left out of the placements in Program, so looking up its address fails. Compare id 0, which the
// cases use for a buffer that is not set and which several kinds accept as address 0.
const buffer::WBuf kUnplacedW{9};

// A program under construction: instructions get ids 1, 2, ... in order.
struct Program {
  // Every fixture starts with the same nine placements, so a case has to describe its instructions
  // and nothing else. A buffer with another id has no address until Place is called for it.
  Program() {
    Place(kTile, 40);
    Place(kDup, 60);
    Place(kIn, 200);
    Place(kOut, 700);
    Place(kOutDup, 800);
    Place(kRes, 900);
    Place(kAcc, 100);
    Place(kW, 300);
    Place(kW2, 500);
  }

  template <typename I>
  void Add(I instruction, Unit unit, sync::SyncFlags flags = {}) {
    // The id comes from the list's length before the push, so an instruction pushed straight into
    // code still uses up a number. In StreamsPerUnit the merge is the third entry, and the load
    // added after it gets id 4. Ids stay unique, which the unit table needs because it is keyed by
    // them.
    instruction.id = instr::InstrId(static_cast<int64_t>(code.size()) + 1);
    // The translator finds the unit of an instruction through this table, so the entry has to be
    // made under the id just assigned. UnassignedInstruction clears the table to show what follows
    // without it.
    units[instruction.id] = unit;
    code.push_back(sync::SyncInstruction{instruction, std::move(flags)});
  }

  template <typename Kind>
  void Place(buffer::Buffer<Kind> b, int32_t offset) {
    // The placement table is keyed by the variant over buffer kinds, so DBuf 1, ABuf 1 and WBuf 1
    // are separate entries although their numbers agree.
    const buffer::BufferVariant v{b};
    // The memory is derived from the buffer's kind, so a case cannot place a buffer in the wrong
    // one. Placing a buffer a second time replaces its address.
    buffers[v] = PhysicalBuffer{buffer::BufType(v), offset, 1};
  }

  template <typename T = axo::LatestIpInstruction>
  std::map<axo::Unit, std::vector<T>> Translate() const {
    // A new translator is built for each call and the program is left unchanged, so one program
    // can be translated into both forms and the results compared, as TranslatorRecords does. T
    // selects the form of the instructions: the plain variant by default, or the simulator's
    // record.
    return Translator<T>(arch, code, buffers, units).DoIt();
  }

  Arch arch = TestArch();
  std::vector<sync::SyncInstruction> code;
  BufferPlacement buffers;
  UnitAssignment units;
};

// The flags of a convolution on CONV 1: it waits on a tile load (and carries a weight-load
// key it does not wait on) and signals the activation unit.
sync::SyncFlags ConvFlags() {
  // The map's value tells whether the semaphore is really used. A false entry is not the same as
  // no entry: its key still has to appear in the translated instruction, with false as its value.
  sync::SyncFlags f;
  f.decs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
  f.decs[Key(Mem::WeightMem, kConv1, kLoadW0, sync::DepType::WAR)] = false;
  // The memory index 2 is there to be followed through the translation; ConvIncs expects it on the
  // IP side as well.
  f.incs[Key(Mem(Mem::AccMem, 2), kConv1, kAct0)] = true;
  return f;
}
// The signalling unit comes first and the waiting unit second, for decrements and increments
// alike. The last argument is 1 for a WAR dependency and 0 for RAW.
axo::Sema IpSema(axo::Unit from, axo::Unit to, axo::Mem mem, uint32_t war = 0) {
  return axo::Sema{from, to, mem, war};
}
// What ConvFlags becomes on the waiting side. The argument changes the tile semaphore and not the
// weight one, which is false from the start. Pieces of a decomposition after the first are
// expected with false here: they keep both keys but wait on neither.
axo::SemaMap ConvDecs(bool real) {
  return {{IpSema(kIpLoadT0, kIpConv1, axo::Mem::DataMem), real},
          {IpSema(kIpLoadW0, kIpConv1, axo::Mem::WeightMem, 1), false}};
}
// The signalling side of ConvFlags. For a decomposition it is true on the last piece, so the
// activation unit is not released while later pieces still add to the accumulators.
axo::SemaMap ConvIncs(bool real) {
  return {{IpSema(kIpConv1, kIpAct0, axo::Mem{axo::Mem::AccMem, 2}), real}};
}

// An undilated 3 x 3 convolution with every member set; `tweak` changes it.
instr::Convolution PlainConv(const std::function<void(instr::Convolution&)>& tweak = {}) {
  // Most members that could be confused have different values, such as 4, 5, 6 and 7 for the
  // output and input sizes and 1 and 2 for the pads, so exchanged fields would show in the
  // comparison.
  instr::Convolution c = Make<instr::Convolution>([](auto& c) {
    c.dest = kAcc;
    c.dbuf = kIn;
    c.wbuf = kW;
    c.toh = 4;
    c.tow = 5;
    c.tih = 6;
    c.tiw = 7;
    c.tpad = 1;
    c.lpad = 2;
    c.kh = c.kw = 3;
    c.ys = c.xs = 1;
    c.accumulate = true;
    c.zero_point = 5;
    c.signed_input = true;
    c.dil_h = c.dil_w = 1;
    c.inStride = 8;
    c.isub_off = 3;
    c.is_transposed = true;
    c.lock_group = 2;
    c.d_ord = 1;
    c.d_cnt = 3;
    c.w_ord = 0;
    c.w_cnt = 2;
    c.wait_for_idle = true;
  });
  // Runs after the defaults, so a case can override a single member. Called without an argument
  // the std::function is empty and tests false, which skips a call that would otherwise throw
  // bad_function_call.
  if (tweak) tweak(c);
  return c;
}
axo::Convolution PlainConvOut(const std::function<void(axo::Convolution&)>& tweak = {}) {
  // The result expected for PlainConv without flags. The input address is the buffer's 200 plus
  // the sub-tile offset 3. The idle wait is absent although PlainConv sets it, so the chain cases
  // have to add it back, and decs and incs stay empty until a case fills them.
  axo::Convolution c{.output_addr = 100,
                     .output_height = 4,
                     .output_width = 5,
                     .input_addr = 203,
                     .input_height = 6,
                     .input_width = 7,
                     .input_stride = 8,
                     .top_pad = 1,
                     .left_pad = 2,
                     .weight_addr = 300,
                     .kernel_height = 3,
                     .kernel_width = 3,
                     .x_stride = 1,
                     .y_stride = 1,
                     .accumulate = true,
                     .zero_point = 5,
                     .signed_input = true,
                     .is_transposed = true,
                     .lock_group = 2,
                     .d_ord = 1,
                     .d_cnt = 3,
                     .w_ord = 0,
                     .w_cnt = 2};
  // The cases mirror a change made through PlainConv's tweak with one here, so what stands in a
  // case is the difference from the plain translation.
  if (tweak) tweak(c);
  return c;
}

// Per kernel offset index of the dilated 3 x 3 case (offsets 0, 2, 4 against a pad of 2 on a
// 4-wide tile read by 4 outputs): pad left, elements skipped, elements read.
struct Axis {
  // Describes one axis of a piece after clipping to the tile: padding left before the first
  // element, elements of the tile passed over, and elements read. Rows and columns use the same
  // table because the dilated case is square.
  uint32_t pad, skip, extent;
};
// With pad 2 and 4 outputs, the tap at offset o reads positions o - 2 to o + 1. Offset 0 covers -2
// to 1, so 2 are padding and 2 are read. Offset 2 covers 0 to 3, the whole tile. Offset 4 covers 2
// to 5, so 2 are skipped and 2 read before the tile ends.
constexpr Axis kDilatedAxis[3] = {{2, 0, 2}, {0, 0, 4}, {0, 2, 2}};

// One row of the table-driven test. The program and the expected streams are functions rather than
// values, so they are built when the test for that row runs, and build receives a Program that
// already holds the standard placements.
struct Case {
  const char* name;
  std::function<void(Program&)> build;
  std::function<Streams()> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  return {
      {"Empty", [](Program&) {}, [] { return Streams{}; }},
      {"MergeOnly",
       [](Program& p) {
         // Pushed directly instead of through Add, so it has no entry in the unit table. The empty
         // result therefore shows two things: the merge yields no IP instruction, and its absent
         // unit does not raise the error that UnassignedInstruction expects for a convolution.
         instr::MergeSubTiles merge;
         merge.dest = buffer::BufferVariant{kOut};
         merge.inputs = {buffer::BufferVariant{kIn}};
         // The merge carries set flags on purpose. They vanish with it and do not move to another
         // instruction.
         p.code.push_back(sync::SyncInstruction{merge, ConvFlags()});
       },
       [] { return Streams{}; }},
      // The key (DataMem 0, CONV 1, LOADT 0, RAW) waits on LoadTile 0 -> Convolution 1 and
      // signals Convolution 1 -> LoadTile 0.
      {"SemaDirection",
       [](Program& p) {
         // The same key goes into both sets, so the two results can differ in nothing but
         // direction. The holder of the flag is the waiting end in decs and the signalling end in
         // incs.
         sync::SyncFlags f;
         f.decs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
         f.incs[Key(Mem::DataMem, kConv1, kLoadT0)] = true;
         p.Add(PlainConv(), kConv1, f);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.decs = {{IpSema(kIpLoadT0, kIpConv1, axo::Mem::DataMem), true}};
                           c.incs = {{IpSema(kIpConv1, kIpLoadT0, axo::Mem::DataMem), true}};
                         })}}};
       }},
      {"SemaWar",
       [](Program& p) {
         sync::SyncFlags f;
         // Same key as in the case before except for the dependency type, which must come out as 1
         // in the semaphore's last field. Without that field a RAW and a WAR semaphore between the
         // same units would share one map key.
         f.decs[Key(Mem::DataMem, kConv1, kLoadT0, sync::DepType::WAR)] = true;
         p.Add(PlainConv(), kConv1, f);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.decs = {{IpSema(kIpLoadT0, kIpConv1, axo::Mem::DataMem, 1), true}};
                         })}}};
       }},
      {"SemaFalseKept",
       [](Program& p) {
         sync::SyncFlags f;
         // Nothing here is waited on or signalled, yet all three keys must survive with false. A
         // translation that copied just the set flags would leave both maps empty.
         f.decs[Key(Mem::DataMem, kConv1, kLoadT0)] = false;
         f.incs[Key(Mem(Mem::ExternalDataBuf, 0), kConv1, kStore0)] = false;
         f.incs[Key(Mem(Mem::ExternalWeightBuf, 1), kConv1, kStore0)] = false;
         p.Add(PlainConv(), kConv1, f);
       },
       [] {
         return Streams{
             {kIpConv1, {PlainConvOut([](auto& c) {
                c.decs = {{IpSema(kIpLoadT0, kIpConv1, axo::Mem::DataMem), false}};
                c.incs = {
                    {IpSema(kIpConv1, kIpStore0, axo::Mem::ExternalDataBuf), false},
                    {IpSema(kIpConv1, kIpStore0, axo::Mem{axo::Mem::ExternalWeightBuf, 1}), false}};
              })}}};
       }},
      {"LoadTile",
       [](Program& p) {
         // The sub-tile offset acts on both sides. Locally it is added once to each destination:
         // 40 + 3 = 43 and 60 + 3 = 63. On the external side it counts whole elements of the
         // tile's depth: 100 + 3 * 16 = 148.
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
       },
       [] {
         return Streams{{kIpLoadT0,
                         {axo::LoadTile{.local_addr = {43, 63},
                                        .ddr_offset = 148,
                                        .tile_height = 2,
                                        .tile_width = 5,
                                        .tile_depth = 16,
                                        .local_stride = 9,
                                        .stride = 7,
                                        .duplicate = true}}}};
       }},
      {"LoadWeight",
       [](Program& p) {
         // The destination comes first in the address list and the duplicates follow it. The
         // external address 4096 and the count pass through unscaled.
         p.Add(Make<instr::LoadWeight>([](auto& l) {
                 l.dest = kW;
                 l.duplicates = {kW2};
                 l.buff_addr = 4096;
                 l.count = 9;
               }),
               kLoadW0);
       },
       [] {
         return Streams{
             {kIpLoadW0,
              {axo::LoadWeight{.dest_addr = {300, 500}, .ddr_offset = 4096, .count = 9}}}};
       }},
      {"StoreTile",
       [](Program& p) {
         // The 11 given as the input stride appears nowhere in the expected instruction, whose
         // local stride is 0. The stride of 8 is the one that is carried over.
         p.Add(Make<instr::StoreTile>([](auto& s) {
                 s.databuf = kOut;
                 s.bufferAddr = 1234;
                 s.h = 3;
                 s.w = 4;
                 s.stride = 8;
                 s.input_stride = 11;
               }),
               kStore0);
       },
       [] {
         return Streams{{kIpStore0,
                         {axo::StoreTile{.local_addr = 700,
                                         .ddr_offset = 1234,
                                         .tile_height = 3,
                                         .tile_width = 4,
                                         .local_stride = 0,
                                         .stride = 8,
                                         .signal_done = false}}}};
       }},
      // Outside a chain wait_for_idle is not carried over; the lock members are.
      {"PlainConvolution", [](Program& p) { p.Add(PlainConv(), kConv1, ConvFlags()); },
       [] {
         // The one undilated, unchained case with flags: a convolution that stays whole both waits
         // and signals, with the same true and false values the flags had.
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.decs = ConvDecs(true);
                           c.incs = ConvIncs(true);
                         })}}};
       }},
      {"PlainConvolutionUnsetDest",
       [](Program& p) { p.Add(PlainConv([](auto& c) { c.dest = buffer::ABuf{0}; }), kConv1); },
       [] {
         // Id 0 means that no buffer is set, and a plain convolution turns it into address 0
         // without failing. The decomposed forms treat the same destination as an error; see
         // DilatedUnsetDest and SmallChannelUnsetDest.
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) { c.output_addr = 0; })}}};
       }},
      {"ChainFirstSharedWeight",
       [](Program& p) {
         // A link to the next convolution alone makes this the first of its chain, position 1.
         // Shared weights give mode 1, and the interconnect argument 2 is handed on as the sync
         // value. Being in a chain is also what lets the idle wait through.
         p.Add(PlainConv([](auto& c) {
                 c.reduct_next = true;
                 c.interconnect = instr::InterconnectType::SharedWeight;
                 c.interconnect_arg = 2;
               }),
               kConv1);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.chain_position = 1;
                           c.reduct_mode = 1;
                           c.reduct_sync_fix = 2;
                           c.wait_for_idle = true;
                         })}}};
       }},
      {"ChainLastWideKernel",
       [](Program& p) {
         // A link to the previous convolution alone makes this the last of its chain, position 3.
         // For a wide kernel the expected sync value is 3, which is 7 - 4, the interconnect
         // argument less the wide-kernel argument. The idle wait is switched off here, so it
         // follows the member and is not forced on by the chain.
         p.Add(PlainConv([](auto& c) {
                 c.reduct_prev = true;
                 c.interconnect = instr::InterconnectType::WideKernel;
                 c.interconnect_arg = 7;
                 c.wide_kernel_arg = 4;
                 c.wait_for_idle = false;
               }),
               kConv1);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.chain_position = 3;
                           c.reduct_mode = 3;
                           c.reduct_sync_fix = 3;
                         })}}};
       }},
      {"ChainMiddleWideInput",
       [](Program& p) {
         // Links on both sides give position 2. A wide input has mode 2, and with both arguments
         // equal to 5 the sync value comes out as 0 rather than as the interconnect argument
         // itself.
         p.Add(PlainConv([](auto& c) {
                 c.reduct_prev = c.reduct_next = true;
                 c.interconnect = instr::InterconnectType::WideInput;
                 c.interconnect_arg = 5;
                 c.wide_kernel_arg = 5;
               }),
               kConv1);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.chain_position = 2;
                           c.reduct_mode = 2;
                           c.reduct_sync_fix = 0;
                           c.wait_for_idle = true;
                         })}}};
       }},
      {"ChainMiddleSharedData",
       [](Program& p) {
         // Shared data has mode 0, which is also the value of an instruction outside a chain, so
         // the position 2 is what marks this one as chained. The sync value is the interconnect
         // argument 1.
         p.Add(PlainConv([](auto& c) {
                 c.reduct_prev = c.reduct_next = true;
                 c.interconnect = instr::InterconnectType::SharedData;
                 c.interconnect_arg = 1;
               }),
               kConv1);
       },
       [] {
         return Streams{{kIpConv1, {PlainConvOut([](auto& c) {
                           c.chain_position = 2;
                           c.reduct_mode = 0;
                           c.reduct_sync_fix = 1;
                           c.wait_for_idle = true;
                         })}}};
       }},
      // Nine 1 x 1 pieces in row-major kernel order; chain and lock members of the compile
      // instruction do not reach them.
      {"Dilated3x3",
       [](Program& p) {
         // Dilation 2 spreads the 3 taps of an axis to offsets 0, 2 and 4, and each tap becomes a
         // convolution of its own over the part of the tile it can reach. The chain, lock and idle
         // members are set so that their absence from the pieces is really tested.
         p.Add(Make<instr::Convolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = c.tow = 4;
                 c.tih = c.tiw = 4;
                 c.tpad = c.lpad = 2;
                 c.kh = c.kw = 3;
                 c.ys = c.xs = 1;
                 c.dil_h = c.dil_w = 2;
                 c.inStride = 4;
                 c.isub_off = 1;
                 c.zero_point = 5;
                 c.signed_input = true;
                 c.is_transposed = true;
                 c.reduct_next = true;
                 c.interconnect = instr::InterconnectType::SharedWeight;
                 c.wait_for_idle = true;
                 c.lock_group = 3;
                 c.d_cnt = 2;
               }),
               kConv1, ConvFlags());
       },
       [] {
         std::vector<axo::LatestIpInstruction> pieces;
         for (uint32_t i = 0; i < 3; ++i) {
           for (uint32_t j = 0; j < 3; ++j) {
             // The tap's place in the kernel, which settles three things at once: its weight
             // address, whether it adds to earlier results, and whether it is the first or last
             // piece for the semaphores.
             const uint32_t k = i * 3 + j;
             const Axis& y = kDilatedAxis[i];
             const Axis& x = kDilatedAxis[j];
             // Skipped rows cost the input stride of 4 and skipped columns cost 1, on top of 200 +
             // 1. The last tap, i = j = 2, skips 2 of each and so starts at 201 + 8 + 2 = 211,
             // with its weights at 300 + 16 * 8 = 428. Piece 0 starts the sum because the
             // instruction does not accumulate; the others must accumulate or they would overwrite
             // it.
             pieces.push_back(axo::Convolution{.output_addr = 100,
                                               .output_height = 4,
                                               .output_width = 4,
                                               .input_addr = 201 + y.skip * 4 + x.skip,
                                               .input_height = y.extent,
                                               .input_width = x.extent,
                                               .input_stride = 4,
                                               .top_pad = y.pad,
                                               .left_pad = x.pad,
                                               .weight_addr = 300 + 16 * k,
                                               .kernel_height = 1,
                                               .kernel_width = 1,
                                               .x_stride = 1,
                                               .y_stride = 1,
                                               .accumulate = k != 0,
                                               .zero_point = 5,
                                               .signed_input = true,
                                               .is_transposed = true,
                                               .decs = ConvDecs(k == 0),
                                               .incs = ConvIncs(k == 8)});
           }
         }
         return Streams{{kIpConv1, pieces}};
       }},
      // Offsets 0 and 2 of a 3 x 1 kernel dilated by 2 read only the 4 rows of top padding.
      {"DilatedTapInPadding",
       [](Program& p) {
         // One output row at top pad 4 puts the taps on rows -4, -2 and 0 of a tile with a single
         // row. The first two find nothing to read but are still emitted, so the piece that starts
         // the accumulators and the order of the weights stay the same.
         p.Add(Make<instr::Convolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = c.tow = 1;
                 c.tih = c.tiw = 1;
                 c.tpad = 4;
                 c.kh = 3;
                 c.kw = 1;
                 c.ys = c.xs = 1;
                 c.dil_h = 2;
                 c.dil_w = 1;
                 c.inStride = 4;
               }),
               kConv1);
       },
       [] {
         std::vector<axo::LatestIpInstruction> pieces;
         // The padding left over for a tap is 4 less its offset, giving 4, 2 and 0. The height
         // reaches 1 only at offset 4, where the padding has been used up.
         const uint32_t pads[3] = {4, 2, 0};
         const uint32_t heights[3] = {0, 0, 1};
         for (uint32_t k = 0; k < 3; ++k) {
           pieces.push_back(axo::Convolution{.output_addr = 100,
                                             .output_height = 1,
                                             .output_width = 1,
                                             .input_addr = 200,
                                             .input_height = heights[k],
                                             .input_width = 1,
                                             .input_stride = 4,
                                             .top_pad = pads[k],
                                             .weight_addr = 300 + 16 * k,
                                             .kernel_height = 1,
                                             .kernel_width = 1,
                                             .x_stride = 1,
                                             .y_stride = 1,
                                             .accumulate = k != 0});
         }
         return Streams{{kIpConv1, pieces}};
       }},
      // Offsets 4 and 8 of a 3 x 1 kernel dilated by 4 lie below a 2-row tile: their pieces
      // read nothing and keep the tile's address, not one past its end.
      {"DilatedTapBelowTheTile",
       [](Program& p) {
         // The first tap reads 1 row and not the tile's 2, because a single output row needs no
         // more. For the second tap an unclipped sum would give 202 + 4 * 4 = 218, while the tile
         // has just two rows starting at 202 and 206.
         p.Add(Make<instr::Convolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = c.tow = 1;
                 c.tih = 2;
                 c.tiw = 1;
                 c.kh = 3;
                 c.kw = 1;
                 c.ys = c.xs = 1;
                 c.dil_h = 4;
                 c.dil_w = 1;
                 c.inStride = 4;
                 c.isub_off = 2;
               }),
               kConv1);
       },
       [] {
         std::vector<axo::LatestIpInstruction> pieces;
         // All three pieces are expected even though two have height 0. Their weight addresses
         // still advance by 16 per tap, so an empty piece does not shift the weights of the ones
         // after it.
         for (uint32_t k = 0; k < 3; ++k) {
           pieces.push_back(axo::Convolution{.output_addr = 100,
                                             .output_height = 1,
                                             .output_width = 1,
                                             .input_addr = 202,
                                             .input_height = k == 0 ? 1u : 0u,
                                             .input_width = 1,
                                             .input_stride = 4,
                                             .weight_addr = 300 + 16 * k,
                                             .kernel_height = 1,
                                             .kernel_width = 1,
                                             .x_stride = 1,
                                             .y_stride = 1,
                                             .accumulate = k != 0});
         }
         return Streams{{kIpConv1, pieces}};
       }},
      // One piece that both waits and signals; the dilated form wins over is_small.
      {"Dilated1x1",
       [](Program& p) {
         // A 1 x 1 kernel has nothing to spread, but a dilation of 2 is enough to select the
         // dilated form. Since the instruction accumulates, its first and here sole piece does so
         // too; the rule that piece 0 starts a new sum holds when the instruction itself does not
         // accumulate.
         p.Add(Make<instr::Convolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = c.tow = 2;
                 c.tih = c.tiw = 2;
                 c.kh = c.kw = 1;
                 c.ys = c.xs = 1;
                 c.dil_h = c.dil_w = 2;
                 c.inStride = 2;
                 c.isub_off = 6;
                 c.accumulate = true;
                 c.is_small = true;
               }),
               kConv1, ConvFlags());
       },
       [] {
         return Streams{{kIpConv1,
                         {axo::Convolution{.output_addr = 100,
                                           .output_height = 2,
                                           .output_width = 2,
                                           .input_addr = 206,
                                           .input_height = 2,
                                           .input_width = 2,
                                           .input_stride = 2,
                                           .weight_addr = 300,
                                           .kernel_height = 1,
                                           .kernel_width = 1,
                                           .x_stride = 1,
                                           .y_stride = 1,
                                           .accumulate = true,
                                           .is_small = false,
                                           .decs = ConvDecs(true),
                                           .incs = ConvIncs(true)}}}};
       }},
      // 16 channels and a row merge of 4 allow four taps per sub-kernel: a 2 x 2 kernel is one.
      {"SmallChannelOneSubKernel",
       [](Program& p) {
         // 2 * 2 = 4 taps just fit the limit, so the kernel stays whole. The chain members set
         // here and the lock and idle members from PlainConv are absent from the result, which is
         // why it is written out in full instead of being derived from PlainConvOut.
         p.Add(PlainConv([](auto& c) {
                 c.kh = c.kw = 2;
                 c.is_small = true;
                 c.reduct_next = true;
                 c.interconnect = instr::InterconnectType::SharedWeight;
               }),
               kConv1, ConvFlags());
       },
       [] {
         return Streams{{kIpConv1,
                         {axo::Convolution{.output_addr = 100,
                                           .output_height = 4,
                                           .output_width = 5,
                                           .input_addr = 203,
                                           .input_height = 6,
                                           .input_width = 7,
                                           .input_stride = 8,
                                           .top_pad = 1,
                                           .left_pad = 2,
                                           .weight_addr = 300,
                                           .kernel_height = 2,
                                           .kernel_width = 2,
                                           .x_stride = 1,
                                           .y_stride = 1,
                                           .accumulate = true,
                                           .zero_point = 5,
                                           .signed_input = true,
                                           .is_small = true,
                                           .is_transposed = true,
                                           .decs = ConvDecs(true),
                                           .incs = ConvIncs(true)}}}};
       }},
      // A 3 x 3 kernel becomes 2 x 2 at (0, 0), 3 x 1 at (0, 2) and 1 x 2 at (2, 0), one
      // weight block of 16 rows each.
      {"SmallChannelThreeSubKernels",
       [](Program& p) {
         // The three sub-kernels cover 4 + 3 + 2 = 9 taps, so each tap of the 3 x 3 kernel is used
         // once. Each piece is then clipped against the 4 x 4 tile on its own, which gives it its
         // own address, pads and sizes.
         p.Add(PlainConv([](auto& c) {
                 c.tih = c.tiw = 4;
                 c.tpad = c.lpad = 1;
                 c.inStride = 4;
                 c.isub_off = 0;
                 c.accumulate = false;
                 c.is_small = true;
               }),
               kConv1, ConvFlags());
       },
       [] {
         struct Piece {
           uint32_t input_addr, h, w, top, left, weight, kh, kw;
         };
         // Input positions start at -1 for a pad of 1. The 3 x 1 kernel at column 2 has 5 outputs
         // on columns 1 to 5, so it starts at 200 + 1 and reads 3 columns. The 1 x 2 kernel at row
         // 2 has 4 outputs on rows 1 to 4, so it starts at 200 + 4 and reads 3 rows. Pads already
         // passed by the offset become 0.
         const Piece pieces[3] = {{200, 4, 4, 1, 1, 300, 2, 2},
                                  {201, 4, 3, 1, 0, 316, 3, 1},
                                  {204, 3, 4, 0, 1, 332, 1, 2}};
         std::vector<axo::LatestIpInstruction> out;
         for (uint32_t s = 0; s < 3; ++s) {
           const Piece& q = pieces[s];
           // As with the dilated pieces, the first one waits and starts the sum, and the last one
           // signals. The middle piece has every semaphore key with false.
           out.push_back(axo::Convolution{.output_addr = 100,
                                          .output_height = 4,
                                          .output_width = 5,
                                          .input_addr = q.input_addr,
                                          .input_height = q.h,
                                          .input_width = q.w,
                                          .input_stride = 4,
                                          .top_pad = q.top,
                                          .left_pad = q.left,
                                          .weight_addr = q.weight,
                                          .kernel_height = q.kh,
                                          .kernel_width = q.kw,
                                          .x_stride = 1,
                                          .y_stride = 1,
                                          .accumulate = s != 0,
                                          .zero_point = 5,
                                          .signed_input = true,
                                          .is_small = true,
                                          .is_transposed = true,
                                          .decs = ConvDecs(s == 0),
                                          .incs = ConvIncs(s == 2)});
         }
         return Streams{{kIpConv1, out}};
       }},
      // The 1 x 2 sub-kernel at row 2 of a 3 x 3 kernel lies below a 1-row tile: it reads
      // nothing and keeps the tile's address.
      {"SmallChannelSubKernelBelowTheTile",
       [](Program& p) {
         // Without top padding, the sub-kernel at row 2 starts at row 2 of a tile that has only
         // row 0. The output is 1 x 4, so the other two sub-kernels still find input and the case
         // mixes empty and non-empty pieces.
         p.Add(PlainConv([](auto& c) {
                 c.toh = 1;
                 c.tow = 4;
                 c.tih = 1;
                 c.tiw = 4;
                 c.tpad = 0;
                 c.lpad = 1;
                 c.inStride = 4;
                 c.isub_off = 0;
                 c.accumulate = false;
                 c.is_small = true;
               }),
               kConv1, ConvFlags());
       },
       [] {
         struct Piece {
           uint32_t input_addr, h, w, left, weight, kh, kw;
         };
         // The empty third piece has height 0 but keeps its width of 4 and its left pad of 1,
         // since the columns are clipped separately from the rows. Its address stays 200, where an
         // unclipped sum would be 200 + 2 * 4 = 208.
         const Piece pieces[3] = {
             {200, 1, 4, 1, 300, 2, 2}, {201, 1, 3, 0, 316, 3, 1}, {200, 0, 4, 1, 332, 1, 2}};
         std::vector<axo::LatestIpInstruction> out;
         for (uint32_t s = 0; s < 3; ++s) {
           const Piece& q = pieces[s];
           out.push_back(axo::Convolution{.output_addr = 100,
                                          .output_height = 1,
                                          .output_width = 4,
                                          .input_addr = q.input_addr,
                                          .input_height = q.h,
                                          .input_width = q.w,
                                          .input_stride = 4,
                                          .left_pad = q.left,
                                          .weight_addr = q.weight,
                                          .kernel_height = q.kh,
                                          .kernel_width = q.kw,
                                          .x_stride = 1,
                                          .y_stride = 1,
                                          .accumulate = s != 0,
                                          .zero_point = 5,
                                          .signed_input = true,
                                          .is_small = true,
                                          .is_transposed = true,
                                          .decs = ConvDecs(s == 0),
                                          .incs = ConvIncs(s == 2)});
         }
         return Streams{{kIpConv1, out}};
       }},
      {"DepthwisePlain",
       [](Program& p) {
         // The strides differ, 2 down and 1 across, and the compile members are set in the
         // opposite order to the IP fields, so an exchange would show. The input address is 200 +
         // 2.
         p.Add(Make<instr::DWConvolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = 2;
                 c.tow = 3;
                 c.tih = 4;
                 c.tiw = 5;
                 c.tpad = c.lpad = 1;
                 c.kh = c.kw = 3;
                 c.ys = 2;
                 c.xs = 1;
                 c.accumulate = true;
                 c.zero_point = 3;
                 c.signed_input = true;
                 c.dil_h = c.dil_w = 1;
                 c.inStride = 8;
                 c.isub_off = 2;
               }),
               kDw0);
       },
       [] {
         return Streams{{kIpDw0,
                         {axo::DepthwiseConv{.output_addr = 100,
                                             .output_height = 2,
                                             .output_width = 3,
                                             .input_addr = 202,
                                             .input_height = 4,
                                             .input_width = 5,
                                             .input_stride = 8,
                                             .top_pad = 1,
                                             .left_pad = 1,
                                             .weight_addr = 300,
                                             .kernel_height = 3,
                                             .kernel_width = 3,
                                             .x_stride = 1,
                                             .y_stride = 2,
                                             .accumulate = true,
                                             .zero_point = 3,
                                             .signed_input = true}}}};
       }},
      // A 2 x 3 kernel dilated by 2: each spread row (5 columns) is cut into windows (0, 3)
      // and (4, 1) whose weights lie at 0 and 3 of a 4-weight row.
      {"DepthwiseDilated",
       [](Program& p) {
         // The flags show that the rule for semaphores also holds for depthwise pieces: of the
         // four, the first waits for the tile and the last signals the activation unit.
         sync::SyncFlags f;
         f.decs[Key(Mem::DataMem, kDw0, kLoadT0)] = true;
         f.incs[Key(Mem::AccMem, kDw0, kAct0)] = true;
         // A window is at most 3 columns wide here, and its middle column falls on a gap between
         // taps. Column 3 is a gap too and belongs to no window, so the second window starts at
         // column 4 with the last tap. With 2 kernel rows this makes 2 * 2 = 4 pieces.
         p.Add(Make<instr::DWConvolution>([](auto& c) {
                 c.dest = kAcc;
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.toh = c.tow = 2;
                 c.tih = c.tiw = 4;
                 c.tpad = c.lpad = 1;
                 c.kh = 2;
                 c.kw = 3;
                 c.ys = c.xs = 1;
                 c.zero_point = 3;
                 c.dil_h = c.dil_w = 2;
                 c.inStride = 8;
                 c.isub_off = 2;
               }),
               kDw0, f);
       },
       [] {
         struct Piece {
           uint32_t input_addr, h, w, top, left, weight, kw;
         };
         // The base is 200 + 2. Kernel row 0 covers rows -1 and 0, so it has pad 1 and reads 1
         // row; kernel row 1 lies 2 lower, covers rows 1 and 2 and starts one stride of 8 later,
         // at 210. The window at column 4 covers columns 3 and 4, reads just column 3 and so adds
         // 3, giving 205 and 213. Weights advance by 4 per row: 300, 303, 304, 307.
         const Piece pieces[4] = {{202, 1, 3, 1, 1, 300, 3},
                                  {205, 1, 1, 1, 0, 303, 1},
                                  {210, 2, 3, 0, 1, 304, 3},
                                  {213, 2, 1, 0, 0, 307, 1}};
         std::vector<axo::LatestIpInstruction> out;
         for (uint32_t q = 0; q < 4; ++q) {
           const Piece& r = pieces[q];
           out.push_back(
               axo::DepthwiseConv{.output_addr = 100,
                                  .output_height = 2,
                                  .output_width = 2,
                                  .input_addr = r.input_addr,
                                  .input_height = r.h,
                                  .input_width = r.w,
                                  .input_stride = 8,
                                  .top_pad = r.top,
                                  .left_pad = r.left,
                                  .weight_addr = r.weight,
                                  .kernel_height = 1,
                                  .kernel_width = r.kw,
                                  .x_stride = 1,
                                  .y_stride = 1,
                                  .accumulate = q != 0,
                                  .zero_point = 3,
                                  .decs = {{IpSema(kIpLoadT0, kIpDw0, axo::Mem::DataMem), q == 0}},
                                  .incs = {{IpSema(kIpDw0, kIpAct0, axo::Mem::AccMem), q == 3}}});
         }
         return Streams{{kIpDw0, out}};
       }},
      // Pieces that read nothing keep the tile's address: kernel rows 1 and 2 of a 3 x 1
      // kernel dilated by 4 below a 2-row tile, and the window at column 4 of a 1 x 3 kernel
      // dilated by 2 right of a 2-column tile.
      {"DepthwiseDilatedPastTheTile",
       [](Program& p) {
         // Builds both instructions of this case. They share the buffers and the single output
         // element and differ in which axis is dilated past the end of the tile.
         const auto dilated = [](int32_t kh, int32_t kw, int32_t dil_h, int32_t dil_w, int32_t tih,
                                 int32_t tiw) {
           return Make<instr::DWConvolution>([=](auto& c) {
             c.dest = kAcc;
             c.dbuf = kIn;
             c.wbuf = kW;
             c.toh = c.tow = 1;
             c.tih = tih;
             c.tiw = tiw;
             c.kh = kh;
             c.kw = kw;
             c.ys = c.xs = 1;
             c.dil_h = dil_h;
             c.dil_w = dil_w;
             c.inStride = 8;
             c.isub_off = 2;
           });
         };
         // Taps on rows 0, 4 and 8 of a 2-row tile: the first reads a row and the other two read
         // none. A kernel one column wide takes one weight per row, hence 300, 301 and 302.
         p.Add(dilated(3, 1, 4, 1, 2, 1), kDw0);
         // The dilated kernel is 5 columns wide and is cut into windows of 3 and 1. The first is
         // clipped to the tile's 2 columns but keeps its kernel width of 3; the second starts at
         // column 4 and reads none.
         p.Add(dilated(1, 3, 1, 2, 1, 2), kDw0);
       },
       [] {
         struct Piece {
           uint32_t h, w, weight, kw;
         };
         // The first three entries belong to the column kernel and the last two to the row kernel.
         // An empty piece has its zero in the axis that left the tile, so the height is 0 for the
         // former and the width for the latter.
         const Piece pieces[5] = {
             {1, 1, 300, 1}, {0, 1, 301, 1}, {0, 1, 302, 1}, {1, 2, 300, 3}, {1, 0, 303, 1}};
         std::vector<axo::LatestIpInstruction> out;
         for (uint32_t q = 0; q < 5; ++q) {
           const Piece& r = pieces[q];
           // Accumulation restarts at pieces 0 and 3, the first of each instruction. A running
           // index over the whole stream would wrongly add the second instruction to the first
           // one's result.
           out.push_back(axo::DepthwiseConv{.output_addr = 100,
                                            .output_height = 1,
                                            .output_width = 1,
                                            .input_addr = 202,
                                            .input_height = r.h,
                                            .input_width = r.w,
                                            .input_stride = 8,
                                            .weight_addr = r.weight,
                                            .kernel_height = 1,
                                            .kernel_width = r.kw,
                                            .x_stride = 1,
                                            .y_stride = 1,
                                            .accumulate = q != 0 && q != 3});
         }
         return Streams{{kIpDw0, out}};
       }},
      {"SetupsWithUnsetBuffers",
       [](Program& p) {
         // None of the three names a buffer, so the weight address is 0 and the offsets 5, 4 and 2
         // are not added to it. An address of 5 here would look like a real place in weight
         // memory.
         p.Add(Make<instr::BiasAddSetup>([](auto& s) {
                 s.enable = 1;
                 s.off = 5;
               }),
               kAct0);
         instr::ActivationSetup act;
         act.params = instr::ActivationSetup::ActivationSetupImpl{.type = 3, .off = 4};
         p.Add(act, kAct0);
         instr::RequantizeSetup req;
         // The zero points are unsigned on the IP side and a negative one is passed as its 32-bit
         // two's complement: -128 becomes 2^32 - 128 = 4294967168.
         req.params = instr::RequantizeSetup::RequantizeSetupImpl{
             .branch = 1, .inZp = -128, .outZp = 7, .off = 2};
         p.Add(req, kAct0);
       },
       [] {
         return Streams{{kIpAct0,
                         {axo::BiasAddSetup{.enable_flag = true, .weight_addr = 0},
                          axo::ActivationSetup{.weight_addr = 0, .activation_type = 3},
                          axo::RequantizeSetup{.slot_selector = 1,
                                               .weight_addr = 0,
                                               .input_zero_point = 4294967168u,
                                               .output_zero_point = 7}}}};
       }},
      {"SetupsAddTheirOffsets",
       [](Program& p) {
         // With a buffer set, each setup adds its own offset to the buffer's address: 300 + 5, 500
         // + 4, 300 + 2 and 300 + 6.
         p.Add(Make<instr::BiasAddSetup>([](auto& s) {
                 s.enable = 0;
                 s.buf = kW;
                 s.off = 5;
               }),
               kAct0);
         instr::ActivationSetup act;
         act.buf = kW2;
         act.params = instr::ActivationSetup::ActivationSetupImpl{.type = 3, .off = 4};
         p.Add(act, kAct0);
         instr::RequantizeSetup req;
         req.buf = kW;
         req.params = instr::RequantizeSetup::RequantizeSetupImpl{
             .branch = 2, .inZp = 1, .outZp = -1, .off = 2};
         p.Add(req, kAct0);
         // The dimension offset remains signed and arrives as -4, unlike the zero points of the
         // requantize setup above, where -1 arrives as 0xFFFFFFFF.
         p.Add(Make<instr::ScaleSetup>([](auto& s) {
                 s.buf = kW;
                 s.dim_sel = 1;
                 s.dim_start = 2;
                 s.dim_size = 3;
                 s.dim_off = -4;
                 s.offset = 6;
               }),
               kAct0);
       },
       [] {
         return Streams{{kIpAct0,
                         {axo::BiasAddSetup{.enable_flag = false, .weight_addr = 305},
                          axo::ActivationSetup{.weight_addr = 504, .activation_type = 3},
                          axo::RequantizeSetup{.slot_selector = 2,
                                               .weight_addr = 302,
                                               .input_zero_point = 1,
                                               .output_zero_point = 0xFFFFFFFFu},
                          axo::ScaleSetup{.weight_addr = 306,
                                          .dimension_selector = 1,
                                          .dimension_start = 2,
                                          .dimension_size = 3,
                                          .dimension_offset = -4}}}};
       }},
      // Without input1 its offsets do not matter; with it both are added.
      {"RunPipeline",
       [](Program& p) {
         // The two instructions differ in the second input alone, so the difference between the
         // results is its effect. Capturing by reference is fine here because Make calls the inner
         // lambda before the parameter goes out of scope.
         const auto pipeline = [](buffer::DBuf input1) {
           return Make<instr::RunPipeline>([&](auto& r) {
             r.dest = kOut;
             r.dup = {kOutDup};
             r.input0 = kAcc;
             r.input1 = input1;
             r.pattern = 2;
             r.i0H = 3;
             r.i0W = 4;
             r.i1H = 5;
             r.i1W = 6;
             r.i1_off = 7;
             r.res_in_sub_off = 8;
             r.signed_output = true;
             r.out_stride = 9;
             r.osub_off = 10;
           });
         };
         p.Add(pipeline(buffer::DBuf{0}), kAct0);
         p.Add(pipeline(kRes), kAct0);
       },
       [] {
         // The output offset 10 is added to the destination and to its duplicate, giving 710 and
         // 810. The second input's height and width are carried over even when there is no such
         // input.
         axo::RunPipeline r{.pattern_selector = 2,
                            .output_addr = {710, 810},
                            .output_stride = 9,
                            .input0_addr = 100,
                            .input0_height = 3,
                            .input0_width = 4,
                            .input1_addr = 0,
                            .input1_height = 5,
                            .input1_width = 6,
                            .signed_output = true};
         axo::RunPipeline with_input1 = r;
         // 900 + 7 + 8: the input's own offset and the residual's sub-tile offset are both counted
         // once a buffer is set. Without one the address is 0 and not 15.
         with_input1.input1_addr = 915;
         return Streams{{kIpAct0, {r, with_input1}}};
       }},
      {"RunScale",
       [](Program& p) {
         // This kind has no sub-tile offsets in the case, so the addresses are those of the
         // buffers, destination first and duplicates after it.
         p.Add(Make<instr::RunScale>([](auto& r) {
                 r.dest = kOut;
                 r.duplicates = {kOutDup};
                 r.input = kIn;
                 r.oH = 2;
                 r.oW = 3;
                 r.in_stride = 4;
                 r.signed_input = true;
               }),
               kAct0);
       },
       [] {
         return Streams{{kIpAct0,
                         {axo::RunScale{.output_addr = {700, 800},
                                        .output_height = 2,
                                        .output_width = 3,
                                        .input_addr = 200,
                                        .input_stride = 4,
                                        .signed_input = true}}}};
       }},
      {"RunMaxPool",
       [](Program& p) {
         // Two members change their names on the way: pool_aux arrives as the input stride and acc
         // as the pad value. The strides 2 and 1 and the pool sizes 3 and 2 differ, so a swap
         // between the axes would show.
         p.Add(Make<instr::RunMaxPool>([](auto& r) {
                 r.dest = kOut;
                 r.duplicates = {kOutDup};
                 r.dbuf = kIn;
                 r.toh = 2;
                 r.tow = 3;
                 r.tih = 4;
                 r.tiw = 5;
                 r.pool_aux = 6;
                 r.tpad = 1;
                 r.lpad = 0;
                 r.ph = 3;
                 r.pw = 2;
                 r.ys = 2;
                 r.xs = 1;
                 r.acc = 128;
                 r.signed_input = true;
               }),
               kAct0);
       },
       [] {
         return Streams{{kIpAct0,
                         {axo::RunMaxPool{.output_addr = {700, 800},
                                          .output_height = 2,
                                          .output_width = 3,
                                          .input_addr = 200,
                                          .input_height = 4,
                                          .input_width = 5,
                                          .input_stride = 6,
                                          .top_pad = 1,
                                          .left_pad = 0,
                                          .pool_height = 3,
                                          .pool_width = 2,
                                          .x_stride = 1,
                                          .y_stride = 2,
                                          .pad_value = 128,
                                          .signed_input = true}}}};
       }},
      // Lists are keyed by IP unit (StoreTile before LoadTile) and keep program order.
      {"StreamsPerUnit",
       [](Program& p) {
         // The address doubles as a mark of the position in the program, so the expected lists can
         // be read as an order: 2 before 4 on the store unit, with 1 and 3 split over the two load
         // units.
         const auto store = [](int32_t address) {
           return Make<instr::StoreTile>([&](auto& s) {
             s.databuf = kOut;
             s.bufferAddr = address;
           });
         };
         const auto load = [](int32_t address) {
           return Make<instr::LoadTile>([&](auto& l) {
             l.dest = kTile;
             l.addr = address;
           });
         };
         p.Add(load(1), kLoadT1);
         p.Add(store(2), kStore0);
         // The merge stands between instructions of the same unit to show that skipping it leaves
         // no hole in a list and does not disturb the instructions after it.
         p.code.push_back(sync::SyncInstruction{instr::MergeSubTiles{}, {}});
         p.Add(load(3), kLoadT0);
         p.Add(store(4), kStore0);
       },
       [] {
         const auto store = [](uint32_t address) {
           return axo::StoreTile{.local_addr = 700, .ddr_offset = address};
         };
         const auto load = [](uint32_t address) {
           // A load without duplicates has a list of one address. The fields not named here are at
           // their defaults because the program leaves them unset as well.
           return axo::LoadTile{.local_addr = {40}, .ddr_offset = address};
         };
         return Streams{
             {kIpStore0, {store(2), store(4)}}, {kIpLoadT0, {load(3)}}, {kIpLoadT1, {load(1)}}};
       }},
  };
}

class TranslatorCases : public ::testing::TestWithParam<Case> {};

// Runs once per row of Cases. To cover a new translation rule, add a row; the body does not need
// to change.
TEST_P(TranslatorCases, GiveTheirInstructions) {
  Program p;
  GetParam().build(p);
  // Compares the whole map at once, so a surplus or absent unit, a different number of pieces, a
  // changed order or a single wrong field each makes the case fail.
  EXPECT_EQ(p.Translate(), GetParam().expected());
}

// The names become part of the test names, so GoogleTest requires them to be unique within the
// table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Translator, TranslatorCases, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures thrown to the caller of DoIt.
enum class Thrown { OutOfRange, BadVariant, Runtime };

// Like Case, but with the kind of exception and its text in place of the streams.
struct ErrorCase {
  const char* name;
  std::function<void(Program&)> build;
  Thrown type;
  const char* message;  // empty: not checked
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<ErrorCase> ErrorCases() {
  // A column dilation of 2 is enough to leave the plain path, which would accept an unset
  // destination. The entry that uses this helper copies it into its own lambda, because that
  // lambda runs after this function has returned.
  const auto dilated = [](buffer::ABuf dest) {
    return PlainConv([&](auto& c) {
      c.dest = dest;
      c.dil_w = 2;
    });
  };
  return {
      {"ScaleSetupUnplaced",
       [](Program& p) {
         // The buffer has a nonzero id but no placement, so the lookup throws instead of giving 0.
         // The text map::at is the standard library's own wording, so it depends on the library
         // the test is built with.
         p.Add(Make<instr::ScaleSetup>([](auto& s) { s.buf = kUnplacedW; }), kAct0);
       },
       Thrown::OutOfRange, "map::at"},
      {"DilatedUnsetDest", [=](Program& p) { p.Add(dilated(buffer::ABuf{0}), kConv1); },
       Thrown::OutOfRange, "map::at"},
      {"SmallChannelUnsetDest",
       [](Program& p) {
         // The small-channel form looks the destination up without allowing for id 0, even for a
         // kernel that needs splitting into several pieces.
         p.Add(PlainConv([](auto& c) {
                 c.dest = buffer::ABuf{0};
                 c.is_small = true;
               }),
               kConv1);
       },
       Thrown::OutOfRange, "map::at"},
      {"DepthwiseUnsetDest",
       [](Program& p) {
         // The dilation is 1 on both axes, so this is the undilated depthwise form. It still
         // demands a destination, unlike the plain convolution in PlainConvolutionUnsetDest.
         p.Add(Make<instr::DWConvolution>([](auto& c) {
                 c.dbuf = kIn;
                 c.wbuf = kW;
                 c.dil_h = c.dil_w = 1;
               }),
               kDw0);
       },
       Thrown::OutOfRange, "map::at"},
      {"UnassignedInstruction",
       [](Program& p) {
         p.Add(PlainConv(), kConv1);
         // Has to follow Add, which would otherwise fill the table again. The instruction keeps
         // its id but can no longer be matched to a unit.
         p.units.clear();
       },
       Thrown::OutOfRange, "map::at"},
      {"ActivationSetupWithEnable",
       [](Program& p) {
         instr::ActivationSetup act;
         // The setup's parameters are a variant, and the translation accepts the alternative used
         // in the setup cases above. Holding this other one leads to bad_variant_access.
         act.params = instr::ActivationSetup::ActivationSetupOrvik1Impl{};
         p.Add(act, kAct0);
       },
       Thrown::BadVariant, ""},
      {"RequantizeSetupWithEnable",
       [](Program& p) {
         // The same rule as for the activation setup: the wrong alternative of params is reported
         // through the variant itself, so there is no message of the translator's to compare.
         instr::RequantizeSetup req;
         req.params = instr::RequantizeSetup::RequantizeSetupOrvik1Impl{};
         p.Add(req, kAct0);
       },
       Thrown::BadVariant, ""},
      {"UnitOfMergeKind",
       [](Program& p) {
         // The instruction is an ordinary convolution; it is the unit assigned to it that has no
         // IP counterpart. The error names the module, as the unit tests further down also expect.
         p.Add(PlainConv(), Unit{Module::MERGE, 0});
       },
       Thrown::Runtime, "Found unsupported translated module MERGE"},
      {"FlagNamesAPermutator",
       [](Program& p) {
         sync::SyncFlags f;
         // The flag is false, yet the translation still fails: unset flags keep their keys in the
         // output, so the units they name have to be translatable too.
         f.incs[Key(Mem::DataMem, kConv1, Unit{Module::PERMUTATOR, 0})] = false;
         p.Add(PlainConv(), kConv1, f);
       },
       Thrown::Runtime, "Unknown Module found when translating to IP"},
  };
}

class TranslatorErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TranslatorErrors, StopTheTranslation) {
  const ErrorCase& c = GetParam();
  Program p;
  c.build(p);
  // Held as a std::string so that the comparison with what() looks at the characters. Two const
  // char pointers would be compared by address.
  const std::string expected = c.message;
  try {
    p.Translate();
    // Needed because a translation that returns normally would otherwise reach the end of the test
    // without having checked anything.
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    // The three handlers catch unrelated branches of the standard hierarchy, so their order does
    // not matter: out_of_range is a logic_error, and neither it nor bad_variant_access is a
    // runtime_error. An exception of another type leaves the body and GoogleTest reports it as a
    // failure.
    EXPECT_EQ(c.type, Thrown::OutOfRange);
    if (!expected.empty()) {
      EXPECT_EQ(e.what(), expected);
    }
  } catch (const std::bad_variant_access&) {
    EXPECT_EQ(c.type, Thrown::BadVariant);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.type, Thrown::Runtime);
    if (!expected.empty()) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Translator, TranslatorErrors, ::testing::ValuesIn(ErrorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Internal faults the compile road never produces end the process.
TEST(TranslatorDeathTest, InternalFaultsAreFatal) {
  // In this style GoogleTest starts the test binary again for the dying statement instead of just
  // forking, which avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    Program p;
    sync::SyncFlags f;
    // Code memory has no number among the five memory kinds that TranslatorTables checks, so a
    // flag on it cannot be expressed as an IP semaphore.
    f.decs[Key(Mem::CodeMem, kConv1, kLoadT0)] = true;
    p.Add(PlainConv(), kConv1, f);
    EXPECT_CHECK_FAILURE(p.Translate(), "Unknown Memory type");
  }
  {
    Program p;
    p.Add(instr::ApproximationSetup{}, kAct0);
    // The message contains the type's name as the implementation spells it, so the expected text
    // is built from the same typeid rather than written out.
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
    // Linked to a previous convolution but with the interconnect left at its default, which stands
    // for no chain mode. The kernel is undilated and not small, so the instruction does reach the
    // plain form, where the chain members are used.
    p.Add(PlainConv([](auto& c) { c.reduct_prev = true; }), kConv1);
    EXPECT_CHECK_FAILURE(p.Translate(), "Check failed: 0 Unhandled interconnect mode");
  }
}

TEST(TranslatorTables, MemoryKinds) {
  const Program p;
  // The empty program is enough here: the memory translation is called directly and DoIt is never
  // run.
  const Translator<axo::LatestIpInstruction> t(p.arch, p.code, p.buffers, p.units);
  // The numbers are written out rather than taken from the IP enumeration, so a reordering of the
  // memory kinds on either side is noticed. Accumulator memory comes before weight memory.
  EXPECT_EQ(t.Translate(Mem::DataMem), 0);
  EXPECT_EQ(t.Translate(Mem::AccMem), 1);
  EXPECT_EQ(t.Translate(Mem::WeightMem), 2);
  EXPECT_EQ(t.Translate(Mem::ExternalDataBuf), 3);
  EXPECT_EQ(t.Translate(Mem::ExternalWeightBuf), 4);
}

// The simulator form: each instruction with the location the simulator reports it by.
using Record = SerDesInstruction;

debug::Location OwnLocation(int64_t tag) {
  debug::Location l;
  // The tag is chosen by the caller, from 55 upwards, and so cannot be mistaken for an instruction
  // id, which starts at 1 and stays small in this test. The other members are set to non-default
  // values to tell a copied location from a default one.
  l.instr_id = tag;
  l.tensor.id = "t7";
  l.pane = 2;
  l.off_y = 3;
  return l;
}

// LoadTile records carry their own location tagged with the instruction id; the three runs
// their own location unchanged; every other kind, and every piece of a decomposition, the
// default location. Both forms hold the same instructions.
TEST(TranslatorRecords, CarryTheLocationOfTheirKind) {
  // One instruction of each group: a load, a store, the three runs on one unit, and a convolution
  // that is decomposed. All but the convolution bring a location of their own.
  Program p;
  p.Add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kTile;
          l.loc = OwnLocation(55);
        }),
        kLoadT0);
  p.Add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kOut;
          // Set so that the test can show it being dropped: the store's record is expected with
          // the default location in spite of this.
          s.loc = OwnLocation(56);
        }),
        kStore0);
  p.Add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.input0 = kAcc;
          r.loc = OwnLocation(57);
        }),
        kAct0);
  p.Add(Make<instr::RunScale>([](auto& r) {
          r.dest = kOut;
          r.input = kIn;
          r.loc = OwnLocation(58);
        }),
        kAct0);
  p.Add(Make<instr::RunMaxPool>([](auto& r) {
          r.dest = kOut;
          r.dbuf = kIn;
          r.loc = OwnLocation(59);
        }),
        kAct0);
  // A row dilation of 2 alone splits the whole 3 x 3 kernel, columns included, into single taps.
  p.Add(PlainConv([](auto& c) { c.dil_h = 2; }), kConv1);

  const auto records = p.Translate<Record>();
  // The same program in its plain form, which serves below as the reference for the instructions
  // inside the records.
  const Streams image = p.Translate();
  ASSERT_EQ(records.size(), image.size());

  // The tag is passed separately from the choice of location because a load mixes the two: its
  // tensor, pane and offset are its own while its id is replaced, here 55 by 1.
  const auto expect = [&](axo::Unit unit, size_t i, int64_t tag, bool own) {
    const debug::Location& l = records.at(unit).at(i).location;
    EXPECT_EQ(l.instr_id, tag) << unit << " " << i;
    EXPECT_EQ(l.tensor.id, own ? "t7" : "") << unit << " " << i;
    EXPECT_EQ(l.pane, own ? 2 : 0) << unit << " " << i;
    EXPECT_EQ(l.off_y, own ? 3 : 0) << unit << " " << i;
  };
  expect(kIpLoadT0, 0, 1, true);  // the LoadTile's id
  expect(kIpStore0, 0, 0, false);
  expect(kIpAct0, 0, 57, true);
  expect(kIpAct0, 1, 58, true);
  expect(kIpAct0, 2, 59, true);
  // Fatal on a mismatch, so that the loop below does not index past the pieces that exist.
  ASSERT_EQ(records.at(kIpConv1).size(), 9u);  // the pieces of a dilated 3 x 3
  for (size_t i = 0; i < 9; ++i) expect(kIpConv1, i, 0, false);

  for (const auto& [unit, list] : image) {
    const std::vector<Record>& wire = records.at(unit);
    ASSERT_EQ(wire.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // Both variants have to list the instruction kinds in the same order, as the index is
      // compared directly. The cast is there because the wire variant's index is signed; its value
      // for an empty variant, -1, turns into a number no list index can equal.
      EXPECT_EQ(static_cast<size_t>(wire[i].instruction.index()), list[i].index());
      // The wire variant hands its visitor an EmptyVariant when it holds nothing, so the visitor
      // has to compile for that type as well. The if constexpr keeps the conversion to an IP
      // instruction from being instantiated for it, and both branches return the same type as
      // Visit requires.
      const axo::LatestIpInstruction back = wire[i].instruction.Visit([](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, nop::EmptyVariant>) {
          return axo::LatestIpInstruction{};
        } else {
          return axo::LatestIpInstruction{x};
        }
      });
      // Comparing after the conversion back checks every field of the instruction, including its
      // semaphores, and not just its kind.
      EXPECT_EQ(back, list[i]);
    }
  }
}

TEST(UnitTranslation, MapsTheSixKindsBothWays) {
  // The pairs are spelled out because the two enumerations need not share their order or numbers.
  // A new kind of unit needs an entry here and in both directions of the translation.
  const std::pair<Module, axo::Mod> kinds[] = {{Module::LOAD_WEIGHT, axo::Mod::LoadWeight},
                                               {Module::LOAD_TILE, axo::Mod::LoadTile},
                                               {Module::STORE_TILE, axo::Mod::StoreTile},
                                               {Module::CONVOLUTION, axo::Mod::Convolution},
                                               {Module::DW_CONVOLUTION, axo::Mod::DepthwiseConv},
                                               {Module::ACTIVATION, axo::Mod::Act}};
  for (const auto& kind : kinds) {
    const Module module = kind.first;
    const axo::Mod mod = kind.second;
    EXPECT_EQ(Translate(module), mod);
    // The index 3 differs from the default, so both directions have to carry it along with the
    // kind.
    EXPECT_EQ(TranslateUnit(Unit{module, 3}), (axo::Unit{mod, 3}));
    EXPECT_EQ(TranslateUnit(axo::Unit{mod, 3}), (Unit{module, 3}));
  }
}

TEST(UnitTranslation, RejectsKindsWithoutAnIpUnit) {
  const auto message = [](Module module) {
    // Turns the outcome into text, so that a call that returns normally fails the comparison with
    // a readable message instead of passing unnoticed.
    try {
      Translate(module);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  // MERGE is named in its message, while a permutator and a number cast to Module share one
  // general text. The order of the checks in the translation can change as long as these two
  // messages stay distinct.
  EXPECT_EQ(message(Module::MERGE), "Found unsupported translated module MERGE");
  EXPECT_EQ(message(Module::PERMUTATOR), "Unknown Module found when translating to IP");
  EXPECT_EQ(message(static_cast<Module>(9)), "Unknown Module found when translating to IP");
}

TEST(UnitTranslationDeathTest, UnknownIpKindIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The direction from IP to compile units is stricter than the other: an unknown kind ends the
  // process, where an unknown compile module throws an exception the caller can catch.
  EXPECT_CHECK_FAILURE(TranslateUnit(axo::Unit{static_cast<axo::Mod>(7), 0}),
                       "Check failed: false Unknown mod");
}

// A program synchronised by the compiler's pass: every semaphore one unit signals is one the
// peer unit waits on, named with the same four members, and the other way round.
TEST(TranslatorSync, IncrementsMeetTheirDecrements) {
  std::optional<Arch> parsed = Arch::FromString("arch: \"AXOM180R0003\"");
  ASSERT_TRUE(parsed.has_value());
  Arch arch = *parsed;
  arch.name.reset();
  // One unit of each kind used below and no depthwise unit, so every instruction has index 0 on
  // its unit and each pair of neighbours in the program is joined by one pair of units.
  arch.convolution_unit_count = 1;
  arch.depthwise_conv_unit_count = 0;
  arch.act_unit_count = 1;
  arch.tile_load_unit_count = 1;
  arch.tile_store_unit_count = 1;
  arch.weight_load_unit_count = 1;
  arch.acc_mem_size_per_act = 4096;

  const Unit conv{Module::CONVOLUTION, 0};
  const Unit act{Module::ACTIVATION, 0};
  const Unit load{Module::LOAD_TILE, 0};
  const Unit store{Module::STORE_TILE, 0};
  const Unit load_w{Module::LOAD_WEIGHT, 0};

  instr::CodeEmitter<instr::LoweredInstructionVariant> code;
  UnitAssignment units;
  int64_t next = 1;
  const auto add = [&](auto instruction, Unit unit) {
    // Ids count up in program order, as in the Program fixture. They have to be unique because
    // both the sync pass and the translator are given the unit table keyed by them.
    instruction.id = instr::InstrId(next++);
    units[instruction.id] = unit;
    // Inserting at the end keeps the calls below in the order in which they are written, so each
    // producer precedes its consumer.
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
  // Writes 2 rows of 3 with a stride of 8. From address 100 that is 100 to 102 and 108 to 110,
  // which is what the store's buffer is placed against.
  add(Make<instr::RunPipeline>([](auto& r) {
        r.dest = kOut;
        r.input0 = kAcc;
        r.i0H = 2;
        r.i0W = 3;
        r.out_stride = 8;
      }),
      act);
  add(Make<instr::StoreTile>([](auto& s) {
        // Names another buffer than the pipeline's destination. The dependency between the two can
        // thus be found from their addresses but not from the buffer ids.
        s.databuf = kOutDup;
        s.bufferAddr = 200;
      }),
      store);
  BufferPlacement buffers;
  // Offset 0 is used three times without a conflict because the memories differ. Within data
  // memory the input takes 0 to 15 and the output starts at 100, so the tile load and the pipeline
  // do not touch each other's data.
  buffers[kW] = PhysicalBuffer{Memory::WEIGHT_MEM, 0, 32};
  buffers[kIn] = PhysicalBuffer{Memory::DATA_MEM, 0, 16};
  buffers[kAcc] = PhysicalBuffer{Memory::ACC_MEM, 0, 16};
  buffers[kOut] = PhysicalBuffer{Memory::DATA_MEM, 100, 16};
  buffers[kOutDup] = PhysicalBuffer{Memory::DATA_MEM, 108, 2};  // inside the second row
  // Runs before the translation because the translator takes its flags from the synchronised
  // program and adds none. Both steps must get the same placements and units, or the semaphores
  // would describe another program.
  const std::vector<sync::SyncInstruction> program = sync::PassSyncCode(arch, code, buffers, units);
  const Streams streams =
      Translator<axo::LatestIpInstruction>(arch, program, buffers, units).DoIt();

  const auto sets = [](const axo::LatestIpInstruction& i) {
    // Every instruction kind has both maps, so one generic visitor serves them all. The pair holds
    // copies, so the structured bindings below remain valid after the visit.
    return std::visit([](const auto& x) { return std::make_pair(x.decs, x.incs); }, i);
  };
  // Whether some instruction of `unit` has `sema` set among its decrements (or increments).
  const auto names = [&](axo::Unit unit, const axo::Sema& sema, bool decrements) {
    for (const axo::LatestIpInstruction& i : streams.at(unit)) {
      const auto [decs, incs] = sets(i);
      const axo::SemaMap& map = decrements ? decs : incs;
      const auto it = map.find(sema);
      // A key with false is passed over, since it neither waits nor signals. The search goes on,
      // as another instruction of the same unit may have the same key set.
      if (it != map.end() && it->second) return true;
    }
    return false;
  };
  int handovers = 0;
  for (const auto& [unit, list] : streams) {
    for (const axo::LatestIpInstruction& i : list) {
      const auto [decs, incs] = sets(i);
      for (const auto& [sema, set] : incs) {
        if (!set) continue;
        // Counted on the signalling side alone, so a handover that is seen again through its
        // decrement is not counted twice.
        ++handovers;
        // An increment has to sit in the stream of the unit that signals it. The next check then
        // looks for the identical key among the waits of the unit at the other end.
        EXPECT_EQ(sema.from, unit);
        EXPECT_TRUE(names(sema.to, sema, true)) << sema;
      }
      for (const auto& [sema, set] : decs) {
        if (!set) continue;
        // The reverse direction: a wait has to sit with the unit that is released, and the
        // signalling unit must set the same key. A wait without its signal would block the unit
        // for good, and the loop over increments alone would not notice it.
        EXPECT_EQ(sema.to, unit);
        EXPECT_TRUE(names(sema.from, sema, false)) << sema;
      }
    }
  }
  // Weights and tile to the convolution, accumulators to the act unit, its rows to the store.
  EXPECT_EQ(handovers, 4);
}

}  // namespace
}  // namespace nyra::compile
