// The two unmangled factories every plug-in defines, declared once with the signatures the host
// binds them by (compile::CreateTranslatorFn, sim::CreateSimulatorFn); each generation says
// beside its definitions what they make. And the definitions of a plug-in whose translator
// encoder is `Encoder` (made without reading the architecture text: a bad one fails its later
// calls) and whose simulator is `Simulator`, made from the architecture the plug-in's own parser
// reads (std::runtime_error "Wrong arch config '<text>'" when it rejects the text), the named
// reference buffers and their shapes. A plug-in defines them in an object of their own, so that
// a program linking its core beside another generation's core (whose factories have the same
// names) uses the simulator and translator classes without them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "axo/shared/arch_text.h"
#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ip_translate/translator_encoder.h"
#include "ir/tensor.h"

NYRA_PLUGIN_FACTORIES_BEGIN

NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string& arch);
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, nyra::ir::Shape>& shapes);

NYRA_PLUGIN_FACTORIES_END

#define NYRA_PLUGIN_DEFINE_FACTORIES(ArchType, Encoder, Simulator)                         \
  NYRA_PLUGIN_FACTORIES_BEGIN                                                              \
  std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(const std::string&) { \
    return std::make_unique<Encoder>();                                                    \
  }                                                                                        \
  std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(                           \
      const std::string& arch, const std::map<std::string, void*>& buffers,                \
      const std::map<std::string, nyra::ir::Shape>& shapes) {                              \
    const ArchType parsed = nyra::ParseArchText<ArchType>(arch);                           \
    return std::make_unique<Simulator>(parsed, buffers, shapes);                           \
  }                                                                                        \
  NYRA_PLUGIN_FACTORIES_END
