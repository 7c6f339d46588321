// Evaluation of the float32 convolutional-network operators.
#include "interpreter/fp_cnn_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <glog/logging.h>

#include "base/thread_team.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_ops_internal.h"
#include "interpreter/interpreter_utils.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

using fp_internal::RequireElements;

// The channels global average pooling of a channels-last image sums side by side.
constexpr std::uint64_t kPoolChannelRun = 256;

// The float nearest 1/6, by which hard swish multiplies.
constexpr float kOneSixth = 0.16666667f;
// Hard swish results depend on the last bit of this factor, so the build stops if the literal
// rounds to any other float.
static_assert(std::bit_cast<std::uint32_t>(kOneSixth) == 0x3E2AAAABu);

// A constant node's buffer keeps its address and values from run to run, so its reordered form
// can be kept; any other producer may change the values.
bool IsConstantTensor(const compile::Relations& relations, const ir::Tensor& tensor) {
  // A tensor with no entry in the relations, or one produced by anything but a FloatVecConstant,
  // counts as changing, which costs a reorder but cannot leave stale weights in use.
  const auto it = relations.ops.find(tensor.id);
  return it != relations.ops.end() && it->second.is<ir::FloatVecConstant>();
}

// A null result is a normal answer: ConvOptions then carries no cache and the weights are
// reordered at every call.
std::unique_ptr<dnnl_ops::ConstantWeightsCache> WeightsCacheFor(const compile::Relations& relations,
                                                                const ir::Tensor& weight) {
  if (!IsConstantTensor(relations, weight)) return nullptr;
  return std::make_unique<dnnl_ops::ConstantWeightsCache>();
}

// A negative size becomes 0 before the cast, since as an unsigned number it would turn into an
// enormous count.
std::uint64_t Count(const ir::Tensor& tensor) {
  return tensor.shape.size > 0 ? static_cast<std::uint64_t>(tensor.shape.size) : 0;
}

}  // namespace

ReLUFp32Impl::ReLUFp32Impl(const ir::ReLU& node, const compile::Relations& relations,
                           BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Rank 4 is left to oneDNN, whose adapter checks the element counts itself. For other ranks
  // Evaluate walks the output's count while reading the input, so the two counts are tied together
  // here.
  if (node.output.shape.rank != 4) {
    RequireElements("ReLU", node.output.id, node.input, node.output.shape.size);
  }
}

void ReLUFp32Impl::Evaluate() {
  const ir::ReLU& n = *node_;
  if (n.output.shape.rank == 4) {
    dnnl_ops::ExecuteReLU(n, bufs);
    return;
  }
  const float* input = GetChecked<const float>(n.input, bufs);
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.output), [=](std::uint64_t i) {
    const float x = input[i];
    // The comparison is false for NaN and for -0.0, so both pass through unchanged.
    return 0.0f > x ? 0.0f : x;
  });
}

void ReLUImpl::Evaluate() { dnnl_ops::ExecuteReLU(*node_, bufs); }

// Whether the weights are constant is decided once, here, and handed to each PreparedConv2D, which
// may then keep its reordered copy of them between runs.
Conv2dImpl::Conv2dImpl(const ir::Conv2d& node, const compile::Relations& relations,
                       BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
      constant_weights_(IsConstantTensor(relations, node.weight)) {}

Conv2dImpl::~Conv2dImpl() = default;

// Runs the convolution together with its tail, if one is set, on the routed buffers where there
// are any. The prepared object is bound to the addresses, orders and steps seen at its creation,
// so whatever changes one of them must go through ResetPrimitives.
void Conv2dImpl::Evaluate() {
  // Made at the first run, once the constant nodes have filled the weights.
  if (prepared_ == nullptr) {
    // A routed address takes the place of the node's own buffer, each side independently: with
    // only the source routed, the result still goes to OwnResult().
    prepared_ = Prepare(routed_src_ != nullptr ? routed_src_ : bufs.at(node_->input.id),
                        routed_dst_ != nullptr ? routed_dst_ : OwnResult());
  }
  prepared_->Run();
}

// Runs the same convolution, tail included, on the node's own buffers even while routes are set.
// Without routes prepared_ is already bound to those buffers, so it is shared instead of making a
// second set of primitives; with routes, own_ is kept beside it, and the two can be run in turn
// without rebuilding either.
void Conv2dImpl::EvaluateOwn() {
  if (routed_src_ == nullptr && routed_dst_ == nullptr) {
    Evaluate();
    return;
  }
  if (own_ == nullptr) own_ = Prepare(bufs.at(node_->input.id), OwnResult());
  own_->Run();
}

// Binds source and destination to the given addresses and takes everything else from the current
// members. A weight id missing from the buffer map throws std::out_of_range. Without a tail the
// bias stays null, which PreparedConv2D reads as zeros.
std::unique_ptr<dnnl_ops::PreparedConv2D> Conv2dImpl::Prepare(const void* src, void* dst) const {
  const ir::Conv2d& n = *node_;
  dnnl_ops::PreparedConvOperands operands;
  operands.src = src;
  operands.weights = bufs.at(n.weight.id);
  operands.dst = dst;
  if (!tail_) {
    return std::make_unique<dnnl_ops::PreparedConv2D>(n, operands,
                                                      std::vector<dnnl_ops::ConvPostOp>{},
                                                      src_order_, dst_order_, constant_weights_);
  }
  // With a tail, the bias and the later steps run inside the convolution's own primitive, so what
  // is written is the tail's final output. Its layout is therefore tail_order_, not dst_order_,
  // which describes the bare convolution's output.
  operands.bias = tail_->bias;
  operands.residual = tail_->residual;
  return std::make_unique<dnnl_ops::PreparedConv2D>(n, operands, tail_->post_ops, src_order_,
                                                    tail_order_, constant_weights_);
}

// Gives the bare convolution, without the tail's bias or steps, even when a tail is set. It
// ignores the routes: it reads the node's input buffer and writes output_data_ in dst_order_. With
// no tail there is nothing to leave out, and EvaluateOwn does the same work.
void Conv2dImpl::EvaluateAlone() {
  if (!tail_) {
    EvaluateOwn();
    return;
  }
  if (alone_ == nullptr) {
    const ir::Conv2d& n = *node_;
    dnnl_ops::PreparedConvOperands operands;
    operands.src = bufs.at(n.input.id);
    operands.weights = bufs.at(n.weight.id);
    operands.dst = output_data_;
    alone_ =
        std::make_unique<dnnl_ops::PreparedConv2D>(n, operands, std::vector<dnnl_ops::ConvPostOp>{},
                                                   src_order_, dst_order_, constant_weights_);
  }
  alone_->Run();
}

// A tensor's order is fixed inside the primitives when they are made, so they are dropped after
// the change. The tail's output is looked up under its own id because it is a different tensor
// from the node's output.
void Conv2dImpl::UseChannelsLast(const std::set<std::string>& tensors) {
  src_order_ = OrderOf(tensors, node_->input.id);
  dst_order_ = OrderOf(tensors, node_->output.id);
  if (tail_) tail_order_ = OrderOf(tensors, tail_->output);
  ResetPrimitives();
}

// The tail's bias and residual are passed on to the primitives at the next run, so those buffers
// must stay in place for as long as the tail is set.
void Conv2dImpl::SetTail(ConvTail tail, dnnl_ops::Order tail_order) {
  tail_ = std::move(tail);
  tail_order_ = tail_order;
  ResetPrimitives();
}

// The buffer must hold the input in src_order_. Null goes back to the node's own input buffer.
void Conv2dImpl::RouteSource(const void* src) {
  routed_src_ = src;
  ResetPrimitives();
}

// The buffer receives the tail's output in tail_order_ when a tail is set, otherwise the
// convolution's in dst_order_. Null goes back to OwnResult().
void Conv2dImpl::RouteResult(void* dst) {
  routed_dst_ = dst;
  ResetPrimitives();
}

// All three objects hold settings captured when they were made, so they go together and are made
// again on demand. Constant weights are then reordered again too, which makes this costly between
// runs.
void Conv2dImpl::ResetPrimitives() {
  prepared_.reset();
  alone_.reset();
  own_.reset();
}

TransConv2dImpl::TransConv2dImpl(const ir::TransConv2d& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
      constant_weights_(WeightsCacheFor(relations, node.weight)) {}

// Buffers are looked up at each call, unlike in Conv2dImpl, so only the reordered weights outlive
// a run. Source and destination keep the default NCHW order.
void TransConv2dImpl::Evaluate() {
  const ir::TransConv2d& n = *node_;
  CHECK(n.output.type == ir::DataType::Float32);
  const float* input = GetChecked<const float>(n.input, bufs);
  const float* weight = GetChecked<const float>(n.weight, bufs);
  dnnl_ops::ConvOptions options;
  options.constant_weights = constant_weights_.get();
  dnnl_ops::ExecuteTransConv2D(n, input, weight, output_data_, options);
}

void MaxPool2dFpImpl::Evaluate() { dnnl_ops::ExecuteMaxPool(*node_, bufs, src_order_, dst_order_); }

// The orders are passed along at each call and no primitive is held here, so nothing needs
// resetting.
void MaxPool2dFpImpl::UseChannelsLast(const std::set<std::string>& tensors) {
  src_order_ = OrderOf(tensors, node_->input.id);
  dst_order_ = OrderOf(tensors, node_->output.id);
}

AddOpImpl::AddOpImpl(const ir::AddOp& node, const compile::Relations& relations, BufferMap& buffers,
                     const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // The scalar loop writes as many elements as lhs holds.
  if (node.rhs.shape.size == 1) {
    RequireElements("AddOp", node.output.id, node.output, node.lhs.shape.size);
  }
}

void AddOpImpl::Evaluate() {
  const ir::AddOp& n = *node_;
  // The loop below adds an int32 scalar; a float sum of two one-element tensors (a residual
  // after global pooling of one channel) is a sum like any other, not a scalar addition.
  const bool one_element_sum = n.lhs.shape.size == 1 && n.rhs.type != nyra::ir::DataType::Int32;
  // A one-element rhs reaches the scalar loop if it is Int32 or if lhs has more than one element.
  // For example, Float32 operands of one element each go to oneDNN, while Int32 operands of one
  // element each take the loop.
  if (n.rhs.shape.size != 1 || one_element_sum) {
    dnnl_ops::ExecuteAdd(n, bufs);
    return;
  }
  // A non-Int32 scalar with a longer lhs also arrives here and is a fatal check.
  CHECK(n.lhs.type == nyra::ir::DataType::Int32);
  CHECK(n.rhs.type == nyra::ir::DataType::Int32);
  // Unsigned arithmetic: the sum wraps around in 32 bits.
  const std::uint32_t s = static_cast<std::uint32_t>(*GetChecked<const std::int32_t>(n.rhs, bufs));
  const std::int32_t* lhs = GetChecked<const std::int32_t>(n.lhs, bufs);
  auto* output = static_cast<std::int32_t*>(output_data_);
  const std::int64_t count = n.lhs.shape.size;
  NYRA_EXECUTE_PARALLEL_FOR_IF(count >= kParallelWalkThreshold)
  for (std::int64_t i = 0; i < count; ++i) {
    // For example, 2147483647 + 1 gives -2147483648, where signed addition would be undefined
    // behaviour.
    output[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(lhs[i]) + s);
  }
}

LeakyReluFpImpl::LeakyReluFpImpl(const ir::LeakyReLUFp& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Evaluate writes one value per input element, so the output's count is checked against the
  // input's before any run. The activations below follow the same rule.
  RequireElements("LeakyReLUFp", node.output.id, node.output, node.input.shape.size);
}

void LeakyReluFpImpl::Evaluate() {
  const ir::LeakyReLUFp& n = *node_;
  CHECK(n.output.type == ir::DataType::Float32);
  const float* input = GetChecked<const float>(n.input, bufs);
  const double slope = n.slope;
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.input), [=](std::uint64_t i) {
    const float x = input[i];
    // The product is formed in double and rounded to float once. Zeros, positive values and NaN
    // are returned as they are.
    return 0.0f > x ? static_cast<float>(x * slope) : x;
  });
}

SiLUFpImpl::SiLUFpImpl(const ir::SiLUFp& node, const compile::Relations& relations,
                       BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  RequireElements("SiLUFp", node.output.id, node.output, node.input.shape.size);
}

void SiLUFpImpl::Evaluate() {
  const ir::SiLUFp& n = *node_;
  CHECK(n.output.type == ir::DataType::Float32);
  const float* input = GetChecked<const float>(n.input, bufs);
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.input), [=](std::uint64_t i) {
    const float x = input[i];
    // This is x times the sigmoid of x in a single division. For x = -100, exp(100) exceeds the
    // float range and becomes infinity, and the quotient is -0.0, close to the true value.
    return x / (std::exp(-x) + 1.0f);
  });
}

HSwishFpImpl::HSwishFpImpl(const ir::HSwishFp& node, const compile::Relations& relations,
                           BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  RequireElements("HSwishFp", node.output.id, node.output, node.input.shape.size);
}

void HSwishFpImpl::Evaluate() {
  const ir::HSwishFp& n = *node_;
  CHECK(n.output.type == ir::DataType::Float32);
  const float* input = GetChecked<const float>(n.input, bufs);
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.input), [=](std::uint64_t i) {
    const float x = input[i];
    float t = x + 3.0f;
    // Written as a negation so that NaN also takes this branch; the product with x below still
    // gives NaN.
    if (!(t > 0.0f)) {
      t = 0.0f;
    } else if (t > 6.0f) {
      t = 6.0f;
    }
    // For x = 1, t is 4 and the result about 0.667; for x = -1, t is 2 and the result about
    // -0.333. From x = 3 on, t stays 6 and the result is x within rounding. Regrouping the factors
    // could change the last bit.
    return (x * t) * kOneSixth;
  });
}

HardTanhImpl::HardTanhImpl(const ir::HardTanh& node, const compile::Relations& relations,
                           BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  RequireElements("HardTanh", node.output.id, node.output, node.input.shape.size);
}

void HardTanhImpl::Evaluate() {
  const ir::HardTanh& n = *node_;
  CHECK(n.output.type == ir::DataType::Float32);
  Clip(static_cast<float*>(output_data_), GetChecked<const float>(n.input, bufs), Count(n.input),
       n.min_val, n.max_val);
}

AvgPooling2dImpl::AvgPooling2dImpl(const ir::AvgPooling2d& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  fp_internal::RequireRank4("AvgPooling2d", node.output.id, node.input);
  // Widened to 64 bits before multiplying, so large extents do not overflow. An input of {2, 3, 7,
  // 7} asks for 6 output elements.
  const std::int64_t planes = std::int64_t{node.input.shape.at(0)} * node.input.shape.at(1);
  RequireElements("AvgPooling2d", node.output.id, node.output, planes);
}

// Averages each channel of each image over all its H * W positions. The two branches differ in how
// they walk memory, following the input's order, and both write the averages image after image,
// channel after channel.
void AvgPooling2dImpl::Evaluate() {
  const ir::AvgPooling2d& n = *node_;
  const float* input = GetChecked<const float>(n.input, bufs);
  const std::int64_t batch = n.input.shape.at(0);
  const std::int64_t channels = n.input.shape.at(1);
  const std::uint64_t k = static_cast<std::uint64_t>(n.input.shape.at(2)) *
                          static_cast<std::uint64_t>(n.input.shape.at(3));
  const float divisor = static_cast<float>(k);
  const std::uint64_t channel_count = static_cast<std::uint64_t>(channels > 0 ? channels : 0);
  // One output per (sample, channel) plane, sample after sample.
  const std::uint64_t planes = static_cast<std::uint64_t>(batch > 0 ? batch : 0) * channel_count;
  if (src_order_ == dnnl_ops::Order::kNhwc) {
    // Position after position, a run of channels side by side: the reads are consecutive and
    // the channels' sums independent, and each channel still adds its positions in order.
    float* output = static_cast<float*>(output_data_);
    CHECK(output);
    const std::uint64_t runs = (channel_count + kPoolChannelRun - 1) / kPoolChannelRun;
    // An item is one run of channels in one image. With 600 channels there are 3 runs, so item 5
    // is image 1, run 2: c0 is 512 and count is the remaining 88. Items write separate outputs and
    // keep their sums on their own stack, so they can run at the same time.
    const auto average = [=](std::uint64_t item) {
      const std::uint64_t n = item / runs;
      const std::uint64_t c0 = item % runs * kPoolChannelRun;
      const std::uint64_t count = std::min(kPoolChannelRun, channel_count - c0);
      const float* image = input + n * k * channel_count + c0;
      float sum[kPoolChannelRun] = {};
      for (std::uint64_t i = 0; i < k; ++i) {
        const float* position = image + i * channel_count;
        for (std::uint64_t c = 0; c < count; ++c) sum[c] += position[c];
      }
      for (std::uint64_t c = 0; c < count; ++c) {
        output[n * channel_count + c0 + c] = sum[c] / divisor;
      }
    };
    // The test for 0 keeps an input without channels from dividing by zero. Otherwise planes /
    // channel_count is the batch size: 2 images of 600 channels give 1200 / 600 * 3 = 6 items.
    const std::int64_t items =
        static_cast<std::int64_t>(planes == 0 ? 0 : planes / channel_count * runs);
    // The threshold counts outputs, not values read, as the element walk of the other branch does.
    if (static_cast<std::int64_t>(planes) < kParallelWalkThreshold) {
      for (std::int64_t item = 0; item < items; ++item) average(static_cast<std::uint64_t>(item));
    } else {
      const int team =
          threads::PoolTeamFor(static_cast<std::int64_t>(planes), kParallelWalkThreshold);
      threads::ForEachItem(items, team, [&](std::int64_t item) noexcept {
        average(static_cast<std::uint64_t>(item));
      });
    }
    return;
  }
  // Plane p is image p / C, channel p % C, and its k values are contiguous in NCHW. They are added
  // in the same position order as in the branch above, because float sums depend on it.
  ForEachOutputElement(static_cast<float*>(output_data_), planes, [=](std::uint64_t p) {
    const float* plane = input + p * k;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < k; ++i) sum += plane[i];
    return sum / divisor;
  });
}

// Only the input's order matters: the output has a single value per channel, so NCHW and NHWC
// place its elements identically.
void AvgPooling2dImpl::UseChannelsLast(const std::set<std::string>& tensors) {
  src_order_ = OrderOf(tensors, node_->input.id);
}

}  // namespace nyra::execute::interpreter
