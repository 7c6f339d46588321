// Residual fixing: puts an identity chain in front of the left operand of every quantized
// addition whose operands the activation merges could not fuse.
#pragma once

#include <string>
#include <string_view>

#include "ir/graph.h"
#include "ir/relations.h"

namespace nyra::compile {

// The ids of the identity chains in front of an operand begin so.
inline constexpr std::string_view kIdentityChainPrefix = "fake_conv_";

// True when `tensor_id` is produced by a Clip, Requantize, Cast, LeakyReLU or HSwish and
// read by exactly one node.
bool IsMergeableAct(const Relations& rel, const std::string& tensor_id);

// True when `tensor_id` is a graph input or is read by more than one node.
bool IsResidual(const Relations& rel, const std::string& tensor_id);

// True when `tensor_id` is `source_id` or is computed from it, through any chain of arguments.
bool DerivesFrom(const Relations& rel, const std::string& tensor_id, const std::string& source_id);

// The depthwise 1x1 convolution of an identity chain over `input` (unit strides and
// dilations, no padding, one group a channel) writing `output_id` in Int32; the weights and
// quantisation constants are the caller's to set. Throws std::runtime_error when `input` has
// no channel extent.
ir::QuantizedConv2d IdentityDepthwiseConv(const ir::Tensor& input, const std::string& output_id);

// Appends to `graph` the identity chain (depthwise 1x1 quantized convolution, requantize,
// bias, clip and cast) over `input` with scale `scale` and zero point `zero_point`, named
// "fake_conv_<input id>_<index>..."; returns the id of the chain's result. Throws
// std::runtime_error when `input` has no channel extent.
std::string InsertFakeConv(ir::InternalGraph& graph, const ir::Tensor& input, float scale,
                           int zero_point, int index);

// The chain above with a result of type `output_type`: of another type than `input`, its zero
// point moves by 128 (ConvertedZeroPoint), so that every level stands for the same value (into
// UInt8 the zero point stops at 127, the activation unit's bound, and a lowest level past it
// saturates at 0).
std::string InsertFakeConv(ir::InternalGraph& graph, const ir::Tensor& input, float scale,
                           int zero_point, int index, ir::DataType output_type);

// `zero_point` of a domain of type `from` in the domain of type `to` with the same scale, at
// most 127.
int ConvertedZeroPoint(int zero_point, ir::DataType from, ir::DataType to);

// Gives every QuantizedAdd whose operands are not a mergeable activation (left) or a
// residual/mergeable pair an identity chain on its left operand; the operand left as the
// block's residual, when its type is not the sum's or it is a concatenation, is read through a
// chain into the sum's type; a residual whose whole domain lies within one step of the other
// operand's (a ReLU that calibration saw only as zeros) is read through a chain the merge
// absorbs instead, the other operand becoming the block's residual; re-sorts each graph. An
// activation whose convolution result another reader takes on to compute the other operand is
// not mergeable: the block would hold those accumulators until that operand is ready.
ir::InternalModule PassFixResidual(const ir::InternalModule& mod);

// Reads every Clip and LeakyReLU of stored bytes that no activation merge takes (a stand-alone
// ReLU, ReLU6 or leaky ReLU of a pool, a concatenation, an upsampling, a graph input or another
// activation, the LeakyReLU of a sum, or an activation of a convolution chain whose result has
// other readers) through an identity chain: a Clip's chain has the Clip's bounds and ends in the
// Clip's output tensor, so readers and graph outputs stay as they were; a LeakyReLU's chain is
// in the LeakyReLU's input domain and the LeakyReLU reads it. The regular activation merge then
// makes each one activation block. Re-sorts each graph that changed.
ir::InternalModule PassChainLoneActivations(const ir::InternalModule& mod);

}  // namespace nyra::compile
