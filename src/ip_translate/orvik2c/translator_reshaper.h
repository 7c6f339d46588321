// The reshaper-IP translator: the same frame over the reshaper's three-record instruction
// set. Every activation unit of the compiler is a permutator unit there.
#pragma once

#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/translator_base.h"
#include "virtual/code/pass_sync.h"
#include "virtual/lowered_instructions.h"

namespace nyra::compile {
inline namespace orvik2c {

class TranslatorReshaper
    : public TranslatorBase<axo::ReshaperInstructionVariant, axo::ReshaperSerDesVariant> {
 public:
  TranslatorReshaper(const Arch& arch, const std::vector<sync::SyncInstruction>& code,
                     const BufferPlacement& buffers, const UnitAssignment& units,
                     TranslatorRoad road = TranslatorRoad::Both);

  // translate_reshaper.cc: a permutator run, and the matrix loads and stores around it (the
  // permutator program comes in by a weight load).
  void Add(const instructions::RunReshaper& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulLoadTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulStoreTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::LoadWeight& n, const sync::SyncFlags& flags);
};

}  // namespace orvik2c
}  // namespace nyra::compile
