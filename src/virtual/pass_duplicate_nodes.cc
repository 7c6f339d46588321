// Node duplication: one walk per function that appends every node, preceded by a private
// copy of its shared producer where the reader's kind asks for one.
#include "virtual/pass_duplicate_nodes.h"

#include <functional>
#include <string>

namespace nyra::compile {

// The tensor passed in is a field of the caller's own copy of the reader, so renaming it rewires
// that copy and leaves the input graph untouched. Callers append the reader afterwards, which
// places the private producer ahead of it. Each qualifying reader gets a copy, the first one too:
// two readers of a shared pad "p" end up on "p_dup0" and "p_dup1".
void NodeDuplicatorBase::RunDuplication(ir::Tensor& tensor) {
  if (!CheckForDuplication(tensor.id)) return;
  // Looked up while tensor.id still holds the old name; after the rename the index has no entry
  // for it.
  const ir::InternalNodeVariant producer = relations.ops.at(tensor.id);
  // A reference into the walk-wide map, so the next reader continues the numbering. A name that
  // turns out to be taken uses up its number too: with "p_dup0" occupied, this reader gets
  // "p_dup1" and the count ends at 2.
  int& count = dup_counts[tensor.id];
  // An input tensor may already carry a name of the generated form; such a name is skipped
  // so that the duplicate never shadows another producer.
  std::string new_id;
  do {
    new_id = tensor.id + "_dup" + std::to_string(count);
    ++count;
  } while (!taken_ids.insert(new_id).second);
  // The rename must come first, because the duplicate takes this tensor as its output and both
  // ends of the new edge need the same id.
  tensor.id = new_id;
  MakeDuplicatedNode(producer, tensor);
}

void PadDuplicator::operator()(const ir::QuantizedConv2d& node) {
  ir::QuantizedConv2d copy = node;
  RunDuplication(copy.input);
  AddNode(copy);
}

void PadDuplicator::operator()(const ir::MaxPool2d& node) {
  ir::MaxPool2d copy = node;
  RunDuplication(copy.input);
  AddNode(copy);
}

void PadDuplicator::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

void Int32ConstantDuplicator::operator()(const ir::BiasAdd& node) {
  ir::BiasAdd copy = node;
  RunDuplication(copy.bias);
  AddNode(copy);
}

void Int32ConstantDuplicator::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

void FloatConstantDuplicator::operator()(const ir::Conv2d& node) {
  ir::Conv2d copy = node;
  RunDuplication(copy.weight);
  AddNode(copy);
}

void FloatConstantDuplicator::operator()(const ir::BiasAdd& node) {
  ir::BiasAdd copy = node;
  RunDuplication(copy.bias);
  AddNode(copy);
}

void FloatConstantDuplicator::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

namespace {

// Hands one node of the input graph to the duplicators of a form.
using NodeWalker = std::function<void(const ir::InternalNodeVariant& node, DuplicateCounts& counts,
                                      std::set<std::string>& taken_ids, ir::InternalGraph& graph,
                                      const Relations& relations)>;

// Index, counts and taken ids are rebuilt for each function, so generated names are unique within
// one function, not across the module.
ir::InternalModule DuplicateInEveryFunction(const ir::InternalModule& mod, const NodeWalker& walk) {
  ir::InternalModule result;
  for (const auto& [name, input] : mod.functions) {
    ir::InternalGraph& output = result.AddFunction(name);
    const Relations relations(input);
    DuplicateCounts counts;
    std::set<std::string> taken_ids;
    for (const auto& [id, node] : relations.ops) taken_ids.insert(id);
    for (const auto& [id, readers] : relations.consumers) taken_ids.insert(id);
    // Walks the operators in their stored order rather than the index's key order, so the output
    // keeps the input's sequence.
    for (const auto& node : input.operators) walk(node, counts, taken_ids, output, relations);
  }
  return result;
}

}  // namespace

ir::InternalModule PassDuplicateNodes(const ir::InternalModule& mod) {
  return DuplicateInEveryFunction(mod, [](const ir::InternalNodeVariant& node,
                                          DuplicateCounts& counts, std::set<std::string>& taken_ids,
                                          ir::InternalGraph& graph, const Relations& relations) {
    // A duplicator handles one producer kind and also appends the node, so exactly one may visit
    // each node; running both would append it twice.
    if (node.is<ir::BiasAdd>()) {
      Int32ConstantDuplicator duplicator(counts, taken_ids, graph, relations);
      node.Visit(duplicator);
      return;
    }
    PadDuplicator duplicator(counts, taken_ids, graph, relations);
    node.Visit(duplicator);
  });
}

ir::InternalModule PassDuplicateNodesF32(const ir::InternalModule& mod) {
  return DuplicateInEveryFunction(mod, [](const ir::InternalNodeVariant& node,
                                          DuplicateCounts& counts, std::set<std::string>& taken_ids,
                                          ir::InternalGraph& graph, const Relations& relations) {
    // One duplicator serves both weights and biases here, as the two roles look for the same
    // producer kind.
    FloatConstantDuplicator duplicator(counts, taken_ids, graph, relations);
    node.Visit(duplicator);
  });
}

}  // namespace nyra::compile
