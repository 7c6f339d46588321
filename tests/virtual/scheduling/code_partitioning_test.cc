// Splitting a scheduled partition into parts, the part codes and their placeholders, the
// restriction of the whole solution and the merge back.
#include "virtual/scheduling/code_partitioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/scheduler_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/temp_dir.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/super_conv_ledger.h"

namespace nyra::compile::schedule {
namespace {

using nyra::test::TempDir;
using test_code::ABuf;
using test_code::Code;
using test_code::CodeBuilder;
using test_code::DBuf;
using test_code::WBuf;

// `count` tile loads, each stored: `count` candidates and `count` loads.
Code LoadsAndStores(int count) {
  CodeBuilder b;
  for (int k = 0; k < count; ++k) test_code::StoreOf(b, b.LoadTile(1, 1));
  return b.code;
}

// Blocks of two convolution chains whose acts are merged into one stored tile: five
// candidates and four loads per block.
Code MergedBlocks(int count) {
  CodeBuilder b;
  // One parameter weight serves the activations of all blocks, so its load has readers in every
  // part that holds an activation.
  const WBuf params = b.LoadWeight();
  for (int k = 0; k < count; ++k) {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    // The inner convolution starts the accumulator and the outer one continues it, making a chain
    // of two; a1 is a separate chain of one.
    const ABuf a0 = b.Conv(d, w, b.Conv(d, w));
    const ABuf a1 = b.Conv(d, w);
    test_code::StoreOf(b, b.Merge({b.Act(a0, params), b.Act(a1, params)}));
  }
  return b.code;
}

// A partition holding the scheduler's flattened first solution, scheduled with buffer space.
struct Split {
  explicit Split(const Code& code) : f(code), partition(f.MakePartition()) {
    partition.solution_ = f.scheduler.FlattenSolution(f.scheduler.InitialSolution());
    // The generator has to be set after the assignment to solution_, which would otherwise replace
    // it. It is shared by pointer, and later tests compare that pointer to see that parts and
    // merged solutions keep the same one.
    partition.solution_.interconnect_group_id_gen =
        std::make_shared<IdGen<InterconnectConvGroup>>();
    partition.Schedule(partition.solution_, false);
  }
  // The fixture must be declared before the partition: members are initialised in declaration
  // order, and the partition is made from f.
  test_code::SchedulerFixture f;
  Partition partition;
};

// Counts the instructions of a part that are not loads. Part sizes are measured in these, because
// loads are placed afterwards, next to their readers.
size_t Candidates(const Code& code, const std::set<instructions::InstrId>& part) {
  size_t n = 0;
  for (const auto id : part) n += instructions::IsLoad(code.instructions.at(id).first) ? 0 : 1;
  return n;
}

// Gives the printed form of an instruction, which the tests use to compare instructions and to
// recognise placeholders.
std::string Printed(const instructions::InstructionVariant& instr) {
  std::ostringstream os;
  os << instr;
  return os.str();
}

// One row: the number of load and store pairs, the number of parts asked for, and the expected
// candidates in each resulting part.
struct SizeCase {
  const char* name;
  int candidates;
  uint32_t n;
  std::vector<size_t> sizes;
};

class SplitSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(SplitSizes, FillsPartsOfTheSizeAndLoadsFollowTheirReaders) {
  const SizeCase& c = GetParam();
  Split s(LoadsAndStores(c.candidates));
  const auto parts = partitioning::ScheduleSplit(s.partition, c.n);
  const Code& code = s.partition.code_;
  // The counts must agree before the loop indexes c.sizes with a part number.
  ASSERT_EQ(parts.size(), c.sizes.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(Candidates(code, parts[i]), c.sizes[i]) << "part " << i;
    // Every store brings the load it reads; nothing is left for a rest part.
    EXPECT_EQ(parts[i].size(), 2 * c.sizes[i]) << "part " << i;
  }
}

// The request n sets a part size, not an exact count. 1000 / 3 gives 333, and the one candidate
// left over opens a fourth part. 300 / 4 would give 75, yet parts of 200 are expected, so only two
// come out. 250 / 1 stays whole.
INSTANTIATE_TEST_SUITE_P(, SplitSizes,
                         testing::Values(SizeCase{"Thousand3", 1000, 3, {333, 333, 333, 1}},
                                         SizeCase{"ThreeHundred4", 300, 4, {200, 100}},
                                         SizeCase{"One", 250, 1, {250}}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           // GoogleTest needs unique names made of letters, digits and underscores
                           // here, so new cases must follow that.
                           return std::string(info.param.name);
                         });

TEST(ScheduleSplit, RejectsZeroParts) {
  Split s(LoadsAndStores(1));
  EXPECT_THROW(partitioning::ScheduleSplit(s.partition, 0), std::invalid_argument);
}

TEST(ScheduleSplit, KeepsGroupsMergesAndInterconnectGroupsTogether) {
  Split s(MergedBlocks(120));
  const Code& code = s.partition.code_;
  // An interconnect group of a first and a last convolution, which finish far apart.
  std::vector<instructions::InstrId> convs;
  for (const auto id : code.program_order) {
    if (std::holds_alternative<instructions::Convolution>(code.instructions.at(id).first)) {
      convs.push_back(id);
    }
  }
  Solution& solution = s.partition.solution_;
  // Program order puts these two in the first and the last block, so a split by size alone would
  // separate them.
  const std::vector<instructions::InstrId> group{convs.front(), convs.back()};
  // The group must be entered in both maps under the same number: here by group id, and below from
  // each member back to the group. This happens after scheduling and before the split, which reads
  // the solution.
  solution.interconnect_groups[7] =
      InterconnectConvGroup{7, instructions::InterconnectType::SharedData, group};
  for (const auto id : group) solution.interconnect_group_of[id] = 7;

  const auto parts = partitioning::ScheduleSplit(s.partition, 2);
  // A leftover may open a further part, so the number requested is only a lower bound here.
  ASSERT_GE(parts.size(), 2u);
  std::map<instructions::InstrId, size_t> part_of;
  for (size_t i = 0; i < parts.size(); ++i) {
    // emplace fails for an id seen in an earlier part, which proves that the parts do not overlap.
    // With the size check below, every instruction is then in exactly one part.
    for (const auto id : parts[i]) EXPECT_TRUE(part_of.emplace(id, i).second) << id << " twice";
  }
  EXPECT_EQ(part_of.size(), code.program_order.size());
  EXPECT_EQ(part_of.at(convs.front()), part_of.at(convs.back()));

  SuperConvLedger ledger(code);
  const DefUseGraph def_use(code);
  for (const auto id : convs) {
    // All convolutions and activations of a group must share a part, so the inner loops go through
    // every super convolution in it and not just the one that holds id.
    for (const SuperConv* sc : ledger.SuperConvGroupOf(id)) {
      for (const auto member : sc->convs) EXPECT_EQ(part_of.at(member), part_of.at(id));
      for (const auto act : sc->acts) EXPECT_EQ(part_of.at(act), part_of.at(id));
    }
  }
  // Merges sit with the acts they read; a load sits in the first part holding a reader.
  for (const auto id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    const auto [first, last] = def_use.successors.equal_range(id);
    if (instructions::IsAct(instr)) {
      for (auto it = first; it != last; ++it) EXPECT_EQ(part_of.at(it->second), part_of.at(id));
    }
    if (!instructions::IsLoad(instr)) continue;
    // Starts at a number no part has. For the shared parameter load, with readers in several
    // parts, the loop brings it down to the first of them.
    size_t earliest = parts.size();
    for (auto it = first; it != last; ++it) earliest = std::min(earliest, part_of.at(it->second));
    EXPECT_EQ(part_of.at(id), earliest) << "load " << id;
  }
}

// D7 and W3 loaded, convolved with W4's parameters into a stored tile.
struct Boundary {
  Boundary() {
    // The counters must be set before the first load. The tile then becomes D7, the first weight
    // W3 and the parameters W4, which the printed placeholders below depend on.
    b.code.id_gen->data_counter = 7;
    b.code.id_gen->weight_counter = 3;
    d = b.LoadTile();
    w = b.LoadWeight();
    p = b.LoadWeight();
    a = b.Conv(d, w);
    test_code::StoreOf(b, b.Act(a, p));
  }
  CodeBuilder b;
  DBuf d;
  WBuf w;
  WBuf p;
  ABuf a;
};

TEST(CreatePartition, FramesThePartWithPlaceholdersForItsCutBuffers) {
  Boundary x;
  const Code& code = x.b.code;
  // The second part: everything but the loads of D7 and W3.
  partitioning::PartCode in{Code(code.id_gen), {}};
  partitioning::CreatePartition(code, {x.b.At(2), x.b.At(3), x.b.At(4), x.b.At(5)}, in);
  std::vector<std::string> lines;
  for (const auto id : in.first.program_order)
    lines.push_back(Printed(in.first.instructions.at(id).first));
  ASSERT_EQ(lines.size(), 6u);
  // DummyLoads stand in reverse order of creation. D7's gets the first fresh id and W3's the
  // second, and the later one is in front, hence the + 2 below.
  EXPECT_EQ(lines[0], "DummyLoad(dest=W0.3)");
  EXPECT_EQ(lines[1], "DummyLoad(dest=D0.7)");
  EXPECT_EQ(lines[2], Printed(code.instructions.at(x.b.At(2)).first));
  EXPECT_EQ(in.second, (std::set<buffer::XBuf>{x.d, x.w}));
  // Fresh ids in creation order: ascending buffers, D7 first.
  EXPECT_EQ(in.first.program_order.front().value, x.b.At(5).value + 2);

  // The first part: the two loads and the convolution; its accumulator leaves without a
  // placeholder.
  partitioning::PartCode out{Code(code.id_gen), {}};
  // D7 and W3 are read only inside this part, so they are not cut. The accumulator is, because the
  // activation that reads it stays outside.
  partitioning::CreatePartition(code, {x.b.At(0), x.b.At(1), x.b.At(3)}, out);
  lines.clear();
  for (const auto id : out.first.program_order)
    lines.push_back(Printed(out.first.instructions.at(id).first));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(out.second, (std::set<buffer::XBuf>{x.a}));

  // The first part of a cut after the convolution's loads: both leave by DummyStores, DATA first.
  partitioning::PartCode loads{Code(code.id_gen), {}};
  partitioning::CreatePartition(code, {x.b.At(0), x.b.At(1)}, loads);
  lines.clear();
  for (const auto id : loads.first.program_order) {
    lines.push_back(Printed(loads.first.instructions.at(id).first));
  }
  ASSERT_EQ(lines.size(), 4u);
  // DummyStores follow the real instructions and keep their creation order, D7 before W3, unlike
  // the DummyLoads at the front.
  EXPECT_EQ(lines[2], "DummyStore(source=D0.7)");
  EXPECT_EQ(lines[3], "DummyStore(source=W0.3)");
  EXPECT_TRUE(
      partitioning::isPartitionDummyInstruction(loads.first, loads.first.program_order.back()));
  EXPECT_FALSE(partitioning::isPartitionDummyInstruction(loads.first, x.b.At(0)));

  // A part that touches no other part's buffer gets nothing.
  partitioning::PartCode whole{Code(code.id_gen), {}};
  std::set<instructions::InstrId> all(code.program_order.begin(), code.program_order.end());
  partitioning::CreatePartition(code, all, whole);
  EXPECT_EQ(whole.first.program_order, code.program_order);
  EXPECT_TRUE(whole.second.empty());
}

TEST(RestrictSolution, GivesPlaceholdersUnitsAndPlacesInTheOrders) {
  Boundary x;
  Split s(x.b.code);
  const Code& code = s.partition.code_;
  partitioning::PartCode in{Code(code.id_gen), {}};
  partitioning::CreatePartition(code, {x.b.At(2), x.b.At(3), x.b.At(4), x.b.At(5)}, in);
  partitioning::PartCode loads{Code(code.id_gen), {}};
  partitioning::CreatePartition(code, {x.b.At(0), x.b.At(1)}, loads);
  Scheduler& sch = s.f.scheduler;
  // Each part is built with the scheduler's own instance ids, super convolution data and traits,
  // so an instance means the same in the part as in the whole solution and their banks can be
  // compared.
  const auto make = [&](const Code& c) {
    return Partition(c, sch.name_, s.f.arch, s.f.config, sch.instance_ids_, sch.super_conv_,
                     sch.super_conv_groups_, sch.comp_traits_);
  };
  const Solution& whole = s.partition.solution_;

  Partition part1 = make(in.first);
  // partitioning::Partition is a function that restricts a solution to a part; the unqualified
  // Partition is the class.
  const Solution r1 = partitioning::Partition(whole, part1);
  const auto w_dummy = in.first.program_order.front();
  const auto d_dummy = *std::next(in.first.program_order.begin());
  // Both placeholders go to unit 0 of LOAD_TILE, the weight one included.
  EXPECT_EQ(r1.non_conv_unit_of.at(w_dummy), (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(r1.non_conv_unit_of.at(d_dummy), (Unit{Module::LOAD_TILE, 0}));
  // DummyLoads lead the load and store order in the same sequence as in the program, so cut
  // buffers are present before the part's own loads.
  EXPECT_EQ(r1.load_store_order.front(), w_dummy);
  EXPECT_EQ(r1.load_store_order.at(1), d_dummy);
  // Placeholder loads stay out of the compute order. std::get would throw for an entry that is not
  // a single instruction, so this also relies on a flattened solution.
  for (const ScheduleId& entry : r1.compute_order) {
    EXPECT_FALSE(partitioning::isPartitionDummyInstruction(in.first,
                                                           std::get<instructions::InstrId>(entry)));
  }
  // The only convolution lies in this part, so the whole order survives; the part with just the
  // loads ends up with an empty one.
  EXPECT_EQ(r1.super_conv_order, whole.super_conv_order);
  EXPECT_EQ(r1.interconnect_group_id_gen, whole.interconnect_group_id_gen);
  EXPECT_TRUE(r1.fixed_bank_assignment.empty());
  // Banks and copies of the part's roots only: D7 and W3 are roots here through the dummies.
  for (const auto& [instance, bank] : r1.bank_of) EXPECT_EQ(whole.bank_of.at(instance), bank);
  EXPECT_TRUE(r1.duplicates.contains(x.d));
  EXPECT_TRUE(r1.duplicates.contains(x.p));

  Partition part0 = make(loads.first);
  const Solution r0 = partitioning::Partition(whole, part0);
  const auto store_d = *std::next(loads.first.program_order.begin(), 2);
  const auto store_w = loads.first.program_order.back();
  EXPECT_EQ(r0.non_conv_unit_of.at(store_d), (Unit{Module::STORE_TILE, 0}));
  EXPECT_EQ(r0.non_conv_unit_of.at(store_w), (Unit{Module::STORE_TILE, 0}));
  ASSERT_GE(r0.compute_order.size(), 2u);
  // DummyStores do enter the compute order, at its end and in program order, whereas DummyLoads
  // appear only in the load and store order.
  EXPECT_EQ(r0.compute_order.back(), ScheduleId(store_w));
  EXPECT_EQ(r0.compute_order.at(r0.compute_order.size() - 2), ScheduleId(store_d));
  EXPECT_EQ(r0.load_store_order.back(), store_w);
  EXPECT_TRUE(r0.super_conv_order.empty());
  EXPECT_FALSE(r0.duplicates.contains(x.p));
}

TEST(MergeSolutions, FirstWinsOrdersConcatenateAndGroupsUnite) {
  Solution first;
  Solution second;
  first.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  second.interconnect_group_id_gen = first.interconnect_group_id_gen;
  const instructions::InstrId a{1}, b{2}, dummy{3};
  first.super_conv_order[5] = {a};
  // Both sides use key 5 with different lists. The merge keeps the first list whole and does not
  // append the second.
  second.super_conv_order[5] = {b};
  first.non_conv_unit_of[a] = Unit{Module::ACTIVATION, 0};
  second.non_conv_unit_of[a] = Unit{Module::ACTIVATION, 1};
  second.non_conv_unit_of[dummy] = Unit{Module::STORE_TILE, 0};
  first.compute_order = {a};
  second.compute_order = {b, dummy};
  first.load_store_order = {a};
  second.load_store_order = {dummy};
  const buffer::XBuf buf = buffer::DBuf{4};
  first.buffer_interconnect_groups[buf] = {1};
  second.buffer_interconnect_groups[buf] = {2};
  second.fixed_bank_assignment = {buf};

  // The third argument names the placeholders to drop. They vanish from the units and the compute
  // order, while the load and store order is joined unfiltered and still ends with the dummy.
  const Solution m = partitioning::Merge(first, second, {dummy});
  EXPECT_EQ(m.super_conv_order.at(5), std::vector<instructions::InstrId>{a});
  EXPECT_EQ(m.non_conv_unit_of.at(a), (Unit{Module::ACTIVATION, 0}));
  EXPECT_EQ(m.non_conv_unit_of.count(dummy), 0u);
  EXPECT_EQ(m.compute_order, (std::vector<ScheduleId>{a, b}));
  EXPECT_EQ(m.load_store_order, (std::vector<instructions::InstrId>{a, dummy}));
  EXPECT_EQ(m.buffer_interconnect_groups.at(buf), (std::set<uint64_t>{1, 2}));
  // Fixed banks matter only while parts are scheduled apart, so the merge clears them even though
  // the second solution had one.
  EXPECT_TRUE(m.fixed_bank_assignment.empty());
  EXPECT_EQ(m.interconnect_group_id_gen, first.interconnect_group_id_gen);
}

TEST(CreatePartitions, ListsPartsAndMergesBackToTheCode) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // CreatePartitions writes its listing files into the current directory, so the test moves to a
  // temporary one for the call and returns before any assertion can leave the test early.
  std::filesystem::current_path(dir.path());
  Split s(MergedBlocks(120));
  Random random(s.f.arch);
  std::vector<Partition> parts =
      partitioning::CreatePartitions(s.partition, random, 2, s.partition.name_);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(parts.size(), 2u);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(parts[i].part_index_, i);
    // Both parts keep the name of the partition they came from; only part_index_ tells them apart.
    EXPECT_EQ(parts[i].name_, "g_sub_0");
    std::ifstream file(dir.File("g_sub_0_partition" + std::to_string(i) + ".code"));
    ASSERT_TRUE(file) << i;
    size_t lines = 0;
    for (std::string line; std::getline(file, line); ++lines) {
      const auto bar = line.find(" | ");
      ASSERT_NE(bar, std::string::npos) << line;
      // Skips the three characters of the separator. What follows starts with the part number in
      // brackets, except for placeholders, which print without it.
      const std::string text = line.substr(bar + 3);
      if (text.rfind("Dummy", 0) == 0) continue;
      EXPECT_EQ(text.rfind("[" + std::to_string(i) + " ", 0), 0u) << line;
    }
    // There is one line per instruction, placeholders included.
    EXPECT_EQ(lines, parts[i].code_.program_order.size());
    // Cut buffers keep their banks; the part's own batch indices are unchanged.
    EXPECT_FALSE(parts[i].solution_.fixed_bank_assignment.empty());
  }

  // Builds the expected result by hand: the orders of the parts one after another, without their
  // placeholders.
  std::vector<ScheduleId> compute_order;
  std::vector<instructions::InstrId> program;
  for (const Partition& part : parts) {
    for (const auto id : part.code_.program_order) {
      if (!partitioning::isPartitionDummyInstruction(part.code_, id)) program.push_back(id);
    }
    for (const ScheduleId& entry : part.solution_.compute_order) {
      if (!partitioning::isPartitionDummyInstruction(part.code_,
                                                     std::get<instructions::InstrId>(entry))) {
        compute_order.push_back(entry);
      }
    }
  }
  const Partition merged = partitioning::Merge(parts);
  EXPECT_FALSE(merged.part_index_.has_value());
  EXPECT_EQ(std::vector<instructions::InstrId>(merged.code_.program_order.begin(),
                                               merged.code_.program_order.end()),
            program);
  EXPECT_EQ(merged.code_.program_order.size(), s.partition.code_.program_order.size());
  // The merged program order follows the parts and may differ from the original, so instructions
  // are matched by id and compared by their text.
  for (const auto id : merged.code_.program_order) {
    EXPECT_EQ(Printed(merged.code_.instructions.at(id).first),
              Printed(s.partition.code_.instructions.at(id).first));
  }
  EXPECT_EQ(merged.solution_.compute_order, compute_order);
  EXPECT_TRUE(merged.solution_.fixed_bank_assignment.empty());
  // Splitting and merging without rescheduling in between must give back the same convolution
  // order, banks and duplicates.
  EXPECT_EQ(merged.solution_.super_conv_order, s.partition.solution_.super_conv_order);
  EXPECT_EQ(merged.solution_.bank_of, s.partition.solution_.bank_of);
  EXPECT_EQ(merged.solution_.duplicates, s.partition.solution_.duplicates);
}

}  // namespace
}  // namespace nyra::compile::schedule
