// The plug-in's simulator factory.
#include "ip_translate/orvik_1/simulator_core_orvik1.h"

#include <stdexcept>

NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string&, const std::map<std::string, void*>&,
    const std::map<std::string, nyra::ir::Shape>&) {
  throw std::logic_error(
      "CreateSimulator: libaxo-ip-tr-orvik1 has no simulator of the first-generation IP yet");
}

NYRA_PLUGIN_FACTORIES_END
