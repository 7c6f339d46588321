// The records by which the scheduler moves, orders and spreads the instructions of one network
// convolution as a whole: a super convolution is one accumulation chain (its conv-type
// instructions and the activations reading it), a group the super convolutions whose
// activations write one output buffer or sub-tiles merged into one.
#pragma once

#include <unordered_map>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

struct SuperConvGroup;

struct SuperConv {
  IdGen<SuperConv>::Id id = 0;
  // CONVOLUTION when founded by a Convolution or MatMul, DW_CONVOLUTION by a DWConvolution.
  Module type = Module::CONVOLUTION;
  // Conv-type instructions and activations, each in program order.
  std::vector<instructions::InstrId> convs;
  std::vector<instructions::InstrId> acts;
  // The group it was last put into; 0 while no activation has joined it.
  IdGen<SuperConvGroup>::Id group = 0;
};

struct SuperConvGroup {
  IdGen<SuperConvGroup>::Id id = 0;
  // The type of the super convolution whose activation created the group.
  Module type = Module::CONVOLUTION;
  // Members in the order they first joined, each once.
  std::vector<IdGen<SuperConv>::Id> super_convs;
};

// What the scheduling model knows of one instruction of a super convolution.
struct CompTraits {
  IdGen<SuperConv>::Id super_conv = 0;
};

using SuperConvs = std::unordered_map<IdGen<SuperConv>::Id, SuperConv>;
using SuperConvGroups = std::unordered_map<IdGen<SuperConvGroup>::Id, SuperConvGroup>;
// Lookups of instructions outside every super convolution throw std::out_of_range.
using CompTraitsMap = std::unordered_map<instructions::InstrId, CompTraits>;

}  // namespace nyra::compile::schedule
