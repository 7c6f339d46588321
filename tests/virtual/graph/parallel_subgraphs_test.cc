// The merge of independent subgraphs: levels of the data flow between subgraphs, interleaved
// streams and merged I/O areas.
#include "virtual/graph/parallel_subgraphs.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ir_builders.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile {
namespace {

using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::InstructionVariant;
using test::T;

// A subgraph reading `inputs` and producing `outputs`.
ir::InternalGraph Sub(const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs) {
  // Each output is a ReLU of `inputs.front()`, so `inputs` must not be empty once an output is
  // listed. Further inputs appear only as Vars, and that alone makes the subgraph depend on their
  // producers: the cycle test below closes its loop through such a second input.
  ir::InternalGraph graph;
  for (const std::string& id : inputs) graph.operators.emplace_back(ir::Var{T(id)});
  std::vector<ir::Tensor> listed;
  for (const std::string& id : outputs) {
    graph.operators.emplace_back(ir::ReLU{T(inputs.front()), T(id)});
    listed.push_back(T(id));
  }
  graph.operators.emplace_back(ir::OutputNode{listed});
  return graph;
}

// An empty subgraph: `id` handed straight to the outputs.
ir::InternalGraph Pass(const std::string& id) {
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{T(id)});
  graph.operators.emplace_back(ir::OutputNode{{T(id)}});
  return graph;
}

// A stream of `count` loads numbered from `index` * 2^32 + 1, each with h = its id's low half.
CodeEmitter<InstructionVariant> Stream(int64_t index, int32_t count) {
  // The upper half of an id carries the subgraph number, which Levels reads back. For index 1 and
  // count 2 the ids are 4294967297 and 4294967298, with h = 1 and 2.
  CodeEmitter<InstructionVariant> code(index << 32);
  for (int32_t i = 1; i <= count; ++i) {
    instructions::LoadTile load;
    load.id = InstrId((index << 32) + i);
    load.h = i;
    code.insertAt(load, code.program_order.end());
  }
  return code;
}

// Holds the arguments of one merge as members, so that a test can alter the areas or streams
// before Run and inspect the streams after it. Run empties the streams' instructions, so use each
// Merge for one run.
struct Merge {
  std::vector<ir::InternalGraph> subgraphs;
  std::vector<CodeEmitter<InstructionVariant>> codes;
  IoAreaAllocation io;

  // `sizes` is indexed by the number of the non-empty subgraph, not by list position. Left empty,
  // it gives every stream one load; if it is too short, `at` throws.
  explicit Merge(std::vector<ir::InternalGraph> subs, std::vector<int32_t> sizes = {})
      : subgraphs(std::move(subs)) {
    int64_t k = 0;
    for (const ir::InternalGraph& g : subgraphs) {
      // An empty subgraph gets no stream and no area and does not advance k. In {a, Pass, b} the
      // third entry therefore owns codes[1] and areas[1].
      if (IsEmptySubgraph(g)) continue;
      codes.push_back(Stream(k, sizes.empty() ? 1 : sizes.at(static_cast<size_t>(k))));
      io.areas.emplace_back();
      ++k;
    }
  }

  std::vector<MergedSubgraph> Run() {
    std::map<int, std::pair<int, int>> ranges;
    const Arch arch = Arch::FromString("arch: AXOK145T0001").value();
    return PassMergeParallelSubgraphs(subgraphs, codes, io, ranges, arch, CCfg());
  }
};

// The subgraph indices of each level, read back from the id high halves.
std::vector<std::vector<int64_t>> Levels(const std::vector<MergedSubgraph>& merged) {
  // One entry per instruction, so a subgraph's number appears once in its level only while its
  // stream holds a single load.
  std::vector<std::vector<int64_t>> levels;
  for (const MergedSubgraph& m : merged) {
    std::vector<int64_t>& level = levels.emplace_back();
    for (const InstrId id : m.code.program_order) level.push_back(id.value >> 32);
  }
  return levels;
}

using Levels_ = std::vector<std::vector<int64_t>>;

// A subgraph sits one level below the deepest subgraph it reads from. In ChainWithShortcut, c
// reads a (level 0) and b (level 1), so it lands on level 2 although it also reads a directly.
TEST(PassMergeParallelSubgraphs, LevelsAreLongestChains) {
  struct Case {
    const char* name;
    std::vector<ir::InternalGraph> subgraphs;
    Levels_ levels;
  };
  const Case cases[] = {
      {"Chain", {Sub({"in"}, {"a"}), Sub({"a"}, {"b"}), Sub({"b"}, {"c"})}, {{0}, {1}, {2}}},
      {"TwoIntoOne",
       {Sub({"in"}, {"a"}), Sub({"in"}, {"b"}), Sub({"a", "b"}, {"c"})},
       {{0, 1}, {2}}},
      {"ChainWithShortcut",
       {Sub({"in"}, {"a"}), Sub({"a"}, {"b"}), Sub({"a", "b"}, {"c"})},
       {{0}, {1}, {2}}},
      {"EmptySubgraphsAreNotNumbered",
       {Sub({"in"}, {"a"}), Pass("a"), Sub({"a"}, {"b"})},
       {{0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge merge(c.subgraphs);
    EXPECT_EQ(Levels(merge.Run()), c.levels);
  }
}

// No stream exists here, and the result is an empty list, not one level without code.
TEST(PassMergeParallelSubgraphs, OnlyEmptySubgraphsGiveNothing) {
  Merge empty({Pass("x"), Pass("y")});
  EXPECT_TRUE(empty.Run().empty());
}

TEST(PassMergeParallelSubgraphs, StreamsAlternateOnTheFirstMembersIds) {
  Merge merge({Sub({"in"}, {"a"}), Sub({"in"}, {"b"})}, {3, 1});
  const std::vector<MergedSubgraph> merged = merge.Run();
  ASSERT_EQ(merged.size(), 1u);
  // The streams take turns: first load of stream 0, first load of stream 1, and then, with stream
  // 1 used up, loads 2 and 3 of stream 0.
  const std::vector<int64_t> expected = {(0LL << 32) + 1, (1LL << 32) + 1, 2, 3};
  std::vector<int64_t> order;
  for (const InstrId id : merged[0].code.program_order) {
    order.push_back(id.value);
    EXPECT_EQ(instructions::GetId(merged[0].code.instructions.at(id).first), id);
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(merged[0].code.id_gen, merge.codes[0].id_gen);
  // The streams' instructions live on in the merge only.
  for (const auto& code : merge.codes) EXPECT_TRUE(code.instructions.empty());
}

TEST(PassMergeParallelSubgraphs, FirstOffsetWinsAndAreasConcatenate) {
  // Both areas place "in", at 0 and at 64, and the earlier area's 0 is kept. "c" is known to the
  // second area only and survives. The output offsets also show up in the merged `offset`, and the
  // input lists add up to 1 + 2 = 3.
  Merge merge({Sub({"in"}, {"a"}), Sub({"in"}, {"b"})});
  merge.io.areas[0].offset = {{"in", 0}};
  merge.io.areas[0].output_offset = {{"a", 100}};
  merge.io.areas[0].inputs.resize(1);
  merge.io.areas[1].offset = {{"in", 64}, {"c", 5}};
  merge.io.areas[1].output_offset = {{"b", 200}};
  merge.io.areas[1].inputs.resize(2);
  merge.io.areas[1].outputs.resize(1);
  // Taken by value, because the vector returned by Run is gone at the end of this statement.
  const SubGraphIoArea area = merge.Run().at(0).io_area;
  EXPECT_EQ(area.offset,
            (std::map<std::string, int32_t>{{"in", 0}, {"c", 5}, {"a", 100}, {"b", 200}}));
  EXPECT_EQ(area.output_offset, (std::map<std::string, int32_t>{{"a", 100}, {"b", 200}}));
  EXPECT_EQ(area.inputs.size(), 3u);
  EXPECT_EQ(area.outputs.size(), 1u);
}

TEST(PassMergeParallelSubgraphs, MissingStreamOrCycleThrows) {
  Merge missing({Sub({"in"}, {"a"}), Sub({"a"}, {"b"})});
  // Leaves two non-empty subgraphs with one stream between them.
  missing.codes.pop_back();
  EXPECT_THROW(missing.Run(), std::out_of_range);
  // b needs c and c needs b, so neither can be given a level.
  Merge cycle({Sub({"in"}, {"a"}), Sub({"a", "c"}, {"b"}), Sub({"b"}, {"c"})});
  EXPECT_THROW(cycle.Run(), std::logic_error);
}

// Forty diamonds in a row: every subgraph is ordered once, not once per path.
TEST(PassMergeParallelSubgraphs, ChainOfDiamondsMergesPromptly) {
  std::vector<ir::InternalGraph> subs;
  std::string top = "in";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    subs.push_back(Sub({top}, {"l" + n}));
    subs.push_back(Sub({top}, {"r" + n}));
    subs.push_back(Sub({"l" + n, "r" + n}, {"j" + n}));
    top = "j" + n;
  }
  Merge merge(subs);
  const std::vector<MergedSubgraph> merged = merge.Run();
  // Each diamond fills two levels, one for its l and r and one for its join, so 40 diamonds give
  // 80. Level 78 holds the last pair and level 79 the last join. The number of paths doubles with
  // each diamond, up to 2^40.
  ASSERT_EQ(merged.size(), 80u);
  EXPECT_EQ(merged[78].code.program_order.size(), 2u);
  EXPECT_EQ(merged[79].code.program_order.size(), 1u);
}

}  // namespace
}  // namespace nyra::compile
