// The subgraph compiler: the validity rules, the overlap measures, the transfer count and the
// compile call with its id base and I/O area.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/check_failure.h"
#include "support/fused_int8_graph.h"
#include "virtual/compile/compile.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/instruction_queries.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {
namespace {

using nyra::test::FusedInt8GraphBuilder;

// Sets two fields over the parsed arch, so expected values below can count on 16 channels whatever
// the arch string yields.
Arch Arch16() {
  Arch arch = Arch::FromString("arch: AXOK145T0001").value();
  arch.channels = 16;
  arch.a_width = 8;
  return arch;
}

// `graph` and `params` are handed on as pointers, so the caller keeps both alive as long as the
// compiler is used. They may stay null for tests that only validate or measure; the tests that
// call CompileSubgraph pass both.
SubgraphCompiler MakeCompiler(const ir::InternalGraph& whole, const ir::Graph* graph = nullptr,
                              const NodeParameterMap* params = nullptr, CCfg ccfg = CCfg()) {
  return SubgraphCompiler{Arch16(), std::move(ccfg), graph, Relations(whole), params};
}

// A graph of the given nodes, in order.
template <typename G, typename... Nodes>
G Of(const Nodes&... nodes) {
  // The type G cannot be deduced and has to be named by the caller. The fold over the comma
  // operator appends the nodes from left to right.
  G graph;
  (graph.operators.emplace_back(nodes), ...);
  return graph;
}

using Rule = bool (*)(const Relations&);
using Build = std::function<void(FusedInt8GraphBuilder&)>;

// One row of the table: a rule, a function that fills an empty builder with the graph to judge,
// and the expected verdict. The graph is built when the test runs, not when the table is
// initialised.
struct RuleCase {
  const char* name;
  Rule rule;
  Build build;
  bool valid;
};

// The names become test name suffixes, so they must be unique and made of letters, digits and
// underscores. Rows mostly come in pairs that differ in the one detail the rule looks at.
const RuleCase kRuleCases[] = {
    {"WidthHeightOneConsumer", &AllVarConsumersHaveSameOutputWidthHeight,
     [](FusedInt8GraphBuilder& b) { b.Output({b.Conv("a", b.Input("x", 16, 56, 56), 16, 3, 2)}); },
     true},
    {"WidthHeightSameExtents", &AllVarConsumersHaveSameOutputWidthHeight,
     [](FusedInt8GraphBuilder& b) {
       // a and b differ in channels, 16 against 32, but not in width and height, and only the
       // latter count.
       const ir::Tensor x = b.Input("x", 16, 56, 56);
       b.Output({b.Conv("a", x, 16, 3), b.Conv("b", x, 32, 3)});
     },
     true},
    {"WidthHeightDifferentExtents", &AllVarConsumersHaveSameOutputWidthHeight,
     [](FusedInt8GraphBuilder& b) {
       // The trailing 2 is the only difference between the two convolutions, and it is enough to
       // make their output extents differ.
       const ir::Tensor x = b.Input("x", 16, 56, 56);
       b.Output({b.Conv("a", x, 16, 3), b.Conv("b", x, 16, 3, 2)});
     },
     false},
    {"WidthHeightVarIntoOutput", &AllVarConsumersHaveSameOutputWidthHeight,
     [](FusedInt8GraphBuilder& b) {
       // The OutputNode reads x next to the convolution, and that direct read fails the rule.
       const ir::Tensor x = b.Input("x", 16, 56, 56);
       b.Output({b.Conv("a", x, 16, 3), x});
     },
     false},
    {"CommonVarTwoBranches", &ValidateConcatWithCommonVar,
     [](FusedInt8GraphBuilder& b) {
       // x reaches the concatenation through two of its parts, a and b.
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       b.Output({b.Concat("c", {b.Conv("a", x, 16, 3), b.Conv("b", x, 16, 3)})});
     },
     false},
    {"CommonVarListedTwice", &ValidateConcatWithCommonVar,
     [](FusedInt8GraphBuilder& b) {
       // No operator lies between x and the concatenation, yet listing it twice counts as reaching
       // it through two parts.
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       b.Output({b.Concat("c", {x, x})});
     },
     false},
    {"CommonVarOneConsumerEach", &ValidateConcatWithCommonVar,
     [](FusedInt8GraphBuilder& b) {
       // Two parts again, but each comes from its own Var.
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       const ir::Tensor y = b.Input("y", 16, 8, 8);
       b.Output({b.Concat("c", {b.Conv("a", x, 16, 3), y})});
     },
     true},
    // concat(conv(r), r): r's tile covers the convolution's window, wider than the concat's.
    {"CommonProducerOwnInput", &ValidateConcatWithCommonProducer,
     [](FusedInt8GraphBuilder& b) {
       const ir::Tensor r = b.Conv("r", b.Input("x", 16, 8, 8), 16, 3);
       b.Output({b.Concat("c", {b.Conv("a", r, 16, 3), r})});
     },
     false},
    {"CommonProducerTwoBranches", &ValidateConcatWithCommonProducer,
     [](FusedInt8GraphBuilder& b) {
       // Here r is made inside the subgraph, and both parts are convolutions of it. Their kernels
       // of 3 and 1 need different windows of r for the same output tile.
       const ir::Tensor r = b.Conv("r", b.Input("x", 16, 8, 8), 16, 3);
       b.Output({b.Concat("c", {b.Conv("a", r, 16, 3), b.Conv("b", r, 16, 1)})});
     },
     false},
    // A shared producer reaching one part only, and a Var (the rule above) are left alone.
    {"CommonProducerOnePart", &ValidateConcatWithCommonProducer,
     [](FusedInt8GraphBuilder& b) {
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       const ir::Tensor r = b.Conv("r", x, 16, 3);
       b.Output({b.Concat("c", {b.Conv("a", r, 16, 3), x}), b.Conv("b", r, 16, 1)});
     },
     true},
    {"CommonProducerVar", &ValidateConcatWithCommonProducer,
     [](FusedInt8GraphBuilder& b) {
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       b.Output({b.Concat("c", {b.Conv("a", x, 16, 3), x})});
     },
     true},
    {"CatOutputsTwoFromOneConcat", &ValidateSubgraphMultipleCatOutputs,
     [](FusedInt8GraphBuilder& b) {
       // p and q are both outputs of the subgraph and both come from the one concatenation c.
       const ir::Tensor c = b.Concat("c", {b.Input("x", 16, 8, 8), b.Input("y", 16, 8, 8)});
       b.Output({b.Conv("p", c, 16, 3), b.Conv("q", c, 16, 3)});
     },
     false},
    {"CatOutputsSingleOutput", &ValidateSubgraphMultipleCatOutputs,
     [](FusedInt8GraphBuilder& b) {
       // The same p and q as in the row above, but joined by d, so only one tensor leaves the
       // subgraph.
       const ir::Tensor c = b.Concat("c", {b.Input("x", 16, 8, 8), b.Input("y", 16, 8, 8)});
       b.Output({b.Concat("d", {b.Conv("p", c, 16, 3), b.Conv("q", c, 16, 3)})});
     },
     true},
    {"ActResThroughPoolIntoConcat", &ValidateSubgraphActResIntoConcat,
     [](FusedInt8GraphBuilder& b) {
       // The residual does not feed the concatenation directly: the rule has to follow it through
       // the pool p.
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       const ir::Tensor r = b.Residual("r", b.Conv("a", x, 16, 3), x);
       b.Output({b.Concat("c", {b.MaxPool("p", r, 1, 1, 0), x})});
     },
     false},
    // The bf16 residual addition is held to the same rule as the integer one.
    {"Bf16ActResIntoConcat", &ValidateSubgraphActResIntoConcat,
     [](FusedInt8GraphBuilder& b) {
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       ir::ActResidualBf16 act;
       act.input0 = b.Conv("a", x, 16, 3);
       act.input1 = x;
       act.output =
           FusedInt8GraphBuilder::Activation("r", ir::DataType::BrainFloat16, {1, 16, 8, 8});
       const ir::Tensor r = b.Push(act);
       b.Output({b.Concat("c", {b.MaxPool("p", r, 1, 1, 0), r})});
     },
     false},
    {"ActResIntoOutput", &ValidateSubgraphActResIntoConcat,
     [](FusedInt8GraphBuilder& b) {
       // A residual with no concatenation behind it is fine, even as the subgraph's output.
       const ir::Tensor x = b.Input("x", 16, 8, 8);
       b.Output({b.Residual("r", b.Conv("a", x, 16, 3), x)});
     },
     true},
    {"SharedDominatedConcatReachesOther", &ValidateConcatWithSharedDominatedInput,
     [](FusedInt8GraphBuilder& b) {
       // a feeds both c1 and c2, and c1 itself reaches c2 through m. It takes the two
       // concatenations, one upstream of the other, to fail the rule.
       const ir::Tensor a = b.Act("a", b.Conv("k", b.Input("x", 16, 8, 8), 16, 3));
       const ir::Tensor c1 = b.Concat("c1", {a, b.Input("y", 16, 8, 8)});
       b.Output({b.Concat("c2", {b.Conv("m", c1, 16, 1), a})});
     },
     false},
    {"SharedDominatedOneConcat", &ValidateConcatWithSharedDominatedInput,
     [](FusedInt8GraphBuilder& b) {
       // a is shared here too, by c1 and by the convolution m, but there is no second
       // concatenation for c1 to reach.
       const ir::Tensor a = b.Act("a", b.Conv("k", b.Input("x", 16, 8, 8), 16, 3));
       b.Output({b.Concat("c1", {a, b.Conv("m", a, 16, 1)})});
     },
     true},
};

class ValidationRule : public testing::TestWithParam<RuleCase> {};

// The row's graph is completed first and its Relations are taken afterwards, so the rule sees
// every node the row added.
TEST_P(ValidationRule, PassesOrFails) {
  FusedInt8GraphBuilder b;
  GetParam().build(b);
  EXPECT_EQ(GetParam().rule(Relations(b.graph())), GetParam().valid);
}

// The generator puts the row's name into the test name, so a failure reads like
// Rules/ValidationRule.PassesOrFails/CommonVarTwoBranches.
INSTANTIATE_TEST_SUITE_P(Rules, ValidationRule, testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal ids count as a path before any lookup, so even an id absent from the graph reaches itself.
// Otherwise the search follows the data flow one way: x reaches the OutputNode, listed as
// "GraphOutputs", and not the reverse.
TEST(HasPath, SameIdWithoutLookingAtTheRelations) {
  FusedInt8GraphBuilder b;
  b.Output({b.Input("x", 16, 8, 8)});
  const Relations relations(b.graph());
  EXPECT_TRUE(HasPath(relations, "nowhere", "nowhere"));
  EXPECT_TRUE(HasPath(relations, "x", "GraphOutputs"));
  EXPECT_FALSE(HasPath(relations, "GraphOutputs", "x"));
}

// Forty diamonds in a row: every node is expanded once, not once per path.
TEST(HasPath, ChainOfDiamondsIsPrompt) {
  FusedInt8GraphBuilder b;
  ir::Tensor top = b.Input("x", 16, 4, 4);
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // Joined by an addition: a concatenation would double the channels forty times.
    top = b.Residual("j" + n, b.MaxPool("l" + n, top, 1, 1, 0), b.MaxPool("r" + n, top, 1, 1, 0));
  }
  b.Output({top});
  const Relations relations(b.graph());
  // Searching for an id that does not exist gives no early hit, so everything reachable from x is
  // explored. Walking path by path would mean 2^40 walks.
  EXPECT_FALSE(HasPath(relations, "x", "missing"));
  EXPECT_TRUE(GetOutputsToNode<ir::OutputNode>(relations, "x").contains("j39"));
}

// One 16 x 10 x 20 input read by `outputs` pointwise convolutions: each needs the whole input.
// With `spare`, a second, unread 1 x 1 input adds one to the input size.
ir::InternalGraph Pointwise(int outputs, bool spare = false) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 16, 10, 20);
  // Nothing reads u, but it still counts towards the input size: 200 + 1 = 201.
  if (spare) b.Input("u", 16, 1, 1);
  std::vector<ir::Tensor> outs;
  for (int i = 0; i < outputs; ++i) outs.push_back(b.Conv("c" + std::to_string(i), x, 16, 1));
  b.Output(outs);
  return b.graph();
}

// The input counts as 10 * 20 = 200; its 16 channels add no factor. Three pointwise convolutions
// each read all of it, which makes 600, and 600 / 200 = 3 already fails, so the limit itself is
// excluded. Two convolutions give a ratio of 2 and pass, and 600 / 201, just under 3, passes as
// well.
TEST(SubgraphCompiler, OverlapOfThreeTimesTheInputFails) {
  const ir::InternalGraph three = Pointwise(3);
  const SubgraphCompiler compiler = MakeCompiler(three);
  EXPECT_EQ(GetInputSize(three), 200u);
  EXPECT_EQ(compiler.CalculateOverlapFactor(three), 600.0);
  EXPECT_EQ(compiler.CalculateAbsoluteOverlap(three), 600u);
  EXPECT_FALSE(ValidateSubgraphOverlapLimit(compiler, three));
  const ir::InternalGraph two = Pointwise(2);
  EXPECT_TRUE(ValidateSubgraphOverlapLimit(compiler, two));
  const ir::InternalGraph below = Pointwise(3, true);  // 600 over 201
  EXPECT_EQ(GetInputSize(below), 201u);
  EXPECT_EQ(compiler.CalculateOverlapFactor(below), 600.0);
  EXPECT_TRUE(ValidateSubgraphOverlapLimit(compiler, below));
  // The complete validation reaches the same verdicts on these two graphs as the overlap rule
  // alone.
  SubgraphCompiler copy = compiler;
  EXPECT_TRUE(copy.ValidateSubgraph(two));
  EXPECT_FALSE(copy.ValidateSubgraph(three));
}

// Height 57 in tiles of 8 needs 8 tiles, as 7 would cover only 56. Width 100 in tiles of 32 needs
// 4. The product is 32, and the 16 channels add no further factor.
TEST(GetNumTilesOfTensor, CeilingsOfTheEffectiveTile) {
  const ir::Tensor t{ir::DataType::Int8, ir::Shape({1, 16, 57, 100}, ir::layout::NCHW), "t"};
  EXPECT_EQ(GetNumTilesOfTensor(
                t, CCfg::FromString("max_tile_height: 8\nmax_tile_width: 32").value(), Arch16()),
            32);
}

TEST(SubgraphCompiler, MemoryTransfersCountExternalLoadsAndStores) {
  instructions::CodeEmitter<instructions::InstructionVariant> code;
  int64_t next = 1;
  // Takes the instruction by value and gives the copy the next id, so ids are distinct and program
  // order follows the order of the add calls.
  auto add = [&](auto instr) {
    instr.id = instructions::InstrId(next++);
    code.insertAt(instr, code.program_order.end());
  };
  instructions::LoadWeight weight;
  weight.count = 10;
  add(weight);
  instructions::LoadTile load;
  load.h = 2;
  load.w = 3;
  load.d = 4;
  add(load);
  instructions::StoreTile store;
  store.h = 2;
  store.w = 3;
  add(store);
  add(instructions::FillTile{});
  FusedInt8GraphBuilder b;
  b.Output({b.Input("x", 16, 4, 4)});
  // The first number counts transfers: the weight load, the tile load and the store make 3, and
  // FillTile adds nothing. The second is their size: 10 for the weights, 2 * 3 * 4 = 24 for the
  // load and 96 for the store, which is 2 * 3 times the 16 channels set in Arch16.
  EXPECT_EQ(MakeCompiler(b.graph()).CalculateMemoryTransferSize(code),
            (std::pair<uint64_t, uint64_t>{3, 10 + 24 + 96}));
}

// The function: an input passed straight to an output and a convolution of a second input.
struct Function {
  // Prepares everything CompileSubgraph needs. The members stay alive with the struct, so a
  // Function must outlive the compilers that hold pointers to its `graph` and `params`.
  Function() {
    FusedInt8GraphBuilder b;
    const ir::Tensor in = b.Input("in", 16, 8, 8);
    const ir::Tensor x = b.Input("x", 16, 4, 4);
    const ir::Tensor act = b.Act("act", b.Conv("conv", in, 16, 3));
    b.Output({x, act});
    whole = b.graph();
    // Only the boundary of the function: its two inputs and its outputs, without the operators
    // between them.
    graph = Of<ir::Graph>(ir::Var{x}, ir::Var{in}, ir::OutputNode{{x, act}});
    const auto pass = Of<ir::InternalGraph>(ir::Var{x}, ir::OutputNode{{x}});
    work = whole;
    // Index 1 is right only because "in" is declared before "x" above. Swapping those two calls
    // would remove the wrong input.
    work.operators.erase(work.operators.begin() + 1);  // the Var of x
    // x leaves through the first subgraph, so this one keeps act as its only output. The last
    // operator is the OutputNode because b.Output was called last.
    work.operators.back() = ir::OutputNode{{act}};
    subgraphs = {pass, work};
    ir::InternalModule module;
    module.functions["main"] = whole;
    // Computed once for the whole function, so the work subgraph finds the parameters of its nodes
    // in this map.
    params = PassComputeParameters(module, Arch16(), CCfg()).parameters.at("main");
  }

  ir::InternalGraph whole;
  ir::Graph graph;
  ir::InternalGraph work;
  std::vector<ir::InternalGraph> subgraphs;
  NodeParameterMap params;
};

// Two numberings meet here. The id base follows the position in the list, so `work` at index 1
// starts at 1 << 32, while I/O areas are counted for non-empty subgraphs only, so it uses area 0.
TEST(SubgraphCompiler, SecondSubgraphAfterAnEmptyOneUsesTheFirstArea) {
  const Function f;
  const SubgraphCompiler compiler = MakeCompiler(f.whole, &f.graph, &f.params);
  const auto code = compiler.CompileSubgraph(f.subgraphs, f.work);
  ASSERT_FALSE(code.program_order.empty());
  EXPECT_EQ(code.program_order.front().value >> 32, 1);

  std::vector<Identity> identities;
  // Repeats by hand what CompileSubgraph is expected to do: assign areas for the full list, then
  // compile `work` with its area, its id base and the relations of the whole function. Both ways
  // must yield the same ids in the same order.
  const IoAreaAllocation io = AssignIoAreas(f.graph, f.subgraphs, Arch16(), identities, {});
  Relations relations(f.work);
  const auto direct = Compile(Arch16(), CCfg(), relations, f.params, io.areas.at(0).offset,
                              io.areas.at(0).output_offset, io.areas.at(0).input_shapes,
                              io.areas.at(0).output_shapes, int64_t{1} << 32, Relations(f.whole));
  ASSERT_EQ(code.program_order.size(), direct.program_order.size());
  EXPECT_EQ(code.program_order, direct.program_order);
}

TEST(SubgraphCompiler, EmptyOrMatrixSubgraphsThrow) {
  const Function f;
  const SubgraphCompiler compiler = MakeCompiler(f.whole, &f.graph, &f.params);
  // A try block instead of EXPECT_THROW gives access to the message. FAIL is reached only when
  // nothing is thrown.
  try {
    compiler.CompileSubgraph(f.subgraphs, f.subgraphs[0]);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot emit code for empty subgraph");
  }
  // Tensors with just height and width are refused by this flow. The subgraph is in the list and
  // is not empty, so neither of those checks can be the one that throws.
  const ir::Tensor m{ir::DataType::Int8, ir::Shape({4, 64}, ir::layout::HW), "m"};
  const ir::Tensor r{ir::DataType::Int8, ir::Shape({4, 64}, ir::layout::HW), "r"};
  const auto matrix = Of<ir::InternalGraph>(ir::Var{m}, ir::ReLU{m, r}, ir::OutputNode{{r}});
  const auto graph = Of<ir::Graph>(ir::Var{m}, ir::OutputNode{{r}});
  const NodeParameterMap none;
  const SubgraphCompiler mm{Arch16(), CCfg(), &graph, Relations(matrix), &none};
  // The inner handler checks the text and rethrows, which leaves the type of the exception for
  // EXPECT_THROW to check.
  EXPECT_THROW(
      {
        try {
          mm.CompileSubgraph({matrix}, matrix);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Call this flow only for BF16+orvik2c for now");
          throw;
        }
      },
      std::logic_error);
}

// The list holds the pass-through subgraph only, so the lookup of `work` finds no match. This is a
// failed check and not an exception, unlike the cases above.
TEST(SubgraphCompilerDeathTest, SubgraphNotInTheList) {
  const Function f;
  const SubgraphCompiler compiler = MakeCompiler(f.whole, &f.graph, &f.params);
  EXPECT_CHECK_FAILURE(compiler.CompileSubgraph({f.subgraphs[0]}, f.work),
                       "Could not find subgraph in list");
}

}  // namespace
}  // namespace nyra::compile
