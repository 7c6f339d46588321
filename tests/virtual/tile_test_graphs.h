// Small subgraphs for the tiling tests: NCHW activations of 8 channels, weights and
// quantisation parameters as value-less constants, an OutputNode at the end.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "virtual/data_deps.h"

namespace nyra::compile::test {

// Builds small operator graphs one call at a time. Each operator method appends its constants and
// then its node to one shared list, and returns the output tensor to pass on to later calls. Call
// order is thus node order, and operands come before their users. Build copies the list and
// appends the output node, so a graph can be built more than once. Constant names are derived from
// the operator id, so ids must be unique within a graph.
inline constexpr int32_t kChannels = 8;

// A square kernel with equal strides and dilations on both axes.
struct Window2d {
  int32_t k = 3;
  int32_t stride = 1;
  ir::Padding pad{};
  int32_t dilation = 1;
};

inline ir::Padding Pad(int32_t p) { return {p, p, p, p}; }

class TileGraph {
 public:
  ir::Tensor Input(const std::string& id, int32_t h, int32_t w) {
    ir::Var var;
    var.output = Activation(id, h, w);
    nodes_.emplace_back(var);
    return var.output;
  }

  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, const Window2d& w) {
    ir::Conv2d conv;
    // Appends the weight constant, so it has to run before the convolution itself is appended.
    FillWindow(conv, id, in, w);
    conv.output = Activation(id, ConvExtent(H(in), w), ConvExtent(W(in), w));
    nodes_.emplace_back(conv);
    return conv.output;
  }

  ir::Tensor QConv(const std::string& id, const ir::Tensor& in, const Window2d& w) {
    ir::QuantizedConv2d conv;
    FillWindow(conv, id, in, w);
    conv.input_scale = Param(id + "_isc");
    conv.input_zero_point = Param(id + "_izp");
    conv.weight_scale = Param(id + "_wsc");
    conv.weight_zero_point = Param(id + "_wzp");
    conv.output = Activation(id, ConvExtent(H(in), w), ConvExtent(W(in), w));
    nodes_.emplace_back(conv);
    return conv.output;
  }

  // The output extents of a transposed convolution are given: the rules only read the input.
  ir::Tensor TransConv(const std::string& id, const ir::Tensor& in, const Window2d& w,
                       int32_t out_h, int32_t out_w) {
    ir::TransConv2d conv;
    FillWindow(conv, id, in, w);
    conv.output = Activation(id, out_h, out_w);
    nodes_.emplace_back(conv);
    return conv.output;
  }

  ir::Tensor Pool(const std::string& id, const ir::Tensor& in, const Window2d& w) {
    ir::MaxPool2d pool;
    pool.input = in;
    pool.kernel_h = w.k;
    pool.kernel_w = w.k;
    pool.strides = {w.stride, w.stride};
    pool.padding = w.pad;
    // The pool node is given no dilation, so a dilation in the window must not shrink the computed
    // output either.
    Window2d plain = w;
    plain.dilation = 1;
    pool.output = Activation(id, ConvExtent(H(in), plain), ConvExtent(W(in), plain));
    nodes_.emplace_back(pool);
    return pool.output;
  }

  ir::Tensor Relu(const std::string& id, const ir::Tensor& in) {
    ir::ReLU relu;
    relu.input = in;
    relu.output = Activation(id, H(in), W(in));
    nodes_.emplace_back(relu);
    return relu.output;
  }

  // The output extents are taken as given and not checked against the input or the coordinate
  // mode.
  ir::Tensor Upsample(const std::string& id, const ir::Tensor& in, int32_t out_h, int32_t out_w,
                      const std::string& coord_mode) {
    ir::Upsampling up;
    up.input = in;
    up.input_scale = Param(id + "_isc");
    up.input_zero_point = Param(id + "_izp");
    up.method = "nearest";
    up.coord_mode = coord_mode;
    up.output = Activation(id, out_h, out_w);
    nodes_.emplace_back(up);
    return up.output;
  }

  ir::Tensor Residual(const std::string& id, const ir::Tensor& in0, const ir::Tensor& in1) {
    ir::ActResidual add;
    add.input0 = in0;
    add.input1 = in1;
    add.bias0 = Param(id + "_bias");
    add.input0_scale = Param(id + "_i0sc");
    add.input0_zero_point = Param(id + "_i0zp");
    add.input1_scale = Param(id + "_i1sc");
    add.input1_zero_point = Param(id + "_i1zp");
    add.output_scale = Param(id + "_osc");
    add.output_zero_point = Param(id + "_ozp");
    // The output takes its extents from the first input, so both inputs should have the same
    // height and width.
    add.output = Activation(id, H(in0), W(in0));
    nodes_.emplace_back(add);
    return add.output;
  }

  ir::Tensor Concat(const std::string& id, const std::vector<ir::Tensor>& inputs) {
    ir::Concatenate concat;
    concat.inputs = inputs;
    concat.axis = 1;
    // The list must not be empty, since front() is undefined then, and the inputs should share the
    // height and width of the first.
    concat.output = Activation(id, H(inputs.front()), W(inputs.front()));
    nodes_.emplace_back(concat);
    return concat.output;
  }

  ir::Tensor PadNode(const std::string& id, const ir::Tensor& in, int32_t p) {
    ir::Pad pad;
    pad.input = in;
    pad.padding = Pad(p);
    // The padding is applied on both sides of an axis: 16 with p = 2 becomes 20.
    pad.output = Activation(id, H(in) + 2 * p, W(in) + 2 * p);
    nodes_.emplace_back(pad);
    return pad.output;
  }

  ir::Tensor MeanNode(const std::string& id, const ir::Tensor& in) {
    ir::Mean mean;
    mean.input = in;
    mean.input_scale = Param(id + "_isc");
    mean.input_zero_point = Param(id + "_izp");
    mean.output_scale = Param(id + "_osc");
    mean.output_zero_point = Param(id + "_ozp");
    // The mean is taken over both spatial axes, which leaves one value per channel.
    mean.output = Activation(id, 1, 1);
    nodes_.emplace_back(mean);
    return mean.output;
  }

  // Appends any ready-made node.
  template <typename T>
  void Add(T node) {
    // Appended as it is: constants the node reads have to be added first, by the caller.
    nodes_.emplace_back(std::move(node));
  }

  ir::InternalGraph Build(const std::vector<ir::Tensor>& outputs) const {
    ir::InternalGraph graph;
    graph.operators = nodes_;
    graph.operators.emplace_back(ir::OutputNode{outputs});
    return graph;
  }

  // Public so that tests can make tensors for nodes passed to Add. H and W rely on this layout,
  // with height at index 2 and width at index 3.
  static ir::Tensor Activation(const std::string& id, int32_t h, int32_t w) {
    return {ir::DataType::Int8, ir::Shape({1, kChannels, h, w}, ir::layout::NCHW), id};
  }

 private:
  static int32_t H(const ir::Tensor& t) { return t.shape.at(2); }
  static int32_t W(const ir::Tensor& t) { return t.shape.at(3); }
  static int32_t ConvExtent(int32_t in, const Window2d& w) {
    // For an input of 16 with kernel 3 and padding 1, stride 1 gives (16 + 2 - 2 - 1) / 1 + 1 =
    // 16; stride 2 gives 15 / 2 + 1 = 8, rounding down. The dilated kernel must fit into the
    // padded input, or the numerator goes negative. Top and bottom padding serve both axes, so
    // left and right must add up to the same sum.
    return (in + w.pad.t + w.pad.b - w.dilation * (w.k - 1) - 1) / w.stride + 1;
  }

  // Scales and zero points alike become one-element Int32 constants; the node carries a type, a
  // shape and a name but no values.
  ir::Tensor Param(const std::string& id) {
    ir::Int32VecConstant constant;
    constant.output = {ir::DataType::Int32, ir::Shape({1}, ir::layout::x), id};
    nodes_.emplace_back(constant);
    return constant.output;
  }

  template <typename T>
  void FillWindow(T& conv, const std::string& id, const ir::Tensor& in, const Window2d& w) {
    // Works for any convolution type with these fields. The weight has kChannels inputs and
    // outputs, which matches groups = 1 below. The caller still has to set the output and append
    // the convolution.
    ir::Int8VecConstant weight;
    weight.output = {ir::DataType::Int8,
                     ir::Shape({kChannels, kChannels, w.k, w.k}, ir::layout::OIHW), id + "_w"};
    nodes_.emplace_back(weight);
    conv.dilations = {w.dilation, w.dilation};
    conv.padding = w.pad;
    conv.strides = {w.stride, w.stride};
    conv.groups = 1;
    conv.output_channels = kChannels;
    conv.input = in;
    conv.weight = weight.output;
  }

  std::vector<ir::InternalNodeVariant> nodes_;
};

}  // namespace nyra::compile::test
