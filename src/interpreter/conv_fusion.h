// Which float32 nodes an interpreter may run inside the oneDNN primitive of the convolution they
// follow: its bias addition, ReLU and clips, and a residual addition. Each such chain then costs
// one pass over its data instead of one per node.
#pragma once

#include <string>
#include <vector>

#include "interpreter/dnnl_ops.h"
#include "ir/graph.h"

namespace nyra::execute::interpreter {

// A convolution and the nodes after it that its primitive computes, in graph order.
struct ConvChain {
  std::string conv;  // the convolution's output id
  // The bias addition right after the convolution, if any, and the bias tensor it adds.
  std::string bias_add;
  std::string bias;
  // One post-operation for each node after the bias.
  std::vector<dnnl_ops::ConvPostOp> post_ops;
  std::string residual;  // the other operand of the residual addition, if one is fused
  // Every node of the chain but the convolution, in order; the last one's tensor is the only
  // one the chain writes.
  std::vector<std::string> members;
  // The members that are observers, in order.
  std::vector<std::string> observers;

  const std::string& output() const { return members.back(); }
};

// The chains of a graph, in graph order. A chain starts at a float32 convolution with a rank-4
// NCHW result and goes on while the tensor it has reached is read by exactly one node, that node
// reads nothing else the chain writes, reads it with the convolution result's extents (the
// primitive writes the chain's last tensor with those), and it is, in this order: one per-channel
// bias addition;
// at most one same-shape addition (before the activation, as oneDNN's kernels want it); one
// float32 ReLU, Clip or HardTanh node of the same shape (a clip with min <= max). An observer
// that alone reads the tensor reached joins the chain, which goes on from the observer's copy,
// so that a calibration run computes what the unobserved graph's chain computes; observers at
// the chain's end are left to run after it. A graph output, or a tensor an observer and another
// node or any further node reads, ends the chain there. Chains of the convolution alone are
// left out.
std::vector<ConvChain> FindConvChains(const ir::InternalGraph& graph);

}  // namespace nyra::execute::interpreter
