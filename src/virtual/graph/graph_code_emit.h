// Per-subgraph queries of the subgraph code emission.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/relations.h"
#include "virtual/code.h"
#include "virtual/identity.h"
#include "virtual/instructions.h"
#include "virtual/io_area.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {

// The byte range [first, end) of the packed parameter buffer that the blobs of the
// subgraph's nodes occupy when they lie next to each other: first is the smallest offset of
// a non-Var node with a record, end is first plus the sum of their sizes. (-1, -1) when those
// blobs hold no bytes. The subgraph index takes no part. Throws std::runtime_error when the
// end would not fit in 32 bits.
std::pair<int, int> FindParamOffsets(int subgraph_index, const ir::InternalGraph& subgraph,
                                     const NodeParameterMap& params);

// True exactly when the subgraph is a function input handed straight to a function output:
// two operators, a Var followed by the OutputNode.
bool IsEmptySubgraph(const ir::InternalGraph& graph);

// ---- External I/O areas ----

// The external I/O region of one function: one area per function input and per output of
// every non-empty subgraph, and the region's size in bytes.
struct IoAreaAllocation {
  std::vector<SubGraphIoArea> areas;  // one per non-empty subgraph, in list order
  int32_t total_size = 0;
};

// Tensor id -> (function input or output index, tensor).
using IndexedTensors = std::map<std::string, std::pair<int32_t, ir::Tensor>>;

// The k-th Var of the graph in node order gets index k.
IndexedTensors InputTensors(const ir::Graph& graph);
// The k-th tensor listed by the graph's final OutputNode gets base + k. Throws
// std::runtime_error for a graph that does not end with its OutputNode.
IndexedTensors OutputTensors(const ir::Graph& graph, int32_t base);
// The input ids of the empty subgraphs; none when the whole function is one Var handed to
// its OutputNode.
std::set<std::string> EmptySubgraphInputs(const ir::Graph& graph,
                                          const std::vector<ir::InternalGraph>& subgraphs);
// The output tensor of every Var of every subgraph, later subgraphs replacing earlier ones.
std::map<std::string, ir::Tensor> InputTensorShape(const std::vector<ir::InternalGraph>& subgraphs);

// Lays out the function inputs (in id order) and the outputs of every non-empty subgraph (in
// list order) one after another from offset 0, records which areas each subgraph reads and
// writes, and appends an Identity record for every function output that is a function input
// passed straight through (an empty subgraph, or an input that is also an output). A subgraph
// reading a tensor no earlier area provides is fatal ("Input to subgraph not available: ").
// Throws std::runtime_error when a size or an offset leaves the int range, std::out_of_range
// for an empty subgraph whose input has no area or whose output is no function output.
IoAreaAllocation AssignIoAreas(const ir::Graph& graph,
                               const std::vector<ir::InternalGraph>& subgraphs, const Arch& arch,
                               std::vector<Identity>& identities,
                               const ir::QuantizationParamMap& qtz_info);

// ---- Comparison and dumps ----

// True when both subgraphs produce the same tensor ids node by node and end with OutputNodes
// listing the same ids in the same order. False for a graph that does not end with its
// OutputNode.
bool CompareSubgraphs(const ir::InternalGraph& a, const ir::InternalGraph& b);

// Writes the subgraphs as the functions "sub_<i>" of one module to "./" + "/" + name + ".dot".
void DumpSubgraphs(const std::vector<ir::InternalGraph>& subgraphs, const std::string& name);

// ---- Subgraph compiler and validation ----

using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

// Compiles the subgraph at position p of `subgraphs` into instructions whose ids start at
// p * 2^32, through Compile for a conv-layout subgraph and CompileMatMul otherwise. Throws
// std::runtime_error "Cannot emit code for empty subgraph"; a subgraph missing from the list
// is fatal.
Code CompileSubgraph(const Arch& arch, const CCfg& ccfg, const ir::Graph& graph,
                     const std::vector<ir::InternalGraph>& subgraphs,
                     const ir::InternalGraph& subgraph, const NodeParameterMap& params,
                     const Relations& graph_relations);

// The per-function subgraph compiler. The driver fills the fields; the graph and the
// parameter map must outlive the object.
class SubgraphCompiler {
 public:
  Arch arch_;
  CCfg ccfg_;
  const ir::Graph* graph_ = nullptr;
  Relations relations_;  // of the function's whole internal graph
  const NodeParameterMap* params_ = nullptr;

  Code CompileSubgraph(const std::vector<ir::InternalGraph>& subgraphs,
                       const ir::InternalGraph& subgraph) const;
  // The eight validity rules, in order, stopping at the first that fails.
  bool ValidateSubgraph(const ir::InternalGraph& subgraph);
  // The summed input area that the tiles of all nodes need; empty when no tiling fits.
  std::optional<double> CalculateOverlapFactor(const ir::InternalGraph& subgraph) const;
  std::optional<uint64_t> CalculateAbsoluteOverlap(const ir::InternalGraph& subgraph) const;
  // (number of external-memory transfers, their volume).
  std::pair<uint64_t, uint64_t> CalculateMemoryTransferSize(const Code& code) const;
};

// True when the overlap factor over the input size is strictly below 3.
bool ValidateSubgraphOverlapLimit(const SubgraphCompiler& compiler,
                                  const ir::InternalGraph& subgraph);
// The overlap factor of the subgraph whose Relations are `relations` at the tile sizes of
// `arch` and `config`: the input area summed over its tiles' input windows; empty when no
// tiling fits. SubgraphCompiler::CalculateOverlapFactor and the default cutter's merges
// measure with it.
std::optional<double> OverlapFactor(const Relations& relations, const Arch& arch,
                                    const CCfg& config);
// Whether an overlap factor (empty: no tiling) is strictly below 3 times `input_size`.
bool WithinOverlapLimit(const std::optional<double>& factor, uint64_t input_size);
// Every Var with several consumers feeds nodes of one output height and width.
bool AllVarConsumersHaveSameOutputWidthHeight(const Relations& relations);
// No Var with several consumers reaches two inputs of one Concatenate.
bool ValidateConcatWithCommonVar(const Relations& relations);
// No other node with several consumers (constants aside) reaches two inputs of one
// Concatenate either: the parts of a concatenation are read with the concatenation's tile, so
// a part and a node computed from the same producer, whose tile then covers both their needs,
// would be read out of place.
bool ValidateConcatWithCommonProducer(const Relations& relations);
// With several subgraph outputs, no multi-consumer Concatenate reaches two of them.
bool ValidateSubgraphMultipleCatOutputs(const Relations& relations);
// No residual addition (integer or bf16) reaches a Concatenate.
bool ValidateSubgraphActResIntoConcat(const Relations& relations);
// No node feeds two Concatenates of which one reaches the other.
bool ValidateConcatWithSharedDominatedInput(const Relations& relations);
// Whether `to` is reachable from `from` along consumer edges (true when they are equal).
bool HasPath(const Relations& relations, const std::string& from, const std::string& to);
// The direct consumers of `start` of kind T, and every node reached from `start` through
// nodes of other kinds that has a consumer of kind T. Instantiated for Concatenate and
// OutputNode.
template <typename T>
std::set<std::string> GetOutputsToNode(const Relations& relations, const std::string& start);
// Height x width summed over the subgraph's Var nodes.
uint64_t GetInputSize(const ir::InternalGraph& subgraph);
// ceil(W / tile width) x ceil(H / tile height) at the effective tile limits.
int64_t GetNumTilesOfTensor(const ir::Tensor& tensor, const CCfg& ccfg, const Arch& arch);

}  // namespace nyra::compile
