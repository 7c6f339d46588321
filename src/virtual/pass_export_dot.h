// Graphviz export of an internal module for people debugging a compile: one cluster per
// function with a labelled node per operator and an edge per data argument, plus a cluster
// of which function feeds which when there are several.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nop/types/variant.h>

#include "ir/graph.h"
#include "ir/node_traits.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {

// Writes `mod` to "<directory>/<name>.dot" and returns a copy of it. The name part is kept
// inside the directory: '/' becomes '_' and a leading ".." becomes "__". A file that cannot
// be opened is reported on standard output and the copy is still returned.
ir::InternalModule passExportToDot(const ir::InternalModule& mod, std::string name,
                                   const std::string& directory);

// (function, function that reads one of its outputs) per output and reader, or (function,
// "graph_output") for an output no function reads; duplicates stay. Throws
// std::runtime_error naming a function whose last node is not its OutputNode.
std::vector<std::pair<std::string, std::string>> ComputeSubgraphEdges(
    const ir::InternalModule& mod);

// The edge statement from `src` to the `occurrence`-th use of it by `dst`, entering the
// cell of that argument's role, labelled with the source's first quantisation pair. The
// lookups of `named_consumers` and `qtz_attrs` add empty entries, hence the non-const index.
std::string FormatEdge(const std::string& prefix, Relations& relations, const std::string& src,
                       const std::string& dst, int occurrence);

// "(scale, zero point)" of the first parameter, and "<sep>...<sep>(...)" of the last one
// when there are several. `params` must not be empty.
std::string RenderQuantizationInfo(const std::vector<ir::QuantizationParameter>& params,
                                   const std::string& separator);

// The same text for the scale and zero-point constants that `relations` holds; fatal when
// they are not a float and an int32 constant with values.
std::string RenderQuantizationInfo(const Relations& relations, const std::string& scale_id,
                                   const std::string& zero_point_id, const std::string& separator);

// The four operators drawn as a plain three-field record.
template <typename T>
concept GenericDotRecord = std::same_as<T, ir::Dequantize> || std::same_as<T, ir::QuantizedMul> ||
    std::same_as<T, ir::Fc> || std::same_as<T, ir::Mean>;

// Builds the Graphviz label (attribute list and ";") of one node; lives for one statement.
class NodeDotFormatterVisitor {
 public:
  using InputCells = std::vector<std::pair<std::string, ir::Tensor>>;
  using ParamList = std::vector<std::pair<std::string, std::string>>;

  NodeDotFormatterVisitor(const ir::InternalGraph& graph, const Relations& relations,
                          const std::string& node_id);

  std::string operator()(const ir::Var& node) const;
  std::string operator()(const ir::FloatVecConstant& node) const;
  std::string operator()(const ir::Int32VecConstant& node) const;
  std::string operator()(const ir::Conv2d& node) const;
  std::string operator()(const ir::Clip& node) const;
  std::string operator()(const ir::QuantizedConv2d& node) const;
  std::string operator()(const ir::Requantize& node) const;
  std::string operator()(const ir::Pad& node) const;
  std::string operator()(const ir::Int8VecConstant& node) const;
  std::string operator()(const ir::ActRegular& node) const;
  std::string operator()(const ir::ActResidual& node) const;
  std::string operator()(const ir::Upsampling& node) const;
  std::string operator()(const ir::OutputNode& node) const;
  std::string operator()(const ir::MaxPool2d& node) const;
  std::string operator()(const ir::Concatenate& node) const;
  std::string operator()(const ir::UpsamplingFp& node) const;
  std::string operator()(const ir::MinMaxObserver& node) const;
  std::string operator()(const ir::MovingAvgObserver& node) const;
  std::string operator()(const ir::HistogramObserver& node) const;
  std::string operator()(const ir::HardTanh& node) const;
  std::string operator()(const ir::TransConv2d& node) const;
  std::string operator()(const ir::QuantizedTransConv2d& node) const;
  std::string operator()(const ir::LayerNorm& node) const;
  std::string operator()(const ir::Attention& node) const;
  std::string operator()(const ir::ActRegularBf16& node) const;
  std::string operator()(const ir::ActResidualBf16& node) const;
  std::string operator()(const ir::ActInternal& node) const;
  std::string operator()(const ir::ConvertMatMulLayout& node) const;
  std::string operator()(const ir::Transpose& node) const;
  // Dequantize, QuantizedMul, Fc and Mean.
  template <GenericDotRecord T>
  std::string operator()(const T&) const {
    return FormatGenericRecord();
  }
  // Every other operator without a form of its own: a record table of its input cells, with
  // no parameter text.
  template <ir::TabledNode T>
  requires(!GenericDotRecord<T>) std::string operator()(const T& node) const {
    return Record(InputCellsOf(node), node.output);
  }
  // Fatal: "Called operator() on empty variant".
  std::string operator()(const nop::EmptyVariant&) const;

  std::string FormatConv(const ir::Conv2d& node) const;
  std::string FormatConv(const ir::QuantizedConv2d& node) const;
  std::string FormatConv(const ir::TransConv2d& node) const;
  std::string FormatConv(const ir::QuantizedTransConv2d& node) const;
  std::string FormatConstant(const ir::FloatVecConstant& node) const;
  std::string FormatConstant(const ir::Int32VecConstant& node) const;
  std::string FormatConstant(const ir::Int8VecConstant& node) const;
  std::string FormatObserver(const ir::MinMaxObserver& node) const;
  std::string FormatObserver(const ir::MovingAvgObserver& node) const;
  std::string FormatObserver(const ir::HistogramObserver& node) const;

  // Short operator name of the node `relations` holds for `node_id`.
  std::string GetOpId() const;
  // Extents joined by "x"; "1" for rank 0.
  std::string ShapeToString(const ir::Tensor& tensor) const;
  // "<short type>(<extents>)[<layout>]".
  std::string DisplayTensor(const ir::Tensor& tensor) const;
  std::string RenderParamDataList(const ParamList& params) const;
  std::string Format(const ir::Strides& strides) const;
  // [left,top,bottom,right]
  std::string Format(const ir::Padding& padding) const;
  std::string Format(const ir::Dilations& dilations) const;
  // The input cells of a node: the operands of its row (ir/node_traits.h) that have a role,
  // named after it, in the order the row draws them.
  template <ir::TabledNode Node>
  static InputCells InputCellsOf(const Node& node) {
    using Row = ir::NodeTraits<Node>;
    InputCells cells;
    const auto add = [&](const auto& operand) {
      if (!operand.role.empty()) cells.emplace_back(operand.role, node.*operand.member);
    };
    if constexpr (requires { Row::kDrawOrder; }) {
      for (std::size_t at : Row::kDrawOrder) add(Row::kOperands[at]);
    } else {
      for (const auto& operand : Row::kOperands) add(operand);
    }
    return cells;
  }
  // Gray table: a row of input cells named after their roles, the caption, the output.
  std::string RenderRecordTable(const InputCells& inputs, const ir::Tensor& output,
                                const std::string& op_id, const std::string& params) const;

  const ir::InternalGraph& graph;
  const Relations& relations;
  std::string node_id;
  std::map<ir::DataType, std::string> type_names;
  std::map<ir::DataType, std::string> short_type_names;

 private:
  // "{op id, node id|extents|type}" of the output of the node held for `node_id`.
  std::string FormatGenericRecord() const;
  std::string Record(const InputCells& inputs, const ir::Tensor& output,
                     const std::string& params = "") const;
};

}  // namespace nyra::compile
