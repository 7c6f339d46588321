// Splitting of fused attention projections into one projection per Attention input.
#include "virtual/bf16/self_attention_split.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/user_error.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

// The wide product that computes all blocks, and the bias addition after it (null for the
// Cast form, which has none).
struct FusedProjection {
  // These point into the nodes held by the Relations they were looked up in, so the struct must
  // not outlive it. FindFusedProjection sets only this one and `bias`; SplitAttention fills in
  // `weights` and `biases` after its shape and source checks.
  const ir::MatMul* mmul = nullptr;
  const ir::BiasAdd* bias = nullptr;
  const ir::FloatVecConstant* weights = nullptr;
  const ir::FloatVecConstant* biases = nullptr;
};

// Looks only at the producer of the value input; that key and query come from the same product is
// checked later in SplitAttention. The returned struct still has null constants.
FusedProjection FindFusedProjection(const ir::Attention& n, const Relations& rel) {
  const ir::InternalNodeVariant& producer = rel.ops.at(n.input_value.id);
  if (const auto* bias = producer.get<ir::BiasAdd>()) {
    const ir::InternalNodeVariant& data = rel.ops.at(bias->data.id);
    if (!data.is<ir::MatMul>()) FailCheck("rel.ops.at(bias->data.id).is<ir::MatMul>()", "");
    FusedProjection p;
    p.mmul = data.get<ir::MatMul>();
    p.bias = bias;
    return p;
  }
  if (const auto* cast = producer.get<ir::Cast>()) {
    // A Cast of anything but a MatMul is refused here, since there would be no weight matrix to
    // cut into blocks.
    const auto* mmul = rel.ops.at(cast->input.id).get<ir::MatMul>();
    if (mmul == nullptr) throw std::runtime_error("'mmul' Must be non NULL");
    FusedProjection p;
    p.mmul = mmul;
    return p;
  }
  throw std::runtime_error("Unknown capture pattern");
}

// The tensor a Cast converts, or `t` itself when no Cast produces it.
std::string ResolveCastSource(const ir::Tensor& t, const Relations& rel) {
  // Looks through one Cast only: for a Cast of a Cast the result is the inner Cast's output. An id
  // that no node produces throws from `at`.
  if (!rel.ops.at(t.id).is<ir::Cast>()) return t.id;
  const std::vector<std::string>& args = rel.arguments.at(t.id);
  if (args.size() != 1) FailCheckValues("rel.arguments.at(t.id).size() == 1", args.size(), 1, "");
  return args.front();
}

// Values b*len .. b*len + len - 1 of a constant.
std::vector<float> Block(const ir::FloatVecConstant& c, std::int32_t b, std::int64_t len) {
  // The product is taken in 64 bits because a block length of E * E times the index can exceed 32
  // bits.
  const std::int64_t begin = static_cast<std::int64_t>(b) * len;
  // With E = 4 and three stacked blocks the constant has 48 values. Block 2 covers 32 to 47 and
  // passes, as 32 + 16 = 48, while block 3 would end at 64 and throws. The test must come before
  // the iterator arithmetic below, which is undefined past the end.
  if (b < 0 || begin + len > static_cast<std::int64_t>(c.values.size())) {
    throw std::out_of_range("Block " + std::to_string(b) + " of " + std::to_string(len) +
                            " values lies beyond the " + std::to_string(c.values.size()) +
                            " values of constant '" + c.output.id + "'");
  }
  return std::vector<float>(c.values.begin() + begin, c.values.begin() + begin + len);
}

// The projection of block b into the Attention input `t`, which takes its new id and shape.
void EmitBlockProjection(const FusedProjection& p, std::int32_t b, const std::string& suffix,
                         std::int32_t E, std::int32_t S, ir::Tensor& t,
                         std::vector<ir::InternalNodeVariant>& nodes) {
  const std::int64_t square = static_cast<std::int64_t>(E) * E;
  // The suffix keeps the weight blocks apart: all of them derive their id from the same fused
  // constant.
  const ir::Tensor weight{ir::DataType::BrainFloat16, ir::Shape({E, E}, ir::layout::HW),
                          p.mmul->data.id + suffix};
  nodes.emplace_back(ir::FloatVecConstant{Block(*p.weights, b, square), weight});

  // The id changes before the names below are built from it: input "x" with suffix "_value" gives
  // "x_value", "x_value_mmul" and "x_value_bias". Value and key can arrive with the same id, so
  // without the suffix two nodes would write one tensor.
  t.id += suffix;
  // The batch size is read from the old shape before the assignment replaces it.
  t.shape = ir::Shape({t.shape.DimOf('N'), S, E}, ir::layout::NHW);
  const ir::Tensor product{ir::DataType::Float32, t.shape, t.id + "_mmul"};
  nodes.emplace_back(ir::MatMul{p.mmul->input, weight, product});

  // The biases are cut by the same block index as the weights, but with E values per block instead
  // of E * E.
  if (p.bias != nullptr) {
    const ir::Tensor bias{ir::DataType::Float32, ir::Shape({E}, ir::layout::W), t.id + "_bias"};
    nodes.emplace_back(ir::FloatVecConstant{Block(*p.biases, b, E), bias});
    nodes.emplace_back(ir::BiasAdd{product, bias, t});
    return;
  }
  // Without a bias step, something still has to turn the Float32 product into a tensor of the type
  // the Attention reads; this takes the place of the Cast.
  ir::ActInternal convert{};
  convert.input = product;
  convert.output = t;
  nodes.emplace_back(convert);
}

// The copy of `n` with its own projections, after them in `nodes`.
std::vector<ir::InternalNodeVariant> SplitAttention(const ir::Attention& n, const Relations& rel) {
  // Width of all heads together: 12 heads of dim 64 give E = 768, so the fused weight must have
  // 2304 or 1536 rows and 768 columns.
  const std::int32_t E = n.dim * n.num_heads;
  FusedProjection p = FindFusedProjection(n, rel);

  const auto [wR, wC] = p.mmul->data.shape.UnpackAs<2>(ir::layout::HW);
  if (!(wR == 3 * E || wR == 2 * E)) {
    FailCheck("wR == (3 * E) || wR == (2 * E)",
              "MatMul needs to project to all 3 or 2 atten inputs");
  }
  if (wC != E) FailCheckValues("wC == E", wC, E, "MatMul columns are not H * D");
  const bool three_blocks = wR == 3 * E;

  // Sources are compared behind their Casts, so inputs that are separate Casts of one tensor still
  // count as the same source.
  const std::string value_id = ResolveCastSource(n.input_value, rel);
  const std::string query_id = ResolveCastSource(n.input_query, rel);
  const std::string key_id = ResolveCastSource(n.input_key, rel);
  const std::string ids = "V[" + value_id + "] Q[" + query_id + "] K[" + key_id + "]";
  // Each new MatMul reads the input of the one fused product, so an input that came from elsewhere
  // would silently be computed from the wrong data.
  if (three_blocks && !(value_id == query_id && value_id == key_id)) {
    FailCheck("value_id == query_id && value_id == key_id",
              "When projecting to 3 blocks they all need to have the same source: " + ids);
  }
  // With two blocks the query has its own source; its tensor is left as it is in the copy and gets
  // no projection.
  if (!three_blocks && !(value_id == key_id && value_id != query_id)) {
    FailCheck("value_id == key_id && value_id != query_id",
              "When projecting to 2 blocks only [value,key] is supported: " + ids);
  }

  // The weights must be a constant, because their values are cut into blocks here and not at run
  // time.
  p.weights = rel.ops.at(p.mmul->data.id).get<ir::FloatVecConstant>();
  if (p.weights == nullptr) throw std::runtime_error("'weights' Must be non NULL");
  if (p.bias != nullptr) {
    p.biases = rel.ops.at(p.bias->bias.id).get<ir::FloatVecConstant>();
    if (p.biases == nullptr) throw std::runtime_error("'biases' Must be non NULL");
  }

  // The edits go to a copy: EmitBlockProjection renames the input tensors of `copy` through its
  // reference parameter, while `n` stays intact.
  ir::Attention copy = n;
  const std::int32_t S = n.seq_length;
  std::vector<ir::InternalNodeVariant> nodes;
  // The slice number picks the block, so the stacking order is free: slice_value = 2 takes values
  // 2 * E * E up to 3 * E * E of the weights.
  EmitBlockProjection(p, n.slice_value, "_value", E, S, copy.input_value, nodes);
  EmitBlockProjection(p, n.slice_key, "_key", E, S, copy.input_key, nodes);
  if (three_blocks) EmitBlockProjection(p, n.slice_query, "_query", E, S, copy.input_query, nodes);
  // Each projection now yields just its own block, so an old slice number would point past it.
  // Zero slices also make PassSplitSelfAttention copy this node if it runs again.
  copy.slice_value = 0;
  copy.slice_key = 0;
  copy.slice_query = 0;
  nodes.emplace_back(copy);
  return nodes;
}

}  // namespace

ir::InternalModule PassSplitSelfAttention(const ir::InternalModule& mod) {
  if (mod.functions.size() != 1) {
    FailCheckValues("mod.functions.size() == 1", mod.functions.size(), 1, "");
  }
  const auto& [name, graph] = *mod.functions.begin();
  const Relations rel(graph);
  ir::InternalModule result;
  ir::InternalGraph& out = result.AddFunction(name);
  // Nodes are appended from last to first, but those of a split Attention in forward order, so
  // `out` has no usable order until the final sort.
  for (auto it = rel.op_ids.rbegin(); it != rel.op_ids.rend(); ++it) {
    const ir::InternalNodeVariant& node = rel.ops.at(*it);
    const auto* n = node.get<ir::Attention>();
    // One non-zero slice is enough to mark a fused projection, since the blocks of one product
    // cannot all be block 0.
    if (n == nullptr || (n->slice_value == 0 && n->slice_query == 0 && n->slice_key == 0)) {
      out.operators.push_back(node);
      continue;
    }
    for (ir::InternalNodeVariant& added : SplitAttention(*n, rel)) {
      out.operators.push_back(std::move(added));
    }
  }
  // The fused projection, its bias step and their constants have no reader left.
  return PassTopoSort(PassPruneGraph(result));
}

}  // namespace nyra::compile
