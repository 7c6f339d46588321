// Attention decomposition: the constant tables, the chain's nodes and attributes, its checks,
// and decomposed attention against a float reference on the bf16 interpreter.
#include "virtual/bf16/attention_decomposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix_graph_test_util.h"
#include "virtual/bf16/transformer_decomposition.h"

namespace nyra::compile {
namespace {

using ir::ActInternalOp;
using ir::ActInternalResidualOp;
using ir::DataType;
using test::Bf;
using test::FindNode;
namespace layout = ir::layout;

// Stands for a masked score: added to any finite score it gives -inf, which exp turns into 0, so a
// masked key gets no weight at all.
constexpr float kInf = std::numeric_limits<float>::infinity();

// An Attention "attn" over value "v", key "k" and query "q" of [B, N, E] ([B, QN, E] for the
// query, [H*B, QN, E/H] with a constant query).
ir::Attention MakeAttention(std::int32_t B, std::int32_t N, std::int32_t E, std::int32_t H,
                            std::int32_t QN, bool has_mask = false, bool constant_query = false) {
  ir::Attention a;
  a.input_value = Bf("v", {B, N, E}, layout::NHW);
  a.input_key = Bf("k", {B, N, E}, layout::NHW);
  // A constant query arrives already split by head, one matrix per head and batch. With B 2, H 2,
  // E 8 and QN 4 its shape is [4, 4, 4], where an ordinary query has [2, 4, 8].
  a.input_query =
      constant_query ? Bf("q", {H * B, QN, E / H}, layout::NHW) : Bf("q", {B, QN, E}, layout::NHW);
  // Integer division, so E has to be a multiple of H. By default dim equals the width of a head;
  // tests that must tell the two apart overwrite it afterwards.
  a.dim = E / H;
  a.num_heads = H;
  a.seq_length = N;
  a.query_length = QN;
  a.has_mask = has_mask;
  a.constant_query = constant_query;
  a.output = Bf("attn", {B, QN, E}, layout::NHW);
  return a;
}

// Collects the nodes in the order the decomposition hands them to its callback, so tests can check
// order as well as content. The graph holds the chain alone, without nodes that produce "v", "k"
// or "q".
ir::InternalGraph Chain(const ir::Attention& a) {
  ir::InternalGraph graph;
  DecomposeAttention(a, [&](const ir::InternalNodeVariant& n) { graph.operators.push_back(n); });
  return graph;
}

TEST(AttentionTables, IdentityStacksIdentityMatrices) {
  // The first argument counts the matrices and the second is their side. The (1, 3) case below
  // tells the two apart: swapped, it would give three 1x1 matrices, {1, 1, 1}, instead of nine
  // values. A zero or negative argument gives an empty table.
  EXPECT_EQ(Identity(2, 2), (std::vector<float>{1, 0, 0, 1, 1, 0, 0, 1}));
  EXPECT_EQ(Identity(1, 3), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(Identity(0, 3).empty());
  EXPECT_TRUE(Identity(3, 0).empty());
  EXPECT_TRUE(Identity(-2, 3).empty());
}

TEST(AttentionTables, MaskValuesAreCausal) {
  // Row i is a query and column j a key; an entry is masked when j > i. With 3 rows and 4 columns
  // the last row still masks column 3.
  const std::vector<float> expected = {0, -kInf, -kInf, -kInf,  //
                                       0, 0,     -kInf, -kInf,  //
                                       0, 0,     0,     -kInf};
  EXPECT_EQ(AttentionMaskValues(1, 3, 4), expected);
  // A count of 2 repeats the same table back to back, the matrix index being the outermost one.
  std::vector<float> two = expected;
  two.insert(two.end(), expected.begin(), expected.end());
  EXPECT_EQ(AttentionMaskValues(2, 3, 4), two);
  // More rows than columns: from row cols - 1 on nothing is masked.
  EXPECT_EQ(AttentionMaskValues(1, 4, 2), (std::vector<float>{0, -kInf, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(AttentionMaskValues(0, 3, 4).empty());
  EXPECT_TRUE(AttentionMaskValues(1, 3, 0).empty());
}

TEST(DecomposeAttention, ChainLengthFollowsMaskAndQuery) {
  // The suffixes are appended to the Attention's id, so the empty one stands for the node named
  // "attn" itself.
  struct Case {
    bool has_mask;
    bool constant_query;
    std::vector<std::string> suffixes;
  };
  const std::vector<std::string> all = {"_convert_q",      "_convert_v",    "_convert_k",
                                        "_qk_mmul",        "_qv_scale_val", "_qv_scale",
                                        "_mask_val",       "_mask",         "_sm_max_row",
                                        "_sm_stable",      "_sm_exp",       "_sm_sum_val",
                                        "_sm_sum",         "_sm_sum_inv",   "_sm",
                                        "_v_trans_val_mm", "_v_trans_mm",   "_v_trans",
                                        "_attn_mm",        "_attn",         ""};
  // Removes names but keeps the order of the rest, so each case also fixes the order of the chain.
  // Masking adds two nodes, and a constant query drops two: its layout conversion and the scale
  // constant. That gives 21, 19 or 17 nodes.
  auto without = [&](std::vector<std::string> drop) {
    std::vector<std::string> kept;
    for (const std::string& s : all) {
      if (std::find(drop.begin(), drop.end(), s) == drop.end()) kept.push_back(s);
    }
    return kept;
  };
  const std::vector<Case> cases = {
      {false, false, without({"_mask_val", "_mask"})},
      {true, false, all},
      {false, true, without({"_mask_val", "_mask", "_convert_q", "_qv_scale_val"})},
      {true, true, without({"_convert_q", "_qv_scale_val"})},
  };
  for (const Case& c : cases) {
    const ir::InternalGraph chain =
        Chain(MakeAttention(2, 4, 8, 2, 4, c.has_mask, c.constant_query));
    std::vector<std::string> expected;
    for (const std::string& s : c.suffixes) expected.push_back("attn" + s);
    EXPECT_EQ(test::NodeIds(chain), expected) << c.has_mask << c.constant_query;
  }
  EXPECT_EQ(Chain(MakeAttention(2, 4, 8, 2, 4)).operators.size(), 19u);
  EXPECT_EQ(Chain(MakeAttention(2, 4, 8, 2, 4, true)).operators.size(), 21u);
}

TEST(DecomposeAttention, NodesCarryTheirShapesAndAttributes) {
  // B 2, N 5, E 8, H 2 (D 4), QN 3, dim 9 (not D).
  ir::Attention a = MakeAttention(2, 5, 8, 2, 3, true);
  // Separates the scale from the head width: 1/sqrt(9) is 1/3, while a scale wrongly taken from D
  // would be 1/sqrt(4), or 1/2.
  a.dim = 9;
  const ir::InternalGraph g = Chain(a);

  // Splitting turns [B, rows, E] into [H * B, rows, D]: the 2 batches of 2 heads become 4 matrices
  // of width 4. Here num_columns is the number of heads and width that of one head.
  for (const char* id : {"attn_convert_q", "attn_convert_v", "attn_convert_k"}) {
    const auto* convert = FindNode<ir::ConvertMatMulLayout>(g, id);
    ASSERT_NE(convert, nullptr) << id;
    EXPECT_FALSE(convert->invert);
    EXPECT_EQ(convert->offset, 0);
    EXPECT_EQ(convert->width, 4);
    EXPECT_EQ(convert->num_columns, 2);
    EXPECT_EQ(convert->output.type, DataType::BrainFloat16);
    EXPECT_EQ(convert->output.shape.layout, layout::NHW);
  }
  // The loop above has already asserted that these nodes exist, so they can be dereferenced
  // directly. Query and key differ only in their rows, 3 against 5.
  EXPECT_EQ(FindNode<ir::ConvertMatMulLayout>(g, "attn_convert_q")->output.shape.shape,
            (std::vector<std::int32_t>{4, 3, 4}));
  EXPECT_EQ(FindNode<ir::ConvertMatMulLayout>(g, "attn_convert_k")->output.shape.shape,
            (std::vector<std::int32_t>{4, 5, 4}));

  // Each query row is multiplied with each key row, which is why two tensors of width 4 give 3
  // rows of 5 scores. The product leaves bf16 for Float32, so the softmax works on Float32 scores.
  const auto* qk = FindNode<ir::MatMul>(g, "attn_qk_mmul");
  ASSERT_NE(qk, nullptr);
  EXPECT_EQ(qk->input.id, "attn_convert_q");
  EXPECT_EQ(qk->data.id, "attn_convert_k");
  EXPECT_EQ(qk->output.type, DataType::Float32);
  EXPECT_EQ(qk->output.shape.shape, (std::vector<std::int32_t>{4, 3, 5}));

  // The scale follows dim, one entry per key.
  const auto* scale = FindNode<ir::FloatVecConstant>(g, "attn_qv_scale_val");
  ASSERT_NE(scale, nullptr);
  // Compared exactly, so the expected value is computed in double and narrowed to float once; a
  // root and quotient taken in float could differ in the last bit.
  EXPECT_EQ(scale->values, std::vector<float>(5, static_cast<float>(1.0 / std::sqrt(9.0))));
  EXPECT_EQ(scale->output.shape.layout, layout::W);
  const auto* scaled = FindNode<ir::ActInternal>(g, "attn_qv_scale");
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->residual.id, "attn_qv_scale_val");
  EXPECT_EQ(scaled->residual_op, ActInternalResidualOp::ResidualMul);
  // The five factors form a single row that is applied to each row of scores.
  EXPECT_EQ(scaled->broadcast_type, ir::ActInternal::I1_BCAST_ROW);

  // The mask of QN rows and N columns, per head and batch.
  const auto* mask = FindNode<ir::FloatVecConstant>(g, "attn_mask_val");
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->output.shape.shape, (std::vector<std::int32_t>{4, 3, 5}));
  EXPECT_EQ(mask->values, AttentionMaskValues(4, 3, 5));
  const auto* masked = FindNode<ir::ActInternal>(g, "attn_mask");
  ASSERT_NE(masked, nullptr);
  EXPECT_EQ(masked->input.id, "attn_qv_scale");
  EXPECT_EQ(masked->residual_op, ActInternalResidualOp::ResidualAdd);
  // The mask constant has the full shape of the scores, so it is added entry by entry with no
  // broadcast.
  EXPECT_EQ(masked->broadcast_type, 0u);

  // One maximum per query row, hence a last dimension of 1; the subtraction below spreads it over
  // the columns.
  const auto* max_row = FindNode<ir::MatReduceMax>(g, "attn_sm_max_row");
  ASSERT_NE(max_row, nullptr);
  EXPECT_EQ(max_row->input.id, "attn_mask");
  EXPECT_EQ(max_row->output.shape.shape, (std::vector<std::int32_t>{4, 3, 1}));
  // Taking the row's largest score off before the exponential leaves the softmax unchanged but
  // makes the largest exponent 0, so exp stays at or below 1 and cannot overflow. Input and
  // maximum have to come from the same scores, here the masked ones.
  const auto* stable = FindNode<ir::ActInternal>(g, "attn_sm_stable");
  ASSERT_NE(stable, nullptr);
  EXPECT_EQ(stable->input.id, "attn_mask");
  EXPECT_EQ(stable->residual.id, "attn_sm_max_row");
  EXPECT_EQ(stable->residual_op, ActInternalResidualOp::ResidualSub);
  EXPECT_TRUE(stable->residual_before_act);
  EXPECT_EQ(stable->broadcast_type, ir::ActInternal::I1_BCAST_COL);
  EXPECT_EQ(FindNode<ir::ActInternal>(g, "attn_sm_exp")->op, ActInternalOp::Exp);
  // 25 ones are a 5x5 matrix, N by N. Multiplying a row of five exponentials by it puts the row's
  // sum in all five columns, so its inverse already has the shape of the scores.
  const auto* ones = FindNode<ir::FloatVecConstant>(g, "attn_sm_sum_val");
  ASSERT_NE(ones, nullptr);
  EXPECT_EQ(ones->values, std::vector<float>(25, 1.0f));
  EXPECT_EQ(ones->output.shape.layout, layout::HW);
  EXPECT_EQ(FindNode<ir::ActInternal>(g, "attn_sm_sum_inv")->op, ActInternalOp::Inv);
  // The division by the sum is done as a product: the inverse sums times the exponentials.
  const auto* softmax = FindNode<ir::ActInternal>(g, "attn_sm");
  ASSERT_NE(softmax, nullptr);
  EXPECT_EQ(softmax->input.id, "attn_sm_sum_inv");
  EXPECT_EQ(softmax->residual.id, "attn_sm_exp");
  EXPECT_EQ(softmax->residual_op, ActInternalResidualOp::ResidualMul);

  // Identity(4, 4) is H * B matrices of side D; both happen to be 4 here.
  const auto* identity = FindNode<ir::FloatVecConstant>(g, "attn_v_trans_val_mm");
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->values, Identity(4, 4));
  // Since a product pairs rows with rows, multiplying the identity by the value transposes it:
  // entry (d, j) is the value's entry (j, d), and [4, 5, 4] becomes [4, 4, 5].
  const auto* v_trans = FindNode<ir::MatMul>(g, "attn_v_trans_mm");
  ASSERT_NE(v_trans, nullptr);
  EXPECT_EQ(v_trans->input.id, "attn_v_trans_val_mm");
  EXPECT_EQ(v_trans->data.id, "attn_convert_v");
  EXPECT_EQ(v_trans->output.shape.shape, (std::vector<std::int32_t>{4, 4, 5}));
  // The transposed value supplies rows of length 5 to match the softmax rows. Entry (i, d) then
  // sums weight (i, j) times value (j, d) over the 5 keys.
  const auto* attn_mm = FindNode<ir::MatMul>(g, "attn_attn_mm");
  ASSERT_NE(attn_mm, nullptr);
  EXPECT_EQ(attn_mm->input.id, "attn_sm");
  EXPECT_EQ(attn_mm->data.id, "attn_v_trans");
  EXPECT_EQ(attn_mm->output.shape.shape, (std::vector<std::int32_t>{4, 3, 4}));
  // A pass-through with neither activation nor residual, placed between the product and the
  // merging of the heads.
  const auto* plain = FindNode<ir::ActInternal>(g, "attn_attn");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->has_residual);
  EXPECT_EQ(plain->op, ActInternalOp::None);

  // The last node writes the Attention's own tensor.
  const auto* merge = FindNode<ir::ConvertMatMulLayout>(g, "attn");
  ASSERT_NE(merge, nullptr);
  EXPECT_TRUE(g.operators.back().is<ir::ConvertMatMulLayout>());
  // The inverted conversion puts the heads side by side again, from [4, 3, 4] back to [2, 3, 8].
  // Because id, type, shape and layout are those of the Attention's output, nodes that read "attn"
  // need no change.
  EXPECT_TRUE(merge->invert);
  EXPECT_EQ(merge->input.id, "attn_attn");
  EXPECT_EQ(merge->width, 4);
  EXPECT_EQ(merge->num_columns, 2);
  EXPECT_EQ(merge->output.type, a.output.type);
  EXPECT_EQ(merge->output.shape.shape, a.output.shape.shape);
  EXPECT_EQ(merge->output.shape.layout, a.output.shape.layout);
}

TEST(DecomposeAttention, WithoutMaskTheSoftmaxReadsTheScaledScores) {
  const ir::InternalGraph g = Chain(MakeAttention(1, 4, 8, 2, 4));
  // The maximum and the subtraction must move to the scaled scores together; if they read
  // different tensors, the value taken off would not be the row's own maximum.
  EXPECT_EQ(FindNode<ir::MatReduceMax>(g, "attn_sm_max_row")->input.id, "attn_qv_scale");
  EXPECT_EQ(FindNode<ir::ActInternal>(g, "attn_sm_stable")->input.id, "attn_qv_scale");
}

TEST(DecomposeAttention, ConstantQueryIsNotScaled) {
  const ir::InternalGraph g = Chain(MakeAttention(2, 4, 8, 2, 3, false, true));
  // The product reads "q" itself, as a constant query is already split by head and gets no
  // conversion node.
  EXPECT_EQ(FindNode<ir::MatMul>(g, "attn_qk_mmul")->input.id, "q");
  const auto* scaled = FindNode<ir::ActInternal>(g, "attn_qv_scale");
  ASSERT_NE(scaled, nullptr);
  // The node stays in the chain as a pass-through, so the steps after it read "attn_qv_scale"
  // whether or not the query is constant.
  EXPECT_FALSE(scaled->has_residual);
  EXPECT_EQ(scaled->residual_op, ActInternalResidualOp::None);
  EXPECT_EQ(scaled->broadcast_type, 0u);
  EXPECT_EQ(scaled->input.id, "attn_qk_mmul");
}

TEST(DecomposeAttention, KeyShapeIsNotRead) {
  ir::Attention a = MakeAttention(2, 4, 8, 2, 4);
  // A shape that contradicts the value's in each dimension. The converted key still has 4 matrices
  // of 4 rows and width 4, all derived from the value's [2, 4, 8] and the 2 heads.
  a.input_key.shape = ir::Shape({1, 7, 3}, layout::NHW);
  const ir::InternalGraph g = Chain(a);
  EXPECT_EQ(FindNode<ir::ConvertMatMulLayout>(g, "attn_convert_k")->output.shape.shape,
            (std::vector<std::int32_t>{4, 4, 4}));
}

TEST(DecomposeAttention, BadAttentionThrowsBeforeAppending) {
  // Each edit spoils one property of an otherwise valid Attention, and the full message is
  // compared, operands included. For 3 heads, 8 % 3 gives the 2 in the text. The head count has to
  // be checked before that remainder is taken, since a remainder by zero is undefined.
  struct Case {
    const char* name;
    std::function<void(ir::Attention&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"heads", [](ir::Attention& a) { a.num_heads = 3; }, "Check failed: E % H == 0 (2 vs. 0) "},
      {"batch",
       [](ir::Attention& a) {
         a.input_query.shape = ir::Shape({3, 4, 8}, layout::NHW);
       },
       "Check failed: B == QB (2 vs. 3) "},
      {"width",
       [](ir::Attention& a) {
         a.input_query.shape = ir::Shape({2, 4, 4}, layout::NHW);
       },
       "Check failed: _QE == E (4 vs. 8) "},
      {"cq_batch",
       [](ir::Attention& a) {
         a.constant_query = true;
         // Width 4 is right for a constant query, so only the batch is wrong: 2 where H * B is 4.
         // The next case reverses this, with 4 matrices but the unsplit width 8.
         a.input_query.shape = ir::Shape({2, 4, 4}, layout::NHW);
       },
       "Check failed: QB == H * B (2 vs. 4) "},
      {"cq_width",
       [](ir::Attention& a) {
         a.constant_query = true;
         a.input_query.shape = ir::Shape({4, 4, 8}, layout::NHW);
       },
       "Check failed: _QE == D (8 vs. 4) "},
      {"slice_value", [](ir::Attention& a) { a.slice_value = 1; },
       "Check failed: n.slice_value == 0 (1 vs. 0) Slice not supported"},
      {"slice_key", [](ir::Attention& a) { a.slice_key = 2; },
       "Check failed: n.slice_key == 0 (2 vs. 0) Slice not supported"},
      {"slice_query", [](ir::Attention& a) { a.slice_query = 1; },
       "Check failed: n.slice_query == 0 (1 vs. 0) Slice not supported"},
      {"no_heads", [](ir::Attention& a) { a.num_heads = 0; },
       "Attention 'attn' has num_heads 0; at least one head is needed"},
      {"negative_heads", [](ir::Attention& a) { a.num_heads = -2; },
       "Attention 'attn' has num_heads -2; at least one head is needed"},
      {"rank",
       [](ir::Attention& a) {
         a.input_value.shape = ir::Shape({4, 8}, layout::HW);
       },
       "Unpack size incorrect for rank 2. Provided 3"},
  };
  for (const Case& c : cases) {
    ir::Attention a = MakeAttention(2, 4, 8, 2, 4);
    c.edit(a);
    int appended = 0;
    try {
      // Counting the callbacks shows that all checks run before the first node is emitted, so a
      // caller that catches the error is not left with part of a chain.
      DecomposeAttention(a, [&](const ir::InternalNodeVariant&) { ++appended; });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(appended, 0) << c.name;
  }
}

// Softmax(Q_h K_h^T / sqrt(dim) [+ causal mask]) V_h per batch and head, heads side by side.
std::vector<double> AttentionReference(const std::vector<float>& v, const std::vector<float>& q,
                                       const std::vector<float>& k, int B, int N, int E, int H,
                                       int dim, bool mask) {
  // Heads are adjacent slices of D values within a row of E, so element d of head h in row i of
  // batch b is at (b * N + i) * E + h * D + d. With N 16, E 64 and D 32, batch 1, row 2, head 1,
  // element 3 is at 18 * 64 + 32 + 3 = 1187.
  const int D = E / H;
  std::vector<double> out(static_cast<std::size_t>(B) * N * E);
  for (int b = 0; b < B; ++b) {
    for (int h = 0; h < H; ++h) {
      for (int i = 0; i < N; ++i) {
        std::vector<double> s(N);
        double largest = -INFINITY;
        for (int j = 0; j < N; ++j) {
          double dot = 0;
          for (int d = 0; d < D; ++d) {
            dot += static_cast<double>(q[(b * N + i) * E + h * D + d]) *
                   k[(b * N + j) * E + h * D + d];
          }
          // Column j = i is never masked, so each row keeps a finite maximum and the subtraction
          // below never becomes -inf minus -inf, which would be NaN.
          s[j] = mask && j > i ? -INFINITY : dot / std::sqrt(static_cast<double>(dim));
          largest = std::max(largest, s[j]);
        }
        double sum = 0;
        // Overwrites each score with its exponential while summing. From here on s holds
        // unnormalised weights, with 0 for masked keys, and the loop below divides them by sum.
        for (double& x : s) sum += (x = std::exp(x - largest));
        for (int d = 0; d < D; ++d) {
          double acc = 0;
          for (int j = 0; j < N; ++j) acc += s[j] / sum * v[(b * N + j) * E + h * D + d];
          out[(b * N + i) * E + h * D + d] = acc;
        }
      }
    }
  }
  return out;
}

TEST(DecomposeAttention, AgreesWithAFloatReferenceOnTheBf16Interpreter) {
  const int B = 2, N = 16, E = 64, H = 2;
  for (const bool mask : {false, true}) {
    const ir::Attention a = MakeAttention(B, N, E, H, N, mask);
    const std::size_t count = static_cast<std::size_t>(B) * N * E;
    const std::vector<float> v = test::RandomBf16Values(count, 11);
    const std::vector<float> q = test::RandomBf16Values(count, 12, -2, 2);
    const std::vector<float> k = test::RandomBf16Values(count, 13, -2, 2);
    ir::InternalGraph graph;
    // The three inputs are constants written to the Attention's own input tensors, so the graph
    // can be run without being fed anything.
    graph.operators = test::NodeList(
        ir::FloatVecConstant{v, a.input_value}, ir::FloatVecConstant{q, a.input_query},
        ir::FloatVecConstant{k, a.input_key}, a, ir::OutputNode{{a.output}});
    const ir::InternalGraph result = DecomposeTransformerNodes(graph);
    // Makes sure the Attention was really replaced, so that the comparison below measures the
    // decomposed chain.
    ASSERT_EQ(test::CountNodes<ir::Attention>(result), 0);
    SCOPED_TRACE(mask ? "mask" : "no mask");
    test::ExpectRowsClose(test::RunOnBf16Interpreter(result, a.output),
                          AttentionReference(v, q, k, B, N, E, H, a.dim, mask), E);
  }
}

TEST(AttentionTables, OwnTokenMaskKeepsTheDiagonal) {
  // Off-diagonal entries are masked on both sides, unlike in the causal table, which leaves
  // everything left of the diagonal open. A count of 2 again repeats the matrix.
  EXPECT_EQ(OwnTokenMaskValues(1, 3),
            (std::vector<float>{0, -kInf, -kInf, -kInf, 0, -kInf, -kInf, -kInf, 0}));
  EXPECT_EQ(OwnTokenMaskValues(2, 2), (std::vector<float>{0, -kInf, -kInf, 0, 0, -kInf, -kInf, 0}));
  EXPECT_TRUE(OwnTokenMaskValues(0, 3).empty());
}

// A batch of B one-token sequences, as the shape standardisation hands it on: one matrix of B
// rows whose attributes still say one token. Each row attends to itself alone, so the output
// is the value, not a mix of the batch elements' values.
TEST(DecomposeAttention, JoinedOneTokenSequencesAttendToThemselves) {
  const int B = 3, E = 64;
  for (const bool mask : {false, true}) {
    for (const int H : {1, 2}) {
      ir::Attention a = MakeAttention(1, B, E, H, B, mask);
      // MakeAttention set both lengths to B, the number of rows. Setting them to 1 while the
      // tensors keep 3 rows is what marks the rows as separate sequences.
      a.seq_length = 1;
      a.query_length = 1;
      const std::size_t count = static_cast<std::size_t>(B) * E;
      const std::vector<float> v = test::RandomBf16Values(count, 21);
      const std::vector<float> q = test::RandomBf16Values(count, 22, -2, 2);
      const std::vector<float> k = test::RandomBf16Values(count, 23, -2, 2);
      ir::InternalGraph graph;
      graph.operators = test::NodeList(
          ir::FloatVecConstant{v, a.input_value}, ir::FloatVecConstant{q, a.input_query},
          ir::FloatVecConstant{k, a.input_key}, a, ir::OutputNode{{a.output}});
      const ir::InternalGraph result = DecomposeTransformerNodes(graph);
      SCOPED_TRACE(std::string(mask ? "mask" : "no mask") + ", heads " + std::to_string(H));
      // The reference sees the same data as B batches of one token. A softmax over a single score
      // is 1, so it returns the value, with or without the causal mask. If the rows were mixed,
      // row 2 would also take in rows 0 and 1, even under a causal mask.
      test::ExpectRowsClose(test::RunOnBf16Interpreter(result, a.output),
                            AttentionReference(v, q, k, B, 1, E, H, a.dim, mask), E);
    }
  }
}

}  // namespace
}  // namespace nyra::compile
