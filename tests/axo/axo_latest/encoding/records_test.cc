// The generic IP's instructions: defaults, printed forms, libnop member lists and the order of
// the instruction variant.
#include "axo/axo_latest/ip-api/src/encoding/records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/nop_utils.h"
#include "support/nop_record_check.h"

namespace nyra::axo {
namespace {

// Builds one filled sample of each of the twelve instruction records and checks how the records
// stream, what their defaults are, which members they serialise and in what order, and what
// copying and moving leave behind. The Filled functions return by value, so a test may change or
// move from its sample without touching another test's, and all samples carry the same two
// semaphore maps. Text gives the string a record's stream operator writes, and the printing tests
// compare it whole. The last test pins each alternative of the instruction variant to its index.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

Unit U(Mod type, uint32_t index) { return Unit{type, index}; }

// The last member selects the hazard name in the printed form: the 1 here comes out as WAR in
// kSets, while the 0 of kInc comes out as RAW.
const Sema kDec{U(Mod::Convolution, 1), U(Mod::LoadWeight, 0), Mem{Mem::WeightMem, 2}, 1};
const Sema kInc{U(Mod::Act, 0), U(Mod::StoreTile, 1), Mem{Mem::DataMem, 3}, 0};
const Sema kOff{U(Mod::LoadTile, 0), U(Mod::Convolution, 2), Mem{Mem::DataMem, 1}, 0};

// One active and one inactive wait, one signal: the inactive entry is kept but not printed.
const SemaMap kDecs{{kDec, true}, {kOff, false}};
const SemaMap kIncs{{kInc, true}};
// Common tail of the printed form of each filled record. A semaphore is followed by a comma and a
// space even when it is the last of its set, and the final parenthesis closes the instruction, not
// the set. kOff is absent because its flag is false. It is a std::string so that a literal can be
// joined to it with +.
const std::string kSets =
    "decs=(Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR), ), "
    "incs=(Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW), ))";

// Instructions with a distinct value in every field.
Convolution FilledConvolution() {
  // Designated initialisers must follow the declaration order of the members, so this list also
  // shows that order; a member moved in the record has to move here too. The five lock fields
  // differ from their defaults of -1, 0, 1, 0 and 1, which lets the member list test see that they
  // are dropped. ChainMiddle and WideKernel appear as 2 and 3 both in print and in the serialised
  // list.
  return {.output_addr = 1,
          .output_height = 2,
          .output_width = 3,
          .input_addr = 4,
          .input_height = 5,
          .input_width = 6,
          .input_stride = 7,
          .top_pad = 8,
          .left_pad = 9,
          .weight_addr = 10,
          .kernel_height = 11,
          .kernel_width = 12,
          .x_stride = 13,
          .y_stride = 14,
          .accumulate = true,
          .zero_point = 15,
          .signed_input = false,
          .is_small = true,
          .wait_for_idle = false,
          .is_transposed = true,
          .chain_position = ChainMiddle,
          .reduct_mode = WideKernel,
          .reduct_sync_fix = 16,
          .lock_group = 5,
          .d_ord = 6,
          .d_cnt = 7,
          .w_ord = 8,
          .w_cnt = 9,
          .decs = kDecs,
          .incs = kIncs};
}

DepthwiseConv FilledDepthwiseConv() {
  // The numbers match those of the Convolution sample, but is_small and wait_for_idle are swapped
  // to false and true, so mixing up the two neighbouring flags would show in the expected strings
  // and lists.
  return {.output_addr = 1,
          .output_height = 2,
          .output_width = 3,
          .input_addr = 4,
          .input_height = 5,
          .input_width = 6,
          .input_stride = 7,
          .top_pad = 8,
          .left_pad = 9,
          .weight_addr = 10,
          .kernel_height = 11,
          .kernel_width = 12,
          .x_stride = 13,
          .y_stride = 14,
          .accumulate = true,
          .zero_point = 15,
          .signed_input = false,
          .is_small = false,
          .wait_for_idle = true,
          .decs = kDecs,
          .incs = kIncs};
}

LoadTile FilledLoadTile() {
  // local_stride and stride get different values, 8 and 9, because just one of them is printed and
  // serialised: a 9 in the result proves that it is stride.
  return {.local_addr = {16, 272},
          .ddr_offset = 4096,
          .tile_height = 5,
          .tile_width = 6,
          .tile_depth = 7,
          .local_stride = 8,
          .stride = 9,
          .duplicate = true,
          .decs = kDecs,
          .incs = kIncs};
}

StoreTile FilledStoreTile() {
  // The local address is a single number here, not a list as in LoadTile, so it prints without
  // brackets. signal_done is set to the opposite of its default to make its loss in serialisation
  // visible.
  return {.local_addr = 100,
          .ddr_offset = 4096,
          .tile_height = 5,
          .tile_width = 6,
          .local_stride = 8,
          .stride = 9,
          .signal_done = true,
          .decs = kDecs,
          .incs = kIncs};
}

LoadWeight FilledLoadWeight() {
  // Two destination addresses make the separator inside the brackets part of the expected text.
  return {.dest_addr = {16, 272}, .ddr_offset = 4096, .count = 9, .decs = kDecs, .incs = kIncs};
}

BiasAddSetup FilledBiasAddSetup() {
  return {.enable_flag = true, .weight_addr = 300, .decs = kDecs, .incs = kIncs};
}

ActivationSetup FilledActivationSetup() {
  return {.weight_addr = 300, .activation_type = 5, .decs = kDecs, .incs = kIncs};
}

RequantizeSetup FilledRequantizeSetup() {
  // The cast wraps -128 to 4294967168, since the member is unsigned. Printing turns it back into
  // -128, but serialisation keeps the large number.
  return {.slot_selector = 1,
          .weight_addr = 300,
          .input_zero_point = static_cast<uint32_t>(-128),
          .output_zero_point = 5,
          .decs = kDecs,
          .incs = kIncs};
}

ScaleSetup FilledScaleSetup() {
  // Start and offset are negative to show that these members are signed both in print and in the
  // member list.
  return {.weight_addr = 300,
          .dimension_selector = 1,
          .dimension_start = -2,
          .dimension_size = 3,
          .dimension_offset = -4,
          .decs = kDecs,
          .incs = kIncs};
}

RunPipeline FilledRunPipeline() {
  // output_stride is declared right after output_addr but is both printed and serialised near the
  // end, so its value 20 stands apart from the run of 4 to 9 used for the inputs.
  return {.pattern_selector = 3,
          .output_addr = {16, 272},
          .output_stride = 20,
          .input0_addr = 4,
          .input0_height = 5,
          .input0_width = 6,
          .input1_addr = 7,
          .input1_height = 8,
          .input1_width = 9,
          .signed_output = true,
          .decs = kDecs,
          .incs = kIncs};
}

RunScale FilledRunScale() {
  // A list with one address prints as [16], with no separator.
  return {.output_addr = {16},
          .output_height = 2,
          .output_width = 3,
          .input_addr = 4,
          .input_stride = 5,
          .signed_input = true,
          .decs = kDecs,
          .incs = kIncs};
}

RunMaxPool FilledRunMaxPool() {
  // The values run from 2 to 14 in declaration order, so two swapped members would change the
  // expected text as well as the expected list.
  return {.output_addr = {16, 272},
          .output_height = 2,
          .output_width = 3,
          .input_addr = 4,
          .input_height = 5,
          .input_width = 6,
          .input_stride = 7,
          .top_pad = 8,
          .left_pad = 9,
          .pool_height = 10,
          .pool_width = 11,
          .x_stride = 12,
          .y_stride = 13,
          .pad_value = 14,
          .signed_input = true,
          .decs = kDecs,
          .incs = kIncs};
}

TEST(LatestRecords, LoadWeightPrintsAsInTheExample) {
  // An empty map prints as a bare pair of parentheses, without the comma and space that follow a
  // semaphore.
  const LoadWeight w{
      .dest_addr = {16, 272}, .ddr_offset = 4096, .count = 9, .decs = {{kDec, true}}, .incs = {}};
  EXPECT_EQ(Text(w),
            "LoadWeight(dest_addr=[16, 272], ddr_offset=4096, count=9, "
            "decs=(Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR), ), incs=())");
}

TEST(LatestRecords, PrintedForms) {
  // The spaces after "output_width=" and "input_addr=" are part of the format being checked.
  // is_transposed is printed straight after accumulate although it is declared later, and is_small
  // and the five lock fields are not printed at all.
  EXPECT_EQ(Text(FilledConvolution()),
            "Convolution(output_addr=1, output_height=2, output_width= 3, input_addr= 4, "
            "input_height=5, input_width=6, input_stride=7, top_pad=8, left_pad=9, "
            "weight_addr=10, kernel_height=11, kernel_width=12, x_stride=13, y_stride=14, "
            "accumulate=1, is_transposed=1, zero_point=15, signed_input=0, wait_for_idle=0, "
            "chain_position=2, reduct_mode=3, reduct_sync_fix=16, " +
                kSets);
  // Unlike Convolution, this form has no space after any equals sign. It leaves out is_small.
  EXPECT_EQ(Text(FilledDepthwiseConv()),
            "DepthwiseConv(output_addr=1, output_height=2, output_width=3, input_addr=4, "
            "input_height=5, input_width=6, input_stride=7, top_pad=8, left_pad=9, "
            "weight_addr=10, kernel_height=11, kernel_width=12, x_stride=13, y_stride=14, "
            "accumulate=1, zero_point=15, signed_input=0, wait_for_idle=1, " +
                kSets);
  // local_stride and duplicate are missing from the text, so a change to either cannot be seen in
  // printed output.
  EXPECT_EQ(Text(FilledLoadTile()),
            "LoadTile(local_addr=[16, 272], ddr_offset=4096, tile_height=5, tile_width=6, "
            "tile_depth=7, stride=9, " +
                kSets);
  // local_stride and signal_done are left out here as well.
  EXPECT_EQ(
      Text(FilledStoreTile()),
      "StoreTile(local_addr=100, ddr_offset=4096, tile_height=5, tile_width=6, stride=9, " + kSets);
  EXPECT_EQ(Text(FilledLoadWeight()),
            "LoadWeight(dest_addr=[16, 272], ddr_offset=4096, count=9, " + kSets);
  EXPECT_EQ(Text(FilledBiasAddSetup()), "BiasAddSetup(enable_flag=1, weight_addr=300, " + kSets);
  EXPECT_EQ(Text(FilledActivationSetup()),
            "ActivationSetup(weight_addr=300, activation_type=5, " + kSets);
  // The stored 4294967168 is shown as the signed number -128.
  EXPECT_EQ(Text(FilledRequantizeSetup()),
            "RequantizeSetup(slot_selector=1, weight_addr=300, input_zero_point=-128, "
            "output_zero_point=5, " +
                kSets);
  EXPECT_EQ(Text(FilledScaleSetup()),
            "ScaleSetup(weight_addr=300, dimension_selector=1, dimension_start=-2, "
            "dimension_size=3, dimension_offset=-4, " +
                kSets);
  // The text puts output_stride after signed_output, whereas the member list test expects both of
  // them after the two maps.
  EXPECT_EQ(Text(FilledRunPipeline()),
            "RunPipeline(pattern_selector=3, output_addr=[16, 272], input0_addr=4, "
            "input0_height=5, input0_width=6, input1_addr=7, input1_height=8, input1_width=9, "
            "signed_output=1, output_stride=20, " +
                kSets);
  EXPECT_EQ(Text(FilledRunScale()),
            "RunScale(output_addr=[16], output_height=2, output_width=3, input_addr=4, "
            "input_stride=5, signed_input=1, " +
                kSets);
  EXPECT_EQ(Text(FilledRunMaxPool()),
            "RunMaxPool(output_addr=[16, 272], output_height=2, output_width=3, input_addr=4, "
            "input_height=5, input_width=6, input_stride=7, top_pad=8, left_pad=9, "
            "pool_height=10, pool_width=11, x_stride=12, y_stride=13, pad_value=14, "
            "signed_input=1, " +
                kSets);
}

TEST(LatestRecords, NewInstructionsHoldZerosExceptTheLockFields) {
  // A const object without an initialiser compiles because the members have default values of
  // their own; an aggregate with an uninitialised number would be rejected here.
  const Convolution c;
  EXPECT_EQ(Text(c),
            "Convolution(output_addr=0, output_height=0, output_width= 0, input_addr= 0, "
            "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, "
            "weight_addr=0, kernel_height=0, kernel_width=0, x_stride=0, y_stride=0, "
            "accumulate=0, is_transposed=0, zero_point=0, signed_input=0, wait_for_idle=0, "
            "chain_position=0, reduct_mode=0, reduct_sync_fix=0, decs=(), incs=())");
  // These members do not appear in the printed form, so the string comparison above cannot cover
  // them and they are read directly.
  EXPECT_FALSE(c.is_small);
  // lock_group starts at -1 and the two counts at 1, while the two order numbers start at 0. These
  // are also the values the member list test expects where a serialised Convolution has lost its
  // lock fields.
  EXPECT_EQ(std::make_tuple(c.lock_group, c.d_ord, c.d_cnt, c.w_ord, c.w_cnt),
            std::make_tuple(-1, 0, 1, 0, 1));
  EXPECT_FALSE(DepthwiseConv{}.is_small);
  EXPECT_EQ(LoadTile{}.local_stride, 0u);
  EXPECT_FALSE(LoadTile{}.duplicate);
  EXPECT_EQ(StoreTile{}.local_stride, 0u);
  EXPECT_FALSE(StoreTile{}.signal_done);

  EXPECT_EQ(Text(DepthwiseConv{}),
            "DepthwiseConv(output_addr=0, output_height=0, output_width=0, input_addr=0, "
            "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, "
            "weight_addr=0, kernel_height=0, kernel_width=0, x_stride=0, y_stride=0, "
            "accumulate=0, zero_point=0, signed_input=0, wait_for_idle=0, decs=(), incs=())");
  EXPECT_EQ(Text(LoadTile{}),
            "LoadTile(local_addr=[], ddr_offset=0, tile_height=0, tile_width=0, tile_depth=0, "
            "stride=0, decs=(), incs=())");
  EXPECT_EQ(Text(StoreTile{}),
            "StoreTile(local_addr=0, ddr_offset=0, tile_height=0, tile_width=0, stride=0, "
            "decs=(), incs=())");
  EXPECT_EQ(Text(LoadWeight{}),
            "LoadWeight(dest_addr=[], ddr_offset=0, count=0, decs=(), incs=())");
  EXPECT_EQ(Text(BiasAddSetup{}), "BiasAddSetup(enable_flag=0, weight_addr=0, decs=(), incs=())");
  EXPECT_EQ(Text(ActivationSetup{}),
            "ActivationSetup(weight_addr=0, activation_type=0, decs=(), incs=())");
  EXPECT_EQ(Text(RequantizeSetup{}),
            "RequantizeSetup(slot_selector=0, weight_addr=0, input_zero_point=0, "
            "output_zero_point=0, decs=(), incs=())");
  EXPECT_EQ(Text(ScaleSetup{}),
            "ScaleSetup(weight_addr=0, dimension_selector=0, dimension_start=0, "
            "dimension_size=0, dimension_offset=0, decs=(), incs=())");
  EXPECT_EQ(Text(RunPipeline{}),
            "RunPipeline(pattern_selector=0, output_addr=[], input0_addr=0, input0_height=0, "
            "input0_width=0, input1_addr=0, input1_height=0, input1_width=0, signed_output=0, "
            "output_stride=0, decs=(), incs=())");
  EXPECT_EQ(Text(RunScale{}),
            "RunScale(output_addr=[], output_height=0, output_width=0, input_addr=0, "
            "input_stride=0, signed_input=0, decs=(), incs=())");
  EXPECT_EQ(Text(RunMaxPool{}),
            "RunMaxPool(output_addr=[], output_height=0, output_width=0, input_addr=0, "
            "input_height=0, input_width=0, input_stride=0, top_pad=0, left_pad=0, "
            "pool_height=0, pool_width=0, x_stride=0, y_stride=0, pad_value=0, "
            "signed_input=0, decs=(), incs=())");
}

using testing_support::ExpectRecord;

// Each block passes the record, the number of serialised members, their values in order, and the
// record expected back. The number equals the tuple's size, so adding a member to a record means
// changing both. Where the last argument is a changed copy, the members reset in it are those
// missing from the tuple.
TEST(LatestRecords, RecordsListTheirMembersInOrder) {
  {
    const Convolution c = FilledConvolution();
    Convolution back = c;
    // The lock fields are not among the 25 members, so they are set back to their defaults: a 5 in
    // lock_group becomes -1. Forgetting one of the five would leave a sample value here that
    // serialisation cannot restore.
    back.lock_group = -1;
    back.d_ord = 0;
    back.d_cnt = 1;
    back.w_ord = 0;
    back.w_cnt = 1;
    // The trace names the record in a failure message, which would otherwise point into the helper
    // shared by all blocks.
    SCOPED_TRACE("Convolution");
    ExpectRecord(c, 25,
                 std::make_tuple(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, true,
                                 15u, false, true, false, true, 2u, 3u, 16u, kDecs, kIncs),
                 back);
  }
  {
    SCOPED_TRACE("DepthwiseConv");
    const DepthwiseConv d = FilledDepthwiseConv();
    ExpectRecord(d, 21,
                 std::make_tuple(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, true,
                                 15u, false, false, true, kDecs, kIncs),
                 d);
  }
  {
    SCOPED_TRACE("LoadTile");
    const LoadTile t = FilledLoadTile();
    LoadTile back = t;
    // local_stride is not serialised, but duplicate is: it is the true after stride 9, and so it
    // stays set.
    back.local_stride = 0;
    ExpectRecord(t, 9,
                 std::make_tuple(AddressList{16, 272}, 4096u, 5u, 6u, 7u, 9u, true, kDecs, kIncs),
                 back);
  }
  {
    SCOPED_TRACE("StoreTile");
    const StoreTile s = FilledStoreTile();
    StoreTile back = s;
    // Both members that StoreTile leaves out of its printed form are also absent from its seven
    // serialised members.
    back.local_stride = 0;
    back.signal_done = false;
    ExpectRecord(s, 7, std::make_tuple(100u, 4096u, 5u, 6u, 9u, kDecs, kIncs), back);
  }
  {
    SCOPED_TRACE("LoadWeight");
    const LoadWeight w = FilledLoadWeight();
    ExpectRecord(w, 5, std::make_tuple(AddressList{16, 272}, 4096u, 9u, kDecs, kIncs), w);
  }
  {
    SCOPED_TRACE("BiasAddSetup");
    const BiasAddSetup b = FilledBiasAddSetup();
    ExpectRecord(b, 4, std::make_tuple(true, 300u, kDecs, kIncs), b);
  }
  {
    SCOPED_TRACE("ActivationSetup");
    const ActivationSetup a = FilledActivationSetup();
    ExpectRecord(a, 4, std::make_tuple(300u, 5u, kDecs, kIncs), a);
  }
  {
    SCOPED_TRACE("RequantizeSetup");
    const RequantizeSetup r = FilledRequantizeSetup();
    // The tuple needs the unsigned value, 2^32 - 128 = 4294967168, because the comparison is on
    // the stored number and not on the printed -128.
    ExpectRecord(r, 6, std::make_tuple(1u, 300u, 4294967168u, 5u, kDecs, kIncs), r);
  }
  {
    SCOPED_TRACE("ScaleSetup");
    const ScaleSetup s = FilledScaleSetup();
    // The four dimension members are compared as signed integers, unlike weight_addr before them.
    ExpectRecord(s, 7, std::make_tuple(300u, 1, -2, 3, -4, kDecs, kIncs), s);
  }
  {
    SCOPED_TRACE("RunPipeline");
    const RunPipeline p = FilledRunPipeline();
    // The maps come before signed_output and output_stride in the serialised order, although they
    // are declared last.
    ExpectRecord(
        p, 12,
        std::make_tuple(3u, AddressList{16, 272}, 4u, 5u, 6u, 7u, 8u, 9u, kDecs, kIncs, true, 20u),
        p);
  }
  {
    SCOPED_TRACE("RunScale");
    const RunScale s = FilledRunScale();
    // signed_input follows the two maps here, while in RunMaxPool it precedes them; the two
    // records cannot share one rule for its place.
    ExpectRecord(s, 8, std::make_tuple(AddressList{16}, 2u, 3u, 4u, 5u, kDecs, kIncs, true), s);
  }
  {
    SCOPED_TRACE("RunMaxPool");
    const RunMaxPool m = FilledRunMaxPool();
    ExpectRecord(m, 17,
                 std::make_tuple(AddressList{16, 272}, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u,
                                 12u, 13u, 14u, true, kDecs, kIncs),
                 m);
  }
}

TEST(LatestRecords, RequantizeZeroPointTravelsUnsigned) {
  // The bytes 0x80, 0xff, 0xff, 0xff are 4294967168 = 0xffffff80 with the low byte first. A signed
  // member would give a different, shorter encoding for -128 and so a different stream.
  const RequantizeSetup r{.input_zero_point = static_cast<uint32_t>(-128)};
  // slot 0, address 0, then U32 4294967168 (not I8 -128), 0 and two empty maps.
  EXPECT_EQ(NopSerialize(r), (std::vector<uint8_t>{0xb9, 6, 0, 0, 0x82, 0x80, 0xff, 0xff, 0xff, 0,
                                                   0xbb, 0, 0xbb, 0}));
  EXPECT_EQ(NopDeserialize<RequantizeSetup>(NopSerialize(r)).input_zero_point, 4294967168u);
}

TEST(LatestRecords, CopiesAreDeepAndMovesEmptyTheContainers) {
  LoadWeight w = FilledLoadWeight();
  const LoadWeight copy = w;
  // Changing the first address and clearing one map in the original would show up in the copy if
  // the two shared storage.
  w.dest_addr[0] = 1;
  w.decs.clear();
  EXPECT_EQ(copy, FilledLoadWeight());

  LoadWeight source = FilledLoadWeight();
  const LoadWeight moved = std::move(source);
  EXPECT_EQ(moved, FilledLoadWeight());
  // The source is read after the move on purpose. Numbers are copied by a move and keep their
  // values, while the list and the maps hand over their contents and end up empty.
  EXPECT_EQ(source.ddr_offset, 4096u);
  EXPECT_EQ(source.count, 9u);
  EXPECT_TRUE(source.dest_addr.empty());
  EXPECT_TRUE(source.decs.empty());
  EXPECT_TRUE(source.incs.empty());

  Convolution c = FilledConvolution();
  const Convolution c_moved = std::move(c);
  EXPECT_EQ(c_moved, FilledConvolution());
  // The same rule covers the members that are not serialised: lock_group keeps its 5 in the
  // source.
  EXPECT_EQ(c.lock_group, 5);
  EXPECT_EQ(c.reduct_sync_fix, 16u);
  EXPECT_TRUE(c.decs.empty());
}

// Takes the position first, so each assertion below reads as an index and the record that must
// stand there. A mismatch stops the build instead of failing a test.
template <std::size_t I, typename T>
constexpr bool kAlternative = std::is_same_v<std::variant_alternative_t<I, LatestIpInstruction>, T>;

TEST(LatestRecords, VariantOrder) {
  // The fixed size catches an alternative appended at the end, which the index checks alone would
  // let through.
  static_assert(std::variant_size_v<LatestIpInstruction> == 12);
  static_assert(kAlternative<0, Convolution>);
  static_assert(kAlternative<1, DepthwiseConv>);
  static_assert(kAlternative<2, LoadTile>);
  static_assert(kAlternative<3, StoreTile>);
  static_assert(kAlternative<4, LoadWeight>);
  static_assert(kAlternative<5, BiasAddSetup>);
  static_assert(kAlternative<6, ActivationSetup>);
  static_assert(kAlternative<7, RequantizeSetup>);
  static_assert(kAlternative<8, ScaleSetup>);
  static_assert(kAlternative<9, RunPipeline>);
  static_assert(kAlternative<10, RunScale>);
  static_assert(kAlternative<11, RunMaxPool>);
  // The converting constructor picks the alternative from the record's type, and index() then
  // gives its place in the list above.
  EXPECT_EQ(LatestIpInstruction(RunScale{}).index(), 10u);
  EXPECT_EQ(LatestIpInstruction(LoadWeight{}).index(), 4u);
}

}  // namespace
}  // namespace nyra::axo
