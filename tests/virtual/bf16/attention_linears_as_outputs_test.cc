// An attention whose own query, key and value linears are also graph outputs: the bf16 roads
// give each of those outputs its own values beside the attention's, SimulatorBf16 and
// InterpreterHwBf16 bit for bit, and each within the bf16 rounding of float32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_transformer.h"
#include "support/road_outputs.h"

namespace nyra {
namespace {

using Buffers = std::vector<std::vector<float>>;

// Which tensors beside the attention are graph outputs. The fused kinds build one projection
// of three blocks (value, key and query of `Case::slices`) that the attention reads in slices:
// its result, its product before the bias, or both are outputs.
enum class Extra {
  kQkv,
  kQuery,
  kKey,
  kValue,
  kInput,
  kQueryAndProduct,  // the query's linear and its product before the bias
  kFused,
  kFusedProduct,
  kFusedBoth,
  kFusedValueKey  // value and key fused in two blocks, the query its own linear: all returned
};

bool IsFused(Extra e) {
  return e == Extra::kFused || e == Extra::kFusedProduct || e == Extra::kFusedBoth ||
         e == Extra::kFusedValueKey;
}

// The blocks of a fused projection that hold the value, key and query (no query block in the
// two-block form).
struct Slices {
  std::int32_t value = 0, key = 1, query = 2;
};

struct Case {
  const char* name;
  std::int32_t batch, tokens, embed, heads;
  bool masked;
  bool layernorm;  // the attention reads a LayerNorm of the input rather than the input
  Extra extra;
  Slices slices = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// x (or its LayerNorm) through one linear of 3 x embed columns (2 x embed and a query linear of
// its own for kFusedValueKey), read by the attention in the slices of `c.slices`; the outputs
// are the tensors of `c.extra`, then the attention.
ir::Module BuildFused(const Case& c, test::HostTransformerNet& net, const ir::Tensor& in) {
  const bool two_blocks = c.extra == Extra::kFusedValueKey;
  const ir::Tensor qkv = net.Linear("att_qkv", in, (two_blocks ? 2 : 3) * c.embed);
  const ir::Tensor query = two_blocks ? net.Linear("att_q", in, c.embed) : qkv;
  ir::Module mod = net.Module("small", {qkv});
  ir::Graph& g = mod.functions.begin()->second;
  ir::Tensor product;
  for (const auto& n : g.operators)
    if (const auto* bias = n.get<ir::BiasAdd>(); bias != nullptr && bias->output.id == qkv.id)
      product = bias->data;
  ir::Attention a;
  a.input_value = qkv;
  a.input_query = query;
  a.input_key = qkv;
  a.dim = c.embed / c.heads;
  a.num_heads = c.heads;
  a.seq_length = c.tokens;
  a.query_length = c.tokens;
  a.slice_value = c.slices.value;
  a.slice_key = c.slices.key;
  a.slice_query = two_blocks ? 0 : c.slices.query;
  a.has_mask = c.masked;
  a.output = in;
  a.output.id = "att";
  g.operators.insert(g.operators.end() - 1, ir::NodeVariant(a));
  std::vector<ir::Tensor> outs;
  if (c.extra != Extra::kFusedProduct) outs.push_back(qkv);
  if (c.extra != Extra::kFused) outs.push_back(product);
  if (two_blocks) outs.push_back(query);
  outs.push_back(a.output);
  g.operators.back().get<ir::OutputNode>()->outputs = outs;
  return mod;
}

// x [batch, tokens, embed] (or its LayerNorm) into an attention; the outputs are the tensors of
// `extra`, then the attention.
ir::Module Build(const Case& c) {
  test::HostTransformerNet net(29);
  const ir::Tensor x = net.Input("x", {c.batch, c.tokens, c.embed});
  const ir::Tensor in = c.layernorm ? net.LayerNorm("ln", x) : x;
  if (IsFused(c.extra)) return BuildFused(c, net, in);
  const ir::Tensor att = net.Attention("att", in, c.heads, c.masked);
  ir::Module mod = net.Module("small", {att});
  ir::Graph& g = mod.functions.begin()->second;
  const ir::Attention* a = nullptr;
  for (const auto& n : g.operators)
    if (const auto* found = n.get<ir::Attention>()) a = found;
  std::vector<ir::Tensor> outs;
  switch (c.extra) {
    case Extra::kQkv:
      outs = {a->input_query, a->input_key, a->input_value};
      break;
    case Extra::kQuery:
      outs = {a->input_query};
      break;
    case Extra::kKey:
      outs = {a->input_key};
      break;
    case Extra::kValue:
      outs = {a->input_value};
      break;
    case Extra::kInput:
      outs = {in};
      break;
    case Extra::kQueryAndProduct:
      for (const auto& n : g.operators)
        if (const auto* bias = n.get<ir::BiasAdd>())
          if (bias->output.id == a->input_query.id) outs = {a->input_query, bias->data};
      break;
    default:
      break;
  }
  outs.push_back(att);
  g.operators.back().get<ir::OutputNode>()->outputs = outs;
  return mod;
}

Buffers RunRoad(const ir::Module& mod, const std::string& arch, const std::string& target,
                const std::vector<float>& input) {
  return test::RunEveryOutput(mod, arch, target, "small", input);
}

class AttentionLinearsAsOutputs : public testing::TestWithParam<Case> {};

TEST_P(AttentionLinearsAsOutputs, RoadsAgreeBitForBitAndStayNearFloat32) {
  const Case& c = GetParam();
  const ir::Module mod = Build(c);
  std::vector<float> input(static_cast<std::size_t>(c.batch * c.tokens * c.embed));
  std::mt19937 rng(c.tokens + c.embed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);

  const Buffers f32 = RunRoad(mod, "AXOM180R0001", "Interpreter", input);
  const Buffers hw = RunRoad(mod, "AXOM180R0003", "InterpreterHwBf16", input);
  Buffers sim;
  EXPECT_NO_THROW(sim = RunRoad(mod, "AXOM180R0003", "SimulatorBf16", input));
  ASSERT_EQ(hw.size(), f32.size());
  for (std::size_t o = 0; o < f32.size(); ++o) {
    SCOPED_TRACE("output " + std::to_string(o));
    float largest = 0.0f;
    for (float v : f32[o]) largest = std::max(largest, std::fabs(v));
    // Linears of 64 features and one softmax in bf16: well within a twentieth of the largest.
    const float bound = 0.05f * largest;
    std::size_t differ = 0, far = 0;
    for (std::size_t i = 0; i < f32[o].size(); ++i) {
      differ += sim.empty() || std::memcmp(&sim[o][i], &hw[o][i], sizeof(float)) != 0;
      far += !(std::fabs(hw[o][i] - f32[o][i]) <= bound);
    }
    EXPECT_EQ(differ, 0u) << "SimulatorBf16 against InterpreterHwBf16";
    EXPECT_EQ(far, 0u) << "InterpreterHwBf16 against float32 (largest " << largest << ")";
  }
}

const Case kCases[] = {
    {"qkv_2_heads", 1, 16, 64, 2, true, false, Extra::kQkv},
    {"qkv_8_heads_of_layernorm", 1, 40, 64, 8, false, true, Extra::kQkv},
    {"query_only", 1, 16, 64, 2, true, false, Extra::kQuery},
    {"value_only", 1, 16, 64, 2, true, false, Extra::kValue},
    {"qkv_batch_two", 2, 16, 64, 2, true, false, Extra::kQkv},
    {"qkv_one_head_32", 1, 16, 32, 1, false, false, Extra::kQkv},
    // Heads of 16 columns are padded to 32: the padded linears are new tensors beside the
    // outputs'.
    {"key_of_padded_heads", 1, 16, 64, 4, true, false, Extra::kKey},
    {"value_of_padded_heads_batch_two", 2, 16, 64, 4, true, false, Extra::kValue},
    {"layernorm_input", 1, 40, 64, 8, false, true, Extra::kInput},
    // A linear's result and its product before the bias, both returned: each fills its own.
    {"query_and_its_product", 1, 16, 64, 2, true, false, Extra::kQueryAndProduct},
    // One fused projection that the attention reads in slices, itself (or its product before
    // the bias) a graph output: heads of 16 (padded to 32), of 32 and of 64 columns.
    {"fused_padded_heads", 1, 16, 64, 4, true, false, Extra::kFused},
    {"fused_padded_heads_batch_two", 2, 16, 64, 4, true, false, Extra::kFused, {2, 0, 1}},
    {"fused_product_padded_heads", 1, 16, 64, 4, false, false, Extra::kFusedProduct},
    {"fused_and_product_8_heads_of_layernorm", 1, 40, 64, 8, false, true, Extra::kFusedBoth},
    {"fused_heads_of_32", 1, 16, 64, 2, true, false, Extra::kFused, {1, 2, 0}},
    {"fused_and_product_heads_of_32_batch_two", 2, 16, 64, 2, true, false, Extra::kFusedBoth},
    {"fused_wide_heads", 1, 16, 128, 2, true, false, Extra::kFused, {2, 0, 1}},
    {"fused_wide_heads_batch_two", 2, 16, 128, 2, false, false, Extra::kFusedBoth},
    {"fused_value_key_padded_heads_batch_two",
     2,
     16,
     64,
     4,
     true,
     false,
     Extra::kFusedValueKey,
     {1, 0, 0}},
    {"fused_value_key_wide_heads", 1, 16, 128, 2, false, false, Extra::kFusedValueKey},
};

INSTANTIATE_TEST_SUITE_P(Bf16, AttentionLinearsAsOutputs, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace nyra
