// Padding of attention heads to the matrix path's 32-column block.
#include "virtual/bf16/attention_padding.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/user_error.h"
#include "config/arch.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/short_names.h"
#include "ir/tensor.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

// Widens attention heads to a multiple of this block without changing the result. For an Attention
// whose dim is not such a multiple, the pass finds the bias and projection nodes behind its three
// inputs, rebuilds them with zero columns after each head, and runs the Attention on the wider
// tensors. A product with a selection matrix then drops the extra columns and writes the original
// output tensor, so later readers are unaffected. The main loop and the padding helpers share the
// handled set, which holds the ids of replaced nodes that must not be copied as well.
constexpr std::int32_t kHeadBlock = 32;

// Head width D, head count H, E = D * H, and their padded forms Dp and Ep = Dp * H.
struct HeadGeometry {
  // With D = 48 and H = 2, E is 96, Dp is 64 and Ep is 128.
  std::int32_t D, H, E, Dp, Ep;
};

// The optional bias step and projection product that produce one Attention input. `suffix`
// names the padded tensors: empty when the Attention alone reads them, so the padded nodes
// replace the projection; otherwise the projection stays for its other readers (a graph output,
// say) and the padded copies are new tensors beside it.
struct AttentionProjection {
  // Both pointers refer to nodes reached through the Relations object, which must outlive this
  // struct. Either may be null: bias when a MatMul feeds the Attention directly, mmul when the
  // bias step reads something else.
  const ir::BiasAdd* bias = nullptr;
  const ir::MatMul* mmul = nullptr;
  std::string suffix;
};

// Looks at the producer of t and, if that is a BiasAdd, one step further back for the MatMul. Any
// other producer throws, since there would be no weights to pad.
AttentionProjection FindAttentionProjection(const ir::Tensor& t, const Relations& rel) {
  const ir::InternalNodeVariant& producer = rel.ops.at(t.id);
  AttentionProjection p;
  const auto shared = [&](const ir::Tensor& x) { return rel.consumers.at(x.id).size() > 1; };
  p.bias = producer.get<ir::BiasAdd>();
  if (p.bias != nullptr) {
    p.mmul = rel.ops.at(p.bias->data.id).get<ir::MatMul>();
    // One extra reader of either the bias output or the product is enough to keep the originals,
    // because both nodes share one suffix.
    if (p.mmul != nullptr && (shared(t) || shared(p.bias->data))) p.suffix = "_pad";
    return p;
  }
  p.mmul = producer.get<ir::MatMul>();
  if (p.mmul != nullptr) {
    if (shared(t)) p.suffix = "_pad";
    return p;
  }
  throw std::runtime_error("Unexpected source node type: " + ir::OperatorIdToStr(producer.index()));
}

void PadW(ir::Tensor& t, const HeadGeometry& g) { t.shape.PadDimTo('W', g.Ep); }

// The bias step on the padded width and its constant with head h's entries from h * Dp.
void PadProjectionBias(const ir::BiasAdd& bias, const Relations& rel, const HeadGeometry& g,
                       const std::string& suffix, std::vector<ir::InternalNodeVariant>& nodes,
                       std::set<std::string>& handled) {
  // Works on a copy, as the original node is still needed unchanged by other readers when there is
  // a suffix.
  ir::BiasAdd copy = bias;
  PadW(copy.data, g);
  PadW(copy.bias, g);
  PadW(copy.output, g);
  copy.data.id += suffix;
  copy.bias.id += suffix;
  copy.output.id += suffix;
  nodes.emplace_back(copy);
  // An empty suffix leaves the id unchanged, so the old node must be skipped or two nodes would
  // write the same tensor.
  if (suffix.empty()) handled.insert(copy.output.id);

  // The padded values are computed here, so the bias has to be a constant.
  const auto* bias_data_ptr = rel.ops.at(bias.bias.id).get<ir::FloatVecConstant>();
  if (bias_data_ptr == nullptr) throw std::runtime_error("'bias_data_ptr' Must be non NULL");
  if (!(bias_data_ptr->output.shape.layout == ir::layout::W)) {
    FailCheck("bias_data_ptr->output.shape.layout == ir::layout::W",
              "Only layout 'W' accepted for MatMul BiasAdd");
  }
  ir::FloatVecConstant constant = *bias_data_ptr;
  PadW(constant.output, g);
  constant.output.id += suffix;
  // Slots not filled below stay zero, which makes the added columns of the bias zero.
  constant.values.assign(static_cast<std::size_t>(constant.output.shape.size), 0.0f);
  for (std::int32_t h = 0; h < g.H; ++h) {
    for (std::int32_t d = 0; d < g.D; ++d) {
      // With D = 48 and Dp = 64, entry 0 of head 1 moves from index 48 to 64, and indices 48 to 63
      // stay zero.
      constant.values.at(static_cast<std::size_t>(h) * g.Dp + d) =
          bias_data_ptr->values.at(static_cast<std::size_t>(h) * g.D + d);
    }
  }
  nodes.emplace_back(constant);
  if (suffix.empty()) handled.insert(constant.output.id);
}

// The projection with Ep output columns and its weights with head h's rows from h * Dp.
void PadProjectionMatMul(const ir::MatMul& mmul, const Relations& rel, const HeadGeometry& g,
                         const std::string& suffix, std::vector<ir::InternalNodeVariant>& nodes,
                         std::set<std::string>& handled) {
  ir::MatMul copy = mmul;
  PadW(copy.output, g);
  // MatMul multiplies by the transpose of data, so the rows of the weights are the output columns.
  // Padding H here matches the padded W of the output; the input keeps its width.
  copy.data.shape.PadDimTo('H', g.Ep);
  copy.output.id += suffix;
  copy.data.id += suffix;
  nodes.emplace_back(copy);
  if (suffix.empty()) handled.insert(copy.output.id);

  const auto* w_ptr = rel.ops.at(mmul.data.id).get<ir::FloatVecConstant>();
  if (w_ptr == nullptr) throw std::runtime_error("'w_ptr' Must be non NULL");
  ir::FloatVecConstant constant = *w_ptr;
  constant.output.shape.PadDimTo('H', g.Ep);
  constant.output.id += suffix;
  const auto [nb, rows, cols] = constant.output.shape.UnpackAs<3>(ir::layout::NHW);
  const std::size_t block = static_cast<std::size_t>(rows) * cols;
  // Source offsets take each weight matrix as E x E, that is, an input as wide as the output.
  const std::size_t real_block = static_cast<std::size_t>(g.E) * g.E;
  const std::size_t head_rows = static_cast<std::size_t>(g.D) * g.E;
  constant.values.assign(static_cast<std::size_t>(nb) * block, 0.0f);
  for (std::int32_t i = 0; i < nb; ++i) {
    for (std::int32_t h = 0; h < g.H; ++h) {
      // With D = 48, H = 2 and Dp = 64, head 1 starts at 48 * 96 = 4608 in the source and at 64 *
      // 96 = 6144 in the padded table. The rows between heads stay zero, so their output columns
      // are zero.
      const std::size_t to = i * block + static_cast<std::size_t>(h) * g.Dp * g.E;
      const std::size_t from = i * real_block + h * head_rows;
      // A head's D rows are contiguous, so they are copied as one run of D * E values.
      for (std::size_t j = 0; j < head_rows; ++j) {
        constant.values.at(to + j) = w_ptr->values.at(from + j);
      }
    }
  }
  nodes.emplace_back(constant);
  if (suffix.empty()) handled.insert(constant.output.id);
}

// Everything that replaces `n` and its projections.
std::vector<ir::InternalNodeVariant> PadAttention(const ir::Attention& n, const Relations& rel,
                                                  std::set<std::string>& handled) {
  // Each input gets its own padded projection; a tensor used twice would have its nodes emitted
  // twice under the same ids.
  if (std::set<std::string>{n.input_value.id, n.input_query.id, n.input_key.id}.size() != 3) {
    FailCheckValues(
        "(std::set<std::string>{attn->input_value.id, attn->input_query.id, "
        "attn->input_key.id}).size() == 3",
        std::set<std::string>{n.input_value.id, n.input_query.id, n.input_key.id}.size(), 3,
        "Inputs to attention must already been splitted");
  }
  if (n.num_heads < 1 || n.dim < 1) {
    throw std::runtime_error("Attention '" + n.output.id + "' has dim " + std::to_string(n.dim) +
                             " and num_heads " + std::to_string(n.num_heads) +
                             "; both must be at least 1 to pad its heads");
  }
  HeadGeometry g{};
  g.D = n.dim;
  g.H = n.num_heads;
  g.E = g.D * g.H;
  g.Dp = static_cast<std::int32_t>(RoundUpTo(g.D, kHeadBlock));
  g.Ep = g.Dp * g.H;

  // The order value, query, key is relied on below, where the suffixes are taken by index.
  const AttentionProjection projections[] = {FindAttentionProjection(n.input_value, rel),
                                             FindAttentionProjection(n.input_query, rel),
                                             FindAttentionProjection(n.input_key, rel)};
  std::vector<ir::InternalNodeVariant> nodes;
  // Nodes are collected by kind, not in execution order; the sort at the end of the pass puts them
  // right.
  for (const AttentionProjection& p : projections) {
    if (p.bias != nullptr) PadProjectionBias(*p.bias, rel, g, p.suffix, nodes, handled);
  }
  for (const AttentionProjection& p : projections) {
    if (p.mmul != nullptr) PadProjectionMatMul(*p.mmul, rel, g, p.suffix, nodes, handled);
  }

  // Only the shapes and ids change; dim stays at D. DecomposeAttention takes the head width from
  // the shape but the score scale from dim, so heads padded from 48 to 64 are still scaled by
  // 1/sqrt(48). The zero columns add nothing to the scores.
  ir::Attention padded = n;
  PadW(padded.input_value, g);
  PadW(padded.input_query, g);
  PadW(padded.input_key, g);
  padded.input_value.id += projections[0].suffix;
  padded.input_query.id += projections[1].suffix;
  padded.input_key.id += projections[2].suffix;
  PadW(padded.output, g);
  // The original output id is kept free for the last node below.
  padded.output.id += "_pad";
  nodes.emplace_back(padded);

  // Row c of the selection matrix picks column (c / D) * Dp + c mod D of the padded output.
  const ir::Tensor red_w{ir::DataType::BrainFloat16, ir::Shape({g.E, g.Ep}, ir::layout::HW),
                         n.output.id + "_red_w"};
  std::vector<float> selection(static_cast<std::size_t>(g.E) * g.Ep, 0.0f);
  for (std::int32_t c = 0; c < g.E; ++c) {
    // For D = 48 and Dp = 64, column 50 is entry 2 of head 1, so row 50 has its one at 64 + 2 =
    // 66.
    selection[static_cast<std::size_t>(c) * g.Ep + (c / g.D) * g.Dp + c % g.D] = 1.0f;
  }
  nodes.emplace_back(ir::FloatVecConstant{std::move(selection), red_w});
  const ir::Tensor unpad{ir::DataType::Float32, n.output.shape, n.output.id + "_unpad"};
  // The product with the transposed E x Ep matrix brings the width from Ep back to E.
  nodes.emplace_back(ir::MatMul{padded.output, red_w, unpad});
  ir::ActInternal convert{};
  convert.input = unpad;
  // Writing the original output tensor lets the Attention's readers stay as they are.
  convert.output = n.output;
  nodes.emplace_back(convert);
  return nodes;
}

bool HasAttention(const ir::InternalGraph& graph) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (node.is<ir::Attention>()) return true;
  }
  return false;
}

}  // namespace

ir::InternalModule PassPadAttention(const ir::InternalModule& mod) {
  // A module with no functions, or with no Attention in its first function, is returned unchanged,
  // before the check for a single function.
  if (mod.functions.empty() || !HasAttention(mod.functions.begin()->second)) return mod;
  if (mod.functions.size() != 1) {
    FailCheckValues("mod.functions.size() == 1", mod.functions.size(), 1, "");
  }
  const auto& [name, graph] = *mod.functions.begin();
  const Relations rel(graph);
  ir::InternalModule result;
  ir::InternalGraph& out = result.AddFunction(name);
  std::set<std::string> handled;
  // The reverse walk is meant to meet an Attention before its projections, so that handled is
  // filled by the time they come up.
  for (auto it = rel.op_ids.rbegin(); it != rel.op_ids.rend(); ++it) {
    if (handled.count(*it) != 0) continue;
    const ir::InternalNodeVariant& node = rel.ops.at(*it);
    const auto* n = node.get<ir::Attention>();
    // Other nodes, and an Attention whose dim is already a multiple of the block, are copied as
    // they are.
    if (n == nullptr || n->dim % kHeadBlock == 0) {
      out.operators.push_back(node);
      continue;
    }
    for (ir::InternalNodeVariant& added : PadAttention(*n, rel, handled)) {
      out.operators.push_back(std::move(added));
    }
  }
  // Nodes were appended in reverse, with the padded groups in an order of their own, so the graph
  // needs sorting before it is returned.
  return PassTopoSort(PassPruneGraph(result));
}

}  // namespace nyra::compile
