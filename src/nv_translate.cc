/*
 * Writes the artifact for a function that only copies its input to its output, which
 * CreateExecutor turns into an EmptyExecutor.
 */
#include "nv_translate.h"

#include <stdexcept>

#include "artifact.h"

namespace nyra::compile {

std::vector<std::uint8_t> ToIP(const std::string&, const std::map<std::string, FuncLow>&,
                               const CCfg&) {
  throw std::logic_error("ToIP placeholder");
}
std::vector<std::uint8_t> ToSim(const std::string&, const std::map<std::string, FuncLow>&,
                                const CCfg&) {
  throw std::logic_error("ToSim placeholder");
}
std::vector<std::uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions) {
  // First means lowest in name order; only its first identity is written.
  return WriteEmptyArtifact(functions.begin()->second.identities.at(0));
}

}  // namespace nyra::compile
