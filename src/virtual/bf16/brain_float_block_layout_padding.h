// Block layout padding, the last graph pass of the bf16 IP road: the second-generation IP works
// on whole channel blocks, so every channel axis the bf16 code generation sees is rounded up
// (accumulator tensors and per-channel vectors to `channels`, bf16 data to `channels` / 2),
// constants grow with zeros at the added positions, and concatenations remember where the
// padding gaps of their parts lie so that their readers reproduce the same layout.
// Nodes are neither added, removed nor reordered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <nop/types/variant.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {

// The smallest multiple of `base` that is at least `x` (x >= 0, base > 0); 0 for 0.
int PadToBase(int x, int base);

// Rounds extent `axis` of the tensor up to a multiple of `base` and recomputes its size. Throws
// std::runtime_error with the check text for a shape whose rank disagrees with its extents,
// an axis past the rank, or a base below 1.
void PadAxisToBase(ir::Tensor& tensor, int axis, int base);

// The weights of a depthwise convolution (OIHW with I = 1) with O rounded up to a multiple of
// `base`, the added filters zero; the vector itself when O is a multiple already. Throws
// std::runtime_error "Check failed: ich == 1 ..." for another I.
template <typename T>
std::vector<T> PadDwConv2dWeights(std::vector<T>& weights, int base, const ir::Shape& shape);

// Pads one graph: each overload returns the padded copy of its node. Host networks that reach
// an unsupported case get a std::runtime_error with the message of the case.
class BlockLayoutPaddingVisitor {
 public:
  BlockLayoutPaddingVisitor(const Arch& arch, const Relations& relations);

  const Arch& arch;
  // Producers and consumers of the unpadded graph.
  const Relations& relations;
  // For a tensor that is, or derives from, a channel concatenation: the unpadded channel
  // count of each part, in order. Each part is padded to h on its own.
  std::map<std::string, std::vector<int>> concat_segments;
  int bf16_channels_out;  // h = channels / 2: the block of bf16 data tensors
  int conv_channels_out;  // c = channels: the block of accumulators and per-channel vectors

  ir::InternalNodeVariant Padded(const ir::Var& n);
  ir::InternalNodeVariant Padded(const ir::FloatVecConstant& n);
  ir::InternalNodeVariant Padded(const ir::Int32VecConstant& n);
  ir::InternalNodeVariant Padded(const ir::Int8VecConstant& n);
  ir::InternalNodeVariant Padded(const ir::ReLU& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::LeakyReLU& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::SiLU& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::MatMul& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::ActInternal& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::ConvertMatMulLayout& n) {
    return ir::InternalNodeVariant(n);
  }
  ir::InternalNodeVariant Padded(const ir::MatReduceMax& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::Transpose& n) { return ir::InternalNodeVariant(n); }
  ir::InternalNodeVariant Padded(const ir::Conv2d& n);
  ir::InternalNodeVariant Padded(const ir::QuantizedConv2d& n);
  ir::InternalNodeVariant Padded(const ir::BiasAdd& n);
  ir::InternalNodeVariant Padded(const ir::Cast& n);
  ir::InternalNodeVariant Padded(const ir::Pad& n);
  ir::InternalNodeVariant Padded(const ir::UpsamplingFp& n);
  ir::InternalNodeVariant Padded(const ir::OutputNode& n);
  ir::InternalNodeVariant Padded(const ir::MaxPool2d& n);
  ir::InternalNodeVariant Padded(const ir::Concatenate& n);
  ir::InternalNodeVariant Padded(const ir::ActRegularBf16& n);
  ir::InternalNodeVariant Padded(const ir::ActResidualBf16& n);
  ir::InternalNodeVariant Padded(const ir::ConvertType& n);
  ir::InternalNodeVariant Padded(const ir::TransConv2d& n);
  ir::InternalNodeVariant Padded(const ir::Upsampling& n);
  ir::InternalNodeVariant Padded(nop::EmptyVariant);
  // A kind the overloads above take is padded; every other node kind has no form on the bf16
  // units: "Unexpected node <type name> '<output id>': ...".
  template <typename Node>
  ir::InternalNodeVariant operator()(const Node& n) {
    if constexpr (requires { Padded(n); }) {
      return Padded(n);
    } else {
      RefuseNode(n);
    }
  }
  template <typename Node>
  [[noreturn]] static void RefuseNode(const Node& n) {
    if constexpr (requires { n.output.id; }) {
      RefuseNodeType(typeid(Node).name(), n.output.id);
    } else {
      RefuseNodeType(typeid(Node).name(), {});
    }
  }

 private:
  [[noreturn]] static void RefuseNodeType(const char* mangled_name, const std::string& id);
  // Sum over the parts of each part rounded up to h.
  int SegmentTotal(const std::vector<int>& segments) const;
  // Pads a data tensor's channel axis to h, or to the segment-wise total of its parts.
  void PadChannelsOf(ir::Tensor& tensor) const;
  // The Pad and UpsamplingFp rule: segments travel from input to output.
  void PadKeepingSegments(ir::Tensor& input, ir::Tensor& output);
  ir::InternalNodeVariant PadConvWeight(const ir::FloatVecConstant& n, const ir::Conv2d& conv);
  ir::InternalNodeVariant PadVector(const ir::FloatVecConstant& n) const;
};

// True for the node kinds the bf16 units have a form of: those the padding takes.
template <typename Node>
constexpr bool kHasBf16UnitForm = requires(BlockLayoutPaddingVisitor& visitor, const Node& n) {
  visitor.Padded(n);
};

// Refuses, with a std::runtime_error naming it, the first node of the module that the bf16 units
// cannot compute, with the text the padding refuses it with: a kind they have no form of, a
// ReLU left standalone (no code generator takes one), a dilated depthwise convolution of bf16
// data, which the depthwise unit does not compute, a grouped (not depthwise) convolution of bf16
// data, or a float constant several nodes read. Takes
// the bf16 graph as its passes leave it, before or after the padding: both of the chip's roads
// refuse the same nodes.
void RefuseNodesOffTheBf16Units(const ir::InternalModule& mod);

// Refuses, with a std::invalid_argument naming it, the first convolution or max pooling of the
// module one of whose output pixels reads an input window over the tile limits of `arch` and
// `config` (a global pooling of a large image): no tile of any size can hold it, on either of
// the chip's roads. Before that it refuses, with a std::runtime_error naming it, an attention
// whose keys no tiling fits: over more tokens than one data-memory bank holds rows of a whole
// head, and fewer of those rows than an accumulator word has columns (one head of more than
// 2048 features over a hundred tokens on a chip of 4096-word banks).
void RefuseWindowsOverTheTileLimits(const ir::InternalModule& mod, const Arch& arch,
                                    const CCfg& config);

// Pads every function of the module (PadToBase of channel axes, constants with zeros); the new
// graphs carry no quantisation parameters. Throws std::invalid_argument first for an
// architecture the parameter blobs cannot use (w_width other than 8, fewer than 8 channels).
ir::InternalModule PassBlockLayoutPaddingBf16(const ir::InternalModule& mod, const Arch& arch);

}  // namespace nyra::compile
