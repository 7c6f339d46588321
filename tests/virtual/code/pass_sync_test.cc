// Synchronisation pass: semaphore flags of small placed programs, the flag templates of
// the unit traits, and the pass's errors.
#include "virtual/code/pass_sync.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace nyra::compile;
using namespace nyra::compile::instructions;
using nyra::compile::buffer::Buffer;
using nyra::compile::buffer::BufferVariant;
using sync::DepKey;
using sync::DepType;
using sync::SyncInstruction;

// Builds small instruction sequences by hand, runs the synchronisation pass over them and compares
// the semaphore flags it raises, as printed text, with the expected hand-overs between units. A
// Program collects instructions, their units and buffer places; its Sync passes all three to the
// pass with an Arch, and SetKeys reduces the resulting flag maps to strings. Later tests skip
// Program and call the template builder, the memory classifier and the key printer directly.
// Instructions must be added in execution order, since the pass derives who waits for whom from
// that order and from overlapping addresses.
const Unit kConv{Module::CONVOLUTION, 0};
const Unit kAct{Module::ACTIVATION, 0};
const Unit kLoad{Module::LOAD_TILE, 0};
const Unit kStore{Module::STORE_TILE, 0};
const Unit kLoadW{Module::LOAD_WEIGHT, 0};

// In the printed key the first unit is the one carrying the flag and the second is its peer. One
// dependency therefore appears twice with the units swapped: `LOADT(0),STORE(0),RAW` in the load's
// incs and `STORE(0),LOADT(0),RAW` in the store's decs. The operator is called by its qualified
// name, so argument-dependent lookup is not needed to find it.
std::string Text(const DepKey& key) {
  std::ostringstream out;
  sync::operator<<(out, key);
  return out.str();
}

// The keys whose flag is set, printed.
std::set<std::string> SetKeys(const std::map<DepKey, bool>& flags) {
  // Entries mapped to false are left out, because a flag map also holds the keys a unit could use
  // but does not at this instruction. An empty result thus means no signal or wait, not an empty
  // map.
  std::set<std::string> keys;
  for (const auto& [key, set] : flags) {
    if (set) keys.insert(Text(key));
  }
  return keys;
}

// Ignores the flag values, so it shows which dependencies a unit can express at all. Use it for
// templates and for comparing key sets; use SetKeys for what an instruction really signals or
// waits for.
std::set<std::string> AllKeys(const std::map<DepKey, bool>& flags) {
  std::set<std::string> keys;
  for (const auto& [key, set] : flags) keys.insert(Text(key));
  return keys;
}

// One unit of each kind but depthwise, no preset name.
nyra::Arch OneOfEach(int weight_loaders = 1) {
  // The text only supplies a valid starting Arch; the counts that matter here are overwritten
  // below.
  std::optional<nyra::Arch> arch = nyra::Arch::FromString("arch: \"AXOM180R0003\"");
  EXPECT_TRUE(arch.has_value());
  // Without a name the preset no longer takes part, and the unit counts set below decide the
  // traits. ReshaperPresetHasNoConvolutionUnits keeps its name and shows that a preset can change
  // the outcome for the same counts.
  arch->name.reset();
  arch->convolution_unit_count = 1;
  arch->depthwise_conv_unit_count = 0;
  arch->act_unit_count = 1;
  arch->tile_load_unit_count = 1;
  arch->tile_store_unit_count = 1;
  arch->weight_load_unit_count = weight_loaders;
  // A power of two, so rounding leaves it unchanged; the tests that place accumulator buffers at
  // offset 0 stay in the memory of act unit 0.
  arch->acc_mem_size_per_act = 4096;
  return *arch;
}

// A placed program under construction: instructions get consecutive ids from 1.
class Program {
 public:
  // Assigns the next id, records the unit under that id and appends to the program order. The unit
  // comes from the caller and not from the instruction type, which lets a test put a StoreTile on
  // a load unit. The returned reference points at the instruction held by the emitter, not at the
  // by-value argument, so it must not outlive this Program.
  template <typename T>
  T& Add(T instruction, const Unit& unit) {
    instruction.id = InstrId(next_++);
    units_[instruction.id] = unit;
    code_.insertAt(instruction, code_.program_order.end());
    return std::get<T>(code_.instructions.at(instruction.id).first);
  }
  // Uses up an id like Add but records no unit. Sync still succeeds with such an entry, so the
  // pass has to discard merges before it looks up units; a missing unit otherwise throws
  // std::out_of_range.
  void AddMerge(MergeSubTiles merge) {
    merge.id = InstrId(next_++);
    code_.insertAt(merge, code_.program_order.end());
  }
  // Offset and size count words, so a buffer covers [offset, offset + size - 1]. Different buffers
  // may be given overlapping places, and several tests depend on that to create dependencies.
  // Placing the same buffer again replaces its earlier place.
  void Place(const BufferVariant& b, Memory mem, int offset, int size) {
    buffers_[b] = PhysicalBuffer{mem, offset, size};
  }
  // Runs the pass on everything added so far. The result has one entry per instruction in program
  // order, merges excluded, so tests index it by position among the remaining instructions.
  std::vector<SyncInstruction> Sync(const nyra::Arch& arch) {
    return sync::PassSyncCode(arch, code_, buffers_, units_);
  }
  // Mutable access lets a test remove the unit entries that Add has recorded and so provoke a
  // failed lookup.
  std::map<InstrId, Unit>& units() { return units_; }

 private:
  CodeEmitter<LoweredInstructionVariant> code_;
  std::map<BufferVariant, PhysicalBuffer> buffers_;
  std::map<InstrId, Unit> units_;
  // Shared by Add and AddMerge, so ids stay unique and rise with program order across both.
  std::int64_t next_ = 1;
};

// Reads external memory at `addr` and writes the data buffer `dest`. The local stride is left at
// its default, in which case the load counts as writing the whole place of its buffer; tests of
// strided rows set the shape themselves.
LoadTile Load(std::int64_t dest, int addr) {
  LoadTile load;
  load.dest = Buffer<buffer::DATA>{dest};
  load.addr = addr;
  return load;
}

// The mirror of Load: reads the place of the data buffer `source` and writes external memory at
// `address`. A later Load from the same address therefore depends on it.
StoreTile Store(std::int64_t source, int address) {
  StoreTile store;
  store.databuf = Buffer<buffer::DATA>{source};
  store.bufferAddr = address;
  return store;
}

// Wraps a data buffer id in the variant that Place uses as key. Ids are separate per buffer kind:
// data buffer 1, weight buffer 1 and accumulator buffer 1 can all be placed side by side.
BufferVariant D(std::int64_t id) { return Buffer<buffer::DATA>{id}; }

// With nothing to synchronise the pass must return an empty program without failing.
TEST(PassSyncCode, EmptyCodeGivesEmptyProgram) {
  Program p;
  EXPECT_TRUE(p.Sync(OneOfEach()).empty());
}

// The basic hand-over: the load writes D1 and the store reads it on another unit, so the load
// raises an inc and the store the matching dec. Both sides are checked, because a signal without
// its wait, or the reverse, would leave the semaphore unbalanced.
TEST(PassSyncCode, StoreWaitsForTheLoadOfItsTile) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 200), kStore);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  const auto program = p.Sync(OneOfEach());
  ASSERT_EQ(program.size(), 2u);
  EXPECT_EQ(SetKeys(program[0].flags.incs),
            (std::set<std::string>{"<Mem::DataMem<0>,LOADT(0),STORE(0),RAW>"}));
  // The load is first in the program, so there is nothing it could wait for.
  EXPECT_TRUE(SetKeys(program[0].flags.decs).empty());
  EXPECT_EQ(SetKeys(program[1].flags.decs),
            (std::set<std::string>{"<Mem::DataMem<0>,STORE(0),LOADT(0),RAW>"}));
  // The store's external write at 200 meets no reader of that address.
  EXPECT_TRUE(SetKeys(program[1].flags.incs).empty());
}

// Once the first store has waited for the load, the second store runs after it on the same unit
// and is already covered. A second dec would have no inc to match, since the load signals once.
TEST(PassSyncCode, SecondReadOnTheSameUnitNeedsNoFurtherWait) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 200), kStore);
  p.Add(Store(1, 300), kStore);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  const auto program = p.Sync(OneOfEach());
  ASSERT_EQ(program.size(), 3u);
  EXPECT_EQ(SetKeys(program[1].flags.decs).size(), 1u);
  EXPECT_TRUE(SetKeys(program[2].flags.decs).empty());
}

// D1 and D2 share the place [0, 15], so the second load overwrites the first before the store
// reads. Both loads run in order on one unit, so waiting for the later one is enough and the
// earlier must raise no flag.
TEST(PassSyncCode, OnlyTheLaterOfTwoWritersOnOneUnitSignals) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Load(2, 101), kLoad);
  p.Add(Store(2, 200), kStore);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  p.Place(D(2), Memory::DATA_MEM, 0, 16);
  const auto program = p.Sync(OneOfEach());
  EXPECT_TRUE(SetKeys(program[0].flags.incs).empty());
  EXPECT_EQ(SetKeys(program[1].flags.incs),
            (std::set<std::string>{"<Mem::DataMem<0>,LOADT(0),STORE(0),RAW>"}));
}

// A unit executes its own instructions in order, so a dependency within it needs no semaphore. The
// StoreTile is placed on the load unit on purpose: the recorded unit decides, not the kind of
// instruction.
TEST(PassSyncCode, ReaderOnTheWritersUnitGetsNoFlags) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 200), kLoad);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  const auto program = p.Sync(OneOfEach());
  for (const SyncInstruction& s : program) {
    EXPECT_TRUE(SetKeys(s.flags.incs).empty());
    EXPECT_TRUE(SetKeys(s.flags.decs).empty());
  }
}

// Write after read: the second load must not destroy words the store is still reading. D1 covers
// [0, 15] and D2 covers [8, 23], so they overlap only in 8 to 15, and this partial overlap is
// enough to require the wait.
TEST(PassSyncCode, OverwriteWaitsForTheEarlierRead) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 200), kStore);
  p.Add(Load(2, 101), kLoad);  // same place as D1
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  p.Place(D(2), Memory::DATA_MEM, 8, 16);
  const auto program = p.Sync(OneOfEach());
  EXPECT_EQ(SetKeys(program[1].flags.incs),
            (std::set<std::string>{"<Mem::DataMem<0>,STORE(0),LOADT(0),WAR>"}));
  EXPECT_EQ(SetKeys(program[2].flags.decs),
            (std::set<std::string>{"<Mem::DataMem<0>,LOADT(0),STORE(0),WAR>"}));
}

// The three tiles lie at 0, 32 and 64 with 16 words each, so they never overlap in data memory and
// the only link from the store to a later load is external address 300. Unlike on-chip memory,
// external memory may be read without an earlier write, because its contents can come from outside
// the program.
TEST(PassSyncCode, LoadOfAStoredAddressWaitsForTheStore) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 300), kStore);
  p.Add(Load(2, 300), kLoad);  // reads what the store wrote
  p.Add(Load(3, 400), kLoad);  // reads what nobody wrote: allowed, no wait
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  p.Place(D(2), Memory::DATA_MEM, 32, 16);
  p.Place(D(3), Memory::DATA_MEM, 64, 16);
  const auto program = p.Sync(OneOfEach());
  ASSERT_EQ(program.size(), 4u);
  EXPECT_EQ(SetKeys(program[1].flags.incs),
            (std::set<std::string>{"<Mem::ExternalDataBuf<0>,STORE(0),LOADT(0),RAW>"}));
  EXPECT_EQ(SetKeys(program[2].flags.decs),
            (std::set<std::string>{"<Mem::ExternalDataBuf<0>,LOADT(0),STORE(0),RAW>"}));
  EXPECT_TRUE(SetKeys(program[3].flags.decs).empty());
}

// Adds a merge to the sequence of SecondReadOnTheSameUnitNeedsNoFurtherWait and expects the same
// waits. The merge result D9 has no place and the merge no unit, so looking up either would throw.
// If the dropped merge still counted as a position, the flags could land on the wrong store.
TEST(PassSyncCode, MergeSubTilesIsDroppedAndShiftsNoPosition) {
  Program with_merge;
  with_merge.Add(Load(1, 100), kLoad);
  MergeSubTiles merge;
  merge.dest = D(9);
  merge.inputs = {D(1)};
  with_merge.AddMerge(merge);
  with_merge.Add(Store(1, 200), kStore);
  with_merge.Add(Store(1, 300), kStore);
  with_merge.Place(D(1), Memory::DATA_MEM, 0, 16);
  const auto program = with_merge.Sync(OneOfEach());
  ASSERT_EQ(program.size(), 3u);
  for (const SyncInstruction& s : program) {
    EXPECT_FALSE(std::holds_alternative<MergeSubTiles>(s.instruction));
  }
  EXPECT_EQ(SetKeys(program[1].flags.decs).size(), 1u);
  EXPECT_TRUE(SetKeys(program[2].flags.decs).empty());
}

// Weights and a tile are loaded, convolved into the accumulator, activated into two rows
// of data memory and stored: every hand-over between units is a RAW semaphore.
TEST(PassSyncCode, ConvolutionPipelineHandsOverThroughEveryMemory) {
  // Buffers of three kinds all use id 1 here; the kind in the key keeps them apart. The final
  // store reads D3, a buffer no instruction names as its destination, so its wait can only come
  // from comparing addresses with the rows written into D2.
  Program p;
  LoadWeight lw;
  lw.dest = Buffer<buffer::WEIGHT>{1};
  p.Add(lw, kLoadW);
  p.Add(Load(1, 100), kLoad);
  Convolution conv;
  conv.dest = Buffer<buffer::ACC>{1};
  conv.dbuf = Buffer<buffer::DATA>{1};
  conv.wbuf = Buffer<buffer::WEIGHT>{1};
  p.Add(conv, kConv);
  RunPipeline act;
  act.dest = Buffer<buffer::DATA>{2};
  act.input0 = Buffer<buffer::ACC>{1};
  // Two rows of three words, eight apart, starting one word into D2 at 100: the writes are [101,
  // 103] and [109, 111], not the whole 16-word place.
  act.i0H = 2;
  act.i0W = 3;
  act.out_stride = 8;
  act.osub_off = 1;
  p.Add(act, kAct);
  p.Add(Store(3, 200), kStore);
  p.Place(Buffer<buffer::WEIGHT>{1}, Memory::WEIGHT_MEM, 0, 32);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  p.Place(Buffer<buffer::ACC>{1}, Memory::ACC_MEM, 0, 16);
  p.Place(D(2), Memory::DATA_MEM, 100, 16);
  p.Place(D(3), Memory::DATA_MEM, 109, 2);  // inside the second written row [109, 111]
  const auto program = p.Sync(OneOfEach());
  ASSERT_EQ(program.size(), 5u);
  EXPECT_EQ(SetKeys(program[0].flags.incs),
            (std::set<std::string>{"<Mem::WeightMem<0>,LOADW(0),CONV(0),RAW>"}));
  EXPECT_EQ(SetKeys(program[1].flags.incs),
            (std::set<std::string>{"<Mem::DataMem<0>,LOADT(0),CONV(0),RAW>"}));
  // The convolution has two inputs from two different units and must wait for each of them
  // separately.
  EXPECT_EQ(SetKeys(program[2].flags.decs),
            (std::set<std::string>{"<Mem::DataMem<0>,CONV(0),LOADT(0),RAW>",
                                   "<Mem::WeightMem<0>,CONV(0),LOADW(0),RAW>"}));
  EXPECT_EQ(SetKeys(program[2].flags.incs),
            (std::set<std::string>{"<Mem::AccMem<0>,CONV(0),ACT(0),RAW>"}));
  EXPECT_EQ(SetKeys(program[3].flags.decs),
            (std::set<std::string>{"<Mem::AccMem<0>,ACT(0),CONV(0),RAW>"}));
  // The act overwrites nothing the convolution read: D1 ends at 15, the rows start at 101.
  EXPECT_EQ(SetKeys(program[3].flags.incs),
            (std::set<std::string>{"<Mem::DataMem<0>,ACT(0),STORE(0),RAW>"}));
  EXPECT_EQ(SetKeys(program[4].flags.decs),
            (std::set<std::string>{"<Mem::DataMem<0>,STORE(0),ACT(0),RAW>"}));
}

// Only the rows count as written, not the gap between them. D2 is placed at [100, 115], but the
// act writes [101, 103] and [109, 111], so a read of [104, 108] finds no writer although it lies
// inside the place of D2.
TEST(PassSyncCodeDeathTest, ReadBetweenTheWrittenRowsIsAReadWithoutWrite) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing in
  // a forked copy of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Program p;
  RunPipeline act;
  act.dest = Buffer<buffer::DATA>{2};
  act.i0H = 2;
  act.i0W = 3;
  act.out_stride = 8;
  act.osub_off = 1;
  p.Add(act, kAct);
  p.Add(Store(3, 200), kStore);
  p.Place(D(2), Memory::DATA_MEM, 100, 16);
  p.Place(D(3), Memory::DATA_MEM, 104, 5);  // [104, 108]: between the rows
  // Built outside the checked statement, so that only the pass itself can be the source of the
  // expected failure.
  const nyra::Arch arch = OneOfEach();
  EXPECT_CHECK_FAILURE(p.Sync(arch), "Read without write");
}

// Where an instruction writes: probes of single words read by another unit find the
// written rows, and a probe between them is a read without write.
struct RegionCase {
  // Becomes the last part of the test name through the generator at the end of the instantiation,
  // so it must be unique and contain only letters, digits and underscores.
  const char* name;
  std::function<void(Program&)> write;  // adds the writer and places its destination
  bool weights;                         // the rows are in weight memory
  // Absolute addresses that must count as written, usually the edges of the rows, where an
  // off-by-one in the extent would show.
  std::vector<int> inside;
  // An address no row covers: just past the end of a row, or in the gap before the next.
  int outside;
};

// Adds a one-word read of `address` on the unit that reads the resource.
void Probe(Program& p, bool weights, int address) {
  if (weights) {
    Convolution conv;
    conv.wbuf = Buffer<buffer::WEIGHT>{99};
    p.Add(conv, kConv);
    p.Place(Buffer<buffer::WEIGHT>{99}, Memory::WEIGHT_MEM, address, 1);
    // The convolution's destination is left at its default, which is accumulator buffer 0; it
    // needs a place too, or the lookup would throw.
    p.Place(Buffer<buffer::ACC>{0}, Memory::ACC_MEM, 0, 1);
    return;
  }
  // External address 5000 is used by no writer here, so the store adds no further dependency.
  p.Add(Store(99, 5000), kStore);
  p.Place(D(99), Memory::DATA_MEM, address, 1);
}

// Each RegionCase runs through both tests below, one for hits and one for a miss; together they
// bound the written region from both sides.
class WrittenRegions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(WrittenRegions, ProbesInsideTheRowsWaitForTheWriter) {
  const RegionCase& c = GetParam();
  for (int address : c.inside) {
    // A new program for each address: with several probes in one, only the first would wait,
    // because later reads on the same unit are already covered.
    Program p;
    c.write(p);
    Probe(p, c.weights, address);
    const auto program = p.Sync(OneOfEach());
    // The probe is the last instruction, and its one wait must be for the writer. Only the number
    // is checked, as the units differ from case to case.
    EXPECT_EQ(SetKeys(program.back().flags.decs).size(), 1u) << "address " << address;
  }
}

// The counterpart for the gaps: a region computed too large would swallow this address, turn the
// read into an ordinary wait and hide the missing write.
TEST_P(WrittenRegions, ProbeOutsideTheRowsIsAReadWithoutWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RegionCase& c = GetParam();
  Program p;
  c.write(p);
  Probe(p, c.weights, c.outside);
  const nyra::Arch arch = OneOfEach();
  EXPECT_CHECK_FAILURE(p.Sync(arch), "Read without write");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WrittenRegions,
                         ::testing::Values(RegionCase{"LoadTileWithLocalStride",
                                                      [](Program& p) {
                                                        LoadTile load = Load(1, 0);
                                                        load.h = 2;
                                                        load.w = 3;
                                                        // A nonzero local stride makes the load write
                                                        // separate rows. From 100 with offset 1 the rows are
                                                        // [101, 103] and [109, 111], so 104 is the first
                                                        // word of the gap.
                                                        load.local_stride = 8;
                                                        load.subtile_offset = 1;
                                                        p.Add(load, kLoad);
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {101, 103, 109, 111},
                                                      104},
                                           RegionCase{"LoadTileWithoutLocalStrideWritesItsBuffer",
                                                      [](Program& p) {
                                                        // Height and width are the same as in the case
                                                        // above, but without a local stride they do not
                                                        // limit the region: the whole place [100, 115]
                                                        // counts as written, and 116 is the first word
                                                        // beyond it.
                                                        LoadTile load = Load(1, 0);
                                                        load.h = 2;
                                                        load.w = 3;
                                                        p.Add(load, kLoad);
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {100, 115},
                                                      116},
                                           RegionCase{"RunPipelineBf16",
                                                      [](Program& p) {
                                                        RunPipelineBf16 run;
                                                        run.dest = D(1);
                                                        // Two rows of two words, four apart and with no
                                                        // offset: [100, 101] and [104, 105]. Address 102
                                                        // lies between them.
                                                        run.i0H = 2;
                                                        run.i0W = 2;
                                                        run.output_stride = 4;
                                                        p.Add(run, kAct);
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {100, 101, 104, 105},
                                                      102},
                                           RegionCase{"MatMulLoadTileOneBlockOfRows",
                                                      [](Program& p) {
                                                        MatMulLoadTile load;
                                                        load.dest = Buffer<buffer::DATA>{1};
                                                        // The rows of one block are consecutive words, so
                                                        // the height gives the length of the region: three
                                                        // rows fill [100, 102].
                                                        load.th = 3;
                                                        load.tw = 2;
                                                        load.out_stride = 1;
                                                        p.Add(load, kLoad);
                                                        // channels 64: one block of three words
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {100, 102},
                                                      103},
                                           RegionCase{"MatMulLoadTileBlocksApartFromItsOffset",
                                                      [](Program& p) {
                                                        MatMulLoadTile load;
                                                        load.dest = Buffer<buffer::DATA>{1};
                                                        load.th = 2;
                                                        load.tw = 256;  // 64 floats
                                                        // The conversion halves the width: 64 floats take
                                                        // 256 bytes as input but 128 as bf16, which makes
                                                        // two blocks. With offset 1 and stride 4 they start
                                                        // at 101 and 105, each two words long, so 103 falls
                                                        // in the gap.
                                                        load.fp32_to_bf16 = true;
                                                        load.out_stride = 4;
                                                        load.subtile_offset = 1;
                                                        p.Add(load, kLoad);
                                                        // two blocks of two words, four apart
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {101, 102, 105, 106},
                                                      103},
                                           RegionCase{"MatMulLoadWeightBlocksApartFromItsOffset",
                                                      [](Program& p) {
                                                        // The same shape as the tile case above, but the
                                                        // destination is weight memory, so the region has to
                                                        // be recorded there and is probed by a convolution.
                                                        MatMulLoadWeight load;
                                                        load.dest = Buffer<buffer::WEIGHT>{1};
                                                        load.th = 2;
                                                        load.tw = 256;  // 64 floats
                                                        load.fp32_to_bf16 = true;
                                                        load.output_stride = 4;
                                                        load.subtile_offset = 1;
                                                        p.Add(load, kLoadW);
                                                        // two blocks of two words, four apart
                                                        p.Place(Buffer<buffer::WEIGHT>{1},
                                                                Memory::WEIGHT_MEM, 100, 16);
                                                      },
                                                      true,
                                                      {101, 102, 105, 106},
                                                      103},
                                           RegionCase{"Bf16MatReduceMaxOneRegion",
                                                      [](Program& p) {
                                                        Bf16MatReduceMax reduce;
                                                        reduce.dest = D(1);
                                                        // The batches follow each other without gaps: 3 rows
                                                        // times 2 batches give 6 words from 100 + 4, that is
                                                        // [104, 109].
                                                        reduce.offset = 4;
                                                        reduce.ih = 3;
                                                        reduce.batch = 2;
                                                        p.Add(reduce, kAct);
                                                        p.Place(D(1), Memory::DATA_MEM, 100, 16);
                                                      },
                                                      false,
                                                      {104, 109},
                                                      110},
                                           RegionCase{"MatMulRunPipelineBf16IntoWeights",
                                                      [](Program& p) {
                                                        MatMulRunPipelineBf16 run;
                                                        run.dest = Buffer<buffer::WEIGHT>{1};
                                                        // Two batches of two column blocks make four regions
                                                        // of three words, ten apart: [100, 102], [110, 112],
                                                        // [120, 122] and [130, 132]. The probes take the
                                                        // first word and the last words of the other
                                                        // regions. Width 65 is just over one block of 64, so
                                                        // rounding down would lose half of the regions.
                                                        run.b = 2;
                                                        run.i0W =
                                                            65;  // two column blocks of 64 channels
                                                        run.i0H = 3;
                                                        run.output_stride = 10;
                                                        p.Add(run, kAct);
                                                        p.Place(Buffer<buffer::WEIGHT>{1},
                                                                Memory::WEIGHT_MEM, 100, 64);
                                                      },
                                                      true,
                                                      {100, 112, 122, 132},
                                                      103}),
                         [](const auto& info) { return std::string(info.param.name); });

// The batches of one tile are loaded one by one, on two load units, into the words of a
// joined buffer, as a graph input read by several nodes is: its reader waits for both units,
// in data memory and in weight memory alike.
struct JoinedCase {
  const char* name;
  bool weights;
  // The complete set of waits expected at the reader, compared for equality, so an extra wait
  // fails as much as a missing one.
  std::set<std::string> waits;
};

class JoinedBatchLoads : public ::testing::TestWithParam<JoinedCase> {};

// Four loads on alternating units fill one 12-word buffer, which is then read as a whole. The
// reader must wait for the last load of each unit; stopping at the first overlapping writer would
// miss a unit that may still be writing.
TEST_P(JoinedBatchLoads, ReaderWaitsForEveryLoader) {
  const JoinedCase& c = GetParam();
  // Without weight loaders the tile load units also serve weight memory, so the same two loaders
  // can be used in both cases.
  nyra::Arch arch = OneOfEach(/*weight_loaders=*/0);
  arch.tile_load_unit_count = 2;
  // The order starts with unit 1, so batches 0 and 2 run on unit 1 and batches 1 and 3 on unit 0.
  const Unit loaders[] = {Unit{Module::LOAD_TILE, 1}, Unit{Module::LOAD_TILE, 0},
                          Unit{Module::LOAD_TILE, 1}, Unit{Module::LOAD_TILE, 0}};
  Program p;
  MergeSubTiles merge;
  for (std::uint32_t b = 0; b < 4; ++b) {
    // Three rows of one word column a batch, three words apart.
    const std::uint32_t th = 3, tw = 64, stride = 3, offset = 3 * b;
    if (c.weights) {
      MatMulLoadWeight load;
      load.dest = Buffer<buffer::WEIGHT>{10 + b};
      load.th = th;
      load.tw = tw;
      load.output_stride = stride;
      load.subtile_offset = offset;
      p.Add(load, loaders[b]);
      // All batches get the same place and differ only in their offset. Batch b writes [100 + 3b,
      // 102 + 3b], so batch 2 fills [106, 108] and the four together cover [100, 111] exactly.
      p.Place(load.dest, Memory::WEIGHT_MEM, 100, 12);
      merge.inputs.push_back(load.dest);
    } else {
      MatMulLoadTile load;
      load.dest = Buffer<buffer::DATA>{10 + b};
      load.th = th;
      load.tw = tw;
      load.out_stride = stride;
      load.subtile_offset = offset;
      p.Add(load, loaders[b]);
      p.Place(load.dest, Memory::DATA_MEM, 100, 12);
      merge.inputs.push_back(load.dest);
    }
  }
  if (c.weights) {
    merge.dest = Buffer<buffer::WEIGHT>{9};
    p.AddMerge(merge);
    Convolution conv;
    conv.wbuf = Buffer<buffer::WEIGHT>{9};
    p.Add(conv, kConv);
    // The merged buffer has the same place as its inputs. The merge itself is dropped by the pass,
    // so this shared place is what connects the reader to the loads.
    p.Place(Buffer<buffer::WEIGHT>{9}, Memory::WEIGHT_MEM, 100, 12);
    p.Place(Buffer<buffer::ACC>{0}, Memory::ACC_MEM, 0, 1);
  } else {
    merge.dest = D(9);
    p.AddMerge(merge);
    p.Add(Store(9, 5000), kStore);
    p.Place(D(9), Memory::DATA_MEM, 100, 12);
  }
  const auto program = p.Sync(arch);
  // Four loads and the reader; the merge leaves no entry.
  ASSERT_EQ(program.size(), 5u);
  EXPECT_EQ(SetKeys(program.back().flags.decs), c.waits);
}

INSTANTIATE_TEST_SUITE_P(Memories, JoinedBatchLoads,
                         ::testing::Values(JoinedCase{"DataMemory",
                                                      false,
                                                      {"<Mem::DataMem<0>,STORE(0),LOADT(0),RAW>",
                                                       "<Mem::DataMem<0>,STORE(0),LOADT(1),RAW>"}},
                                           JoinedCase{
                                               "WeightMemory",
                                               true,
                                               {"<Mem::WeightMem<0>,CONV(0),LOADT(0),RAW>",
                                                "<Mem::WeightMem<0>,CONV(0),LOADT(1),RAW>"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each instruction carries the full key set of its unit and only the values differ. The two loads
// at positions 0 and 2 signal and wait differently in general, yet must list the same keys, and so
// must the stores at 1 and 3.
TEST(PassSyncCode, EveryInstructionOfAUnitCarriesTheSameKeys) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  p.Add(Store(1, 200), kStore);
  p.Add(Load(2, 300), kLoad);
  p.Add(Store(2, 400), kStore);
  p.Place(D(1), Memory::DATA_MEM, 0, 16);
  p.Place(D(2), Memory::DATA_MEM, 16, 16);
  const auto program = p.Sync(OneOfEach());
  EXPECT_EQ(AllKeys(program[0].flags.incs), AllKeys(program[2].flags.incs));
  EXPECT_EQ(AllKeys(program[0].flags.decs), AllKeys(program[2].flags.decs));
  EXPECT_EQ(AllKeys(program[1].flags.incs), AllKeys(program[3].flags.incs));
  EXPECT_EQ(AllKeys(program[1].flags.decs), AllKeys(program[3].flags.decs));
}

// The two lookups are tested one at a time: the first program has a unit but no place, the second
// a place but no unit.
TEST(PassSyncCode, MissingUnitOrPlacementIsAnOutOfRangeLookup) {
  Program unplaced;
  unplaced.Add(Load(1, 100), kLoad);
  EXPECT_THROW(unplaced.Sync(OneOfEach()), std::out_of_range);
  Program no_unit;
  no_unit.Add(Load(1, 100), kLoad);
  no_unit.Place(D(1), Memory::DATA_MEM, 0, 16);
  no_unit.units().clear();
  EXPECT_THROW(no_unit.Sync(OneOfEach()), std::out_of_range);
}

TEST(PassSyncCode, UnknownMemoryOfAPlacementIsRefused) {
  Program p;
  p.Add(Load(1, 100), kLoad);
  // A value outside the named memories, so the placement is found but cannot be assigned to a
  // resource.
  p.Place(D(1), static_cast<Memory>(9), 0, 16);
  try {
    p.Sync(OneOfEach());
    // Reached only if nothing was thrown. A missing place would throw std::out_of_range, which is
    // not a runtime_error, so the handler below cannot mistake one for the other.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown Memory type provided.");
  }
}

// The template follows from which units read and write each resource. A writer gets a RAW inc and
// a WAR dec towards each reader on another unit, and the reader gets the opposite pair. The weight
// loader only writes weights, so it has no WAR inc; the store reads data memory and writes
// external memory, so it has both kinds on each side.
TEST(FlagTemplate, OneUnitOfEachKindConnectsThroughTheirResources) {
  const auto flags = sync::BuildFlagTemplate(OneOfEach());
  EXPECT_EQ(AllKeys(flags.at(kLoadW).incs),
            (std::set<std::string>{"<Mem::WeightMem<0>,LOADW(0),CONV(0),RAW>",
                                   "<Mem::WeightMem<0>,LOADW(0),ACT(0),RAW>"}));
  EXPECT_EQ(AllKeys(flags.at(kLoadW).decs),
            (std::set<std::string>{"<Mem::WeightMem<0>,LOADW(0),CONV(0),WAR>",
                                   "<Mem::WeightMem<0>,LOADW(0),ACT(0),WAR>"}));
  EXPECT_EQ(AllKeys(flags.at(kStore).incs),
            (std::set<std::string>{"<Mem::DataMem<0>,STORE(0),ACT(0),WAR>",
                                   "<Mem::DataMem<0>,STORE(0),LOADT(0),WAR>",
                                   "<Mem::ExternalDataBuf<0>,STORE(0),LOADT(0),RAW>"}));
  EXPECT_EQ(AllKeys(flags.at(kStore).decs),
            (std::set<std::string>{"<Mem::DataMem<0>,STORE(0),ACT(0),RAW>",
                                   "<Mem::DataMem<0>,STORE(0),LOADT(0),RAW>",
                                   "<Mem::ExternalDataBuf<0>,STORE(0),LOADT(0),WAR>"}));
  // Only selected keys are checked here and for the act unit. The act unit both reads and writes
  // weight memory, which is why the convolution, a mere reader, has a WAR key towards it.
  const auto conv_incs = AllKeys(flags.at(kConv).incs);
  for (const char* key :
       {"<Mem::AccMem<0>,CONV(0),ACT(0),RAW>", "<Mem::DataMem<0>,CONV(0),ACT(0),WAR>",
        "<Mem::WeightMem<0>,CONV(0),ACT(0),WAR>"}) {
    EXPECT_EQ(conv_incs.count(key), 1u) << key;
  }
  const auto act_decs = AllKeys(flags.at(kAct).decs);
  for (const char* key :
       {"<Mem::AccMem<0>,ACT(0),CONV(0),RAW>", "<Mem::DataMem<0>,ACT(0),CONV(0),WAR>",
        "<Mem::WeightMem<0>,ACT(0),CONV(0),WAR>"}) {
    EXPECT_EQ(act_decs.count(key), 1u) << key;
  }
  // A template states what is possible, so all values start as false; the pass sets them per
  // instruction.
  for (const auto& [unit, unit_flags] : flags) {
    for (const auto& [key, set] : unit_flags.incs) EXPECT_FALSE(set);
    for (const auto& [key, set] : unit_flags.decs) EXPECT_FALSE(set);
  }
}

// With no weight loader the tile load unit becomes a writer of weight memory, and the store unit a
// reader of it, so both gain weight keys they lack in the test above.
TEST(FlagTemplate, WithoutWeightLoaderTileUnitsCarryTheWeights) {
  const auto flags = sync::BuildFlagTemplate(OneOfEach(0));
  EXPECT_EQ(flags.count(kLoadW), 0u);  // shares nothing with another unit
  const auto load_incs = AllKeys(flags.at(kLoad).incs);
  EXPECT_EQ(load_incs.count("<Mem::WeightMem<0>,LOADT(0),CONV(0),RAW>"), 1u);
  EXPECT_EQ(load_incs.count("<Mem::WeightMem<0>,LOADT(0),ACT(0),RAW>"), 1u);
  EXPECT_EQ(load_incs.count("<Mem::WeightMem<0>,LOADT(0),STORE(0),RAW>"), 1u);
  const auto store_decs = AllKeys(flags.at(kStore).decs);
  EXPECT_EQ(store_decs.count("<Mem::WeightMem<0>,STORE(0),ACT(0),RAW>"), 1u);
}

// Four convolution units over two act units give two per act unit, in consecutive groups: 0 and 1
// use accumulator 0, 2 and 3 use accumulator 1. Units 1 and 2 are checked because they sit on
// either side of the boundary; an alternating assignment would swap them.
TEST(FlagTemplate, ConsecutiveConvolutionUnitsShareAnActUnitsAccumulator) {
  nyra::Arch arch = OneOfEach();
  arch.convolution_unit_count = 4;
  arch.act_unit_count = 2;
  const auto flags = sync::BuildFlagTemplate(arch);
  const auto conv2 = AllKeys(flags.at(Unit{Module::CONVOLUTION, 2}).incs);
  EXPECT_EQ(conv2.count("<Mem::AccMem<1>,CONV(2),ACT(1),RAW>"), 1u);
  EXPECT_EQ(conv2.count("<Mem::AccMem<0>,CONV(2),ACT(0),RAW>"), 0u);
  const auto conv1 = AllKeys(flags.at(Unit{Module::CONVOLUTION, 1}).incs);
  EXPECT_EQ(conv1.count("<Mem::AccMem<0>,CONV(1),ACT(0),RAW>"), 1u);
}

// The mapping divides the convolution units among the act units, so it needs at least one act unit
// and at least one convolution unit for each.
TEST(FlagTemplate, UnitsThatCannotBeMappedToActUnitsAreRefused) {
  nyra::Arch arch = OneOfEach();
  arch.act_unit_count = 0;
  EXPECT_THROW(sync::BuildFlagTemplate(arch), std::invalid_argument);
  arch.act_unit_count = 2;  // one convolution unit for two act units
  EXPECT_THROW(sync::BuildFlagTemplate(arch), std::invalid_argument);
}

TEST(FlagTemplate, ReshaperPresetHasNoConvolutionUnits) {
  // The name is kept here, unlike in OneOfEach, because the preset is what excludes convolution
  // units.
  std::optional<nyra::Arch> arch = nyra::Arch::FromString("arch: \"AXOM180R0003_R\"");
  ASSERT_TRUE(arch.has_value());
  arch->convolution_unit_count = 1;
  try {
    sync::BuildFlagTemplate(*arch);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown Module value provided.");
  }
  // With the convolution counts at zero the same preset yields a template, in which the act unit
  // still waits for the weight loader.
  arch->convolution_unit_count = 0;
  arch->depthwise_conv_unit_count = 0;
  const auto flags = sync::BuildFlagTemplate(*arch);
  EXPECT_EQ(AllKeys(flags.at(Unit{Module::ACTIVATION, 0}).decs)
                .count("<Mem::WeightMem<0>,ACT(0),LOADW(0),RAW>"),
            1u);
}

// The accumulator index is the address divided by the size per act unit after rounding up to a
// power of two. With 3000 rounded to 4096, address 4095 still belongs to unit 0 and 4096 is the
// first of unit 1; dividing by 3000 would already put 4095 in unit 1. For the other memories
// checked, the address has no influence.
TEST(SyncBufType, AccumulatorAddressSelectsTheActUnit) {
  nyra::Arch arch = OneOfEach();
  arch.acc_mem_size_per_act = 3000;  // rounded up to 4096 = 2^12
  EXPECT_EQ(sync::BufType(arch, {Memory::ACC_MEM, 4095, 1}), Mem(Mem::AccMem, 0));
  EXPECT_EQ(sync::BufType(arch, {Memory::ACC_MEM, 4096, 1}), Mem(Mem::AccMem, 1));
  EXPECT_EQ(sync::BufType(arch, {Memory::DDR_MEM, 7, 1}), Mem(Mem::ExternalDataBuf));
  EXPECT_EQ(sync::BufType(arch, {Memory::CODE_MEM, 7, 1}), Mem(Mem::CodeMem));
}

// Pins the exact text the other tests compare against, including the index of the resource. A
// resource type outside the enumeration prints as Unknown instead of failing.
TEST(DepKeyText, PrintsResourceUnitsAndKind) {
  EXPECT_EQ(Text(DepKey{Mem(Mem::AccMem, 1), Unit{Module::ACTIVATION, 1},
                        Unit{Module::CONVOLUTION, 3}, DepType::WAR}),
            "<Mem::AccMem<1>,ACT(1),CONV(3),WAR>");
  EXPECT_EQ(Text(DepKey{Mem(static_cast<Mem::Type>(9)), kLoad, kStore, DepType::RAW}),
            "<Mem::Unknown<0>,LOADT(0),STORE(0),RAW>");
}

}  // namespace
