// The simulator records of the generic IP: their leading bytes, the members each kind keeps,
// the whole location, and the refusals of malformed records.
#include "ip_translate/latest/sim_serdes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/nop_utils.h"

namespace nyra::compile {
namespace {

using axo::Mem;
using axo::Mod;
using axo::Unit;

// The three keys differ in kind, index, memory and last member, so a decoder that drops or swaps
// part of a key yields an unequal map. This one has 0 as its last member, the value later read
// back as `war`.
const axo::Sema kWait{Unit{Mod::LoadTile, 1}, Unit{Mod::Convolution, 2}, Mem{Mem::DataMem, 3}, 0};
// Used with a false flag below. Its last member is 7 rather than 0 or 1, so a codec that squeezed
// that number into a single bit would be noticed.
const axo::Sema kOff{Unit{Mod::LoadWeight, 0}, Unit{Mod::Convolution, 2}, Mem{Mem::WeightMem, 5},
                     7};
const axo::Sema kSignal{Unit{Mod::Act, 1}, Unit{Mod::StoreTile, 0}, Mem{Mem::AccMem, 4}, 1};
// A false entry is kept as well as the true ones.
const axo::SemaMap kDecs{{kWait, true}, {kOff, false}};
// Holds a different key from `kDecs`, so a record that exchanged the two maps would not compare
// equal.
const axo::SemaMap kIncs{{kSignal, true}};

// Every kind with a distinct non-default value in every field, the unrecorded ones included.
std::vector<axo::LatestIpInstruction> FilledInstructions() {
  // The order is part of the contract: position i must be the variant's alternative i, because the
  // leading-bytes test expects i as the recorded index. Other tests pick kinds by position: 0 is
  // Convolution, 2 LoadTile, 3 StoreTile and 9 RunPipeline. A new kind therefore goes at its
  // variant position, with its count added to `member_counts`.
  return {
      axo::Convolution{.output_addr = 1,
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
                       .signed_input = true,
                       .is_small = true,
                       .wait_for_idle = true,
                       .is_transposed = true,
                       .chain_position = axo::ChainLast,
                       .reduct_mode = axo::WideKernel,
                       .reduct_sync_fix = 16,
                       .lock_group = 5,
                       .d_ord = 6,
                       .d_cnt = 7,
                       .w_ord = 8,
                       .w_cnt = 9,
                       .decs = kDecs,
                       .incs = kIncs},
      axo::DepthwiseConv{.output_addr = 21,
                         .output_height = 22,
                         .output_width = 23,
                         .input_addr = 24,
                         .input_height = 25,
                         .input_width = 26,
                         .input_stride = 27,
                         .top_pad = 28,
                         .left_pad = 29,
                         .weight_addr = 30,
                         .kernel_height = 31,
                         .kernel_width = 32,
                         .x_stride = 33,
                         .y_stride = 34,
                         .accumulate = true,
                         .zero_point = 35,
                         .signed_input = true,
                         .is_small = true,
                         .wait_for_idle = true,
                         .decs = kDecs,
                         .incs = kIncs},
      axo::LoadTile{.local_addr = {40, 4000000000u},
                    .ddr_offset = 41,
                    .tile_height = 42,
                    .tile_width = 43,
                    .tile_depth = 44,
                    .local_stride = 45,
                    .stride = 46,
                    .duplicate = true,
                    .decs = kDecs,
                    .incs = kIncs},
      axo::StoreTile{.local_addr = 50,
                     .ddr_offset = 51,
                     .tile_height = 52,
                     .tile_width = 53,
                     .local_stride = 54,
                     .stride = 55,
                     .signal_done = true,
                     .decs = kDecs,
                     .incs = kIncs},
      axo::LoadWeight{
          .dest_addr = {60, 61, 62}, .ddr_offset = 63, .count = 64, .decs = kDecs, .incs = kIncs},
      axo::BiasAddSetup{.enable_flag = true, .weight_addr = 70, .decs = kDecs, .incs = kIncs},
      axo::ActivationSetup{.weight_addr = 71, .activation_type = 15, .decs = kDecs, .incs = kIncs},
      axo::RequantizeSetup{.slot_selector = 3,
                           .weight_addr = 72,
                           .input_zero_point = static_cast<uint32_t>(-128),
                           .output_zero_point = 127,
                           .decs = kDecs,
                           .incs = kIncs},
      axo::ScaleSetup{.weight_addr = 73,
                      .dimension_selector = 1,
                      .dimension_start = -74,
                      .dimension_size = 75,
                      .dimension_offset = -76,
                      .decs = kDecs,
                      .incs = kIncs},
      axo::RunPipeline{.pattern_selector = 13,
                       .output_addr = {80, 81},
                       .output_stride = 82,
                       .input0_addr = 83,
                       .input0_height = 84,
                       .input0_width = 85,
                       .input1_addr = 86,
                       .input1_height = 87,
                       .input1_width = 88,
                       .signed_output = true,
                       .decs = kDecs,
                       .incs = kIncs},
      axo::RunScale{.output_addr = {90},
                    .output_height = 91,
                    .output_width = 92,
                    .input_addr = 93,
                    .input_stride = 94,
                    .signed_input = true,
                    .decs = kDecs,
                    .incs = kIncs},
      axo::RunMaxPool{.output_addr = {100, 101},
                      .output_height = 102,
                      .output_width = 103,
                      .input_addr = 104,
                      .input_height = 105,
                      .input_width = 106,
                      .input_stride = 107,
                      .top_pad = 108,
                      .left_pad = 109,
                      .pool_height = 110,
                      .pool_width = 111,
                      .x_stride = 112,
                      .y_stride = 113,
                      .pad_value = 114,
                      .signed_input = true,
                      .decs = kDecs,
                      .incs = kIncs},
  };
}

// What a record gives back: the members it does not carry take their defaults.
axo::LatestIpInstruction WithoutUnrecordedMembers(axo::LatestIpInstruction instruction) {
  // The argument is a copy, so the caller's filled instruction stays intact for the index
  // comparison and messages. Kinds other than Convolution, LoadTile and StoreTile come back
  // unchanged, which states that all their members are recorded.
  if (auto* c = std::get_if<axo::Convolution>(&instruction)) {
    // The defaults come from a new object because they are not all zero: `lock_group` is -1 and
    // the two counts are 1. Those literal values are pinned separately in
    // UnrecordedMembersDecodeToTheirDefaults.
    const axo::Convolution fresh;
    c->lock_group = fresh.lock_group;
    c->d_ord = fresh.d_ord;
    c->d_cnt = fresh.d_cnt;
    c->w_ord = fresh.w_ord;
    c->w_cnt = fresh.w_cnt;
  }
  if (auto* l = std::get_if<axo::LoadTile>(&instruction)) l->local_stride = 0;
  // Two members are reset here against one for LoadTile, which is why StoreTile's nine fields give
  // a recorded count of 7 and LoadTile's ten give 9.
  if (auto* s = std::get_if<axo::StoreTile>(&instruction)) {
    s->local_stride = 0;
    s->signal_done = false;
  }
  return instruction;
}

// A location with every recorded member set.
debug::Location FilledLocation() {
  debug::Location l;
  // 2^40 does not fit in 32 bits, so a codec that narrowed the id would lose it.
  l.instr_id = int64_t{1} << 40;
  l.tensor.type = ir::DataType::Int8;
  l.tensor.shape = ir::Shape({1, 64, 9, 10}, ir::Layout{'N', 'C', 'H', 'W'});
  l.tensor.id = "conv3_out";
  // The fourth argument is the tile's `end_y`; the round-trip test reads 4 back from this tile.
  l.deps.otile = Tile(1, 2, 3, 4);
  l.deps.itile = Tile(0, 1, 5, 6);
  l.deps.top = 1;
  l.deps.input_offsets["res"] = 12;
  l.deps.consumer_tiles["next"] = Tile(2, 2, 7, 7);
  l.b = 1;
  l.pane = 2;
  l.off_y = 3;
  l.off_x = 4;
  l.skip_ref_check = true;
  l.b_st = 5;
  l.pos_x = 6;
  l.pos_y = 7;
  l.width = 8;
  l.height = 9;
  return l;
}

// Builds the form that gets serialised. The visit assigns the concrete instruction type, which
// selects the matching alternative of the record's own variant; without that assignment the
// variant stays empty, the case BadRecords uses for its first entry.
SerDesInstruction Wire(const axo::LatestIpInstruction& instruction, debug::Location location = {}) {
  SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  r.location = std::move(location);
  return r;
}

// Without a location argument the record still carries a default one, so a record always has both
// parts.
std::vector<uint8_t> Record(const axo::LatestIpInstruction& instruction,
                            debug::Location location = {}) {
  return NopSerialize(Wire(instruction, std::move(location)));
}

// Turns the decoder's exception into text that can be compared whole. Only `std::runtime_error` is
// caught, so an exception of an unrelated type escapes and fails the calling test. A successful
// decode gives "no error", which matches none of the expected messages.
std::string DecodeError(const std::vector<uint8_t>& record) {
  try {
    sim::DecodeSerDes(record);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Prefix of failures met while reading the bytes. The empty-variant message lacks it, because such
// a record reads correctly and is refused afterwards.
const std::string kReadFailed = "Check failed: !status.has_error() Error deserializing: ";

TEST(SimRecords, BeginWithTheStructureVariantAndMemberCount) {
  // Recorded members per kind, in the order of FilledInstructions, with unrecorded ones left out.
  // Convolution has 30 fields, of which `lock_group`, `d_ord`, `d_cnt`, `w_ord` and `w_cnt` are
  // not written, giving 25.
  const std::vector<uint8_t> member_counts = {25, 21, 9, 7, 5, 4, 4, 6, 7, 12, 8, 17};
  const std::vector<axo::LatestIpInstruction> all = FilledInstructions();
  // Must stop the test on a mismatch, since the loop indexes `member_counts` with positions of
  // `all`.
  ASSERT_EQ(all.size(), member_counts.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<uint8_t> record = Record(all[i]);
    ASSERT_GE(record.size(), 6u);
    // An outer structure of two members (instruction and location), the variant with its index,
    // then the instruction's structure with its member count. LoadTile, at index 2 with 9 members,
    // must start b9 02 b8 02 b9 09. Index and count each take one byte because both are small.
    EXPECT_EQ(
        std::vector<uint8_t>(record.begin(), record.begin() + 6),
        (std::vector<uint8_t>{0xb9, 0x02, 0xb8, static_cast<uint8_t>(i), 0xb9, member_counts[i]}))
        << "alternative " << i;
  }
}

TEST(SimRecords, KeepEveryRecordedMemberAndTheWholeLocation) {
  for (const axo::LatestIpInstruction& instruction : FilledInstructions()) {
    const std::vector<uint8_t> record = Record(instruction, FilledLocation());
    const sim::SimInstruction back = sim::DecodeSerDes(record);
    EXPECT_EQ(back.instruction.index(), instruction.index());
    // Compares with the reduced form, not the input: the filled Convolution, LoadTile and
    // StoreTile hold non-default values in members the record does not carry.
    EXPECT_EQ(back.instruction, WithoutUnrecordedMembers(instruction)) << instruction.index();
    // Locations are compared through their bytes. A member the serialiser skipped would be missing
    // on both sides and go unnoticed, so the next three checks read some decoded fields directly.
    EXPECT_EQ(NopSerialize(back.location), NopSerialize(FilledLocation()));
    EXPECT_EQ(back.location.tensor.id, "conv3_out");
    EXPECT_EQ(back.location.deps.otile.end_y, 4);
    EXPECT_EQ(back.location.instr_id, int64_t{1} << 40);
    // Writing the decoded form again gives the same bytes.
    EXPECT_EQ(Record(back.instruction, back.location), record);
  }
}

TEST(SimRecords, UnrecordedMembersDecodeToTheirDefaults) {
  // `std::get` throws if the decoded record holds another kind, so a wrong alternative cannot pass
  // as a default value.
  const auto conv =
      std::get<axo::Convolution>(sim::DecodeSerDes(Record(FilledInstructions()[0])).instruction);
  // The input had 5 here, and 6 to 9 in the order and count members, so these values can only come
  // from the decoded object's own defaults. Spelling them out also catches a changed default,
  // which WithoutUnrecordedMembers would silently follow.
  EXPECT_EQ(conv.lock_group, -1);
  EXPECT_EQ(conv.w_ord, 0);
  EXPECT_EQ(conv.w_cnt, 1);
  EXPECT_EQ(conv.d_ord, 0);
  EXPECT_EQ(conv.d_cnt, 1);
  const auto load =
      std::get<axo::LoadTile>(sim::DecodeSerDes(Record(FilledInstructions()[2])).instruction);
  EXPECT_EQ(load.local_stride, 0u);
  const auto store =
      std::get<axo::StoreTile>(sim::DecodeSerDes(Record(FilledInstructions()[3])).instruction);
  EXPECT_EQ(store.local_stride, 0u);
  EXPECT_FALSE(store.signal_done);
  // The flag maps keep their false entries and every member of their keys.
  EXPECT_EQ(conv.decs, kDecs);
  // Relies on the map's key order: the LoadTile key `kWait` comes before the LoadWeight key
  // `kOff`, so the values are 0 and then 7.
  EXPECT_EQ(conv.decs.begin()->first.war, 0u);
  EXPECT_EQ(std::next(conv.decs.begin())->first.war, 7u);
}

// The decoder stops after one complete record instead of requiring the buffer to end there. The
// extra bytes end with 0xb9, the byte a record begins with, and even that must not be read as more
// input.
TEST(SimRecords, IgnoreTrailingBytes) {
  std::vector<uint8_t> record = Record(FilledInstructions()[9], FilledLocation());
  const sim::SimInstruction plain = sim::DecodeSerDes(record);
  record.insert(record.end(), {0xff, 0x00, 0xb9});
  const sim::SimInstruction padded = sim::DecodeSerDes(record);
  EXPECT_EQ(padded.instruction, plain.instruction);
  EXPECT_EQ(NopSerialize(padded.location), NopSerialize(plain.location));
}

// A default-constructed `std::variant` holds its first alternative, so this also fixes Convolution
// as index 0. The serialised form differs: its default variant is empty and is refused on
// decoding.
TEST(SimRecords, DefaultSimInstructionHoldsAConvolution) {
  const sim::SimInstruction s;
  EXPECT_EQ(s.instruction, axo::LatestIpInstruction{axo::Convolution{}});
  EXPECT_EQ(s.location.instr_id, 0);
}

// `message` is the complete exception text, not a fragment, because the test compares it for
// equality.
struct BadRecord {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string message;
};

// Makes GoogleTest show the case name in place of a dump of the record's bytes.
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }

// Four of the cases change a single byte of a valid LoadTile record, so each reaches one
// particular check. Offsets 3, 4 and 5 are the variant index, the instruction's structure byte and
// its member count; offsets 6 and 7 open the address list, the first member.
std::vector<BadRecord> BadRecords() {
  const std::vector<uint8_t> load = Record(FilledInstructions()[2]);
  std::vector<uint8_t> index12 = load;
  // The twelve kinds use indices 0 to 11, so 12 is the first value past the end.
  index12[3] = 0x0c;
  std::vector<uint8_t> count = load;
  // One less than LoadTile's 9 recorded members: a count that is too small is refused as well, not
  // read as a shorter structure.
  count[5] = 0x08;
  std::vector<uint8_t> kind = load;
  // The variant's byte placed where the instruction's structure byte belongs.
  kind[4] = 0xb8;
  // The address list's byte length, 8, made 7.
  std::vector<uint8_t> length = load;
  // These two checks confirm that the edit below hits the list's length: two 32-bit addresses take
  // 8 bytes. They are EXPECT because ASSERT needs a function returning void. With the length at 7,
  // the block is no whole number of 4-byte addresses.
  EXPECT_EQ(length[6], 0xbc);  // a binary block
  EXPECT_EQ(length[7], 8);
  length[7] = 7;
  SerDesInstruction empty;
  return {
      {"EmptyVariant", NopSerialize(empty), "Check failed: false Found empty variant"},
      {"IndexTwelve", index12, kReadFailed + "Unexpected Variant Type"},
      {"MemberCount", count, kReadFailed + "Invalid Member Count"},
      {"EncodingType", kind, kReadFailed + "Unexpected Encoding Type"},
      {"ListLength", length, kReadFailed + "Invalid Container Length"},
      {"Empty", {}, kReadFailed + "Stream Error"},
  };
}

class SimRecordErrors : public ::testing::TestWithParam<BadRecord> {};

TEST_P(SimRecordErrors, ThrowWithTheirText) {
  EXPECT_EQ(DecodeError(GetParam().bytes), GetParam().message);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(SimRecords, SimRecordErrors, ::testing::ValuesIn(BadRecords()),
                         [](const auto& info) { return std::string(info.param.name); });

// A record cut anywhere reads as a stream that ended early.
TEST(SimRecords, CutAnywhereIsAStreamError) {
  // The first kind with a filled location gives a record with nested structures, maps, strings and
  // lists, so the cuts fall inside many sorts of value.
  const std::vector<uint8_t> record = Record(FilledInstructions()[0], FilledLocation());
  // Starts with zero bytes and stops one short of the full size, since the whole record decodes
  // without error.
  for (size_t n = 0; n < record.size(); ++n) {
    const std::vector<uint8_t> cut(record.begin(), record.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(DecodeError(cut), kReadFailed + "Stream Error") << "cut at " << n;
  }
}

// A list length far beyond the record is refused before anything is allocated.
TEST(SimRecords, HugeListLengthIsAStreamError) {
  std::vector<uint8_t> record = Record(FilledInstructions()[2]);
  // The splice below replaces exactly this byte, so the test must stop if the length is not at
  // offset 7.
  ASSERT_EQ(record[7], 8);
  // 0x83: a 64-bit length follows.
  std::vector<uint8_t> huge(record.begin(), record.begin() + 7);
  // Builds the length in little-endian order: seven zero bytes and then 0x10 give 2^60. That is a
  // multiple of 4, so it is a valid size for a list of 32-bit addresses and the refusal has to
  // come from the missing bytes, not from the container-length check.
  huge.push_back(0x83);
  for (int i = 0; i < 7; ++i) huge.push_back(0x00);
  huge.push_back(0x10);
  // Resumes at offset 8, past the old one-byte length, so the two addresses and all later members
  // follow unchanged.
  huge.insert(huge.end(), record.begin() + 8, record.end());
  EXPECT_EQ(DecodeError(huge), kReadFailed + "Stream Error");
}

}  // namespace
}  // namespace nyra::compile
