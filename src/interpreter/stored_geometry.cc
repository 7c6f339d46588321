// Refusing, at binding, a stored graph whose extents and node fields the operators cannot be
// trusted with.
#include "interpreter/stored_geometry.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ir/node_traits.h"

namespace nyra::execute::interpreter {
namespace {

[[noreturn]] void Refuse(const std::string& node, const std::string& why) {
  throw std::runtime_error("Node " + node + ": " + why);
}

std::int64_t ElementBytes(ir::DataType type) {
  const auto value = static_cast<std::int32_t>(type);
  if (!ir::IsValidDataType(value)) return 0;
  return ir::type_map[static_cast<std::size_t>(value)].size_bytes;
}

std::int64_t Count(const ir::Tensor& t) { return t.shape.size > 0 ? t.shape.size : 0; }

std::string Extents(const ir::Shape& shape) {
  std::ostringstream text;
  for (std::size_t i = 0; i < shape.shape.size(); ++i)
    text << (i == 0 ? "" : "x") << shape.shape[i];
  return shape.shape.empty() ? std::string("no extents") : text.str();
}

// Every loop and descriptor takes extents and element count as one: a negative extent or a
// product that wrapped to the stored count would walk far past the buffer the count sized.
void CheckExtents(const std::string& node, const ir::Tensor& t) {
  constexpr std::int64_t kCountLimit = std::numeric_limits<std::int32_t>::max();
  std::int64_t product = 1;
  for (const std::int32_t extent : t.shape.shape) {
    if (extent < 0) {
      Refuse(node, "tensor " + t.id + " has the negative extent " + std::to_string(extent) + " (" +
                       Extents(t.shape) + ")");
    }
    // Past the 32-bit count only a later 0 brings the product back to a count; stop before int64
    // could overflow.
    if (extent == 0) product = 0;
    if (product <= kCountLimit) product *= extent;
  }
  if (product == t.shape.size) return;
  Refuse(node, "the extents " + Extents(t.shape) + " of tensor " + t.id +
                   " do not multiply to its element count " + std::to_string(t.shape.size));
}

// The output buffer holds Count(output) elements of the output's type; the operator writes
// `count` elements of `written`.
void CheckWrites(const std::string& node, const ir::Tensor& output, std::int64_t count,
                 ir::DataType written, const char* what) {
  const std::int64_t held = Count(output) * ElementBytes(output.type);
  const std::int64_t needed = count * ElementBytes(written);
  if (needed <= held) return;
  Refuse(node, std::string(what) + " writes " + std::to_string(count) + " elements of " +
                   std::to_string(ElementBytes(written)) + " bytes, but output " + output.id +
                   " holds " + std::to_string(held) + " bytes");
}

// An operator that reads the input's plane (n, c) for each output plane (n, c).
void CheckPlanes(const std::string& node, const ir::Tensor& input, const ir::Tensor& output) {
  if (input.shape.rank != 4 || output.shape.rank != 4) {
    Refuse(node, "input " + input.id + " (" + Extents(input.shape) + ") and output " + output.id +
                     " (" + Extents(output.shape) + ") must both have four extents");
  }
  for (const std::size_t axis : {std::size_t{0}, std::size_t{1}}) {
    if (output.shape.shape[axis] <= input.shape.shape[axis]) continue;
    Refuse(node, std::string("output ") + output.id + " has more " +
                     (axis == 0 ? "batches" : "channels") + " (" + Extents(output.shape) +
                     ") than input " + input.id + " (" + Extents(input.shape) + ")");
  }
}

// oneDNN describes grouped weights as groups x (output channels / groups) x (input channels /
// groups) x kernel rows x kernel columns, whatever the weight tensor's own extents are.
template <typename Conv>
void CheckGroupedWeights(const std::string& node, const Conv& n) {
  if (n.groups <= 1 || n.input.shape.rank != 4 || n.weight.shape.rank != 4) return;
  const std::int64_t groups = n.groups;
  const std::int64_t described = groups * (std::int64_t{n.output_channels} / groups) *
                                 (std::int64_t{n.input.shape.shape[1]} / groups) *
                                 n.weight.shape.shape[2] * n.weight.shape.shape[3];
  if (described <= Count(n.weight)) return;
  Refuse(node, std::to_string(n.groups) + " groups of " + std::to_string(n.output_channels) +
                   " output channels over input " + n.input.id + " (" + Extents(n.input.shape) +
                   ") describe " + std::to_string(described) + " weights, but weight " +
                   n.weight.id + " holds " + std::to_string(Count(n.weight)));
}

// The float activations and resampling read their input as elements of the output's type.
void CheckReadsAsOutputType(const std::string& node, const ir::Tensor& input,
                            const ir::Tensor& output, bool operators_check_types) {
  if (operators_check_types || ElementBytes(output.type) <= ElementBytes(input.type)) return;
  std::ostringstream text;
  text << "input " << input.id << " holds elements of type " << input.type
       << ", narrower than the elements of type " << output.type << " of output " << output.id
       << " as which the operator reads it";
  Refuse(node, text.str());
}

// One spatial extent of a convolution or pooling window: the floor of the division, as Compile
// computes it for the host's module.
std::int64_t WindowOutput(std::int64_t in, std::int64_t pad, std::int64_t window,
                          std::int64_t stride) {
  const std::int64_t span = in + pad - window;
  return span < 0 ? 0 : span / stride + 1;
}

void RequirePositive(const std::string& node, const char* field, std::int32_t value) {
  if (value >= 1) return;
  Refuse(node, std::string(field) + " is " + std::to_string(value) + ", at least 1 is needed");
}

// The exact kernels size their working buffers from the output's rows and columns with the
// window's steps and reach: Compile's rule for the host's module (positive groups, steps and
// dilations; output rows and columns those the window gives) holds for every graph it writes.
template <typename Conv>
void CheckConvWindow(const std::string& node, const Conv& n) {
  const ir::Shape& in = n.input.shape;
  const ir::Shape& w = n.weight.shape;
  const ir::Shape& out = n.output.shape;
  if (in.rank != 4 || w.rank != 4 || out.rank != 4) {
    Refuse(node, "input " + n.input.id + " (" + Extents(in) + "), weight " + n.weight.id + " (" +
                     Extents(w) + ") and output " + n.output.id + " (" + Extents(out) +
                     ") must have four extents each");
  }
  RequirePositive(node, "groups", n.groups);
  RequirePositive(node, "strides.h", n.strides.h);
  RequirePositive(node, "strides.w", n.strides.w);
  RequirePositive(node, "dilations.h", n.dilations.h);
  RequirePositive(node, "dilations.w", n.dilations.w);
  const std::int64_t kh = (std::int64_t{w.shape[2]} - 1) * n.dilations.h + 1;
  const std::int64_t kw = (std::int64_t{w.shape[3]} - 1) * n.dilations.w + 1;
  const std::int64_t rows =
      WindowOutput(in.shape[2], std::int64_t{n.padding.t} + n.padding.b, kh, n.strides.h);
  const std::int64_t columns =
      WindowOutput(in.shape[3], std::int64_t{n.padding.l} + n.padding.r, kw, n.strides.w);
  if (out.shape[2] == rows && out.shape[3] == columns) return;
  Refuse(node, "output " + n.output.id + " (" + Extents(out) + ") does not have the " +
                   std::to_string(rows) + "x" + std::to_string(columns) +
                   " rows and columns that input " + n.input.id + " (" + Extents(in) +
                   "), weight " + n.weight.id + " (" + Extents(w) + ") and the window fields give");
}

// The geometry of each node kind that has one; the others only have their tensors' extents.
struct NodeGeometry {
  const std::string& node;
  bool operators_check_types;

  template <typename N>
  void operator()(const N&) const {}
  void operator()(const ir::Conv2d& n) const {
    CheckConvWindow(node, n);
    CheckGroupedWeights(node, n);
  }
  void operator()(const ir::QuantizedConv2d& n) const {
    CheckConvWindow(node, n);
    CheckGroupedWeights(node, n);
  }
  void operator()(const ir::TransConv2d& n) const { CheckGroupedWeights(node, n); }
  void operator()(const ir::QuantizedTransConv2d& n) const { CheckGroupedWeights(node, n); }
  void operator()(const ir::Clip& n) const {
    CheckWrites(node, n.output, Count(n.input), n.input.type, "Clip");
  }
  void operator()(const ir::Cast& n) const {
    if (!operators_check_types) CheckWrites(node, n.output, Count(n.input), n.output.type, "Cast");
  }
  void operator()(const ir::Quantize& n) const {
    CheckWrites(node, n.output, Count(n.input), n.output.type, "Quantize");
  }
  void operator()(const ir::Requantize& n) const {
    CheckWrites(node, n.output, Count(n.input), n.output.type, "Requantize");
  }
  void operator()(const ir::Dequantize& n) const {
    CheckWrites(node, n.output, Count(n.input), ir::DataType::Float32, "Dequantize");
  }
  void operator()(const ir::MaxPool2d& n) const {
    CheckPlanes(node, n.input, n.output);
    if (!operators_check_types) {
      CheckWrites(node, n.output, Count(n.output), n.input.type, "MaxPool2d");
    }
  }
  void operator()(const ir::Pad& n) const {
    CheckPlanes(node, n.input, n.output);
    CheckWrites(node, n.output, Count(n.output), n.input.type, "Pad");
  }
  void operator()(const ir::Upsampling& n) const { CheckPlanes(node, n.input, n.output); }
  void operator()(const ir::UpsamplingFp& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::LeakyReLUFp& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::SiLUFp& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::HSwishFp& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::HardTanh& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::GELU& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
  void operator()(const ir::Sigmoid& n) const {
    CheckReadsAsOutputType(node, n.input, n.output, operators_check_types);
  }
};

// Every tensor a node holds: its output (or outputs), its operands and, for the kinds that keep
// them in a list or behind a flag, those.
struct NodeTensors {
  bool operators_check_types;

  template <typename N>
  void operator()(const N& n) const {
    const std::string& id = n.output.id;
    CheckExtents(id, n.output);
    if constexpr (ir::TabledNode<N>) {
      for (const auto& operand : ir::NodeTraits<N>::kOperands) CheckExtents(id, n.*operand.member);
    }
    if constexpr (std::is_same_v<N, ir::Concatenate>) {
      for (const ir::Tensor& t : n.inputs) CheckExtents(id, t);
    }
    if constexpr (std::is_same_v<N, ir::ActInternal>) {
      if (n.has_residual) CheckExtents(id, n.*ir::NodeTraits<ir::ActInternal>::kResidual.member);
    }
    NodeGeometry{id, operators_check_types}(n);
  }
  void operator()(const ir::OutputNode& n) const {
    for (const ir::Tensor& t : n.outputs) CheckExtents("output " + t.id, t);
  }
  void operator()(const nop::EmptyVariant&) const {
    throw std::runtime_error("The graph holds an empty node");
  }
};

}  // namespace

void CheckStoredGeometry(const ir::InternalGraph& graph, bool operators_check_types) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    node.Visit(NodeTensors{operators_check_types});
  }
}

void CheckStoredBorders(const ir::InternalGraph& graph, std::int32_t max_pad) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* conv = node.get<ir::QuantizedConv2d>();
    if (conv == nullptr) continue;
    const ir::Padding& p = conv->padding;
    const struct {
      const char* side;
      std::int32_t pad;
      const char* axis;
    } sides[] = {{"top", p.t, "rows"},
                 {"bottom", p.b, "rows"},
                 {"left", p.l, "columns"},
                 {"right", p.r, "columns"}};
    for (const auto& side : sides) {
      if (side.pad <= max_pad) continue;
      throw std::runtime_error("Node '" + conv->output.id + "' (QuantizedConv2d) pads " +
                               std::to_string(side.pad) + " " + side.axis + " at the " + side.side +
                               ", and the architecture pads at most " + std::to_string(max_pad));
    }
  }
}

}  // namespace nyra::execute::interpreter
