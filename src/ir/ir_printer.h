// Text forms of internal modules, graphs and nodes for logs, check messages and
// debugging; nothing reads them back.
#pragma once

#include <ostream>

#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"

namespace nyra::ir {

// Writes one node's line, with no line break, to the stream it holds.
struct PrintVisitor {
  std::ostream& os;

  void operator()(const Var& node) const;
  void operator()(const FloatVecConstant& node) const;
  void operator()(const Int32VecConstant& node) const;
  void operator()(const ReLU& node) const;
  void operator()(const AddOp& node) const;
  void operator()(const Quantize& node) const;
  void operator()(const Dequantize& node) const;
  void operator()(const Conv2d& node) const;
  void operator()(const Clip& node) const;
  void operator()(const QuantizedConv2d& node) const;
  void operator()(const QuantizedAdd& node) const;
  void operator()(const QuantizedMul& node) const;
  void operator()(const Requantize& node) const;
  void operator()(const BiasAdd& node) const;
  void operator()(const Cast& node) const;
  void operator()(const Pad& node) const;
  void operator()(const Int8VecConstant& node) const;
  void operator()(const ActRegular& node) const;
  void operator()(const ActResidual& node) const;
  void operator()(const Upsampling& node) const;
  void operator()(const OutputNode& node) const;
  void operator()(const MaxPool2d& node) const;
  void operator()(const LeakyReLU& node) const;
  void operator()(const SiLU& node) const;
  void operator()(const HSwish& node) const;
  void operator()(const Fc& node) const;
  void operator()(const AvgPooling2d& node) const;
  void operator()(const Mean& node) const;
  void operator()(const Concatenate& node) const;
  void operator()(const UpsamplingFp& node) const;
  void operator()(const MinMaxObserver& node) const;
  void operator()(const MovingAvgObserver& node) const;
  void operator()(const HistogramObserver& node) const;
  void operator()(const LeakyReLUFp& node) const;
  void operator()(const SiLUFp& node) const;
  void operator()(const HSwishFp& node) const;
  void operator()(const HardTanh& node) const;
  void operator()(const TransConv2d& node) const;
  void operator()(const QuantizedTransConv2d& node) const;
  void operator()(const GELU& node) const;
  void operator()(const Sigmoid& node) const;
  void operator()(const LayerNorm& node) const;
  void operator()(const MatMul& node) const;
  void operator()(const Attention& node) const;
  void operator()(const ActRegularBf16& node) const;
  void operator()(const ActResidualBf16& node) const;
  void operator()(const ActInternal& node) const;
  void operator()(const ConvertMatMulLayout& node) const;
  void operator()(const MatReduceMax& node) const;
  void operator()(const ConvertType& node) const;
  void operator()(const Transpose& node) const;
  // Throws std::logic_error ("Found an empty variant").
  void operator()(const nop::EmptyVariant&) const;
};

// "[name : <graph>]\n" per function, in ascending name order.
std::ostream& operator<<(std::ostream& os, const InternalModule& module);
// The graph block: inputs, outputs, node count, one line per node, closing brace.
std::ostream& operator<<(std::ostream& os, const InternalGraph& graph);
std::ostream& operator<<(std::ostream& os, const InternalNodeVariant& node);

std::ostream& operator<<(std::ostream& os, const ActRegular& node);
std::ostream& operator<<(std::ostream& os, const ActResidual& node);
std::ostream& operator<<(std::ostream& os, const ActRegularBf16& node);
std::ostream& operator<<(std::ostream& os, const ActResidualBf16& node);
std::ostream& operator<<(std::ostream& os, const ActInternal& node);
std::ostream& operator<<(std::ostream& os, const ConvertMatMulLayout& node);
std::ostream& operator<<(std::ostream& os, const MatReduceMax& node);
std::ostream& operator<<(std::ostream& os, const MinMaxObserver& node);
std::ostream& operator<<(std::ostream& os, const MovingAvgObserver& node);
std::ostream& operator<<(std::ostream& os, const HistogramObserver& node);

// Value names. A value outside the enum is logged as an error ("Not supported") and
// written as the enum's name with the number, e.g. "ActInternalOp(7)": only a damaged
// stored graph can carry one, so it must not end the process.
std::ostream& operator<<(std::ostream& os, ActApproxBf16Type value);
std::ostream& operator<<(std::ostream& os, ActInternalResidualOp value);
std::ostream& operator<<(std::ostream& os, ActInternalOp value);
std::ostream& operator<<(std::ostream& os, QuantizationMode value);

}  // namespace nyra::ir
