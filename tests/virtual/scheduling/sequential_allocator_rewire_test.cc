// The allocator's code-editing primitives: duplicated loads, deleted destinations, rewired
// sources and moved instructions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sequential_allocator_fixture.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using namespace allocator_test;  // NOLINT: the shared fixture's names
using instructions::InstructionVariant;
using ::testing::ElementsAre;

// One row of the DeleteDuplicate table. Each row starts from a weight load whose destination is w1
// and gives its duplicates, the buffer to take away, and the destination, duplicates and return
// value expected afterwards.
struct DeleteCase {
  // Becomes the suffix of the generated test's name, so it has to be unique among the rows and
  // hold letters, digits or underscores only.
  const char* name;
  std::vector<int> duplicates;  // weight buffer numbers; the destination is w1
  int deleted;
  int dest_after;
  std::vector<int> duplicates_after;
  // The expected return value: true when the load's sole destination was the one to delete, which
  // tells the caller that nothing is left to load into.
  bool no_destination_left;
};

// SequentialAllocatorTest already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class DeleteDuplicateTest : public SequentialAllocatorTest,
                            public ::testing::WithParamInterface<DeleteCase> {};

// DeleteDuplicate edits the load it is handed, so a local load that was never appended to the
// program is enough, and the allocator is built over an empty one.
TEST_P(DeleteDuplicateTest, TakesTheBufferAwayFromALoad) {
  const DeleteCase& c = GetParam();
  const auto w = [](int n) { return WBuf{n}; };
  instructions::LoadWeight load;
  load.dest = w(1);
  for (int n : c.duplicates) load.duplicates.push_back(w(n));
  SequentialAllocator& alloc = Make();
  EXPECT_EQ(alloc.DeleteDuplicate(w(c.deleted), load), c.no_destination_left);
  EXPECT_EQ(load.dest, w(c.dest_after));
  std::vector<WBuf> expected;
  for (int n : c.duplicates_after) expected.push_back(w(n));
  EXPECT_EQ(load.duplicates, expected);
}

// When the destination goes, the last duplicate takes its place: w1 with {w2, w3} becomes w3 with
// {w2}. Without duplicates the load stays as it was and the call returns true. Deleting a
// duplicate removes each occurrence, so {w2, w3, w2} without w2 is {w3}, and a buffer the load
// doesn't have changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteDuplicateTest,
    ::testing::Values(DeleteCase{"DestWithDuplicates", {2, 3}, 1, 3, {2}, false},
                      DeleteCase{"DestAlone", {}, 1, 1, {}, true},
                      DeleteCase{"Duplicate", {2, 3}, 2, 1, {3}, false},
                      DeleteCase{"DuplicateTwice", {2, 3, 2}, 2, 1, {3}, false},
                      DeleteCase{"Absent", {2}, 4, 1, {2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// How the answer depends on the kind of load. A fill reports true for whatever buffer is asked
// about and keeps its destination, while a matmul tile load promotes its duplicate as a weight
// load does.
TEST_F(SequentialAllocatorTest, DeleteDuplicateByKind) {
  SequentialAllocator& alloc = Make();
  instructions::FillTile fill;
  fill.dest = DBuf{1};
  // d7 is not the fill's destination, yet the result is still true: the buffer isn't compared for
  // this kind.
  EXPECT_TRUE(alloc.DeleteDuplicate(DBuf{7}, fill));
  EXPECT_TRUE(alloc.DeleteDuplicate(WBuf{1}, fill));
  EXPECT_EQ(fill.dest, DBuf{1});
  instructions::MatMulLoadTile tile;
  tile.dest = DBuf{1};
  tile.duplicates = {DBuf{2}};
  EXPECT_FALSE(alloc.DeleteDuplicate(DBuf{1}, tile));
  EXPECT_EQ(tile.dest, DBuf{2});
  EXPECT_TRUE(tile.duplicates.empty());
  instructions::LoadTile load;
  load.dest = DBuf{1};
  // A tile load asked about a weight buffer throws instead of returning false, and so does a
  // matmul weight load asked about a data buffer; the fill above accepts either kind.
  EXPECT_THROW(alloc.DeleteDuplicate(WBuf{1}, load), std::bad_variant_access);
  instructions::MatMulLoadWeight weights;
  weights.dest = WBuf{1};
  EXPECT_THROW(alloc.DeleteDuplicate(DBuf{1}, weights), std::bad_variant_access);
}

// Each duplicate draws its buffer, then its id, stands right before the load, has no second id
// and takes the fields of its kind's table.
class DuplicateKindTest : public SequentialAllocatorTest {
 protected:
  // Runs the checks common to all load kinds and returns the copy for the kind's own field checks.
  // The reference points into the allocator's instruction map, so it holds only while the
  // fixture's allocator lives and that entry stays.
  template <typename T>
  const T& DuplicateOf(const T& load) {
    // With a neighbour on each side the load sits at index 1, so a copy put at the front or the
    // back of the program would be told apart from one right before the load.
    b.LoadTile();  // something before the load
    const InstrId id = b.Append(load).id;
    b.LoadTile();  // and after it
    SequentialAllocator& alloc = Make();
    // The counters are read before the call because Duplicate advances them.
    const int64_t instr_counter = alloc.code().id_gen->instr_counter;
    const int64_t data = alloc.code().id_gen->data_counter;
    const int64_t weight = alloc.code().id_gen->weight_counter;
    const XBuf fresh = alloc.Duplicate(id, InstructionVariant(load));
    // The two kinds of counter are read differently: the instruction counter holds the last id
    // given out, so the copy gets the value plus one, while a buffer counter holds the next
    // number, so the new buffer gets the value itself.
    const InstrId dup_id{instr_counter + 1};
    EXPECT_EQ(Order()[1], dup_id);
    EXPECT_EQ(Order()[2], id);
    const T& dup = Instr<T>(dup_id);
    EXPECT_EQ(XBuf(dup.dest), fresh);
    EXPECT_EQ(dup.dest.id, std::holds_alternative<DBuf>(fresh) ? data : weight);
    EXPECT_EQ(dup.id2, InstrId{});
    EXPECT_TRUE(alloc.code().instructions.contains(id));
    return dup;
  }
};

// Ties off_y to b, so that checking off_y alone shows that the location was carried over: b of 3
// gives 6.
debug::Location LocationAt(int32_t b) {
  debug::Location loc;
  loc.b = b;
  loc.off_y = 2 * b;
  return loc;
}

// Fields are set to values other than the expected reset ones, so a field that is wrongly copied
// or wrongly dropped shows up. The address, shape, stride, batch and conversion flags carry over;
// the fill flag, local stride, sub-tile offset and duplicates do not.
TEST_F(DuplicateKindTest, LoadTileStartsAFreshTile) {
  instructions::LoadTile load;
  load.dest = b.NewData();
  load.addr = 5;
  load.h = 2;
  load.w = 3;
  load.d = 4;
  load.stride = 7;
  load.loc = LocationAt(3);
  load.is_fill = true;
  load.duplicate = true;
  load.id2 = InstrId{9};
  load.batch_index = 2;
  load.duplicates = {b.NewData()};
  load.local_stride = 64;
  load.subtile_offset = 3;
  load.fp32_to_bf16 = load.ch_half = load.ch_half_zero = true;
  const instructions::LoadTile& dup = DuplicateOf(load);
  EXPECT_EQ(std::vector<int>({dup.addr, dup.h, dup.w, dup.d, dup.stride, dup.batch_index}),
            std::vector<int>({5, 2, 3, 4, 7, 2}));
  EXPECT_EQ(dup.loc.off_y, 6);
  EXPECT_TRUE(dup.duplicate && dup.fp32_to_bf16 && dup.ch_half && dup.ch_half_zero);
  EXPECT_FALSE(dup.is_fill);
  EXPECT_EQ(dup.local_stride, 0);
  EXPECT_EQ(dup.subtile_offset, 0);
  EXPECT_TRUE(dup.duplicates.empty());
}

// Besides the duplicates, the auxiliary value and the three wkm fields are left behind and read 0
// in the copy.
TEST_F(DuplicateKindTest, LoadWeightKeepsAddressCountAndBatch) {
  instructions::LoadWeight load;
  load.dest = b.NewWeight();
  load.buff_addr = 5;
  load.count = 6;
  load.aux = 7;
  load.batch_index = 2;
  load.duplicates = {b.NewWeight()};
  load.wkm_idx = 1;
  load.wkm_height = 2;
  load.wkm_width = 3;
  const instructions::LoadWeight& dup = DuplicateOf(load);
  EXPECT_EQ(std::vector<int>({dup.buff_addr, dup.count, dup.batch_index}),
            std::vector<int>({5, 6, 2}));
  EXPECT_EQ(std::vector<int>({dup.aux, dup.wkm_idx, dup.wkm_height, dup.wkm_width}),
            std::vector<int>({0, 0, 0, 0}));
  EXPECT_TRUE(dup.duplicates.empty());
}

// Unlike a tile load, a fill keeps its local stride, here 16, and the copy reads from the same
// spill buffer. The last expected 8 is off_y, twice the 4 given to LocationAt.
TEST_F(DuplicateKindTest, FillTileKeepsItsOffsetAndLocalStride) {
  instructions::FillTile load;
  load.dest = b.NewData();
  load.spill = b.code.id_gen->NewBuffer<buffer::SPILL>();
  load.h = 2;
  load.w = 3;
  load.stride = 8;
  load.loc = LocationAt(4);
  load.batch_index = 1;
  load.local_stride = 16;
  load.offset = 8;
  const instructions::FillTile& dup = DuplicateOf(load);
  EXPECT_EQ(dup.spill, load.spill);
  EXPECT_EQ(std::vector<int>({dup.h, dup.w, dup.stride, dup.batch_index, dup.local_stride,
                              dup.offset, dup.loc.off_y}),
            std::vector<int>({2, 3, 8, 1, 16, 8, 8}));
}

// Sets the fields that both matmul load kinds share. The destination, duplicates and strides are
// left to the caller, since the buffer types and the stride names differ between the two.
template <typename T>
T MatMulLoad() {
  T load;
  load.addr = 5;
  load.th = 2;
  load.tw = 64;
  load.y_offset = 3;
  load.subtile_offset = 4;
  load.fp32_to_bf16 = true;
  load.is_fill = true;
  load.src_mem_type = instructions::ExtMemType::ExtParamBuf;
  load.mm_aux = 6;
  load.loc = LocationAt(5);
  load.batch_index = 1;
  return load;
}

// Checks what both matmul kinds copy from MatMulLoad's values. mm_aux is left out because the
// kinds disagree on it: the tile copy has 0, the weight copy keeps 6.
template <typename T>
void ExpectMatMulCopy(const T& dup) {
  EXPECT_EQ(dup.addr, 5);
  EXPECT_EQ(std::vector<uint32_t>({dup.th, dup.tw, dup.y_offset, dup.subtile_offset}),
            std::vector<uint32_t>({2, 64, 3, 4}));
  EXPECT_TRUE(dup.fp32_to_bf16);
  EXPECT_FALSE(dup.is_fill);
  EXPECT_EQ(dup.src_mem_type, instructions::ExtMemType::ExtParamBuf);
  EXPECT_EQ(dup.loc.off_y, 10);
  EXPECT_EQ(dup.batch_index, 1);
  EXPECT_TRUE(dup.duplicates.empty());
}

TEST_F(DuplicateKindTest, MatMulLoadTileCopiesItsWindow) {
  auto load = MatMulLoad<instructions::MatMulLoadTile>();
  load.dest = b.NewData();
  load.duplicates = {b.NewData()};
  load.in_stride = 7;
  load.out_stride = 8;
  const instructions::MatMulLoadTile& dup = DuplicateOf(load);
  ExpectMatMulCopy(dup);
  EXPECT_EQ(dup.in_stride, 7u);
  EXPECT_EQ(dup.out_stride, 8u);
  EXPECT_EQ(dup.mm_aux, 0);
}

TEST_F(DuplicateKindTest, MatMulLoadWeightCopiesItsWindowAndAuxiliaryField) {
  auto load = MatMulLoad<instructions::MatMulLoadWeight>();
  load.dest = b.NewWeight();
  load.duplicates = {b.NewWeight()};
  load.input_stride = 7;
  load.output_stride = 8;
  const instructions::MatMulLoadWeight& dup = DuplicateOf(load);
  ExpectMatMulCopy(dup);
  EXPECT_EQ(dup.input_stride, 7u);
  EXPECT_EQ(dup.output_stride, 8u);
  EXPECT_EQ(dup.mm_aux, 6);
}

// The store really uses the dummy's buffer, so the refusal comes from the kind of load and not
// from a lack of users. It has to come before an instruction id is drawn, which the unchanged
// counter shows.
TEST_F(SequentialAllocatorTest, DummyLoadCannotBeDuplicated) {
  instructions::DummyLoad<DBuf> dummy;
  dummy.dest = b.NewData();
  const InstrId id = b.Append(dummy).id;
  b.Store(dummy.dest);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  const std::vector<InstrId> before = Order();
  const int64_t counter = alloc.code().id_gen->instr_counter;
  try {
    alloc.Duplicate(id, dummy.dest, {b.Last()});
    FAIL() << "expected a refused duplicate";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplication for instruction not supported.");
  }
  EXPECT_EQ(Order(), before);
  EXPECT_EQ(alloc.code().id_gen->instr_counter, counter);
}

// Sub-tiles t1 and t2 loaded into a merged tile M; a store reads t1 before the merge and another
// load u is stored after it.
struct MergedLoads {
  DBuf t1, t2, merged, u;
  // Ids of the instructions the tests name later; the store of the merged tile is not kept.
  InstrId load_t1, store_t1, merge, store_u;
};
// Appends seven instructions in this order: load t1, load t2, store t1, merge, store M, load u,
// store u. The tests rely on these positions, such as load t1 being first. Last() gives the newest
// instruction, so each id is taken before the next append.
MergedLoads BuildMergedLoads(CodeBuilder& b) {
  MergedLoads m;
  m.t1 = b.LoadTile(2, 2);
  m.load_t1 = b.Last();
  m.t2 = b.LoadTile(2, 2);
  b.Store(m.t1);
  m.store_t1 = b.Last();
  m.merged = b.Merge({m.t1, m.t2});
  m.merge = b.Last();
  b.Store(m.merged);
  m.u = b.LoadTile();
  b.Store(m.u);
  m.store_u = b.Last();
  return m;
}

// Duplicate takes the candidate consumers and rewires only those that use the buffer, whatever
// order they are listed in. The original load keeps its destination.
TEST_F(SequentialAllocatorTest, DuplicateRewiresTheConsumersThatUseTheBuffer) {
  const MergedLoads m = BuildMergedLoads(b);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  const std::vector<InstrId> before = Order();
  // Worked out before the call, while the counter still holds the last id given out.
  const InstrId fresh_load{alloc.code().id_gen->instr_counter + 1};
  // t1 lives in M's place, so the store of t1 uses M; the store of u does not.
  alloc.Duplicate(m.load_t1, m.merged, {m.store_u, m.store_t1});
  const DBuf fresh = Instr<instructions::LoadTile>(fresh_load).dest;
  const std::vector<InstrId> after = Order();
  // Load t1 was the first instruction, so its copy becomes the new first one and the rest follow
  // unchanged.
  EXPECT_EQ(after[0], fresh_load);
  EXPECT_EQ(std::vector<InstrId>(after.begin() + 1, after.end()), before);
  EXPECT_EQ(Instr<instructions::StoreTile>(m.store_t1).databuf, fresh);
  EXPECT_EQ(Instr<instructions::StoreTile>(m.store_u).databuf, m.u);
  EXPECT_EQ(Instr<instructions::LoadTile>(m.load_t1).dest, m.t1);
}

TEST_F(SequentialAllocatorTest, DuplicateForNoUserThrowsAndChangesNothing) {
  const MergedLoads m = BuildMergedLoads(b);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  const std::vector<InstrId> before = Order();
  // An empty list and a list whose only entry reads another buffer are refused alike. Both rounds
  // use one allocator, so the order compared at the end covers both refusals.
  for (const std::vector<InstrId>& consumers :
       {std::vector<InstrId>{}, std::vector<InstrId>{m.store_u}}) {
    try {
      alloc.Duplicate(m.load_t1, m.merged, consumers);
      FAIL() << "expected a refused duplicate";
    } catch (const std::logic_error& e) {
      std::ostringstream expected;
      // The message names the buffer that was passed in, M, and not t1, the destination of the
      // load.
      expected << "Duplicate load for unused buf " << XBuf(m.merged);
      EXPECT_EQ(std::string(e.what()), expected.str());
    }
  }
  EXPECT_EQ(Order(), before);
}

// Sources are matched by the buffer whose place they share, not by their own number: t1 and t2
// both live in M, so rewiring M to d99 replaces both merge inputs. The destination M is not a
// source and stays.
TEST_F(SequentialAllocatorTest, RewireRedirectsEverySourceWithTheRoot) {
  const MergedLoads m = BuildMergedLoads(b);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  // A copy of the instruction is edited, so the allocator's program keeps its own.
  InstructionVariant merge = alloc.code().instructions.at(m.merge).first;
  alloc.Rewire(&merge, m.merged, DBuf{99});
  EXPECT_THAT(std::get<instructions::MergeSubTiles>(merge).inputs,
              ElementsAre(XBuf(DBuf{99}), XBuf(DBuf{99})));
  EXPECT_EQ(std::get<instructions::MergeSubTiles>(merge).dest, XBuf(m.merged));
  // A source without ledger traits (a buffer made after the attempt began) stays.
  InstructionVariant store = alloc.code().instructions.at(m.store_t1).first;
  std::get<instructions::StoreTile>(store).databuf = DBuf{99};
  alloc.Rewire(&store, DBuf{99}, DBuf{100});
  EXPECT_EQ(std::get<instructions::StoreTile>(store).databuf, DBuf{99});
}

// The mismatch is found while going through the sources, before the source is overwritten, so the
// store still reads u after the exception.
TEST_F(SequentialAllocatorTest, RewireBetweenKindsThrowsAtTheFirstSource) {
  const MergedLoads m = BuildMergedLoads(b);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  InstructionVariant store = alloc.code().instructions.at(m.store_u).first;
  // Created after TryAllocate, so that only what Rewire logs is captured.
  LogCapture log;
  try {
    alloc.Rewire(&store, m.u, WBuf{5});
    FAIL() << "expected incompatible buffer types";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible buffer types");
  }
  std::ostringstream expected;
  // The logged text carries the buffers, with no space before the first, whereas the exception has
  // the bare sentence.
  expected << "Incompatible buffer types" << XBuf(m.u) << " " << XBuf(m.u) << " " << XBuf(WBuf{5});
  EXPECT_THAT(log.messages, ElementsAre(expected.str()));
  EXPECT_EQ(std::get<instructions::StoreTile>(store).databuf, m.u);
  // Without sources there is nothing to fail on.
  InstructionVariant load = alloc.code().instructions.at(m.load_t1).first;
  // The same mix of kinds passes on a load, which has no sources to compare; its destination is
  // left alone.
  alloc.Rewire(&load, m.t1, WBuf{5});
  EXPECT_EQ(std::get<instructions::LoadTile>(load).dest, m.t1);
}

// Runs without TryAllocate, as Move needs only the program order. The instruction keeps its id and
// contents and ends up right before the target.
TEST_F(SequentialAllocatorTest, MoveKeepsTheIdAndChecksItFirst) {
  const MergedLoads m = BuildMergedLoads(b);
  SequentialAllocator& alloc = Make();
  const std::vector<InstrId> before = Order();
  alloc.Move(before[1], before[2]);  // already right before it
  EXPECT_EQ(Order(), before);
  // Takes load t1 from index 0 to just before the last instruction, so the five in between each
  // shift one place forward.
  alloc.Move(m.load_t1, m.store_u);
  EXPECT_THAT(Order(), ElementsAre(before[1], before[2], before[3], before[4], before[5], m.load_t1,
                                   m.store_u));
  EXPECT_EQ(Instr<instructions::LoadTile>(m.load_t1).dest, m.t1);
  const std::vector<InstrId> moved = Order();
  // An unknown instruction to move and an unknown target raise different exceptions. Both must be
  // detected before the order is touched: if load t1 were taken out before its target was looked
  // up, the second call would lose it.
  EXPECT_THROW(alloc.Move(InstrId{999}, m.store_u), std::out_of_range);
  EXPECT_THROW(alloc.Move(m.load_t1, InstrId{999}), std::logic_error);
  EXPECT_EQ(Order(), moved);
}

}  // namespace
}  // namespace nyra::compile::schedule
