// Placeholder until the artifact writers land.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ccfg.h"
#include "func_low.h"

namespace nyra::compile {

std::vector<std::uint8_t> ToIP(const std::string& arch,
                               const std::map<std::string, FuncLow>& functions, const CCfg& cfg);
std::vector<std::uint8_t> ToSim(const std::string& arch,
                                const std::map<std::string, FuncLow>& functions, const CCfg& cfg);
// Needs a non-empty map whose first function has at least one identity. Further functions and
// identities are ignored, matching the single copy an EmptyExecutor performs.
std::vector<std::uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions);

}  // namespace nyra::compile
