// What every observer shares: its view of the observed tensor and its dump record.
#include "quantizer/observer_impl_base.h"

#include <glog/logging.h>

#include "virtual/relations.h"

namespace nyra::quantizer {

ObserverImplBase::ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                                   execute::interpreter::BufferMap& buffers, bool reduced_range)
    : node_(node), observed_id_(node.input.id), reduced_range_(reduced_range) {
  const ir::InternalNodeVariant& producer = rel.ops.at(node.input.id);
  is_constant_ = producer.is<ir::FloatVecConstant>() || producer.is<ir::Int32VecConstant>() ||
                 producer.is<ir::Int8VecConstant>();
  if (node.mode == ir::QuantizationMode::PER_CHANNEL) {
    if (node.target == ir::QuantizerObserverTarget::Weight) {
      axis_ = 0;
    } else if (node.target == ir::QuantizerObserverTarget::Activation) {
      axis_ = 1;
    } else {
      LOG(FATAL) << "Unknown QuantizerObserverTarget";
    }
    channels_ = static_cast<std::uint64_t>(node.output.shape.at(axis_));
  }
  size_ = static_cast<std::uint64_t>(node.output.shape.size);
  data_ = execute::interpreter::GetChecked<float>(node.input, buffers);
  CHECK(node.output.type == ir::DataType::Float32) << "Only float32 observers are allowed";
  CHECK(node.input.type == ir::DataType::Float32) << "Only float32 observers are allowed";
}

void ObserverImplBase::Reset() { count_ = 0; }

void ObserverImplBase::DebugDump(std::ostream& os) const {
  os << "{\n";
  os << "\"observed_id\" : \"" << observed_id_ << "\",\n";
  os << "\"channels\" : " << channels_ << ",\n";
  DumpRawParameters(os);
  os << "},\n";
}

}  // namespace nyra::quantizer
