// Block layout padding of bf16 graphs: operator tensors, constants and concatenation segments.
#include "virtual/bf16/brain_float_block_layout_padding.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/user_error.h"
#include "ir/short_names.h"
#include "virtual/data_deps.h"
#include "virtual/parameter/parameter_arch_check.h"

namespace nyra::compile {
namespace {

// Tells channel tensors from matrix ones: layouts such as NHW or W hold no 'C', and the operator
// methods below that ask this return such nodes unpadded. It finds 'C' at any position, while
// those methods then pad axis 1, so they rely on C being the second letter.
bool HasChannelLayout(const ir::Tensor& tensor) {
  const std::vector<char>& letters = tensor.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

// The text of glog's plain CHECK, which names no tensor.
void CheckAxis(const ir::Tensor& tensor, int axis) {
  // The rank is stored apart from the extents, so both are compared before either is used as a
  // bound. A tensor whose two disagree is refused even where the axis would fit.
  const ir::Shape& shape = tensor.shape;
  if (static_cast<std::int64_t>(shape.shape.size()) != shape.rank) {
    FailCheck("tensor.shape.shape.size() == tensor.shape.rank", "");
  }
  if (axis < 0 || axis >= shape.rank) FailCheck("axis < tensor.shape.rank", "");
}

int Extent(const ir::Tensor& tensor, int axis) {
  CheckAxis(tensor, axis);
  return tensor.shape.shape[static_cast<std::size_t>(axis)];
}

// The element count is cached in the shape and has to follow each change of an extent: the
// constant paddings below resize their values to it. Writing the extent alone would leave a
// constant with as many values as before.
void SetExtent(ir::Tensor& tensor, int axis, int value) {
  CheckAxis(tensor, axis);
  tensor.shape.shape[static_cast<std::size_t>(axis)] = value;
  tensor.shape.size = ir::WrappingProduct(tensor.shape.shape);
}

// The same test as the bf16 convolution kernels: one filter per group, one input channel each.
bool IsDepthwise(const ir::Conv2d& conv) {
  // A convolution with one group is ordinary even when it has a single channel. The weight's
  // extent is read last, and Extent faults on a weight of fewer than two axes, which is why both
  // refusals below test the number of extents before calling this.
  return conv.groups > 1 && conv.groups == conv.output_channels && Extent(conv.weight, 1) == 1;
}

// The bf16 units compute ordinary and depthwise convolutions; a grouped one of bf16 input is
// refused, named, before its weights are packed as those of an ordinary one.
void RefuseGroupedBf16(const ir::Conv2d& n) {
  // Inputs of other types and ungrouped convolutions pass. A weight with fewer than two extents
  // passes as well, since it cannot be classified here; the padding refuses it with a message of
  // its own.
  if (n.input.type != ir::DataType::BrainFloat16 || n.groups < 2) return;
  if (n.weight.shape.shape.size() < 2 || IsDepthwise(n)) return;
  FailCheck("n.input.type != ir::DataType::BrainFloat16",
            "BF16 group conv not supported yet: node '" + n.output.id + "' has groups " +
                std::to_string(n.groups) + " of " + std::to_string(n.output_channels) +
                " channels");
}

// The depthwise unit reads its window undilated; only the integer form packs a dilated kernel
// into a wider one. A bf16 one (its accumulators Float32) is refused, named.
void RefuseDilatedDepthwise(const ir::Conv2d& n) {
  // The output type marks the bf16 form here, since its accumulators are Float32; a convolution
  // with another output type may keep its dilations.
  if (n.output.type != ir::DataType::Float32) return;
  if (n.dilations.h == 1 && n.dilations.w == 1) return;
  if (n.weight.shape.shape.size() < 2 || !IsDepthwise(n)) return;
  throw std::runtime_error("Dilated DwConv not supported for BF16: node '" + n.output.id +
                           "' is a depthwise convolution with dilations " +
                           std::to_string(n.dilations.h) + " x " + std::to_string(n.dilations.w) +
                           ", and the bf16 depthwise unit computes undilated windows only");
}

// Null for an id without an entry, so that callers can word their own fault rather than meet the
// std::out_of_range of at(). The pointer is into `relations` and must not outlive it.
const std::vector<std::string>* ConsumersOf(const Relations& relations, const std::string& id) {
  const auto it = relations.consumers.find(id);
  return it == relations.consumers.end() ? nullptr : &it->second;
}

std::size_t ConsumerCount(const Relations& relations, const std::string& id) {
  const std::vector<std::string>* consumers = ConsumersOf(relations, id);
  return consumers == nullptr ? 0 : consumers->size();
}

// A constant is packed for its one reader: a constant several nodes read has no layout.
[[noreturn]] void RefuseSharedConstant(const Relations& relations, const std::string& id) {
  const std::size_t count = ConsumerCount(relations, id);
  std::string text = "[WIP] Weight sharing not expected: the constant '" + id + "' is read by ";
  // A count of 0 can also mean that ConsumersOf returns null, so this case has to leave before the
  // list is dereferenced below.
  if (count == 0) throw std::runtime_error(text + "no node");
  text += std::to_string(count) + " nodes (";
  const std::vector<std::string>& readers = *ConsumersOf(relations, id);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    text += (i == 0 ? "'" : ", '") + readers[i] + "'";
  }
  throw std::runtime_error(text + ")");
}

std::string Demangled(const char* mangled_name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the pointer is given std::free as its deleter.
  // On failure the name is null and the mangled text is used instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled_name, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled_name);
}

// Grows an integer vector constant to whole blocks of c along its first axis.
template <typename Constant>
ir::InternalNodeVariant PadIntVector(const Constant& n, int conv_channels_out) {
  // Works on a copy, with the new entries value-initialized to zero: 40 values at a block of 32
  // become 64, the last 24 of them 0. The clamp keeps a negative size from turning into a huge
  // unsigned count.
  Constant copy = n;
  PadAxisToBase(copy.output, 0, conv_channels_out);
  copy.values.resize(static_cast<std::size_t>(std::max(copy.output.shape.size, 0)));
  return ir::InternalNodeVariant(std::move(copy));
}

}  // namespace

// Rounds up to the next multiple and keeps exact ones: for base 16, 20 gives 35 - 3 = 32, 32 gives
// 47 - 15 = 32, and 0 stays 0. The base must be at least 1; PadAxisToBase checks that for its
// callers.
int PadToBase(int x, int base) { return (x + base - 1) - ((x + base - 1) % base); }

// The base may also be a whole segment total. As the real extent is at least 1 and at most that
// total, rounding lands exactly on it: 30 channels with a total of 48 give 77 - 29 = 48, and an
// extent that is already 48 stays.
void PadAxisToBase(ir::Tensor& tensor, int axis, int base) {
  // Checked here although SetExtent checks again, because the argument below indexes the extents
  // before SetExtent is entered.
  CheckAxis(tensor, axis);
  // A part list of empty tensors sums to 0; rounding to it would divide by zero.
  if (base < 1) FailCheckValues("base > 0", base, 0, "On tensor " + tensor.id);
  SetExtent(tensor, axis, PadToBase(tensor.shape.shape[static_cast<std::size_t>(axis)], base));
}

// Appends zero filters after the real ones, which needs no reordering because O is the outermost
// axis. The argument is moved from when no padding is needed, so the caller must use only the
// returned vector; otherwise the argument is left as it was.
template <typename T>
std::vector<T> PadDwConv2dWeights(std::vector<T>& weights, int base, const ir::Shape& shape) {
  const auto [och, ich, height, width] = shape.UnpackAs<4>(ir::layout::OIHW);
  if (ich != 1) FailCheckValues("ich == 1", ich, 1, "");
  const int padded = PadToBase(och, base);
  if (padded == och) return std::move(weights);
  const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  const std::size_t kept = static_cast<std::size_t>(och) * plane;
  if (weights.size() < kept) {
    FailCheckValues("weights.size() >= O * H * W", weights.size(), kept,
                    "Depthwise weights hold fewer values than their shape needs");
  }
  // For 20 filters of 3 x 3 at base 16, `padded` is 32 and `plane` 9: 180 values are copied into
  // 288, and the remaining 108 stay zero. Values beyond the 180 that the shape names are not
  // carried over.
  std::vector<T> result(static_cast<std::size_t>(padded) * plane, T{});
  std::copy_n(weights.begin(), kept, result.begin());
  return result;
}

// The template's body is in this source file, so a use from another one links only for the types
// instantiated here.
template std::vector<float> PadDwConv2dWeights<float>(std::vector<float>&, int, const ir::Shape&);

// Two block widths run through the visitor: accumulators and their biases go by the full channel
// count, bf16 data by half of it. With 32 channels these are 32 and 16.
BlockLayoutPaddingVisitor::BlockLayoutPaddingVisitor(const Arch& arch, const Relations& relations)
    : arch(arch),
      relations(relations),
      bf16_channels_out(arch.channels >> 1),
      conv_channels_out(arch.channels) {}

// Takes the type's mangled name so that the message can show a readable one. With an empty id the
// text ends after the type.
void BlockLayoutPaddingVisitor::RefuseNodeType(const char* mangled_name, const std::string& id) {
  std::string text = "Unexpected node " + Demangled(mangled_name);
  if (!id.empty()) text += " '" + id + "': the bf16 units have no form of this node kind";
  throw std::runtime_error(text);
}

// Rounds each part by itself, not their sum: parts of 20 and 10 channels at a block of 16 take 32
// + 16 = 48, where the sum of 30 would round to 32. An empty list gives 0, which PadAxisToBase
// refuses as a base.
int BlockLayoutPaddingVisitor::SegmentTotal(const std::vector<int>& segments) const {
  int total = 0;
  for (const int part : segments) total += PadToBase(part, bf16_channels_out);
  return total;
}

void BlockLayoutPaddingVisitor::PadChannelsOf(ir::Tensor& tensor) const {
  const auto it = concat_segments.find(tensor.id);
  if (it == concat_segments.end()) {
    PadAxisToBase(tensor, 1, bf16_channels_out);
  } else {
    PadAxisToBase(tensor, 1, SegmentTotal(it->second));
  }
}

// For nodes whose output has the same channels in the same places as their input. A concatenated
// input hands its segment list on to the output, so that the weights of a convolution reading the
// output get their zeros at the same gaps; without the entry they would be packed as one run.
void BlockLayoutPaddingVisitor::PadKeepingSegments(ir::Tensor& input, ir::Tensor& output) {
  const auto it = concat_segments.find(input.id);
  if (it == concat_segments.end()) {
    PadAxisToBase(input, 1, bf16_channels_out);
    PadAxisToBase(output, 1, bf16_channels_out);
    return;
  }
  // A copy, since the insertion at the end changes the map this list lives in.
  const std::vector<int> segments = it->second;
  const int total = SegmentTotal(segments);
  PadAxisToBase(input, 1, total);
  PadAxisToBase(output, 1, total);
  concat_segments[output.id] = segments;
}

// ---- Graph inputs and constants ----

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Var& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::Var copy = n;
  if (n.output.type != ir::DataType::Float32) {
    // The block is a fixed number of bytes, so its channel count depends on the element size: with
    // 32 channels, one-byte elements pad to 32 and two-byte ones to 16.
    const int element = ir::type_map[static_cast<std::size_t>(n.output.type)].size_bytes;
    PadAxisToBase(copy.output, 1, arch.channels / element);
    return ir::InternalNodeVariant(std::move(copy));
  }
  // A float input reaches the IP through casts, one per reader, which all read the one load.
  const std::size_t count = ConsumerCount(relations, n.output.id);
  // Has to come before the loop, which dereferences the reader list that may be null for an unread
  // input.
  if (count == 0) {
    FailCheckValues("relations.consumers.at(n.output.id).size() >= 1", count, 1,
                    "Graph input " + n.output.id + " is read by no node");
  }
  for (const std::string& reader : *ConsumersOf(relations, n.output.id)) {
    if (!relations.ops.at(reader).is<ir::Cast>()) {
      FailCheck("relations.ops.at(reader).is<ir::Cast>()",
                "Graph input " + n.output.id + " is read by " + reader + ", not by a cast");
    }
  }
  // The load converts a pixel of fewer channels than one external block into a whole block,
  // zeros after its channels: the input keeps its extent, as the runner stores it packed.
  if (n.output.shape.DimOf('C') < arch.channels / 4) return ir::InternalNodeVariant(n);
  // With 32 channels the block is 8 floats: an input of 3 channels has already returned unchanged,
  // 8 stays 8, and 12 becomes 16.
  PadAxisToBase(copy.output, 1, arch.channels / 4);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Int32VecConstant& n) {
  return PadIntVector(n, conv_channels_out);
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Int8VecConstant& n) {
  return PadIntVector(n, conv_channels_out);
}

// The layout of a float constant depends on who reads it, so the one reader selects the padding:
// convolution weights by O and I, per-channel vectors to whole accumulator blocks, and constants
// of the matrix nodes not at all. A new kind of reader needs a branch here, or its constants are
// refused at the end.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::FloatVecConstant& n) {
  // Also what makes the [0] below valid, as a constant without readers is refused too.
  if (ConsumerCount(relations, n.output.id) != 1) RefuseSharedConstant(relations, n.output.id);
  const std::string& consumer_id = relations.consumers.at(n.output.id)[0];
  const ir::InternalNodeVariant& consumer = relations.ops.at(consumer_id);
  if (const auto* conv = consumer.get<ir::Conv2d>()) return PadConvWeight(n, *conv);
  if (consumer.is<ir::QuantizedConv2d>() || consumer.is<ir::BiasAdd>() ||
      consumer.is<ir::ActRegularBf16>() || consumer.is<ir::ActResidualBf16>() ||
      consumer.is<ir::ConvertType>()) {
    return PadVector(n);
  }
  if (consumer.is<ir::MatMul>() || consumer.is<ir::ActInternal>() ||
      consumer.is<ir::ConvertMatMulLayout>()) {
    return ir::InternalNodeVariant(n);
  }
  throw std::runtime_error("Unsupported padding for FloatConstant " + consumer_id + " (" +
                           ir::OperatorIdToStr(consumer.index()) + ")");
}

// Channels added by the padding get the value 0. Only one axis is accepted, because resizing
// appends at the end, which is the right place for new entries only when there is no inner axis.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::PadVector(const ir::FloatVecConstant& n) const {
  if (n.output.shape.rank != 1) {
    FailCheckValues("n.output.shape.rank == 1", n.output.shape.rank, 1,
                    "Unsupported non 1D bias padding");
  }
  ir::FloatVecConstant copy = n;
  PadAxisToBase(copy.output, 0, conv_channels_out);
  copy.values.resize(static_cast<std::size_t>(std::max(copy.output.shape.size, 0)), 0.0f);
  return ir::InternalNodeVariant(std::move(copy));
}

// Repacks the kernel to match the padded input of its convolution. Zeros go after each input
// segment, not just after the last one, and whole zero filters follow the real ones. `conv` is the
// node as it was before padding, so its input id and groups still describe the real kernel.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::PadConvWeight(const ir::FloatVecConstant& n,
                                                                 const ir::Conv2d& conv) {
  // The code below reads four extents of the constant, and IsDepthwise reads axis 1 of the
  // convolution's own weight tensor, so both are checked first.
  if (n.output.shape.rank != 4 || n.output.shape.shape.size() != 4 ||
      conv.weight.shape.shape.size() != 4) {
    throw std::runtime_error("Convolution weight " + n.output.id +
                             " must have four extents (O, I, H, W), got rank " +
                             std::to_string(n.output.shape.rank));
  }
  ir::FloatVecConstant copy = n;
  if (IsDepthwise(conv)) {
    // The values may be moved out of the copy and are assigned straight back. The shape passed is
    // the unpadded one, since the helper derives the filter count to copy from it; the extent is
    // therefore changed only afterwards.
    copy.values = PadDwConv2dWeights(copy.values, bf16_channels_out, n.output.shape);
    PadAxisToBase(copy.output, 0, bf16_channels_out);
    return ir::InternalNodeVariant(std::move(copy));
  }
  // The entry exists only if the concatenation was visited before this constant. If it was not,
  // all input channels would count as one run and the weights would miss the gaps in the data.
  // Without a concatenation, one run is the right answer.
  const auto it = concat_segments.find(conv.input.id);
  const std::vector<int> segments =
      it != concat_segments.end() ? it->second : std::vector<int>{n.output.shape.DimOf('I')};
  const int padded_in = SegmentTotal(segments);
  const std::vector<std::int32_t>& e = n.output.shape.shape;
  const int och = e[0];
  const int ich = e[1];
  const std::size_t plane = static_cast<std::size_t>(e[2]) * static_cast<std::size_t>(e[3]);
  const int padded_out = PadToBase(och, conv_channels_out);
  // When both extents are already whole blocks, each segment is one too, so the values are in
  // place and only the shape calls below remain, which then change nothing.
  if (padded_out != och || padded_in != ich) {
    std::size_t real_in = 0;
    for (const int part : segments) real_in += static_cast<std::size_t>(part);
    // Counts the real channels of the segments, since these lengths, not the weight's own I, steer
    // the copy loop. The check keeps the loop from reading past the end of the values.
    const std::size_t needed = static_cast<std::size_t>(och) * real_in * plane;
    if (n.values.size() < needed) {
      // A grouped kernel holds a group's input channels only; the bf16 units refuse it.
      RefuseGroupedBf16(conv);
      FailCheckValues(
          "values.size() >= O * I * H * W", n.values.size(), needed,
          "Convolution weight " + n.output.id + " holds fewer values than its input channels need");
    }
    std::vector<float> values(
        static_cast<std::size_t>(padded_out) * static_cast<std::size_t>(padded_in) * plane, 0.0f);
    std::size_t src = 0;
    std::size_t dst = 0;
    // Example with 1 x 1 kernels, segments 20 and 10 and a block of 16: the first 20 values go to
    // 0..19, `dst` skips 12 to 32, the next 10 go to 32..41, and `dst` skips 6 to 48, where the
    // second filter starts while `src` is at 30. The filters past `och` are never written and stay
    // zero.
    for (int o = 0; o < och; ++o) {
      for (const int part : segments) {
        const std::size_t run = static_cast<std::size_t>(part) * plane;
        std::copy_n(n.values.begin() + static_cast<std::ptrdiff_t>(src), run,
                    values.begin() + static_cast<std::ptrdiff_t>(dst));
        src += run;
        dst += run + static_cast<std::size_t>(PadToBase(part, bf16_channels_out) - part) * plane;
      }
    }
    copy.values = std::move(values);
  }
  PadAxisToBase(copy.output, 0, conv_channels_out);
  PadAxisToBase(copy.output, 1, padded_in);
  return ir::InternalNodeVariant(std::move(copy));
}

// ---- Operators ----

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Conv2d& n) {
  RefuseDilatedDepthwise(n);
  ir::Conv2d copy = n;
  const auto it = concat_segments.find(n.input.id);
  const int padded_in = it != concat_segments.end()
                            ? SegmentTotal(it->second)
                            : PadToBase(Extent(n.input, 1), bf16_channels_out);
  if (n.weight.shape.shape.size() != 4) {
    throw std::runtime_error("Convolution weight " + n.weight.id +
                             " must have four extents (O, I, H, W), got rank " +
                             std::to_string(n.weight.shape.rank));
  }
  // A depthwise filter makes one output channel from one input channel, so output and filters go
  // by the bf16 block like the input. Groups and output channels both keep their real count, so
  // that IsDepthwise still holds for the padded node.
  if (IsDepthwise(n)) {
    PadAxisToBase(copy.output, 1, bf16_channels_out);
    PadAxisToBase(copy.weight, 0, bf16_channels_out);
  } else {
    SetExtent(copy.weight, 1, PadToBase(padded_in, bf16_channels_out));
    PadAxisToBase(copy.output, 1, conv_channels_out);
    PadAxisToBase(copy.weight, 0, conv_channels_out);
    copy.output_channels = copy.weight.shape.shape[0];
  }
  SetExtent(copy.input, 1, PadToBase(padded_in, bf16_channels_out));
  return ir::InternalNodeVariant(std::move(copy));
}

// Integer convolutions are not padded: both channel counts must already be whole blocks, and the
// node is returned as it came. At a block of 32, 64 channels pass and 40 are refused with a rest
// of 8.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::QuantizedConv2d& n) {
  const int in_rest = n.input.shape.DimOf('C') % conv_channels_out;
  if (in_rest != 0) {
    FailCheckValues("n.input.shape.DimOf('C') % conv_channels_out == 0", in_rest, 0,
                    "Padding for i8 conv not supported");
  }
  const int out_rest = n.output.shape.DimOf('C') % conv_channels_out;
  if (out_rest != 0) {
    FailCheckValues("n.output.shape.DimOf('C') % conv_channels_out == 0", out_rest, 0,
                    "Padding for i8 conv not supported");
  }
  return ir::InternalNodeVariant(n);
}

// A bias sum is still in accumulators, so data, output and bias all take the full block, the same
// one PadVector gives the constant.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::BiasAdd& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::BiasAdd copy = n;
  PadAxisToBase(copy.data, 1, conv_channels_out);
  PadAxisToBase(copy.output, 1, conv_channels_out);
  PadAxisToBase(copy.bias, 0, conv_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Cast& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::Cast copy = n;
  PadAxisToBase(copy.input, 1, bf16_channels_out);
  PadAxisToBase(copy.output, 1, bf16_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Pad& n) {
  ir::Pad copy = n;
  PadKeepingSegments(copy.input, copy.output);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::UpsamplingFp& n) {
  ir::UpsamplingFp copy = n;
  PadKeepingSegments(copy.input, copy.output);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::OutputNode& n) {
  ir::OutputNode copy = n;
  for (ir::Tensor& output : copy.outputs) {
    if (HasChannelLayout(output)) PadAxisToBase(output, 1, bf16_channels_out);
  }
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::MaxPool2d& n) {
  ir::MaxPool2d copy = n;
  PadAxisToBase(copy.input, 1, bf16_channels_out);
  PadAxisToBase(copy.output, 1, bf16_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

// Pads each input by itself and records the real lengths under the output's id, for the nodes that
// read the result. An input that is a concatenation too contributes its own parts, so the list
// stays flat: an input of segments 20 and 10 joined with one of 5 channels gives 20, 10, 5 and a
// total of 48 + 16 = 64 at a block of 16.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Concatenate& n) {
  ir::Concatenate copy = n;
  std::vector<int> segments;
  int total = 0;
  for (ir::Tensor& input : copy.inputs) {
    const auto it = concat_segments.find(input.id);
    if (it != concat_segments.end()) {
      const std::vector<int> parts = it->second;
      segments.insert(segments.end(), parts.begin(), parts.end());
      const int part_total = SegmentTotal(parts);
      total += part_total;
      PadAxisToBase(input, 1, part_total);
      continue;
    }
    // The real extent has to be stored before the next line pads it; afterwards the length of the
    // data in the segment could no longer be told from its zeros.
    segments.push_back(Extent(input, 1));
    PadAxisToBase(input, 1, bf16_channels_out);
    total += input.shape.shape[1];
  }
  // The real sum is no greater than the total, so the output becomes exactly `total`, which is
  // also what SegmentTotal gives for the list stored next.
  PadAxisToBase(copy.output, 1, total);
  concat_segments[copy.output.id] = std::move(segments);
  return ir::InternalNodeVariant(std::move(copy));
}

// The step from accumulators to bf16 data, hence two block widths in one node: with 32 channels,
// 10 channels are read as 32 with a bias of 32 and written as 16.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::ActRegularBf16& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::ActRegularBf16 copy = n;
  PadAxisToBase(copy.input, 1, conv_channels_out);
  PadAxisToBase(copy.bias, 0, conv_channels_out);
  PadAxisToBase(copy.output, 1, bf16_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

// Only the first operand and its bias are accumulators and take the full block; the second operand
// is bf16 data like the output.
ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::ActResidualBf16& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::ActResidualBf16 copy = n;
  PadAxisToBase(copy.input0, 1, conv_channels_out);
  PadAxisToBase(copy.bias0, 0, conv_channels_out);
  PadAxisToBase(copy.input1, 1, bf16_channels_out);
  PadAxisToBase(copy.output, 1, bf16_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::ConvertType& n) {
  if (!HasChannelLayout(n.output)) return ir::InternalNodeVariant(n);
  ir::ConvertType copy = n;
  // Each side is padded by its own type, so the two may differ in width: with 32 channels, 40
  // channels become 48 on a bf16 side and 64 on another one. Scale and zero point go by the full
  // block either way.
  auto block_of = [&](const ir::Tensor& t) {
    return t.type == ir::DataType::BrainFloat16 ? bf16_channels_out : conv_channels_out;
  };
  PadAxisToBase(copy.input, 1, block_of(n.input));
  PadAxisToBase(copy.output, 1, block_of(n.output));
  PadAxisToBase(copy.scale, 0, conv_channels_out);
  PadAxisToBase(copy.zero_point, 0, conv_channels_out);
  return ir::InternalNodeVariant(std::move(copy));
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::TransConv2d&) {
  throw std::runtime_error("[WIP] TODO");
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(const ir::Upsampling&) {
  throw std::runtime_error("[WIP] TODO: Unexpected quantized upsampling in BF16 mode");
}

ir::InternalNodeVariant BlockLayoutPaddingVisitor::Padded(nop::EmptyVariant) {
  throw std::runtime_error("Called operator() on an Empty Variant.");
}

// ---- Driver ----

namespace {

// The integer road's activations: the padding passes them, but left standalone in a bf16 graph
// (no convolution or matrix product for the activation merges to fold them into) they reach
// neither bf16 code generator.
template <typename Node>
constexpr bool kOnlyMergedOnBf16Units =
    std::is_same_v<Node, ir::ReLU> || std::is_same_v<Node, ir::LeakyReLU> ||
    std::is_same_v<Node, ir::SiLU>;

// Visits a node only to refuse it when the units have no form of it.
struct UnitFormCheck {
  // Decided at compile time for each node type, so a type without a bf16 form compiles to the
  // refusal alone. Convolutions have a form but not for all parameters, hence the two further
  // checks.
  template <typename Node>
  void operator()(const Node& n) const {
    if constexpr (kHasBf16UnitForm<Node> && !kOnlyMergedOnBf16Units<Node>) {
      if constexpr (std::is_same_v<Node, ir::Conv2d>) {
        RefuseDilatedDepthwise(n);
        RefuseGroupedBf16(n);
      }
    } else {
      BlockLayoutPaddingVisitor::RefuseNode(n);
    }
  }
};

}  // namespace

// Runs the refusals without padding anything or needing an architecture, and throws at the first
// fault in operator order. Unlike the padding, it lets a float constant without readers pass and
// refuses only those read more than once.
void RefuseNodesOffTheBf16Units(const ir::InternalModule& mod) {
  for (const auto& [name, graph] : mod.functions) {
    const Relations relations(graph);
    for (const ir::InternalNodeVariant& node : graph.operators) {
      node.Visit(UnitFormCheck{});
      const auto* constant = node.get<ir::FloatVecConstant>();
      if (constant != nullptr && ConsumerCount(relations, constant->output.id) > 1) {
        RefuseSharedConstant(relations, constant->output.id);
      }
    }
  }
}

namespace {

// The name the host gave the attention whose heads `convert` turns into batches: the
// conversion writes "<attention>_convert_k", and a padded attention writes "<host's>_pad"
// beside the "<host's>_unpad" that narrows it back.
constexpr std::string_view kKeysConversion = "_convert_k";

// `id` must end with the conversion suffix, which the caller has tested; the subtraction would
// wrap for a shorter one. "a_pad_convert_k" gives "a" if a node "a_unpad" exists, and otherwise
// "a_pad", because a host may use such a name itself.
std::string AttentionOfConversion(const Relations& relations, const std::string& id) {
  std::string attention = id.substr(0, id.size() - kKeysConversion.size());
  constexpr std::string_view pad = "_pad";
  if (attention.size() > pad.size() && attention.ends_with(pad)) {
    const std::string host = attention.substr(0, attention.size() - pad.size());
    if (relations.ops.contains(host + "_unpad")) return host;
  }
  return attention;
}

// The keys of an attention are the weight of its score product, whose columns are their rows:
// a product tile's columns start on accumulator words, and read their rows from one tile of
// the keys, which holds whole heads (the conversion of heads into batches reads whole ones).
// Where one data-memory bank holds fewer rows of a head than an accumulator word has columns,
// and the tokens do not fit in one bank, no tiling of the keys gives a product tile its rows.
// Where it holds more, the keys come in row bands of whole heads, each an accumulator word's
// columns of the product or more.
void RefuseKeysPastOneBank(const ir::InternalGraph& graph, const Arch& arch) {
  const int block = arch.channels / 2;
  // Both values are divided by or into below, so an architecture without them skips the check.
  if (block < 1 || arch.data_mem_bank_size < 1) return;
  const Relations relations(graph);
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* convert = node.get<ir::ConvertMatMulLayout>();
    // A width below 1 would make `words` 0 and the division for `rows` fail; the inverted
    // conversion turns batches back into heads and has no keys to hold.
    if (convert == nullptr || convert->invert || convert->width < 1) continue;
    const std::string& id = convert->output.id;
    if (id.size() <= kKeysConversion.size() || !id.ends_with(kKeysConversion)) continue;
    if (convert->input.shape.layout != ir::layout::NHW) continue;
    const auto [n, tokens, w] = convert->input.shape.UnpackAs<3>(ir::layout::NHW);
    // Words that one row of a head takes, rounded up. With 32 channels and a bank of 64 words, a
    // head of 40 columns takes 3 words, so 21 rows fit: fewer than 32, so 50 tokens are refused
    // and 21 pass. A head of 32 columns takes 2 words, 32 rows fit, and any number of tokens
    // passes.
    const int64_t words = (convert->width + block - 1) / block;
    const int64_t rows = arch.data_mem_bank_size / words;
    if (tokens <= rows || rows >= arch.channels) continue;
    throw std::runtime_error("Attention '" + AttentionOfConversion(relations, id) +
                             "' has heads of " + std::to_string(convert->width) + " columns over " +
                             std::to_string(tokens) + " tokens: one data-memory bank holds " +
                             std::to_string(rows) + " rows of a head, fewer than the " +
                             std::to_string(arch.channels) +
                             " columns of an accumulator word of its score product, so no tile of "
                             "its keys holds the rows a product tile reads");
  }
}

}  // namespace

void RefuseWindowsOverTheTileLimits(const ir::InternalModule& mod, const Arch& arch,
                                    const CCfg& config) {
  // Comes before the limits are computed, because the return below would otherwise skip it for an
  // architecture without limits.
  for (const auto& [name, graph] : mod.functions) RefuseKeysPastOneBank(graph, arch);
  // Limits that cannot be had (a tile limit below 1, an architecture without the banks the area
  // divides by) are the tiler's to refuse, on the road that tiles.
  std::optional<TileLimits> limits;
  // Only std::invalid_argument means that there are no limits; any other exception goes on to the
  // caller.
  try {
    limits = GetTileLimits(arch, config);
  } catch (const std::invalid_argument&) {
    return;
  }
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (const auto* conv = node.get<ir::Conv2d>()) {
        // Extents 2 and 3 are the kernel's height and width only in a weight of four axes. Other
        // ranks are passed over here and refused by the padding.
        if (conv->weight.shape.rank != 4) continue;
        RefuseWindowPastTileLimits(conv->output.id, conv->input.shape, conv->output.shape,
                                   conv->weight.shape.at(2), conv->weight.shape.at(3),
                                   conv->strides, conv->dilations, conv->padding, *limits);
      } else if (const auto* pool = node.get<ir::MaxPool2d>()) {
        // Pooling windows have no dilation of their own, so they are checked with 1 x 1.
        RefuseWindowPastTileLimits(pool->output.id, pool->input.shape, pool->output.shape,
                                   pool->kernel_h, pool->kernel_w, pool->strides,
                                   ir::Dilations{1, 1}, pool->padding, *limits);
      }
    }
  }
}

// Builds a new module and leaves the input as it is. Each function gets its own visitor, so
// segments recorded for one graph cannot be found under an equal tensor id in another.
ir::InternalModule PassBlockLayoutPaddingBf16(const ir::InternalModule& mod, const Arch& arch) {
  // Goes first because the block widths used as divisors in all later steps come from the
  // architecture.
  parameter::CheckParameterArch(arch);
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    // Describes the graph before padding and is not updated during the walk, so a method that
    // looks up another node sees its real extents, whether or not that node was already visited.
    const Relations relations(graph);
    BlockLayoutPaddingVisitor visitor(arch, relations);
    ir::InternalGraph padded;
    // The order matters: segments are recorded when a concatenation is visited, so it must come
    // before the nodes that read it and before the weights of the convolutions among them. The
    // padded operators are written in this same order.
    for (const std::string& id : relations.op_ids) {
      padded.operators.push_back(relations.ops.at(id).Visit(visitor));
    }
    result.functions.emplace(name, std::move(padded));
  }
  return result;
}

}  // namespace nyra::compile
