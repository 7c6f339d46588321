// The plug-in's two unmangled factories, in an object of their own (plugin_factories.h).
#include "ip_translate/plugin_factories.h"

#include "axo/axo_latest/ip-api/src/arch.h"
#include "ip_translate/orvik1/ip_translator_orvik1.h"
#include "ip_translate/orvik1/simulator_core_orvik1.h"

NYRA_PLUGIN_DEFINE_FACTORIES(nyra::axo::Arch, nyra::compile::TranslatorEncoderOrvik1,
                             nyra::sim::Simulator)
