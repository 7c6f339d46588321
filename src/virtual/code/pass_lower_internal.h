// What the lowering's files share: the state of one PassLower call (the origin, the append
// step and the identity of new instructions) and the activation chains.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "virtual/code.h"
#include "virtual/code/pass_lower.h"
#include "virtual/id_gen.h"
#include "virtual/instructions.h"
#include "virtual/lowered_instructions.h"

namespace nyra::compile::lower_internal {

class Lowering {
 public:
  Lowering(std::shared_ptr<instructions::IdGen> id_gen, const LoweredUnits& units)
      : units_(units), code_(std::move(id_gen)) {}

  // Makes the virtual instruction `id` of batch `batch_index` the origin of what follows.
  void SetOrigin(instructions::InstrId id, int32_t batch_index) {
    origin_ = id;
    batch_index_ = batch_index;
  }

  // A new instruction of the origin: the next id, no second id, the origin's batch index.
  template <typename T>
  T New() {
    T t{};
    t.id = code_.id_gen->NewInstrId();
    t.id2 = instructions::InstrId{};
    t.batch_index = batch_index_;
    return t;
  }

  // Gives `instr` the origin's unit (an entry already present stays) and appends it.
  void Append(const instructions::LoweredInstructionVariant& instr);

  int32_t batch_index() const { return batch_index_; }
  LoweredUnits& lowered_units() { return lowered_units_; }
  instructions::CodeEmitter<instructions::LoweredInstructionVariant>& code() { return code_; }

 private:
  const LoweredUnits& units_;
  instructions::InstrId origin_;
  int32_t batch_index_ = 0;
  LoweredUnits lowered_units_;
  instructions::CodeEmitter<instructions::LoweredInstructionVariant> code_;
};

// The setup chain and pipeline run of one activation, chosen by its implementation record.
void LowerActivation(Lowering& l, const instructions::ActRegular& act);
void LowerActivation(Lowering& l, const instructions::ActResidual& act);
void LowerActivation(Lowering& l, const instructions::ActResidualNoAcc& act);

}  // namespace nyra::compile::lower_internal
