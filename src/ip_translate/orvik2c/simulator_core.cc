// The plug-in's simulator factory.
#include "ip_translate/orvik2c/simulator_core.h"

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/shared/arch_text.h"
#include "ip_translate/orvik2c/axo_simulator.h"
#include "ip_translate/orvik2c/reshaper_simulator.h"

// Parses the architecture text once and lets the is_reshaper flag of the resulting record pick the
// concrete simulator; the caller owns the result through the base class pointer and does not see
// which of the two it got.
NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes) {
  const nyra::axo::Arch record = nyra::ParseArchText<nyra::axo::Arch>(arch);
  if (record.is_reshaper) {
    return std::make_unique<nyra::sim::ReshaperSimulator>(record, buffers, shapes);
  }
  return std::make_unique<nyra::sim::AxoSimulator>(record, buffers, shapes);
}

NYRA_PLUGIN_FACTORIES_END
