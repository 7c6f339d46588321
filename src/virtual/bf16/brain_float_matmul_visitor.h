// The compile visitor of the bf16 road's matrix-layout subgraphs (transformer pieces): graph
// inputs and constants loaded in matrix layout, the blocks every tile produced, and the stores
// of the final outputs. The matrix-multiply subgraph compiler drives it tile by tile.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ir/nodes.h"
#include "virtual/bf16/brain_float_matmul_layout.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/instructions.h"
#include "virtual/mm_data_deps.h"

namespace nyra::compile {

// The tiling of a matrix-layout subgraph: per tensor id the dependency of every output tile.
using MMTilingMap = std::map<std::string, std::vector<mm::MMTileDependency>>;

class CompileVisitorMatMulBf16 : public CompileVisitor {
 public:
  // Computes and validates the subgraph's memory allocations; weight duplication is on when
  // the scheduler's wide_input_mode and enable_mm_weight_duplication are both set.
  CompileVisitorMatMulBf16(const Arch& arch, const CCfg& ccfg, Relations& relations,
                           const NodeParameterMap& params, instructions::CachedCodeEmitter& emitter,
                           const IoOffsetMap& io_offset, const IoOffsetMap& io_output_offset,
                           const MMTilingMap& tiling);

  using CompileVisitor::operator();

  // Makes `d` the current tile, runs its node's handler and records the node's output shape.
  void CompileMM(const mm::MMTileDependency& d);

  // Stores every block of `d`'s node output when the OutputNode reads it: one MatMulStoreTile
  // per block and batch. Throws std::logic_error "Expected previous outputs to be in data mem"
  // for a block outside data memory.
  void StoreOutputs(const mm::MMTileDependency& d);

  // The produced blocks of tensor `name` whose tiles the current tile needs, in production
  // order (fatal when the tensor has no blocks or the tile needs none of it).
  std::vector<MMOutput> GetOutChecked(const std::string& name) const;

  // The word offset of sub-tile t of output tile out_tile of a tensor of shape s: column blocks
  // of H words (the tile's rows where it is a row band), batches of c column blocks, plus the
  // sub-tile's row within the tile.
  int64_t MatMulActSubTileOffset(const mm::MMTile& out_tile, const mm::MMTile& t,
                                 const ir::Shape& s, int32_t base) const;

  // ---- Handlers ----

  // One load per batch of the tile, merged when there are several.
  void operator()(const ir::Var& node);
  void operator()(const ir::FloatVecConstant& node) { CompileConstant(node); }
  void operator()(const ir::Int8VecConstant& node) { CompileConstant(node); }

  // A chain of accumulating MatMul instructions over every (input block, weight block) pair
  // of the tile whose column ranges nest. Throws std::logic_error naming the node and the tile
  // when no pair matches.
  void operator()(const ir::MatMul& n);

  // Forward: the output takes over the input's blocks. Inverted: the blocks of the column
  // groups of each output batch are gathered (batch by batch) and merged into one buffer.
  void operator()(const ir::ConvertMatMulLayout& n);

  // Weight duplication: the first use of constant weight block w is w itself, every later use
  // a fresh load of the block numbered by its use (2, 3, ...). Throws std::out_of_range for a
  // block without a recorded load.
  MMOutput DuplicateWeight(MMOutput w);

  // One LoadWeight of the node's permutator program, then one RunReshaper per program run over
  // the input's single block (fatal for another block count).
  void operator()(const ir::Transpose& n);

  // One Bf16MatReduceMax per input block the tile needs, each into a fresh data buffer, merged
  // when there are several. Throws std::logic_error naming the node and the tile when the tile
  // needs no block of the input.
  void operator()(const ir::MatReduceMax& n);

  // One activation per input block the tile needs: ActRegular on an accumulator input without
  // residual, ActResidual on an accumulator input with one, ActResidualNoAcc otherwise; the
  // results are merged when there are several. Throws std::logic_error naming the node and the
  // tile when the tile needs no input block, or when the residual block starts right of or
  // below an input block.
  void operator()(const ir::ActInternal& n);

  // The broadcast code of the activation unit: the row and column bit of each input exchanged;
  // no bit or several give 0.
  static int32_t ActBroadcastCode(uint32_t broadcast_type);

  // One LoadWeight of the node's conversion parameters; then per input block an ActRegular
  // with its int32-to-float step (int32 input) or two ConvertType, one per half of the block's
  // column blocks (other inputs); the pieces are merged into one buffer. Throws
  // std::logic_error naming the node and the tile when the tile needs no input block.
  void operator()(const ir::ConvertType& n);

  // The output takes over every block recorded for the input; nothing is emitted.
  void operator()(const ir::Cast& n);

  // The tile of a constant read by a MatMul or an ActInternal, loaded from its reader's blob.
  template <typename T>
  void CompileConstant(const T& n);

  // The parameters (a look-up table, conversion factors) of `words` words at `addr` for one
  // reader that uses the buffers `beside` with them: the load made before while the weight
  // buffers of its readers fit in the other weight banks, else a new load. Each of those
  // buffers takes another bank than the parameters, and the bank colouring refuses a buffer
  // with more such neighbours than there are banks.
  buffer::WBuf ParamFor(int32_t addr, int32_t words,
                        const std::vector<buffer::BufferVariant>& beside);

  // The residual data block `block` for output tile `out` of a data-memory output: the block
  // itself while it serves at most data_mem_banks output tiles, else a fresh load of it that
  // serves the next ones. Every output tile takes another bank than the block it reads, and the
  // bank colouring refuses a buffer with more such neighbours than there are banks. A block that
  // no single load produced is handed back as it is.
  buffer::DBuf ResidualFor(buffer::DBuf block, const mm::MMTile& out);

  // The load of a residual block that serves the next output tiles, how many it serves, and
  // the load every output tile so far reads (a tile compiled again reads the same one).
  struct SharedResidual {
    buffer::DBuf buf;
    int64_t served;
    std::map<mm::MMTile, buffer::DBuf> read_by;
  };

  // A parameter load and the weight buffers its readers use beside it.
  struct SharedParam {
    buffer::WBuf buf;
    std::set<buffer::WBuf> beside;
  };

  MemoryAllocations memory_allocations_;
  // The blocks that are merged into a tile's buffer have a cache of their own, not that of whole
  // tiles: the scheduler takes a merged block for the merge's buffer, so a reader of a whole tile
  // must never be handed one (two copies of one activation, one tile over two batches and one batch
  // per tile, gave both the same first block).
  instructions::CachedCodeEmitter sub_tiles_;
  std::map<std::tuple<int32_t, int32_t, int32_t>, SharedParam> param_loads_;
  // By the block first loaded.
  std::map<buffer::DBuf, SharedResidual> residual_loads_;
  mm::MMTileDependency current_dependency{{}, mm::MMTile({0, 0}, 1, 1, 0, 1), {}};
  std::map<std::string, std::vector<MMOutput>> mm_outputs;
  std::map<int32_t, int32_t> round_robin_map;
  bool weight_duplication = false;
  std::map<MMOutput, instructions::MatMulLoadWeight> weight_loads;
  const MMTilingMap& tiling;
};

}  // namespace nyra::compile
