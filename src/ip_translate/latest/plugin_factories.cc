// The plug-in's two unmangled factories, in an object of their own: a program that links the
// generic core beside another generation's core (whose factories have the same names) uses the
// simulator and translator classes without them.
#include <memory>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/shared/arch_text.h"
#include "ip_translate/latest/simulator_core.h"
#include "ip_translate/latest/translator_encoder_latest.h"

NYRA_PLUGIN_FACTORIES_BEGIN

std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(const std::string&) {
  return std::make_unique<nyra::compile::TranslatorEncoderLatest>();
}

std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes) {
  const nyra::axo::Arch parsed = nyra::ParseArchText<nyra::axo::Arch>(arch);
  return std::make_unique<nyra::sim::Simulator>(parsed, buffers, shapes);
}

NYRA_PLUGIN_FACTORIES_END
