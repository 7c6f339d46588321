// Bias insertion on the pattern matcher, followed by a dependency sort: the matcher puts the
// convolution and its new nodes where the Requantize stood.
#include "virtual/pass_insert_bias.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "ir/nodes.h"
#include "ir/relations.h"
#include "virtual/graph/topo_sort.h"

namespace nyra::compile {

// For each matched pair, a generator copies the Requantize, has the builder create a zero bias and
// its BiasAdd and point the copy at them, then hands the matcher the records that replace the
// pair. The Requantize keeps its own output, so its readers need no change. The entry point sorts
// each rewritten graph afterwards, since the matcher's node order need not put producers first.
std::vector<NodeDef> BuildBiasNode(const NodeDef& conv, NodeDef& consumer) {
  CHECK(conv.ir_node.is<ir::QuantizedConv2d>());
  CHECK(consumer.ir_node.is<ir::Requantize>() && !consumer.inputs.empty());
  const ir::Tensor& o = conv.ir_node.get<ir::QuantizedConv2d>()->output;
  if (o.shape.shape.size() < 2) {
    throw std::runtime_error("Bias insertion: the output of quantized convolution " + o.id +
                             " has no channel extent");
  }
  const std::int32_t channels = o.shape.shape[1];
  const std::string base = "inserted_biasadd_" + o.id;

  ir::Int32VecConstant bias;
  // A negative extent would turn into a huge size_t, so the count stops at 0; an extent of 16
  // gives 16 zeros.
  bias.values.assign(static_cast<std::size_t>(std::max(channels, 0)), 0);
  bias.output =
      ir::Tensor{ir::DataType::Int32, ir::Shape({channels}, ir::layout::x), base + "_bias"};

  ir::BiasAdd bias_add;
  bias_add.data = o;
  bias_add.bias = bias.output;
  bias_add.output = ir::Tensor{o.type, o.shape, base + "_biasadd"};

  // The producer is named twice, in the record's input list and in the node's tensor, and both
  // must change together or the edge and the operator disagree.
  consumer.inputs[0] = bias_add.output.id;
  consumer.ir_node.get<ir::Requantize>()->input = bias_add.output;

  std::vector<NodeDef> records;
  records.emplace_back(ir::InternalNodeVariant(bias), std::vector<std::string>{});
  records.emplace_back(ir::InternalNodeVariant(bias_add),
                       std::vector<std::string>{o.id, bias.output.id});
  return records;
}

ir::InternalModule InsertBias(const ir::InternalModule& module) {
  const OpTypePattern pattern = AnyOp<ir::Requantize>().WithInput(AnyOp<ir::QuantizedConv2d>());
  const MatchGenerator generator = [](const NodeMatch& match, const std::set<std::string>&,
                                      const std::set<std::string>&,
                                      std::vector<NodeDef>* new_nodes) {
    const NodeDef& conv = match.inputs.at(0).node;
    // The match is const and the builder rewires its consumer in place, so it works on a copy.
    NodeDef requantize = match.node;
    std::vector<NodeDef> bias = BuildBiasNode(conv, requantize);
    // The convolution belongs to the match being replaced, so it is emitted again, ahead of the
    // nodes that read it.
    new_nodes->push_back(conv);
    for (NodeDef& record : bias) new_nodes->push_back(std::move(record));
    new_nodes->push_back(std::move(requantize));
    return true;
  };
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& rewritten = result.AddFunction(name);
    const GraphDef input{Relations(graph)};
    GraphDef output;
    MatchAndTransform(input, pattern, generator, false, &output, nullptr);
    rewritten = output.GetInternalGraph();
  }
  return result;
}

ir::InternalModule PassInsertBias(const ir::InternalModule& module) {
  ir::InternalModule result = InsertBias(module);
  // A convolution with a second reader may now stand after that reader, because it moved to the
  // Requantize's place.
  for (auto& [name, graph] : result.functions) graph = TopologicalSort(graph);
  return result;
}

}  // namespace nyra::compile
