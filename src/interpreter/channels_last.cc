/*
 * Picks the tensors in two passes. The first walks the nodes: a tensor is eligible when its writer
 * can produce either order and each of its readers accepts either order, and on the way the
 * operands and results of element-wise nodes are tied together in a union-find. The second drops
 * an eligible tensor if any member of its class is not eligible. Writers and readers are judged by
 * the same shape predicates, so an operator that fails one is refused on both sides.
 */
#include "interpreter/channels_last.h"

#include <map>
#include <vector>

#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

bool IsActivation(const ir::Tensor& t) {
  return t.type == ir::DataType::Float32 && t.shape.rank == 4 && t.shape.layout == ir::layout::NCHW;
}

// IsActivation runs first, so shape[1] is read only from a rank-4 NCHW tensor, where it is the
// channel count: data of 2x8x5x5 needs a bias of 8 values.
bool IsChannelBias(const ir::BiasAdd& n) {
  return IsActivation(n.data) && IsActivation(n.output) && n.bias.shape.rank == 1 &&
         n.bias.shape.size == n.data.shape.shape[1] && n.data.shape.shape == n.output.shape.shape;
}

bool IsPlainAdd(const ir::AddOp& n) {
  return IsActivation(n.lhs) && IsActivation(n.rhs) && IsActivation(n.output) &&
         n.lhs.shape.shape == n.rhs.shape.shape && n.lhs.shape.shape == n.output.shape.shape;
}

bool IsPlainReLU(const ir::ReLU& n) {
  return IsActivation(n.input) && IsActivation(n.output) &&
         n.input.shape.shape == n.output.shape.shape;
}

// The float clip (ReLU6 and its kin) works element by element over the whole buffer.
bool IsPlainHardTanh(const ir::HardTanh& n) {
  return IsActivation(n.input) && IsActivation(n.output) &&
         n.input.shape.shape == n.output.shape.shape;
}

// Tensors an element-wise operator ties together end up in one class.
class Classes {
 public:
  int Id(const std::string& tensor) {
    // A new tensor gets the next index and becomes its own parent, a class of one; a known tensor
    // keeps its index, so ids_ and parent_ stay the same size.
    const auto [it, added] = ids_.try_emplace(tensor, static_cast<int>(parent_.size()));
    if (added) parent_.push_back(it->second);
    return it->second;
  }
  // Follows parents to the root, which is its own parent, and shortens the path as it goes: with 3
  // -> 2 -> 1, Find(3) points 3 straight at 1 and returns 1.
  int Find(int i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void Tie(const std::string& a, const std::string& b) {
    const int ra = Find(Id(a));
    const int rb = Find(Id(b));
    // Only roots are relinked, so every member of b's class moves along with it; the test skips a
    // tie already made, as when both operands of an addition are one tensor.
    if (ra != rb) parent_[rb] = ra;
  }
  const std::map<std::string, int>& ids() const { return ids_; }

 private:
  std::map<std::string, int> ids_;
  std::vector<int> parent_;
};

// Whether `consumer` can read tensor `id` in channels-last order: as the source of a
// convolution or max pooling, or as an operand of an element-wise operator of the kinds above.
bool ReadsEitherOrder(const ir::InternalNodeVariant& consumer, const std::string& id) {
  if (const auto* conv = consumer.get<ir::Conv2d>()) {
    // Only the source may change order, so a tensor that is also the weight is refused.
    return conv->input.id == id && conv->weight.id != id;
  }
  if (const auto* pool = consumer.get<ir::MaxPool2d>()) {
    return IsActivation(pool->input) && IsActivation(pool->output);
  }
  if (const auto* bias = consumer.get<ir::BiasAdd>()) {
    return IsChannelBias(*bias) && bias->bias.id != id;
  }
  if (const auto* relu = consumer.get<ir::ReLU>()) return IsPlainReLU(*relu);
  if (const auto* clip = consumer.get<ir::HardTanh>()) return IsPlainHardTanh(*clip);
  // Only the input matters here: global pooling has no branch among the writers below, so its own
  // result stays in NCHW.
  if (const auto* pool = consumer.get<ir::AvgPooling2d>()) return IsActivation(pool->input);
  if (const auto* add = consumer.get<ir::AddOp>()) return IsPlainAdd(*add);
  // Unlisted kinds count as NCHW readers. A new operator has to be added here and, for its result,
  // to the writers in ChannelsLastTensors.
  return false;
}

}  // namespace

std::set<std::string> ChannelsLastTensors(const ir::InternalGraph& graph) {
  const compile::Relations relations(graph);
  std::set<std::string> eligible;
  Classes classes;
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    bool writes_either_order = false;
    if (const auto* var = node.get<ir::Var>()) {
      // Imported straight from the caller's NHWC buffer.
      writes_either_order = IsActivation(var->output);
    } else if (const auto* conv = node.get<ir::Conv2d>()) {
      writes_either_order = IsActivation(conv->output);
    } else if (const auto* pool = node.get<ir::MaxPool2d>()) {
      writes_either_order = IsActivation(pool->input) && IsActivation(pool->output);
    } else if (const auto* bias = node.get<ir::BiasAdd>()) {
      writes_either_order = IsChannelBias(*bias);
      // Ties are made only when the predicate holds. If it fails, no tie is needed:
      // ReadsEitherOrder applies the same predicate and already refuses the operand.
      if (writes_either_order) classes.Tie(bias->data.id, id);
    } else if (const auto* relu = node.get<ir::ReLU>()) {
      writes_either_order = IsPlainReLU(*relu);
      if (writes_either_order) classes.Tie(relu->input.id, id);
    } else if (const auto* clip = node.get<ir::HardTanh>()) {
      writes_either_order = IsPlainHardTanh(*clip);
      if (writes_either_order) classes.Tie(clip->input.id, id);
    } else if (const auto* add = node.get<ir::AddOp>()) {
      writes_either_order = IsPlainAdd(*add);
      if (writes_either_order) {
        classes.Tie(add->lhs.id, id);
        classes.Tie(add->rhs.id, id);
      }
    }
    if (!writes_either_order) continue;
    // A single refusing reader is enough to rule the tensor out; one without any readers depends
    // on its writer alone.
    bool readers_ok = true;
    const auto readers = relations.consumers.find(id);
    if (readers != relations.consumers.end()) {
      for (const std::string& reader : readers->second) {
        // The output node lists the graph outputs, which the host reads in NCHW order.
        readers_ok = readers_ok && ReadsEitherOrder(relations.ops.at(reader), id);
      }
    }
    if (readers_ok) eligible.insert(id);
  }
  // An element-wise operator reads and writes one order: its whole class or nothing.
  std::map<int, bool> class_ok;
  // Goes over all tied tensors, not just the eligible ones, so that one bad member spoils its
  // class. If a convolution writes a, a ReLU turns it into r, and r is a graph output, then a is
  // eligible but r is not, and both stay in NCHW.
  for (const auto& [tensor, index] : classes.ids()) {
    const bool ok = eligible.count(tensor) != 0;
    const auto [it, added] = class_ok.try_emplace(classes.Find(index), ok);
    if (!added) it->second = it->second && ok;
  }
  std::set<std::string> result;
  for (const std::string& tensor : eligible) {
    const auto it = classes.ids().find(tensor);
    // A tensor without a class, such as one passed directly between two convolutions, stands on
    // its own eligibility.
    if (it == classes.ids().end() || class_ok.at(classes.Find(it->second))) result.insert(tensor);
  }
  return result;
}

}  // namespace nyra::execute::interpreter
