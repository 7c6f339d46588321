// YAML readers of the architecture parser (arch.cc), kept out of arch.h so that including
// the architecture does not pull in yaml-cpp.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "config/arch.h"

namespace nyra {

Arch::MemoryPorting ParseMemoryPorting(YAML::Node node);
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node node);

// The value under `key` converted to T, or `default_value` when the map has no such key.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T default_value);
extern template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);
extern template bool GetOptional<bool>(YAML::Node, const char*, bool);

// Writes the deprecation line of an architecture key to standard output.
void WarnDeprecatedArchKey(const char* key);

// The value under the deprecated `key` (with a warning) when the map has it, otherwise
// what `fallback` returns.
template <typename T, typename Fallback>
T CheckDeprecated(YAML::Node node, const char* key, Fallback fallback) {
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  if (!value) return fallback();
  WarnDeprecatedArchKey(key);
  return value.as<T>();
}

}  // namespace nyra
