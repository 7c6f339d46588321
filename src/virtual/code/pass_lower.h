// Lowering of one subgraph's scheduled virtual program to the IP-level program that
// synchronisation and the translator plug-ins consume.
#pragma once

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "config/arch.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/units.h"

namespace nyra::compile {

using LoweredUnits = std::map<instructions::InstrId, Unit>;

// Lowers `code` in program order: most kinds pass through with their ids, spills and fills
// become tile stores and loads at the addresses of `spill_offsets`, upsampling and type
// conversion become a setup and a run, and each activation becomes a chain of setups and one
// pipeline run. Every produced instruction gets a new id from the shared id generator and
// inherits the unit `units` gives its origin. Assumes the dummy loads and stores are gone
// (fatal otherwise). The input program is not changed; the result's emitter shares its
// id generator. Missing units or spill offsets throw std::out_of_range ("map::at").
std::pair<LoweredUnits, instructions::CodeEmitter<instructions::LoweredInstructionVariant>>
PassLower(instructions::CodeEmitter<instructions::InstructionVariant>& code,
          const std::map<buffer::SBuf, int>& spill_offsets, const LoweredUnits& units,
          const Arch& arch);

// The alternative T of every element, in order; std::bad_variant_access for any other kind.
template <typename T, typename V>
std::vector<T> ConvertVariantVector(const std::vector<V>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const V& v : values) out.push_back(std::get<T>(v));
  return out;
}

}  // namespace nyra::compile
