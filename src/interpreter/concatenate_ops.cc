// The channel-wise concatenation kernel and the integer and float32 concatenation operators.
#include "interpreter/concatenate_ops.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>

#include "brain_float/brain_float16_math.h"

namespace nyra::execute::interpreter {

// Batches lie one after another in memory, so joining channels means interleaving one block per
// input and batch. With inputs of 2x1x2x2 and 2x3x2x2 the plane is 4 and the blocks are 4 and 12
// values: batch 0 fills output 0..3 and 4..15, batch 1 fills 16..19 and 20..31. The inputs' batch
// extents are not checked here, so a caller must ensure that each matches the output's.
template <typename T>
void ConcatImpl(const ir::Concatenate& node, T* output, const std::vector<const T*>& inputs) {
  // Needs at least one input, which the operators' constructors ensure.
  const ir::Shape& first_shape = node.inputs.front().shape;
  const ir::Shape& out_shape = node.output.shape;
  std::int64_t expected_depth = 0;
  for (const ir::Tensor& input : node.inputs) {
    CHECK_EQ(input.shape.shape.at(2), first_shape.shape.at(2));
    CHECK_EQ(input.shape.shape.at(3), first_shape.shape.at(3));
    expected_depth += input.shape.shape.at(1);
  }
  // Bounds the writes: each batch advances `write` by exactly the output's channel count times the
  // plane.
  CHECK_EQ(expected_depth, out_shape.shape.at(1));
  const std::int64_t batches = out_shape.shape.at(0);
  // The first factor is widened so that the product is taken in 64 bits.
  const std::int64_t plane = std::int64_t{first_shape.shape.at(2)} * first_shape.shape.at(3);
  // One read position per input, kept across batches, since the next batch of an input starts
  // where its last block ended.
  std::vector<std::int64_t> read_offsets(inputs.size(), 0);
  std::int64_t write = 0;
  for (std::int64_t b = 0; b < batches; ++b) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const std::int64_t count = node.inputs[k].shape.shape.at(1) * plane;
      std::copy(inputs[k] + read_offsets[k], inputs[k] + read_offsets[k] + count, output + write);
      read_offsets[k] += count;
      write += count;
    }
  }
}

template <typename T>
void EvaluateCatImpl(const ir::Concatenate& node, const BufferMap& bufs, void* output) {
  std::vector<const T*> inputs;
  inputs.reserve(node.inputs.size());
  // Must keep the order of node.inputs: ConcatImpl takes the size of block k from node.inputs[k]
  // and its data from inputs[k]. Only the inputs are looked up in `bufs`; the output pointer comes
  // from the caller.
  for (const ir::Tensor& input : node.inputs) inputs.push_back(GetChecked<const T>(input, bufs));
  ConcatImpl(node, static_cast<T*>(output), inputs);
}

// The header only declares the templates, so other translation units can link just the element
// types instantiated here; a new type needs a line in both groups.
template void ConcatImpl<std::int8_t>(const ir::Concatenate&, std::int8_t*,
                                      const std::vector<const std::int8_t*>&);
template void ConcatImpl<std::uint8_t>(const ir::Concatenate&, std::uint8_t*,
                                       const std::vector<const std::uint8_t*>&);
template void ConcatImpl<float>(const ir::Concatenate&, float*, const std::vector<const float*>&);
template void ConcatImpl<brain_float::bf16>(const ir::Concatenate&, brain_float::bf16*,
                                            const std::vector<const brain_float::bf16*>&);
template void EvaluateCatImpl<std::int8_t>(const ir::Concatenate&, const BufferMap&, void*);
template void EvaluateCatImpl<std::uint8_t>(const ir::Concatenate&, const BufferMap&, void*);
template void EvaluateCatImpl<float>(const ir::Concatenate&, const BufferMap&, void*);
template void EvaluateCatImpl<brain_float::bf16>(const ir::Concatenate&, const BufferMap&, void*);

namespace {

// The kernel reads the first input's plane size and every input once per output batch.
void CheckConcatenateInputs(const ir::Concatenate& node) {
  std::ostringstream message;
  // Comes first because Evaluate and ConcatImpl both call front() on the inputs.
  if (node.inputs.empty()) {
    message << "Concatenate " << node.output.id << " has no inputs";
    throw std::runtime_error(message.str());
  }
  const ir::Shape& out = node.output.shape;
  for (const ir::Tensor& input : node.inputs) {
    // Without a leading extent on both sides there is nothing to compare, so such an input passes
    // this check.
    if (input.shape.rank < 1 || out.rank < 1 || input.shape.shape[0] == out.shape[0]) continue;
    message << "Concatenate " << node.output.id << ": input " << input.id << " has batch "
            << input.shape.shape[0] << ", the output " << out.shape[0];
    throw std::runtime_error(message.str());
  }
}

}  // namespace

ConcatenateImpl::ConcatenateImpl(const ir::Concatenate& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Throwing here, once the base is built, stops a bad node at binding, before any run could read
  // past the end of an input with too few batches.
  CheckConcatenateInputs(node);
}

void ConcatenateImpl::Evaluate() {
  // The first input's type selects the element type with which all inputs are fetched. The copied
  // bytes would be the same either way, as no value is converted.
  if (node_->inputs.front().type == ir::DataType::Int8) {
    return EvaluateCatImpl<std::int8_t>(*node_, bufs, output_data_);
  }
  EvaluateCatImpl<std::uint8_t>(*node_, bufs, output_data_);
}

ConcatenateFpImpl::ConcatenateFpImpl(const ir::Concatenate& node,
                                     const compile::Relations& relations, BufferMap& buffers,
                                     const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckConcatenateInputs(node);
}

void ConcatenateFpImpl::Evaluate() { EvaluateCatImpl<float>(*node_, bufs, output_data_); }

ConcatenateBf16Impl::ConcatenateBf16Impl(const ir::Concatenate& node,
                                         const compile::Relations& relations, BufferMap& buffers,
                                         const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckConcatenateInputs(node);
}

// Does the work of EvaluateCatImpl, with a type check on each input before it is fetched.
void ConcatenateBf16Impl::Evaluate() {
  const ir::Concatenate& n = *node_;
  std::vector<const brain_float::bf16*> inputs;
  inputs.reserve(n.inputs.size());
  for (const ir::Tensor& input : n.inputs) {
    CHECK(input.type == ir::DataType::BrainFloat16);
    inputs.push_back(GetChecked<const brain_float::bf16>(input, bufs));
  }
  // output_data_ is cast without any check of its own, so the type is confirmed before writing.
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  ConcatImpl(n, static_cast<brain_float::bf16*>(output_data_), inputs);
}

}  // namespace nyra::execute::interpreter
