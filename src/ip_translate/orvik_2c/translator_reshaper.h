// The reshaper-IP translator: the same frame over the reshaper's three-record instruction
// set. Every activation unit of the compiler is a permutator unit there.
#pragma once

#include <vector>

#include "arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik_2c/translator_base.h"
#include "pass_sync.h"

namespace nyra::compile {

class TranslatorReshaper
    : public TranslatorBase<axo::ReshaperInstructionVariant, axo::ReshaperSerDesVariant> {
 public:
  TranslatorReshaper(const Arch& arch, const std::vector<sync::SyncInstruction>& code,
                     const BufferPlacement& buffers, const UnitAssignment& units);
};

}  // namespace nyra::compile
