// Finds the convolution chains of a float32 graph that one oneDNN primitive can compute.
#include "interpreter/conv_fusion.h"

#include <map>
#include <set>

#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

bool IsActivation(const ir::Tensor& t) {
  return t.type == ir::DataType::Float32 && t.shape.rank == 4 && t.shape.layout == ir::layout::NCHW;
}

bool SameActivation(const ir::Tensor& a, const ir::Tensor& b) {
  return IsActivation(a) && IsActivation(b) && a.shape.shape == b.shape.shape;
}

// The observer that is `node`, or null.
const ir::QuantizerObserver* AsObserver(const ir::InternalNodeVariant& node) {
  if (const auto* o = node.get<ir::MinMaxObserver>()) return o;
  if (const auto* o = node.get<ir::MovingAvgObserver>()) return o;
  if (const auto* o = node.get<ir::HistogramObserver>()) return o;
  return nullptr;
}

// The only node that reads `id`, or null when none or several do (an output node counts).
const ir::InternalNodeVariant* OnlyReader(const compile::Relations& relations,
                                          const std::string& id, std::string& reader_id) {
  const auto readers = relations.consumers.find(id);
  if (readers == relations.consumers.end() || readers->second.size() != 1) return nullptr;
  reader_id = readers->second.front();
  const auto node = relations.ops.find(reader_id);
  return node == relations.ops.end() ? nullptr : &node->second;
}

// Ids given to more than one node: the interpreter binds only the first of them, so chains keep
// away from them.
std::set<std::string> RepeatedIds(const ir::InternalGraph& graph) {
  std::map<std::string, int> count;
  for (const auto& node : graph.operators) {
    if (node.is<ir::OutputNode>()) continue;
    ++count[node.Visit(compile::GetTensor{}).id];
  }
  std::set<std::string> repeated;
  for (const auto& [id, n] : count) {
    if (n > 1) repeated.insert(id);
  }
  return repeated;
}

}  // namespace

std::vector<ConvChain> FindConvChains(const ir::InternalGraph& graph) {
  const compile::Relations relations(graph);
  const std::set<std::string> repeated = RepeatedIds(graph);
  std::vector<ConvChain> chains;
  std::set<std::string> taken;  // nodes of earlier chains: an addition joins one chain only
  for (const std::string& id : relations.op_ids) {
    const auto* conv = relations.ops.at(id).get<ir::Conv2d>();
    if (conv == nullptr || !IsActivation(conv->output) || repeated.count(id) != 0) continue;
    ConvChain chain;
    chain.conv = id;
    std::string current = id;
    int activations = 0;
    while (true) {
      std::string next;
      const ir::InternalNodeVariant* reader = OnlyReader(relations, current, next);
      if (reader == nullptr || repeated.count(next) != 0 || taken.count(next) != 0) break;
      if (const auto* observer = AsObserver(*reader)) {
        // A copy of the tensor it reads: the chain goes on from its result.
        if (observer->input.id != current || !SameActivation(observer->input, observer->output) ||
            !SameActivation(observer->input, conv->output)) {
          break;
        }
        chain.members.push_back(next);
        chain.observers.push_back(next);
        current = next;
        continue;
      }
      if (const auto* bias = reader->get<ir::BiasAdd>()) {
        const bool fits = chain.members.empty() && bias->data.id == current &&
                          bias->bias.id != current && SameActivation(bias->data, bias->output) &&
                          SameActivation(bias->data, conv->output) &&
                          bias->bias.type == ir::DataType::Float32 && bias->bias.shape.rank == 1 &&
                          bias->bias.shape.size == bias->data.shape.shape[1];
        if (!fits) break;
        chain.bias_add = next;
        chain.bias = bias->bias.id;
      } else if (const auto* add = reader->get<ir::AddOp>()) {
        const bool lhs = add->lhs.id == current;
        const ir::Tensor& other = lhs ? add->rhs : add->lhs;
        const bool fits =
            (lhs || add->rhs.id == current) && other.id != current && chain.residual.empty() &&
            chain.post_ops.empty() && SameActivation(add->lhs, add->rhs) &&
            SameActivation(add->lhs, add->output) && SameActivation(add->lhs, conv->output);
        if (!fits) break;
        chain.residual = other.id;
        chain.post_ops.push_back({dnnl_ops::ConvPostOp::Kind::kResidualAdd});
      } else if (activations > 0) {
        // oneDNN 2.6's kernels mix up the bounds of two clips in one primitive: one activation
        // per chain.
        break;
      } else if (const auto* relu = reader->get<ir::ReLU>()) {
        if (!SameActivation(relu->input, relu->output) ||
            !SameActivation(relu->input, conv->output)) {
          break;
        }
        chain.post_ops.push_back({dnnl_ops::ConvPostOp::Kind::kReLU});
      } else if (const auto* clip = reader->get<ir::Clip>()) {
        // Clip bounds the top first; oneDNN's clip the bottom first: they agree when min <= max.
        if (!SameActivation(clip->input, clip->output) ||
            !SameActivation(clip->input, conv->output) || !(clip->min <= clip->max)) {
          break;
        }
        chain.post_ops.push_back({dnnl_ops::ConvPostOp::Kind::kClip, clip->min, clip->max});
      } else if (const auto* tanh = reader->get<ir::HardTanh>()) {
        if (!SameActivation(tanh->input, tanh->output) ||
            !SameActivation(tanh->input, conv->output) || !(tanh->min_val <= tanh->max_val)) {
          break;
        }
        chain.post_ops.push_back({dnnl_ops::ConvPostOp::Kind::kClip, tanh->min_val, tanh->max_val});
      } else {
        break;
      }
      if (!reader->is<ir::BiasAdd>() && !reader->is<ir::AddOp>()) ++activations;
      chain.members.push_back(next);
      current = next;
    }
    // Observers of the chain's result run as their own nodes after it.
    while (!chain.observers.empty() && chain.members.back() == chain.observers.back()) {
      chain.members.pop_back();
      chain.observers.pop_back();
    }
    if (chain.members.empty()) continue;
    taken.insert(chain.members.begin(), chain.members.end());
    chains.push_back(std::move(chain));
  }
  return chains;
}

}  // namespace nyra::execute::interpreter
