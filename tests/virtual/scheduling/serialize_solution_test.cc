// Solution checkpoint files: the exact bytes of the writer, save-then-load, the tolerant reading
// of every section but the unit map, and the refusal of damaged or lying unit maps.
#include "virtual/scheduling/serialize_solution.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nyra::compile::schedule {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using buffer::SBuf;
using buffer::WBuf;
using instructions::InstrId;
using instructions::InterconnectType;
using Bytes = std::vector<uint8_t>;

constexpr char kUnserializeFailure[] =
    "Check failed: solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) ";

// Section 1 of an empty solution, and sections 3 to 8.
const Bytes kEmptyHead = {0xB9, 0x06, 0xBB, 0x00, 0xBB, 0x00, 0xBA,
                          0x00, 0xBB, 0x00, 0xBB, 0x00, 0xBB, 0x00};
const Bytes kEmptyTail = {0xBA, 0x00, 0xBA, 0x00, 0xBA, 0x00, 0xBA, 0x00, 0xBA, 0x00, 0xBA, 0x00};
const Bytes kMagic = {0x13, 0x57, 0x84, 0x86, 0x42};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A count of sparsehash's stream: 8 raw bytes, most significant first, as libnop int8 values.
Bytes Count(uint64_t value) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(value >> shift);
    if (byte >= 0x80 && byte < 0xC0) out.push_back(0x84);
    out.push_back(byte);
  }
  return out;
}

// The unit-map section of a table of `buckets` buckets whose bitmap bytes are given.
Bytes UnitMap(uint64_t buckets, uint64_t elements, const Bytes& bitmaps_and_entries) {
  return Cat({kMagic, Count(buckets), Count(elements), bitmaps_and_entries});
}

class SerializeSolution : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("g_sub_0.solution.initial"); }

  Bytes Saved(const Solution& solution) const {
    SaveSolution(solution, Path());
    return ReadFile(Path());
  }
  Solution Loaded(const Bytes& bytes) const {
    WriteFile(Path(), bytes);
    return LoadSolution(Path());
  }

  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test::TempDir dir_;
};

// Something in every stored member, with the values that need the longer encodings.
Solution Filled() {
  Solution s;
  s.non_conv_unit_of[InstrId{5}] = Unit{Module::CONVOLUTION, 1};
  s.non_conv_unit_of[InstrId{37}] = Unit{Module::LOAD_TILE, 0};
  s.non_conv_unit_of[InstrId{int64_t{3} << 32 | 200}] = Unit{Module::STORE_TILE, 2};
  s.super_conv_unit_of[200] = Unit{Module::CONVOLUTION, 3};
  s.super_conv_unit_of[1] = Unit{Module::DW_CONVOLUTION, 0};
  s.bank_of[DupOf(DBuf{7}, 0)] = {Memory::DATA_MEM, 4};
  s.bank_of[DupOf(DBuf{7}, 300)] = {Memory::DATA_MEM, 5};
  s.bank_of[DupOf(WBuf{-1}, 0)] = {Memory::WEIGHT_MEM, 1};
  s.bank_of[DupOf(SBuf{9}, 0)] = {Memory::DDR_MEM, 0};
  s.fixed_bank_assignment.insert(DBuf{7});
  s.super_conv_order[200] = {InstrId{6}, InstrId{-1}};
  s.compute_order = {InstrId{9}, ScheduleId{uint64_t{2}}, InstrId{200}};
  s.load_store_order = {InstrId{1}, InstrId{200}};
  s.duplicates[DBuf{7}] = {0, 300};
  s.duplicates[ABuf{4}] = {0};
  s.spread_follower_convs = {InstrId{6}, InstrId{8}};
  s.spread_super_convs[200] = -2;
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{5}, DupOf(DBuf{7}, 0)), Span(3, 8, true));
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{5}, DupOf(WBuf{-1}, 0)), Span(-70000, 8));
  s.waiting_instructions.ready_at.set_empty_key(InstrId{0});
  s.waiting_instructions.ready_at[InstrId{5}] = 2;
  s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  s.interconnect_group_of[InstrId{5}] = 1;
  s.interconnect_group_of[InstrId{6}] = 1;
  s.interconnect_groups[1] =
      InterconnectConvGroup{1, InterconnectType::WideKernel, {InstrId{5}, InstrId{6}}};
  s.buffer_interconnect_groups[DBuf{7}] = {1, 129};
  return s;
}

void ExpectSameStoredMembers(const Solution& a, const Solution& b) {
  EXPECT_TRUE(a.non_conv_unit_of == b.non_conv_unit_of);
  EXPECT_EQ(a.super_conv_unit_of, b.super_conv_unit_of);
  EXPECT_EQ(a.bank_of, b.bank_of);
  EXPECT_EQ(a.super_conv_order, b.super_conv_order);
  EXPECT_EQ(a.compute_order, b.compute_order);
  EXPECT_EQ(a.load_store_order, b.load_store_order);
  EXPECT_EQ(a.duplicates, b.duplicates);
  EXPECT_EQ(a.spread_follower_convs, b.spread_follower_convs);
  EXPECT_EQ(a.spread_super_convs, b.spread_super_convs);
  ASSERT_EQ(a.conflicting_bufs.size(), b.conflicting_bufs.size());
  for (auto i = a.conflicting_bufs.begin(), j = b.conflicting_bufs.begin();
       i != a.conflicting_bufs.end(); ++i, ++j) {
    EXPECT_EQ(i->first, j->first);
    EXPECT_EQ(i->second, j->second);
    EXPECT_EQ(i->second.temporary, j->second.temporary);
  }
  EXPECT_EQ(a.interconnect_group_of, b.interconnect_group_of);
  EXPECT_EQ(a.interconnect_groups, b.interconnect_groups);
  EXPECT_EQ(a.buffer_interconnect_groups, b.buffer_interconnect_groups);
}

TEST_F(SerializeSolution, EmptySolutionIsFiftyOneBytes) {
  const Bytes expected = Cat({kEmptyHead,
                              kMagic,
                              {0, 0, 0, 0, 0, 0, 0, 0x20},
                              {0, 0, 0, 0, 0, 0, 0, 0},
                              {0, 0, 0, 0},
                              kEmptyTail});
  ASSERT_EQ(expected.size(), 51u);
  EXPECT_EQ(Saved(Solution()), expected);
}

TEST_F(SerializeSolution, OneEntryUnitMap) {
  Solution s;
  s.non_conv_unit_of[InstrId{5}] = Unit{Module::CONVOLUTION, 1};
  const Bytes section2 = Cat({kMagic,
                              {0, 0, 0, 0, 0, 0, 0, 0x20},
                              {0, 0, 0, 0, 0, 0, 0, 0x01},
                              {0x20, 0x05, 0xB9, 0x02, 0x03, 0x01},
                              {0, 0, 0}});
  EXPECT_EQ(Saved(s), Cat({kEmptyHead, section2, kEmptyTail}));
}

TEST_F(SerializeSolution, LongerIntegerEncodings) {
  Solution s;
  s.super_conv_unit_of[200] = Unit{Module::CONVOLUTION, 0};
  s.load_store_order = {InstrId{200}, InstrId{-1}};
  const Bytes bytes = Saved(s);
  const Bytes head = {0xB9, 0x06, 0xBB, 0x01, 0x80, 0xC8, 0xB9, 0x02, 0x03, 0x00, 0xBB, 0x00,
                      0xBA, 0x02, 0x85, 0xC8, 0x00, 0xFF, 0xBB, 0x00, 0xBB, 0x00, 0xBB, 0x00};
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
}

// 32 entries need 128 buckets in the copy; the last raw byte of that count is 80.
TEST_F(SerializeSolution, BucketCountOf128) {
  Solution s;
  for (int i = 1; i <= 32; ++i) s.non_conv_unit_of[InstrId{i}] = Unit{Module::LOAD_TILE, 0};
  const Bytes bytes = Saved(s);
  const Bytes prefix = Cat({kEmptyHead, kMagic, {0, 0, 0, 0, 0, 0, 0, 0x84, 0x80}, {0, 0, 0, 0}});
  ASSERT_GE(bytes.size(), prefix.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size())),
            prefix);
  EXPECT_TRUE(Loaded(bytes).non_conv_unit_of == s.non_conv_unit_of);
}

TEST_F(SerializeSolution, SaveThenLoadGivesEveryStoredMember) {
  const Solution saved = Filled();
  const Solution loaded = Loaded(Saved(saved));
  ExpectSameStoredMembers(saved, loaded);
  EXPECT_TRUE(loaded.fixed_bank_assignment.empty());
  EXPECT_TRUE(loaded.waiting_instructions.ready_at.empty());
  EXPECT_EQ(loaded.interconnect_group_id_gen, nullptr);
  // The table keeps the file's layout, so saving again writes the same bytes.
  EXPECT_EQ(Saved(loaded), Saved(saved));
}

TEST_F(SerializeSolution, SaveReplacesTheFileAndLeavesNothingElse) {
  Saved(Filled());
  EXPECT_EQ(Saved(Solution()).size(), 51u);
  EXPECT_THAT(FilesInDir(), ::testing::ElementsAre("g_sub_0.solution.initial"));
}

TEST_F(SerializeSolution, SaveThatCannotCreateThrowsAndLeavesNoFile) {
  const std::string path = dir_.File("missing/g.solution.initial");
  try {
    SaveSolution(Filled(), path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
  }
  EXPECT_TRUE(FilesInDir().empty());
}

// The bytes cannot take the place of a folder: the temporary file goes, the folder stays.
TEST_F(SerializeSolution, SaveThatCannotReplaceThrowsAndLeavesNoPartialFile) {
  std::filesystem::create_directories(std::filesystem::path(Path()) / "inside");
  EXPECT_THROW(SaveSolution(Filled(), Path()), std::runtime_error);
  EXPECT_THAT(FilesInDir(), ::testing::ElementsAre("g_sub_0.solution.initial"));
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
}

// A file-size limit makes the writes fail part-way: the save throws naming the path and leaves
// no file behind. Run in a child process, which the limit would otherwise outlive.
TEST_F(SerializeSolution, WriteErrorThrowsAndLeavesNoPartialFile) {
  const auto save_under_limit = [this] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{30, 30};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool named = false;
    try {
      SaveSolution(Filled(), Path());
    } catch (const std::runtime_error& e) {
      named = std::string(e.what()).find(Path()) != std::string::npos;
    }
    return named && FilesInDir().empty() ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(save_under_limit()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SerializeSolution, MissingFileFailsWithTheUnitMapCheck) {
  const std::string path = dir_.File("nothing.solution.initial");
  try {
    LoadSolution(path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kUnserializeFailure + path);
  }
}

// Anything in place of the six-member structure costs its first byte (or its prefix and count)
// and the unit map and later parts still load.
TEST_F(SerializeSolution, OtherFirstPartStillLoadsTheRest) {
  const Solution s = Filled();
  const Bytes saved = Saved(s);
  const auto magic = std::search(saved.begin(), saved.end(), kMagic.begin(), kMagic.end());
  ASSERT_NE(magic, saved.end());
  const Bytes from_unit_map(magic, saved.end());
  for (const Bytes& first : {Bytes{0x00}, Bytes{0xB9, 0x05}, Bytes{0xBA}}) {
    const Solution loaded = Loaded(Cat({first, from_unit_map}));
    EXPECT_TRUE(loaded.super_conv_unit_of.empty());
    EXPECT_TRUE(loaded.load_store_order.empty());
    EXPECT_TRUE(loaded.non_conv_unit_of == s.non_conv_unit_of);
    EXPECT_EQ(loaded.bank_of, s.bank_of);
    EXPECT_EQ(loaded.buffer_interconnect_groups, s.buffer_interconnect_groups);
  }
}

TEST_F(SerializeSolution, FileEndingAfterTheUnitMapLoadsWithLaterMembersEmpty) {
  Solution s = Filled();
  s.bank_of.clear();
  s.compute_order.clear();
  s.duplicates.clear();
  s.spread_follower_convs.clear();
  s.conflicting_bufs.clear();
  s.buffer_interconnect_groups.clear();
  Bytes bytes = Saved(s);
  bytes.resize(bytes.size() - kEmptyTail.size());
  ExpectSameStoredMembers(s, Loaded(bytes));
}

// A damaged part keeps the elements before the damage; the next part is read from where the
// reading stopped, and map keys keep their first value.
TEST_F(SerializeSolution, DamagedLaterPartsKeepWhatDecoded) {
  const Bytes map = UnitMap(32, 0, {0, 0, 0, 0});
  // bank_of: two entries for DATA 7 dup 0 (the second ignored), then an element that is no
  // array; the stream then stands on the next byte, which starts compute_order.
  const Bytes banks = {
      0xBA, 0x04,
      // ((DATA 7, 0), (DATA, 3))
      0xBA, 0x02, 0xB9, 0x02, 0xB8, 0x00, 0xB9, 0x01, 0x07, 0x00, 0xBA, 0x02, 0x00, 0x03,
      // ((DATA 7, 0), (DATA, 5))
      0xBA, 0x02, 0xB9, 0x02, 0xB8, 0x00, 0xB9, 0x01, 0x07, 0x00, 0xBA, 0x02, 0x00, 0x05,
      // not an array
      0x01};
  // compute_order: an empty variant (InstrId 0), then InstrId 4.
  const Bytes order = {0xBA, 0x02, 0xB8, 0xFF, 0xBE, 0xB8, 0x00, 0x04};
  // duplicates: an empty variant buffer (DATA 0) with ids [0, 2].
  const Bytes dups = {0xBA, 0x01, 0xBA, 0x02, 0xB8, 0xFF, 0xBE, 0xBA, 0x02, 0x00, 0x02};
  // spread_follower_convs: 9 and then a truncated file.
  const Bytes followers = {0xBA, 0x03, 0x09};
  const Solution loaded = Loaded(Cat({kEmptyHead, map, banks, order, dups, followers}));
  EXPECT_EQ(loaded.bank_of,
            (std::map<Instance, Solution::Bank>{{DupOf(DBuf{7}, 0), {Memory::DATA_MEM, 3}}}));
  EXPECT_EQ(loaded.compute_order, (std::vector<ScheduleId>{InstrId{0}, InstrId{4}}));
  EXPECT_EQ(loaded.duplicates, (std::map<buffer::XBuf, std::vector<uint64_t>>{{DBuf{0}, {0, 2}}}));
  EXPECT_EQ(loaded.spread_follower_convs, (std::set<InstrId>{InstrId{9}}));
  EXPECT_TRUE(loaded.conflicting_bufs.empty());
}

// A conflict whose span ends before it starts ends its part like an element that does not
// decode.
TEST_F(SerializeSolution, BackwardSpanEndsTheConflictPart) {
  Solution s;
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{1}, DupOf(DBuf{7}, 0)), Span(3, 8));
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{2}, DupOf(DBuf{7}, 0)), Span(4, 9));
  s.buffer_interconnect_groups[DBuf{7}] = {1};
  Bytes bytes = Saved(s);
  // The second span's start (04) becomes 0A, after its end (09).
  const Bytes second_span = {0xB9, 0x03, 0x04, 0x09, 0x00};
  const auto at = std::search(bytes.begin(), bytes.end(), second_span.begin(), second_span.end());
  ASSERT_NE(at, bytes.end());
  at[2] = 0x0A;
  const Solution loaded = Loaded(bytes);
  ASSERT_EQ(loaded.conflicting_bufs.size(), 1u);
  EXPECT_EQ(loaded.conflicting_bufs.begin()->second, Span(3, 8));
  EXPECT_EQ(loaded.buffer_interconnect_groups, s.buffer_interconnect_groups);
}

struct DamagedMap {
  const char* name;
  Bytes section2;
};

class DamagedUnitMap : public SerializeSolution,
                       public ::testing::WithParamInterface<DamagedMap> {};

// Entry InstrId 5 on CONV(1), as the writer puts it.
const Bytes kEntry5 = {0x05, 0xB9, 0x02, 0x03, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedUnitMap,
    ::testing::Values(
        DamagedMap{"WrongMagic",
                   Cat({{0x13, 0x57, 0x84, 0x86, 0x43}, Count(32), Count(0), {0, 0, 0, 0}})},
        DamagedMap{"NoMagic", {}},
        DamagedMap{"MagicNotInt8", Cat({{0x85, 0x13, 0x00}, Count(32), Count(0), {0, 0, 0, 0}})},
        DamagedMap{"ZeroBuckets", UnitMap(0, 0, {})},
        DamagedMap{"BucketsNotPowerOfTwo", UnitMap(33, 0, {0, 0, 0, 0, 0})},
        DamagedMap{"MoreBucketsThanBytes", UnitMap(uint64_t{1} << 40, 0, {0, 0, 0, 0})},
        DamagedMap{"HugeElementCount", UnitMap(32, ~uint64_t{0}, {0, 0, 0, 0})},
        DamagedMap{"ElementsFillEveryBucket", UnitMap(1, 1, Cat({{0x01}, kEntry5}))},
        DamagedMap{"CountAboveEntries", UnitMap(32, 2, Cat({{0x20}, kEntry5, {0, 0, 0}}))},
        DamagedMap{
            "CountBelowEntries",
            UnitMap(32, 1, Cat({{0x30}, kEntry5, {0x06, 0xB9, 0x02, 0x03, 0x00}, {0, 0, 0}}))},
        DamagedMap{"ZeroCountWithAnEntry", UnitMap(32, 0, Cat({{0x20}, kEntry5, {0, 0, 0}}))},
        DamagedMap{"EntryUnderEmptyKey",
                   UnitMap(32, 1, Cat({{0x01}, {0x00, 0xB9, 0x02, 0x03, 0x01}, {0, 0, 0}}))},
        DamagedMap{"EntryInAnotherBucket", UnitMap(32, 1, Cat({{0x40}, kEntry5, {0, 0, 0}}))},
        DamagedMap{"KeyTwice", UnitMap(32, 2, Cat({{0x60}, kEntry5, kEntry5, {0, 0, 0}}))},
        DamagedMap{"UnitOfThreeMembers",
                   UnitMap(32, 1, Cat({{0x20}, {0x05, 0xB9, 0x03, 0x03, 0x01, 0x00}, {0, 0, 0}}))},
        DamagedMap{"MissingBitmapBytes", UnitMap(32, 1, Cat({{0x20}, kEntry5, {0}}))}),
    [](const ::testing::TestParamInfo<DamagedMap>& info) { return std::string(info.param.name); });

TEST_P(DamagedUnitMap, IsRefusedWithTheUnitMapCheck) {
  const Bytes file = Cat({kEmptyHead, GetParam().section2, kEmptyTail});
  try {
    Loaded(file);
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kUnserializeFailure + Path());
  }
}

// The sound forms next to the refused ones: a table in the layout the writer made, and a
// colliding key one bucket on.
TEST_F(SerializeSolution, SoundUnitMapsLoad) {
  const Solution one =
      Loaded(Cat({kEmptyHead, UnitMap(32, 1, Cat({{0x20}, kEntry5, {0, 0, 0}})), kEmptyTail}));
  EXPECT_EQ(one.non_conv_unit_of.at(InstrId{5}), (Unit{Module::CONVOLUTION, 1}));
  const Solution collided =
      Loaded(Cat({kEmptyHead,
                  UnitMap(32, 2, Cat({{0x60}, kEntry5, {0x25, 0xB9, 0x02, 0x01, 0x00}, {0, 0, 0}})),
                  kEmptyTail}));
  EXPECT_EQ(collided.non_conv_unit_of.size(), 2u);
  EXPECT_EQ(collided.non_conv_unit_of.at(InstrId{37}), (Unit{Module::LOAD_TILE, 0}));
}

// Every cut and every flipped byte of a full file is either refused with std::runtime_error or
// read; nothing else escapes and nothing crashes.
TEST_F(SerializeSolution, TruncatedAndFlippedFilesNeverCrash) {
  const Bytes saved = Saved(Filled());
  int refused = 0;
  const auto load = [&](const Bytes& bytes) {
    try {
      Loaded(bytes);
    } catch (const std::runtime_error&) {
      ++refused;
    }
  };
  for (size_t size = 0; size < saved.size(); ++size) {
    load(Bytes(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  for (size_t at = 0; at < saved.size(); ++at) {
    for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = saved;
      flipped[at] ^= mask;
      load(flipped);
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(SolutionConversions, KeepAlternativeAndValue) {
  for (const buffer::XBuf& b : {buffer::XBuf{DBuf{3}}, buffer::XBuf{WBuf{4}},
                                buffer::XBuf{ABuf{-5}}, buffer::XBuf{SBuf{6}}}) {
    EXPECT_EQ(buffer::toNop(b).index(), static_cast<int32_t>(b.index()));
    EXPECT_EQ(buffer::toStd(buffer::toNop(b)), b);
  }
  EXPECT_EQ(buffer::toStd(buffer::NopBufferVariant()), buffer::XBuf{DBuf{0}});
  EXPECT_EQ(toStd(toNop(ScheduleId{uint64_t{7}})), ScheduleId{uint64_t{7}});
  EXPECT_EQ(toStd(toNop(ScheduleId{InstrId{7}})), ScheduleId{InstrId{7}});
  EXPECT_EQ(toStd(NopScheduleId()), ScheduleId{InstrId{0}});
  EXPECT_EQ(toVec(std::set<int>{3, 1, 2}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(toSet(std::vector<int>{3, 1, 3}), (std::set<int>{1, 3}));
}

}  // namespace
}  // namespace nyra::compile::schedule
