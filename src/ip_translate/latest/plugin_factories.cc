// The plug-in's two unmangled factories, in an object of their own (plugin_factories.h).
#include "ip_translate/plugin_factories.h"

#include "axo/axo_latest/ip-api/src/arch.h"
#include "ip_translate/latest/simulator_core.h"
#include "ip_translate/latest/translator_encoder_latest.h"

NYRA_PLUGIN_DEFINE_FACTORIES(nyra::axo::Arch, nyra::compile::TranslatorEncoderLatest,
                             nyra::sim::Simulator)
