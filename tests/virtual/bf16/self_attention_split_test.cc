// Splitting of fused attention projections: three- and two-block projections, the Cast form,
// untouched attention, the refusals, and the fused and split graphs on the bf16 interpreter.
#include "virtual/bf16/self_attention_split.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "matrix_graph_test_util.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::Bf;
using test::F32;
using test::FindNode;
namespace layout = ir::layout;

// x [B, S, E] -> MatMul "qkv_mm" with "w_qkv" [blocks * E, E] -> BiasAdd "qkv" with "b_qkv"
// (or Cast "qkv") -> Attention "attn". With two blocks the query is its own constant "q".
struct FusedAttention {
  // The defaults give E = 4 * 2 = 8, hence weights [24, 8] and a product of [2, 4, 24]. The
  // refusal cases spell out these extents and the messages quote them, so changing a default means
  // changing those too.
  std::int32_t B = 2, S = 4, D = 4, H = 2;
  // Must be 2 or 3 for a graph the pass accepts. Build scales the weight rows, the bias length and
  // the width of the projection by it.
  int blocks = 3;
  bool cast_form = false;
  // Block numbers within the fused weights. The defaults are all different and not in value, key,
  // query order, so a pass that assumed an order would pick wrong rows: value takes rows 16 to 23,
  // key 0 to 7, query 8 to 15.
  std::int32_t slice_value = 2, slice_key = 0, slice_query = 1;

  std::int32_t E() const { return D * H; }

  ir::InternalGraph Build() const {
    const std::int32_t e = E();
    const ir::Tensor x = Bf("x", {B, S, e}, layout::NHW);
    const ir::Tensor w = Bf("w_qkv", {blocks * e, e}, layout::HW);
    // The product stays in float32; the following BiasAdd or Cast is what brings it to bf16. The
    // split graph is expected to keep this division of types.
    const ir::Tensor mm = F32("qkv_mm", {B, S, blocks * e}, layout::NHW);
    const ir::Tensor bias = F32("b_qkv", {blocks * e}, layout::W);
    const ir::Tensor qkv = Bf("qkv", {B, S, blocks * e}, layout::NHW);
    ir::Attention a;
    a.input_value = qkv;
    a.input_key = qkv;
    a.input_query = blocks == 3 ? qkv : Bf("q", {B, S, e}, layout::NHW);
    a.dim = D;
    a.num_heads = H;
    a.seq_length = S;
    a.query_length = S;
    a.slice_value = slice_value;
    a.slice_key = slice_key;
    // A separate query is exactly one block wide, so its slice is forced to 0 and the slice_query
    // member counts only with three blocks.
    a.slice_query = blocks == 3 ? slice_query : 0;
    a.output = Bf("attn", {B, S, e}, layout::NHW);

    ir::InternalGraph g;
    // Producers come before their readers, since the interpreter helper evaluates in node order.
    // Tests also index these positions: 1 is the weights, 2 the MatMul and, in the bias form, 3
    // the biases. The fixed seeds make repeated builds equal, and they differ per constant so that
    // no two share values by accident.
    g.operators = test::NodeList(
        ir::FloatVecConstant{test::RandomBf16Values(static_cast<std::size_t>(B) * S * e, 1), x},
        ir::FloatVecConstant{
            test::RandomBf16Values(static_cast<std::size_t>(blocks) * e * e, 2, -0.5f, 0.5f), w},
        ir::MatMul{x, w, mm});
    if (cast_form) {
      g.operators.emplace_back(ir::Cast{mm, qkv});
    } else {
      g.operators.emplace_back(ir::FloatVecConstant{
          test::RandomBf16Values(static_cast<std::size_t>(blocks) * e, 3, -0.5f, 0.5f), bias});
      g.operators.emplace_back(ir::BiasAdd{mm, bias, qkv});
    }
    if (blocks == 2) {
      g.operators.emplace_back(ir::FloatVecConstant{
          test::RandomBf16Values(static_cast<std::size_t>(B) * S * e, 4), a.input_query});
    }
    g.operators.emplace_back(a);
    g.operators.emplace_back(ir::OutputNode{{a.output}});
    return g;
  }
};

// Drops the order, so the tests state which nodes exist without fixing where the pass puts them.
std::set<std::string> IdSet(const ir::InternalGraph& g) {
  const std::vector<std::string> ids = test::NodeIds(g);
  return {ids.begin(), ids.end()};
}

// Copies the half-open range from begin to begin + len. There is no bounds check, so callers must
// keep the range inside v.
std::vector<float> Slice(const std::vector<float>& v, std::size_t begin, std::size_t len) {
  return {v.begin() + begin, v.begin() + begin + len};
}

TEST(SplitSelfAttention, ThreeBlocksGetOneProjectionEach) {
  const FusedAttention f;
  const ir::InternalGraph in = f.Build();
  const ir::InternalModule mod = test::ModuleOf(in, "fn");
  const auto before = NopSerialize(mod);
  const ir::InternalModule result = PassSplitSelfAttention(mod);
  // Serialising the module before and after the pass shows that the split is built as a new module
  // and the argument keeps its fused nodes.
  EXPECT_EQ(NopSerialize(mod), before);
  ASSERT_EQ(result.functions.count("fn"), 1u);
  const ir::InternalGraph& g = result.functions.at("fn");
  // The fused ids w_qkv, qkv_mm, b_qkv and qkv must be gone. New weights are named after the old
  // weights, while the product, bias and result of each block are named after the fused result
  // "qkv".
  EXPECT_EQ(IdSet(g),
            (std::set<std::string>{"x", "w_qkv_value", "qkv_value_mmul", "qkv_value_bias",
                                   "qkv_value", "w_qkv_key", "qkv_key_mmul", "qkv_key_bias",
                                   "qkv_key", "w_qkv_query", "qkv_query_mmul", "qkv_query_bias",
                                   "qkv_query", "attn", "GraphOutputs"}));

  const std::int32_t E = f.E();
  // Taken from the fused graph by position. The pass worked on a copy of `in`, so these are still
  // the original numbers to cut the expected blocks from.
  const std::vector<float>& weights = in.operators[1].get<ir::FloatVecConstant>()->values;
  const std::vector<float>& biases = in.operators[3].get<ir::FloatVecConstant>()->values;
  struct Block {
    const char* suffix;
    std::int32_t slice;
  };
  for (const Block b : {Block{"_value", f.slice_value}, Block{"_key", f.slice_key},
                        Block{"_query", f.slice_query}}) {
    SCOPED_TRACE(b.suffix);
    const std::string t = std::string("qkv") + b.suffix;
    const auto* w = FindNode<ir::FloatVecConstant>(g, std::string("w_qkv") + b.suffix);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->output.type, DataType::BrainFloat16);
    EXPECT_EQ(w->output.shape.shape, (std::vector<std::int32_t>{E, E}));
    EXPECT_EQ(w->output.shape.layout, layout::HW);
    // Blocks are stacked along the rows, so each is one contiguous run of E * E = 64 values out of
    // 192. The value block, slice 2, starts at 2 * 8 * 8 = 128 and ends with value 191.
    EXPECT_EQ(w->values, Slice(weights, static_cast<std::size_t>(b.slice) * E * E,
                               static_cast<std::size_t>(E) * E));
    const auto* mm = FindNode<ir::MatMul>(g, t + "_mmul");
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->input.id, "x");
    EXPECT_EQ(mm->data.id, w->output.id);
    EXPECT_EQ(mm->output.type, DataType::Float32);
    EXPECT_EQ(mm->output.shape.shape, (std::vector<std::int32_t>{f.B, f.S, E}));
    const auto* bias = FindNode<ir::FloatVecConstant>(g, t + "_bias");
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->output.type, DataType::Float32);
    EXPECT_EQ(bias->output.shape.layout, layout::W);
    // The biases split the same way with E values per block: slice 2 covers entries 16 to 23 of
    // the 24.
    EXPECT_EQ(bias->values, Slice(biases, static_cast<std::size_t>(b.slice) * E, E));
    const auto* add = FindNode<ir::BiasAdd>(g, t);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->data.id, mm->output.id);
    EXPECT_EQ(add->bias.id, bias->output.id);
    EXPECT_EQ(add->output.type, DataType::BrainFloat16);
    EXPECT_EQ(add->output.shape.layout, layout::NHW);
  }
  const auto* attn = FindNode<ir::Attention>(g, "attn");
  ASSERT_NE(attn, nullptr);
  EXPECT_EQ(attn->input_value.id, "qkv_value");
  EXPECT_EQ(attn->input_key.id, "qkv_key");
  EXPECT_EQ(attn->input_query.id, "qkv_query");
  // Each input now holds just its own block, so the slices must go back to 0; an old index such as
  // 2 would refer to a block the narrower tensor does not have.
  EXPECT_EQ(attn->slice_value, 0);
  EXPECT_EQ(attn->slice_key, 0);
  EXPECT_EQ(attn->slice_query, 0);
  EXPECT_EQ(attn->input_value.shape.shape, (std::vector<std::int32_t>{f.B, f.S, E}));
}

TEST(SplitSelfAttention, TwoBlocksLeaveTheQueryAlone) {
  FusedAttention f;
  f.blocks = 2;
  // With two blocks only slices 0 and 1 exist. The value takes the second one, so the slices are
  // not all zero and the attention still counts as sliced.
  f.slice_value = 1;
  f.slice_key = 0;
  const ir::InternalGraph g = test::OnlyGraphOf(PassSplitSelfAttention(test::ModuleOf(f.Build())));
  EXPECT_EQ(IdSet(g),
            (std::set<std::string>{"x", "w_qkv_value", "qkv_value_mmul", "qkv_value_bias",
                                   "qkv_value", "w_qkv_key", "qkv_key_mmul", "qkv_key_bias",
                                   "qkv_key", "q", "attn", "GraphOutputs"}));
  const auto* attn = FindNode<ir::Attention>(g, "attn");
  ASSERT_NE(attn, nullptr);
  // The query keeps its own constant, and the id set above has no node with a "_query" suffix, so
  // the pass must project just the value and the key.
  EXPECT_EQ(attn->input_query.id, "q");
  EXPECT_EQ(attn->slice_value, 0);
  EXPECT_EQ(attn->slice_key, 0);
  EXPECT_EQ(attn->slice_query, 0);
}

TEST(SplitSelfAttention, CastFormEndsInAPlainActInternal) {
  FusedAttention f;
  f.cast_form = true;
  const ir::InternalGraph g = test::OnlyGraphOf(PassSplitSelfAttention(test::ModuleOf(f.Build())));
  EXPECT_EQ(test::CountNodes<ir::BiasAdd>(g), 0);
  EXPECT_EQ(test::CountNodes<ir::Cast>(g), 0);
  for (const char* t : {"qkv_value", "qkv_key", "qkv_query"}) {
    // Without a bias there is nothing to add, so one activation per block takes over the cast's
    // job of turning the float32 product into bf16.
    const auto* act = FindNode<ir::ActInternal>(g, t);
    ASSERT_NE(act, nullptr) << t;
    EXPECT_EQ(act->input.id, std::string(t) + "_mmul");
    EXPECT_EQ(act->output.type, DataType::BrainFloat16);
    // A default-constructed node serves as the reference, so the residual is checked to be
    // untouched without spelling out what an empty one looks like.
    const ir::ActInternal plain{};
    EXPECT_EQ(NopSerialize(act->residual), NopSerialize(plain.residual));
    EXPECT_FALSE(act->has_residual || act->has_offset || act->residual_before_act);
    EXPECT_EQ(act->op, ir::ActInternalOp::None);
    EXPECT_EQ(act->broadcast_type, 0u);
  }
}

TEST(SplitSelfAttention, MiddleExtentComesFromSeqLength) {
  FusedAttention f;
  ir::InternalGraph in = f.Build();
  for (auto& node : in.operators) {
    // The tensors still say 4 while the attention says 7, which shows which of the two the pass
    // reads. The graph is only inspected and not run, so the mismatch does no harm here.
    if (auto* a = node.get<ir::Attention>()) a->seq_length = 7;
  }
  const ir::InternalGraph g = test::OnlyGraphOf(PassSplitSelfAttention(test::ModuleOf(in)));
  const auto* attn = FindNode<ir::Attention>(g, "attn");
  ASSERT_NE(attn, nullptr);
  for (const ir::Tensor* t : {&attn->input_value, &attn->input_key, &attn->input_query}) {
    EXPECT_EQ(t->shape.shape, (std::vector<std::int32_t>{f.B, 7, f.E()})) << t->id;
  }
  EXPECT_EQ(FindNode<ir::MatMul>(g, "qkv_key_mmul")->output.shape.shape,
            (std::vector<std::int32_t>{f.B, 7, f.E()}));
}

TEST(SplitSelfAttention, UnslicedAttentionPassesUnchanged) {
  FusedAttention f;
  // Build sets the query slice to 0 when there are two blocks, so together with the two lines
  // below no slice is left. That is the case the pass must hand through, fused projection
  // included.
  f.blocks = 2;
  f.slice_value = 0;
  f.slice_key = 0;
  const ir::InternalGraph in = f.Build();
  const ir::InternalGraph g = test::OnlyGraphOf(PassSplitSelfAttention(test::ModuleOf(in)));
  EXPECT_EQ(IdSet(g), IdSet(in));
  EXPECT_EQ(NopSerialize(*FindNode<ir::Attention>(g, "attn")),
            NopSerialize(*FindNode<ir::Attention>(in, "attn")));
}

// Puts `node` in place of the node that writes `id`.
template <typename Node>
void Replace(ir::InternalGraph& g, const std::string& id, Node node) {
  // Keeps the node's position, so lookups by index stay valid. Every match is replaced, and an
  // unknown id changes nothing without a report, so a mistyped id would show up only as a missing
  // refusal.
  for (auto& n : g.operators) {
    if (n.Visit(GetTensor{}).id == id) n = ir::InternalNodeVariant(node);
  }
}

TEST(SplitSelfAttention, RefusalsNameTheirCheck) {
  struct Case {
    const char* name;
    // Runs on the parameters before Build and may be null to keep the defaults. `edit` runs on the
    // finished graph and is called unconditionally, so each case must supply one.
    std::function<void(FusedAttention&)> setup;
    std::function<void(ir::InternalGraph&)> edit;
    // Compared as a whole, including the trailing space that remains where a check adds no text of
    // its own.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bias_without_matmul", nullptr,
       [](ir::InternalGraph& g) {
         Replace(g, "qkv_mm",
                 ir::FloatVecConstant{std::vector<float>(2 * 4 * 24),
                                      F32("qkv_mm", {2, 4, 24}, layout::NHW)});
       },
       "Check failed: rel.ops.at(bias->data.id).is<ir::MatMul>() "},
      {"cast_without_matmul", [](FusedAttention& f) { f.cast_form = true; },
       [](ir::InternalGraph& g) {
         Replace(g, "qkv_mm",
                 ir::FloatVecConstant{std::vector<float>(2 * 4 * 24),
                                      F32("qkv_mm", {2, 4, 24}, layout::NHW)});
       },
       "'mmul' Must be non NULL"},
      {"other_producer", nullptr,
       [](ir::InternalGraph& g) {
         Replace(g, "qkv",
                 ir::FloatVecConstant{std::vector<float>(2 * 4 * 24),
                                      Bf("qkv", {2, 4, 24}, layout::NHW)});
       },
       "Unknown capture pattern"},
      {"rows", nullptr,
       [](ir::InternalGraph& g) {
         // Changes only the MatMul's own copy of the weights tensor, not the constant that writes
         // it. 32 rows are neither 3 * 8 = 24 nor 2 * 8 = 16.
         g.operators[2].get<ir::MatMul>()->data.shape = ir::Shape({32, 8}, layout::HW);
       },
       "Check failed: wR == (3 * E) || wR == (2 * E) MatMul needs to project to all 3 or 2 atten "
       "inputs"},
      {"columns", nullptr,
       [](ir::InternalGraph& g) {
         // The 24 rows are kept valid so that the row check passes and the column check is the one
         // to fail, with 6 columns against E = 8.
         g.operators[2].get<ir::MatMul>()->data.shape = ir::Shape({24, 6}, layout::HW);
       },
       "Check failed: wC == E (6 vs. 8) MatMul columns are not H * D"},
      {"three_sources", nullptr,
       [](ir::InternalGraph& g) {
         const ir::Tensor q = Bf("q", {2, 4, 8}, layout::NHW);
         // Inserted at the front so that q is written before the attention reads it. This shifts
         // the other positions by one, which is why the attention is then found by type and not by
         // index.
         g.operators.insert(g.operators.begin(), ir::InternalNodeVariant(ir::FloatVecConstant{
                                                     std::vector<float>(64), q}));
         for (auto& n : g.operators) {
           if (auto* a = n.get<ir::Attention>()) a->input_query = q;
         }
       },
       "Check failed: value_id == query_id && value_id == key_id When projecting to 3 blocks they "
       "all need to have the same source: V[qkv] Q[q] K[qkv]"},
      {"two_sources", [](FusedAttention& f) { f.blocks = 2; },
       [](ir::InternalGraph& g) {
         for (auto& n : g.operators) {
           if (auto* a = n.get<ir::Attention>()) a->input_query = a->input_value;
         }
       },
       "Check failed: value_id == key_id && value_id != query_id When projecting to 2 blocks only "
       "[value,key] is supported: V[qkv] Q[qkv] K[qkv]"},
      {"weights", nullptr,
       [](ir::InternalGraph& g) {
         // A Var has the right id and extents but carries no values, and the pass needs the
         // numbers themselves to cut the blocks.
         Replace(g, "w_qkv", ir::Var{Bf("w_qkv", {24, 8}, layout::HW)});
       },
       "'weights' Must be non NULL"},
      {"biases", nullptr,
       [](ir::InternalGraph& g) { Replace(g, "b_qkv", ir::Var{F32("b_qkv", {24}, layout::W)}); },
       "'biases' Must be non NULL"},
  };
  for (const Case& c : cases) {
    // A fresh configuration per case keeps one case's setup from leaking into the next.
    FusedAttention f;
    if (c.setup) c.setup(f);
    ir::InternalGraph g = f.Build();
    c.edit(g);
    try {
      PassSplitSelfAttention(test::ModuleOf(g));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught, and std::out_of_range is not derived from it, so a
      // failed lookup inside the pass would escape and fail the test instead of passing for a
      // refusal.
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(SplitSelfAttention, BlockBeyondTheWeightsIsOutOfRange) {
  FusedAttention f;
  // The weights hold blocks 0 to 2, that is 192 values, and block 3 would begin at 3 * 64 = 192,
  // just past the end. This surfaces as std::out_of_range, unlike the refusals above.
  f.slice_query = 3;
  EXPECT_THROW(PassSplitSelfAttention(test::ModuleOf(f.Build())), std::out_of_range);
}

TEST(SplitSelfAttention, NeedsExactlyOneFunction) {
  ir::InternalModule mod;
  mod.AddFunction("a") = FusedAttention().Build();
  mod.AddFunction("b") = FusedAttention().Build();
  try {
    PassSplitSelfAttention(mod);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Check failed: mod.functions.size() == 1 (2 vs. 1) ");
  }
}

// The split graph computes what the fused one does, on the bf16 interpreter.
TEST(SplitSelfAttention, SplitGraphComputesTheFusedResult) {
  // Both projection forms are run because the split replaces them with different nodes, a BiasAdd
  // in one and an ActInternal in the other.
  for (const bool cast_form : {false, true}) {
    FusedAttention f;
    f.B = 2;
    f.S = 8;
    f.D = 16;
    f.H = 2;
    f.cast_form = cast_form;
    const ir::InternalGraph fused = f.Build();
    const ir::InternalGraph split =
        test::OnlyGraphOf(PassSplitSelfAttention(test::ModuleOf(fused)));
    // The split keeps the attention's output id and extents, so this one tensor serves to fetch
    // the result from either graph.
    const ir::Tensor out = FindNode<ir::Attention>(fused, "attn")->output;
    // Compared exactly and without a tolerance: splitting only regroups the rows of the
    // projection, so every output value has to come out the same.
    EXPECT_EQ(test::RunOnBf16Interpreter(split, out), test::RunOnBf16Interpreter(fused, out))
        << (cast_form ? "cast" : "bias");
  }
}

}  // namespace
}  // namespace nyra::compile
