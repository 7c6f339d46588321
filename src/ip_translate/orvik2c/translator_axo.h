// The main-IP translator: one synchronised sub-function becomes per-unit lists of orvik2c
// instruction records. Its constructor translates the whole program; one Add per compiler
// instruction kind the main IP runs builds that kind's records (the walk rejects the others).
#pragma once

#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/translator_base.h"
#include "virtual/code/pass_sync.h"
#include "virtual/lowered_instructions.h"

namespace nyra::compile {
inline namespace orvik2c {

class TranslatorAxo : public TranslatorBase<axo::IpInstructionVariant, axo::IpSerDesVariant> {
 public:
  TranslatorAxo(const Arch& arch, const std::vector<sync::SyncInstruction>& code,
                const BufferPlacement& buffers, const UnitAssignment& units,
                TranslatorRoad road = TranslatorRoad::Both);

  // Convolution unit (translate_conv_unit.cc): dilated and small-channel convolutions and
  // dilated depthwise convolutions become one record per piece.
  void Add(const instructions::Convolution& n, const sync::SyncFlags& flags);
  void Add(const instructions::DWConvolution& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMul& n, const sync::SyncFlags& flags);

  // Loads and stores (translate_load_store.cc).
  void Add(const instructions::LoadTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::StoreTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::LoadWeight& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulLoadTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulLoadWeight& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulStoreTile& n, const sync::SyncFlags& flags);
  // The IP has no weight-memory store.
  void Add(const instructions::MatMulStoreWeight& n, const sync::SyncFlags& flags);

  // Activation unit (translate_act_unit.cc): the setups point the pipeline at its tables in
  // weight memory, each run processes one tile. Every one is a single record.
  void Add(const instructions::BiasAddSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::ActivationSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::RequantizeSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::ScaleSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::BiasAddSetupBf16& n, const sync::SyncFlags& flags);
  void Add(const instructions::ApproximationSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::ConversionSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunPipeline& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunScale& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunMaxPool& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunMaxPoolBf16& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunPipelineBf16& n, const sync::SyncFlags& flags);
  void Add(const instructions::MatMulRunPipelineBf16& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunConversion& n, const sync::SyncFlags& flags);
  void Add(const instructions::Bf16MatReduceMax& n, const sync::SyncFlags& flags);

  // A merge of sub-tiles only joins buffers the allocator already placed side by side: no
  // IP instruction.
  void Add(const instructions::MergeSubTiles&, const sync::SyncFlags&) {}
};

}  // namespace orvik2c
}  // namespace nyra::compile
