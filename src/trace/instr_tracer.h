// The main library's instruction tracer: the Paraver trace writer over instruction ids and the
// compiler's units, with the trace's own module and unit names (not the sync printers').
#pragma once

#include <string>

#include "trace/performance_tracer.h"
#include "virtual/instr_id.h"
#include "virtual/units.h"

template <>
struct performance_tracer_labels<nyra::compile::Unit, nyra::compile::Module> {
  // "Mod::Convolution"; "Mod::???" for MERGE, PERMUTATOR and values outside the enum.
  static std::string NodeName(nyra::compile::Module module) {
    return std::string("Mod::") + KindName(module);
  }
  // "Convolution<0>"; "Unknown<i>" for a kind without a name.
  static std::string CpuName(const nyra::compile::Unit& unit) {
    const char* kind = KindName(unit.type);
    return std::string(kind[0] == '?' ? "Unknown" : kind) + "<" + std::to_string(unit.index) + ">";
  }

 private:
  static const char* KindName(nyra::compile::Module module) {
    using nyra::compile::Module;
    switch (module) {
      case Module::LOAD_WEIGHT:
        return "LoadWeight";
      case Module::LOAD_TILE:
        return "LoadTile";
      case Module::STORE_TILE:
        return "StoreTile";
      case Module::CONVOLUTION:
        return "Convolution";
      case Module::DW_CONVOLUTION:
        return "DepthwiseConv";
      case Module::ACTIVATION:
        return "Act";
      case Module::MERGE:
      case Module::PERMUTATOR:
        return "???";
    }
    return "???";
  }
};

namespace nyra::compile {
using InstrTracer = performance_tracer<instructions::InstrId, Unit, Module>;
}  // namespace nyra::compile
