// Bind-time checks shared by the float operators: a node of a host module must not make an
// operator read or write past the end of one of its buffers.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::execute::interpreter::fp_internal {

// Throws std::runtime_error naming the node unless `tensor` holds at least `count` elements.
inline void RequireElements(std::string_view op, const std::string& node_id,
                            const ir::Tensor& tensor, std::int64_t count) {
  if (tensor.shape.size >= count) return;
  std::ostringstream message;
  message << op << " " << node_id << ": tensor " << tensor.id << " holds " << tensor.shape.size
          << " elements, but the operator uses " << count;
  throw std::runtime_error(message.str());
}

// Throws std::runtime_error naming the node unless `tensor` has rank 4.
inline void RequireRank4(std::string_view op, const std::string& node_id,
                         const ir::Tensor& tensor) {
  if (tensor.shape.rank == 4) return;
  std::ostringstream message;
  message << op << " " << node_id << ": tensor " << tensor.id << " has rank " << tensor.shape.rank
          << ", but the operator reads four extents";
  throw std::runtime_error(message.str());
}

// Throws std::runtime_error naming the node unless a layer normalisation (float32 or bf16)
// finds one weight, and one bias where it has one, per element of a row. Ranks the evaluation
// refuses are left to it.
inline void CheckLayerNormBuffers(const ir::LayerNorm& node) {
  if (node.input.shape.rank != 3) return;
  const std::int64_t row = node.input.shape.at(2);
  RequireElements("LayerNorm", node.output.id, node.weight, row);
  if (node.has_bias) RequireElements("LayerNorm", node.output.id, node.bias, row);
}

// Throws std::runtime_error naming the node when an attention (float32 or bf16) would read or
// write past a buffer: rows of keys and values that cannot be formed (batch times sequence length
// 0 with a non-empty output), a slice outside its row, an output smaller than batch x queries x
// heads x dim, a constant query smaller than that, and negative lengths or slices. Ranks the
// evaluation refuses are left to it.
void CheckAttentionBuffers(const ir::Attention& node);
// The types and ranks every attention kernel reads (internal invariants: fatal checks): all
// four tensors of `type`, rank-3 inputs, a rank-3 or rank-2 output of H·D columns.
void CheckAttentionOperands(const ir::Attention& node, ir::DataType type);

// Throws std::runtime_error naming the node unless the resampling kernel can fill the output from
// the input: both rank 4, equal N and C, and a non-empty input plane when there is output.
void CheckUpsamplingShapes(const ir::UpsamplingFp& node);
// Throws std::runtime_error naming the node unless its method and coordinate transformation
// mode are texts the kernel knows.
void CheckUpsamplingTexts(const ir::UpsamplingFp& node);

}  // namespace nyra::execute::interpreter::fp_internal
