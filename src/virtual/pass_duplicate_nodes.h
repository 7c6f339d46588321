// Node duplication: gives every reader of a chosen kind its own copy of a producer whose
// output several nodes read (shared pads and bias constants on the int8 path, shared
// weight and bias constants on the float path), so later fusions can fold each copy.
#pragma once

#include <concepts>
#include <map>
#include <set>
#include <string>

#include <glog/logging.h>
#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {

// Shared tensor id -> number of duplicates made of its producer so far.
using DuplicateCounts = std::map<std::string, int>;

// State and steps shared by the duplicators of one function walk. A duplicator is made for
// one node and appends that node (and a private producer for it, when the rule applies)
// to the output graph.
class NodeDuplicatorBase {
 public:
  // `taken_ids` holds every tensor id of the input graph and every id generated so far, so
  // that a generated id never names an existing tensor.
  NodeDuplicatorBase(DuplicateCounts& dup_counts, std::set<std::string>& taken_ids,
                     ir::InternalGraph& graph, const Relations& relations)
      : dup_counts(dup_counts), taken_ids(taken_ids), graph(graph), relations(relations) {}

  // True when the producer of `id` is of the duplicated kind and `id` is read more than
  // once. Throws std::out_of_range for an id without producer or consumer entry.
  virtual bool CheckForDuplication(const std::string& id) = 0;
  // Appends a copy of the producer `op` whose output is `tensor`.
  virtual void MakeDuplicatedNode(const ir::InternalNodeVariant& op, const ir::Tensor& tensor) = 0;

  // When the rule applies to the reader's input `tensor`, appends a private producer for it
  // and renames `tensor` to "<id>_dup<n>" (the next n whose id is free).
  void RunDuplication(ir::Tensor& tensor);

  template <typename T>
  void AddNode(const T& node) {
    graph.operators.emplace_back(node);
  }

  DuplicateCounts& dup_counts;
  std::set<std::string>& taken_ids;
  ir::InternalGraph& graph;
  // The index of the input graph; it outlives every duplicator of the walk, so it is held
  // by reference rather than copied for each node.
  const Relations& relations;

 protected:
  // Duplicators are automatic objects of their concrete type, never deleted through here.
  ~NodeDuplicatorBase() = default;
};

// The duplicator of producers of kind NodeDupT.
template <typename NodeDupT>
class NodeDuplicator : public NodeDuplicatorBase {
 public:
  using NodeDuplicatorBase::NodeDuplicatorBase;

  bool CheckForDuplication(const std::string& id) override {
    if (!relations.ops.at(id).template is<NodeDupT>()) return false;
    return relations.consumers.at(id).size() > 1;
  }

  void MakeDuplicatedNode(const ir::InternalNodeVariant& op, const ir::Tensor& tensor) override {
    CHECK(op.is<NodeDupT>());
    NodeDupT copy = *op.get<NodeDupT>();
    copy.output = tensor;
    AddNode(copy);
  }

 protected:
  ~NodeDuplicator() = default;
};

// The node kinds that no rule rewires are appended unchanged, so a node kind added to the
// variant needs no handler here; the rewired readers have handlers of their own.
template <typename T>
concept UnchangedByDuplication = !std::same_as<T, nop::EmptyVariant>;

// int8: a shared Pad read as the `input` of a QuantizedConv2d or MaxPool2d.
class PadDuplicator final : public NodeDuplicator<ir::Pad> {
 public:
  using NodeDuplicator::NodeDuplicator;
  ~PadDuplicator() = default;

  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::MaxPool2d& node);
  template <UnchangedByDuplication T>
  void operator()(const T& node) {
    AddNode(node);
  }
  void operator()(const nop::EmptyVariant&);
};

// int8: a shared Int32VecConstant read as the `bias` of a BiasAdd.
class Int32ConstantDuplicator final : public NodeDuplicator<ir::Int32VecConstant> {
 public:
  using NodeDuplicator::NodeDuplicator;
  ~Int32ConstantDuplicator() = default;

  void operator()(const ir::BiasAdd& node);
  template <UnchangedByDuplication T>
  void operator()(const T& node) {
    AddNode(node);
  }
  void operator()(const nop::EmptyVariant&);
};

// float: a shared FloatVecConstant read as the `weight` of a Conv2d or the `bias` of a
// BiasAdd.
class FloatConstantDuplicator final : public NodeDuplicator<ir::FloatVecConstant> {
 public:
  using NodeDuplicator::NodeDuplicator;
  ~FloatConstantDuplicator() = default;

  void operator()(const ir::Conv2d& node);
  void operator()(const ir::BiasAdd& node);
  template <UnchangedByDuplication T>
  void operator()(const T& node) {
    AddNode(node);
  }
  void operator()(const nop::EmptyVariant&);
};

// The int8 form: shared Pads of quantized convolutions and max pools, shared Int32 bias
// constants. One walk per function; the shared producers stay in place, possibly unread.
ir::InternalModule PassDuplicateNodes(const ir::InternalModule& mod);

// The float form: shared float weights of convolutions and float bias constants.
ir::InternalModule PassDuplicateNodesF32(const ir::InternalModule& mod);

}  // namespace nyra::compile
