// Layout of the external I/O region shared by the subgraphs of a function and the host.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "config/arch.h"
#include "virtual/bf16/standardise_matmul_shape.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {
namespace {

// (internal, channel_padded, idx, offset, size, shape) of an area laid out so far.
using Available =
    std::map<std::string, std::tuple<bool, bool, int32_t, int32_t, int32_t, ir::Shape>>;

int32_t ByteSize(ir::DataType type) {
  return ir::type_map.at(static_cast<size_t>(type)).size_bytes;
}

// Narrows a size or offset of the I/O region to int, which the areas hold.
int32_t CheckedInt(int64_t value, const std::string& what, const std::string& id) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("I/O " + what + " " + std::to_string(value) + " of tensor " + id +
                             " does not fit the I/O region (at most 2^31 - 1 bytes)");
  }
  return static_cast<int32_t>(value);
}

int64_t ElementCount(const ir::Shape& shape) {
  int64_t count = 1;
  for (int32_t extent : shape.shape) count *= extent;
  return count;
}

bool HasChannelAxis(const ir::Shape& shape) {
  for (char c : shape.layout.letters) {
    if (c == 'C') return true;
  }
  return false;
}

std::vector<ir::QuantizationParameter> QtzOf(const ir::QuantizationParamMap& qtz,
                                             const std::string& id) {
  const auto it = qtz.find(id);
  return it == qtz.end() ? std::vector<ir::QuantizationParameter>{} : it->second;
}

// The node that computes tensor `id`, or nullptr: a subgraph's Var of it only passes on what an
// earlier subgraph computed, so every subgraph is searched.
const ir::InternalNodeVariant* Producer(const std::vector<ir::InternalGraph>& subgraphs,
                                        const std::string& id) {
  for (const ir::InternalGraph& subgraph : subgraphs) {
    for (const ir::InternalNodeVariant& node : subgraph.operators) {
      if (node.is<ir::OutputNode>() || node.is<ir::Var>()) continue;
      if (node.Visit(GetTensor{}).id == id) return &node;
    }
  }
  return nullptr;
}

struct OutputChoice {
  bool internal = true;
  int32_t idx = 0;
  const ir::Tensor* external = nullptr;
};

// Which function output, if any, the subgraph output `t` stands for: itself, or for a Float32
// result the Cast input before it or else the activation input before that, the nearest first:
// an output computed from another output (a linear's result from its product) stands for its
// own. The cut may leave the Cast in a subgraph of its own, apart from the activation it reads.
OutputChoice ChooseOutput(const std::vector<ir::InternalGraph>& subgraphs, const ir::Tensor& t,
                          const IndexedTensors& outputs) {
  OutputChoice choice;
  auto take = [&](const std::string& id) {
    const auto it = outputs.find(id);
    if (it == outputs.end()) return false;
    choice.internal = false;
    choice.idx = it->second.first;
    choice.external = &it->second.second;
    return true;
  };
  if (take(t.id)) return choice;
  if (t.type != ir::DataType::Float32) return choice;
  const ir::InternalNodeVariant* producer = Producer(subgraphs, t.id);
  if (producer == nullptr || !producer->is<ir::Cast>()) return choice;
  const ir::Tensor c = producer->get<ir::Cast>()->input;
  if (take(c.id)) return choice;
  const ir::InternalNodeVariant* before = Producer(subgraphs, c.id);
  if (before == nullptr) return choice;
  if (const auto* act = before->get<ir::ActRegularBf16>()) take(act->input.id);
  if (const auto* act = before->get<ir::ActInternal>()) take(act->input.id);
  return choice;
}

// The caller buffers of each result the graph lists more than once, by the one `outputs` keeps
// for it (its last listing): every buffer of its listings, in listing order.
std::map<int32_t, std::vector<int32_t>> RepeatedListings(const ir::Graph& graph,
                                                         const IndexedTensors& outputs,
                                                         int32_t base) {
  std::map<int32_t, std::vector<int32_t>> listings;
  int32_t index = base;
  for (const ir::Tensor& t : graph.operators.back().get<ir::OutputNode>()->outputs) {
    listings[outputs.at(t.id).first].push_back(index++);
  }
  std::erase_if(listings, [](const auto& entry) { return entry.second.size() < 2; });
  return listings;
}

}  // namespace

IndexedTensors InputTensors(const ir::Graph& graph) {
  IndexedTensors inputs;
  int32_t index = 0;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) inputs[var->output.id] = {index++, var->output};
  }
  return inputs;
}

IndexedTensors OutputTensors(const ir::Graph& graph, int32_t base) {
  const ir::OutputNode* out =
      graph.operators.empty() ? nullptr : graph.operators.back().get<ir::OutputNode>();
  if (out == nullptr) throw std::runtime_error("Graph does not end with its OutputNode");
  IndexedTensors outputs;
  int32_t index = base;
  for (const ir::Tensor& t : out->outputs) outputs[t.id] = {index++, t};
  return outputs;
}

std::set<std::string> EmptySubgraphInputs(const ir::Graph& graph,
                                          const std::vector<ir::InternalGraph>& subgraphs) {
  std::set<std::string> skipped;
  if (graph.operators.size() == 2 && graph.operators[0].is<ir::Var>() &&
      graph.operators[1].is<ir::OutputNode>()) {
    return skipped;
  }
  for (const ir::InternalGraph& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) skipped.insert(subgraph.operators[0].get<ir::Var>()->output.id);
  }
  return skipped;
}

std::map<std::string, ir::Tensor> InputTensorShape(
    const std::vector<ir::InternalGraph>& subgraphs) {
  std::map<std::string, ir::Tensor> tensors;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    for (const ir::InternalNodeVariant& node : subgraph.operators) {
      if (const auto* var = node.get<ir::Var>()) tensors[var->output.id] = var->output;
    }
  }
  return tensors;
}

IoAreaAllocation AssignIoAreas(const ir::Graph& graph,
                               const std::vector<ir::InternalGraph>& subgraphs, const Arch& arch,
                               std::vector<Identity>& identities,
                               const ir::QuantizationParamMap& qtz_info) {
  IndexedTensors inputs = InputTensors(graph);
  IndexedTensors outputs = OutputTensors(graph, static_cast<int32_t>(inputs.size()));
  const std::map<int32_t, std::vector<int32_t>> listings =
      RepeatedListings(graph, outputs, static_cast<int32_t>(inputs.size()));
  const std::set<std::string> skipped = EmptySubgraphInputs(graph, subgraphs);
  for (IndexedTensors* map : {&inputs, &outputs}) {
    for (auto& entry : *map) {
      ir::Tensor& t = entry.second.second;
      if (!HasChannelAxis(t.shape)) t.shape = StandariseMatMulShape(t.shape);
    }
  }
  // Tensors that non-empty subgraphs read: an input they read keeps its own area even when
  // an empty subgraph passes it on as well.
  std::set<std::string> read_by_code;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    for (const std::string& id : subgraph.GetInputs()) read_by_code.insert(id);
  }

  const int64_t ch = arch.channels;
  int64_t offset = 0;
  Available available;
  for (const auto& [id, entry] : inputs) {
    const ir::Tensor& t = entry.second;
    const auto [n, c, h, w] = t.shape.UnpackAs<4>(ir::layout::NCHW);
    // The input lies in blocks of `ch` bytes of channels (the copy into device memory pads its
    // last block): a float32 input of 40 channels takes three blocks of 16, not 40 values.
    const int64_t block = std::max<int64_t>(ch / ByteSize(t.type), 1);
    const int64_t elements = c > block ? RoundUpTo(c, block) * h * n * w : int64_t{n} * c * h * w;
    const int32_t size = CheckedInt(elements * ByteSize(t.type), "size", id);
    available[id] = std::make_tuple(false, c > ch, entry.first, CheckedInt(offset, "offset", id),
                                    size, t.shape);
    if (!skipped.contains(id) || read_by_code.contains(id)) {
      offset = CheckedInt(offset + RoundUpTo(size, ch), "offset", id);
    }
  }

  // One caller buffer is filled by one area. A result both returned and read by a later
  // subgraph leaves its subgraph twice, or once and again through a subgraph that only casts it:
  // as itself, in its own type, for the reader, and through its cast, in the caller's type, for
  // the caller. The area in the caller's type stands for the function output; the other is
  // passed on internally.
  std::vector<std::vector<OutputChoice>> all_choices(subgraphs.size());
  for (size_t s = 0; s < subgraphs.size(); ++s) {
    if (IsEmptySubgraph(subgraphs[s])) continue;
    for (const ir::Tensor& t : subgraphs[s].operators.back().get<ir::OutputNode>()->outputs) {
      all_choices[s].push_back(ChooseOutput(subgraphs, t, outputs));
    }
  }
  const auto in_caller_type = [&](size_t s, size_t k) {
    const OutputChoice& choice = all_choices[s][k];
    return !choice.internal &&
           subgraphs[s].operators.back().get<ir::OutputNode>()->outputs[k].type ==
               choice.external->type;
  };
  const auto cast_elsewhere = [&](size_t s, size_t k) {
    for (size_t s2 = 0; s2 < all_choices.size(); ++s2) {
      for (size_t k2 = 0; k2 < all_choices[s2].size(); ++k2) {
        if ((s2 != s || k2 != k) && all_choices[s2][k2].idx == all_choices[s][k].idx &&
            in_caller_type(s2, k2)) {
          return true;
        }
      }
    }
    return false;
  };
  for (size_t s = 0; s < all_choices.size(); ++s) {
    if (IsEmptySubgraph(subgraphs[s])) continue;
    const std::vector<ir::Tensor>& listed =
        subgraphs[s].operators.back().get<ir::OutputNode>()->outputs;
    for (size_t k = 0; k < all_choices[s].size(); ++k) {
      const OutputChoice& choice = all_choices[s][k];
      if (choice.internal || listed[k].type != ir::DataType::BrainFloat16 ||
          choice.external->type != ir::DataType::Float32) {
        continue;
      }
      if (cast_elsewhere(s, k)) all_choices[s][k] = OutputChoice{};
    }
    // A tensor the cut lists twice among a subgraph's outputs (returned and read on) is stored
    // where its last area lies: that one fills the caller's buffer.
    for (size_t k = 0; k < listed.size(); ++k) {
      for (size_t later = k + 1; later < listed.size(); ++later) {
        if (listed[later].id == listed[k].id) all_choices[s][k] = OutputChoice{};
      }
    }
  }
  // A result the graph lists more than once leaves the cut once for each listing (a cast of
  // it for each) or just once: the areas that stand for it take its buffers in turn, and the
  // last of them fills those left over too.
  std::map<std::pair<size_t, size_t>, std::vector<int32_t>> also_fills;
  for (const auto& [kept, buffers] : listings) {
    std::vector<std::pair<size_t, size_t>> standing;
    for (size_t s = 0; s < all_choices.size(); ++s) {
      for (size_t k = 0; k < all_choices[s].size(); ++k) {
        if (!all_choices[s][k].internal && all_choices[s][k].idx == kept)
          standing.emplace_back(s, k);
      }
    }
    if (standing.empty() || standing.size() > buffers.size()) continue;
    for (size_t i = 0; i < standing.size(); ++i) {
      all_choices[standing[i].first][standing[i].second].idx = buffers[i];
    }
    also_fills[standing.back()].assign(
        buffers.begin() + static_cast<std::ptrdiff_t>(standing.size()), buffers.end());
  }

  IoAreaAllocation result;
  const size_t identities_before = identities.size();
  for (size_t s = 0; s < subgraphs.size(); ++s) {
    const ir::InternalGraph& subgraph = subgraphs[s];
    if (IsEmptySubgraph(subgraph)) {
      const ir::Tensor& t = subgraph.operators[0].get<ir::Var>()->output;
      const auto& r = available.at(t.id);
      const ir::Tensor& o = subgraph.operators[1].get<ir::OutputNode>()->outputs.at(0);
      const int64_t bytes = int64_t{arch.a_width / 8} * ElementCount(std::get<5>(r));
      const int32_t kept = outputs.at(o.id).first;
      const auto repeated = listings.find(kept);
      for (int32_t index :
           repeated == listings.end() ? std::vector<int32_t>{kept} : repeated->second) {
        identities.push_back({std::get<2>(r), index, CheckedInt(bytes, "size", t.id)});
      }
      continue;
    }
    SubGraphIoArea& area = result.areas.emplace_back();
    for (const ir::InternalNodeVariant& node : subgraph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr) continue;
      const ir::Tensor& tensor = var->output;
      CHECK(available.find(tensor.id) != available.end())
          << "Input to subgraph not available: " << tensor.id;
      const auto& [internal, padded, idx, start, size, shape] = available.at(tensor.id);
      area.offset[tensor.id] = start;
      area.input_shapes[tensor.id] = shape;
      area.inputs.push_back({internal || outputs.contains(tensor.id), padded, idx, start, size,
                             static_cast<int32_t>(tensor.type), shape, QtzOf(qtz_info, tensor.id)});
    }
    const std::vector<ir::Tensor>& subgraph_outputs =
        subgraph.operators.back().get<ir::OutputNode>()->outputs;
    const std::vector<OutputChoice>& choices = all_choices[s];
    for (size_t k = 0; k < subgraph_outputs.size(); ++k) {
      const ir::Tensor& t = subgraph_outputs[k];
      const OutputChoice& choice = choices[k];
      const ir::Shape& shape = choice.internal ? t.shape : choice.external->shape;
      const ir::DataType type = choice.internal ? t.type : choice.external->type;
      const auto [n, c, h, w] = shape.UnpackAs<4>(ir::layout::NCHW);
      // A matrix (a layout without channels) is stored row block after row block, its columns
      // packed: it has no channel axis to pad, and padding the one its unpacking shows would
      // make the area `ch` times the matrix.
      const int64_t channels = HasChannelAxis(shape) ? RoundUpTo(c, ch) : int64_t{c};
      const int32_t size =
          CheckedInt(int64_t{h} * n * w * channels * ByteSize(t.type), "size", t.id);
      const int32_t start = static_cast<int32_t>(offset);
      area.output_offset[t.id] = start;
      // The compile moves an output on by one batch element of this shape: the caller's
      // channels in whole blocks of L lanes (L: the lanes of a data word in the output's type),
      // as the copy out of device memory walks them. The tensor inside may be padded further (a
      // bf16 tensor of 8 channels to 32, two float32 blocks); its blocks past the caller's
      // channels are not stored. An output a later subgraph reads back keeps its own shape:
      // the reader moves its input on by one batch element of that shape.
      ir::Shape batch_shape = t.shape;
      if (!choice.internal && !read_by_code.contains(t.id) && HasChannelAxis(shape) &&
          HasChannelAxis(t.shape)) {
        batch_shape = shape;
        batch_shape.PadDimTo('C', static_cast<uint64_t>(std::max<int64_t>(ch / ByteSize(type), 1)));
      }
      area.output_shapes[t.id] = batch_shape;
      available[t.id] = std::make_tuple(choice.internal, true, choice.idx, start, size, t.shape);
      area.outputs.push_back({choice.internal, true, choice.idx, start, size,
                              static_cast<int32_t>(type), shape, QtzOf(qtz_info, t.id)});
      if (const auto more = also_fills.find({s, k}); more != also_fills.end()) {
        for (int32_t index : more->second) {
          IoArea again = area.outputs.back();
          again.idx = index;
          area.outputs.push_back(std::move(again));
        }
      }
      offset = CheckedInt(offset + size, "offset", t.id);
    }
  }

  // A function input that is also a function output is written by no subgraph: copy it.
  std::map<int32_t, std::string> by_index;
  for (const auto& [id, entry] : outputs) {
    const auto repeated = listings.find(entry.first);
    for (int32_t index :
         repeated == listings.end() ? std::vector<int32_t>{entry.first} : repeated->second) {
      by_index[index] = id;
    }
  }
  for (const auto& [index, id] : by_index) {
    if (!inputs.contains(id)) continue;
    bool recorded = false;
    for (size_t i = identities_before; i < identities.size(); ++i) {
      recorded = recorded || identities[i].output_idx == index;
    }
    if (recorded) continue;
    const auto& r = available.at(id);
    const int64_t bytes = int64_t{arch.a_width / 8} * ElementCount(std::get<5>(r));
    identities.push_back({std::get<2>(r), index, CheckedInt(bytes, "size", id)});
  }
  // A caller buffer that no area and no copy fills would come back as it went in.
  std::set<int32_t> filled;
  for (const SubGraphIoArea& area : result.areas) {
    for (const IoArea& a : area.outputs) {
      if (!a.is_internal) filled.insert(a.idx);
    }
  }
  for (const Identity& identity : identities) filled.insert(identity.output_idx);
  for (const auto& [index, id] : by_index) {
    CHECK(filled.contains(index)) << "Function output " << id << " (buffer " << index
                                  << ") is written by no subgraph";
  }
  result.total_size = static_cast<int32_t>(offset);
  return result;
}

}  // namespace nyra::compile
