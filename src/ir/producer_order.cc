// Stable dependency sort: Kahn's algorithm that always takes the earliest ready node.
#include "ir/producer_order.h"

#include <cstddef>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "ir/relations.h"

namespace nyra::quantizer {

ir::InternalGraph SortProducersFirst(const ir::InternalGraph& graph) {
  const std::size_t n = graph.operators.size();
  const compile::Relations rel(graph);

  // The first node that writes each id is its producer.
  std::map<std::string, std::size_t> producer;
  for (std::size_t i = 0; i < n; ++i) producer.try_emplace(rel.op_ids[i], i);

  std::vector<std::vector<std::size_t>> readers(n);
  std::vector<std::size_t> pending(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // A node that shares its id with an earlier one reads the arguments of both: the index
    // merges them, which only adds constraints.
    for (const std::string& argument : rel.arguments.at(rel.op_ids[i])) {
      const auto it = producer.find(argument);
      if (it == producer.end() || it->second == i) continue;
      readers[it->second].push_back(i);
      ++pending[i];
    }
  }

  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (pending[i] == 0) ready.push(i);
  }
  std::vector<bool> placed(n, false);
  ir::InternalGraph sorted;
  sorted.operators.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    placed[i] = true;
    sorted.operators.push_back(graph.operators[i]);
    for (const std::size_t reader : readers[i]) {
      if (--pending[reader] == 0) ready.push(reader);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!placed[i]) sorted.operators.push_back(graph.operators[i]);
  }
  sorted.quantization_params = graph.quantization_params;
  sorted.name_counter = graph.name_counter;
  return sorted;
}

}  // namespace nyra::quantizer
