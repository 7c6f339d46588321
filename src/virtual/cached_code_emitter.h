// Emits each deduplicated instruction of a subgraph only once: an instruction equal to one
// emitted earlier through the same wrapper is dropped and the earlier instruction's destination
// is handed back instead. Ids drawn for a dropped instruction are not returned to the generator.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "virtual/code.h"
#include "virtual/instruction_equality.h"

namespace nyra::compile::instructions {

namespace cached_detail {

// What EmitCached hands back for a kept instruction.
template <typename T>
auto KeptResult(const T& instr) {
  if constexpr (requires { instr.dest; }) {
    return instr.dest;
  } else if constexpr (requires { instr.dest_buf; }) {
    return instr.dest_buf;
  } else {
    return instr.id;
  }
}

}  // namespace cached_detail

class CachedCodeEmitter {
  // The emitter appended to, ahead of the sets; not owned.
  CodeEmitter<InstructionVariant>* code_;

 public:
  // `code` is not owned and must outlive the wrapper.
  explicit CachedCodeEmitter(CodeEmitter<InstructionVariant>& code) : code_(&code) {}

  // The wrapped program, whose generator the callers draw the ids of their candidates from.
  CodeEmitter<InstructionVariant>& code() const { return *code_; }

  // Keeps `instr` (inserting it at the end of the program) unless an equal instruction was
  // kept before; returns the kept instruction's destination (`dest`, or `dest_buf` of a
  // reshaper run), or its id for the stores, which have none. The sets are never cleaned, so
  // a hit is found even after the earlier instruction was erased from the program.
  template <typename Set, typename T>
  auto EmitCached(Set& set, const T& instr) {
    if (auto found = set.find(instr); found != set.end()) return cached_detail::KeptResult(*found);
    set.insert(instr);
    code_->insertAt(instr, code_->program_order.end());
    return cached_detail::KeptResult(instr);
  }

  WBuf EmitLoadWeight(int32_t buff_addr, int32_t count, int32_t batch_index) {
    return EmitCached(load_weight,
                      code_->createLoadWeight(buff_addr, count, batch_index, 0, 0, 0, 0));
  }

  WBuf EmitMatMulLoadWeight(int32_t addr, uint32_t th, uint32_t tw, uint32_t input_stride,
                            uint32_t output_stride, uint32_t y_offset, uint32_t subtile_offset,
                            int32_t mm_aux, const debug::Location& loc, int32_t batch_index,
                            bool fp32_to_bf16, ExtMemType src_mem_type) {
    return EmitCached(matmul_load_weight,
                      code_->createMatMulLoadWeight(addr, th, tw, input_stride, output_stride,
                                                    y_offset, subtile_offset, mm_aux, loc,
                                                    batch_index, fp32_to_bf16, src_mem_type));
  }

  // Throws std::bad_variant_access when the kept merge is of weight buffers, which can only
  // happen for a merge without inputs.
  DBuf EmitMergeSubTiles(const std::vector<DBuf>& inputs, int32_t oH, int32_t oW,
                         int32_t batch_index) {
    const MergeSubTiles merge = code_->createMergeSubTiles(inputs, oH, oW, batch_index);
    const DBuf kept = std::get<DBuf>(EmitCached(merge_sub_tiles, merge));
    if (BufferVariant(kept) == merge.dest) merged_sub_tiles.insert(inputs.begin(), inputs.end());
    return kept;
  }

  // The sub-tile instructions `candidates` (in order, each writing one data sub-tile, kept
  // through `set`) and the merge of their results into an oH x oW tile; returns the merged
  // buffer. Two tiles of one node whose first rows or columns agree have equal sub-tiles there,
  // but a sub-tile lies inside the buffer of the one merge that takes it: unless the whole
  // merge is a hit, a sub-tile that a kept merge already takes is written again, by its
  // candidate kept as a new instruction, into a buffer of its own.
  template <typename Set, typename T>
  DBuf EmitMergedSubTiles(Set& set, const std::vector<T>& candidates, int32_t oH, int32_t oW,
                          int32_t batch_index) {
    std::vector<DBuf> sub_tiles;
    sub_tiles.reserve(candidates.size());
    for (const T& candidate : candidates) {
      const auto hit = set.find(candidate);
      sub_tiles.push_back(std::get<DBuf>(hit == set.end() ? candidate.dest : hit->dest));
    }
    MergeSubTiles probe;
    probe.inputs.assign(sub_tiles.begin(), sub_tiles.end());
    probe.oH = oH;
    probe.oW = oW;
    const bool merge_kept = merge_sub_tiles.contains(probe);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!merge_kept && merged_sub_tiles.contains(sub_tiles[i])) {
        code_->insertAt(candidates[i], code_->program_order.end());
        sub_tiles[i] = std::get<DBuf>(candidates[i].dest);
        continue;
      }
      sub_tiles[i] = std::get<DBuf>(EmitCached(set, candidates[i]));
    }
    return EmitMergeSubTiles(sub_tiles, oH, oW, batch_index);
  }

  WBuf EmitMergeWeightSubTiles(const std::vector<WBuf>& inputs, int32_t oH, int32_t oW,
                               int32_t batch_index) {
    MergeSubTiles m;
    m.dest = code_->id_gen->NewBuffer<buffer::WEIGHT>();
    m.id = code_->id_gen->NewInstrId();
    m.inputs.assign(inputs.begin(), inputs.end());
    m.oH = oH;
    m.oW = oW;
    m.batch_index = batch_index;
    return std::get<WBuf>(EmitCached(merge_sub_tiles, m));
  }

  // One set per deduplicated kind, for EmitCached.
  std::unordered_set<LoadWeight, LoadWeightHash> load_weight;
  std::unordered_set<LoadTile, LoadTileHash> load_tile;
  std::unordered_set<Convolution, ConvolutionHash> convolution;
  std::unordered_set<DWConvolution, DWConvolutionHash> dw_convolution;
  std::unordered_set<ActRegular, ActRegularHash> act_regular;
  std::unordered_set<ActResidual, ActResidualHash> act_residual;
  std::unordered_set<ActResidualNoAcc, ActResidualHash> act_residual_no_acc;
  std::unordered_set<Upsampling, UpsamplingHash> upsampling;
  std::unordered_set<RunMaxPool, RunMaxPoolHash> run_max_pool;
  std::unordered_set<MergeSubTiles, MergeSubTilesHash> merge_sub_tiles;
  std::unordered_set<StoreTile, StoreTileHash> store_tile;
  std::unordered_set<MatMulStoreTile, MatMulStoreTileHash> matmul_store_tile;
  std::unordered_set<MatMulStoreWeight, MatMulStoreWeightHash> matmul_store_weight;
  std::unordered_set<RunMaxPoolBf16, RunMaxPoolBf16Hash> run_max_pool_bf16;
  std::unordered_set<MatMulLoadTile, MatMulLoadTileHash> matmul_load_tile;
  std::unordered_set<MatMulLoadWeight, MatMulLoadWeightHash> matmul_load_weight;
  std::unordered_set<Bf16MatReduceMax, Bf16MatReduceMaxHash> bf16_mat_reduce_max;
  std::unordered_set<ConvertType, ConvertTypeHash> convert_type;
  std::unordered_set<RunReshaper, RunReshaperHash> run_reshaper;
  std::unordered_set<MatMul, MatMulHash> matmul;

  // The data sub-tiles a kept merge takes, which no other merge may take.
  std::unordered_set<DBuf> merged_sub_tiles;

  // A convolution that accumulates adds into its partial sum in place, so a partial sum goes on
  // in one convolution only: the kept convolution that wrote each partial sum, and the partial
  // sums a kept convolution went on from.
  std::unordered_map<buffer::ABuf, InstrId> partial_writer;
  std::unordered_set<buffer::ABuf> continued_partials;
};

}  // namespace nyra::compile::instructions
