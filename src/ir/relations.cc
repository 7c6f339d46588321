// Building the relation index: every node id is entered first, then each node's
// registration rule is applied; the rules the node rows cannot state.
#include "ir/relations.h"

#include <set>
#include <stdexcept>
#include <string>

namespace nyra::compile {

// Only the id is set, which lets the constructor key this node like any other: it sits in `ops`
// under the reserved id, where lookups of a reader find it.
ir::Tensor GetTensor::operator()(const ir::OutputNode&) const {
  ir::Tensor tensor;
  tensor.id = kGraphOutputsId;
  return tensor;
}

ir::Tensor GetTensor::operator()(const nop::EmptyVariant&) const {
  // A fatal log ends the process, so the return below only satisfies the signature.
  LOG(FATAL) << "Called operator() on an Empty Variant.";
  return {};
}

Relations::Relations(const ir::InternalGraph& graph) {
  // Pass 1 enters every node id first, so that the rules of pass 2 find each producer's
  // entries already present.
  for (const auto& node : graph.operators) {
    const std::string id = node.Visit(GetTensor{}).id;
    arguments.try_emplace(id);
    consumers.try_emplace(id);
    named_consumers.try_emplace(id);
    // When two nodes share an id, the later copy replaces the earlier one here, while `op_ids`
    // lists the id twice and the edge lists of both nodes merge under it.
    ops.insert_or_assign(id, node);
    qtz_attrs.try_emplace(id);
    op_ids.push_back(id);
  }
  for (const auto& node : graph.operators) node.Visit(*this);
}

void Relations::RegisterCore(const std::string& node_id, const std::string& input_id) {
  // Both maps create missing entries, so a tensor that no node produces still gets a consumer
  // list, though `ops` has no entry for it. A node reading one tensor through two operands appears
  // twice in that list.
  arguments[node_id].push_back(input_id);
  consumers[input_id].push_back(node_id);
}

void Relations::Register(const std::string& node_id, const std::string& input_id,
                         const std::string& role) {
  RegisterCore(node_id, input_id);
  named_consumers[input_id].emplace_back(node_id, role);
}

void Relations::RegisterQtzAttr(const std::string& tensor_id, const std::string& scale_id,
                                const std::string& zero_point_id) {
  qtz_attrs[tensor_id].emplace_back(scale_id, zero_point_id);
}

void Relations::RegisterParam(const std::string& node_id, const std::string& param_id) {
  RegisterCore(node_id, param_id);
  qtz_params.insert(param_id);
}

Relations::NodeIds Relations::ConsumersOf(const ir::InternalNodeVariant& node) const {
  if (node.empty()) throw std::runtime_error("Tried to get the consumers of an empty variant");
  if (node.is<ir::OutputNode>()) return {};
  return consumers.at(node.Visit(GetTensor{}).id);
}

void Relations::operator()(const ir::OutputNode& node) {
  // These edges carry no role, so they show up in `consumers` but not in `named_consumers`.
  for (const auto& output : node.outputs) RegisterCore(kGraphOutputsId, output.id);
}

void Relations::operator()(const ir::Concatenate& node) {
  const std::string prefix(ir::NodeTraits<ir::Concatenate>::kInputRolePrefix);
  // The role ends in the position counted from zero: the third input gets the prefix followed by
  // 2.
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    Register(node.output.id, node.inputs[i].id, prefix + std::to_string(i));
  }
}

void Relations::operator()(const ir::ActInternal& node) {
  RegisterRow(node);
  // Without the flag the residual tensor must leave no edge, or its id would gain a consumer that
  // does not read it.
  if (node.has_residual) RegisterOperand(node, ir::NodeTraits<ir::ActInternal>::kResidual);
}

// Pass 2 of the constructor ends up here, so building an index over a graph with this node throws.
void Relations::operator()(const ir::QuantizedMul&) {
  throw std::runtime_error("Unknown operator relations.");
}

void Relations::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
}

bool CarriesParts(const ir::InternalNodeVariant& node) {
  return node.is<ir::Pad>() || node.is<ir::UpsamplingFp>() || node.is<ir::Upsampling>();
}

namespace {

// The concatenation reached back from `id` through carriers, nullptr past a carrier `stop`
// accepts.
template <typename Stop>
const ir::Concatenate* WalkToConcat(const std::string& id, const Relations& relations,
                                    const Stop& stop) {
  // The returned pointer refers to the copy in `relations.ops` and lives only as long as that
  // entry. The walk has no visited set and relies on carriers not forming a cycle.
  for (auto producer = relations.ops.find(id); producer != relations.ops.end();) {
    const ir::InternalNodeVariant& node = producer->second;
    if (const auto* concat = node.get<ir::Concatenate>()) return concat;
    const ir::Tensor* input = nullptr;
    if (const auto* pad = node.get<ir::Pad>()) input = &pad->input;
    if (const auto* up = node.get<ir::UpsamplingFp>()) input = &up->input;
    if (const auto* up = node.get<ir::Upsampling>()) input = &up->input;
    // `stop` is asked about carriers only, the starting one included, and never about the
    // concatenation, which has already returned above.
    if (input == nullptr || stop(producer->first)) return nullptr;
    producer = relations.ops.find(input->id);
  }
  return nullptr;
}

}  // namespace

const ir::Concatenate* ConcatCarriedTo(const std::string& id, const Relations& relations) {
  return WalkToConcat(id, relations, [](const std::string&) { return false; });
}

bool ReadsParts(const ir::InternalNodeVariant& node) {
  if (const auto* conv = node.get<ir::Conv2d>()) return conv->groups == 1;
  return node.is<ir::Concatenate>() || CarriesParts(node);
}

// One plain reader is enough, whatever the others are. If c is padded into p and p feeds a max
// pooling, p itself reads parts, but the recursion on p finds the pooling and c counts as plainly
// read. With only an ungrouped convolution behind p the result is false.
bool ReadPlainly(const Relations& relations, const std::string& id) {
  const auto readers = relations.consumers.find(id);
  if (readers == relations.consumers.end()) return false;
  for (const std::string& reader : readers->second) {
    const ir::InternalNodeVariant& node = relations.ops.at(reader);
    if (!ReadsParts(node)) return true;
    if (CarriesParts(node) && ReadPlainly(relations, reader)) return true;
  }
  return false;
}

// A plain read of the concatenation itself does not hide its parts here; only one of a carrier
// does.
const ir::Concatenate* ConcatPartsSeenAt(const std::string& id, const Relations& relations) {
  return WalkToConcat(id, relations, [&relations](const std::string& carrier) {
    return ReadPlainly(relations, carrier);
  });
}

namespace {

// The tensor whose buffers `id` names: a cast hands on the buffers of its input as they are
// held (the bf16 road casts a float32 part, a graph input among them, once per listing, and
// the compile loads it once for all its casts).
const std::string& HeldAs(const std::string& id, const Relations& relations) {
  const auto found = relations.ops.find(id);
  if (found == relations.ops.end()) return id;
  const ir::Cast* cast = found->second.get<ir::Cast>();
  // The id comparison stops a cast that names itself as input from recursing forever. The result
  // may be a reference to the argument, so `id` must outlive its use.
  if (cast == nullptr || cast->input.id == id) return id;
  return HeldAs(cast->input.id, relations);
}

// `seen` is shared across all depths. For inputs a and d, where d concatenates b and a cast of a,
// the set takes a, then b, and the cast resolves to a again, giving true.
bool ListsATensorTwice(const ir::Concatenate& concat, const Relations& relations,
                       std::set<std::string>& seen) {
  for (const ir::Tensor& input : concat.inputs) {
    if (const ir::Concatenate* inner = ConcatPartsSeenAt(input.id, relations)) {
      if (ListsATensorTwice(*inner, relations, seen)) return true;
      continue;
    }
    if (!seen.insert(HeldAs(input.id, relations)).second) return true;
  }
  return false;
}

}  // namespace

bool ConcatListsATensorTwice(const ir::Concatenate& concat, const Relations& relations) {
  std::set<std::string> seen;
  return ListsATensorTwice(concat, relations, seen);
}

void TensorInputDataVisitor::Visit(ir::OutputNode& node) {
  for (auto& output : node.outputs) callback(output);
}

void TensorInputDataVisitor::Visit(ir::Concatenate& node) {
  for (auto& input : node.inputs) callback(input);
}

void TensorInputDataVisitor::Visit(ir::ActInternal& node) {
  VisitRow(node);
  // Tests the same flag as the registration rule, so the callback sees the residual exactly when
  // the index has an edge for it.
  if (node.has_residual) callback(node.*ir::NodeTraits<ir::ActInternal>::kResidual.member);
}

void TensorInputDataVisitor::Visit(nop::EmptyVariant&) {
  LOG(FATAL) << "Called with empty variant";
}

}  // namespace nyra::compile
