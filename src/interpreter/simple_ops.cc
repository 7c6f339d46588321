// Evaluation of the constants, clip, cast, pad and bias addition.
#include "interpreter/simple_ops.h"

#include <cstdint>
#include <cstring>

#include "base/user_error.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter_utils.h"

namespace nyra::execute::interpreter {

// Runs the simplest graph nodes on the host by picking a typed kernel from the tensors' run-time
// types and handing it raw buffers. Constants are validated once, at construction, so that their
// evaluation can be a bare memcpy. Clip and pad switch on the input type, cast on the pair of
// input and output types, and bias addition passes the whole buffer map on to oneDNN. A type
// without a kernel in clip, cast or pad ends in a fatal log.
template <typename N>
VecConstantImpl<N>::VecConstantImpl(const N& node, const compile::Relations& relations,
                                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_<N>(node, relations, buffers, arch, ccfg) {
  // Evaluate() copies as many values as the shape holds elements into a buffer of the output's
  // type: fewer values would be read past their end, a narrower type written past its buffer.
  const auto element_size =
      static_cast<std::size_t>(ir::type_map[static_cast<std::size_t>(node.output.type)].size_bytes);
  // Only the widths are compared, so two types of equal size, such as Int32 and Float32, pass and
  // the bytes are copied unconverted.
  if (element_size != sizeof(node.values[0])) {
    FailCheckValues("output element size == value size", element_size, sizeof(node.values[0]),
                    "Constant " + node.output.id + " has an output type of another element size");
  }
  const std::int64_t needed = node.output.shape.size;
  // The cast keeps the comparison signed: against an unsigned size, a shape size of -1 would
  // become a huge count and be refused here, whereas Evaluate() simply copies nothing for it.
  // Surplus values are accepted and ignored.
  if (static_cast<std::int64_t>(node.values.size()) < needed) {
    FailCheckValues("values.size() >= output.shape.size", node.values.size(), needed,
                    "Constant " + node.output.id + " holds fewer values than its shape needs");
  }
}

template <typename N>
void VecConstantImpl<N>::Evaluate() {
  const N& n = *this->node_;
  // A size of zero or less must return before the cast to size_t below, which would turn a
  // negative size into an enormous copy.
  if (n.output.shape.size <= 0 || (copy_once_ && copied_)) return;
  // Set on every copy, even without copy_once_, so CopyOnlyOnce() called after an evaluation
  // already suppresses the next one.
  copied_ = true;
  std::memcpy(this->output_data_, n.values.data(),
              static_cast<std::size_t>(n.output.shape.size) * sizeof(n.values[0]));
}

// The member definitions live in this source file, so a constant type not instantiated here would
// fail to link elsewhere.
template class VecConstantImpl<ir::FloatVecConstant>;
template class VecConstantImpl<ir::Int8VecConstant>;
template class VecConstantImpl<ir::Int32VecConstant>;

namespace {

template <typename T>
void ClipAs(void* output, void* input, std::uint64_t count, float min, float max) {
  // Both bounds are converted to T before any element is compared. By the rule in the header, an
  // int8 max of 300.7 becomes 300 and then 44.
  Clip(static_cast<T*>(output), static_cast<const T*>(input), count, ConvertScalar<T>(min),
       ConvertScalar<T>(max));
}

template <typename T>
void PadAs(void* output, void* input, const ir::Pad& n) {
  Pad(static_cast<T*>(output), static_cast<const T*>(input), n.input.shape, n.output.shape,
      n.padding, n.pad_value);
}

}  // namespace

void ClipImpl::Evaluate() {
  const ir::Clip& n = *node_;
  GetChecked<void>(n.input, bufs);
  // The input sets the count and the element type written; CheckStoredGeometry refuses a graph
  // whose output buffer is too small for them.
  const std::uint64_t count = static_cast<std::uint64_t>(n.input.shape.size);
  void* input = bufs[n.input.id];
  switch (n.input.type) {
    case ir::DataType::UInt8:
      return ClipAs<std::uint8_t>(output_data_, input, count, n.min, n.max);
    case ir::DataType::Int8:
      return ClipAs<std::int8_t>(output_data_, input, count, n.min, n.max);
    case ir::DataType::Int32:
      return ClipAs<std::int32_t>(output_data_, input, count, n.min, n.max);
    case ir::DataType::Float32:
      return ClipAs<float>(output_data_, input, count, n.min, n.max);
    case ir::DataType::BrainFloat16:
      break;
  }
  LOG(FATAL) << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

void CastImpl::Evaluate() {
  const ir::Cast& n = *node_;
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  const std::uint64_t count = static_cast<std::uint64_t>(n.input.shape.size);
  const void* input = bufs[n.input.id];
  // Element widths differ between the two sides: 10 elements read 10 bytes here and write 40.
  if (n.input.type == ir::DataType::UInt8 && n.output.type == ir::DataType::Int32) {
    return Cast(static_cast<std::int32_t*>(output_data_), static_cast<const std::uint8_t*>(input),
                count);
  }
  if (n.input.type == ir::DataType::Int32 && n.output.type == ir::DataType::UInt8) {
    return Cast(static_cast<std::uint8_t*>(output_data_), static_cast<const std::int32_t*>(input),
                count);
  }
  LOG(FATAL) << "Unsupported combination of in and out dtype: " << static_cast<int>(n.input.type)
             << ", " << static_cast<int>(n.output.type);
}

void PadImpl::Evaluate() {
  const ir::Pad& n = *node_;
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  void* input = bufs[n.input.id];
  // The output's own type is not consulted, so its buffer must have room for elements of the
  // input's type.
  switch (n.input.type) {
    case ir::DataType::UInt8:
      return PadAs<std::uint8_t>(output_data_, input, n);
    case ir::DataType::Int8:
      return PadAs<std::int8_t>(output_data_, input, n);
    case ir::DataType::Int32:
      return PadAs<std::int32_t>(output_data_, input, n);
    case ir::DataType::Float32:
      return PadAs<float>(output_data_, input, n);
    case ir::DataType::BrainFloat16:
      break;
  }
  LOG(FATAL) << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

void BiasAddImpl::Evaluate() {
  const ir::BiasAdd& n = *node_;
  // All three ids are checked because the callee receives the map instead of pointers.
  CHECK(bufs.find(n.data.id) != bufs.end() && bufs.find(n.bias.id) != bufs.end() &&
        bufs.find(n.output.id) != bufs.end());
  const ir::DataType in_dtype = n.data.type;
  const ir::DataType bias_dtype = n.bias.type;
  const ir::DataType out_dtype = n.output.type;
  CHECK(in_dtype == bias_dtype && in_dtype == out_dtype)
      << "input, bias and output dtype should be the same";
  dnnl_ops::ExecuteAdd(n, bufs);
}

}  // namespace nyra::execute::interpreter
