// Graphs and modules of the IR a host builds and hands to the compile entry points, and that
// saved IR graph files hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nop/structure.h>

#include "nyra/ir/node_variant.h"
#include "nyra/ir/nodes.h"
#include "nyra/ir/tensor.h"

namespace nyra::ir {

// Tensor id -> one quantisation pair per tensor, or one per channel.
using QuantizationParamMap = std::map<std::string, std::vector<QuantizationParameter>>;

// One external function. `name_counter` travels with copies but is never serialised.
struct Graph {
  std::vector<NodeVariant> operators;
  QuantizationParamMap quantization_params;
  std::int32_t name_counter = 0;

  NOP_STRUCTURE(Graph, operators, quantization_params);
};

// The host's module: function name -> graph, iterated in ascending byte order.
struct Module {
  std::map<std::string, Graph> functions;

  NOP_STRUCTURE(Module, functions);
};

}  // namespace nyra::ir
