// The settings the bf16 interpreter gives its convolutions once every node is bound.
#pragma once

#include <cstdint>
#include <vector>

#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {

// Input-channel chunks of a convolution fed by `concat`: per input, in order, its channel extent
// (layout letter C) as chunks of 32 and the remainder. 64 and 40 channels give 32, 32, 32, 8.
std::vector<std::uint64_t> ConcatChannelChunks(const ir::Concatenate& concat);

// The same, with an input that is itself a concatenation (its producer in `relations`, or one
// `compile::ConcatPartsSeenAt` reaches) replaced by its own chunk list, at any depth: the parts of
// nested concatenations are padded one by one. [3] ++ [3 ++ 3] gives 3, 3, 3, not 3, 6.
std::vector<std::uint64_t> ConcatChannelChunks(const ir::Concatenate& concat,
                                               const compile::Relations& relations);

// For every Conv2d of `graph` in graph order: one fed by a Concatenate, directly or through
// the padding and upsampling `compile::ConcatPartsSeenAt` follows, gets the chunk list of that
// Concatenate, nested ones flattened (only ungrouped convolutions may be; fatal check otherwise),
// and a depthwise one gets the configuration's `use_fast_dwconv`. The operator bound under a
// configured convolution's output id must be a Conv2dBf16Impl (fatal otherwise; std::out_of_range
// when there is none).
void ConfigureBf16Convolutions(const ir::InternalGraph& graph, const OpImplMap& op_impls,
                               const compile::CCfg& ccfg);

}  // namespace nyra::execute::interpreter
