// YAML readers of the generic architecture parser (arch.cc), kept out of arch.h so that the
// sources that only read an Arch do not pull in yaml-cpp.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "axo/axo_latest/ip-api/src/arch.h"

namespace nyra::axo {

// The optional keys "memory_porting" (default TrueDual) and "weight_loading_direction"
// (default Horizontal) of `root`; another text throws std::invalid_argument naming it.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node root);
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root);

// The text under `key`, or `fallback` when the map has no defined entry there; a null,
// sequence or map value throws yaml-cpp's conversion exception.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T fallback);
extern template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);

// The value under the deprecated `key`, after a warning line on standard output, when the map
// has a defined entry there; otherwise what `fallback` returns.
template <typename T, typename Fallback>
T CheckDeprecated(YAML::Node node, const char* key, Fallback fallback) {
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  if (!value.IsDefined()) return fallback();
  std::cout << " WARNING arch.yaml key '" << key << "' has been deprecated." << std::endl;
  return value.template as<T>();
}

}  // namespace nyra::axo
