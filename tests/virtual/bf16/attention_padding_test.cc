// Padding of attention heads to 32 columns: the worked dim-40 case, what stays unchanged, the
// refusals, and padded attention against a float reference on the bf16 interpreter.
#include "virtual/bf16/attention_padding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/nop_utils.h"
#include "matrix_graph_test_util.h"
#include "virtual/bf16/transformer_decomposition.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::Bf;
using test::F32;
using test::FindNode;
namespace layout = ir::layout;

// The order matters beyond iteration: Build draws its random seeds in this order, and Reference
// reads its projected results as index 0 for v, 1 for q and 2 for k. Reordering the names without
// changing Reference would swap the roles in its attention.
const char* const kRoles[] = {"v", "q", "k"};

// Per role r of v, q, k: "x_r" [B, N, E] -> MatMul "r_mm" with "w_r" [E, E] -> BiasAdd "r" with
// "b_r" [E] -> Attention "attn" (dim D, H heads).
struct ProjectedAttention {
  // With these defaults E() is 80: two heads of 40 columns. Forty rounds up to 64, the next
  // multiple of 32, so the padded width that the tests expect is 2 * 64 = 128.
  std::int32_t B = 1, N = 2, D = 40, H = 2;
  bool mask = false;

  std::int32_t E() const { return D * H; }

  ir::InternalGraph Build() const {
    const std::int32_t e = E();
    ir::InternalGraph g;
    // Incremented for every constant, so the nine constants use seeds 20 to 28 and a mix-up
    // between two roles shows up as different values.
    unsigned seed = 20;
    for (const char* r : kRoles) {
      const std::string role = r;
      const ir::Tensor x = Bf("x_" + role, {B, N, e}, layout::NHW);
      const ir::Tensor w = Bf("w_" + role, {e, e}, layout::HW);
      // The product before the bias and the bias itself are float32; the BiasAdd result is the
      // bf16 tensor that the attention reads.
      const ir::Tensor mm = F32(role + "_mm", {B, N, e}, layout::NHW);
      const ir::Tensor b = F32("b_" + role, {e}, layout::W);
      const ir::Tensor out = Bf(role, {B, N, e}, layout::NHW);
      g.operators.emplace_back(ir::FloatVecConstant{
          test::RandomBf16Values(static_cast<std::size_t>(B) * N * e, seed++), x});
      g.operators.emplace_back(ir::FloatVecConstant{
          test::RandomBf16Values(static_cast<std::size_t>(e) * e, seed++, -0.2f, 0.2f), w});
      g.operators.emplace_back(ir::MatMul{x, w, mm});
      g.operators.emplace_back(
          ir::FloatVecConstant{test::RandomBf16Values(e, seed++, -0.5f, 0.5f), b});
      g.operators.emplace_back(ir::BiasAdd{mm, b, out});
    }
    ir::Attention a;
    a.input_value = Bf("v", {B, N, e}, layout::NHW);
    a.input_query = Bf("q", {B, N, e}, layout::NHW);
    a.input_key = Bf("k", {B, N, e}, layout::NHW);
    a.dim = D;
    a.num_heads = H;
    a.seq_length = N;
    a.query_length = N;
    a.has_mask = mask;
    a.output = Bf("attn", {B, N, e}, layout::NHW);
    // Appended after all three projections, so every node follows the nodes it reads, with the
    // output node last.
    g.operators.emplace_back(a);
    g.operators.emplace_back(ir::OutputNode{{a.output}});
    return g;
  }
};

// The result refers into `g`, which must outlive it. EXPECT_NE records a missing constant without
// stopping the test, so a static empty vector is there to return by reference.
const std::vector<float>& ValuesOf(const ir::InternalGraph& g, const std::string& id) {
  const auto* c = FindNode<ir::FloatVecConstant>(g, id);
  EXPECT_NE(c, nullptr) << id;
  static const std::vector<float> kNone;
  return c != nullptr ? c->values : kNone;
}

// Head 0 stays in columns 0 to 39 and head 1 moves from 40..79 to 64..103. Columns 40..63 and
// 104..127 are padding and must be zero in both bias and weights.
TEST(PadAttention, Dim40TwoHeadsMovesHeadOneTo64) {
  const ProjectedAttention p;
  const ir::InternalGraph in = p.Build();
  const ir::InternalModule mod = test::ModuleOf(in, "fn");
  // Serialized before the pass and compared after it, to show that the pass builds a new module
  // and leaves its argument unchanged.
  const auto before = NopSerialize(mod);
  const ir::InternalModule result = PassPadAttention(mod);
  EXPECT_EQ(NopSerialize(mod), before);
  ASSERT_EQ(result.functions.count("fn"), 1u);
  const ir::InternalGraph& g = result.functions.at("fn");

  for (const char* r : kRoles) {
    SCOPED_TRACE(r);
    const std::string role = r;
    const std::vector<float>& old_b = ValuesOf(in, "b_" + role);
    const auto* b = FindNode<ir::FloatVecConstant>(g, "b_" + role);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->output.shape.shape, (std::vector<std::int32_t>{128}));
    ASSERT_EQ(b->values.size(), 128u);
    for (int i = 0; i < 128; ++i) {
      // Head 1 shifts by 64 - 40 = 24 places: new index 70 holds old value 46, while index 50 lies
      // in the padding of head 0 and is zero.
      const float expected = i < 40 ? old_b[i] : (i >= 64 && i < 104 ? old_b[i - 24] : 0.0f);
      EXPECT_EQ(b->values[i], expected) << i;
    }
    const auto* add = FindNode<ir::BiasAdd>(g, role);
    ASSERT_NE(add, nullptr);
    for (const ir::Tensor* t : {&add->data, &add->bias, &add->output}) {
      EXPECT_EQ(t->shape.DimOf('W'), 128) << t->id;
    }

    const auto* mm = FindNode<ir::MatMul>(g, role + "_mm");
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->output.shape.shape, (std::vector<std::int32_t>{1, 2, 128}));
    // The weights are laid out as output columns by input columns, so only the first dimension
    // grows. The projection still reads 80 input columns.
    EXPECT_EQ(mm->data.shape.shape, (std::vector<std::int32_t>{128, 80}));
    EXPECT_EQ(mm->input.shape.shape, (std::vector<std::int32_t>{1, 2, 80}));
    const std::vector<float>& old_w = ValuesOf(in, "w_" + role);
    const auto* w = FindNode<ir::FloatVecConstant>(g, "w_" + role);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->output.shape.shape, (std::vector<std::int32_t>{128, 80}));
    ASSERT_EQ(w->values.size(), 128u * 80u);
    for (int row = 0; row < 128; ++row) {
      // Maps a padded weight row to its old row: row 64 comes from row 40, and -1 marks a padding
      // row. Zero rows together with zero bias entries make the padded columns of the projection
      // zero, so they add nothing to the dot products of query and key.
      const int from = row < 40 ? row : (row >= 64 && row < 104 ? row - 24 : -1);
      for (int col = 0; col < 80; ++col) {
        const float expected = from < 0 ? 0.0f : old_w[from * 80 + col];
        ASSERT_EQ(w->values[row * 80 + col], expected) << row << ", " << col;
      }
    }
    // The activation feeding the projection keeps its shape.
    EXPECT_EQ(FindNode<ir::FloatVecConstant>(g, "x_" + role)->output.shape.shape,
              (std::vector<std::int32_t>{1, 2, 80}));
  }

  const auto* attn = FindNode<ir::Attention>(g, "attn_pad");
  ASSERT_NE(attn, nullptr);
  // The node keeps the real head width although its tensors now hold 64 columns per head.
  // Reference likewise scales by the square root of the unpadded D.
  EXPECT_EQ(attn->dim, 40);
  for (const ir::Tensor* t :
       {&attn->input_value, &attn->input_query, &attn->input_key, &attn->output}) {
    EXPECT_EQ(t->shape.shape, (std::vector<std::int32_t>{1, 2, 128})) << t->id;
  }

  const auto* red = FindNode<ir::FloatVecConstant>(g, "attn_red_w");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->output.type, DataType::BrainFloat16);
  EXPECT_EQ(red->output.shape.shape, (std::vector<std::int32_t>{80, 128}));
  EXPECT_EQ(red->output.shape.layout, layout::HW);
  // Each of the 80 rows holds a single 1 at the padded position of that output column: row 10
  // selects column 10 and row 45 selects column 69. Multiplying by this matrix drops the padding
  // and closes the gap between the heads.
  std::vector<float> selection(80 * 128, 0.0f);
  for (int c = 0; c < 80; ++c) selection[c * 128 + (c < 40 ? c : c + 24)] = 1.0f;
  EXPECT_EQ(red->values, selection);

  const auto* unpad = FindNode<ir::MatMul>(g, "attn_unpad");
  ASSERT_NE(unpad, nullptr);
  EXPECT_EQ(unpad->input.id, "attn_pad");
  EXPECT_EQ(unpad->data.id, "attn_red_w");
  EXPECT_EQ(unpad->output.type, DataType::Float32);
  EXPECT_EQ(unpad->output.shape.shape, (std::vector<std::int32_t>{1, 2, 80}));
  const auto* last = FindNode<ir::ActInternal>(g, "attn");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->input.id, "attn_unpad");
  EXPECT_FALSE(last->has_residual);
  // The last node must write exactly the tensor the attention used to write, with the same id,
  // type and shape, so that readers of "attn" need no change.
  EXPECT_EQ(NopSerialize(last->output), NopSerialize(FindNode<ir::Attention>(in, "attn")->output));
  // The added nodes have to go in before the output node, which stays last.
  EXPECT_EQ(g.operators.back().Visit(GetTensor{}).id, "GraphOutputs");
}

TEST(PadAttention, DimMultipleOf32ChangesNothing) {
  ProjectedAttention p;
  p.D = 64;
  const ir::InternalModule mod = test::ModuleOf(p.Build());
  EXPECT_EQ(NopSerialize(PassPadAttention(mod)), NopSerialize(mod));
}

// Two functions, or none, are accepted here because no function holds an attention;
// NeedsExactlyOneFunction covers the same count with attentions present, which is refused.
TEST(PadAttention, ModuleWithoutAttentionIsReturnedAsItIs) {
  const ir::Tensor x = Bf("x", {4}, layout::W);
  ir::InternalModule mod;
  for (const char* name : {"a", "b"}) {
    mod.AddFunction(name).operators =
        test::NodeList(ir::FloatVecConstant{{1, 2, 3, 4}, x}, ir::OutputNode{{x}});
  }
  mod.functions.at("a").quantization_params["x"] = {{0.25f, 3}};
  EXPECT_EQ(NopSerialize(PassPadAttention(mod)), NopSerialize(mod));
  EXPECT_EQ(NopSerialize(PassPadAttention(ir::InternalModule{})),
            NopSerialize(ir::InternalModule{}));
}

TEST(PadAttention, BiasStepWithoutProjectionIsPaddedAlone) {
  ir::InternalGraph in = ProjectedAttention().Build();
  // The value's bias step reads a constant instead of a MatMul.
  for (auto& node : in.operators) {
    if (const auto* mm = node.get<ir::MatMul>(); mm != nullptr && mm->output.id == "v_mm") {
      // The replacement is built in full, including its use of `mm->output`, before the assignment
      // destroys the MatMul that `mm` points to.
      node = ir::InternalNodeVariant(
          ir::FloatVecConstant{std::vector<float>(2 * 80, 0.5f), mm->output});
    }
  }
  const ir::InternalGraph g = test::OnlyGraphOf(PassPadAttention(test::ModuleOf(in)));
  EXPECT_EQ(FindNode<ir::BiasAdd>(g, "v")->output.shape.DimOf('W'), 128);
  const auto* data = FindNode<ir::FloatVecConstant>(g, "v_mm");
  ASSERT_NE(data, nullptr);
  // A source that is not a MatMul keeps its 1 * 2 * 80 = 160 values, while the bias step after it
  // is widened to 128. The query's projection is still padded as usual.
  EXPECT_EQ(data->output.shape.shape, (std::vector<std::int32_t>{1, 2, 80}));
  EXPECT_EQ(data->values.size(), 160u);
  EXPECT_EQ(FindNode<ir::MatMul>(g, "q_mm")->output.shape.DimOf('W'), 128);
}

// Puts `node` in place of the node that writes `id`.
template <typename Node>
void Replace(ir::InternalGraph& g, const std::string& id, Node node) {
  // Matches on the id of the tensor a node writes and keeps the node's position. An id that
  // nothing writes leaves the graph unchanged without an error, so the id must match exactly, and
  // `node` should write the same id for its readers to find it.
  for (auto& n : g.operators) {
    if (n.Visit(GetTensor{}).id == id) n = ir::InternalNodeVariant(node);
  }
}

// Returns a reference into `g`, so edits take effect in place; adding operators may invalidate it.
ir::Attention& AttentionOf(ir::InternalGraph& g) {
  for (auto& n : g.operators) {
    if (auto* a = n.get<ir::Attention>()) return *a;
  }
  throw std::logic_error("no attention");
}

// Each case breaks one precondition of the pass and compares the whole error text. Those texts
// quote expressions and variable names from the checks, such as `bias_data_ptr`, so renaming them
// in the pass changes what is expected here.
TEST(PadAttention, RefusalsNameTheirCheck) {
  struct Case {
    const char* name;
    std::function<void(ir::InternalGraph&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"shared_input", [](ir::InternalGraph& g) { AttentionOf(g).input_key.id = "v"; },
       "Check failed: (std::set<std::string>{attn->input_value.id, attn->input_query.id, "
       "attn->input_key.id}).size() == 3 (2 vs. 3) Inputs to attention must already been "
       "splitted"},
      {"source",
       [](ir::InternalGraph& g) {
         // The attention's query then comes straight from a constant instead of the BiasAdd that
         // the pass expects to widen.
         Replace(g, "q",
                 ir::FloatVecConstant{std::vector<float>(160), Bf("q", {1, 2, 80}, layout::NHW)});
       },
       "Unexpected source node type: f32Const"},
      {"bias_constant",
       [](ir::InternalGraph& g) { Replace(g, "b_k", ir::Var{F32("b_k", {80}, layout::W)}); },
       "'bias_data_ptr' Must be non NULL"},
      {"bias_layout",
       [](ir::InternalGraph& g) {
         // The 80 values are all present and only the layout differs, so the layout check is the
         // one that fires.
         Replace(g, "b_k",
                 ir::FloatVecConstant{std::vector<float>(80), F32("b_k", {80}, layout::x)});
       },
       "Check failed: bias_data_ptr->output.shape.layout == ir::layout::W Only layout 'W' accepted "
       "for MatMul BiasAdd"},
      {"weights",
       [](ir::InternalGraph& g) {
         // A Var carries no values, so there are no weight rows to move.
         Replace(g, "w_q", ir::Var{Bf("w_q", {80, 80}, layout::HW)});
       },
       "'w_ptr' Must be non NULL"},
      {"no_heads", [](ir::InternalGraph& g) { AttentionOf(g).num_heads = 0; },
       "Attention 'attn' has dim 40 and num_heads 0; both must be at least 1 to pad its heads"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    ir::InternalGraph g = ProjectedAttention().Build();
    c.edit(g);
    try {
      PassPadAttention(test::ModuleOf(g));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// The bias declares 80 entries but holds 50, and moving head 1 needs old entries 40 to 79. The
// error is std::out_of_range, which is not a std::runtime_error, so it cannot join the table of
// refusals above.
TEST(PadAttention, MissingValuesAreOutOfRange) {
  ir::InternalGraph g = ProjectedAttention().Build();
  Replace(g, "b_v", ir::FloatVecConstant{std::vector<float>(50), F32("b_v", {80}, layout::W)});
  EXPECT_THROW(PassPadAttention(test::ModuleOf(g)), std::out_of_range);
}

TEST(PadAttention, NeedsExactlyOneFunction) {
  ir::InternalModule mod;
  mod.AddFunction("a") = ProjectedAttention().Build();
  mod.AddFunction("b") = ProjectedAttention().Build();
  try {
    PassPadAttention(mod);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Check failed: mod.functions.size() == 1 (2 vs. 1) ");
  }
}

// x W^T + b per role, then attention with scale 1/sqrt(dim) over heads of D, in double.
std::vector<double> Reference(const ir::InternalGraph& g, const ProjectedAttention& p) {
  // Batch and token are flattened into one row index, b * N + i.
  const int E = p.E(), rows = p.B * p.N;
  std::vector<std::vector<double>> projected;
  for (const char* r : kRoles) {
    const std::string role = r;
    const std::vector<float>& x = ValuesOf(g, "x_" + role);
    const std::vector<float>& w = ValuesOf(g, "w_" + role);
    const std::vector<float>& b = ValuesOf(g, "b_" + role);
    std::vector<double> y(static_cast<std::size_t>(rows) * E);
    for (int i = 0; i < rows; ++i) {
      for (int o = 0; o < E; ++o) {
        double acc = b[o];
        // Row o of the weights produces output column o, which is the product with the transposed
        // matrix. The sum starts from the bias.
        for (int k = 0; k < E; ++k) acc += static_cast<double>(x[i * E + k]) * w[o * E + k];
        y[i * E + o] = acc;
      }
    }
    projected.push_back(std::move(y));
  }
  const std::vector<double>& v = projected[0];
  const std::vector<double>& q = projected[1];
  const std::vector<double>& k = projected[2];
  std::vector<double> out(static_cast<std::size_t>(rows) * E);
  for (int b = 0; b < p.B; ++b) {
    for (int h = 0; h < p.H; ++h) {
      for (int i = 0; i < p.N; ++i) {
        std::vector<double> s(p.N);
        double largest = -INFINITY;
        for (int j = 0; j < p.N; ++j) {
          double dot = 0;
          for (int d = 0; d < p.D; ++d) {
            // Head h occupies columns h * D to h * D + D - 1 of a row. With N = 16 and D = 40,
            // batch 1, token 3, head 1, column 5 is at (16 + 3) * 80 + 45 = 1565.
            dot += q[(b * p.N + i) * E + h * p.D + d] * k[(b * p.N + j) * E + h * p.D + d];
          }
          // With the mask, token i attends only to tokens up to itself. A score of minus infinity
          // becomes a weight of exactly zero, and j = i always remains, so `largest` is finite for
          // finite scores.
          s[j] = p.mask && j > i ? -INFINITY : dot / std::sqrt(static_cast<double>(p.D));
          largest = std::max(largest, s[j]);
        }
        double sum = 0;
        // Subtracting the largest score keeps every exponent at or below zero, so exp cannot
        // overflow. The loop also overwrites the scores with unnormalized weights, which the next
        // loop divides by `sum`.
        for (double& x : s) sum += (x = std::exp(x - largest));
        for (int d = 0; d < p.D; ++d) {
          double acc = 0;
          for (int j = 0; j < p.N; ++j) acc += s[j] / sum * v[(b * p.N + j) * E + h * p.D + d];
          out[(b * p.N + i) * E + h * p.D + d] = acc;
        }
      }
    }
  }
  return out;
}

// Padding runs first and decomposition second, on the padded graph. The result is compared with a
// reference computed from the unpadded graph, so padding must not change the attention's values
// beyond the tolerance of ExpectRowsClose.
TEST(PadAttention, PaddedAndDecomposedAgreesWithAFloatReferenceOnTheBf16Interpreter) {
  for (const bool mask : {false, true}) {
    ProjectedAttention p;
    p.B = 2;
    p.N = 16;
    p.mask = mask;
    const ir::InternalGraph in = p.Build();
    const ir::InternalModule padded = PassPadAttention(test::ModuleOf(in));
    const ir::InternalGraph result = DecomposeTransformerNodes(test::OnlyGraph(padded));
    // Taken from the original graph: the padded one writes the same "attn" tensor from its last
    // node, so this also finds the result there.
    const ir::Tensor out = FindNode<ir::Attention>(in, "attn")->output;
    SCOPED_TRACE(mask ? "mask" : "no mask");
    test::ExpectRowsClose(test::RunOnBf16Interpreter(result, out), Reference(in, p), p.E());
  }
}

}  // namespace
}  // namespace nyra::compile
