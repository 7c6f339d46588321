// The memory repairs after the transformer decomposition: one load for a float input read
// through Casts that want different memories, copies for operands in the wrong memory, and the
// pre-norm transformer block through the bf16 IP pass list.
#include "virtual/bf16/decomposed_memory_fix.h"

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile/compile_steps.h"
#include "config/arch.h"
#include "ir/relations.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "support/host_transformer.h"
#include "support/log_capture.h"
#include "virtual/bf16/act_internal_builders.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

using ir::ActInternalResidualOp;
using test::Bytes;
using test::Find;
using test::FloatGraph;
using test::FT;
using test::Ids;
using ::testing::ElementsAre;

constexpr ir::DataType kF32 = ir::DataType::Float32;
constexpr ir::DataType kBf16 = ir::DataType::BrainFloat16;

AllocationConflicts ConflictsOf(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  return GetAllocationConflicts(ComputeMemoryAllocations(rel), rel);
}

// The memories the Casts of each Float32 graph input want, by input id.
std::map<std::string, std::set<DestMem>> CastMemories(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  std::map<std::string, std::set<DestMem>> memories;
  for (const auto& [id, node] : rel.ops) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr || var->output.type != kF32) continue;
    for (const std::string& reader : rel.consumers.at(id)) memories[id].insert(mem.at(reader));
  }
  return memories;
}

// x, float32, read through two Casts: "xm" feeds a MatMul (data memory), "xr" is the input of a
// residual add (weight memory). `matmul_cast_first` puts "xm" first in the graph.
FloatGraph TwoCastInput(bool matmul_cast_first) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kF32);
  ir::Tensor xm, xr;
  if (matmul_cast_first) {
    xm = g.Cast("xm", x, kBf16);
    xr = g.Cast("xr", x, kBf16);
  } else {
    xr = g.Cast("xr", x, kBf16);
    xm = g.Cast("xm", x, kBf16);
  }
  const ir::Tensor w = g.Const("w", {8, 8}, ir::layout::HW, {}, kBf16);
  const ir::Tensor m = g.Add(ir::MatMul{xm, w, FT("m", {1, 8, 8}, ir::layout::NHW)});
  const ir::Tensor c = g.Add(act_internal::Act(m, FT("c", {1, 8, 8}, ir::layout::NHW, kBf16)));
  g.Output({g.Add(act_internal::ActWithResidual(xr, c, ActInternalResidualOp::ResidualAdd,
                                                FT("r", {1, 8, 8}, ir::layout::NHW, kBf16)))});
  return g;
}

struct SingleLoadCase {
  const char* name;
  bool matmul_cast_first;
  const char* kept;    // the Cast that stays and loads x
  const char* copied;  // the Cast that becomes a copy of the kept one
  bool copy_reads_data_memory;
};

void PrintTo(const SingleLoadCase& c, std::ostream* os) { *os << c.name; }

class SingleLoad : public ::testing::TestWithParam<SingleLoadCase> {};

TEST_P(SingleLoad, CastsOfAFloatInputThatDisagreeBecomeCopiesOfTheFirst) {
  const SingleLoadCase& c = GetParam();
  const FloatGraph g = TwoCastInput(c.matmul_cast_first);
  ASSERT_EQ(CastMemories(g.graph).at("x").size(), 2u);
  const ir::InternalGraph out = ResolveDecomposedMemoryConflicts(g.graph);
  // Same nodes in the same order; only the second Cast changed kind.
  EXPECT_EQ(Ids(out), Ids(g.graph));
  ASSERT_NE(Find<ir::Cast>(out, c.kept), nullptr);
  EXPECT_EQ(Find<ir::Cast>(out, c.copied), nullptr);
  const auto* copy = Find<ir::ActInternal>(out, c.copied);
  ASSERT_NE(copy, nullptr);
  ir::ActInternal expected = act_internal::Act(Find<ir::Cast>(g.graph, c.kept)->output,
                                               Find<ir::Cast>(g.graph, c.copied)->output);
  expected.spare_flag = c.copy_reads_data_memory;
  EXPECT_EQ(Bytes(*copy), Bytes(expected));
  EXPECT_EQ(CastMemories(out).at("x").size(), 1u);
  EXPECT_TRUE(ConflictsOf(out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SingleLoad,
    ::testing::Values(SingleLoadCase{"MatMulCastFirst", true, "xm", "xr", true},
                      SingleLoadCase{"ResidualCastFirst", false, "xr", "xm", false}),
    [](const auto& info) { return std::string(info.param.name); });

// r (bf16, data memory for the MatMul that reads it first) is also the input of a residual add,
// which reads its input from weight memory: the state of the second sum of a pre-norm block
// once the LayerNorm after the first one is decomposed.
TEST(DecomposedMemoryConflicts, CopyStandsJustBeforeItsConsumerNumberedPastTakenIds) {
  FloatGraph g;
  const ir::Tensor r = g.Var("r", {1, 8, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("w", {8, 8}, ir::layout::HW, {}, kBf16);
  // A node already holds the first number's id: the copy takes the next one.
  const ir::Tensor f = g.Var("r_6_mem_fix", {1, 8, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor m = g.Add(ir::MatMul{r, w, FT("m", {1, 8, 8}, ir::layout::NHW)});
  g.Output({m, g.Add(act_internal::ActWithResidual(r, f, ActInternalResidualOp::ResidualAdd,
                                                   FT("y", {1, 8, 8}, ir::layout::NHW, kBf16)))});
  const AllocationConflicts before = ConflictsOf(g.graph);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_THAT(before.at("y"), ElementsAre("r"));

  test::LogCapture log;
  const ir::InternalGraph out = ResolveDecomposedMemoryConflicts(g.graph);
  EXPECT_THAT(log.messages,
              ElementsAre("We have 1 conflicts to resolve after the transformer decomposition"));
  EXPECT_THAT(Ids(out), ElementsAre("r", "w", "r_6_mem_fix", "m", "r_7_mem_fix", "y",
                                    std::string(kGraphOutputsId)));
  ir::ActInternal expected = act_internal::Act(r, ir::Tensor{r.type, r.shape, "r_7_mem_fix"});
  expected.spare_flag = true;  // r is read from data memory
  EXPECT_EQ(Bytes(*Find<ir::ActInternal>(out, "r_7_mem_fix")), Bytes(expected));
  EXPECT_EQ(Find<ir::ActInternal>(out, "y")->input.id, "r_7_mem_fix");
  EXPECT_EQ(Find<ir::ActInternal>(out, "y")->residual.id, "r_6_mem_fix");
  EXPECT_EQ(Bytes(*Find<ir::MatMul>(out, "m")), Bytes(*Find<ir::MatMul>(g.graph, "m")));
  EXPECT_TRUE(ConflictsOf(out).empty());
}

// n, a LayerNorm's last activation, is both the input of a residual add (weight memory) and a
// graph output through its float32 Cast (data memory): the Cast reads a data-memory copy.
TEST(DecomposedMemoryConflicts, CastOfAWeightMemoryTensorReadsACopy) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kBf16);
  ir::ActInternal norm = act_internal::Act(x, FT("n", {1, 8, 8}, ir::layout::NHW, kBf16));
  norm.spare_flag = true;  // reads the graph input from data memory
  const ir::Tensor n = g.Add(norm);
  const ir::Tensor sum = g.Add(act_internal::ActWithResidual(
      n, x, ActInternalResidualOp::ResidualAdd, FT("sum", {1, 8, 8}, ir::layout::NHW, kBf16)));
  g.Output({sum, g.Cast("n_fp32", n, kF32)});
  EXPECT_THAT(ConflictsOf(g.graph).at("n_fp32"), ElementsAre("n"));

  const ir::InternalGraph out = ResolveDecomposedMemoryConflicts(g.graph);
  EXPECT_THAT(Ids(out),
              ElementsAre("x", "n", "sum", "n_5_mem_fix", "n_fp32", std::string(kGraphOutputsId)));
  ir::ActInternal expected = act_internal::Act(n, ir::Tensor{n.type, n.shape, "n_5_mem_fix"});
  expected.spare_flag = false;  // n is read from weight memory
  EXPECT_EQ(Bytes(*Find<ir::ActInternal>(out, "n_5_mem_fix")), Bytes(expected));
  EXPECT_EQ(Find<ir::Cast>(out, "n_fp32")->input.id, "n_5_mem_fix");
  const Relations rel(out);
  const MemoryAllocations mem = ComputeMemoryAllocations(rel);
  EXPECT_EQ(mem.at("n"), DestMem::W_MEM);
  EXPECT_EQ(mem.at("n_5_mem_fix"), DestMem::D_MEM);
  EXPECT_TRUE(GetAllocationConflicts(mem, rel).empty());
}

TEST(DecomposedMemoryConflicts, GraphNeedingNoRepairComesBackUnchanged) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 8}, ir::layout::NHW, kF32);
  const ir::Tensor w = g.Const("w", {8, 8}, ir::layout::HW, {}, kBf16);
  const ir::Tensor v = g.Const("v", {8, 8}, ir::layout::HW, {}, kBf16);
  const ir::Tensor a =
      g.Add(ir::MatMul{g.Cast("xa", x, kBf16), w, FT("a", {1, 8, 8}, ir::layout::NHW)});
  const ir::Tensor b =
      g.Add(ir::MatMul{g.Cast("xb", x, kBf16), v, FT("b", {1, 8, 8}, ir::layout::NHW)});
  g.Output({a, b});
  g.graph.name_counter = 17;
  test::LogCapture log;
  EXPECT_EQ(Bytes(ResolveDecomposedMemoryConflicts(g.graph)), Bytes(g.graph));
  EXPECT_TRUE(log.messages.empty());
}

ir::InternalModule HostInternal(bool residual_first) {
  return passTransformToInternalIr(
      test::HostTransformerBlockModule("block", 1, 16, 64, 2, residual_first));
}

// Through the whole IP pass list: the pre-norm block leaves the merge and the decomposition with
// its input x wanted in two memories and the second sum reading its LayerNorm's input from the
// wrong one; the list ends with neither. The block written branch first needs no repair.
TEST(DecomposedMemoryConflicts, IpPassListRepairsThePreNormBlockOnly) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  const InputOrderMap order{{"block", {"x"}}};

  const ir::InternalModule pre_norm = HostInternal(true);
  const ir::InternalGraph merged =
      RunNyraPassesForIntBF16(RunNyraPassesForBf16Cast(pre_norm), order).functions.at("block");
  EXPECT_EQ(CastMemories(merged).at("x").size(), 2u);
  EXPECT_THAT(ConflictsOf(merged).at("y"), ElementsAre("r1"));
  const ir::InternalGraph repaired =
      RunNyraPassesForIpBF16(pre_norm, arch, "block", order).functions.at("block");
  EXPECT_EQ(CastMemories(repaired).at("x").size(), 1u);
  EXPECT_TRUE(ConflictsOf(repaired).empty());
  EXPECT_EQ(repaired.GetInputs(), std::vector<std::string>{"x"});

  const ir::InternalModule branch_first = HostInternal(false);
  const ir::InternalModule expected = PassBlockLayoutPaddingBf16(
      RunNyraPassesForIntBF16(RunNyraPassesForBf16Cast(branch_first), order), arch);
  EXPECT_EQ(Bytes(RunNyraPassesForIpBF16(branch_first, arch, "block", order)), Bytes(expected));
}

// A LayerNorm read twice by one sum (and again by a later sum or linear): the merge reads it
// through copies before the LayerNorm is decomposed, when the LayerNorm's output has no placement
// of its own. Nothing is logged as a conflict then, and the graph that leaves the pass list
// holds none.
struct DoubledNormCase {
  const char* name;
  bool attention;  // the doubled sum feeds an attention of 8 heads, added back to the LayerNorm
};

void PrintTo(const DoubledNormCase& c, std::ostream* os) { *os << c.name; }

class DoubledLayerNorm : public ::testing::TestWithParam<DoubledNormCase> {};

TEST_P(DoubledLayerNorm, IsReadThroughCopiesWithoutAConflictLeft) {
  test::HostTransformerNet net(31);
  const ir::Tensor x = net.Input("x", {1, 16, 64});
  const ir::Tensor ln = net.LayerNorm("ln", x);
  const ir::Tensor doubled = net.Add("twice", ln, ln);
  const ir::Tensor branch = GetParam().attention ? net.Attention("att", doubled, 8, false)
                                                 : net.Linear("lin", doubled, 64);
  const ir::InternalModule mod =
      passTransformToInternalIr(net.Module("block", {net.Add("y", ln, branch)}));
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  const InputOrderMap order{{"block", {"x"}}};

  test::LogCapture log;
  const ir::InternalGraph out =
      RunNyraPassesForIpBF16(mod, arch, "block", order).functions.at("block");
  for (const std::string& message : log.messages) {
    EXPECT_EQ(message.find("memory allocation conflicts"), std::string::npos) << message;
  }
  EXPECT_NE(Find<ir::ActInternal>(out, "twice"), nullptr);
  EXPECT_TRUE(ConflictsOf(out).empty());
}

INSTANTIATE_TEST_SUITE_P(Readers, DoubledLayerNorm,
                         ::testing::Values(DoubledNormCase{"Linear", false},
                                           DoubledNormCase{"Attention", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile
