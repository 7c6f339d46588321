// The plug-in's simulator factory.
#include "ip_translate/orvik_2c/simulator_core.h"

#include <stdexcept>

NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string&, const std::map<std::string, void*>&,
    const std::map<std::string, nyra::ir::Shape>&) {
  // Thrown before any argument is looked at, so every architecture text, buffer map and shape map
  // gets the same answer, empty ones included.
  throw std::runtime_error(
      "CreateSimulator: libaxo-ip-tr-orvik2c has no simulator of the second-generation IP in "
      "this build");
}

NYRA_PLUGIN_FACTORIES_END
