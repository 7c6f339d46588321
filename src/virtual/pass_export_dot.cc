// Graphviz export: the file skeleton, the function relation cluster, edge statements and
// the per-operator node labels.
#include "virtual/pass_export_dot.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>

#include "base/safe_file_name.h"
#include "base/user_error.h"
#include "ir/ir_printer.h"
#include "ir/short_names.h"
#include "virtual/print_containers.h"

namespace nyra::compile {
namespace {

// Opens the font element only; a text that starts with it has to append the closing tag itself.
constexpr const char* kSmallFont = "<FONT POINT-SIZE=\"8\">";

std::string Int(std::int64_t value) { return std::to_string(value); }

std::string Flag(bool value) { return value ? "1" : "0"; }

// The value without its fraction (toward zero), as an integer. Values beyond the 64-bit
// range keep all their digits instead of overflowing a conversion.
std::string Truncated(double value) {
  // Cutting toward zero turns 127.9 into 127 and -0.3 into negative zero; the comparison with 0.0
  // below accepts that too, so no "-0" is printed.
  const double whole = std::trunc(value);
  if (whole == 0.0) return "0";
  // The limit lies just under 2^63 (about 9.22e18), so the cast cannot overflow. NaN and
  // infinities fail the comparison and are printed as text by the branch below.
  if (whole >= -9.2e18 && whole <= 9.2e18) return Int(static_cast<std::int64_t>(whole));
  // The largest finite double has 309 digits before the point, so sign, digits and terminator fit.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "%.0f", whole);
  return buffer;
}

// Six digits after the point, as "%f".
std::string Fixed(double value) {
  // The first call only measures. The returned length excludes the terminator, hence the extra
  // byte, which the final resize drops again: 0.1 gives 8 characters, written into 9 bytes as
  // "0.100000".
  const int size = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

// An enum value by the IR printer's name.
template <typename E>
std::string Named(E value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace

// ---- file skeleton ----

std::vector<std::pair<std::string, std::string>> ComputeSubgraphEdges(
    const ir::InternalModule& mod) {
  // Inputs and outputs of all functions are gathered first, because an output may be read by a
  // function that comes earlier or later in name order. Functions are then linked by equal tensor
  // ids. If f outputs a and b and g reads only a, the edges are f to g and f to graph_output.
  std::map<std::string, std::vector<std::string>> outputs;
  std::map<std::string, std::vector<std::string>> inputs;
  for (const auto& [name, graph] : mod.functions) {
    try {
      outputs[name] = graph.GetOutputs();
    } catch (const std::runtime_error& e) {
      // Rethrown with the function's name, so the message tells which graph failed. Exceptions not
      // derived from std::runtime_error pass through unchanged.
      throw std::runtime_error("Graphviz export: function '" + name + "': " + e.what());
    }
    inputs[name] = graph.GetInputs();
  }
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& [from, from_outputs] : outputs) {
    for (const std::string& output : from_outputs) {
      bool taken = false;
      for (const auto& [to, to_inputs] : inputs) {
        for (const std::string& input : to_inputs) {
          if (input != output) continue;
          edges.emplace_back(from, to);
          taken = true;
          // Leaves just the loop over this reader's inputs, giving one edge per output and reader
          // even when the id is listed twice. The outer loop goes on, so several functions can
          // read the same output.
          break;
        }
      }
      if (!taken) edges.emplace_back(from, "graph_output");
    }
  }
  return edges;
}

// Draws one edge from the bottom of the producer's "out" cell to the top of the consumer's cell
// for the role it reads. `occurrence` is the number of edges already drawn between the same two
// nodes and selects the matching role: when a node reads src as both of its inputs, occurrence 0
// lands on the first role and 1 on the second. With function f, producer t and consumer u in role
// input, the text starts "ft:out:s -> fu:input:n".
std::string FormatEdge(const std::string& prefix, Relations& relations, const std::string& src,
                       const std::string& dst, int occurrence) {
  std::string edge = prefix + src + ":out:s -> " + prefix + dst;
  int seen = 0;
  bool named = false;
  // operator[] inserts an empty entry for a producer without named readers, which is why
  // `relations` is taken by non-const reference.
  for (const auto& [consumer, role] : relations.named_consumers[src]) {
    if (consumer != dst) continue;
    // Set on the first match whatever the occurrence, so a reader with known roles does not take
    // the output-node fallback below.
    named = true;
    if (seen == occurrence) {
      edge += ":" + role + ":n";
      break;
    }
    ++seen;
  }
  // The output node's cells are named after the tensors it receives.
  if (!named && relations.ops.at(dst).is<ir::OutputNode>()) edge += ":" + src + ":n";

  // A tensor may have several scale and zero-point pairs; the label is built from the first.
  const auto& attrs = relations.qtz_attrs[src];
  if (!attrs.empty()) {
    const auto& [scale_id, zero_point_id] = attrs.front();
    // The rendering call throws when either id has no producer. Testing both here means such an
    // edge is drawn without a label instead of ending the export.
    if (relations.ops.count(scale_id) != 0 && relations.ops.count(zero_point_id) != 0) {
      edge += " [label=<<TABLE STYLE=\"ROUNDED\" BGCOLOR=\"lightblue1\">\n";
      edge += "<TR><TD BORDER=\"0\"><FONT POINT-SIZE=\"8\"><I>";
      edge += RenderQuantizationInfo(relations, scale_id, zero_point_id, "<BR/>");
      edge += "</I></FONT></TD></TR>\n";
      edge += "</TABLE>>]";
    }
  }
  return edge + ";\n";
}

// The complete text is built in memory before the file is opened, so an exception from a label or
// an edge leaves an existing file as it was. The module is returned unchanged, which lets the
// export sit between other passes.
ir::InternalModule passExportToDot(const ir::InternalModule& mod, std::string name,
                                   const std::string& directory) {
  std::ostringstream text;
  text << "digraph g {\n";
  // The relation cluster, and with it the graph_output node, exists only when there is more than
  // one function to relate.
  if (mod.functions.size() > 1) {
    text << "subgraph cluster_main {\n"
         << "  style=filled;\n"
         << "  color=lightgrey;\n"
         << "  node [style=filled,color=white];\n"
         << "  label = \"Subgraph Relations\"\n"
         << "  graph_output [shape=record, label=\"Graph Output\"]\n";
    // Function names are written as bare node names, so they have to be plain Graphviz
    // identifiers.
    for (const auto& [from, to] : ComputeSubgraphEdges(mod)) {
      text << from << " -> " << to << ";\n";
    }
    text << "}\n";
  }
  for (const auto& [function, graph] : mod.functions) {
    // Not const, because FormatEdge may insert empty entries into its maps.
    Relations relations(graph);
    text << "subgraph cluster_" << function << "{\n"
         << "label = \"" << function << "\";\n"
         << "color = red;\n";
    for (const std::string& id : relations.op_ids) {
      // Must match the skip in the edge loop below: a constant left out here but kept there would
      // be drawn by Graphviz as a bare default node.
      if (relations.qtz_params.count(id) != 0) continue;
      const NodeDotFormatterVisitor visitor(graph, relations, id);
      // The function name in front of the id keeps equal ids apart: tensor t of functions f and g
      // becomes ft and gt. The visitor returns the attribute list that follows the node name, and
      // FormatEdge has to build the same names.
      text << function << id << relations.ops.at(id).Visit(visitor) << "\n";
    }
    for (const std::string& src : relations.op_ids) {
      // Scale and zero-point constants are not drawn; their values label the edges of the
      // tensors they describe.
      if (relations.qtz_params.count(src) != 0) continue;
      // at() throws std::out_of_range for a producer without an entry, so the index needs one for
      // each drawn node, if only an empty list.
      const std::vector<std::string> consumers = relations.consumers.at(src);
      std::map<std::string, int> occurrences;
      // A node that reads the tensor twice may appear twice in this list. The counter passes 0 and
      // then 1, so each edge reaches a different input cell.
      for (const std::string& consumer : consumers) {
        text << FormatEdge(function, relations, src, consumer, occurrences[consumer]);
        ++occurrences[consumer];
      }
    }
    // A brace is a token of its own in the dot language, so the next cluster can follow without a
    // line break.
    text << "}";
  }
  text << "}";

  // Only the name is made fit for a file name. The directory is used as given and must exist,
  // since opening a stream does not create it.
  const std::string path = directory + "/" + SafeFileName(std::move(name)) + ".dot";
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    // A file that cannot be opened is reported on standard output and nothing is thrown, so the
    // passes that follow still run.
    std::cout << "Error opening file: cannot save dot files";
    return mod;
  }
  file << text.str();
  return mod;
}

// ---- quantisation texts ----

std::string RenderQuantizationInfo(const std::vector<ir::QuantizationParameter>& params,
                                   const std::string& separator) {
  // front() and back() below need at least one element.
  if (params.empty()) FailCheck("!params.empty()", "A tensor's quantisation list is empty");
  std::ostringstream os;
  os << "(" << params.front().scale << ", " << params.front().zero_point << ")";
  // Per-channel lists are shortened to their first and last pair. The dots appear from two entries
  // on, even when nothing lies between them.
  if (params.size() > 1) {
    os << separator << "..." << separator << "(" << params.back().scale << ", "
       << params.back().zero_point << ")";
  }
  return os.str();
}

// The same text as the overload above, but read from the constants that produce the scale and the
// zero point. Stricter than the edge label's test: an id without a producer throws, and so a
// caller that can do without the text has to check beforehand.
std::string RenderQuantizationInfo(const Relations& relations, const std::string& scale_id,
                                   const std::string& zero_point_id, const std::string& separator) {
  // The spelled-out return type matters: with plain deduction the lambda would return a copy of
  // the node and its values. The reference points into the index, which outlives this call.
  const auto producer = [&relations](const std::string& id) -> const ir::InternalNodeVariant& {
    const auto found = relations.ops.find(id);
    if (found == relations.ops.end()) {
      throw std::runtime_error("Graphviz export: quantisation tensor '" + id +
                               "' has no producer in the graph");
    }
    return found->second;
  };
  const ir::InternalNodeVariant& op_scl = producer(scale_id);
  const ir::InternalNodeVariant& op_zp = producer(zero_point_id);
  // Both kinds are checked before the get calls below, whose results are dereferenced straight
  // away.
  if (!op_scl.is<ir::FloatVecConstant>()) {
    FailCheck("op_scl.is<ir::FloatVecConstant>()",
              "Scale " + scale_id + " is not a float constant");
  }
  if (!op_zp.is<ir::Int32VecConstant>()) {
    FailCheck("op_zp.is<ir::Int32VecConstant>()",
              "Zero point " + zero_point_id + " is not an int32 constant");
  }
  const std::vector<std::int32_t>& zp_data = op_zp.get<ir::Int32VecConstant>()->values;
  const std::vector<float>& scl_data = op_scl.get<ir::FloatVecConstant>()->values;
  // Both lists need an element before front() and back() are used.
  if (zp_data.empty()) FailCheck("zp_data.size() > 0", "Zero point " + zero_point_id + " is empty");
  if (scl_data.empty()) FailCheck("scl_data.size() > 0", "Scale " + scale_id + " is empty");
  std::ostringstream os;
  os << "(" << scl_data.front() << ", " << zp_data.front() << ")";
  // The scale count alone decides on the long form. With scales 0.5 and 0.25 and a single zero
  // point 0, the pairs are (0.5, 0) and (0.25, 0), as front() and back() are then the same
  // element.
  if (scl_data.size() > 1) {
    os << separator << "..." << separator << "(" << scl_data.back() << ", " << zp_data.back()
       << ")";
  }
  return os.str();
}

// ---- label building blocks ----

NodeDotFormatterVisitor::NodeDotFormatterVisitor(const ir::InternalGraph& graph,
                                                 const Relations& relations,
                                                 const std::string& node_id)
    : graph(graph),
      relations(relations),
      node_id(node_id),
      type_names{{ir::DataType::UInt8, "UInt8"},
                 {ir::DataType::Int8, "Int8"},
                 {ir::DataType::Int32, "Int32"},
                 {ir::DataType::Float32, "Float32"},
                 {ir::DataType::BrainFloat16, "BrainFloat16"}},
      short_type_names{{ir::DataType::UInt8, "u8"},
                       {ir::DataType::Int8, "i8"},
                       {ir::DataType::Int32, "i32"},
                       {ir::DataType::Float32, "f32"},
                       {ir::DataType::BrainFloat16, "bf16"}} {}

// The name comes from the position of the node's kind in the variant, so the name lookup has to
// follow the variant's order.
std::string NodeDotFormatterVisitor::GetOpId() const {
  return ir::OperatorIdToStr(relations.ops.at(node_id).index());
}

std::string NodeDotFormatterVisitor::ShapeToString(const ir::Tensor& tensor) const {
  // A scalar has no extents to join and is shown as one element.
  if (tensor.shape.rank == 0) return "1";
  std::string text;
  for (std::size_t i = 0; i < tensor.shape.shape.size(); ++i) {
    if (i != 0) text += "x";
    text += Int(tensor.shape.shape[i]);
  }
  return text;
}

// An int8 tensor of 1x16x8x8 reads "i8(1x16x8x8)" followed by its layout in brackets. A data type
// absent from the table filled in the constructor makes at() throw, so a new type needs an entry
// there and in the long-name table.
std::string NodeDotFormatterVisitor::DisplayTensor(const ir::Tensor& tensor) const {
  return short_type_names.at(tensor.type) + "(" + ShapeToString(tensor) + ")[" +
         tensor.shape.layout.AsStr() + "]";
}

// Each pair begins with a break, so the list starts on a new line below the node id it is appended
// to. Keys and values are inserted as markup and must not hold raw angle brackets.
std::string NodeDotFormatterVisitor::RenderParamDataList(const ParamList& params) const {
  std::string text = kSmallFont;
  for (const auto& [key, value] : params) text += "<BR/>" + key + " = " + value + "\n";
  return text + "</FONT>";
}

std::string NodeDotFormatterVisitor::Format(const ir::Strides& strides) const {
  return PrintVec<int>({strides.h, strides.w}, ',');
}

// The order is l, t, b, r, so the second and third numbers are the vertical pair and the outer two
// the horizontal one.
std::string NodeDotFormatterVisitor::Format(const ir::Padding& padding) const {
  return PrintVec<int>({padding.l, padding.t, padding.b, padding.r}, ',');
}

std::string NodeDotFormatterVisitor::Format(const ir::Dilations& dilations) const {
  return PrintVec<int>({dilations.h, dilations.w}, ',');
}

// Builds a table of three rows: one cell per input, then the operator line, then the output. The
// port names are the contract with FormatEdge, which ends an edge at the role name and starts it
// at "out"; changing them on one side detaches the edges. `op_id` and `params` go in as markup, so
// angle brackets have to arrive as entities.
std::string NodeDotFormatterVisitor::RenderRecordTable(const InputCells& inputs,
                                                       const ir::Tensor& output,
                                                       const std::string& op_id,
                                                       const std::string& params) const {
  // The operator and output cells span all input columns; with three inputs both get a COLSPAN of
  // 3.
  const std::string span = Int(static_cast<std::int64_t>(inputs.size()));
  std::string text = " [shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n<TR>";
  for (const auto& [name, tensor] : inputs) {
    text += "<TD PORT=\"" + name + "\" BGCOLOR=\"white\">" + name + " " + DisplayTensor(tensor) +
            "</TD>";
  }
  text += "</TR>\n";
  text += "<TR><TD COLSPAN=\"" + span + "\" BORDER=\"0\">" + op_id + ", " + node_id + params +
          "</TD></TR>\n";
  text += "<TR><TD COLSPAN=\"" + span + "\" BGCOLOR=\"white\" PORT=\"out\"> Output " +
          DisplayTensor(output) + "</TD></TR>\n";
  return text + "</TABLE>>];";
}

// The usual entry point, naming the node by its kind. A label that needs another name calls
// RenderRecordTable directly, as the quantized convolution does.
std::string NodeDotFormatterVisitor::Record(const InputCells& inputs, const ir::Tensor& output,
                                            const std::string& params) const {
  return RenderRecordTable(inputs, output, GetOpId(), params);
}

// A plain quoted record label instead of a table: the bars separate the fields and the braces turn
// their direction. The output tensor is fetched by a visitor, so no kind-specific field is needed
// here.
std::string NodeDotFormatterVisitor::FormatGenericRecord() const {
  const ir::Tensor output = relations.ops.at(node_id).Visit(GetTensor{});
  return " [shape=record, label=\"{" + GetOpId() + ", " + node_id + "|" + ShapeToString(output) +
         "|" + type_names.at(output.type) + "}\"];";
}

// ---- per-operator labels ----

namespace {

std::string ClipBounds(double low, double high) {
  return " &lt;" + Truncated(low) + ", " + Truncated(high) + "&gt;";
}

// Works for any node with padding, groups, dilations and strides members, which lets the float,
// quantized and transposed convolutions share it.
template <typename Conv>
std::string ConvParams(const NodeDotFormatterVisitor& v, const Conv& node) {
  return std::string(kSmallFont) + "<BR/>padding=" + v.Format(node.padding) +
         " grp=" + Int(node.groups) + " dil=" + v.Format(node.dilations) +
         " strides=" + v.Format(node.strides) + "</FONT>";
}

// Takes the two strings rather than the node, so the int8 and the floating-point upsampling can
// both use it.
std::string UpsamplingParams(const std::string& coord_mode, const std::string& method) {
  return std::string(kSmallFont) + "<BR/>coord_mode=" + coord_mode + "<BR/>method=" + method +
         "</FONT>";
}

}  // namespace

std::string NodeDotFormatterVisitor::operator()(const ir::Var& node) const {
  std::string text = " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n";
  text += "<TR><TD BORDER=\"0\">" + node_id;
  // The mark depends on the graph's quantization table, not on the tensor: the output cell below
  // still shows the tensor's own type.
  if (graph.quantization_params.count(node_id) != 0) text += " &lt;Float32&gt;";
  text += "</TD></TR>\n";
  text += "<TR><TD PORT=\"out\" BGCOLOR=\"white\" BORDER=\"1\">Output " +
          DisplayTensor(node.output) + "</TD></TR>\n";
  return text + "</TABLE>>];";
}

// The cells are named after the tensor ids, not after roles, because FormatEdge falls back to the
// producer's id when the consumer is an output node. There is no "out" port, as nothing is drawn
// leaving this node.
std::string NodeDotFormatterVisitor::operator()(const ir::OutputNode& node) const {
  std::string text = " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n<TR>";
  bool any_quantized = false;
  for (const ir::Tensor& output : node.outputs) {
    text += "<TD PORT=\"" + output.id + "\" BGCOLOR=\"white\">" + output.id + " " +
            DisplayTensor(output) + "</TD>";
    // Collected over all outputs first, since the second row is written only if at least one of
    // them has quantization parameters.
    any_quantized = any_quantized || graph.quantization_params.count(output.id) != 0;
  }
  text += "</TR>\n";
  if (any_quantized) {
    text += "<TR>";
    for (const ir::Tensor& output : node.outputs) {
      const auto found = graph.quantization_params.find(output.id);
      if (found == graph.quantization_params.end()) {
        // An empty cell keeps the columns aligned: when the first of two outputs has no
        // parameters, the second one's values still sit below its own name.
        text += "<TD></TD>";
        continue;
      }
      text += "<TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">" +
              RenderQuantizationInfo(found->second, "<BR/>") + "</FONT><BR/>&lt;Float32&gt;</TD>";
    }
    text += "</TR>\n";
  }
  return text + "</TABLE>>];";
}

// A single column that follows the data from top to bottom: inputs, input quantization, operator,
// output quantization, output. Each row has one cell, so no column span is needed, and
// RenderRecordTable with its one row of inputs does not fit.
std::string NodeDotFormatterVisitor::operator()(const ir::Requantize& node) const {
  const std::string quant_row_start = "<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">";
  const std::string quant_row_end = "</FONT></TD></TR>\n";
  std::string text = "[shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n";
  for (const auto& [role, tensor] : InputCellsOf(node)) {
    text += "<TR><TD PORT=\"" + role + "\" BGCOLOR=\"white\">" + role + " " +
            DisplayTensor(tensor) + "</TD></TR>\n";
  }
  // A space as separator keeps a per-channel range on one line. This rendering throws if the scale
  // or zero point has no producer, so a requantize node needs its constants in the graph.
  text += quant_row_start +
          RenderQuantizationInfo(relations, node.input_scale.id, node.input_zero_point.id, " ") +
          quant_row_end;
  text += "<TR><TD BORDER=\"0\">" + GetOpId() + ", " + node_id + "</TD></TR>";
  text += quant_row_start +
          RenderQuantizationInfo(relations, node.output_scale.id, node.output_zero_point.id, " ") +
          quant_row_end;
  text += "<TR><TD BGCOLOR=\"white\" PORT=\"out\"> Output " + DisplayTensor(node.output) +
          "</TD></TR>\n";
  return text + "</TABLE>>];";
}

// The three constant kinds go through FormatConstant, as the shared template is declared only
// further down.
std::string NodeDotFormatterVisitor::operator()(const ir::FloatVecConstant& node) const {
  return FormatConstant(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::Int32VecConstant& node) const {
  return FormatConstant(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::Int8VecConstant& node) const {
  return FormatConstant(node);
}

namespace {

// Shows the id, the long type name and the shape, but not the values; the second line of a weight
// may read "Float32(64x3x3x3)". This is a quoted label, so markup such as a break tag would appear
// literally.
template <typename Constant>
std::string ConstantLabel(const NodeDotFormatterVisitor& v, const Constant& node) {
  // A backslash and n: the line break of a quoted Graphviz label.
  return " [shape=cylinder, fillcolor=antiquewhite, fontsize=\"12pt\", style=filled, label=\"" +
         v.node_id + "\\n" + v.type_names.at(node.output.type) + "(" +
         v.ShapeToString(node.output) + ")\"];";
}

// The type shown is the node's dtype member, not the type of its output tensor, which can differ.
template <typename Observer>
std::string ObserverLabel(const NodeDotFormatterVisitor& v, const Observer& node) {
  return " [shape=hexagon, label=\"" + v.GetOpId() + " " + v.ShapeToString(node.output) + " (" +
         v.short_type_names.at(node.dtype) + ")\"];";
}

}  // namespace

std::string NodeDotFormatterVisitor::FormatConstant(const ir::FloatVecConstant& node) const {
  return ConstantLabel(*this, node);
}
std::string NodeDotFormatterVisitor::FormatConstant(const ir::Int32VecConstant& node) const {
  return ConstantLabel(*this, node);
}
std::string NodeDotFormatterVisitor::FormatConstant(const ir::Int8VecConstant& node) const {
  return ConstantLabel(*this, node);
}

std::string NodeDotFormatterVisitor::operator()(const ir::MinMaxObserver& node) const {
  return FormatObserver(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::MovingAvgObserver& node) const {
  return FormatObserver(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::HistogramObserver& node) const {
  return FormatObserver(node);
}
std::string NodeDotFormatterVisitor::FormatObserver(const ir::MinMaxObserver& node) const {
  return ObserverLabel(*this, node);
}
std::string NodeDotFormatterVisitor::FormatObserver(const ir::MovingAvgObserver& node) const {
  return ObserverLabel(*this, node);
}
std::string NodeDotFormatterVisitor::FormatObserver(const ir::HistogramObserver& node) const {
  return ObserverLabel(*this, node);
}

std::string NodeDotFormatterVisitor::operator()(const ir::Conv2d& node) const {
  return FormatConv(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::QuantizedConv2d& node) const {
  return FormatConv(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::TransConv2d& node) const {
  return FormatConv(node);
}
std::string NodeDotFormatterVisitor::operator()(const ir::QuantizedTransConv2d& node) const {
  return FormatConv(node);
}

// The overload is picked by node type; the input cells carry the role names that edges use as
// ports.
std::string NodeDotFormatterVisitor::FormatConv(const ir::Conv2d& node) const {
  return Record(InputCellsOf(node), node.output, ConvParams(*this, node));
}

// Grouped convolutions get a more telling name than their kind. With 32 groups, 32 output channels
// and a 32x1x3x3 weight the label says DwConv2d; 4 groups with 32 output channels give
// GrpConv2d(4). With one group the ordinary name stays.
std::string NodeDotFormatterVisitor::FormatConv(const ir::QuantizedConv2d& node) const {
  std::string op_id = GetOpId();
  if (node.groups > 1) {
    const auto& weight_extents = node.weight.shape.shape;
    // The size test has to precede the index, as a weight with fewer than two extents has no
    // element 1. Such a weight is then labelled as grouped.
    const bool depthwise =
        node.output_channels == node.groups && weight_extents.size() > 1 && weight_extents[1] == 1;
    op_id = depthwise ? "DwConv2d" : "GrpConv2d(" + Int(node.groups) + ")";
  }
  return RenderRecordTable(InputCellsOf(node), node.output, op_id, ConvParams(*this, node));
}

std::string NodeDotFormatterVisitor::FormatConv(const ir::TransConv2d& node) const {
  return Record(InputCellsOf(node), node.output, ConvParams(*this, node));
}

std::string NodeDotFormatterVisitor::FormatConv(const ir::QuantizedTransConv2d& node) const {
  return Record(InputCellsOf(node), node.output, ConvParams(*this, node));
}

std::string NodeDotFormatterVisitor::operator()(const ir::Clip& node) const {
  return Record(InputCellsOf(node), node.output, ClipBounds(node.min, node.max));
}
// The fraction of the pad value is dropped, so 0.5 is shown as 0.
std::string NodeDotFormatterVisitor::operator()(const ir::Pad& node) const {
  return Record(InputCellsOf(node), node.output, " &lt;" + Truncated(node.pad_value) + "&gt;");
}

// The clip bounds are integers here, while slope and scale factor are printed with six decimals,
// so a slope of 0.1 reads 0.100000 and values below half a millionth read as zero. The activation
// type appears as its number, unlike in the bf16 labels.
std::string NodeDotFormatterVisitor::operator()(const ir::ActRegular& node) const {
  const std::string params = std::string(kSmallFont) + "<BR/>clip=&lt;" + Int(node.clip_min) + "," +
                             Int(node.clip_max) + "&gt;" +
                             "<BR/>neg_slope=" + Fixed(node.negative_slope) +
                             "<BR/>act_type=" + Int(node.act_type) +
                             "<BR/>scale_factor=" + Fixed(node.scale_factor) + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

// Laid out like the regular activation, with the order of addition and activation as 1 or 0 in
// place of the scale factor.
std::string NodeDotFormatterVisitor::operator()(const ir::ActResidual& node) const {
  const std::string params = std::string(kSmallFont) + "<BR/>clip=&lt;" + Int(node.clip_min) + "," +
                             Int(node.clip_max) + "&gt;" +
                             "<BR/>neg_slope=" + Fixed(node.negative_slope) +
                             "<BR/>act_type=" + Int(node.act_type) +
                             "<BR/>add_before_act=" + Flag(node.add_before_act) + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

std::string NodeDotFormatterVisitor::operator()(const ir::Upsampling& node) const {
  return Record(InputCellsOf(node), node.output, UpsamplingParams(node.coord_mode, node.method));
}

// Kernel height comes before width, matching the h, w order in which the strides are printed.
std::string NodeDotFormatterVisitor::operator()(const ir::MaxPool2d& node) const {
  const std::string params = std::string(kSmallFont) + "<BR/>kernel=" + Int(node.kernel_h) + "x" +
                             Int(node.kernel_w) + " padding=" + Format(node.padding) +
                             " strides=" + Format(node.strides) + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

// The number of inputs varies, so the role names are built here from the shared prefix and the
// position, counted from 0: the third input gets the prefix followed by 2. They have to equal the
// role names in the relation index, or the edges find no cell to end at.
std::string NodeDotFormatterVisitor::operator()(const ir::Concatenate& node) const {
  InputCells cells;
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    cells.emplace_back(
        std::string(ir::NodeTraits<ir::Concatenate>::kInputRolePrefix) + std::to_string(i),
        node.inputs[i]);
  }
  return Record(cells, node.output);
}

std::string NodeDotFormatterVisitor::operator()(const ir::UpsamplingFp& node) const {
  return Record(InputCellsOf(node), node.output, UpsamplingParams(node.coord_mode, node.method));
}

// Bounds lose their fraction, so -1 and 1 print exactly while 0.5 would show as 0.
std::string NodeDotFormatterVisitor::operator()(const ir::HardTanh& node) const {
  return Record(InputCellsOf(node), node.output, ClipBounds(node.min_val, node.max_val));
}

std::string NodeDotFormatterVisitor::operator()(const ir::LayerNorm& node) const {
  return Record(InputCellsOf(node), node.output,
                RenderParamDataList({{"has_bias", Flag(node.has_bias)}}));
}

// The three slice values share one line, each led by the letter of its input: q for query, k for
// key, v for value.
std::string NodeDotFormatterVisitor::operator()(const ir::Attention& node) const {
  const std::string params =
      std::string(kSmallFont) + "<BR/>dim=" + Int(node.dim) +
      "<BR/>num_heads=" + Int(node.num_heads) + "<BR/>seq_length=" + Int(node.seq_length) +
      "<BR/>query_length=" + Int(node.query_length) + "<BR/>has_mask=" + Flag(node.has_mask) +
      " constant_query=" + Flag(node.constant_query) + "<BR/>slices=[q" + Int(node.slice_query) +
      ", k" + Int(node.slice_key) + ", v" + Int(node.slice_value) + "]" + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

// Bounds keep six decimals here, as fractional limits matter for floating point; an unbounded side
// prints as "inf" or "-inf". The activation type is printed through its stream operator, so it
// shows as a name.
std::string NodeDotFormatterVisitor::operator()(const ir::ActRegularBf16& node) const {
  const std::string params = std::string(kSmallFont) + "<BR/>clip=&lt;" + Fixed(node.min_val) +
                             "," + Fixed(node.max_val) + "&gt;" +
                             "<BR/>neg_slope=" + Fixed(node.negative_slope) +
                             "<BR/>act_type=" + Named(node.act_type) + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

std::string NodeDotFormatterVisitor::operator()(const ir::ActResidualBf16& node) const {
  const std::string params = std::string(kSmallFont) + "<BR/>clip=&lt;" + Fixed(node.min_val) +
                             "," + Fixed(node.max_val) + "&gt;" +
                             "<BR/>neg_slope=" + Fixed(node.negative_slope) +
                             "<BR/>act_type=" + Named(node.act_type) +
                             "<BR/>add_before_act=" + Flag(node.add_before_act) + "</FONT>";
  return Record(InputCellsOf(node), node.output, params);
}

// The residual input is optional. Its cell is added last, and only when the node has one, so a
// node without it shows no empty tensor.
std::string NodeDotFormatterVisitor::operator()(const ir::ActInternal& node) const {
  InputCells cells = InputCellsOf(node);
  if (node.has_residual) {
    const auto& residual = ir::NodeTraits<ir::ActInternal>::kResidual;
    // Role and field both come from the node's traits: `member` is a pointer to member, applied to
    // this node to fetch the tensor. Taking the role from there keeps the port name in step with
    // the traits.
    cells.emplace_back(residual.role, node.*residual.member);
  }
  const std::string params =
      std::string(kSmallFont) + "<BR/>offset=" + Int(node.offset) +
      "<BR/>residual_op=" + Named(node.residual_op) + "<BR/>op=" + Named(node.op) +
      "<BR/>approx_op=" + Named(node.approx_op) +
      "<BR/>residual_before_act=" + Flag(node.residual_before_act) + "</FONT>";
  return Record(cells, node.output, params);
}

// The flag and the three numbers are listed one per line through RenderParamDataList, which also
// closes the font element.
std::string NodeDotFormatterVisitor::operator()(const ir::ConvertMatMulLayout& node) const {
  return Record(InputCellsOf(node), node.output,
                RenderParamDataList({{"invert", Int(node.invert ? 1 : 0)},
                                     {"offset", Int(node.offset)},
                                     {"width", Int(node.width)},
                                     {"num_columns", Int(node.num_columns)}}));
}

// dims and perm are printed as comma-separated lists, one line each, so the permutation can be
// read against the extents above it.
std::string NodeDotFormatterVisitor::operator()(const ir::Transpose& node) const {
  return Record(InputCellsOf(node), node.output,
                RenderParamDataList(
                    {{"dims", PrintVec(node.dims, ',')}, {"perm", PrintVec<int>(node.perm, ',')}}));
}

std::string NodeDotFormatterVisitor::operator()(const nop::EmptyVariant&) const {
  // A fatal log ends the process, so an empty node stops the export before any file is opened; the
  // return below merely satisfies the signature.
  LOG(FATAL) << "Called operator() on empty variant";
  return "";
}

}  // namespace nyra::compile
