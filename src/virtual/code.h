// The program of one subgraph: instruction ids in program order, a map from id to instruction
// and list position, and the subgraph's shared id generator. Used over the virtual and the
// IP-level instruction variants.
#pragma once

#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "virtual/id_gen.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/lowered_instructions.h"

namespace nyra::compile::instructions {

template <typename V>
class CodeEmitter {
 public:
  using Position = std::list<InstrId>::iterator;

  std::list<InstrId> program_order;
  std::unordered_map<InstrId, std::pair<V, Position>> instructions;
  std::shared_ptr<IdGen> id_gen;

  // A new generator started at `id_base` (subgraph position times 2^32 on the compile road).
  explicit CodeEmitter(int64_t id_base = 0) : id_gen(std::make_shared<IdGen>(id_base)) {}
  // Shares `gen`, as the emitters of one subgraph do.
  explicit CodeEmitter(std::shared_ptr<IdGen> gen) : id_gen(std::move(gen)) {}

  // Same ids in the same order; the generator is shared, not copied.
  CodeEmitter(const CodeEmitter& other);
  CodeEmitter& operator=(const CodeEmitter& other);
  CodeEmitter(CodeEmitter&&) noexcept = default;
  CodeEmitter& operator=(CodeEmitter&&) noexcept = default;
  ~CodeEmitter() = default;

  // Inserts a copy of `instr` before `pos` (end() appends) under the id the instruction carries.
  InstrId insertAt(const V& instr, Position pos);
  // The list position of `id`; throws std::logic_error when absent.
  Position getIt(InstrId id);
  // Removes `id`; throws std::logic_error when absent.
  void erase(InstrId id);

  // Factories of the virtual emitter: each draws the destination buffer, then the instruction
  // id, and returns the instruction without inserting it.
  LoadWeight createLoadWeight(int32_t buff_addr, int32_t count, int32_t batch_index, int32_t aux,
                              int32_t wkm_idx, int32_t wkm_height,
                              int32_t wkm_width) requires std::same_as<V, InstructionVariant>;
  LoadTile createLoadTile(int32_t addr, int32_t h, int32_t w, int32_t d, int32_t stride,
                          bool duplicate, const debug::Location& loc, int32_t batch_index,
                          bool fp32_to_bf16, bool ch_half,
                          bool ch_half_zero) requires std::same_as<V, InstructionVariant>;
  MatMulLoadWeight createMatMulLoadWeight(
      int32_t addr, uint32_t th, uint32_t tw, uint32_t input_stride, uint32_t output_stride,
      uint32_t y_offset, uint32_t subtile_offset, int32_t mm_aux, const debug::Location& loc,
      int32_t batch_index, bool fp32_to_bf16,
      ExtMemType src_mem_type) requires std::same_as<V, InstructionVariant>;
  MergeSubTiles createMergeSubTiles(
      const std::vector<DBuf>& inputs, int32_t oH, int32_t oW,
      int32_t batch_index) requires std::same_as<V, InstructionVariant>;
};

extern template class CodeEmitter<InstructionVariant>;
extern template class CodeEmitter<LoweredInstructionVariant>;

}  // namespace nyra::compile::instructions
