// Input-channel chunks and depthwise mode of the bf16 convolutions.
#include "interpreter/orvik2c_convolutions.h"

#include <glog/logging.h>

#include <string>

#include "interpreter/interpreter_op_bf16.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

// Chunks are as wide as the IP reduces input channels at once.
constexpr std::uint64_t kChunk = 32;

Conv2dBf16Impl* BoundConvolution(const OpImplMap& op_impls, const std::string& id) {
  auto* impl = dynamic_cast<Conv2dBf16Impl*>(op_impls.at(id).get());
  return CHECK_NOTNULL(impl);
}

bool IsDepthwise(const ir::Conv2d& conv) {
  return conv.groups > 1 && conv.groups == conv.output_channels && conv.weight.shape.at(1) == 1;
}

}  // namespace

std::vector<std::uint64_t> ConcatChannelChunks(const ir::Concatenate& concat) {
  std::vector<std::uint64_t> chunks;
  for (const ir::Tensor& input : concat.inputs) {
    const std::uint64_t channels = static_cast<std::uint64_t>(input.shape.DimOf('C'));
    chunks.insert(chunks.end(), channels / kChunk, kChunk);
    if (channels % kChunk != 0) chunks.push_back(channels % kChunk);
  }
  return chunks;
}

std::vector<std::uint64_t> ConcatChannelChunks(const ir::Concatenate& concat,
                                               const compile::Relations& relations) {
  std::vector<std::uint64_t> chunks;
  for (const ir::Tensor& input : concat.inputs) {
    // A concatenation of concatenations holds the innermost parts one after the other, each
    // padded on its own, as the compile lays them out.
    if (const ir::Concatenate* inner = compile::ConcatPartsSeenAt(input.id, relations)) {
      const std::vector<std::uint64_t> parts = ConcatChannelChunks(*inner, relations);
      chunks.insert(chunks.end(), parts.begin(), parts.end());
      continue;
    }
    const std::uint64_t channels = static_cast<std::uint64_t>(input.shape.DimOf('C'));
    chunks.insert(chunks.end(), channels / kChunk, kChunk);
    if (channels % kChunk != 0) chunks.push_back(channels % kChunk);
  }
  return chunks;
}

void ConfigureBf16Convolutions(const ir::InternalGraph& graph, const OpImplMap& op_impls,
                               const compile::CCfg& ccfg) {
  const compile::Relations relations(graph);
  for (const auto& node : graph.operators) {
    if (!node.is<ir::Conv2d>()) continue;
    const ir::Conv2d* conv = node.get<ir::Conv2d>();
    const ir::Concatenate* parts = compile::ConcatPartsSeenAt(conv->input.id, relations);
    // A depthwise convolution sums over no channels, so the parts need no chunking; the
    // compile refuses grouped ones.
    if (parts == nullptr || conv->groups != 1) continue;
    std::vector<std::uint64_t> chunks = ConcatChannelChunks(*parts, relations);
    Conv2dBf16Impl* impl = BoundConvolution(op_impls, conv->output.id);
    impl->set_ich_decomposition(std::move(chunks));
    impl->set_reads_a_part_twice(compile::ConcatListsATensorTwice(*parts, relations));
  }
  for (const auto& node : graph.operators) {
    if (!node.is<ir::Conv2d>() || !IsDepthwise(*node.get<ir::Conv2d>())) continue;
    Conv2dBf16Impl* impl = BoundConvolution(op_impls, node.get<ir::Conv2d>()->output.id);
    impl->set_use_fast_dwconv(ccfg.use_fast_dwconv);
  }
}

}  // namespace nyra::execute::interpreter
