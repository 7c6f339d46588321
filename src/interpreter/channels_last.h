// Which float32 activations an interpreter may keep in channels-last (NHWC) order between
// operators. oneDNN's convolutions work in that order; keeping a tensor in it from the
// convolution that writes it to the convolution that reads it saves two full reorders per
// convolution. The values are the same bits either way: only the order in memory changes.
#pragma once

#include <set>
#include <string>

#include "interpreter/dnnl_ops.h"
#include "ir/graph.h"

namespace nyra::execute::interpreter {

// The ids of the rank-4 float32 tensors that are written and read only by operators that can
// work on either order: convolutions (their source and result), max pooling, per-channel bias
// additions, ReLU, the float clip (HardTanh) and same-shape additions, and global average
// pooling as a reader. The element-wise operators keep their operands and result in one order,
// so a tensor qualifies only together with every tensor an element-wise operator ties it to. A
// graph input qualifies like a result (the caller's buffer is NHWC already); graph outputs, and
// anything a further operator (an observer, say) reads, stay in NCHW order.
std::set<std::string> ChannelsLastTensors(const ir::InternalGraph& graph);

// An operator that can read its source and write its result in either order; told which
// tensors are kept channels-last before the first run.
class ChannelsLastOperator {
 public:
  virtual void UseChannelsLast(const std::set<std::string>& tensors) = 0;

 protected:
  ~ChannelsLastOperator() = default;
};

inline dnnl_ops::Order OrderOf(const std::set<std::string>& channels_last, const std::string& id) {
  return channels_last.count(id) != 0 ? dnnl_ops::Order::kNhwc : dnnl_ops::Order::kNchw;
}

}  // namespace nyra::execute::interpreter
