// A float32 host module of one transformer block in matrix layout (NHW): pre-norm masked
// self-attention and a GELU feed-forward layer, each added back to its input; weights from
// fixed seeds, scaled by their fan-in.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"

namespace nyra::test {

class HostTransformerNet {
 public:
  explicit HostTransformerNet(unsigned seed) : seed_(seed) {}

  ir::Tensor Input(const std::string& id, std::vector<std::int32_t> extents) {
    const ir::Tensor x = HostTensor(id, std::move(extents), ir::layout::NHW);
    graph_.operators.emplace_back(ir::Var{x});
    return x;
  }
  ir::Tensor LayerNorm(const std::string& id, const ir::Tensor& in) {
    const std::int32_t e = in.shape.shape[2];
    std::vector<float> gain = SeededValues(static_cast<std::size_t>(e), seed_++);
    for (float& v : gain) v = 1.0f + 0.25f * v;
    const ir::Tensor weight = Constant(id + "_w", {e}, ir::layout::W, gain);
    const ir::Tensor bias = Constant(id + "_b", {e}, ir::layout::W, Small(e));
    const ir::Tensor out = HostTensor(id, in.shape.shape, ir::layout::NHW);
    graph_.operators.emplace_back(ir::LayerNorm{in, weight, bias, true, out});
    return out;
  }
  // in [B, N, E] times the transposed weight [out, E], plus a bias of `out`.
  ir::Tensor Linear(const std::string& id, const ir::Tensor& in, std::int32_t out) {
    const std::int32_t e = in.shape.shape[2];
    std::vector<float> values = SeededValues(static_cast<std::size_t>(out * e), seed_++);
    const float scale = 1.0f / std::sqrt(static_cast<float>(e));
    for (float& v : values) v *= scale;
    const ir::Tensor weight = Constant(id + "_w", {out, e}, ir::layout::HW, values);
    const ir::Tensor product =
        HostTensor(id + "_mm", {in.shape.shape[0], in.shape.shape[1], out}, ir::layout::NHW);
    graph_.operators.emplace_back(ir::MatMul{in, weight, product});
    const ir::Tensor bias = Constant(id + "_b", {out}, ir::layout::W, Small(out));
    const ir::Tensor result = HostTensor(id, product.shape.shape, ir::layout::NHW);
    graph_.operators.emplace_back(ir::BiasAdd{product, bias, result});
    return result;
  }
  // Self-attention of `heads` heads over separate value, query and key projections, causal
  // unless `masked` is cleared.
  ir::Tensor Attention(const std::string& id, const ir::Tensor& in, std::int32_t heads,
                       bool masked = true) {
    const std::int32_t n = in.shape.shape[1], e = in.shape.shape[2];
    ir::Attention a;
    a.input_value = Linear(id + "_v", in, e);
    a.input_query = Linear(id + "_q", in, e);
    a.input_key = Linear(id + "_k", in, e);
    a.dim = e / heads;
    a.num_heads = heads;
    a.seq_length = n;
    a.query_length = n;
    a.has_mask = masked;
    a.output = HostTensor(id, in.shape.shape, ir::layout::NHW);
    graph_.operators.emplace_back(a);
    return a.output;
  }
  ir::Tensor Gelu(const std::string& id, const ir::Tensor& in) {
    const ir::Tensor out = HostTensor(id, in.shape.shape, ir::layout::NHW);
    graph_.operators.emplace_back(ir::GELU{in, out});
    return out;
  }
  ir::Tensor Add(const std::string& id, const ir::Tensor& a, const ir::Tensor& b) {
    const ir::Tensor out = HostTensor(id, a.shape.shape, ir::layout::NHW);
    graph_.operators.emplace_back(ir::AddOp{a, b, out});
    return out;
  }
  // in plus a constant table of in's shape (a position embedding, say).
  ir::Tensor AddTable(const std::string& id, const ir::Tensor& in) {
    const ir::Tensor table = Constant(id + "_t", in.shape.shape, ir::layout::NHW,
                                      Small(static_cast<std::int32_t>(in.shape.size)));
    return Add(id, in, table);
  }
  ir::Module Module(const std::string& name, const std::vector<ir::Tensor>& outputs) {
    graph_.operators.emplace_back(ir::OutputNode{outputs});
    ir::Module mod;
    mod.functions[name] = graph_;
    return mod;
  }

 private:
  ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                      const ir::Layout& layout, std::vector<float> values) {
    const ir::Tensor t = HostTensor(id, std::move(extents), layout);
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  std::vector<float> Small(std::int32_t count) {
    std::vector<float> values = SeededValues(static_cast<std::size_t>(count), seed_++);
    for (float& v : values) v *= 0.1f;
    return values;
  }

  ir::Graph graph_;
  unsigned seed_;
};

// x [batch, tokens, embed]: LayerNorm, masked attention of `heads` heads and an output
// projection added to x; LayerNorm, a GELU layer of twice the width and a projection back,
// added to the first sum. With `residual_first` each sum is written as usual, residual stream
// first (x + f(LN(x))); otherwise the branch comes first and the residual stream second.
inline ir::Module HostTransformerBlockModule(const std::string& name = "block",
                                             std::int32_t batch = 1, std::int32_t tokens = 16,
                                             std::int32_t embed = 64, std::int32_t heads = 2,
                                             bool residual_first = false) {
  HostTransformerNet net(31);
  const auto sum = [&](const std::string& id, const ir::Tensor& branch,
                       const ir::Tensor& residual) {
    return residual_first ? net.Add(id, residual, branch) : net.Add(id, branch, residual);
  };
  const ir::Tensor x = net.Input("x", {batch, tokens, embed});
  const ir::Tensor att = net.Attention("att", net.LayerNorm("ln1", x), heads);
  const ir::Tensor r1 = sum("r1", net.Linear("proj", att, embed), x);
  const ir::Tensor h = net.Gelu("h", net.Linear("fc1", net.LayerNorm("ln2", r1), 2 * embed));
  return net.Module(name, {sum("y", net.Linear("fc2", h, embed), r1)});
}

// The same block in the usual pre-norm form, each sum written x + f(LN(x)).
inline ir::Module HostPreNormTransformerBlockModule(const std::string& name = "block") {
  return HostTransformerBlockModule(name, 1, 16, 64, 2, true);
}

}  // namespace nyra::test
