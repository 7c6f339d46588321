// Unit kind tables between the compiler and the orvik2c IP.
#include "ip_translate/orvik_2c/unit_translation.h"

#include <glog/logging.h>

#include <cstdint>
#include <stdexcept>

namespace nyra::compile {
inline namespace orvik2c {

// MERGE throws with a message of its own, while PERMUTATOR and values outside the enum leave the
// switch for the general one.
axo::Mod Translate(Module module) {
  switch (module) {
    case Module::LOAD_WEIGHT:
      return axo::Mod::LoadWeight;
    case Module::LOAD_TILE:
      return axo::Mod::LoadTile;
    case Module::STORE_TILE:
      return axo::Mod::StoreTile;
    case Module::CONVOLUTION:
      return axo::Mod::Convolution;
    case Module::DW_CONVOLUTION:
      return axo::Mod::DepthwiseConv;
    case Module::ACTIVATION:
      return axo::Mod::Act;
    case Module::MERGE:
      throw std::runtime_error("Found unsupported translated module MERGE");
    case Module::PERMUTATOR:
      break;
  }
  throw std::runtime_error("Unknown Module found when translating to IP");
}

axo::Unit TranslateUnit(const Unit& unit) {
  return axo::Unit{Translate(unit.type), static_cast<uint32_t>(unit.index)};
}

// Not a full inverse of the overload above: Act and Permutator both become ACTIVATION with the
// index kept, so {Permutator, 2} translated there and back is {Act, 2}.
Unit TranslateUnit(const axo::Unit& unit) {
  const auto index = static_cast<int32_t>(unit.index);
  switch (unit.type) {
    case axo::Mod::Convolution:
      return Unit{Module::CONVOLUTION, index};
    case axo::Mod::DepthwiseConv:
      return Unit{Module::DW_CONVOLUTION, index};
    case axo::Mod::Act:
    case axo::Mod::Permutator:
      return Unit{Module::ACTIVATION, index};
    case axo::Mod::StoreTile:
      return Unit{Module::STORE_TILE, index};
    case axo::Mod::LoadTile:
      return Unit{Module::LOAD_TILE, index};
    case axo::Mod::LoadWeight:
      return Unit{Module::LOAD_WEIGHT, index};
  }
  // A type outside the enum ends the process here, whereas the other direction throws; the return
  // just gives the function a value on every path.
  CHECK(false) << "Unknown mod";
  return Unit{};
}

}  // namespace orvik2c
}  // namespace nyra::compile
