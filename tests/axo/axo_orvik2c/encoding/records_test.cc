// Instruction records of the second-generation IP: member lists and defaults, printed forms,
// libnop round trips and the two instruction-set orders.
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/nop_utils.h"

namespace nyra::axo {
namespace {

// Goes through the type's operator<< on a fresh stream, so default formatting applies: a bool
// inserted plainly comes out as 1 or 0, not as a word.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Names the unit type in braces at the call sites below, which keeps the semaphore constants on
// one line.
Unit U(Mod type, uint32_t index) { return Unit{type, index}; }

// The last number selects the printed suffix: 0 appears as RAW and 1 as WAR in the strings
// expected below. This constant therefore prints as Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW).
const Sema kActToStoreRaw{U(Mod::Act, 0), U(Mod::StoreTile, 1), Mem{Mem::DataMem, 3}, 0};
const Sema kActToLoadWar{U(Mod::Act, 0), U(Mod::LoadTile, 0), Mem{Mem::DataMem, 3}, 1};
// Uses another memory and another pair of units than the two constants above, so a mix-up of decs
// and incs shows in the text.
const Sema kConvToActRaw{U(Mod::Convolution, 2), U(Mod::Act, 1), Mem{Mem::AccMem, 5}, 0};

// Each record's members as the record lists define them, written out independently of the
// code: names in declaration order, with a type tag where the member is not u32 (b bool,
// w bool printed as a word, i i32, e signed enum, r unsigned enum, c u8, h u16, l address
// list); then the printed names where they differ from the declaration order.
struct ExpectedRecord {
  const char* members;
  // Null means that the record prints its members in declaration order. A separate list may also
  // leave members out, and those are then expected to be absent from the text.
  const char* printed = nullptr;
};

// Declared without a body on purpose of the build: a record type added to AllRecords without its
// own specialisation cannot be linked or compiled into the tests.
template <typename T>
ExpectedRecord ExpectedOf();

// The printed list ends at small_ch_out and omits the five lock members, from lock_group to
// weight_lock_count. Those are still declared and serialised, so a change to them shows up in the
// round trip but not in the text.
template <>
ExpectedRecord ExpectedOf<Convolution>() {
  return {
      "output_addr output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride "
      "accumulate:b zero_point signed_input:b is_small:b small_ch_in small_ch_out "
      "wait_for_idle:b bfloat:w is_transposed:b chain_position:r reduct_mode reduct_sync_fix "
      "pack_mode:e pack_is_aligned:b pack_block_info:c lock_group:i data_lock_order:i "
      "data_lock_count:i weight_lock_order:i weight_lock_count:i",
      "output_addr output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride "
      "accumulate is_transposed zero_point signed_input wait_for_idle bfloat is_small "
      "chain_position reduct_mode reduct_sync_fix pack_mode pack_is_aligned pack_block_info "
      "small_ch_in small_ch_out"};
}
// is_fast is declared first but printed after accumulate, so its test value comes from position 0
// although it is the sixteenth name in the text.
template <>
ExpectedRecord ExpectedOf<DepthwiseConv>() {
  return {
      "is_fast:b output_addr output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride "
      "accumulate:b zero_point signed_input:b wait_for_idle:b bfloat:w",
      "output_addr output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride "
      "accumulate is_fast zero_point signed_input wait_for_idle bfloat"};
}
// Unlike Convolution, the text shows weight_lock_order and weight_lock_count, directly after
// weight_stride. lock_group and the two data_lock members stay out of it.
template <>
ExpectedRecord ExpectedOf<MatMul>() {
  return {
      "bfloat:w output_addr input_addr input_height input_width input_stride weight_addr "
      "out_width weight_stride accumulate:b batch batch_broadcast_weight:b "
      "batch_broadcast_input:b signed_input:b wait_for_idle:b chain_position:r reduct_mode "
      "reduct_sync_fix pack_mode:e pack_is_aligned:b pack_block_info:c lock_group:i "
      "data_lock_order:i data_lock_count:i weight_lock_order:i weight_lock_count:i",
      "output_addr input_addr input_height input_width input_stride weight_addr out_width "
      "weight_stride weight_lock_order weight_lock_count accumulate batch "
      "batch_broadcast_weight batch_broadcast_input signed_input wait_for_idle bfloat "
      "chain_position reduct_mode reduct_sync_fix pack_mode pack_is_aligned pack_block_info"};
}
// The three lock members are declared but not printed, so the text stops at wait_for_idle before
// decs and incs.
template <>
ExpectedRecord ExpectedOf<DataMemToAccMem>() {
  return {
      "output_addr input_addr input_height input_width ch_half:b wait_for_idle:b "
      "lock_group:i data_lock_order:i data_lock_count:i",
      "output_addr input_addr input_height input_width ch_half wait_for_idle"};
}
// The printed order moves fp32_to_bf16_en ahead of the two ch_half members; the rest keeps its
// declared order.
template <>
ExpectedRecord ExpectedOf<LoadTile>() {
  return {
      "local_addr:l ddr_offset tile_height tile_width tile_depth local_stride stride duplicate "
      "ch_half:b ch_half_zero:b fp32_to_bf16_en:b dest_mem_type:e load_idx:e "
      "saturate_fp32_to_bf16:b",
      "local_addr ddr_offset tile_height tile_width tile_depth local_stride stride duplicate "
      "fp32_to_bf16_en ch_half ch_half_zero dest_mem_type load_idx saturate_fp32_to_bf16"};
}
// Only bf16_to_fp32_en and src_mem_type change places between the declaration and the text.
template <>
ExpectedRecord ExpectedOf<StoreTile>() {
  return {
      "local_addr ddr_offset tile_height tile_width tile_depth local_stride stride "
      "signal_done:b ch_half:b bf16_to_fp32_en:b src_mem_type:e store_idx:e",
      "local_addr ddr_offset tile_height tile_width tile_depth local_stride stride "
      "signal_done ch_half src_mem_type bf16_to_fp32_en store_idx"};
}
template <>
ExpectedRecord ExpectedOf<MatMulLoadTile>() {
  return {
      "local_addr:l ddr_offset input_height input_width input_stride output_stride "
      "matmul_y_offset dest_mem_type:e load_idx:e fp32_to_bf16_en:b saturate_fp32_to_bf16:b",
      "local_addr ddr_offset input_height input_width input_stride output_stride "
      "matmul_y_offset fp32_to_bf16_en dest_mem_type load_idx saturate_fp32_to_bf16"};
}
// No printed list, so the text follows the declaration. Its sibling MatMulLoadTile differs there,
// as it prints its conversion flag before the two enums.
template <>
ExpectedRecord ExpectedOf<MatMulStoreTile>() {
  return {
      "local_addr ddr_offset height width input_stride output_stride matmul_y_offset "
      "signal_done:b bf16_to_fp32_en:b src_mem_type:e store_idx:e"};
}
template <>
ExpectedRecord ExpectedOf<DataMemToWeightMem>() {
  return {
      "dest_addr:l input_addr tile_height tile_width output_stride source_mem_type:e "
      "dest_mem_type:e transpose:b dup_out"};
}
template <>
ExpectedRecord ExpectedOf<BiasAddSetup>() {
  return {"enable_flag:b weight_addr"};
}
template <>
ExpectedRecord ExpectedOf<ActivationSetup>() {
  return {"weight_addr activation_type"};
}
template <>
ExpectedRecord ExpectedOf<RequantizeSetup>() {
  return {"slot_selector weight_addr input_zero_point:i output_zero_point:i"};
}
// bfloat is tagged b here and prints as 1 or 0, while the members of that name in Convolution,
// DepthwiseConv and MatMul are tagged w and print as words.
template <>
ExpectedRecord ExpectedOf<ScaleSetup>() {
  return {
      "weight_addr dimension_selector:i dimension_start:i dimension_size:i "
      "dimension_offset:i bfloat:b"};
}
// output_stride is declared third but printed after signed_output. Changing the declared position
// would alter the serialised order, and changing the printed one would alter the text alone.
template <>
ExpectedRecord ExpectedOf<RunPipeline>() {
  return {
      "pattern_selector output_addr:l output_stride input0_addr input0_height input0_width "
      "input1_addr input1_width signed_output:b dest_mem_type:e dup_out",
      "pattern_selector output_addr input0_addr input0_height input0_width input1_addr "
      "input1_width signed_output output_stride dest_mem_type dup_out"};
}
template <>
ExpectedRecord ExpectedOf<RunScale>() {
  return {
      "output_addr:l output_height output_width input_addr input_stride signed_input:b "
      "bf16_enable:b dest_mem_type:e dup_out"};
}
template <>
ExpectedRecord ExpectedOf<RunMaxPool>() {
  return {
      "output_addr:l output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad pool_height pool_width x_stride y_stride pad_value "
      "signed_input:b dest_mem_type:e dup_out"};
}
template <>
ExpectedRecord ExpectedOf<BiasAddSetupBf16>() {
  return {"enable_flag:b scale_enable:b weight_addr ch_half:b"};
}
template <>
ExpectedRecord ExpectedOf<ApproxSetupBf16>() {
  return {"weight_addr act_scale_inv act_zero_point"};
}
template <>
ExpectedRecord ExpectedOf<ConversionSetupBf16>() {
  return {"weight_addr ch_half:b"};
}
// offset is the one 16-bit member here. At position 22 it gets the test value 60022.
template <>
ExpectedRecord ExpectedOf<RunPipelineBf16>() {
  return {
      "pattern_selector output_addr:l output_stride input0_addr input0_height input0_width "
      "input1_addr input1_width mul_used:b broadcast_acc_mem:b broadcast_data_mem:b "
      "ch_half:b ch_sel_dconv:b exp_en:b sqrt_en:b residual_sub_en:b inverse_en:b dup_out "
      "flip0_sign:b flip1_sign:b dest_mem_type:e offset_en:b offset:h "
      "saturate_fp32_to_bf16:b",
      "pattern_selector output_addr input0_addr input0_height input0_width input1_addr "
      "input1_width output_stride mul_used broadcast_acc_mem broadcast_data_mem dup_out "
      "flip0_sign flip1_sign residual_sub_en dest_mem_type ch_half ch_sel_dconv exp_en "
      "sqrt_en inverse_en offset_en offset saturate_fp32_to_bf16"};
}
// The broadcast flags are declared column first (i0_bcast_c, i0_bcast_r) and printed row first.
// Since neighbouring positions can receive different bools, swapped values are noticed: positions
// 9 and 10 give 1 and 0.
template <>
ExpectedRecord ExpectedOf<MatMulRunPipeline>() {
  return {
      "pattern_selector output_addr:l output_stride input0_addr input0_height input0_width "
      "input1_addr weight_addr i0_stride i0_bcast_c:b i0_bcast_r:b i1_bcast_c:b i1_bcast_r:b "
      "w_mem_en:b exp_en:b inverse_en:b sqrt_en:b flip0_s:b flip1_s:b mul_enable:b batch "
      "dest_mem_type:e dup_out offset_en:b offset:h saturate_fp32_to_bf16:b",
      "pattern_selector output_addr input0_addr input0_height input0_width input1_addr "
      "w_mem_en weight_addr dest_mem_type output_stride i0_stride i0_bcast_r i0_bcast_c "
      "i1_bcast_r i1_bcast_c batch exp_en sqrt_en inverse_en flip0_s flip1_s mul_enable "
      "dup_out offset_en offset saturate_fp32_to_bf16"};
}
template <>
ExpectedRecord ExpectedOf<RunMaxPoolBf16>() {
  return {
      "output_addr:l output_height output_width input_addr input_height input_width "
      "input_stride top_pad left_pad pool_height pool_width x_stride y_stride pad_value_bf16 "
      "dest_mem_type:e dup_out"};
}
template <>
ExpectedRecord ExpectedOf<RunMaxBf16>() {
  return {
      "output_addr:l output_stride input_stride input_addr input_height input_width "
      "src_mem_type:e dest_mem_type:e batch dup_out"};
}
// signed is a C++ keyword, so no data member can be spelled that way. The name here is the one
// expected in the record's name list and in its text.
template <>
ExpectedRecord ExpectedOf<RunConversion>() {
  return {
      "output_addr:l output_stride input_addr input_height input_width input_stride "
      "signed:b ch_half:b bcast_dmem:b dest_mem_type:e bf16_to_i8:b i8_to_bf16:b dup_out"};
}
template <>
ExpectedRecord ExpectedOf<RunReshaper>() {
  return {"output_addr input_addr code_addr iter_length iter_count i_step o_step"};
}

// One entry of an ExpectedRecord list after parsing. Its index in the parsed vector matters as
// much as its content, because the test values are derived from that index.
struct Member {
  std::string name;
  char tag = 'u';  // u u32, as listed in ExpectedRecord
};

// Splits at white space, then at the colon. Adjacent string literals are joined without a
// separator, so a list line that is continued must end in a space; otherwise the last name of one
// line and the first of the next become a single member.
std::vector<Member> ParseMembers(const char* list) {
  std::vector<Member> members;
  std::istringstream in(list);
  for (std::string word; in >> word;) {
    const auto colon = word.find(':');
    if (colon == std::string::npos) {
      members.push_back({word, 'u'});
    } else {
      // The tag is the single character after the colon: "bfloat:w" gives the name bfloat and the
      // tag w.
      members.push_back({word.substr(0, colon), word[colon + 1]});
    }
  }
  return members;
}

// The distinct test value of the member at declaration position i, by its type.
bool BoolValue(std::size_t i) { return i % 3 != 1; }

// Writes the value that ExpectedValue later spells out for the same position, so the two functions
// must change together. Values depend on the declaration position, which makes two swapped members
// of the same wide type visible in the text.
template <typename V>
void Fill(V& v, std::size_t i) {
  if constexpr (std::is_same_v<V, bool>) {
    // The pattern is true, false, true and repeats, so positions 1, 4 and 7 are false.
    v = BoolValue(i);
  } else if constexpr (std::is_same_v<V, uint8_t>) {
    // Fits a byte up to position 55. The one in Convolution sits at position 28 and gets 228, a
    // value that would turn negative if it were read as signed.
    v = static_cast<uint8_t>(200 + i);
  } else if constexpr (std::is_same_v<V, uint16_t>) {
    // Lies above 32767, so a detour through a signed 16-bit type would change the printed number.
    v = static_cast<uint16_t>(60000 + i);
  } else if constexpr (std::is_same_v<V, int32_t>) {
    // The cast comes before the minus because i is unsigned: negating 100 + i directly would wrap
    // around to a huge value.
    v = -static_cast<int32_t>(100 + i);
  } else if constexpr (std::is_enum_v<V>) {
    // The number need not match a named enumerator. The tests treat an enum as the integer it
    // carries, and 50 + i keeps it apart from the 100 + i of the plain integers.
    v = static_cast<V>(50 + i);
  } else if constexpr (std::is_same_v<V, AddressList>) {
    // Two elements, so the text must show both the separator and the brackets, for example [101,
    // 7] at position 1.
    v = {static_cast<uint32_t>(100 + i), 7};
  } else {
    // A member of a type not handled above stops the build here, instead of being converted to
    // uint32_t without notice.
    static_assert(std::is_same_v<V, uint32_t>);
    v = static_cast<uint32_t>(100 + i);
  }
}

// Spells the value set by Fill from the tag alone, without looking at the record's real type. A
// wrong tag in a list therefore fails the text test. The position passed in must be the declared
// one, not the printed one.
std::string ExpectedValue(const Member& m, std::size_t i) {
  switch (m.tag) {
    case 'b':
      return BoolValue(i) ? "1" : "0";
    case 'w':
      // Same value as for tag b, but always as a word, whatever the stream's flags are.
      return BoolValue(i) ? "true" : "false";
    case 'c':
      return std::to_string(200 + i);
    case 'h':
      return std::to_string(60000 + i);
    case 'i':
      return "-" + std::to_string(100 + i);
    // The test values are small and positive, so signed and unsigned enums look alike here.
    // ValueForms tells them apart with 0xffffffff.
    case 'e':
    case 'r':
      return std::to_string(50 + i);
    case 'l':
      return "[" + std::to_string(100 + i) + ", 7]";
    default:
      return std::to_string(100 + i);
  }
}

// Builds the sample record shared by the text, round trip and move tests. Its address lists and
// both semaphore maps are not empty, which is needed for the checks that a move empties them.
template <typename T>
T Filled() {
  T r;
  // Members() must hand out references, because the lambda writes through them into r. A tuple of
  // copies would leave r at its defaults.
  std::apply(
      [](auto&... members) {
        // The fold over the comma operator runs from left to right, so i counts the members in the
        // order of the tuple.
        std::size_t i = 0;
        (Fill(members, i++), ...);
      },
      r.Members());
  // decs holds one false entry, which must not appear in the text; both entries of incs are true
  // and must appear.
  r.decs = {{kActToStoreRaw, true}, {kActToLoadWar, false}};
  r.incs = {{kConvToActRaw, true}, {kActToLoadWar, true}};
  return r;
}

// The printed form of Filled<T>(), from the ExpectedRecord lists alone.
template <typename T>
std::string ExpectedText(std::string_view kind) {
  const ExpectedRecord setup = ExpectedOf<T>();
  const std::vector<Member> declared = ParseMembers(setup.members);
  // Without a printed list the declared one is parsed again, and the lookup below then finds each
  // name at its own position.
  const std::vector<Member> printed = ParseMembers(setup.printed ? setup.printed : setup.members);
  std::string text = std::string(kind) + "(";
  for (std::size_t p = 0; p < printed.size(); ++p) {
    // Maps the printed name back to its declared position, from which the value follows. In
    // DepthwiseConv, is_fast is printed at index 15 but found at 0, so the expected text is
    // is_fast=1.
    std::size_t i = 0;
    while (i < declared.size() && declared[i].name != printed[p].name) ++i;
    // An ASSERT macro returns void and cannot be used in a function that returns a string, so a
    // failed EXPECT is followed by an early return.
    EXPECT_LT(i, declared.size()) << printed[p].name;
    // Stops before declared[i] is read past its end when a printed name is not declared.
    if (i == declared.size()) return "";
    text += (p == 0 ? "" : ", ") + printed[p].name + "=" + ExpectedValue(declared[i], i);
  }
  // A semaphore is followed by a comma and a space even when it is the last one, hence the ", )"
  // endings. The false kActToLoadWar entry of decs is missing, while the true one in incs is
  // shown.
  return text +
         ", decs=(Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW), ), incs=(Sema(Convolution<2>,"
         "Act<1>,Mem::AccMem<5>,RAW), Sema(Act<0>,LoadTile<0>,Mem::DataMem<3>,WAR), ))";
}

// Holds no state; the typed tests need a class template to be instantiated once for each record
// type.
template <typename T>
class Orvik2cRecord : public testing::Test {};

using AllRecords =
    testing::Types<Convolution, DepthwiseConv, MatMul, DataMemToAccMem, LoadTile, StoreTile,
                   MatMulLoadTile, MatMulStoreTile, DataMemToWeightMem, BiasAddSetup,
                   ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline, RunScale, RunMaxPool,
                   BiasAddSetupBf16, ApproxSetupBf16, ConversionSetupBf16, RunPipelineBf16,
                   MatMulRunPipeline, RunMaxPoolBf16, RunMaxBf16, RunConversion, RunReshaper>;

// Must come before the TYPED_TEST definitions, which then run for the 25 types of the list. A new
// record needs an entry there and an ExpectedOf specialisation.
TYPED_TEST_SUITE(Orvik2cRecord, AllRecords);

// Compares names, count and order of the record's own list with the separate lists above. The
// member types are covered indirectly, through the values and their printed forms.
TYPED_TEST(Orvik2cRecord, DeclaresTheListedMembers) {
  const std::vector<Member> declared = ParseMembers(ExpectedOf<TypeParam>().members);
  // decltype does not evaluate its operand, so no record is built; the tuple size is the member
  // count without decs and incs.
  constexpr std::size_t kCount = std::tuple_size_v<decltype(TypeParam{}.Members())>;
  constexpr auto kNames = record_fields::SplitNames<kCount>(TypeParam::kMemberNames);
  // Ends the test on a mismatch, as the loop below indexes declared up to kCount.
  ASSERT_EQ(kCount, declared.size());
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(kNames[i], declared[i].name) << i;
}

TYPED_TEST(Orvik2cRecord, NewRecordIsZeroButTheLockMembers) {
  // A const object without an initialiser compiles only if the type has a constructor of its own
  // or gives its plain members initial values, so this line already checks something.
  const TypeParam r;
  constexpr std::size_t kCount = std::tuple_size_v<decltype(r.Members())>;
  constexpr auto kNames = record_fields::SplitNames<kCount>(TypeParam::kMemberNames);
  std::size_t i = 0;
  // The inner lambda is called once per member, which gives each call its own type V for the if
  // constexpr and advances i in step with the names.
  std::apply(
      [&](const auto&... members) {
        (
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              const std::string_view name = kNames[i++];
              // The values that differ from zero are lock_group at -1 and the two lock counts at
              // 1; the two lock orders start at 0 like the rest.
              int32_t expected = 0;
              if (name == "lock_group") expected = -1;
              if (name == "data_lock_count" || name == "weight_lock_count") expected = 1;
              // The lock members are int32_t, so their special defaults are compared in this
              // branch. Members of other types are compared with a value-initialised V: false,
              // zero or an empty list.
              if constexpr (std::is_same_v<V, int32_t>) {
                EXPECT_EQ(v, expected) << name;
              } else {
                EXPECT_TRUE(v == V{}) << name;
              }
            }(members),
            ...);
      },
      r.Members());
  EXPECT_TRUE(r.decs.empty());
  EXPECT_TRUE(r.incs.empty());
}

// The record name comes from kName of the type itself, so this test does not check the name's
// spelling; the literal strings in the tests further down do so for some records.
TYPED_TEST(Orvik2cRecord, PrintsTheListedMembers) {
  EXPECT_EQ(Text(Filled<TypeParam>()), ExpectedText<TypeParam>(TypeParam::kName));
}

// Starts from filled members, since a member dropped on the way would otherwise come back as its
// default and still compare equal.
TYPED_TEST(Orvik2cRecord, RoundTripsThroughLibnop) {
  const TypeParam r = Filled<TypeParam>();
  const std::vector<uint8_t> bytes = NopSerialize(r);
  // Guards the two reads below. The count fits in the second byte: libnop writes small
  // non-negative integers as one byte, and the largest record has 36 members.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xb9);  // a structure ...
  // ... of the listed members, then decs and incs.
  EXPECT_EQ(bytes[1], ParseMembers(ExpectedOf<TypeParam>().members).size() + 2);
  // Relies on the record's operator==, so a member left out of that comparison would not be
  // noticed here.
  EXPECT_TRUE(NopDeserialize<TypeParam>(bytes) == r);
}

// Fixed numbers guard against a record and its expected list being changed together. The counts
// include decs and incs: Convolution has 34 listed members and so 36 here.
TEST(Orvik2cRecordCounts, MemberCounts) {
  EXPECT_EQ(nop::MemberListTraits<Convolution>::MemberList::Count, 36u);
  EXPECT_EQ(nop::MemberListTraits<DepthwiseConv>::MemberList::Count, 22u);
  EXPECT_EQ(nop::MemberListTraits<MatMul>::MemberList::Count, 28u);
  EXPECT_EQ(nop::MemberListTraits<LoadTile>::MemberList::Count, 16u);
  EXPECT_EQ(nop::MemberListTraits<RunPipelineBf16>::MemberList::Count, 26u);
  EXPECT_EQ(nop::MemberListTraits<MatMulRunPipeline>::MemberList::Count, 28u);
  EXPECT_EQ(nop::MemberListTraits<RunReshaper>::MemberList::Count, 9u);
}

TEST(Orvik2cRecordText, BiasAddSetupExample) {
  BiasAddSetup r;
  r.enable_flag = true;
  r.weight_addr = 64;
  // operator[] inserts the missing key, so the map has this single true entry.
  r.incs[kActToLoadWar] = true;
  EXPECT_EQ(Text(r),
            "BiasAddSetup(enable_flag=1, weight_addr=64, decs=(), "
            "incs=(Sema(Act<0>,LoadTile<0>,Mem::DataMem<3>,WAR), ))");
}

TEST(Orvik2cRecordText, SemaphoreMapsShowTrueEntriesOnly) {
  Convolution c;
  // The entries exist but are false, which must read the same as an empty map.
  c.decs = {{kActToStoreRaw, false}, {kActToLoadWar, false}};
  const std::string all_false = Text(c);
  EXPECT_NE(all_false.find(", decs=(), incs=())"), std::string::npos) << all_false;
  // Overwrites the existing entry; the other one stays false and must stay out of the text.
  c.decs[kActToStoreRaw] = true;
  const std::string one_true = Text(c);
  EXPECT_NE(one_true.find(", decs=(Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW), ), incs=()"),
            std::string::npos)
      << one_true;
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix.
  EXPECT_EQ(one_true.rfind("Convolution(output_addr=0, ", 0), 0u);
}

TEST(Orvik2cRecordText, ValueForms) {
  Convolution c;
  // An 8-bit member inserted directly into a stream would print as a character. The comma in the
  // searched text makes sure that the number ends after 200.
  c.pack_block_info = 200;
  EXPECT_NE(Text(c).find("pack_block_info=200,"), std::string::npos);
  MatMul m;
  m.bfloat = true;
  EXPECT_NE(Text(m).find("bfloat=true,"), std::string::npos);
  ScaleSetup s;
  // The same member name as in MatMul above, yet the expected form is 1 instead of true.
  s.bfloat = true;
  s.dimension_start = -5;
  EXPECT_EQ(Text(s),
            "ScaleSetup(weight_addr=0, dimension_selector=0, dimension_start=-5, "
            "dimension_size=0, dimension_offset=0, bfloat=1, decs=(), incs=())");
  LoadTile l;
  // With its top bit set, this value separates the two enum kinds: ExtMemType must print -1, while
  // ReductPosition below must print 4294967295.
  l.load_idx = static_cast<ExtMemType>(0xffffffffu);
  l.local_addr = {};
  EXPECT_EQ(Text(l).rfind("LoadTile(local_addr=[], "), 0u);
  EXPECT_NE(Text(l).find("load_idx=-1,"), std::string::npos);
  Convolution chained;
  chained.chain_position = static_cast<ReductPosition>(0xffffffffu);
  EXPECT_NE(Text(chained).find("chain_position=4294967295,"), std::string::npos);

  std::ostringstream os;
  // Covers a caller's stream that is not in its default state: printing has to leave the flags as
  // they were.
  os << std::boolalpha;
  const auto flags = os.flags();
  os << s;
  EXPECT_EQ(os.flags(), flags);
  EXPECT_NE(os.str().find("bfloat=true"), std::string::npos);  // the stream's bool insertion

  std::ostringstream list;
  // The largest 32-bit value shows that the elements print as unsigned numbers.
  list << AddressList{1, 2, 4294967295u};
  EXPECT_EQ(list.str(), "[1, 2, 4294967295]");
}

TEST(Orvik2cRecordValues, CopyDuplicatesAndMoveEmpties) {
  LoadTile a = Filled<LoadTile>();
  // Taken before the move, because a can no longer serve as the reference afterwards.
  const LoadTile copy = a;
  EXPECT_TRUE(copy == a);
  LoadTile moved = std::move(a);
  EXPECT_TRUE(moved == copy);
  EXPECT_TRUE(a.local_addr.empty());  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_TRUE(a.decs.empty());
  EXPECT_TRUE(a.incs.empty());

  // Move assignment is a separate operation from the move construction above, so it gets its own
  // source and the same checks.
  LoadTile assigned;
  LoadTile source = copy;
  assigned = std::move(source);
  EXPECT_TRUE(assigned == copy);
  EXPECT_TRUE(source.local_addr.empty());
  EXPECT_TRUE(source.decs.empty());
  EXPECT_TRUE(source.incs.empty());
}

// Builds the variant from a default T and asks which alternative became active, so the result is
// T's place in the variant's type list.
template <typename V, typename T>
std::size_t StdIndex() {
  return V(T{}).index();
}
// Does the same for libnop's variant, whose index is a signed number.
template <typename V, typename T>
int32_t NopIndex() {
  return V(T{}).index();
}

TEST(Orvik2cInstructionSets, AlternativeOrders) {
  using IV = IpInstructionVariant;
  using SV = IpSerDesVariant;
  // Matches the 24 rows below, so an alternative added to the variant without a row fails here.
  // RunReshaper is not among them; it belongs to the reshaper variants checked at the end.
  EXPECT_EQ(std::variant_size_v<IV>, 24u);
  struct Row {
    std::size_t in_memory;
    int32_t serialised;
  };
  // The rows are written in the expected in-memory order, so the row number itself is the expected
  // index. A new instruction goes to the row that matches its place in IpInstructionVariant.
  const Row rows[] = {
      {StdIndex<IV, Convolution>(), NopIndex<SV, Convolution>()},
      {StdIndex<IV, DepthwiseConv>(), NopIndex<SV, DepthwiseConv>()},
      {StdIndex<IV, MatMul>(), NopIndex<SV, MatMul>()},
      {StdIndex<IV, DataMemToAccMem>(), NopIndex<SV, DataMemToAccMem>()},
      {StdIndex<IV, LoadTile>(), NopIndex<SV, LoadTile>()},
      {StdIndex<IV, StoreTile>(), NopIndex<SV, StoreTile>()},
      {StdIndex<IV, MatMulLoadTile>(), NopIndex<SV, MatMulLoadTile>()},
      {StdIndex<IV, MatMulStoreTile>(), NopIndex<SV, MatMulStoreTile>()},
      {StdIndex<IV, DataMemToWeightMem>(), NopIndex<SV, DataMemToWeightMem>()},
      {StdIndex<IV, BiasAddSetup>(), NopIndex<SV, BiasAddSetup>()},
      {StdIndex<IV, ActivationSetup>(), NopIndex<SV, ActivationSetup>()},
      {StdIndex<IV, RequantizeSetup>(), NopIndex<SV, RequantizeSetup>()},
      {StdIndex<IV, ScaleSetup>(), NopIndex<SV, ScaleSetup>()},
      {StdIndex<IV, RunPipeline>(), NopIndex<SV, RunPipeline>()},
      {StdIndex<IV, RunScale>(), NopIndex<SV, RunScale>()},
      {StdIndex<IV, RunMaxPool>(), NopIndex<SV, RunMaxPool>()},
      {StdIndex<IV, BiasAddSetupBf16>(), NopIndex<SV, BiasAddSetupBf16>()},
      {StdIndex<IV, ApproxSetupBf16>(), NopIndex<SV, ApproxSetupBf16>()},
      {StdIndex<IV, ConversionSetupBf16>(), NopIndex<SV, ConversionSetupBf16>()},
      {StdIndex<IV, RunPipelineBf16>(), NopIndex<SV, RunPipelineBf16>()},
      {StdIndex<IV, MatMulRunPipeline>(), NopIndex<SV, MatMulRunPipeline>()},
      {StdIndex<IV, RunMaxPoolBf16>(), NopIndex<SV, RunMaxPoolBf16>()},
      {StdIndex<IV, RunMaxBf16>(), NopIndex<SV, RunMaxBf16>()},
      {StdIndex<IV, RunConversion>(), NopIndex<SV, RunConversion>()},
  };
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(rows[k].in_memory, k);
    // Only StoreTile (5 in memory) and MatMulLoadTile (6) swap places on the wire.
    const int32_t serialised = k == 5 ? 6 : k == 6 ? 5 : static_cast<int32_t>(k);
    EXPECT_EQ(rows[k].serialised, serialised) << k;
  }

  // The written index is the serialised one.
  const std::vector<uint8_t> bytes = NopSerialize(SV(MatMulLoadTile{}));
  // Keeps the two byte reads below in range.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xb8);
  EXPECT_EQ(bytes[1], 5);
  // StoreTile is alternative 5 in memory but is written as 6, the reverse of MatMulLoadTile.
  // Reordering the serialised variant would change the meaning of bytes already written.
  EXPECT_EQ(NopSerialize(SV(StoreTile{}))[1], 6);

  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument. In the reshaper variants both orders agree, without any swap.
  EXPECT_EQ((StdIndex<ReshaperInstructionVariant, MatMulLoadTile>()), 0u);
  EXPECT_EQ((StdIndex<ReshaperInstructionVariant, RunReshaper>()), 1u);
  EXPECT_EQ((StdIndex<ReshaperInstructionVariant, MatMulStoreTile>()), 2u);
  EXPECT_EQ((NopIndex<ReshaperSerDesVariant, MatMulLoadTile>()), 0);
  EXPECT_EQ((NopIndex<ReshaperSerDesVariant, RunReshaper>()), 1);
  EXPECT_EQ((NopIndex<ReshaperSerDesVariant, MatMulStoreTile>()), 2);

  // Filled values make sure that the record's content survives inside the variant, not just its
  // index.
  const RunReshaper reshaper = Filled<RunReshaper>();
  const auto read =
      NopDeserialize<ReshaperSerDesVariant>(NopSerialize(ReshaperSerDesVariant(reshaper)));
  // Ends the test on a wrong index, since get would then have no RunReshaper to point to and is
  // dereferenced next.
  ASSERT_EQ(read.index(), 1);
  EXPECT_TRUE(*read.get<RunReshaper>() == reshaper);
}

}  // namespace
}  // namespace nyra::axo
