// Unit kind tables between the compiler and the first-generation IP.
#include "ip_translate/orvik_1/unit_translation.h"

#include <glog/logging.h>

#include <cstdint>
#include <stdexcept>

namespace nyra::compile {
// Switches map unit kinds between the compiler's Module and the IP's Mod, and the two
// TranslateUnit overloads wrap them to convert a whole unit in either direction. The mapping must
// stay the same both ways, so a new kind needs a case in Translate and in the reverse switch.
// Kinds without a counterpart end in an exception going out and in a failed CHECK coming back.
inline namespace orvik1 {

using axo::orvik1::Mod;

Mod Translate(Module module) {
  switch (module) {
    case Module::LOAD_WEIGHT:
      return Mod::LoadWeight;
    case Module::LOAD_TILE:
      return Mod::LoadTile;
    case Module::STORE_TILE:
      return Mod::StoreTile;
    case Module::CONVOLUTION:
      return Mod::Convolution;
    case Module::DW_CONVOLUTION:
      return Mod::DepthwiseConv;
    case Module::ACTIVATION:
      return Mod::Act;
    case Module::MERGE:
      throw std::runtime_error("Found unsupported translated module MERGE");
    case Module::PERMUTATOR:
      break;
  }
  throw std::runtime_error("Unknown Module found when translating to IP");
}

axo::orvik1::Unit TranslateUnit(const Unit& unit) {
  // The index changes signedness only, so -1 goes out as 4294967295 and comes back as -1.
  return axo::orvik1::Unit{Translate(unit.type), static_cast<uint32_t>(unit.index)};
}

Unit TranslateUnit(const axo::orvik1::Unit& unit) {
  using axo::orvik1::Mod;
  const auto index = static_cast<int32_t>(unit.index);
  switch (unit.type) {
    case Mod::Convolution:
      return Unit{Module::CONVOLUTION, index};
    case Mod::DepthwiseConv:
      return Unit{Module::DW_CONVOLUTION, index};
    case Mod::Act:
      return Unit{Module::ACTIVATION, index};
    case Mod::StoreTile:
      return Unit{Module::STORE_TILE, index};
    case Mod::LoadTile:
      return Unit{Module::LOAD_TILE, index};
    case Mod::LoadWeight:
      return Unit{Module::LOAD_WEIGHT, index};
  }
  // A failed CHECK ends the process, so the return below only satisfies the signature.
  CHECK(false) << "Unknown mod";
  return Unit{};
}

}  // namespace orvik1
}  // namespace nyra::compile
