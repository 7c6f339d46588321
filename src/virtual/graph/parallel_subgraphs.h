// Merge of the subgraphs of one data-flow level into one unit of work.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/code.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/instructions.h"
#include "virtual/io_area.h"

namespace nyra::compile {

// One unit of work: the merged I/O areas and the interleaved instruction stream of all
// non-empty subgraphs of one data-flow level.
struct MergedSubgraph {
  SubGraphIoArea io_area;
  instructions::CodeEmitter<instructions::InstructionVariant> code;
};

// Numbers the non-empty subgraphs in list order, gives each the length of the longest chain of
// subgraphs feeding it, and merges each level (in increasing level): the members' streams
// alternate one instruction at a time on the id generator of the lowest member, and their
// areas are concatenated, the first value of a tensor id winning in the maps. `codes` and
// `io.areas` are indexed like the non-empty subgraphs; each instruction of `codes` is freed
// from its stream once merged (the program orders stay); `param_ranges`, `arch` and `ccfg` are
// not consulted. Throws std::out_of_range for missing streams, areas or instruction ids and for
// a subgraph with outputs but no Var, std::logic_error when the subgraphs depend on each other
// in a cycle.
std::vector<MergedSubgraph> PassMergeParallelSubgraphs(
    const std::vector<ir::InternalGraph>& subgraphs,
    std::vector<instructions::CodeEmitter<instructions::InstructionVariant>>& codes,
    const IoAreaAllocation& io, std::map<int, std::pair<int, int>>& param_ranges, const Arch& arch,
    const CCfg& ccfg);

}  // namespace nyra::compile
